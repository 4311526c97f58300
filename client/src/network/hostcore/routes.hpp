// The page's commands on one VM's network route: the route choice (set_net_route),
// loading the service's current airport nodes into the running core
// (airport_switch), and the three latency measurements the dashboard draws
// (vm_latency, vm_gateway_exit_latency, vm_full_latency).
//
// The measurements behind the latency commands (probe_route_latencies,
// full_latency_probe, gateway_latency_request) are also what the failure re-test
// uses to find the broken segment, so they are callable on their own.
//
// The latency commands never fail: every problem answers null or
// {"supported": false}. Every delay the page sees is capped at 9999 ms.
//
// Thread-safety: each command runs as its own task; nothing here keeps state. The
// core registry's lock is taken only through the registry's operations and for short
// look-ups, never across a controller call or a request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "network/hostcore/pieces.hpp"
#include "network/hostcore/registry.hpp"
#include "service/api/core.hpp"
#include "util/clock.hpp"
#include "util/handler.hpp"

namespace velto {

struct AppState;

// The cap of every delay the page is shown.
inline constexpr std::uint32_t kLatencyCapMs = 9999;

// A duration as whole milliseconds, capped at kLatencyCapMs.
std::uint32_t capped_ms(Duration d);

// GET /api/devices/<device id>/airport: the nodes the service offers the device now;
// an answer that does not read as a node list gives no nodes.
Task<Result<std::vector<AirportNode>>> fetch_airport_nodes(ApiSession& session, std::string device_id);

// GET /api/devices/<device id>/latency, the reply as it came. Callers limit it to 5 s.
Task<Result<nlohmann::json>> gateway_latency_request(ApiSession& session, std::string device_id);

// The delay from the Mac to the VM's current outer entry: the core's "air" group
// while the core routes through the airport, otherwise the first answering entry of
// the forwarder the route goes through (3 s in all). None when nothing answered.
Task<std::optional<std::uint32_t>> probe_route_latencies(AppState& state, std::string vm);

// The delay of fetching `url` through the VM's live core on its current route;
// none without a live core or when the test failed.
Task<std::optional<std::uint32_t>> full_latency_probe(CoreRegistry& reg, std::string vm, std::string url);

// The answer of vm_gateway_exit_latency for a service reply: {"supported": false}
// unless the reply is an object whose "supported" is true; otherwise the usable
// samples among the first 200, each {"exit_target_ms", "gateway_exit_ms", "t"}.
json gateway_latency_answer(const nlohmann::json& reply);

// IPC commands.
Task<Result<json>> set_net_route_command(App& app, const CommandArgs& args);
Task<Result<json>> airport_switch_command(App& app, const CommandArgs& args);
Task<Result<json>> vm_latency_command(App& app, const CommandArgs& args);
Task<Result<json>> vm_gateway_exit_latency_command(App& app, const CommandArgs& args);
Task<Result<json>> vm_full_latency_command(App& app, const CommandArgs& args);

}  // namespace velto
