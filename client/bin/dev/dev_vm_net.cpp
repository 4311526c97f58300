// velto-dev vm: a VM's registration as a device and the push of its network
// configuration into the running VM, as a start does them, for tests and for looking
// at a live set-up. Prints one JSON line {"result": {...}} or {"error": TEXT}; the
// device credential, the VM user's password and the core key show as "[已隐藏]".
// Log entries go to standard error.
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "dev_command.hpp"
#include "network/forward.hpp"
#include "network/netprobe.hpp"
#include "platform/headless.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/manager_tool.hpp"
#include "util/state.hpp"
#include "vm/corvane/device.hpp"
#include "vm/corvane/guest_props.hpp"
#include "vm/corvane/net_config.hpp"
#include "vm/corvane/start_settings.hpp"
#include "vm/corvane/vm_ops.hpp"

namespace velto::dev {
namespace {

constexpr std::string_view kUsage =
    "vm register ID | vm push ID [--core PORT]   register the VM as a device and print its configuration list; "
    "push also writes it into the running VM and waits for the agent to take it | vm prepare ID [--boot]   bring the "
    "VM's hypervisor settings into shape as a start does (with --boot also start it) and pin the shared root";

struct Registered {
  std::string credential;
  DeviceReply reply;
  ConfigList list;  // the end-to-end form
};

// The registration and the end-to-end list of a start. A configuration whose
// gateways are reached through the entrance forwarder gets one, for as long as this
// command runs.
Task<Result<Registered>> register_and_build(App& app, const State& state, const VmEntry& vm) {
  auto session = co_await api_session(app.state.session);
  if (!session) co_return fail(std::move(session.error()));
  auto reg = co_await register_vm_device(**session, state.email, vm.id, vm.name, vm.plan_id, vm.subscription_id);
  if (!reg) co_return fail(std::move(reg.error()));
  std::uint16_t port = 0;
  if (auto upstreams = entrance_upstreams(reg->reply.config)) {
    auto started = co_await start_forwarder(app.state.forwarders, vm.id, *upstreams, ForwarderConfig{}, vm.fwd_port);
    if (!started) co_return fail(forwarder_error(std::move(started.error())));
    port = *started;
  }
  auto list = push_net_config(reg->reply.config, reg->credential, port != 0, port);
  if (!list) co_return fail(std::move(list.error()));
  co_return Registered{std::move(reg->credential), std::move(reg->reply), std::move(*list)};
}

nlohmann::json masked(const ConfigList& list) {
  auto out = nlohmann::json::array();
  for (const auto& [key, value] : list)
    out.push_back({key, is_secret_config_key(key) ? std::string(kHiddenMark) : value});
  return out;
}

// What a start adds to the end-to-end list before the push: the exit notice, the VM
// user's password when the VM has an SSH port forward, and the SSO gate when the
// service waits for this device's SSO login and the agent can hold it.
Task<void> add_start_pairs(App& app, const std::string& tool, const VmEntry& vm, Registered& r) {
  auto session = co_await api_session(app.state.session);
  std::vector<Announcement> notices;
  bool sso_pending = false;
  if (session) {
    if (auto fetched = co_await fetch_announcements(**session)) notices = std::move(*fetched);
    sso_pending = co_await sso_login_pending(**session, r.reply.config, r.reply.device_id);
  }
  for (auto& pair : push_exit_notice(r.reply.config.exit.country, notices)) r.list.push_back(std::move(pair));
  if (vm.ssh_port != 0) r.list.emplace_back(prop::kNetSshPass, derive_vm_password(r.credential));
  if (sso_pending && (co_await read_sso_flags(tool, vm.machine)).gate) r.list.emplace_back(prop::kNetSsoGate, "1");
}

Task<Result<nlohmann::json>> run(App& app, std::string verb, std::string id, std::optional<std::uint16_t> core) {
  auto state = load_state();
  const VmEntry* vm = find_vm(state.vms, id);
  if (!vm) co_return fail("找不到这台虚拟机");
  std::optional<std::string> tool;
  if (verb == "push") {
    if (!(tool = find_manager_tool())) co_return fail("找不到 CorvManage");
    auto state_text = co_await vm_state(*tool, vm->machine);
    if (!state_text) co_return fail(std::move(state_text.error()));
    if (*state_text != "running") co_return fail("虚拟机没有运行（" + *state_text + "）");
  }
  auto r = co_await register_and_build(app, state, *vm);
  if (!r) co_return fail(std::move(r.error()));
  nlohmann::json out = {{"device_id", r->reply.device_id}};
  if (verb == "register") {
    out["config"] = masked(r->list);
    co_return out;
  }
  co_await add_start_pairs(app, *tool, *vm, *r);
  auto list = r->list;
  if (core) {
    bool aead = co_await read_vm_caps(*tool, vm->machine, "ss-aead");
    list =
        push_host_core_config(list, *core, host_core_credential(r->credential), aead ? kSsMethodAead : kSsMethod2022);
  }
  out["config"] = masked(list);
  if (auto pushed = co_await push_config(*tool, vm->machine, list); !pushed) co_return fail(std::move(pushed.error()));
  AgentWatch watch(*tool, vm->machine);
  auto taken = co_await wait_config_taken(watch);
  if (!taken) co_return fail(std::move(taken.error()));
  out["taken"] = *taken;
  if (*taken) out["vpn"] = watch.status(prop::kVpn);
  co_return out;
}

int print(const nlohmann::json& line, int status) {
  std::printf("%s\n", mask_secrets(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)).c_str());
  std::fflush(stdout);
  return status;
}

// The preparation a start runs before the VM is powered on, then (--boot) the start
// with its window, then the shared root's sidebar entry. Window queries go to the
// headless host's loop on this thread, as they would go to the shell's main loop.
int prepare_command(platform::HeadlessHost& host, App& app, std::string id, bool boot) {
  std::optional<Result<nlohmann::json>> out;  // main thread only
  auto run = [&app, id, boot]() -> Task<Result<nlohmann::json>> {
    auto tool = find_manager_tool();
    if (!tool) co_return fail("找不到 CorvManage");
    auto state = load_state();
    const VmEntry* vm = find_vm(state.vms, id);
    if (!vm) co_return fail("找不到这台虚拟机");
    auto machine = vm->machine;
    auto prepared = co_await prepare_hypervisor_settings(*tool, id);
    if (boot)
      if (auto started = co_await start_with_window(app, *tool, machine); !started) co_return fail(started.error());
    co_await pin_shared_root();
    co_return nlohmann::json{{"ssh_ready", prepared.ssh_ready}, {"ssh_port", prepared.ssh_port}, {"booted", boot}};
  };
  asio::co_spawn(task_executor(), run(), [&](std::exception_ptr ep, Result<nlohmann::json> r) {
    if (ep) r = fail("准备虚拟机时出错");
    host.post([&, r = std::move(r)] {
      out.emplace(std::move(r));
      host.stop();
    });
  });
  while (!out) host.run();
  return out->has_value() ? print({{"result", **out}}, 0) : print({{"error", out->error().page_text()}}, 1);
}

int vm_command(Args a) {
  std::optional<std::uint16_t> core;
  bool prepare = a.size() >= 2 && a[0] == "prepare" && (a.size() == 2 || (a.size() == 3 && a[2] == "--boot"));
  bool ok = prepare || (a.size() == 2 && a[0] == "register") || (a.size() == 2 && a[0] == "push") ||
            (a.size() == 4 && a[0] == "push" && a[2] == "--core");
  if (ok && a.size() == 4) ok = (core = parse_port_text(a[3])).has_value();
  if (!ok) return usage_error(kUsage);
  set_log_sink(
      [](const LogEntry& e) { std::fprintf(stderr, "%s %s %s\n", e.level.c_str(), e.tag.c_str(), e.msg.c_str()); });
  (void)ensure_dir(std::filesystem::path(log_file_path()).parent_path());
  platform::HeadlessHost host([](std::string_view, const json&) {});
  auto* app = new App(host);  // the forwarder's tasks may outlive this function; the process ends right after
  if (prepare) {
    int status = prepare_command(host, *app, a[1], a.size() == 3);
    set_log_sink(nullptr);
    std::_Exit(status);
  }
  auto out = block_on(run(*app, a[0], a[1], core));
  set_log_sink(nullptr);
  int status = out ? (out->value("taken", true) ? 0 : 1) : 1;
  std::_Exit(out ? print({{"result", *out}}, status) : print({{"error", out.error().page_text()}}, status));
}

DevRegistrar reg{{"vm", std::string(kUsage), vm_command}};

}  // namespace
}  // namespace velto::dev
