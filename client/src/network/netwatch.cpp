/*
 * Compares what a tick sees of the host's network, the forwarders, the core routes and the VPNs
 * with what earlier ticks left in WatchMemory, and acts on the difference. net_watch_task owns
 * that memory and lends it to watch_tick, so it needs no lock. A forwarder, route or VPN seen for
 * the first time only sets a baseline; an outage takes a later, worse reading. Outages go through
 * note_outage, which updates the shared record with record_outage under the registry's lock and
 * logs, emits and diagnoses after releasing it. shown_notice and dismiss_unstable_command serve
 * the page from the same records.
 */
#include "network/netwatch.hpp"

#include <algorithm>

#include "app/app_state.hpp"
#include "network/conncheck.hpp"
#include "network/hostcore/routes.hpp"
#include "network/localproxy.hpp"
#include "service/diag.hpp"
#include "util/log.hpp"
#include "util/manager_tool.hpp"
#include "util/settings.hpp"
#include "util/state.hpp"

namespace velto {

namespace {

constexpr Duration kWatchPeriod = 15s;
// Compared with seconds that are cut off, not rounded: an outage 599.9 s old counts as 599 and
// stays, one 600 s old goes.
constexpr std::int64_t kWindowKeepSecs = 599;
constexpr std::int64_t kNoticeGapSecs = 1800;
// In ticks: 20 × 15 s = 300 s. The first check falls on tick 20, about 285 s after the watcher
// starts.
constexpr std::uint64_t kAirportCheckTicks = 20;

std::int64_t whole_secs(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

std::string optional_text(const std::optional<unsigned>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

// What the watcher remembers between ticks.
struct WatchMemory {
  // Empty until a tick with a running forwarder has taken a sample, so that first sample is
  // compared with nothing.
  std::optional<NetSample> previous;
  // Keyed by the full forwarder key, '#' suffix included; the two maps below hold only keys
  // without a suffix.
  std::map<std::string, std::uint64_t> fail_counts;
  std::map<std::string, bool> route_ok_last;
  std::map<std::string, std::string> vpn_last;
  // Not reset when the forwarders stop, unlike the other fields, so the airport check keeps its
  // rate.
  std::uint64_t tick = 0;
};

// Drops what is remembered for keys that no longer run; if such a key comes back, its first
// reading is a baseline again.
template <class Map>
void keep_keys(Map& m, const std::vector<std::string>& keys) {
  std::erase_if(m, [&](const auto& kv) { return std::find(keys.begin(), keys.end(), kv.first) == keys.end(); });
}

// "a#relay" gives "a". Without a '#', find returns npos and substr keeps the whole key.
std::string vm_of_key(const std::string& key) { return key.substr(0, key.find('#')); }

// A route not listed here is reported as route_reality, so a new route needs its own line and a
// text in outage_text.
std::string_view route_outage_code(std::string_view route) {
  if (route == kRouteAirport) return "route_airport";
  if (route == kRouteExitRelay) return "route_relay";
  if (route == kRouteRealityAlt) return "route_alt";
  return "route_reality";
}

Task<NetSample> take_sample() {
  NetSample s;
  try {
    s.addr = co_await on_blocking([] { return probe_local_address(); });
  } catch (const std::exception&) {
    // A failed probe counts as "no address" rather than ending the tick; if the previous sample
    // had an address, sample_changes reports the loss.
    s.addr.clear();
  }
  s.if_index = co_await refresh_physical_if();
  s.proxy_port = co_await find_local_proxy();
  co_return s;
}

Task<void> wake_all_cores(CoreRegistry& reg) {
  // Held for the whole loop, so no entry can be added or removed under the iteration by code that
  // takes the same lock.
  auto lock = co_await reg.lock.lock();
  for (auto& [vm, entry] : reg.entries) entry.live->wake.notify();
}

// Keeps stale_airport equal to the VMs whose airport node is gone. Without a session, or when the
// node list can't be fetched, existing marks stay as they are, since nothing new is known.
Task<void> check_airport_nodes(App& app, const std::vector<std::string>& keys) {
  auto session = co_await api_session(app.state.session);
  if (!session) co_return;
  // Loaded once for the whole check; the vm pointers below point into it, so it has to live as
  // long as the loop.
  auto state = co_await on_blocking([] { return load_state(); });
  for (const auto& key : keys) {
    if (key.find('#') != std::string::npos) continue;
    auto status = co_await get_core_status(app.state.cores, key);
    const VmEntry* vm = find_vm(state.vms, key);
    const bool on_airport = status && !status->failure && status->route == kRouteAirport && status->node_id;
    // A VM that left the airport route, or is no longer in the saved state, loses its mark, so a
    // later loss is announced anew.
    if (!on_airport || !vm) {
      std::lock_guard lk(app.state.stale_airport.mu);
      app.state.stale_airport.vms.erase(key);
      continue;
    }
    auto nodes = co_await fetch_airport_nodes(**session, vm->device_id);
    if (!nodes) continue;
    // An empty list counts as still offering the node; only a list that has nodes but lacks this
    // one marks the VM.
    const bool offered = nodes->empty() || std::any_of(nodes->begin(), nodes->end(),
                                                       [&](const AirportNode& n) { return n.id == *status->node_id; });
    bool newly_gone = false;
    {
      // The plain lock covers only the set update and is released before the log, the event and
      // the next co_await.
      std::lock_guard lk(app.state.stale_airport.mu);
      if (offered)
        app.state.stale_airport.vms.erase(key);
      else
        newly_gone = app.state.stale_airport.vms.insert(key).second;
    }
    if (newly_gone) {
      app_log("WARN", "core",
              "「" + vm->name + "」正在用的机场节点已经不在订阅里了（后台现在有 " + std::to_string(nodes->size()) +
                  " 个节点）：已提示用户换到新节点");
      emit_event(app, "net-unstable", json(key));
    }
  }
}

Task<void> watch_tick(App& app, WatchMemory& mem) {
  if (++mem.tick % kAirportCheckTicks == 0) {
    auto keys = co_await running_forwarder_keys(app.state.forwarders);
    co_await check_airport_nodes(app, keys);
  }
  // Read anew because the airport check above may wait on the network, and forwarders can start or
  // stop meanwhile.
  auto keys = co_await running_forwarder_keys(app.state.forwarders);
  if (keys.empty()) {
    // With nothing running, everything but the tick count is forgotten, so a network change in the
    // idle time causes no reset when a forwarder starts later.
    mem.previous.reset();
    mem.fail_counts.clear();
    mem.route_ok_last.clear();
    mem.vpn_last.clear();
    co_return;
  }
  NetSample sample = co_await take_sample();
  if (mem.previous) {
    auto changes = sample_changes(*mem.previous, sample);
    if (!changes.empty()) {
      std::string joined;
      for (const auto& c : changes) joined += (joined.empty() ? "" : "，") + c;
      app_log("WARN", "net", "本机网络变了（" + joined + "）：马上重测线路，入口从头试直连");
      // The forwarders go back to their first entry before the cores wake, so the re-tests find
      // them already reset.
      co_await reset_forwarders_to_first(app.state.forwarders);
      co_await wake_all_cores(app.state.cores);
    }
  }
  // Stored before the steps below: if one of them throws, the next tick does not react to the same
  // change again.
  mem.previous = sample;
  keep_keys(mem.fail_counts, keys);

  for (const auto& key : keys) {
    auto down = co_await forwarder_down(app.state.forwarders, key);
    if (!down) continue;
    auto seen = mem.fail_counts.find(key);
    if (seen == mem.fail_counts.end()) {
      // Reports from before the first look are taken as the baseline and not turned into an
      // outage.
      mem.fail_counts[key] = down->reports;
      continue;
    }
    // Several new reports within one tick make one outage: 3 → 5 is noted once. A lower count, 5 →
    // 1, only moves the baseline down.
    const bool gave_up = down->reports > seen->second;
    seen->second = down->reports;
    if (!gave_up) continue;
    const std::string code = key.ends_with("#relay") ? std::string("relay") : "gw_" + down->last_error;
    co_await note_outage(app, vm_of_key(key), code);
  }

  // Read once, so every VM in this tick is judged by the same answer.
  const bool busy = app.state.op_guard.busy();
  const auto tool = find_manager_tool();
  auto state = co_await on_blocking([] { return load_state(); });
  bool any_up = false;
  for (const auto& id : keys) {
    // Keys with a '#' suffix belong to extra forwarders of a VM; core status and VPN state are
    // looked up by the plain id.
    if (id.find('#') != std::string::npos) continue;
    auto status = co_await get_core_status(app.state.cores, id);
    if (status && !status->failure && status->route_ok) {
      auto last = mem.route_ok_last.find(id);
      // The old value must be read before the next line overwrites it. Only ok → bad is an outage;
      // a route that stays bad is not noted again.
      const bool was_ok = last != mem.route_ok_last.end() && last->second;
      mem.route_ok_last[id] = *status->route_ok;
      if (was_ok && !*status->route_ok) co_await note_outage(app, id, std::string(route_outage_code(status->route)));
    } else {
      // No verdict on the route clears the memory, so ok → unknown → bad is not counted as an
      // outage.
      mem.route_ok_last.erase(id);
    }
    // Without the manager tool the VPN part is skipped, while the route check above has still run.
    const VmEntry* vm = tool ? find_vm(state.vms, id) : nullptr;
    if (!vm) continue;
    const std::string vpn = (co_await get_guest_property(*tool, vm->machine, "/velto/status/vpn")).value_or("");
    // Set before the busy check, so up time also counts while an operation runs.
    if (vpn == "up") any_up = true;
    // During an operation, or with no value to read, the last state is dropped: a VPN that goes
    // down meanwhile is no outage, and the next reading is a baseline.
    if (busy || vpn.empty()) {
      mem.vpn_last.erase(id);
      continue;
    }
    auto last = mem.vpn_last.find(id);
    const bool was_up = last != mem.vpn_last.end() && last->second == "up";
    mem.vpn_last[id] = vpn;
    // Leaving "up" for any other value counts once; a further change between two values other than
    // "up" does not.
    if (was_up && vpn != "up") {
      (void)record_daily(DailyCount::drops);
      auto last_error = co_await get_guest_property(*tool, vm->machine, "/velto/status/last_error");
      std::string code = error_code(last_error.value_or(""));
      // The guest's own error code names the cause if there is one; otherwise the code is
      // vpn_down, which outage_text covers with its fallback text.
      co_await note_outage(app, id, code.empty() ? "vpn_down" : code);
    }
  }
  // Counted once per tick, however many VMs are up.
  if (any_up && record_daily(DailyCount::up)) {
    auto session = co_await api_session(app.state.session);
    if (session) co_await upload_diag_queue(*session);
  }
  keep_keys(mem.route_ok_last, keys);
  keep_keys(mem.vpn_last, keys);
}

}  // namespace

OutageRecord* find_unstable_entry(std::map<std::string, OutageRecord, std::less<>>& by_vm, std::string_view id) {
  auto it = by_vm.find(id);
  return it == by_vm.end() ? nullptr : &it->second;
}

std::string_view outage_text(std::string_view code) {
  // The gw_ codes are the prefix watch_tick puts before a forwarder's last error, and the route_
  // codes come from route_outage_code; keep them in step.
  static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
      {"gateway_unreachable", "虚拟机连不上网关"},
      {"exit_unreachable", "虚拟机连不上出口"},
      {"config_incomplete", "VPN 配置不完整"},
      {"singbox_failed", "虚拟机里的 VPN 程序出错"},
      {"route_reality", "主线路探测不通"},
      {"route_alt", "备用协议探测不通"},
      {"route_relay", "出口直连探测不通"},
      {"route_airport", "机场探测不通"},
      {"relay", "出口直连中转连不上"},
      {"gw_unreachable", "本机网络不通"},
      {"gw_timeout", "连网关超时"},
      {"gw_refused", "网关拒绝连接"},
      {"gw_reset", "到网关的连接被重置"},
      {"gw_dns", "网关域名解析失败"},
      {"gw_denied", "连接被本机安全软件拦截"},
      {"gw_proxy", "借道本机代理也连不上"},
      {"gw_other", "连不上网关"},
  };
  for (const auto& [known, text] : kTexts)
    if (known == code) return text;
  return "VPN 断开";
}

json shown_notice(const OutageRecord& record, Instant now) {
  if (!record.notice || record.dismissed) return nullptr;
  const UnstableNotice& n = *record.notice;
  if (std::chrono::duration_cast<std::chrono::seconds>(now - n.at).count() > kNoticeShownSecs) return nullptr;
  json out{{"reason", n.reason}, {"count", n.count}, {"mins", n.mins}};
  if (!n.seg.empty()) out["seg"] = n.seg;
  if (!n.proxy.empty()) out["proxy"] = n.proxy;
  return out;
}

// The outage joins the window even when no notice follows, so outages during the 1800 s pause
// still count towards the next one.
std::optional<UnstableNotice> record_outage(OutageRecord& rec, std::string_view code, Instant now) {
  auto& window = rec.windows[std::string(code)];
  std::erase_if(window, [&](Instant at) { return whole_secs(now - at) > kWindowKeepSecs; });
  // Taken before the push: two earlier outages plus this one make the third.
  const bool repeated = window.size() >= 2;
  window.push_back(now);
  if (!repeated) return std::nullopt;
  if (rec.notice && whole_secs(now - rec.notice->at) < kNoticeGapSecs) return std::nullopt;
  // Rounded up to minutes: outages at 0, 70 and 130 s span 130,000 ms, and (130,000 + 59,999) /
  // 60,000 gives 3. Three in the same instant would give 0, hence the floor of 1.
  const auto span_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - window.front()).count();
  UnstableNotice notice{now,
                        std::string(code),
                        "",
                        "",
                        std::uint32_t(window.size()),
                        std::uint32_t(std::max<std::int64_t>(1, (span_ms + 59'999) / 60'000))};
  rec.notice = notice;
  rec.dismissed = false;
  return notice;
}

Task<void> note_outage(App& app, std::string id, std::string code) {
  const std::string name = co_await on_blocking([&id] { return vm_name_now(id, id); });
  const std::string what = std::string(outage_text(code)) + "（" + code + "）";
  app_log("INFO", "net", "「" + name + "」中断一次：" + what);
  std::optional<UnstableNotice> notice;
  {
    // Only the record update is locked; a std::mutex must not stay held over the co_awaits below,
    // where the coroutine may suspend.
    std::lock_guard lk(app.state.unstable.mu);
    notice = record_outage(app.state.unstable.by_vm[id], code, project_now());
  }
  if (!notice) co_return;
  app_log("WARN", "net",
          "「" + name + "」" + std::to_string(notice->mins) + " 分钟内因为同一原因中断了 " +
              std::to_string(notice->count) + " 次：" + what + "，已提示用户");
  emit_event(app, "net-unstable", json(id));
  // The user has already been told by now; this setting only decides about the diagnostics.
  if (!diag_enabled()) co_return;
  Event e = new_diag_event("net_unstable", "NET_UNSTABLE");
  e.agent_err = code;
  e.secs = std::uint64_t(notice->mins) * 60;
  e.timing = {{"drops", notice->count}};
  co_await fill_forwarder_facts(app, e, id);
  auto state = co_await on_blocking([] { return load_state(); });
  // Stays empty when the VM is no longer in the saved state; the follow-up starts all the same.
  std::optional<ProbeTarget> target;
  if (const VmEntry* vm = find_vm(state.vms, id)) target = gateway_target(*vm);
  // Spawned rather than awaited, so the watcher's tick does not wait for the check.
  spawn_task("netcheck_followup", netcheck_followup(app, std::move(e), id, target));
}

std::string mask_ip(std::string_view ip) {
  if (ip.empty()) return "无";
  if (std::count(ip.begin(), ip.end(), '.') != 3) return "IPv6";
  auto first = ip.find('.');
  auto second = ip.find('.', first + 1);
  return std::string(ip.substr(0, second)) + ".x.x";
}

std::string public_resolver_address() {
  return outside_address_setting("VELTO_TEST_PUBLIC_RESOLVER", VELTO_PUBLIC_RESOLVER);
}

std::string probe_local_address() {
  auto resolver = public_resolver_address();
  boost::system::error_code ec;
  auto addr = asio::ip::make_address_v4(resolver, ec);
  if (ec) return "";
  asio::io_context io;
  asio::ip::udp::socket s(io);
  s.open(asio::ip::udp::v4(), ec);
  if (!ec) s.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) s.connect(asio::ip::udp::endpoint(addr, 53), ec);
  if (ec) return "";
  // The socket was bound to the wildcard address; connecting made the system choose the source
  // address for the route, so this must come after connect.
  auto local = s.local_endpoint(ec);
  return ec ? "" : local.address().to_string();
}

std::vector<std::string> sample_changes(const NetSample& before, const NetSample& now) {
  std::vector<std::string> out;
  if (before.addr != now.addr) out.push_back("本机地址 " + mask_ip(before.addr) + " → " + mask_ip(now.addr));
  if (before.if_index != now.if_index)
    out.push_back("物理网卡 " + optional_text(before.if_index) + " → " + optional_text(now.if_index));
  if (before.proxy_port != now.proxy_port) {
    auto text = [](const std::optional<std::uint16_t>& p) {
      return optional_text(p ? std::optional<unsigned>(*p) : std::nullopt);
    };
    out.push_back("系统代理端口 " + text(before.proxy_port) + " → " + text(now.proxy_port));
  }
  return out;
}

// Ticks come every 15 s from the first one's start, however long a tick's work
// takes, so the day's up time and the airport check keep their rate. Ticks never
// overlap: one whose time came while the previous one still ran starts as soon
// as that one ends, and the ones after it keep to the 15 s grid.
Task<void> net_watch_task(App& app) {
  WatchMemory mem;
  // due moves by 15 s from the planned time, not from now. If the tick at 0 s takes 20 s, the next
  // one, due at 15 s, starts at 20 s and the one after it at 30 s.
  for (Instant due = project_now();; due += kWatchPeriod) {
    if (const Duration left = due - project_now(); left > Duration::zero()) co_await sleep_for(left);
    try {
      co_await watch_tick(app, mem);
    } catch (const boost::system::system_error& e) {
      // An aborted operation means the task is being stopped, so it leaves the loop. Other errors
      // are reported and the loop goes on with the same memory. This handler must stand before the
      // std::exception one, which would catch system_error too.
      if (e.code() == asio::error::operation_aborted) throw;
      report_panic("net_watch_task", std::current_exception());
    } catch (const std::exception&) {
      report_panic("net_watch_task", std::current_exception());
    }
  }
}

Result<json> dismiss_unstable_command(App& app, const CommandArgs& args) {
  auto id = args.text("id");
  auto& reg = app.state.unstable;
  std::lock_guard lk(reg.mu);
  // Looked up without creating a record; an unknown id is no error and gets the same null answer.
  if (auto* rec = find_unstable_entry(reg.by_vm, id)) rec->dismissed = true;
  return json(nullptr);
}

}  // namespace velto
