#include "vm/corvane/start.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "app/progress.hpp"
#include "hostlink/hostx/vm_ssh.hpp"
#include "network/forward.hpp"
#include "network/hostcore/registry.hpp"
#include "network/localproxy.hpp"
#include "network/netprobe.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"
#include "util/log.hpp"
#include "util/manager_tool.hpp"
#include "util/page_text.hpp"
#include "util/state.hpp"
#include "util/text.hpp"
#include "vm/corvane/create.hpp"
#include "vm/corvane/device.hpp"
#include "vm/corvane/guest_props.hpp"
#include "vm/corvane/net_config.hpp"
#include "vm/corvane/prepare.hpp"
#include "vm/corvane/start_settings.hpp"
#include "vm/corvane/vm_list.hpp"
#include "vm/corvane/vm_ops.hpp"
#include "vm/corvane/vpn_phase.hpp"

namespace velto {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr Duration kProbeBudget = 6s;
constexpr Duration kProbeAttempt = 3s;
constexpr Duration kProxyAttempt = 4s;
constexpr std::size_t kProxyTargets = 2;
constexpr Duration kAgentPoll = 2s;
constexpr Duration kAgentWaitStarted = 180s;
constexpr Duration kAgentWaitRunning = 60s;
constexpr int kAgentResets = 2;
constexpr Duration kHostKeyWait = 20s;

bool has(const std::vector<std::string>& items, std::string_view item) {
  return std::ranges::find(items, item) != items.end();
}

std::string exit_city(const Exit& exit) { return take_chars(trim_space(exit.city), 48); }

// A saved state this hypervisor cannot restore is dropped, so the VM boots afresh;
// `info` (the machine's settings) follows. True when it was dropped.
Task<bool> discard_stale_state(App& app, const std::string& tool, const VmEntry& vm, Result<std::string>& info) {
  auto state = info ? read_vm_state(*info) : fail(info.error());
  if (!state || (*state != "saved" && *state != "aborted-saved")) co_return false;
  app_log("WARN", "vm",
          "「" + vm.name + "」处于已保存状态（" + *state +
              "）：这个版本的 Corvane 恢复不了，丢弃保存的状态后重新开机（磁盘数据不受影响）");
  emit_progress(app, "boot", std::nullopt, "上次保存的虚拟机状态无法恢复，已丢弃并重新开机（磁盘里的数据不受影响）…");
  if (auto dropped = co_await run_manager_tool_for_effect(tool, {"discardstate", vm.machine}); !dropped)
    app_log("ERROR", "vm", "丢弃保存的状态失败：" + dropped.error().full_text());
  info = co_await machine_info(tool, vm.machine);
  co_return true;
}

// The VM's entrance forwarder: the VM must be able to reach the Mac's loopback (set
// while it is off), then the forwarder starts or keeps running; its port. `state` is
// the VM's state as the start read it (read again when that read failed).
Task<Result<std::uint16_t>> start_entrance(App& app, const std::string& tool, const std::string& id,
                                           const std::vector<Upstream>& upstreams, bool& loopback,
                                           Result<std::string>& state) {
  auto saved = load_state();
  const VmEntry* vm = find_vm(saved.vms, id);
  if (!vm) co_return fail(vm_not_found());
  loopback = vm->fwd_ready;
  if (!state) state = co_await vm_state(tool, vm->machine);
  if (!state) co_return fail(state.error());
  if (*state == "poweroff" || *state == "aborted" || *state == "aborted-saved") {
    auto set = co_await run_manager_tool_for_effect(tool, {"modifyvm", vm->machine, "--nat-localhostreachable1", "on"});
    if (!set)
      co_return fail(code_error("FORWARDER",
                                page_text("be.vm.loopback", "无法打开虚拟机访问宿主回环的选项（需要 Corvane 7）：{err}",
                                          {{"err", error_parts(set.error())}})));
    loopback = true;
  } else if (!loopback) {
    co_return fail(code_error(
        "NEED_RESTART",
        page_text("be.vm.need_restart", "这台虚拟机是旧版本启动的，还不能隐藏线路入口地址。请先关机，再启动一次")));
  }
  auto port = co_await start_forwarder(app.state.forwarders, id, upstreams, ForwarderConfig{}, vm->fwd_port);
  if (!port) co_return fail(forwarder_error(std::move(port.error())));
  co_return *port;
}

// The gateway entries the reachability check tries: those of the route the user
// pinned when the core may carry it, else the forwarder's. None: no check.
std::optional<std::vector<Upstream>> probe_targets(const NetConfig& config, const VmEntry& vm, bool host_core_possible,
                                                   const std::optional<std::vector<Upstream>>& upstreams) {
  auto pinned = host_core_possible ? parse_route_kind(vm.route_pref) : std::nullopt;
  if (pinned == kRouteAirport && !copy_airport_nodes(config).empty()) return std::nullopt;
  if (pinned == kRouteExitRelay) return relay_route_upstreams(config);
  if (pinned == kRouteRealityAlt && has(net_route_kinds(config), kRouteRealityAlt)) return alt_route_upstreams(config);
  return upstreams;
}

// Whether one of the targets answers from the Mac within 6 s, directly or (for the
// first two) through the Mac's local proxy.
Task<bool> gateway_reachable(const std::vector<Upstream>& targets, std::uint16_t own_port) {
  const Instant deadline = project_now() + kProbeBudget;
  for (const auto& target : targets) {
    auto left = deadline - project_now();
    if (left <= Duration::zero()) break;
    if (co_await timeout_connect(std::min(kProbeAttempt, left), connect_direct(target, own_port))) co_return true;
  }
  auto ports = co_await local_proxy_ports();
  if (ports.empty()) co_return false;
  for (std::size_t i = 0; i < targets.size() && i < kProxyTargets; ++i) {
    if (co_await timeout_proxy_connect(kProxyAttempt, proxy_handshake(targets[i], ports))) {
      app_log("INFO", "forward", "直连入口不通，但借道本机代理可以连上");
      co_return true;
    }
  }
  co_return false;
}

// Waits for the agent's "ready" or "waiting"; a VM this run started is reset up to
// twice when it stays silent. Between reads the watch waits for the agent's write.
Task<Status> wait_agent(ConnectRun& run, bool started_now) {
  const Duration budget = started_now ? kAgentWaitStarted : kAgentWaitRunning;
  emit_stage(run.app, "boot", "os_boot", "等待虚拟机系统启动（通常 10–30 秒，慢的机器会久一些）…");
  AgentWatch watch(run.tool, run.machine);
  for (int resets = 0;; ++resets) {
    const Instant began = project_now();
    co_await watch.read();
    while (project_now() - began < budget) {
      if (cancel_requested()) co_return fail(cancelled_error());
      auto agent = watch.status(prop::kAgent);
      if (agent == "ready" || agent == "waiting") co_return Status{};
      co_await watch.next(kAgentPoll);
    }
    if (!started_now || resets == kAgentResets) break;
    auto n = std::to_string(resets + 1);
    app_log("WARN", "vm",
            "「" + run.name + "」开机 " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(budget).count()) +
                " 秒仍未就绪，自动重置（第 " + n + "/2 次）");
    emit_stage(run.app, "boot", "os_boot", "虚拟机开机卡住了，正在自动重置（第 " + n + "/2 次）…");
    if (auto reset = co_await run_manager_tool_for_effect(run.tool, {"controlvm", run.machine, "reset"}); !reset)
      co_return reset;
  }
  co_return fail(co_await reported_failure(
      run, "AGENT_TIMEOUT", page_text("be.vm.agent_silent", "虚拟机里的服务一直没有响应（已自动重试仍无效）")));
}

// The close action's setting, unless the machine has it already.
Task<void> restrict_close_actions(const std::string& tool, const std::string& machine, std::optional<ExtraData> extra) {
  constexpr std::string_view kKey = "GUI/RestrictedCloseActions", kValue = "SaveState";
  if (extra) {
    auto now = extra->find(kKey);
    if (now != extra->end() && now->second == kValue) co_return;
  }
  (void)co_await run_manager_tool_for_effect(tool, {"setextradata", machine, std::string(kKey), std::string(kValue)});
}

// The VM's sshd starts beside its agent: its host key is pinned now, so that the SSH
// command its card shows connects at once, also when no session has met this system
// yet (after a creation, a reset, or with host exec off). Only for an image whose card
// shows the command. Best effort: a session pins the key later when this fails.
Task<void> learn_host_key(const std::string& id) {
  const auto state = load_state();
  const VmEntry* vm = find_vm(state.vms, id);
  if (!vm || vm->ssh_port == 0) co_return;
  const auto version = trim_space(vm->image_version);
  if (version.empty() || compare_image_versions(version, kSshImageVersion) < 0) co_return;
  if (auto learnt = co_await learn_vm_host_key(id, vm->ssh_port, kHostKeyWait); !learnt)
    app_log("WARN", "vm",
            "「" + vm->name + "」的 ssh 主机密钥没能记下（下次连上虚拟机时再记）：" + learnt.error().full_text());
}

// The start's own stages up to the VPN phase; `facts` holds what the caller read of
// the machine already.
Task<Status> run_stages(ConnectRun& run, MachineFacts facts) {
  auto& app = run.app;
  const std::string& tool = run.tool;
  auto state = load_state();
  const VmEntry* found = find_vm(state.vms, run.id);
  if (!found) co_return fail(vm_not_found());
  const VmEntry vm = *found;
  run.name = vm.name;
  run.machine = vm.machine;

  // The machine's settings (its state among them) and extra data are read once here;
  // this run alone changes them until the start. For a VM to be started, its guest
  // properties and the tool's extra data are read while the service answers.
  auto read_info = [&]() -> Task<Result<std::string>> {
    if (facts.info) co_return *facts.info;
    co_return co_await machine_info(tool, vm.machine);
  };
  auto read_extra = [&]() -> Task<void> {
    if (!facts.extra) facts.extra = co_await enumerate_extra_data(tool, vm.machine);
  };
  Result<std::string> info = co_await (read_info() && read_extra());
  // Dropping a saved state clears what the VM's last run left in its properties.
  if (co_await discard_stale_state(app, tool, vm, info)) facts.props.reset();
  Result<std::string> vm_now = info ? read_vm_state(*info) : fail(info.error());
  facts.info.reset();
  if (info) facts.info = *info;

  emit_stage(app, "config", "config", "正在向服务器获取网络配置…");
  auto preread = [&]() -> Task<void> {
    if (vm_now && *vm_now != "running") co_await complete_machine_facts(tool, vm.machine, facts);
  };
  std::optional<std::vector<Upstream>> upstreams;
  bool sso_needed = false;
  // From the registration to the VM's state before its start.
  auto connect_stages = [&]() -> Task<Status> {
    auto reg = co_await (
        register_vm_device(*run.session, state.email, vm.id, vm.name, vm.plan_id, vm.subscription_id) && preread());
    if (!reg) co_return fail(std::move(reg.error()));
    run.credential = std::move(reg->credential);
    run.reply = std::move(reg->reply);
    const NetConfig& config = run.reply.config;

    upstreams = entrance_upstreams(config);
    bool loopback = false;
    if (upstreams) {
      auto port = co_await start_entrance(app, tool, vm.id, *upstreams, loopback, vm_now);
      if (!port) co_return fail(std::move(port.error()));
      run.forwarder_port = *port;
    }

    run.host_core_possible = run.forwarder_port && config.host_core && !host_core_disabled();
    auto list = push_net_config(config, run.credential, run.forwarder_port.has_value(), run.forwarder_port.value_or(0));
    if (!list) co_return fail(std::move(list.error()));
    run.list = std::move(*list);

    sso_needed = co_await sso_login_pending(*run.session, config, run.reply.device_id);

    auto notices = co_await fetch_announcements(*run.session);
    for (auto& pair : push_exit_notice(config.exit.country, notices ? *notices : std::vector<Announcement>{}))
      run.list.push_back(std::move(pair));
    const Gateway* first = config.servers.empty() ? nullptr : &config.servers.front();
    auto saved = update_state([&](State& s) {
      VmEntry* e = find_vm(s.vms, vm.id);
      if (!e) return;
      if (upstreams) {
        e->fwd_port = *run.forwarder_port;
        e->fwd_upstreams = upstream_texts(*upstreams);
        e->fwd_ready = loopback;
      }
      e->device_id = run.reply.device_id;
      e->exit_country = config.exit.country;
      e->exit_city = exit_city(config.exit);
      e->exit_ip = config.exit.ip.value_or("");
      e->gw_sni = gateway_sni(first).value_or("");
      e->gw_region = first ? short_region(first->region) : "";
      if (run.host_core_possible && e->core_routes.empty()) e->core_routes = net_route_kinds(config);
    });
    if (!saved) co_return fail(std::move(saved.error()));

    if (auto host = gateway_host(first); host && !host->empty()) {
      run.tun_proxy = co_await detect_tun_proxy_app(*host);
      if (run.tun_proxy)
        app_log("INFO", "vpn",
                "检测到本机的 TUN 类代理（" + run.tun_proxy->app + "）：入口转发器会绕开它、直接连网关服务器");
    }

    if (auto targets = probe_targets(config, vm, run.host_core_possible, upstreams)) {
      emit_stage(app, "boot", "net_check", "正在检查到网关服务器的网络…");
      if (!co_await gateway_reachable(*targets, run.forwarder_port.value_or(0))) {
        app_log("ERROR", "vpn", "宿主连不上网关服务器（TCP 探测 6 秒内全部失败）");
        co_return fail(co_await reported_failure(run, "GATEWAY_UNREACHABLE", gateway_unreachable_text()));
      }
    }

    if (!vm_now) vm_now = co_await vm_state(tool, vm.machine);
    if (!vm_now) co_return fail(std::move(vm_now.error()));
    co_return Status{};
  };
  // The close action's setting (its result ignored) goes beside these stages: they do
  // not touch it, and the tool takes the two runs' changes one after the other.
  if (auto reached = co_await (restrict_close_actions(tool, vm.machine, facts.extra) && connect_stages()); !reached)
    co_return reached;
  const bool started_now = *vm_now != "running";
  PreparedVm prepared;
  if (started_now) {
    // The settings take a manager-tool run each: their own step, so the time they
    // take is not counted as the network check's.
    emit_stage(app, "boot", "vm_prepare", "正在准备虚拟机的设置（显示、窗口、共享文件夹、端口）…");
    prepared = co_await prepare_hypervisor_settings(tool, vm.id, std::move(facts));
    if (auto booted = co_await start_with_window(app, tool, vm.machine); !booted) co_return booted;
  }
  co_await pin_shared_root();

  if (auto up = co_await wait_agent(run, started_now); !up) co_return up;

  auto [width, height] = co_await host_screen_size();
  // One read of the agent's status answers the SSO flags here and its capabilities
  // in the VPN phase; it goes beside the display size.
  auto read_status = [&]() -> Task<void> {
    if (sso_needed || run.host_core_possible) run.agent_status = co_await enumerate_status_props(tool, vm.machine);
  };
  auto hint = co_await (run_manager_tool_for_effect(tool, {"controlvm", vm.machine, "setvideomodehint",
                                                           std::to_string(width), std::to_string(height), "32"}) &&
                        read_status());
  if (!hint) app_log("WARN", "vm", "设置虚拟机分辨率失败（不影响使用）：" + hint.error().full_text());
  bool ssh_ready = started_now ? prepared.ssh_ready : vm.ssh_port != 0;
  if (ssh_ready) co_await learn_host_key(vm.id);
  if (ssh_ready) run.list.emplace_back(prop::kNetSshPass, derive_vm_password(run.credential));
  if (sso_needed) {
    run.sso_automatic = status_value(run.agent_status, prop::kSsoAuto) == "1";
    if (run.sso_automatic && status_value(run.agent_status, prop::kSsoGate) == "1")
      run.list.emplace_back(prop::kNetSsoGate, "1");
  }
  co_return Status{};
}

// Why a command may not go ahead: the session, the hypervisor and the VM.
struct Preconditions {
  ApiSessionPtr session;
  std::string tool;
  VmEntry vm;
};

Task<Result<Preconditions>> check_preconditions(App& app, const std::string& id) {
  auto session = co_await api_session(app.state.session);
  if (!session) co_return fail(std::move(session.error()));
  auto tool = find_manager_tool();
  if (!tool) co_return fail(code_error("NEED_CORVANE", no_corvane_text()));
  auto state = load_state();
  const VmEntry* vm = find_vm(state.vms, id);
  if (!vm) co_return fail(vm_not_found());
  co_return Preconditions{std::move(*session), std::move(*tool), *vm};
}

Task<void> reap(Child child) { (void)co_await child.wait(); }

// Brings a running VM's window forward through the hypervisor's window program,
// without waiting for it. A program that cannot be started is the command's error:
// the VM then runs on without its window coming forward, and the page must not say
// that it did.
Status show_vm_window(const std::string& tool, const VmEntry& vm) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(tool, ec);
  if (ec) real = tool;
  auto program = real.parent_path().parent_path() / "Resources" / "CorvaneVM.app" / "Contents" / "MacOS" / "CorvaneVM";
  ProcessSpec spec{.program = program.string(), .args = {"--startvm", vm.machine}};
  spec.stdout_mode = spec.stderr_mode = Stdio::Null;
  auto child = Child::spawn(std::move(spec));
  if (!child)
    return fail(
        std::move(child.error())
            .wrap(page_text("be.vm.window_failed", "「{name}」已在运行，但打不开它的窗口", {{"name", vm.name}})));
  app_log("INFO", "start", "「" + vm.name + "」已在运行，已把它的窗口切到前面");
  spawn_task("CorvaneVM", reap(std::move(*child)), AtExit::Outlive);
  return {};
}

// A state in which the hypervisor lists no machine as running.
bool surely_stopped(const Result<std::string>& state) {
  return state && (*state == "poweroff" || *state == "aborted" || *state == "saved" || *state == "aborted-saved");
}

Task<Result<json>> start_steps(App& app, std::string id) {
  auto pre = co_await check_preconditions(app, id);
  if (!pre) co_return fail(std::move(pre.error()));
  // What the start reads of the machine is read first, in one round of tool runs. Its
  // settings answer whether the hypervisor knows it and, when it is stopped, whether
  // it runs; the machine lists are read only for what the settings leave open: the
  // running list when the machine may run or the account has enough other VMs to be
  // at the limit, the registered list when the settings could not be read.
  MachineFacts facts;
  co_await complete_machine_facts(pre->tool, pre->vm.machine, facts);
  const bool stopped = facts.info && surely_stopped(read_vm_state(*facts.info));
  const auto others =
      std::ranges::count_if(load_state().vms, [&](const VmEntry& vm) { return vm.machine != pre->vm.machine; });
  auto read_running = [&]() -> Task<Result<std::vector<std::string>>> {
    if (stopped && std::size_t(others) < kMaxRunningVms) co_return std::vector<std::string>{};
    co_return co_await list_machines(pre->tool);
  };
  auto read_exists = [&]() -> Task<Result<bool>> {
    if (facts.info) co_return true;
    co_return co_await vm_exists(pre->tool, pre->vm.machine);
  };
  auto [running, exists] = co_await (read_running() && read_exists());
  if (running && has(*running, pre->vm.machine)) {
    if (auto shown = show_vm_window(pre->tool, pre->vm); !shown) co_return fail(std::move(shown.error()));
    co_return json(nullptr);
  }
  if (running &&
      std::size_t(std::ranges::count_if(load_state().vms, [&](const VmEntry& vm) { return has(*running, vm.machine); })) >=
          kMaxRunningVms)
    co_return fail(code_error("RUN_LIMIT", run_limit_text(kMaxRunningVms)));
  if (!exists) co_return fail(std::move(exists.error()));
  if (!*exists) co_return fail(code_error("VM_MISSING", vm_missing_text()));
  if (auto up = co_await start_connect_vm(app, pre->session, pre->tool, id, std::move(facts)); !up)
    co_return fail(std::move(up.error()));
  emit_progress(app, "done", 100.0, "已就绪");
  co_return json(nullptr);
}

Task<Result<json>> reconnect_steps(App& app, std::string id) {
  auto pre = co_await check_preconditions(app, id);
  if (!pre) co_return fail(std::move(pre.error()));
  app_log("INFO", "vpn", "重新连接「" + pre->vm.name + "」");
  if (auto up = co_await start_connect_vm(app, pre->session, pre->tool, id); !up) co_return fail(std::move(up.error()));
  emit_progress(app, "done", 100.0, "VPN 已重新连接");
  co_return json(nullptr);
}

// Runs one of the two commands under the one-operation guard, with the cancel flag
// cleared, and logs its rejection under `tag`.
Task<Result<json>> guarded(App& app, std::string_view tag, Task<Result<json>> steps) {
  auto permit = take_operation_guard(app);
  if (!permit) co_return fail(std::move(permit.error()));
  auto result = co_await std::move(steps);
  if (!result) app_log("ERROR", tag, result.error().page_text());
  co_return result;
}

}  // namespace

Task<Status> start_connect_vm(App& app, ApiSessionPtr session, std::string tool, std::string id, MachineFacts facts) {
  ConnectRun run{.app = app,
                 .session = std::move(session),
                 .tool = std::move(tool),
                 .id = std::move(id),
                 .started = project_now()};
  if (auto staged = co_await run_stages(run, std::move(facts)); !staged) co_return staged;
  co_return co_await run_vpn_phase(run);
}

Task<Result<json>> start_vm_command(App& app, const CommandArgs& args) {
  co_return co_await guarded(app, "start", start_steps(app, args.text("id")));
}

Task<Result<json>> reconnect_vm_command(App& app, const CommandArgs& args) {
  co_return co_await guarded(app, "vpn", reconnect_steps(app, args.text("id")));
}

}  // namespace velto
