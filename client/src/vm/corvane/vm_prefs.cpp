/*
 * Answers page commands about one VM's stored record. A command that writes hands change_vm a
 * small callback, which edits the entry found on disk under the state lock; the reply is built
 * only once the save has come back good. The two display commands then go one step further and
 * pass the new scale to the VM if it is running. Reads go through a fresh load of the state, so
 * nothing is cached between commands.
 */
#include "vm/corvane/vm_prefs.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "updates/autoupdate/image_store.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/manager_tool.hpp"
#include "util/page_text.hpp"
#include "util/state.hpp"
#include "vm/corvane/create.hpp"
#include "vm/corvane/prepare.hpp"
#include "vm/corvane/vm_ops.hpp"

namespace velto {

namespace {

// One VM's change under the state lock, on the blocking pool. `change` gets the
// state and the VM's entry as they are on disk now; a missing VM is
// "找不到这台虚拟机" and nothing is written.
struct VmChange {
  Result<State> saved;
  bool changed = false;  // the change ran and succeeded; a failure is then the save's
};

// The change runs on a pool thread while the calling coroutine is suspended in its co_await, so
// the callbacks may capture the caller's locals by reference and fill them in (the stored name,
// for instance).
template <class F>
Task<VmChange> change_vm(std::string id, F change) {
  co_return co_await on_blocking([id = std::move(id), change = std::move(change)]() mutable {
    VmChange out;
    out.saved = update_state([&](State& s) -> Status {
      VmEntry* vm = find_vm(s.vms, id);
      if (!vm) return fail(vm_not_found());
      // A refusal from the change leaves `changed` false, so display_saved can tell it from a save
      // that failed afterwards.
      if (auto st = change(s, *vm); !st) return st;
      out.changed = true;
      return {};
    });
    return out;
  });
}

// The outcome of a display change as the page reads it: a failed save becomes
// "<what><error with its causes>"; a missing VM stays as it is.
Status display_saved(VmChange& done, std::string_view what) {
  if (done.saved) return {};
  if (done.changed) return fail(std::string(what) + done.saved.error().full_text());
  return fail(std::move(done.saved.error()));
}

// Gives a running VM the zoom now stored: the Mac's screen at the new scale.
Task<void> push_to_running_vm(std::string id) {
  // Each early exit here is silent: the preferences are already saved, and with no tool, no entry
  // or no running machine there is nothing to apply them to.
  auto tool = find_manager_tool();
  if (!tool) co_return;
  auto state = co_await on_blocking([] { return load_state(); });
  const VmEntry* vm = find_vm(state.vms, id);
  if (!vm) co_return;
  auto running = co_await list_machines(*tool);
  if (!running || std::ranges::find(*running, vm->machine) == running->end()) co_return;
  co_await apply_host_screen(*tool, vm->machine, std::move(id));
}

// Values pass through make_display_prefs, so a stored 0 or any other number that is no zoom step
// reaches the page as 100; 125 stays 125.
json display_reply(std::uint16_t vm_zoom, std::uint16_t fusion_zoom) {
  return json(display_prefs_json(make_display_prefs(vm_zoom, fusion_zoom)));
}

}  // namespace

Status check_zoom(std::uint16_t zoom) {
  if (std::ranges::find(kZoomSteps, zoom) != kZoomSteps.end()) return {};
  return fail(page_text("be.disp.zoom", "不支持的大小：{n}%", {{"n", zoom}}));
}

Task<Result<json>> rename_vm_command(App&, const CommandArgs& args) {
  const std::string id = args.text("id");
  std::string stored;
  auto done = co_await change_vm(id, [&, wanted = args.text("name")](State& s, VmEntry& vm) -> Status {
    auto name = validate_vm_name(s.vms, id, wanted);
    if (!name) return fail(std::move(name.error()));
    // Logged before the assignment below, because the line needs the old name and `*name` is moved
    // from there.
    app_log("INFO", "vm", "「" + vm.name + "」改名为「" + *name + "」");
    vm.name = stored = std::move(*name);
    return {};
  });
  if (!done.saved) co_return fail(std::move(done.saved.error()));
  co_return json(stored);
}

Task<Result<json>> select_vm_command(App&, const CommandArgs& args) {
  auto done = co_await change_vm(args.text("id"), [](State& s, VmEntry& vm) -> Status {
    s.selected = vm.id;
    return {};
  });
  if (!done.saved) co_return fail(std::move(done.saved.error()));
  co_return json(nullptr);
}

Task<Result<json>> display_prefs_command(App&, const CommandArgs& args) {
  auto prefs = co_await on_blocking([id = args.text("id")] { return load_display_prefs(id); });
  // An id that names no VM is answered with default preferences, not with an error.
  const Prefs p = prefs.value_or(Prefs{});
  co_return display_reply(p.vm_zoom, p.fusion_zoom);
}

Task<Result<json>> set_display_prefs_command(App&, const CommandArgs& args) {
  const std::string id = args.text("id");
  const std::uint16_t vm_zoom = args.u16("vmZoom"), fusion_zoom = args.u16("fusionZoom");
  // Both zooms are checked before the state is touched, so one bad value keeps the other from
  // being stored too.
  if (auto st = check_zoom(vm_zoom); !st) co_return fail(std::move(st.error()));
  if (auto st = check_zoom(fusion_zoom); !st) co_return fail(std::move(st.error()));
  std::string name;
  auto done = co_await change_vm(id, [&](State&, VmEntry& vm) -> Status {
    vm.display.vm_zoom = vm_zoom;
    vm.display.fusion_zoom = fusion_zoom;
    name = vm.name;
    return {};
  });
  if (auto saved = display_saved(done, "保存显示设置失败："); !saved) co_return fail(std::move(saved.error()));
  app_log("INFO", "display",
          "「" + name + "」显示设置：虚拟机 " + std::to_string(vm_zoom) + "%，融合模式 " + std::to_string(fusion_zoom) +
              "%");
  co_await push_to_running_vm(id);
  co_return display_reply(vm_zoom, fusion_zoom);
}

Task<Result<json>> reset_display_prefs_command(App&, const CommandArgs& args) {
  const std::string id = args.text("id");
  std::string name;
  auto done = co_await change_vm(id, [&](State&, VmEntry& vm) -> Status {
    // 0 is no zoom step, which makes it the mark for "not chosen": the reply below turns (0, 0)
    // into 100 and 100.
    vm.display.vm_zoom = 0;
    vm.display.fusion_zoom = 0;
    // Only the request is recorded here; the running VM's windows are not touched by this line.
    vm.display.reset_window = true;
    name = vm.name;
    return {};
  });
  if (auto saved = display_saved(done, "恢复默认失败："); !saved) co_return fail(std::move(saved.error()));
  app_log("INFO", "display", "「" + name + "」显示设置恢复默认（下次开机前清掉 Corvane 记下的窗口和画面设置）");
  co_await push_to_running_vm(id);
  co_return display_reply(0, 0);
}

Task<Result<json>> default_vm_name_command(App&, const CommandArgs& args) {
  const std::string lang = args.opt_text("lang").value_or("zh");
  // The name is only suggested, not reserved: nothing is written, so a second call before a VM is
  // created gets the same answer.
  co_return json(co_await on_blocking([lang] { return default_vm_name(load_state().vms, lang); }));
}

Task<Result<json>> open_image_dir_command(App&, const CommandArgs&) {
  // The folder is created first, since it may not exist before an image was ever placed there.
  const auto folder = images_dir();
  if (auto made = co_await ensure_dir_async(folder); !made) co_return fail(std::move(made.error()));
  if (auto opened = open_path(folder.string()); !opened) co_return fail(std::move(opened.error()));
  co_return json(nullptr);
}

}  // namespace velto
