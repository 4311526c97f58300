// The host proxy service: a proxy core for the Mac itself, fed with a
// configuration built from the service's nodes and the user's settings
// (hostproxy/config), with the system proxy pointed at it (hostproxy/sysproxy).
// Its settings file is hostproxy/settings, the service's answer and the shared
// record in AppState hostproxy/state, the running service hostproxy/service, what
// the page sees of it hostproxy/status. Here: the supervisor.
#pragma once

#include "hostproxy/service.hpp"
#include "hostproxy/settings.hpp"
#include "hostproxy/state.hpp"
#include "hostproxy/status.hpp"
#include "hostproxy/sysproxy.hpp"
#include "util/runtime.hpp"

namespace velto {

struct App;

// The proxy supervisor, started once by the setup hook; runs until the process
// ends. Every 5 s (the first round at once; rounds that fall due while one is still
// running are skipped) it restarts a service whose core has ended, stops one the
// service no longer allows, and every 300 s restarts one whose nodes changed. A
// round that ends with no service running tells the page (hp-changed).
Task<void> proxy_watch_task(App& app);

}  // namespace velto
