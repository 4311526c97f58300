// Restore after sign-in: brings back the host side of the network path (entrance
// forwarders, per-VM cores, the host proxy service) of the VMs that kept running
// while nobody was signed in. Runs after every sign-in and once at start-up; never
// fails, every problem goes to the log.
#pragma once

#include "util/runtime.hpp"

namespace velto {

struct App;

Task<void> restore_after_login(App& app);

}  // namespace velto
