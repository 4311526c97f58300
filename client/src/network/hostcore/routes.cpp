/*
 * Each command works from two sources: the saved VM entry, loaded through on_blocking, and a
 * snapshot of the running core taken from the registry. The route in that snapshot decides what a
 * measurement targets: the core's own group for the airport, or the upstreams and forwarder key
 * that belong to the route. A route choice is saved first and pinned on the live core afterwards.
 * A node switch copies the running spec, swaps its nodes and hands it to ensure_core. Measurements
 * turn a missing piece into none or an unsupported answer, while the two changing commands return
 * errors.
 */
#include "network/hostcore/routes.hpp"

#include <algorithm>

#include "app/app_state.hpp"
#include "network/forward.hpp"
#include "network/hostcore/core_process.hpp"
#include "network/netprobe.hpp"
#include "network/netwatch.hpp"
#include "platform/ui_assets.hpp"
#include "util/log.hpp"
#include "util/page_text.hpp"
#include "util/state.hpp"

namespace velto {

namespace {

constexpr Duration kEntranceBudget = 3s;
constexpr Duration kGatewayLatencyTimeout = 5s;
constexpr std::size_t kSamplesConsidered = 200;

// Only the id passes through path_segment; `what` is inserted as it stands, so it must already be
// valid in a path.
std::string device_path(std::string_view device_id, std::string_view what) {
  return "/api/devices/" + path_segment(device_id) + "/" + std::string(what);
}

// Loads the whole state on each call, which is why callers wrap it in on_blocking. The entry is
// cloned because `state` ends with this function; an unknown id gives none.
std::optional<VmEntry> vm_from_state(std::string_view id) {
  auto state = load_state();
  return clone_vm_entry(find_vm(state.vms, id));
}

// What a measurement needs of a live core: one whose watchdog runs and has not
// given up.
struct LiveCore {
  CoreController controller;
  std::string route;
  bool has_airport = false;
};

// Copies what a measurement needs and drops the registry lock on return, so the slow controller
// call that follows does not hold up other registry operations. An unknown VM and a core with a
// failure both give none.
Task<std::optional<LiveCore>> live_core(CoreRegistry& reg, const std::string& vm) {
  auto lock = co_await reg.lock.lock();
  auto it = reg.entries.find(vm);
  if (it == reg.entries.end()) co_return std::nullopt;
  auto status = copy_core_status(it->second);
  if (status.failure) co_return std::nullopt;
  co_return LiveCore{it->second.controller, status.route.empty() ? std::string(kRouteReality) : status.route,
                     it->second.spec.airport.has_value()};
}

std::optional<std::uint32_t> cap(std::optional<std::uint32_t> ms) {
  if (!ms) return std::nullopt;
  return std::min(*ms, kLatencyCapMs);
}

json ms_or_null(std::optional<std::uint32_t> ms) { return ms ? json(*ms) : json(nullptr); }

json unsupported() { return json{{"supported", false}}; }

// A non-negative JSON integer, as an unsigned value.
std::optional<std::uint64_t> non_negative(const nlohmann::json& v) {
  // is_number_integer is also true for unsigned values, so these must be taken first: read as
  // int64, a value above its range would come out wrong. Fractions such as 12.5 give none.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return std::uint64_t(v.get<std::int64_t>());
  return std::nullopt;
}

// Null for a missing, negative or fractional value, so the sample keeps the key either way; 12000
// becomes 9999.
json capped_field(const nlohmann::json& sample, const char* key) {
  auto it = sample.find(key);
  if (it == sample.end()) return nullptr;
  auto v = non_negative(*it);
  if (!v) return nullptr;
  return std::min<std::uint64_t>(*v, kLatencyCapMs);
}

}  // namespace

// The clamp runs in 64 bits before the narrowing, so a huge duration cannot wrap into a small
// number. Fractions are cut off (1.9 ms gives 1) and a negative duration gives 0.
std::uint32_t capped_ms(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return std::uint32_t(std::clamp<std::int64_t>(ms, 0, kLatencyCapMs));
}

Task<Result<std::vector<AirportNode>>> fetch_airport_nodes(ApiSession& session, std::string device_id) {
  auto reply = co_await api_call(session, "GET", device_path(device_id, "airport"), std::nullopt);
  if (!reply) co_return fail(std::move(reply.error()));
  co_return parse_airport_nodes(*reply);
}

Task<Result<nlohmann::json>> gateway_latency_request(ApiSession& session, std::string device_id) {
  co_return co_await api_call(session, "GET", device_path(device_id, "latency"), std::nullopt);
}

Task<std::optional<std::uint32_t>> probe_route_latencies(AppState& state, std::string vm) {
  auto entry = co_await on_blocking([&] { return vm_from_state(vm); });
  if (!entry) co_return std::nullopt;
  auto status = co_await get_core_status(state.cores, vm);
  std::string route = status && !status->failure ? status->route : "";

  // The route comes from an earlier look-up, so live_core checks again: the core may have ended,
  // or been replaced by one without an airport, in between.
  if (route == kRouteAirport) {
    auto core = co_await live_core(state.cores, vm);
    if (!core || !core->has_airport) co_return std::nullopt;
    co_return cap(co_await core_delay(core->controller, "air", core_check_url()));
  }

  // The key and the upstream list must change together, because the forwarder's port is later
  // looked up by this key. No live core leaves the route empty and keeps these defaults, as does
  // any route not named below.
  std::string key = vm;
  std::vector<std::string> texts = entry->fwd_upstreams;
  if (route == kRouteExitRelay) {
    key = vm + "#relay";
    texts = {entry->relay_upstream};
  } else if (route == kRouteRealityAlt) {
    key = vm + "#alt";
    texts = entry->alt_upstreams;
  }
  std::vector<Upstream> upstreams;
  for (const auto& text : texts)
    if (auto up = parse_host_port_tag(text)) upstreams.push_back(std::move(*up));
  if (upstreams.empty()) co_return std::nullopt;

  auto fwd = co_await forwarder_status(state.forwarders, key);
  // A forwarder that is not running passes port 0, so a port still present in its status is not
  // used.
  auto took = co_await probe_upstreams(std::move(upstreams), kEntranceBudget, fwd.running ? fwd.port : 0);
  if (!took) co_return std::nullopt;
  co_return capped_ms(*took);
}

Task<std::optional<std::uint32_t>> full_latency_probe(CoreRegistry& reg, std::string vm, std::string url) {
  auto core = co_await live_core(reg, vm);
  if (!core) co_return std::nullopt;
  // The route is a snapshot. If the watchdog moves the selector during the call, the figure still
  // belongs to the route copied here.
  co_return cap(co_await core_delay(core->controller, core->route, std::move(url)));
}

json gateway_latency_answer(const nlohmann::json& reply) {
  if (!reply.is_object()) return unsupported();
  auto supported = reply.find("supported");
  // The type is tested before the read because get<bool> throws on anything but a boolean.
  if (supported == reply.end() || !supported->is_boolean() || !supported->get<bool>()) return unsupported();
  json samples = json::array();
  auto given = reply.find("samples");
  if (given != reply.end() && given->is_array()) {
    // The limit counts positions, not kept samples: with 250 given and 10 unusable among the first
    // 200, 190 are returned.
    std::size_t n = std::min(given->size(), kSamplesConsidered);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& sample = (*given)[i];
      if (!sample.is_object()) continue;
      auto t = sample.find("t");
      // A sample needs a usable "t", which is passed on uncapped; its two delays may each be null.
      if (t == sample.end() || !non_negative(*t)) continue;
      samples.push_back(json{{"exit_target_ms", capped_field(sample, "exit_target_ms")},
                             {"gateway_exit_ms", capped_field(sample, "gateway_exit_ms")},
                             {"t", *non_negative(*t)}});
    }
  }
  return json{{"samples", std::move(samples)}, {"supported", true}};
}

Task<Result<json>> set_net_route_command(App& app, const CommandArgs& args) {
  const std::string id = args.text("id");
  const std::string route = args.text("route");
  auto kind = parse_route_kind(route);
  // parse_route_kind gives none for "auto" as well as for unknown text, so "auto" has to be let
  // through by name.
  if (!kind && route != "auto") co_return fail(page_text("be.route.unknown", "未知的线路"));

  std::string name;
  auto saved = co_await on_blocking([&] {
    return update_state([&](State& s) -> Status {
      VmEntry* vm = find_vm(s.vms, id);
      if (!vm) return fail(vm_not_found());
      // An empty preference stands for the automatic choice.
      vm->route_pref = kind.value_or("");
      name = vm->name;
      return {};
    });
  });
  if (!saved) co_return fail(std::move(saved.error()));

  // Runs only after a successful save, so a failed one leaves the live core untouched. A VM
  // without a core is no error here: the saved preference stands.
  co_await pin_core_route(app.state.cores, id, kind);
  app_log("INFO", "core", "「" + name + "」线路改为" + (kind ? "手动：" + *kind : std::string("自动")));
  co_return json(nullptr);
}

// The session, the saved entry, the node list and the core binary are all obtained before the
// registry is touched, so a failure in any of them leaves the running core as it was.
Task<Result<json>> airport_switch_command(App& app, const CommandArgs& args) {
  const std::string id = args.text("id");
  auto session = co_await api_session(app.state.session);
  if (!session) co_return fail(std::move(session.error()));
  auto vm = co_await on_blocking([&] { return vm_from_state(id); });
  if (!vm) co_return fail(vm_not_found());
  auto fetched = co_await fetch_airport_nodes(**session, vm->device_id);
  if (!fetched) co_return fail(std::move(fetched.error()));

  auto core = co_await find_builtin_core(platform::resource_dir());
  if (!core) co_return fail(no_core_text());

  auto nodes = core_nodes_from(std::move(*fetched));

  CoreSpec spec;
  {
    // The block ends the lock before get_core_status and ensure_core, which take it themselves and
    // would otherwise wait forever.
    auto lock = co_await app.state.cores.lock.lock();
    auto it = app.state.cores.entries.find(id);
    if (it == app.state.cores.entries.end()) co_return fail(page_text("be.core.not_running", "内核没有在运行"));
    spec = it->second.spec;
  }
  if (!spec.airport) co_return fail(page_text("be.route.no_airport", "这台虚拟机没有机场线路"));
  if (nodes.empty()) co_return fail(page_text("be.route.no_nodes", "后台没有可用的机场节点"));
  spec.airport->nodes = std::move(nodes);
  const std::size_t count = spec.airport->nodes.size();

  // The pin is read before ensure_core and set again after it, so the user's choice survives a
  // replaced core.
  auto status = co_await get_core_status(app.state.cores, id);
  auto pin = status ? status->route_pin : std::nullopt;
  auto port = co_await ensure_core(app.state.cores, id, *core, std::move(spec));
  if (!port) co_return fail(std::move(port.error()));
  co_await pin_core_route(app.state.cores, id, pin);

  if (*port != vm->core_port)
    app_log("WARN", "core", "换机场节点后内核端口变成了 " + std::to_string(*port) + "：这台虚拟机需要点「重新连接」");
  {
    // Reached only after the new nodes are in use; every earlier failure leaves the VM's mark in
    // place. The plain mutex is released before the coroutine goes on.
    std::lock_guard lk(app.state.stale_airport.mu);
    app.state.stale_airport.vms.erase(id);
  }
  app_log("INFO", "core", "「" + vm->name + "」已换到新的机场节点列表（" + std::to_string(count) + " 个）");
  co_return json(nullptr);
}

Task<Result<json>> vm_latency_command(App& app, const CommandArgs& args) {
  co_return ms_or_null(co_await probe_route_latencies(app.state, args.text("id")));
}

Task<Result<json>> vm_gateway_exit_latency_command(App& app, const CommandArgs& args) {
  const std::string id = args.text("id");
  auto vm = co_await on_blocking([&] { return vm_from_state(id); });
  if (!vm || vm->device_id.empty()) co_return unsupported();
  auto status = co_await get_core_status(app.state.cores, id);
  if (status && !status->failure && status->route == kRouteExitRelay) co_return unsupported();
  auto session = co_await api_session(app.state.session);
  if (!session) co_return unsupported();
  auto reply = co_await with_timeout(gateway_latency_request(**session, vm->device_id), kGatewayLatencyTimeout);
  // The outer check catches the timeout, the inner one an error of the request itself.
  if (!reply || !*reply) co_return unsupported();
  co_return gateway_latency_answer(**reply);
}

Task<Result<json>> vm_full_latency_command(App& app, const CommandArgs& args) {
  const std::string id = args.text("id");
  auto status = co_await get_core_status(app.state.cores, id);
  if (!status || status->failure) co_return unsupported();
  auto ms = co_await full_latency_probe(app.state.cores, id, full_latency_url());
  // A null "ms" with "supported" true means that a core was live but the test gave no figure;
  // "supported" false means there was no live core to test.
  co_return json{{"ms", ms_or_null(ms)}, {"supported", true}};
}

}  // namespace velto
