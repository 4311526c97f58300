// The connection check and the failure re-tests: what the page's "检测连接" shows
// about one VM's path (the VM, the entrance forwarder, the gateway, the VPN, the exit,
// the agent's last error, the host network probe and the chain from the Mac to the
// exit), and what a failed VPN start or a repeated outage records for diagnostics
// once the broken segment is known.
//
// Driven by the page (check_connection), the VM start pipeline (report_vpn_failure,
// route_mode_name) and the network watcher (netcheck_followup). The report carries
// codes only; the page holds the texts. The re-test and the follow-up run detached
// on the runtime and end after their upload attempt. Thread-safe: registries are read
// through their own locks, never across a measurement; the time of the last
// "net_check" event sits behind a plain process-wide lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/forward.hpp"
#include "network/netprobe.hpp"
#include "service/diag.hpp"
#include "util/clock.hpp"
#include "util/handler.hpp"
#include "util/runtime.hpp"
#include "util/state.hpp"

namespace velto {

struct App;
struct AppState;

// "e2e" (no core, the entrance forwarder ready), "" (no core, no forwarder),
// "core_failed", or "core_reality", "core_alt", "core_airport", "core_relay" by the
// core's route.
Task<std::string> route_mode_name(AppState& state, VmEntry vm);

// The failure code of an agent error text ("code: details"): the part before the
// first ':', trimmed and lower-cased, when it is 1-32 characters of a-z and '_';
// else "".
std::string error_code(std::string_view text);

// The VM's VPN state as the host probe takes it: "vm_off", "up",
// "gateway_unreachable", "exit_unreachable", "failed", "connecting" or "".
std::string vpn_state_summary(bool running, std::string_view vpn, std::string_view last_error);

// The first parseable entry of the VM's gateway list, with the VM's server name.
std::optional<ProbeTarget> gateway_target(const VmEntry& vm);

// The host name of the service address (no scheme, path or port).
std::string api_host(std::string_view server_url);

// "网络自检：dns=… tcp=… tls=… exit=…；代理软件=… TUN=… 系统代理=… fake-ip=… 端口=[…]；卡在=… 建议=…".
std::string probe_summary_line(const NetProbe& probe);

// Copies the probe's findings into a diagnostics event (the tunnel only when the
// event has none yet).
void fill_event_from_probe(Event& event, const NetProbe& probe);

// The facts every diagnostics event of a VM carries: whether the physical
// interface is known, and the failures, error kinds and paths of its forwarders.
Task<void> fill_forwarder_facts(App& app, Event& event, const std::string& id);

// What the check gathered about a running VM.
struct VmPathFacts {
  bool running = false;
  ForwarderStatus forwarder;
  bool gateway_measured = false;                // the VM has a parseable gateway entry
  std::optional<std::uint32_t> gateway_ms;      // the first connect that answered
  std::string vpn, exit_ip, last_error, stage;  // agent status properties
};

// The report's items, in order, for one VM.
json connection_items(const VmEntry& vm, const VmPathFacts& facts);
// "fail" when any item fails, else "warn" when any warns, else "ok".
std::string overall_level(const json& items);

// IPC command check_connection (argument "id").
Task<Result<json>> check_connection_command(App& app, const CommandArgs& args);

// --- Failure report and re-test ---

// Counts a failed VPN start in the daily statistics and, with diagnostics on,
// builds its "vpn_fail" event and starts the detached re-test that completes and
// uploads it. `code` is the start's failure code, `tun` the tunnel interface that
// routes to the gateway, when one was found. Never fails.
Task<void> report_vpn_failure(Instant started, App& app, std::string tool, std::string machine, std::string id,
                              std::string code, std::optional<std::string> tun);

// Where the VM's chain is broken: "recovered", "host", "after_entry", "exit", or ""
// when no segment test is possible (no live core).
Task<std::string> retest_segments(App& app, std::string id);

// Whether the service's gateway samples say the exit is down: the newest sample
// (largest "t"; the later one on a tie) is at most 600,000 ms older than `now_ms`
// and its "gateway_exit_ms" is present and null.
bool latency_reply_shows_exit_down(const nlohmann::json& reply, std::int64_t now_ms);

// The log text of a segment code ("未知" for anything else).
std::string_view segment_text(std::string_view seg);

// One "name=value" piece of the agent's timing text: a name of 1-16 characters of
// a-z, 0-9, '-', '_' and a whole number from 0 to 3,600,000 (an optional sign).
std::optional<std::pair<std::string, std::int64_t>> parse_timing_piece(std::string_view piece);
// Every valid piece of a white-space separated timing text; later names replace earlier.
std::map<std::string, std::int64_t> parse_timing(std::string_view text);

// The watcher's follow-up after an instability notice: the segment test and the
// host probe, the notice's segment and suspected proxy, then the event's upload.
// Runs detached; `target` may be none.
Task<void> netcheck_followup(App& app, Event event, std::string id, std::optional<ProbeTarget> target);

}  // namespace velto
