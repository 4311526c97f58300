// Restore after sign-in: brings back the host side of the network path (entrance
// forwarders, per-VM cores, the host proxy service) of the VMs that kept running
// while nobody was signed in, after removing what creations killed halfway left
// (sweep_unfinished_creations, signed in or not). Runs after every sign-in and once
// at start-up; never fails, every problem goes to the log.
#pragma once

#include "util/runtime.hpp"

namespace velto {

struct App;

Task<void> restore_after_login(App& app);

// After a sign-out: every VM's network path on the host (entrance forwarders and
// cores) goes; the VMs keep running offline until the next sign-in restores it.
Task<void> end_network_path(App& app);

// Switches the host proxy service back on after a restore when its settings say it
// was on: the system-proxy mode is started again; the global (TUN) mode, which asks
// for the administrator password, is switched off with a notice for the proxy page
// instead. Ends with the page event "hp-changed".
Task<void> proxy_resume_task(App& app);

}  // namespace velto
