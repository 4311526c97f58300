// The host proxy service's lifecycle: switching it on (the checks, the core start,
// the system proxy taken over), switching it off (the core ended, the system proxy
// put back) and choosing the user's node on the running core's selector.
//
// Every operation on the running service takes HostProxyShared::service_lock; a
// start holds it from its first step to its last, so status, stop and the
// supervisor see either the old service or the new one, never half of a start.
// The system proxy work runs on the blocking pool. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "hostproxy/state.hpp"
#include "util/handler.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

struct ApiSession;

// Fetches the service's answer, checks it and the bundled core, starts the service
// and records the user's wish (`on`) in the settings.
Task<Status> enable_proxy_service(App& app, ApiSession& session, std::optional<std::filesystem::path> resources);

// Starts (or restarts) the service from `state` with the core at `core`.
Task<Status> start_proxy_service(App& app, HostProxyState state, std::filesystem::path core);

// Ends a running service and puts the system proxy back; with `persist` the switch-off
// is saved as the user's wish. Never fails.
Task<void> stop_proxy_service(App& app, bool persist);

// Ends the service's core without touching the settings or the system proxy: the
// client's exit, which puts the system proxy back itself.
Task<void> end_proxy_core(App& app);

// Whether a service runs now.
Task<bool> proxy_service_running(HostProxyShared& hp);

// The selector member for the user's pick: "auto", "n-<id>" or "n-<id>-pub".
Task<std::string> pick_outbound_tag(HostProxyShared& hp, CoreController ctl, std::string pick);

// PUT of a JSON body on the core's controller; a status outside 2xx is an error.
Task<Status> controller_put(CoreController ctl, std::string path, json body);
// The same with PATCH.
Task<Status> controller_patch(CoreController ctl, std::string path, json body);

// "HP_" and the reason as a code: letters upper-cased, any other character but "_"
// becomes "_".
std::string reason_code(std::string_view reason);

// "HP_<REASON>|代理服务现在不能用（<reason>）": the service does not allow the proxy.
Error proxy_not_allowed_error(const std::string& reason);

// The page's command: `on` switches the service on or off.
Task<Result<json>> hp_enable_command(App& app, const CommandArgs& args);

}  // namespace velto
