// The host proxy service: a proxy core for the Mac itself, fed with a
// configuration built from the service's nodes and the user's settings
// (hostproxy/config), with the system proxy pointed at it (hostproxy/sysproxy).
// Its settings file is hostproxy/settings, the service's answer and the shared
// record in AppState hostproxy/state.
//
// The running service and its supervisor are not built yet: enable_proxy_service
// answers NOT_AVAILABLE and proxy_watch_task returns at once.
#pragma once

#include <filesystem>
#include <optional>

#include "hostproxy/settings.hpp"
#include "hostproxy/state.hpp"
#include "hostproxy/sysproxy.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

struct App;
struct ApiSession;

// Starts the host proxy service with the session and the bundle's resources. Not
// available until the service is built: fails with NOT_AVAILABLE.
Task<Status> enable_proxy_service(App& app, ApiSession& session, std::optional<std::filesystem::path> resources);

// The proxy supervisor, started once by the setup hook; runs until the process ends.
Task<void> proxy_watch_task(App& app);

}  // namespace velto
