// The host link: each VM's SSH link to the client, the host-exec folder with its
// VM list, and the host command files.
//
// Not built yet: these are the entry points the setup hook calls at start; until
// the host link exists they do nothing.
#pragma once

#include <string_view>

namespace velto {

struct App;

// Starts the VM's host-exec link when its host exec is enabled and no link runs
// for it. Returns at once; the link runs on the async runtime.
void start_hostx_link(App& app, std::string_view id);

// Rewrites vms.txt in the host-exec folder, one line per VM with host exec enabled.
void write_vms_txt();

// Installs the host command files; once per process, later calls do nothing.
void ensure_host_commands();

}  // namespace velto
