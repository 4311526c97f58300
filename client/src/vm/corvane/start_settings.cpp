#include "vm/corvane/start_settings.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/progress.hpp"
#include "desktop/sidebar.hpp"
#include "platform/main_thread.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/manager_tool.hpp"
#include "util/state.hpp"
#include "util/sync.hpp"
#include "util/text.hpp"
#include "vm/corvane/guest_props.hpp"
#include "vm/corvane/prepare.hpp"
#include "vm/corvane/vm_ops.hpp"
#include "vm/precheck.hpp"

namespace velto {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::array<std::string_view, 14> kWindowResetKeys = {"GUI/Fullscreen",
                                                               "GUI/Seamless",
                                                               "GUI/Scale",
                                                               "GUI/AutoresizeGuest",
                                                               "GUI/ScaleFactor",
                                                               "GUI/LastNormalWindowPosition",
                                                               "GUI/LastScaleWindowPosition",
                                                               "GUI/LastGuestSizeHint",
                                                               "GUI/MenuBar/Enabled",
                                                               "GUI/StatusBar/Enabled",
                                                               "GUI/ShowMiniToolBar",
                                                               "GUI/MiniToolBarAutoHide",
                                                               "GUI/MiniToolBarAlignment",
                                                               "GUI/VirtualScreenToHostScreen"};

constexpr std::array<std::string_view, 2> kWindowPositionKeys = {"GUI/LastNormalWindowPosition",
                                                                 "GUI/LastScaleWindowPosition"};
constexpr std::string_view kHostKey = "GUI/Input/HostKeyCombination";
constexpr std::int32_t kMenuBarHeight = 25;  // the top of the screen the menu bar keeps

bool stopped(const Result<std::string>& state) { return state && (*state == "poweroff" || *state == "aborted"); }

Task<Status> set_extra(const std::string& tool, std::string target, std::string_view key, std::string value) {
  return run_manager_tool_for_effect(tool, {"setextradata", std::move(target), std::string(key), std::move(value)});
}

// Whether the extra-data key holds a value: from the enumeration when there is one,
// else read on its own ("Value: ..."); a failed read is no value.
Task<bool> has_extra(const std::string& tool, std::string target, std::string_view key,
                     const std::optional<ExtraData>& known) {
  if (known) co_return known->contains(key);
  auto out = co_await run_manager_tool(tool, {"getextradata", std::move(target), std::string(key)});
  co_return out && out->starts_with("Value:");
}

// Removes the window keys in their order, one after another (those the extra data
// shows, every one when it is unknown), and keeps `extra` as the hypervisor now has it.
Task<void> reset_window(const std::string& tool, const VmEntry& vm, std::optional<ExtraData>& extra) {
  std::vector<std::vector<Arg>> removals;
  for (auto key : kWindowResetKeys) {
    if (extra && !extra->contains(key)) continue;
    removals.push_back({"setextradata", vm.machine, std::string(key)});
  }
  auto done = co_await run_manager_tool_in_order(tool, std::move(removals));
  if (extra) {
    if (std::ranges::all_of(done, [](const Status& s) { return s.has_value(); }))
      for (auto key : kWindowResetKeys) extra->erase(std::string(key));
    else
      extra.reset();
  }
  (void)update_state([&](State& s) {
    if (auto* entry = find_vm(s.vms, vm.id)) entry->display.reset_window = false;
  });
  app_log("INFO", "display", "「" + vm.name + "」已清掉 Corvane 记下的窗口和画面设置（恢复默认）");
}

// A list of tool runs that go one after another in list order, each with what its
// failure logs (nothing: the result is ignored); a failure does not stop the list.
struct OrderedRuns {
  std::vector<std::vector<Arg>> runs;
  std::vector<std::string> failure_texts;

  void add(std::vector<Arg> args, std::string failure_text = {}) {
    runs.push_back(std::move(args));
    failure_texts.push_back(std::move(failure_text));
  }
};

Task<void> run_ordered(std::string tool, OrderedRuns list) {
  auto done = co_await run_manager_tool_in_order(std::move(tool), std::move(list.runs));
  for (std::size_t i = 0; i < done.size(); ++i)
    if (!done[i] && !list.failure_texts[i].empty())
      app_log("WARN", "vm", list.failure_texts[i] + done[i].error().full_text());
}

// The scaling mode's extra data, in its order, leaving out what is so already.
OrderedRuns display_mode(const std::string& machine, std::uint32_t width, std::uint32_t height,
                         const std::optional<ExtraData>& extra) {
  OrderedRuns list;
  const std::vector<std::pair<std::string_view, std::string>> pairs = {
      {"GUI/ScaleFactor", "1"},
      {"GUI/Scale", "true"},
      {"GUI/AutoresizeGuest", "false"},
      {"GUI/LastGuestSizeHint", std::to_string(width) + "," + std::to_string(height)},
      {"GUI/MenuBar/Enabled", "true"},
      {"GUI/StatusBar/Enabled", "true"},
      {"GUI/RestrictedRuntimeViewMenuActions", "ToggleMenuBar,ToggleStatusBar"},
      {"GUI/ShowMiniToolBar", "true"},
      {"GUI/MiniToolBarAutoHide", "false"},
  };
  for (const auto& [key, value] : pairs) {
    if (extra) {
      auto now = extra->find(key);
      if (now != extra->end() && now->second == value) continue;  // already so
    }
    list.add({"setextradata", machine, std::string(key), value},
             "设置显示（" + std::string(key) + "）失败（不影响使用）：");
  }
  return list;
}

// What is left of an earlier run, in the order it is cleared (every key when the
// properties are unknown).
OrderedRuns cleared_state(const std::string& machine, const std::optional<GuestProps>& props) {
  OrderedRuns list;
  for (auto key : prop::kClearedBeforeStart)
    if (!props || props->contains(key)) list.add({"guestproperty", "unset", machine, std::string(key)});
  return list;
}

// The host facts the agent reads, in their order: the host screen, the VM's display
// key gone (when it is there), the platform and the time-sync settings. The display
// mode's extra data follows the display key's removal too; it goes beside the
// platform and the time sync, which it does not touch.
Task<void> write_host_facts(const std::string& tool, const VmEntry& vm, std::uint32_t width, std::uint32_t height,
                            const std::optional<GuestProps>& props, const std::optional<ExtraData>& extra) {
  std::optional<std::string> screen_now;
  if (props) {
    auto it = props->find(prop::kHostScreen);
    screen_now = it == props->end() ? std::string() : it->second.value;
  }
  co_await apply_host_screen(tool, vm.machine, vm.id, screen_now);
  if (!props || props->contains(prop::kHostDisplay))
    (void)co_await delete_guest_prop(tool, vm.machine, std::string(prop::kHostDisplay));
  auto platform_and_time = [&]() -> Task<void> {
    auto now = props ? props->find(prop::kHostPlatform) : GuestProps::const_iterator{};
    if (!props || now == props->end() || now->second.value != "macos") co_await write_host_platform(tool, vm.machine);
    co_await write_time_sync(tool, vm.machine, props);
  };
  co_await (run_ordered(tool, display_mode(vm.machine, width, height, extra)) && platform_and_time());
}

Task<void> write_window_position(const std::string& tool, const std::string& machine,
                                 const std::optional<ExtraData>& extra) {
  std::vector<std::string_view> missing;
  auto [normal, scaled] = co_await (has_extra(tool, machine, kWindowPositionKeys[0], extra) &&
                                    has_extra(tool, machine, kWindowPositionKeys[1], extra));
  if (!normal) missing.push_back(kWindowPositionKeys[0]);
  if (!scaled) missing.push_back(kWindowPositionKeys[1]);
  if (missing.empty()) co_return;
  auto display = co_await main_display_size();
  if (!display) co_return;
  auto [w, h] = *display;
  auto usable_h = h - kMenuBarHeight;
  auto value = window_geometry(w, usable_h);
  std::vector<std::vector<Arg>> writes;
  for (auto key : missing) writes.push_back({"setextradata", machine, std::string(key), value});
  auto done = co_await run_manager_tool_each(tool, std::move(writes));
  for (std::size_t i = 0; i < done.size(); ++i)
    if (done[i])
      app_log("INFO", "vm",
              machine + "：窗口 " + value + "（" + std::string(missing[i]) + "，屏幕可用区域 " + std::to_string(w) +
                  "x" + std::to_string(usable_h) + "）");
}

// The tool's own extra data is read for this key alone, beside the other steps: it
// is one run either way, and a run in the start's first round of reads would hold
// that round up.
Task<void> write_host_key(const std::string& tool) {
  if (co_await has_extra(tool, "global", kHostKey, std::nullopt)) co_return;
  if (auto set = co_await set_extra(tool, "global", kHostKey, "54"))
    app_log("INFO", "vm", "Corvane 主机键改为右 ⌘（左 ⌘ 留给虚拟机当 Ctrl 用）");
  else
    app_log("WARN", "vm", "设置 Corvane 主机键失败：" + set.error().full_text());
}

Task<void> adjust_cpu_count(const std::string& tool, const VmEntry& vm, const std::optional<std::string>& info) {
  if (!info || read_vm_number(*info, "cpus") != 1u) co_return;
  auto host = co_await system_info();
  if (!host) co_return;
  auto target = automatic_cpu_target(host->logical_cpus);
  if (!stopped(read_vm_state(*info))) co_return;
  auto set = co_await run_manager_tool_for_effect(tool, {"modifyvm", vm.machine, "--cpus", std::to_string(target)});
  if (set)
    app_log("INFO", "vm", vm.name + "：CPU 1 → " + std::to_string(target) + " 核（已不在兼容模式）");
  else
    app_log("ERROR", "vm", vm.name + "：调整 CPU 数失败：" + set.error().full_text());
}

Task<void> add_shared_folder_once(const std::string& tool, const VmEntry& vm, const std::string& info) {
  auto path = co_await ensure_shared_folder(tool, vm.machine, vm.name, read_shared_folder_names(info));
  if (!path) {
    app_log("WARN", "vm", "「" + vm.name + "」添加共享文件夹失败（不影响使用）：" + path.error().full_text());
    co_return;
  }
  (void)update_state([&](State& s) {
    if (auto* entry = find_vm(s.vms, vm.id)) entry->share_dir = *path;
  });
}

std::uint16_t first_ssh_port() {
#ifdef VELTO_TESTING
  static const std::uint16_t first = [] {
    const char* v = std::getenv("VELTO_TEST_FIRST_SSH_PORT");
    if (!v || !*v) return kFirstSshPort;
    char* end = nullptr;
    const long port = std::strtol(v, &end, 10);
    return (end && *end == 0 && port >= 1024 && port <= 65535 - kSshPortCount) ? std::uint16_t(port) : kFirstSshPort;
  }();
  return first;
#else
  return kFirstSshPort;
#endif
}

// The VM's own port when it is still good, else the first free one of the range.
std::optional<std::uint16_t> choose_ssh_port(std::uint16_t own, const std::vector<std::uint16_t>& others) {
  auto usable = [&](std::uint16_t port) { return std::ranges::find(others, port) == others.end() && port_free(port); };
  if (own >= 1024 && usable(own)) return own;
  const std::uint32_t first = first_ssh_port();
  for (std::uint32_t port = first; port < first + kSshPortCount; ++port)
    if (usable(std::uint16_t(port))) return std::uint16_t(port);
  return std::nullopt;
}

Status drag_and_drop_off(const Status& set) {
  if (!set) app_log("WARN", "vm", "关闭拖放失败：" + set.error().full_text());
  return set;
}

// Drag and drop off and the SSH port forward. The settings go to the tool in one run
// (drag and drop, the old rule's removal when the VM has one, the new rule), or in
// none when the machine has them already; when the tool refuses them, one run each
// tells which failed.
Task<PreparedVm> modify_drag_and_ssh(const std::string& tool, const VmEntry& vm,
                                     const std::optional<std::string>& info) {
  const std::vector<Arg> drag = {"--draganddrop", "disabled"};
  auto others = other_ssh_ports(load_state(), vm.id);
  auto port = co_await on_blocking([&] { return choose_ssh_port(vm.ssh_port, others); });
  if (!port) {
    drag_and_drop_off(co_await run_manager_tool_for_effect(tool, {"modifyvm", vm.machine, drag[0], drag[1]}));
    app_log("WARN", "vm", "宿主 ssh 没有开启：本机 " + std::to_string(first_ssh_port()) + " 起的端口都被占用");
    co_return PreparedVm{};
  }
  auto rule = "ssh,tcp,127.0.0.1," + std::to_string(*port) + ",,22";
  auto old_rule = info ? nat_rule(*info, "ssh") : std::optional<std::string>{};
  const bool had_rule = !info || old_rule;
  const bool in_place = info && old_rule == rule && read_vm_text(*info, "draganddrop") == drag[1].text;
  std::vector<Arg> together = {"modifyvm", vm.machine, drag[0], drag[1]};
  if (had_rule) together.insert(together.end(), {"--natpf1", "delete", "ssh"});
  together.insert(together.end(), {"--natpf1", rule});
  if (!in_place && !co_await run_manager_tool_for_effect(tool, std::move(together))) {
    drag_and_drop_off(co_await run_manager_tool_for_effect(tool, {"modifyvm", vm.machine, drag[0], drag[1]}));
    if (had_rule)
      (void)co_await run_manager_tool_for_effect(tool, {"modifyvm", vm.machine, "--natpf1", "delete", "ssh"});
    if (auto set = co_await run_manager_tool_for_effect(tool, {"modifyvm", vm.machine, "--natpf1", rule}); !set) {
      app_log("WARN", "vm", "宿主 ssh 没有开启（设置端口转发失败）：" + set.error().full_text());
      co_return PreparedVm{};
    }
  }
  if (*port != vm.ssh_port)
    (void)update_state([&](State& s) {
      if (auto* entry = find_vm(s.vms, vm.id)) entry->ssh_port = *port;
    });
  co_return PreparedVm{true, *port};
}

}  // namespace

Task<void> complete_machine_facts(const std::string& tool, const std::string& machine, MachineFacts& facts) {
  auto info = [&]() -> Task<void> {
    if (facts.info) co_return;
    if (auto read = co_await machine_info(tool, machine)) facts.info = std::move(*read);
  };
  auto extra = [&]() -> Task<void> {
    if (!facts.extra) facts.extra = co_await enumerate_extra_data(tool, machine);
  };
  auto props = [&]() -> Task<void> {
    if (!facts.props) facts.props = co_await read_guest_props(tool, machine);
  };
  co_await (info() && extra() && props());
}

Task<PreparedVm> prepare_hypervisor_settings(std::string tool, std::string id, MachineFacts facts) {
  auto state = load_state();
  const auto* found = find_vm(state.vms, id);
  if (!found) co_return PreparedVm{};
  const VmEntry vm = *found;

  co_await complete_machine_facts(tool, vm.machine, facts);
  if (vm.display.reset_window) co_await reset_window(tool, vm, facts.extra);
  const auto& [info, extra, props] = facts;
  auto [width, height] = co_await host_screen_size();

  // Changes of the machine's settings go one after another: the tool locks the
  // machine for each. The rest runs beside them.
  auto machine_settings = [&]() -> Task<PreparedVm> {
    if (vm.res_cpus != 0 || vm.res_mem_mb != 0)
      co_await apply_vm_resources(tool, vm.machine, vm.res_cpus, vm.res_mem_mb);
    if (vm.res_cpus == 0) co_await adjust_cpu_count(tool, vm, info);
    if (vm.share_dir.empty() && info && stopped(read_vm_state(*info))) co_await add_shared_folder_once(tool, vm, *info);
    co_return co_await modify_drag_and_ssh(tool, vm, info);
  };
  // Each list whose order counts goes one run after another; the lists, and the
  // steps that are no list, go beside each other.
  auto prepared = co_await (
      write_host_facts(tool, vm, width, height, props, extra) && run_ordered(tool, cleared_state(vm.machine, props)) &&
      write_window_position(tool, vm.machine, extra) && write_host_key(tool) && machine_settings());
  co_return prepared;
}

Task<Status> start_with_window(App& app, std::string tool, std::string machine) {
  emit_stage(app, "boot", "vm_start", "正在启动虚拟机…");
  bool in_front =
      co_await platform::ask_main_thread(app.host, [&host = app.host] { return main_window_in_front(host); });
  if (auto booted = co_await boot_vm(std::move(tool), std::move(machine), true); !booted) co_return booted;
  if (in_front) spawn_task("wait_main_window", wait_main_window(app));
  co_return Status{};
}

Task<void> wait_main_window(App& app) {
  enum class Round { Stop, Focused, Refocused };
  int requests = 0;
  for (int round = 0; round < 40; ++round) {
    co_await sleep_for(200ms);
    auto seen = co_await platform::ask_main_thread(app.host, [&host = app.host] {
      auto* window = host.window("main");
      if (!window || window->is_minimized() || !window->is_visible()) return Round::Stop;
      if (window->is_focused()) return Round::Focused;
      window->set_focus();
      return Round::Refocused;
    });
    if (seen == Round::Stop) co_return;
    if (seen == Round::Refocused && ++requests == 2) co_return;
  }
}

Task<void> pin_shared_root() {
  auto state = load_state();
  if (state.share_root_pinned) co_return;
  for (const auto& vm : state.vms) {
    if (!vm.share_pinned) continue;
    // Without a folder there is no pin to take off; the flag goes all the same.
    if (!vm.share_dir.empty()) {
      fs::path folder = vm.share_dir;
      if (auto gone = co_await on_blocking([folder] { return unpin_sidebar_task(folder); }); !gone)
        app_log("WARN", "vm", "取消固定共享文件夹失败（不影响使用）：" + gone.error().full_text());
    }
    (void)update_state([&](State& s) {
      if (auto* entry = find_vm(s.vms, vm.id)) entry->share_pinned = false;
    });
  }
  auto root = share_base_dir();
  if (!co_await ensure_dir_async(root)) co_return;
  auto pinned = co_await on_blocking([root] { return pin_sidebar_task(root, "VELTO-Shared"); });
  if (!pinned) {
    app_log("WARN", "vm", "固定共享文件夹到左侧失败（不影响使用）：" + pinned.error().full_text());
    co_return;
  }
  app_log("INFO", "vm", "已把共享文件夹固定到文件管理器左侧");
  (void)update_state([](State& s) { s.share_root_pinned = true; });
}

}  // namespace velto
