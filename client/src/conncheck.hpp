// What the connection check and the failure report tell about one VM's network
// path: the routing mode's short name, and the report of a VPN start that failed.
//
// Driven by the VM start pipeline (and later by the connection check and the network
// watcher). The failure report counts the failure in the daily statistics; the
// diagnostics event and the re-test that complete it join with the network probe.
// Thread-safe: the core registry is read through its own lock.
#pragma once

#include <optional>
#include <string>

#include "util/clock.hpp"
#include "util/runtime.hpp"
#include "util/state.hpp"

namespace velto {

struct App;
struct AppState;

// "e2e" (no core, the entrance forwarder ready), "" (no core, no forwarder),
// "core_failed", or "core_reality", "core_alt", "core_airport", "core_relay" by the
// core's route.
Task<std::string> route_mode_name(AppState& state, VmEntry vm);

// Records a failed VPN start: `code` is the start's failure code, `tun` the tunnel
// interface that captures traffic to the gateway, when one was found. Never fails.
Task<void> report_vpn_failure(Instant started, App& app, std::string tool, std::string machine, std::string id,
                              std::string code, std::optional<std::string> tun);

}  // namespace velto
