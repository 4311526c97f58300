// The host proxy's hold on the system proxy: whether the system proxy is the
// service's own, the snapshot kept as `saved` in hostproxy.json, and the restore
// that puts it back when the service stops, at the client's exit and start and
// before a self-update. The settings themselves are reached through the seam in
// platform/system_proxy.hpp.
//
// The plain functions block on the system's tools: run them on the blocking pool
// (the spawn_ forms do) or on a thread outside the runtime. Thread-safe.
#pragma once

#include <cstdint>

#include "hostproxy/settings.hpp"
#include "platform/system_proxy.hpp"
#include "util/runtime.hpp"

namespace velto {

using platform::SysProxy;

// True when the proxy is on, manual, and names 127.0.0.1 with exactly `port`.
bool system_proxy_is_ours(const SysProxy& proxy, std::uint16_t port);

// The current settings as a `saved` record. Blocking.
Saved snapshot_system_proxy();

// When hostproxy.json holds a snapshot: puts it back if the system proxy still
// points at the service (logged at INFO), and then clears `saved` and `env_set`,
// unless another snapshot was stored meanwhile. Without a snapshot the file is
// left untouched unless `env_set` needs clearing. Never fails. Blocking.
void restore_system_proxy();

Task<SysProxy> spawn_read_system_proxy();
Task<void> spawn_restore_system_proxy();

}  // namespace velto
