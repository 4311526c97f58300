// LAN services: TCP endpoints that only this machine reaches (a database, an
// internal site), mapped to a port on 127.0.0.1 inside a VM. The list lives in each
// VM's `lan` in state.json and is changed by the page's commands (lan_add,
// lan_remove, lan_set_enabled) through update_state.
//
// For each VM with an enabled service one tunnel task keeps an SSH session of its
// own into the VM (opened with open_forward_session, so the VM's pinned host key is
// checked before the password goes out), asks the VM to listen on each service's
// port and connects every forwarded connection to the service's target from here.
// The task re-reads state.json every 3 s and records each service's state in the
// process-wide status map, which the VM list shows; it ends when the VM has no
// enabled service left. A forward the VM refuses is asked for again after 3 s,
// doubling up to 5 minutes.
//
// ensure_lan_tunnel is the only way a task starts; a process-wide set of VM ids keeps
// it to one task per VM. The maps are behind plain mutexes held only for a few map
// operations. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "util/clock.hpp"
#include "util/handler.hpp"
#include "util/process_wide.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"
#include "util/state.hpp"

namespace velto {

struct LanState {
  std::string status;  // "ok", "waiting", "denied", "unreachable"
  PageText why;        // its reason, for the page
};

// Keyed by "<VM id>/<service id>" (lan_status_key).
using LanStatusMap = std::map<std::string, LanState, std::less<>>;

// The map, locked for as long as this handle lives.
using LockedLanStatus = Guarded<LanStatusMap>::Locked;

LockedLanStatus lock_lan_status();

std::string lan_status_key(std::string_view vm_id, std::string_view service_id);

inline constexpr std::size_t kMaxLanServices = 20;
inline constexpr std::uint16_t kMinLanVmPort = 1024;

struct LanTarget {
  std::string host;  // a name, dotted IPv4, or IPv6 without brackets
  std::uint16_t port = 0;
};

// "host:port" or "[IPv6]:port", already trimmed; "内网地址要写成「地址:端口」…" otherwise.
Result<LanTarget> parse_lan_target(std::string_view target);

// The service lan_add appends to `vm`: name and target trimmed and checked (a name
// with control characters is refused), the VM port (`vm_port`, or the target's port
// when 0) checked against the VM's services, a fresh id. Nothing is changed.
Result<LanService> new_lan_service(const VmEntry& vm, std::string_view name, std::string_view target,
                                   std::uint16_t vm_port);

// The pause before asking again for a forward the VM refused `failures` times in a
// row: 3 s, doubling, at most 300 s.
Duration lan_retry_delay(std::uint32_t failures);

// Starts the VM's tunnel task when it has an enabled service and none runs.
void ensure_lan_tunnel(const std::string& id);

// The reason of a service that waits for its tunnel's first word.
PageText lan_waiting_text();

// ensure_lan_tunnel for every VM in state.json: the start-up's part.
Task<void> start_lan_tunnels();

Task<Result<json>> lan_add_command(App& app, const CommandArgs& args);
Task<Result<json>> lan_remove_command(App& app, const CommandArgs& args);
Task<Result<json>> lan_set_enabled_command(App& app, const CommandArgs& args);

}  // namespace velto
