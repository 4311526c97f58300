/*
 * Diagnoses a VM's VPN path, either on request or after a failure. check_connection_command
 * collects VmPathFacts, grades them through connection_items and overall_level, then adds a host
 * network probe and the chain details. report_vpn_failure fills a diagnostic event from the
 * forwarder and the VM's status properties, then spawns retest_after_failure to find the broken
 * segment and record the event. netcheck_followup runs the same segment re-test and probe, and
 * also writes the result into the VM's notice in the outage registry. Both failure paths record
 * the event after the probe has filled it, then try to upload.
 */
#include "network/conncheck.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <mutex>

#include "app/app_state.hpp"
#include "network/hostcore/config.hpp"
#include "network/hostcore/routes.hpp"
#include "network/netwatch.hpp"
#include "util/errors.hpp"
#include "util/log.hpp"
#include "util/manager_tool.hpp"
#include "util/process_wide.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

constexpr Duration kGatewayBudget = 6s;
constexpr Duration kNetInfoLimit = 5s;
constexpr Duration kNetCheckEventGap = 600s;
constexpr Duration kLatencyRequestLimit = 5s;
constexpr std::int64_t kExitSampleMaxAgeMs = 600'000;
constexpr std::int64_t kTimingMax = 3'600'000;
constexpr std::string_view kNoSuchVm = "找不到这台虚拟机";

// When the last "net_check" event of this process was made.
struct NetCheckStamp {
  std::mutex mu;
  // Guarded by mu; empty until the first event, which is how the first call gets through.
  std::optional<Instant> last;
};

// Skips unwanted characters and carries on, and max counts the kept ones. With the stage filter,
// "Wait-vpn 2" becomes "ait-vpn".
template <class Keep>
std::string keep_chars(std::string_view text, Keep keep, std::size_t max) {
  std::string out;
  for (char c : text) {
    if (out.size() >= max) break;
    if (keep(c)) out.push_back(c);
  }
  return out;
}

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The stage text the agent reports, reduced to what a stage name holds.
std::string stage_text(std::string_view raw) {
  return keep_chars(raw, [](char c) { return is_lower(c) || c == '-'; }, 24);
}

json item(std::string id, std::string level, std::string hint, json data) {
  return json{{"id", std::move(id)}, {"level", std::move(level)}, {"hint", std::move(hint)}, {"data", std::move(data)}};
}

// Takes the text before the first colon, or all of it without one, and filters it character by
// character. error_code is stricter: "Exit 5" gives "xit5" here but an empty string there.
std::string agent_item_code(std::string_view last_error) {
  auto text = trim_space(last_error);
  text = trim_space(text.substr(0, text.find(':')));
  return keep_chars(text, [](char c) { return is_lower(c) || is_digit(c) || c == '_'; }, 32);
}

// Codes outside the four named ones, new ones included, fall through to the diagnostics export
// hint.
std::string_view agent_hint(std::string_view code) {
  if (code == "singbox_failed" || code == "config_incomplete") return "reconnect";
  if (code == "exit_unreachable") return "exit_down";
  if (code == "gateway_unreachable") return "gateway_down";
  return "export_diag";
}

// A missing key and a value of another type both read as empty, so callers need no type checks on
// the reply.
std::string text_of(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// No session, a failed call and a reply that is not an object all end as nullopt; chain_info then
// leaves the host fields empty.
Task<std::optional<nlohmann::json>> fetch_netinfo(App& app) {
  auto session = co_await api_session(app.state.session);
  if (!session) co_return std::nullopt;
  auto reply = co_await api_call(**session, "GET", "/api/netinfo");
  if (!reply || !reply->is_object()) co_return std::nullopt;
  co_return std::move(*reply);
}

Task<json> chain_info(App& app, const VmEntry& vm, bool running, const std::string& exit_ip_prop,
                      const std::optional<nlohmann::json>& netinfo) {
  const nlohmann::json info = netinfo.value_or(nlohmann::json::object());
  std::string host_ip = keep_chars(
      text_of(info, "ip"), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; },
      45);
  std::string host_country = keep_chars(text_of(info, "country"), [](char c) { return c >= 'A' && c <= 'Z'; }, 2);
  std::optional<CoreStatus> status;
  if (running) {
    status = co_await get_core_status(app.state.cores, vm.id);
    // A failed core is treated like no core, so the routes come out as an empty array and route_ok
    // and route_ms as null.
    if (status && status->failure) status.reset();
  }
  std::string exit_ip(trim_space(exit_ip_prop));
  // The exit IP read from the VM just now wins; the one stored in the VM entry is used when that
  // is blank.
  co_return json{
      {"vm_name", vm.name},
      {"host_ip", host_ip},
      {"host_country", host_country},
      {"gw_region", vm.gw_region},
      {"exit_ip", exit_ip.empty() ? vm.exit_ip : exit_ip},
      {"exit_country", vm.exit_country},
      {"route", running ? co_await route_mode_name(app.state, vm) : std::string()},
      {"via_proxy", running && co_await forwarder_via_proxy(app.state.forwarders, vm.id)},
      {"routes", status ? json(status->kinds) : json::array()},
      {"route_pin", parse_route_kind(vm.route_pref).value_or("")},
      {"route_ok", status && status->route_ok ? json(*status->route_ok) : json(nullptr)},
      {"route_ms", status && status->route_ms ? json(*status->route_ms) : json(nullptr)},
  };
}

// True once per 600 s of this process: the first call and every call 600 s after
// the last one that passed.
bool take_net_check_turn() {
  auto& stamp = process_wide<NetCheckStamp>();
  // The check and the new stamp share one lock, so two checks running at once cannot both take the
  // same turn.
  std::lock_guard lk(stamp.mu);
  const Instant now = project_now();
  // A refused call leaves the stamp alone. After a pass at 0 s, a call at 599 s is refused and one
  // at 600 s passes.
  if (stamp.last && now - *stamp.last < kNetCheckEventGap) return false;
  stamp.last = now;
  return true;
}

Task<void> upload_if_signed_in(App& app) {
  auto session = co_await api_session(app.state.session);
  if (session) co_await upload_diag_queue(*session);
}

Task<State> load_state_async() {
  co_return co_await on_blocking([] { return load_state(); });
}

void log_segment(std::string_view seg) {
  if (!seg.empty()) app_log("INFO", "net", "补测断在哪一段：" + std::string(segment_text(seg)));
}

// Runs as a spawned task that can outlive report_vpn_failure, so apart from app it takes its
// arguments by value. The event is recorded after both the segment re-test and the host probe,
// because each of them fills part of it.
Task<void> retest_after_failure(App& app, Event event, std::string id, std::optional<ProbeTarget> target,
                                std::string vpn, std::optional<std::string> tun) {
  event.seg = co_await retest_segments(app, id);
  log_segment(event.seg);
  auto state = co_await load_state_async();
  auto probe = co_await probe_host_network(vpn, target, tun, api_host(state.server_url));
  app_log("INFO", "netcheck", probe_summary_line(probe));
  fill_event_from_probe(event, probe);
  record_diag_event(std::move(event));
  co_await upload_if_signed_in(app);
}

// Wall time, because the gateway's sample times are compared with it; durations within this
// process use project_now instead.
std::int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Task<void> fill_forwarder_facts(App& app, Event& e, const std::string& id) {
  auto& reg = app.state.forwarders;
  // Only tells whether a physical interface index was found; the index itself is not kept.
  e.bypass = (co_await physical_if_index()).has_value();
  auto failures = co_await forwarder_failures(reg, id);
  // No failure data for this VM is reported as 0 failures.
  e.fwd_failed = failures ? failures->failed : 0;
  e.fwd_errors = co_await forwarder_error_counts(reg, id);
  e.fwd_path = co_await forwarder_path_counts(reg, id);
}

Task<std::string> route_mode_name(AppState& state, VmEntry vm) {
  auto status = co_await get_core_status(state.cores, vm.id);
  // Without a core status the answer rests on the stored fwd_ready flag: "e2e" when set, otherwise
  // empty.
  if (!status) co_return vm.fwd_ready ? "e2e" : "";
  if (status->failure) co_return "core_failed";
  if (status->route == kRouteAirport) co_return "core_airport";
  if (status->route == kRouteExitRelay) co_return "core_relay";
  if (status->route == kRouteRealityAlt) co_return "core_alt";
  // A route other than the three tested above is reported under this name too.
  co_return "core_reality";
}

// Accepts or rejects the code as a whole, after lowercasing it. "Gateway_Unreachable: x" gives
// "gateway_unreachable", while "http 502" gives an empty string because of the space and digits.
std::string error_code(std::string_view text) {
  text = trim_space(text);
  std::string code = ascii_lower(trim_space(text.substr(0, text.find(':'))));
  if (code.empty() || code.size() > 32) return "";
  if (!std::all_of(code.begin(), code.end(), [](char c) { return is_lower(c) || c == '_'; })) return "";
  return code;
}

// The order sets the priority. "up" beats whatever last_error still holds, and the two unreachable
// codes beat the plain VPN state: "connecting" with "exit_unreachable: x" gives
// "exit_unreachable", but with "singbox_failed" it stays "connecting".
std::string vpn_state_summary(bool running, std::string_view vpn, std::string_view last_error) {
  if (!running) return "vm_off";
  vpn = trim_space(vpn);
  if (vpn == "up") return "up";
  auto code = error_code(last_error);
  if (code == "exit_unreachable" || code == "gateway_unreachable") return code;
  if (vpn == "down" || vpn == "failed") return "failed";
  if (vpn == "connecting") return "connecting";
  return "";
}

// Entries that do not parse are skipped and the first good one wins, so nullopt means no usable
// upstream at all.
std::optional<ProbeTarget> gateway_target(const VmEntry& vm) {
  for (const auto& text : vm.fwd_upstreams)
    if (auto up = parse_host_port_tag(text)) return ProbeTarget{up->host, vm.gw_sni, up->port};
  return std::nullopt;
}

std::string api_host(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    if (auto again = url.find("://"); again != std::string_view::npos) url = url.substr(0, again);
  }
  url = url.substr(0, url.find_first_of("/?#"));
  // The tail is cut off only when it reads as a number up to 65535, so "host:99999" stays whole.
  if (auto colon = url.rfind(':'); colon != std::string_view::npos && parse_unsigned(url.substr(colon + 1), 65535))
    url = url.substr(0, colon);
  return std::string(url);
}

std::string probe_summary_line(const NetProbe& p) {
  // Makes an empty field visible in the log line as "-".
  auto dash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
  std::string hops, ports;
  for (const auto& h : p.hops) hops += (hops.empty() ? "" : " ") + h.id + "=" + h.code;
  for (auto port : p.proxy.ports) ports += (ports.empty() ? "" : ", ") + std::to_string(port);
  return "网络自检：" + hops + "；代理软件=" + dash(p.proxy.app) + " TUN=" + dash(p.proxy.tun) +
         " 系统代理=" + p.proxy.sys_proxy + " fake-ip=" + (p.proxy.fake_ip ? "true" : "false") + " 端口=[" + ports +
         "]；卡在=" + dash(p.stuck) + " 建议=" + dash(p.advice);
}

void fill_event_from_probe(Event& e, const NetProbe& p) {
  e.gw_kind = p.gw_kind;
  e.proxy_app = p.proxy.app;
  e.sys_proxy = p.proxy.sys_proxy;
  e.fake_ip = p.proxy.fake_ip;
  e.proxy_ports = p.proxy.ports;
  // Hops are replaced, not merged, so the event holds the results of one probe.
  e.hops.clear();
  for (const auto& h : p.hops) e.hops[h.id] = h.code;
  e.stuck = p.stuck;
  // A tunnel name noted earlier, such as the one passed to report_vpn_failure, is kept over the
  // one this probe saw.
  if (e.tun.empty()) e.tun = sanitize_diag_text(p.proxy.tun);
}

// Builds the items in path order, from the VM to the agent. A stopped VM gives a single failed
// item, because the other facts are read from a running VM.
json connection_items(const VmEntry& vm, const VmPathFacts& f) {
  json items = json::array();
  if (!f.running) {
    items.push_back(item("vm", "fail", "start_vm", json::object()));
    return items;
  }
  items.push_back(item("vm", "ok", "", json::object()));
  const auto& fw = f.forwarder;
  if (fw.running) {
    // Warns when connections were accepted, at least as many failed and none is active. Accepted
    // 5, failed 5, active 0 warns; failed 4 or active 1 does not, and neither does accepted 0,
    // where nothing has been tried yet.
    const bool failing = fw.accepted > 0 && fw.failed >= fw.accepted && fw.active == 0;
    items.push_back(item("forwarder", failing ? "warn" : "ok", failing ? "fwd_failures" : "",
                         json{{"port", fw.port},
                              {"active", fw.active},
                              {"accepted", fw.accepted},
                              {"failed", fw.failed},
                              {"rejected", fw.rejected}}));
  } else {
    items.push_back(item("forwarder", "fail", "reconnect", json::object()));
  }
  // With no upstream to measure, the gateway item is left out instead of being shown as failed.
  if (f.gateway_measured) {
    if (f.gateway_ms) {
      // 499 ms is still ok; 500 ms is slow.
      const bool slow = *f.gateway_ms >= 500;
      items.push_back(item("gateway", slow ? "warn" : "ok", slow ? "gateway_slow" : "", json{{"ms", *f.gateway_ms}}));
    } else {
      items.push_back(item("gateway", "fail", "gateway_down", json::object()));
    }
  }
  const std::string vpn(trim_space(f.vpn));
  if (vpn == "up") {
    items.push_back(item("vpn", "ok", "", json{{"state", vpn}}));
  } else if (vpn == "down" || vpn == "failed") {
    items.push_back(item("vpn", "fail", "reconnect", json{{"state", vpn}}));
  } else if (vpn == "connecting") {
    items.push_back(item("vpn", "warn", "wait_vpn", json{{"state", vpn}}));
  } else {
    // Any other value lands here, including an empty one when the agent has reported nothing.
    items.push_back(item("vpn", "warn", "agent_silent", json{{"state", vpn}}));
  }
  const std::string ip(trim_space(f.exit_ip));
  if (!ip.empty()) {
    // A known exit IP counts as ok whatever the VPN state says; the state matters only when the IP
    // is blank.
    items.push_back(item("exit", "ok", "", json{{"ip", ip}, {"country", vm.exit_country}}));
  } else if (vpn == "up") {
    items.push_back(item("exit", "warn", "exit_pending", json{{"country", vm.exit_country}}));
  } else {
    items.push_back(item("exit", "fail", "reconnect", json{{"country", vm.exit_country}}));
  }
  const std::string stage(trim_space(f.stage));
  const std::string code = agent_item_code(f.last_error);
  if (code.empty()) {
    items.push_back(item("agent", "ok", "", json{{"stage", stage}}));
  } else {
    items.push_back(item("agent", "fail", std::string(agent_hint(code)), json{{"code", code}, {"stage", stage}}));
  }
  return items;
}

// A fail ends the search at once, while a warn is only remembered because a later item may still
// fail. An empty list is "ok".
std::string overall_level(const json& items) {
  bool warn = false;
  for (const auto& it : items) {
    if (it["level"] == "fail") return "fail";
    if (it["level"] == "warn") warn = true;
  }
  return warn ? "warn" : "ok";
}

Task<Result<json>> check_connection_command(App& app, const CommandArgs& args) {
  const std::string id(args.text("id"));
  auto state = co_await load_state_async();
  // The entry is copied out, so vm no longer depends on the loaded state.
  auto found = clone_vm_entry(find_vm(state.vms, id));
  if (!found) co_return fail(std::string(kNoSuchVm));
  const VmEntry vm = std::move(*found);
  auto tool = find_manager_tool();
  if (!tool) co_return fail(code_error("NEED_CORVANE", "未检测到 Corvane"));

  VmPathFacts facts;
  // If listing the machines fails, running keeps its default and the rest of the check goes on
  // from there.
  if (auto machines = co_await list_machines(*tool))
    facts.running = std::find(machines->begin(), machines->end(), vm.machine) != machines->end();
  const auto target = gateway_target(vm);
  if (facts.running) {
    facts.forwarder = co_await forwarder_status(app.state.forwarders, vm.id);
    std::vector<Upstream> upstreams;
    for (const auto& text : vm.fwd_upstreams)
      if (auto up = parse_host_port_tag(text)) upstreams.push_back(*up);
    // Set before probing, so a probe without an answer shows up as a failed gateway item, unlike a
    // VM with no upstreams, which gets no item.
    facts.gateway_measured = !upstreams.empty();
    if (facts.gateway_measured) {
      if (auto took = co_await probe_upstreams(upstreams, kGatewayBudget, facts.forwarder.port))
        facts.gateway_ms = probe_ms(*took);
    }
    facts.vpn = co_await get_status_prop(*tool, vm.machine, "vpn");
    facts.exit_ip = co_await get_status_prop(*tool, vm.machine, "exit_ip");
    facts.last_error = co_await get_status_prop(*tool, vm.machine, "last_error");
    facts.stage = stage_text(co_await get_status_prop(*tool, vm.machine, "stage"));
  }
  json items = connection_items(vm, facts);
  const std::string overall = overall_level(items);

  const std::string vpn = vpn_state_summary(facts.running, facts.vpn, facts.last_error);
  std::optional<std::string> tun;
  // The tunnel lookup needs a gateway host, so without a target tun stays empty.
  if (target) tun = co_await tun_route_interface(target->host);
  NetProbe probe;
  std::optional<nlohmann::json> netinfo;
  {
    // Both lambdas are coroutines that reach this frame's locals by reference, so the closures
    // must stay alive until the combined wait below has finished.
    auto run_probe = [&]() -> Task<void> {
      probe = co_await probe_host_network(vpn, target, tun, api_host(state.server_url));
    };
    auto run_netinfo = [&]() -> Task<void> {
      // A slow or failed lookup leaves netinfo empty after at most the time limit; the check still
      // answers.
      if (auto r = co_await with_timeout(fetch_netinfo(app), kNetInfoLimit)) netinfo = std::move(*r);
    };
    using namespace asio::experimental::awaitable_operators;
    // Runs both at the same time and waits for both, so the total is about the slower one, not the
    // sum.
    co_await (run_probe() && run_netinfo());
  }
  json chain = co_await chain_info(app, vm, facts.running, facts.exit_ip, netinfo);

  app_log("INFO", "netcheck", probe_summary_line(probe));
  // take_net_check_turn must stay last: it uses up the turn, and a probe that found nothing stuck
  // or switched-off diagnostics must not spend it.
  if (!probe.stuck.empty() && diag_enabled() && take_net_check_turn()) {
    Event e = new_diag_event("net_check", "NET_CHECK");
    co_await fill_forwarder_facts(app, e, vm.id);
    fill_event_from_probe(e, probe);
    record_diag_event(std::move(e));
    co_await upload_if_signed_in(app);
  }
  app_log("INFO", "check", "检测连接「" + vm.name + "」：" + overall);
  co_return json{
      {"items", std::move(items)}, {"overall", overall}, {"net", net_probe_json(probe)}, {"chain", std::move(chain)}};
}

// --- Failure report and re-test ---

std::string_view segment_text(std::string_view seg) {
  if (seg == "host") return "本机到入口不通";
  if (seg == "after_entry") return "入口之后不通";
  if (seg == "exit") return "网关到出口不通";
  if (seg == "recovered") return "补测时已恢复（短暂中断）";
  return "未知";
}

// Accepts one name=number piece. "boot=1200" gives boot and 1200, "+5" reads as 5 and "-0" as 0,
// while "-5", "12ms" and values above 3600000 are dropped.
std::optional<std::pair<std::string, std::int64_t>> parse_timing_piece(std::string_view piece) {
  auto eq = piece.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = piece.substr(0, eq), value = piece.substr(eq + 1);
  if (name.empty() || name.size() > 16) return std::nullopt;
  if (!std::all_of(name.begin(), name.end(), [](char c) { return is_lower(c) || is_digit(c) || c == '-' || c == '_'; }))
    return std::nullopt;
  bool negative = false;
  if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
    negative = value.front() == '-';
    value.remove_prefix(1);
  }
  if (value.empty() || !std::all_of(value.begin(), value.end(), is_digit)) return std::nullopt;
  // Parsed against the signed 64-bit maximum, so a number too long for the result type is refused
  // before the tighter limit below.
  auto magnitude = parse_unsigned(value, std::uint64_t(std::numeric_limits<std::int64_t>::max()));
  if (!magnitude) return std::nullopt;
  if (negative && *magnitude != 0) return std::nullopt;
  if (*magnitude > std::uint64_t(kTimingMax)) return std::nullopt;
  return std::pair(std::string(name), std::int64_t(*magnitude));
}

std::map<std::string, std::int64_t> parse_timing(std::string_view text) {
  std::map<std::string, std::int64_t> out;
  // Bad pieces are skipped without losing the others, and a repeated name keeps its last value:
  // "a=1 b=x a=3" gives a as 3.
  for (auto piece : split_words(text))
    if (auto p = parse_timing_piece(piece)) out[p->first] = p->second;
  return out;
}

// Returns true only on positive evidence: support stated as true, and the newest sample recent
// with its exit time present but null. Anything malformed or missing gives false.
bool latency_reply_shows_exit_down(const nlohmann::json& reply, std::int64_t now_ms) {
  if (!reply.is_object() || reply.value("supported", nlohmann::json()) != true) return false;
  auto samples = reply.find("samples");
  if (samples == reply.end() || !samples->is_array() || samples->empty()) return false;
  const nlohmann::json* newest = nullptr;
  std::uint64_t newest_t = 0;
  for (const auto& s : *samples) {
    if (!s.is_object()) continue;
    auto t = s.find("t");
    if (t == s.end() || !(t->is_number_unsigned() || (t->is_number_integer() && t->get<std::int64_t>() >= 0))) continue;
    const std::uint64_t value = t->get<std::uint64_t>();
    // Samples need not be sorted; on equal times the later one in the array wins.
    if (!newest || value >= newest_t) {
      newest = &s;
      newest_t = value;
    }
  }
  if (!newest) return false;
  // A sample stamped ahead of this machine's clock counts as age 0. With now at 1000000 and a
  // sample at 300000 the age is 700000 ms, which is too old.
  const std::int64_t age = std::uint64_t(now_ms) > newest_t ? now_ms - std::int64_t(newest_t) : 0;
  if (age > kExitSampleMaxAgeMs) return false;
  auto exit_ms = newest->find("gateway_exit_ms");
  return exit_ms != newest->end() && exit_ms->is_null();
}

// Narrows the fault by elimination, so the order of tests matters. A working full path means
// "recovered", no route latency means "host", and past that point the fault lies behind the entry.
// An empty result means there was no working core to test with.
Task<std::string> retest_segments(App& app, std::string id) {
  auto status = co_await get_core_status(app.state.cores, id);
  if (!status || status->failure) co_return "";
  if (co_await full_latency_probe(app.state.cores, id, core_check_url())) co_return "recovered";
  if (!co_await probe_route_latencies(app.state, id)) co_return "host";
  // These two routes get their answer without asking the gateway for its exit samples.
  if (status->route == kRouteAirport || status->route == kRouteExitRelay) co_return "after_entry";
  auto state = co_await load_state_async();
  const VmEntry* vm = find_vm(state.vms, id);
  if (!vm || vm->device_id.empty()) co_return "after_entry";
  auto session = co_await api_session(app.state.session);
  if (!session) co_return "after_entry";
  auto reply = co_await with_timeout(gateway_latency_request(**session, vm->device_id), kLatencyRequestLimit);
  // Each obstacle to getting the gateway's samples falls back to "after_entry"; "exit" is given
  // only when the reply shows it.
  if (!reply || !*reply) co_return "after_entry";
  co_return latency_reply_shows_exit_down(**reply, wall_clock_ms()) ? "exit" : "after_entry";
}

Task<void> report_vpn_failure(Instant started, App& app, std::string tool, std::string machine, std::string id,
                              std::string code, std::optional<std::string> tun) {
  (void)record_daily(DailyCount::fail);
  // The daily failure count is taken before this test, so it grows even with diagnostics switched
  // off.
  if (!diag_enabled()) co_return;
  Event e = new_diag_event("vpn_fail", code);
  // Clamped at 0 before the unsigned cast, which would turn a negative span into a huge number.
  e.secs = std::uint64_t(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(project_now() - started).count()));
  if (tun) e.tun = sanitize_diag_text(*tun);
  co_await fill_forwarder_facts(app, e, id);
  // Kept as raw text because it is used twice: for the agent's code here and for the VPN summary
  // below.
  const std::string last_error = co_await get_status_prop(tool, machine, "last_error");
  e.agent_err = error_code(last_error);
  e.stage = stage_text(co_await get_status_prop(tool, machine, "stage"));
  e.timing = parse_timing(co_await get_status_prop(tool, machine, "timing"));
  e.image = keep_chars(
      co_await get_status_prop(tool, machine, "image_version"),
      [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-'; }, 32);
  auto vm_state_text = co_await vm_state(tool, machine);
  // A VM state that could not be read counts as not running, so the summary becomes "vm_off".
  const bool running = vm_state_text && *vm_state_text == "running";
  const std::string vpn = vpn_state_summary(running, co_await get_status_prop(tool, machine, "vpn"), last_error);
  auto state = co_await load_state_async();
  std::optional<ProbeTarget> target;
  // If the VM is gone from the saved state, the re-test still runs, just without a gateway target.
  if (const VmEntry* vm = find_vm(state.vms, id)) target = gateway_target(*vm);
  // Spawned so that the caller does not wait for the slow re-test and probes; the event moves into
  // the task, which records it.
  spawn_task("retest_after_failure", retest_after_failure(app, std::move(e), id, target, vpn, tun));
}

Task<void> netcheck_followup(App& app, Event event, std::string id, std::optional<ProbeTarget> target) {
  event.seg = co_await retest_segments(app, id);
  log_segment(event.seg);
  std::optional<std::string> tun;
  if (target) tun = co_await tun_route_interface(target->host);
  // Set before fill_event_from_probe, which fills tun only when it is empty: an interface found
  // here stays, otherwise the probe's own finding is used.
  event.tun = tun ? sanitize_diag_text(*tun) : "";
  auto state = co_await load_state_async();
  auto probe = co_await probe_host_network("up", target, tun, api_host(state.server_url));
  app_log("INFO", "netcheck", probe_summary_line(probe));
  fill_event_from_probe(event, probe);
  // Falls back to the tunnel name when no proxy software was recognised, so it has to come after
  // the event is filled.
  const std::string proxy = !probe.proxy.app.empty() ? probe.proxy.app : event.tun;
  bool changed = false;
  {
    auto& reg = app.state.unstable;
    // The lock covers just this block and is released before the page event and the awaits below.
    std::lock_guard lk(reg.mu);
    OutageRecord* rec = find_unstable_entry(reg.by_vm, id);
    // The steps above take time, so the notice is looked up again here: it may be gone, dismissed
    // or too old by now, and then it is left untouched.
    if (rec && rec->notice && !rec->dismissed && project_now() - rec->notice->at < kNoticeFreshFor) {
      rec->notice->seg = event.seg;
      rec->notice->proxy = proxy;
      changed = true;
    }
  }
  // The page is told only when the notice really changed; the event is recorded either way.
  if (changed) emit_event(app, "net-unstable", json(id));
  record_diag_event(std::move(event));
  co_await upload_if_signed_in(app);
}

}  // namespace velto
