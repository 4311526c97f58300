/*
 * Brings up a VM's network: it chooses between a core process on this computer and the end-to-end
 * configuration, pushes the matching list to the agent in the VM and watches the agent's status
 * until the VPN is up or the attempts run out. run_vpn_phase prepares the core and the state
 * entry, attempt_loop pushes and waits, after_core_failure decides what follows a failed core
 * attempt, and final_evaluation turns the last outcome into success or a reported error.
 * ConnectRun carries the connection's data through all steps and its `list` is what gets pushed
 * next; Attempts holds what must survive from one push to the next. The state entry has to be
 * saved before the first push.
 */
#include "vm/corvane/vpn_phase.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "app/progress.hpp"
#include "network/conncheck.hpp"
#include "network/forward.hpp"
#include "network/hostcore/config.hpp"
#include "network/hostcore/core_process.hpp"
#include "network/hostcore/registry.hpp"
#include "network/localproxy.hpp"
#include "platform/ui_assets.hpp"
#include "service/diag.hpp"
#include "service/keys.hpp"
#include "util/errors.hpp"
#include "util/log.hpp"
#include "util/manager_tool.hpp"
#include "util/page_text.hpp"
#include "util/state.hpp"
#include "util/text.hpp"
#include "vm/corvane/device.hpp"
#include "vm/corvane/net_config.hpp"
#include "vm/corvane/vm_ops.hpp"

namespace velto {

namespace {

constexpr Duration kConnectingWait = 4s;
constexpr Duration kConnectingPoll = 300ms;
constexpr Duration kVpnWait = 90s;
constexpr Duration kVpnPoll = 2s;
// The early end needs both this much waiting time and the failure count below, so a few quick
// failures right after the start do not end the wait.
constexpr Duration kEarlyEndAfter = 8s;
constexpr std::uint64_t kEarlyEndFailures = 3;
// A clock-skew record older than this is taken to belong to an earlier connection and does not
// explain the present failure.
constexpr Duration kClockSkewWindow = 120s;
constexpr Duration kSsoWait = 180s;
constexpr Duration kSsoPoll = 3s;

// Fractions are cut off, not rounded: 3.9 s gives 3.
std::int64_t whole_seconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

std::string or_dash(const std::optional<std::string>& text) { return text ? *text : "-"; }

// An empty list gives an empty text; {"a", "b"} with "," gives "a,b".
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : std::string(sep)) + item;
  return out;
}

// The code of an agent's failure text: its part before the first ":".
std::string_view error_code_of(std::string_view last_error) { return last_error.substr(0, last_error.find(':')); }

// The host-core fields of the VM's entry, as the set-up found them.
struct HostCoreFields {
  std::uint16_t core_port = 0;
  bool core_aead = false;
  std::string gw_pbk, gw_sid, gw_flow, gw_fp;
  std::vector<std::string> alt_upstreams;
  std::string alt_key;
  std::string relay_upstream, relay_user;
  std::vector<std::string> core_routes;
};

// Every field is overwritten, also with the empty defaults of HostCoreFields, so an alternative or
// relay that the service no longer offers does not linger in the entry from an earlier connection.
void apply_fields(VmEntry& vm, const HostCoreFields& f) {
  vm.core_port = f.core_port;
  vm.core_aead = f.core_aead;
  vm.gw_pbk = f.gw_pbk;
  vm.gw_sid = f.gw_sid;
  vm.gw_flow = f.gw_flow;
  vm.gw_fp = f.gw_fp;
  vm.alt_upstreams = f.alt_upstreams;
  vm.alt_key = f.alt_key;
  vm.relay_upstream = f.relay_upstream;
  vm.relay_user = f.relay_user;
  vm.core_routes = f.core_routes;
}

// Changes the VM's entry in state.json (and nothing else); a VM that is gone
// meanwhile is left alone.
template <class F>
Status update_vm(const std::string& id, F change) {
  // The callback gets the entry as it is on disk now, not a copy loaded earlier, so other fields
  // written meanwhile survive. A missing VM counts as success; only a failed save is an error.
  auto saved = update_state([&](State& s) {
    if (auto* vm = find_vm(s.vms, id)) change(*vm);
  });
  if (!saved) return fail(std::move(saved.error()));
  return {};
}

// The airport route of the core: the service's nodes, the Mac's physical interface
// and, with the 2022 alternative, its first usable server as the way to the gateway.
Task<std::optional<CoreAirport>> airport_part(const NetConfig& config, const Gateway& first) {
  auto nodes = copy_airport_nodes(config);
  if (nodes.empty()) co_return std::nullopt;
  CoreAirport air;
  // The gateway's IP is preferred and its host name is used only when the IP is missing or blank.
  air.gateway_host = trim_space(first.ip && !trim_space(*first.ip).empty() ? *first.ip : first.host);
  air.gateway_port = first.port;
  air.nodes = core_nodes_from(std::move(nodes));
  air.bind_interface = co_await physical_if_name();
  if (config.alt && config.alt->method == kSsMethod2022 && !config.alt->key.empty()) {
    for (const auto& server : config.alt->servers) {
      auto host = trim_space(server.host);
      if (!host.empty() && host != "10.0.2.2" && server.port != 0) {
        air.alt_server = CoreAltServer{std::string(host), server.port, config.alt->key};
        break;
      }
    }
  }
  co_return air;
}

// Starts (or keeps) the VM's core and its extra forwarders, and gives the host-core
// fields of the entry; the first failure ends it.
Task<Result<HostCoreFields>> set_up_host_core(ConnectRun& run, bool aead) {
  auto& state = run.app.state;
  const NetConfig& config = run.reply.config;
  auto core = co_await find_builtin_core(platform::resource_dir());
  if (!core) co_return fail(no_core_text());
  if (config.servers.empty()) co_return fail(page_text("be.vpn.no_routes", "没有线路"));
  // `vm` points into this copy, which therefore has to live to the end of the function; the route
  // preference used for the pin below is the one read here.
  auto saved = load_state();
  const VmEntry* vm = find_vm(saved.vms, run.id);
  if (!vm) co_return fail(vm_not_found());
  const Gateway& first = config.servers.front();

  HostCoreFields f;
  CoreSpec spec;
  spec.password = host_core_credential(run.credential);
  spec.uuid = run.credential;
  spec.flow = first.flow;
  spec.server_name = trim_space(first.sni);
  spec.public_key = first.public_key;
  spec.short_id = first.short_id;
  spec.fingerprint = first.fingerprint;
  // The port of the previous set-up is only passed in as a wish. The port that counts is the one
  // ensure_core returns, and that one goes into the fields.
  spec.port = vm->core_port;
  spec.entry_port = run.forwarder_port.value_or(0);
  spec.legacy_aead = aead;

  auto alt = alt_route_upstreams(config);
  if (alt && config.alt->method == kSsMethod2022) {
    // The suffixes "#alt" and "#relay" give the extra forwarders keys of their own beside the VM's
    // main forwarder, which is registered under the plain id.
    auto port = co_await start_forwarder(state.forwarders, run.id + "#alt", *alt, ForwarderConfig{}, 0);
    if (!port) co_return fail(forwarder_error(std::move(port.error())));
    spec.alt = CoreAlt{*port, config.alt->key};
    f.alt_upstreams = upstream_texts(*alt);
    f.alt_key = config.alt->key;
  } else {
    // Without a usable 2022 alternative, a forwarder left from an earlier connection is stopped,
    // so it does not go on serving upstreams that are no longer configured.
    co_await stop_forwarder(state.forwarders, run.id + "#alt");
  }

  if (auto relay = relay_route_upstreams(config)) {
    ForwarderConfig no_proxy;
    no_proxy.no_local_proxy = true;
    auto port = co_await start_forwarder(state.forwarders, run.id + "#relay", *relay, no_proxy, 0);
    if (!port) co_return fail(forwarder_error(std::move(port.error())));
    const auto& er = *config.exit_relay;
    spec.relay = CoreRelay{er.username, *port, er.password};
    f.relay_upstream = format_upstream(relay->front());
    f.relay_user = er.username;
    // The relay password is kept in the system's credential store and is not among the entry's
    // fields. It is written only when it differs from the stored one, and a failed write is just
    // logged, because the running core gets the password through the spec anyway.
    auto entry = relay_entry(saved.email, run.id);
    auto stored = co_await on_blocking([&] { return cred_get(entry); });
    if (stored != er.password)
      if (auto set = co_await on_blocking([&] { return cred_set(entry, er.password); }); !set)
        app_log("WARN", "core",
                "出口直连中转的密码没存进系统凭据库（客户端重启后要重新连接才有这条路）：" + set.error().full_text());
  }

  spec.airport = co_await airport_part(config, first);

  // This comes after the forwarders because the spec carries the ports they were given. The pin
  // follows, since it acts on a core that is already there; its result is ignored, so a pin that
  // cannot be set does not fail the set-up.
  auto port = co_await ensure_core(state.cores, run.id, *core, spec);
  if (!port) co_return fail(std::move(port.error()));
  (void)co_await pin_core_route(state.cores, run.id, parse_route_kind(vm->route_pref));

  f.core_port = *port;
  f.core_aead = aead;
  f.gw_pbk = first.public_key;
  f.gw_sid = first.short_id;
  f.gw_flow = first.flow;
  f.gw_fp = first.fingerprint;
  f.core_routes = route_kinds(spec);
  co_return f;
}

bool vpn_final(std::string_view vpn) { return vpn == "up" || vpn == "failed"; }

// Watches /velto/status/vpn for up to 4 s until it reads "connecting". An outcome
// already there ends the wait too: the agent went past "connecting" before a read saw it.
Task<void> wait_connecting(AgentWatch& watch) {
  // Running out of time is no failure, as the wait only paces the progress. The last pause is
  // shortened to what is left: after 3.9 s it is 100 ms instead of 300 ms.
  const auto until = project_now() + kConnectingWait;
  for (;;) {
    auto vpn = watch.status(prop::kVpn);
    if (vpn == "connecting" || vpn_final(vpn)) co_return;
    auto left = until - project_now();
    if (left <= Duration::zero()) co_return;
    co_await watch.next(std::min<Duration>(kConnectingPoll, left));
  }
}

// The phase's own values across its attempts.
struct Attempts {
  // True while the pushed list points at the core. The fall-back clears it, and from then on a
  // failed attempt no longer reaches after_core_failure.
  bool host_core = false;
  // The list as it was before any core entry, kept so that the fall-back can put it back.
  ConfigList end_to_end;
  int made = 0;
  int limit = 2;
  std::vector<std::string> tried;
  bool picked_up = false;
  std::optional<std::string> last_vpn;
  bool exit_seen = false;
  std::string last_error;

  // Guarantees one more push after a route switch or the fall-back, without ever lowering the
  // limit. With three routes failing in turn, `made` 1 leaves the limit at 2 and `made` 2 raises
  // it to 3, so each route gets its push.
  void raise_limit() { limit = std::max(limit, made + 1); }
};

// One VPN wait: the final state, or none after 90 s. The forwarder's failures may
// end it early with GATEWAY_UNREACHABLE; the cancel flag ends it with nothing.
Task<Result<std::optional<std::string>>> wait_vpn(ConnectRun& run, Attempts& a, AgentWatch& watch) {
  auto& forwarders = run.app.state.forwarders;
  auto base = co_await forwarder_failures(forwarders, run.id);
  // The failure counter is not reset for a new wait, so only the growth since this point counts.
  // Starting from 5 failures, the early end needs 8 or more, no active connection and at least 8 s
  // of waiting.
  const std::uint64_t failed_before = base ? base->failed : 0;
  const Instant began = project_now();
  while (project_now() - began < kVpnWait && !cancel_requested()) {
    // The watch's last read gives the VPN state and the agent's stage.
    auto vpn = watch.status(prop::kVpn);
    if (vpn_final(vpn)) co_return std::optional<std::string>(vpn);
    // The flag lives in Attempts, so the exit check is announced once per phase even when several
    // attempts reach that stage.
    if (!a.exit_seen && watch.status(prop::kStage) == "check-exit") {
      a.exit_seen = true;
      emit_stage(run.app, "vpn", "exit", "正在检测出口…");
    }
    co_await watch.next(kVpnPoll);
    auto now = co_await forwarder_failures(forwarders, run.id);
    if (now && now->failed >= failed_before + kEarlyEndFailures && now->active == 0 &&
        project_now() - began >= kEarlyEndAfter) {
      app_log("ERROR", "vpn", "虚拟机多次经转发器连接网关都失败，提前结束等待");
      co_return fail(co_await reported_failure(run, "GATEWAY_UNREACHABLE", gateway_unreachable_text()));
    }
  }
  // Reached on timeout and on cancel alike; the caller has to ask cancel_requested() to tell them
  // apart.
  co_return std::optional<std::string>{};
}

// What attempt_loop does next. An empty optional in its place means that no decision was made
// here, and the loop's ordinary checks for a resend apply.
enum class Next { Retry, Evaluate };

// After a host-core attempt without "up": the clock-skew end, the user's pinned
// route, a switch to the next route, or the fall-back to end-to-end.
Task<Result<std::optional<Next>>> after_core_failure(ConnectRun& run, Attempts& a) {
  auto& state = run.app.state;
  const std::string outcome = "vpn=" + or_dash(a.last_vpn) + " " + a.last_error;

  std::optional<CoreClockSkew> skew;
  {
    // The record is copied in a scope of its own so that the lock on the core log is released
    // before the first co_await below.
    auto log = lock_core_log();
    skew = log.skew;
  }
  // This check comes first because the time difference would make the other routes fail as well.
  // Switching would only use up attempts, so the phase ends with the advice to restart the VM.
  if (skew && project_now() - skew->seen_at < kClockSkewWindow) {
    auto secs = std::to_string(skew->diff);
    app_log(
        "ERROR", "vpn",
        "「" + run.name + "」虚拟机的时间和本机差了 " + secs + " 秒，内核拒绝了它的连接（" + outcome + "），不换线路");
    const auto why =
        page_text("be.vpn.clock_skew",
                  "虚拟机的时间和这台电脑差了 {secs} 秒（多半是电脑睡眠过），连接被拒绝。重启一次虚拟机就能恢复",
                  {{"secs", secs}});
    co_return fail(co_await reported_failure(
        run, "VPN_FAILED", page_text("be.vpn.failed_why", "网络没有连上：{why}", {{"why", page_text_json(why)}})));
  }

  // The state is loaded afresh, so a route the user pinned while the attempt was running is
  // already respected.
  auto saved = load_state();
  const VmEntry* vm = find_vm(saved.vms, run.id);
  if (vm && parse_route_kind(vm->route_pref)) {
    app_log(
        "WARN", "vpn",
        "「" + run.name + "」固定的线路（" + vm->route_pref + "）没连上（" + outcome + "），按用户的选择不自动换线路");
    co_return Next::Evaluate;
  }

  auto status = co_await get_core_status(state.cores, run.id);
  // A core that reports no failure is worth keeping, and only its route is in question. A missing
  // status or a failed core skips this block and leads to the end-to-end fall-back.
  if (status && !status->failure) {
    if (std::ranges::find(a.tried, status->route) == a.tried.end()) a.tried.push_back(status->route);
    if (status->route_pin) co_return std::optional<Next>{};
    for (const auto& kind : status->kinds) {
      // Kinds are taken in the core's order. One that cannot be switched to is skipped without
      // entering `tried`, so it may be tried again after a later failure. When no kind is left,
      // the core stays and the loop decides.
      if (std::ranges::find(a.tried, kind) != a.tried.end()) continue;
      if (!co_await switch_core_route(state.cores, run.id, kind)) continue;
      app_log("WARN", "vpn",
              "「" + run.name + "」经" + route_label(a.tried.back()) + "没连上（" + outcome + "），自动换到" +
                  route_label(kind) + "再试");
      emit_stage(run.app, "vpn", "net_config", "这条线路没连上，正在换到「" + route_label(kind) + "」重试…");
      a.tried.push_back(kind);
      a.raise_limit();
      co_return Next::Retry;
    }
    co_return std::optional<Next>{};
  }

  app_log("ERROR", "vpn",
          "「" + run.name + "」客户端内核模式没连上（" + outcome + "，试过 " + joined(a.tried, ",") +
              "），退回端到端模式重试");
  // The core is stopped and the saved port set to 0 before the old list is pushed again, so the
  // entry does not go on naming a port that nothing serves.
  co_await stop_vm_core(state, run.id);
  if (auto saved_port = update_vm(run.id, [](VmEntry& e) { e.core_port = 0; }); !saved_port)
    co_return fail(std::move(saved_port.error()));
  run.list = a.end_to_end;
  a.host_core = false;
  a.raise_limit();
  co_return Next::Retry;
}

// The attempt loop: push, pick-up, VPN wait and what follows a failed attempt.
// Success means "go to the final evaluation"; AGENT_TIMEOUT when no configuration
// was ever taken.
Task<Status> attempt_loop(ConnectRun& run, Attempts& a, AgentWatch& watch) {
  while (a.made < a.limit) {
    ++a.made;
    if (a.made > 1) {
      // A fresh read, so that the warning shows the agent's state of now and not that of the last
      // wait.
      co_await watch.read();
      app_log("WARN", "vpn",
              "「" + run.name + "」第一次下发配置没有结果（vpn=" + or_dash(a.last_vpn) + " stage=" +
                  watch.status(prop::kStage) + " last_error=" + watch.status(prop::kLastError) + "），重发一次");
      emit_stage(run.app, "vpn", "net_config", "网络配置没有生效，正在重试…");
      // The old status and error are removed before the new push. Otherwise wait_connecting and
      // wait_vpn would read the previous "failed" as the outcome of this attempt.
      std::vector<std::vector<Arg>> unsets;
      for (auto key : {prop::kVpn, prop::kLastError})
        unsets.push_back({"guestproperty", "unset", run.machine, std::string(prop::kStatusPrefix) + std::string(key)});
      (void)co_await run_manager_tool_in_order(run.tool, std::move(unsets));
    }
    if (auto pushed = co_await push_config(run.tool, run.machine, run.list); !pushed) co_return pushed;
    auto taken = co_await wait_config_taken(watch);
    if (!taken) co_return fail(std::move(taken.error()));
    a.picked_up = *taken;
    // An attempt whose configuration is not picked up must not carry the outcome of the one before
    // it.
    a.last_vpn.reset();
    if (!a.picked_up) continue;

    emit_stage(run.app, "vpn", "vpn", "正在连接 VPN…");
    co_await wait_connecting(watch);
    auto vpn = co_await wait_vpn(run, a, watch);
    if (!vpn) co_return fail(std::move(vpn.error()));
    // Asked before the outcome is looked at, because a cancelled wait returns the same empty value
    // as a timeout and would otherwise start a retry.
    if (cancel_requested()) co_return fail(cancelled_error());
    a.last_vpn = *vpn;
    // The read that ended the wait holds the agent's error and stage of that moment.
    a.last_error = watch.status(prop::kLastError);

    if (a.host_core && a.last_vpn != "up") {
      auto next = co_await after_core_failure(run, a);
      if (!next) co_return fail(std::move(next.error()));
      if (*next == Next::Retry) continue;
      if (*next == Next::Evaluate) co_return Status{};
    }
    auto stage = watch.status(prop::kStage);
    // Two cases earn a resend: the agent shows neither an outcome nor a stage, or it failed with
    // "config_incomplete", the text before the first ":" of its error. They use up the normal
    // limit, so with no route switch there are two pushes at most.
    bool nothing_yet = !a.last_vpn && stage.empty();
    bool incomplete = a.last_vpn == "failed" && error_code_of(a.last_error) == "config_incomplete";
    if (nothing_yet || incomplete) continue;
    co_return Status{};
  }
  // `picked_up` speaks for the latest push. If that one was taken, the final evaluation names the
  // cause; if not, the agent is reported as not answering.
  if (a.picked_up) co_return Status{};
  co_return fail(co_await reported_failure(run, "AGENT_TIMEOUT",
                                           page_text("be.vpn.config_not_taken", "虚拟机里的服务没有取走网络配置")));
}

// Only a cancel makes this an error. A timeout, a VM that is gone or no longer running, and a
// finished login all let the connection succeed, since the VPN is already up. Every way out passes
// the property write at the end, so the VM gets its "done" mark in each case. `run.session` must
// be set.
Task<Status> wait_sso_login(ConnectRun& run) {
  emit_stage(run.app, "vpn", "sso", "正在等待 SSO 登录完成（虚拟机里的浏览器会自动打开登录页）…");
  const Instant began = project_now();
  bool cancelled = false;
  for (;;) {
    if (project_now() - began >= kSsoWait) {
      app_log("WARN", "sso",
              "等了 " + std::to_string(whole_seconds(kSsoWait)) +
                  " 秒 SSO 登录仍没有完成，先放行（可以点桌面上的「SSO 登录」手动再登）");
      break;
    }
    if (cancel_requested()) {
      cancelled = true;
      break;
    }
    co_await sleep_between_runs(kSsoPoll);
    // The entry is read again at each round, because the VM may be deleted during the three
    // minutes. A failed query of the login state is not an end; the next round asks again.
    auto saved = load_state();
    const VmEntry* vm = find_vm(saved.vms, run.id);
    if (!vm) break;
    auto running = co_await vm_state(run.tool, vm->machine);
    if (!running || *running != "running") break;
    auto done = co_await fetch_sso_done(*run.session, vm->device_id);
    if (done && *done) {
      app_log("INFO", "sso", "SSO 登录已完成（用时 " + std::to_string(whole_seconds(project_now() - began)) + " 秒）");
      break;
    }
  }
  (void)co_await set_transient_prop(run.tool, run.machine, std::string(prop::kCtlSsoDone), "1");
  if (cancelled) co_return fail(cancelled_error());
  co_return Status{};
}

// The map is ordered by key, so the log shows the paths in a stable order: {a: 2, b: 5} becomes
// "a=2,b=5".
std::string counts_text(const std::map<std::string, std::uint64_t>& counts) {
  std::vector<std::string> items;
  for (const auto& [path, n] : counts) items.push_back(path + "=" + std::to_string(n));
  return joined(items, ",");
}

// First writes one log line with all that shaped the connection, for success and failure alike,
// then decides by `last_vpn`: "up" succeeds, "failed" becomes VPN_FAILED, and no outcome at all
// becomes VPN_TIMEOUT.
Task<Status> final_evaluation(ConnectRun& run, const Attempts& a, AgentWatch& watch) {
  auto& state = run.app.state;
  auto saved = load_state();
  const VmEntry* vm = find_vm(saved.vms, run.id);
  std::string mode = vm ? co_await route_mode_name(state, *vm) : std::string();
  auto status = co_await get_core_status(state.cores, run.id);
  std::vector<std::string> ports;
  for (auto port : co_await local_proxy_ports()) ports.push_back(std::to_string(port));
  auto paths = co_await forwarder_path_counts(state.forwarders, run.id);
  bool via_proxy = co_await forwarder_via_proxy(state.forwarders, run.id);
  std::string pin = status && status->route_pin ? "（手动固定 " + *status->route_pin + "）" : "";
  app_log("INFO", "net",
          "「" + run.name + "」vpn=" + or_dash(a.last_vpn) + " 模式=" + (a.host_core ? "客户端内核" : "端到端") +
              " 线路=" + (mode.empty() ? "-" : mode) + pin + " 可选=" + (status ? joined(status->kinds, ",") : "") +
              " 本机代理端口=" + joined(ports, ",") + " TUN=" + (run.tun_proxy ? run.tun_proxy->app : "无") +
              " 转发器=" + counts_text(paths) + " 借道本机代理=" + (via_proxy ? "true" : "false"));

  if (a.last_vpn == "up") {
    emit_progress(run.app, "vpn", 100.0, "VPN 已连接");
    if (record_daily(DailyCount::ok)) co_await upload_diag_queue(run.session);
    if (run.sso_automatic) co_return co_await wait_sso_login(run);
    co_return Status{};
  }

  // Stage and timing are read anew for the log, while the reason shown to the user comes from
  // `last_error`, saved at the moment the wait ended.
  co_await watch.read();
  auto stage = watch.status(prop::kStage);
  auto timing = watch.status(prop::kTiming);
  app_log("ERROR", "vpn",
          "「" + run.name + "」没连上：vpn=" + or_dash(a.last_vpn) + " stage=" + stage + " timing=" + timing);
  auto why = vpn_error_text(a.last_error);
  if (!a.last_error.empty()) app_log("ERROR", "vpn", a.last_error + "（" + why.text + "）");
  // The TUN hint is added only for the two errors that such a proxy can plausibly cause. It wraps
  // the first reason, so it has to come before `reason` is built.
  if (run.tun_proxy &&
      (a.last_error.starts_with("exit_unreachable") || a.last_error.starts_with("gateway_unreachable")))
    why = page_text("be.vpn.why_tun",
                    "{why}。检测到本机开着 TUN 类代理（{app}），它可能干扰了连接：请在代理软件里给网关服务器设置直连，"
                    "或暂时关闭 TUN 模式后重试",
                    {{"why", page_text_json(why)}, {"app", run.tun_proxy->app}});
  const json reason = {{"why", page_text_json(why)}};
  if (a.last_vpn == "failed")
    co_return fail(co_await reported_failure(run, "VPN_FAILED",
                                             why.text.empty()
                                                 ? page_text("be.vpn.failed", "网络没有连上")
                                                 : page_text("be.vpn.failed_why", "网络没有连上：{why}", reason)));
  co_return fail(co_await reported_failure(run, "VPN_TIMEOUT",
                                           why.text.empty()
                                               ? page_text("be.vpn.timeout", "等待 VPN 连接超时")
                                               : page_text("be.vpn.timeout_why", "等待 VPN 连接超时：{why}", reason)));
}

}  // namespace

// The flag belongs to the process, not to one run. It is only read here and never cleared, so
// every wait that follows a cancel sees it too.
bool cancel_requested() { return process_flags().cancel_requested.load(std::memory_order_acquire); }

// Sends the report first and hands back the error instead of failing itself, so callers write
// `co_return fail(co_await reported_failure(...))`. The tunnel is passed on only when a TUN proxy
// was detected.
Task<Error> reported_failure(const ConnectRun& run, std::string_view code, PageText message) {
  std::optional<std::string> tunnel;
  if (run.tun_proxy) tunnel = run.tun_proxy->tunnel;
  co_await report_vpn_failure(run.started, run.app, run.tool, run.machine, run.id, std::string(code), tunnel);
  co_return code_error(code, std::move(message));
}

PageText gateway_unreachable_text() {
  return page_text("be.vpn.gateway_unreachable",
                   "这台电脑连不上网关服务器，请检查网络（或所用代理/VPN 是否放行），稍后再试");
}

Task<Status> run_vpn_phase(ConnectRun& run) {
  emit_stage(run.app, "vpn", "net_config", "正在配置网络…");
  Attempts a;
  a.end_to_end = run.list;

  std::optional<HostCoreFields> core;
  if (run.host_core_possible) {
    const auto caps = status_value(run.agent_status, prop::kCaps);
    // The agent must announce "host-core" itself; an older one would not understand the core's
    // entry and gets the end-to-end list.
    if (!caps_name(caps, "host-core")) {
      app_log("INFO", "vpn", "虚拟机里的服务还不支持客户端内核模式（等系统脚本热更新），这次用端到端模式");
    } else {
      bool aead = caps_name(caps, "ss-aead");
      auto set = co_await set_up_host_core(run, aead);
      if (set) {
        core = std::move(*set);
        // The same `aead` value chose the core's mode in set_up_host_core. Both sides have to use
        // one method, or the VM could not talk to the core.
        auto method = aead ? kSsMethodAead : kSsMethod2022;
        run.list = push_host_core_config(a.end_to_end, core->core_port, host_core_credential(run.credential), method);
        a.host_core = true;
        app_log("INFO", "vpn",
                "「" + run.name + "」用客户端内核模式连接（虚拟机连 10.0.2.2:" + std::to_string(core->core_port) +
                    "，" + std::string(method) + "）");
      } else {
        // A core that cannot be set up does not end the phase: `core` stays empty, `run.list` is
        // unchanged and the end-to-end way is used.
        app_log("ERROR", "vpn", "客户端内核没有起来，改用端到端模式：" + set.error().full_text());
      }
    }
  }
  // Covers a core left from an earlier connection as well as one that a failed set-up may have
  // left behind.
  if (!a.host_core) co_await stop_vm_core(run.app.state, run.id);
  auto saved = update_vm(run.id, [&](VmEntry& vm) {
    if (core) {
      apply_fields(vm, *core);
    } else {
      // Port 0 and an empty route list mark the entry as having no core; the other host-core
      // fields keep their old values.
      vm.core_port = 0;
      vm.core_routes.clear();
    }
  });
  if (!saved) co_return saved;

  AgentWatch watch(run.tool, run.machine);
  if (auto looped = co_await attempt_loop(run, a, watch); !looped) co_return looped;
  co_return co_await final_evaluation(run, a, watch);
}

}  // namespace velto
