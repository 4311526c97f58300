// LAN tunnels: a VM port reaching a host on the desktop's network.
//
// Not built yet: ensure_lan_tunnel is the entry point the setup hook calls for
// every VM; until the tunnels exist it does nothing.
#pragma once

#include <string_view>

namespace velto {

struct App;

// Starts the VM's LAN tunnel task when it has an enabled LAN service and no task
// runs for it. Returns at once; the task runs on the async runtime.
void ensure_lan_tunnel(App& app, std::string_view id);

}  // namespace velto
