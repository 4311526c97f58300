// What the proxy page shows of the host proxy (HostProxyStatus, the reply of every
// host proxy command) and the page's two commands of its own: hp_status, which may
// ask the service again first, and hp_set, which changes the take-over way, the
// routing mode, the node and the page's flags, applying mode and node to a running
// core at once.
//
// The status holds the service lock only while it asks the running core; the
// system proxy is read after the lock is released. Thread-safe.
#pragma once

#include <optional>

#include "util/handler.hpp"
#include "util/runtime.hpp"

namespace velto {

// The status object, members in their fixed order. Never fails.
Task<json> host_proxy_status(App& app);

// The last delay of one outbound in a /proxies reply: `delay` of the last element of
// its `history` when that is a non-negative integer.
std::optional<std::uint64_t> proxy_last_delay(const nlohmann::json* outbound);

Task<Result<json>> hp_status_command(App& app, const CommandArgs& args);
Task<Result<json>> hp_set_command(App& app, const CommandArgs& args);

}  // namespace velto
