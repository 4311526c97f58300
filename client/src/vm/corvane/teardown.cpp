/*
 * Ends VMs in three ways: shut down, returned to the factory snapshot, or deleted. The commands at
 * the end pass their step coroutine to guarded, which holds the operation guard until the result
 * is ready. The steps look the id up in state.json, stop the guest before its machine or disks
 * change, then stop the VM's network on the Mac. Deletion goes on to the service's device record,
 * the stored credentials and the state.json entry. When the tool's own deletion fails, it turns to
 * a forced clean-up limited to the VM's own files.
 */
#include "vm/corvane/teardown.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <utility>

#include "desktop/fusion.hpp"
#include "hostlink/hostx/host_keys.hpp"
#include "hostlink/hostx/vm_ssh.hpp"
#include "network/forward.hpp"
#include "service/api/account.hpp"
#include "service/api/core.hpp"
#include "service/keys.hpp"
#include "updates/autoupdate/image_store.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/manager_tool.hpp"
#include "util/page_text.hpp"
#include "util/state.hpp"
#include "util/text.hpp"
#include "vm/corvane/guest_props.hpp"
#include "vm/corvane/net_config.hpp"
#include "vm/corvane/vm_ops.hpp"

namespace velto {

namespace {

// With kStopPoll this leaves the guest at least 22 × 2 s = 44 s to shut itself down before its
// power is cut; the time the state reads take comes on top.
constexpr int kStopPolls = 22;
constexpr Duration kStopPoll = 2s;
constexpr std::string_view kClientPrefix = "VELTO-";

// The hypervisor and the VM a stop or reset works on.
struct Target {
  std::string tool;
  VmEntry vm;
};

Result<Target> find_target(std::string_view id) {
  auto tool = find_manager_tool();
  if (!tool) return fail(no_corvane_text());
  auto state = load_state();
  const VmEntry* vm = find_vm(state.vms, id);
  if (!vm) return fail(vm_not_found());
  // The entry is copied because vm points into the local state, which ends with this function.
  return Target{std::move(*tool), *vm};
}

// Removes a folder with everything in it, on the blocking pool; failures ignored.
Task<void> remove_tree(std::filesystem::path folder) {
  co_await on_blocking([folder = std::move(folder)] {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  });
}

Task<void> remove_file(std::filesystem::path file) {
  co_await on_blocking([file = std::move(file)] {
    std::error_code ec;
    std::filesystem::remove(file, ec);
  });
}

bool is_optical_image(std::string_view path) {
  // The length test must come first: for a path under four characters size() - 4 would wrap round
  // to a huge offset and substr would throw. "Tools.ISO" matches.
  return path.size() >= 4 && ascii_iequals(path.substr(path.size() - 4), ".iso");
}

bool folder_is_clients(const std::filesystem::path& folder) {
  // Only the last path component counts: "/m/VELTO-1" is the client's, "/VELTO-1/m" is not. A path
  // ending in a slash has an empty filename and is refused, so pass the folder without one.
  return folder.filename().string().starts_with(kClientPrefix);
}

// ---- stop_vm ----

Task<Status> stop_steps(App& app, std::string id) {
  auto target = find_target(id);
  if (!target) co_return fail(std::move(target.error()));
  app_log("INFO", "vm", "正在关闭「" + target->vm.name + "」");
  end_fusion_viewers(id);
  // A guest that could not be stopped keeps its core and forwarders, because this return comes
  // before the network clean-up.
  if (auto stopped = co_await stop_guest(target->tool, target->vm.machine); !stopped) co_return stopped;
  co_await stop_vm_network(app.state, id);
  app_log("INFO", "vm", "「" + target->vm.name + "」已关闭");
  co_return Status{};
}

// ---- reset_vm ----

// Points the shared folder at `share_dir` again after the restore brought back the
// snapshot's mapping.
Task<Status> remap_shared_folder(const std::string& tool, const VmEntry& vm) {
  auto info = co_await run_manager_tool(tool, {"showvminfo", vm.machine, "--machinereadable"});
  if (!info) co_return fail(std::move(info.error()));
  // A mapping that already points at share_dir needs no change, so the remove and add below run
  // only when the snapshot's path differs or the folder is not mapped.
  if (shared_folder_host_path(*info, kShareName) == vm.share_dir) co_return Status{};
  auto names = co_await get_shared_folder(tool, vm.machine);
  if (!names) co_return fail(std::move(names.error()));
  // The old mapping is removed only when the machine lists the name, so a snapshot without the
  // share does not fail on the removal. It has to go before the add, which uses the same name.
  if (std::ranges::find(*names, kShareName) != names->end())
    if (auto removed = co_await run_manager_tool_for_effect(
            tool, {"sharedfolder", "remove", vm.machine, "--name", std::string(kShareName)});
        !removed)
      co_return removed;
  if (auto made = co_await ensure_dir_async(vm.share_dir); !made) co_return made;
  co_return co_await add_shared_folder(tool, vm.machine, std::string(kShareName), vm.share_dir,
                                       std::string(kShareMountPoint));
}

// Replaces the data disk with an empty one at the same path, so data_disk in state.json stays
// right without a write. The order matters: the old medium leaves the machine, then the
// hypervisor, before a new one is created in its place and attached. The first failure ends the
// sequence.
Task<Status> renew_data_disk(const std::string& tool, const VmEntry& vm) {
  if (auto st = co_await detach_medium(tool, vm.machine); !st) co_return st;
  if (auto st = co_await close_medium(tool, vm.data_disk); !st) co_return st;
  if (auto st = co_await create_data_disk(tool, vm.data_disk, kDataDiskMib); !st) co_return st;
  co_return co_await attach_data_disk(tool, vm.machine, vm.data_disk);
}

Task<Status> reset_steps(App& app, std::string id) {
  auto target = find_target(id);
  if (!target) co_return fail(std::move(target.error()));
  const auto& [tool, vm] = *target;
  app_log("INFO", "vm", "「" + vm.name + "」恢复出厂");
  if (auto stopped = co_await stop_guest(tool, vm.machine); !stopped) co_return stopped;
  co_await stop_vm_network(app.state, id);
  if (auto restored = co_await run_manager_tool_for_effect(
          tool, {"snapshot", vm.machine, "restore", std::string(kFactorySnapshot)});
      !restored)
    co_return restored;
  // The factory system makes itself a new host key at its first boot.
  co_await forget_host_key(id);
  // A failed remap is only logged and the reset goes on. A failed disk renewal below ends the
  // command with an error, although the snapshot has already been restored by then.
  if (!vm.share_dir.empty())
    if (auto mapped = co_await remap_shared_folder(tool, vm); !mapped)
      app_log("WARN", "vm", "恢复出厂后改回共享文件夹位置失败：" + mapped.error().page_text());
  if (!vm.data_disk.empty())
    if (auto renewed = co_await renew_data_disk(tool, vm); !renewed) co_return renewed;
  app_log("INFO", "vm", "「" + vm.name + "」已恢复出厂设置");
  co_return Status{};
}

// ---- delete_vm ----

// Unregisters the machine without the tool's own deletion and removes only its own
// files. A failed unregistration is the error.
Task<Status> forced_cleanup(const std::string& tool, const VmEntry& vm) {
  // The machine's description must be read before unregistervm, after which the tool no longer
  // knows the machine. If the read fails, read_own_media gets empty text and returns no disks and
  // no settings file, so the machine is unregistered but no file is deleted.
  auto info = co_await run_manager_tool(tool, {"showvminfo", vm.machine, "--machinereadable"});
  auto media = read_own_media(info ? std::string_view(*info) : std::string_view{}, vm.data_disk);
  if (auto gone = co_await run_manager_tool_for_effect(tool, {"unregistervm", vm.machine}); !gone) co_return gone;
  for (const auto& disk : media.disks) {
    (void)co_await run_manager_tool_for_effect(tool, {"closemedium", "disk", utf8_lossy(disk.string()), "--delete"});
    // The result of closemedium was dropped, so the file is also removed directly. A file the tool
    // has already deleted is no error here.
    co_await remove_file(disk);
  }
  auto folder = media.settings_file.parent_path();
  // The whole folder goes only when the settings file is known and its folder carries the client's
  // prefix; a machine registered from elsewhere keeps its folder.
  if (!media.settings_file.empty() && folder_is_clients(folder)) co_await remove_tree(folder);
  co_return Status{};
}

// The folders a machine of this name may have left behind, under our own machine
// folder and the hypervisor's default one; none for a name that is not ours or could
// leave its base.
Task<std::vector<std::filesystem::path>> leftover_folders(const std::string& tool, std::string_view machine) {
  std::vector<std::filesystem::path> folders;
  // The caller deletes the returned folders with everything in them, so the name must stay a
  // single component below its base. "VELTO-7" passes; "VELTO-/../x" and "Other" give an empty
  // list.
  if (!machine.starts_with(kClientPrefix) || machine.find_first_of("/\\") != std::string_view::npos ||
      machine.find("..") != std::string_view::npos)
    co_return folders;
  if (auto base = vms_dir()) folders.push_back(*base / machine);
  // If this listing fails, the folder under vms_dir() is still returned.
  if (auto props = co_await run_manager_tool(tool, {"list", "systemproperties"})) {
    constexpr std::string_view kKey = "Default machine folder:";
    for (auto line : split_lines(*props))
      if (line.starts_with(kKey)) {
        // A line "Default machine folder:   /m" with machine "VELTO-7" gives "/m/VELTO-7". The
        // trim removes the padding after the colon, which would otherwise become part of the path.
        folders.push_back(std::filesystem::path(std::string(trim_space(line.substr(kKey.size())))) / machine);
        break;
      }
  }
  co_return folders;
}

Task<Status> remove_from_hypervisor(const std::string& tool, const VmEntry& vm) {
  auto exists = co_await vm_exists(tool, vm.machine);
  if (!exists) co_return fail(std::move(exists.error()));
  // A machine the hypervisor does not know skips straight to the leftover folders, so a deletion
  // that got part of the way can be run again. A failed existence check is an error, not a "no".
  if (*exists) {
    if (auto stopped = co_await stop_guest(tool, vm.machine); !stopped) co_return stopped;
    if (auto gone = co_await unregister_vm(tool, vm.machine); !gone) {
      app_log("WARN", "vm", "正常删除失败，改用强制清理：" + gone.error().page_text());
      // The tool can report a failure although the machine is gone, so its existence is read
      // again. The forced clean-up runs only on a clear yes; a failed read skips it and the
      // deletion goes on.
      auto still = co_await vm_exists(tool, vm.machine);
      if (still && *still)
        if (auto cleaned = co_await forced_cleanup(tool, vm); !cleaned) co_return cleaned;
    }
  }
  for (auto& folder : co_await leftover_folders(tool, vm.machine)) {
    std::error_code ec;
    // Both bases may name the same folder; once the first pass has removed it, the second finds
    // nothing and skips it.
    if (std::filesystem::exists(folder, ec)) co_await remove_tree(std::move(folder));
  }
  std::error_code ec;
  if (!vm.data_disk.empty() && std::filesystem::exists(vm.data_disk, ec))
    (void)co_await close_medium(tool, vm.data_disk);
  co_return Status{};
}

// Asks the service to release the VM's device; the note for the reply when it
// could not.
Task<std::optional<PageText>> release_device(App& app, const std::string& device_id) {
  // Problems here come back as a note instead of an error, so that a signed-out user or an
  // unreachable service does not keep the VM from being deleted locally.
  auto session = co_await api_session(app.state.session);
  if (!session) co_return page_text("be.del.signed_out", "未登录，无法移除服务器上的网络授权，请联系管理员手动移除");
  if (auto released = co_await delete_device(**session, device_id); !released)
    co_return page_text("be.del.release_failed", "网络授权移除失败（{err}），请联系管理员手动移除",
                        {{"err", error_parts(released.error())}});
  co_return std::nullopt;
}

Task<Result<json>> delete_steps(App& app, std::string id) {
  auto state = load_state();
  const VmEntry* found = find_vm(state.vms, id);
  if (!found) co_return fail(vm_not_found());
  const VmEntry vm = *found;
  // Without the hypervisor tool this step is skipped and the client's own records are still
  // removed. With it, a failure ends the command before network, credentials and state.json are
  // touched, so the VM stays listed and the deletion can be tried again.
  if (auto tool = find_manager_tool())
    if (auto removed = co_await remove_from_hypervisor(*tool, vm); !removed) co_return fail(std::move(removed.error()));
  co_await stop_vm_network(app.state, id);
  std::optional<PageText> note;
  if (!vm.device_id.empty()) note = co_await release_device(app, vm.device_id);
  // The entry names are built here and owned by the closure, so the job on the blocking pool does
  // not reach into state.
  co_await on_blocking([entries = std::array{credential_entry(state.email, id), relay_entry(state.email, id)}] {
    for (const auto& entry : entries) cred_delete(entry);
  });
  auto saved = update_state([&](State& s) {
    std::erase_if(s.vms, [&](const VmEntry& e) { return e.id == id; });
    // A deleted selection moves to the first VM left: with a, b, c and b selected, deleting b
    // selects a. Deleting the last VM leaves the selection empty.
    if (s.selected == id) s.selected = s.vms.empty() ? std::string() : s.vms.front().id;
  });
  if (!saved) co_return fail(std::move(saved.error()));
  co_await forget_host_key(id);
  app_log("INFO", "vm", "已删除「" + vm.name + "」（订阅不受影响）");
  if (!note) co_return page_text_json(page_text("be.del.done", "已删除"));
  co_return page_text_json(page_text("be.del.done_note", "已删除。注意：{note}", {{"note", page_text_json(*note)}}));
}

// Runs a command's steps under the one-operation guard and logs its failure as
// "<what>：<error>".
template <class T>
Task<Result<T>> guarded(App& app, std::string_view what, Task<Result<T>> steps) {
  // The permit is a local of this coroutine, so it is held across the await below until the result
  // is returned. A refused permit goes back to the caller without a log line.
  auto permit = take_operation_guard(app);
  if (!permit) co_return fail(std::move(permit.error()));
  auto result = co_await std::move(steps);
  if (!result) app_log("ERROR", "vm", std::string(what) + "：" + result.error().page_text());
  co_return result;
}

// Turns a bare status into a command reply: success becomes JSON null, an error passes through
// unchanged.
Task<Result<json>> as_reply(Task<Status> steps) {
  auto done = co_await std::move(steps);
  if (!done) co_return fail(std::move(done.error()));
  co_return json(nullptr);
}

}  // namespace

Task<Status> stop_guest(std::string tool, std::string machine) {
  auto state = co_await vm_state(tool, machine);
  if (!state) co_return fail(std::move(state.error()));
  // Only the exact state "running" starts the stop sequence; with any other state there is nothing
  // to wait for and the call succeeds at once.
  if (*state != "running") co_return Status{};
  note_vm_stop_asked(machine);
  (void)co_await set_transient_prop(tool, machine, std::string(prop::kCtlShutdown), "1");
  (void)co_await run_manager_tool_for_effect(tool, {"controlvm", machine, "acpipowerbutton"});
  // Both requests may fail unnoticed, since only the machine's state decides. A failed state read
  // counts as still running and the polling goes on.
  for (int poll = 0; poll < kStopPolls; ++poll) {
    co_await sleep_for(kStopPoll);
    if (auto now = co_await vm_state(tool, machine); now && *now != "running") co_return Status{};
  }
  auto off = co_await run_manager_tool_for_effect(tool, {"controlvm", machine, "poweroff"});
  co_await sleep_for(kStopPoll);
  if (off) co_return off;
  // The guest may have gone down between the last poll and the power-off, which then fails for
  // want of a running machine. One more read settles it: the power-off's error stands only if the
  // VM still runs or its state cannot be read.
  if (auto now = co_await vm_state(tool, machine); now && *now != "running") co_return Status{};
  co_return off;
}

Task<void> forget_host_key(std::string id) {
  co_await on_blocking([id = std::move(id)] { forget_vm_host_key(id); });
}

Task<void> stop_vm_network(AppState& state, std::string id) {
  co_await stop_vm_core(state, id);
  co_await stop_forwarder(state.forwarders, std::move(id));
}

void end_fusion_viewers(std::string_view id) {
  auto sessions = lock_fusion_sessions();
  // A pid of 0 must be skipped: kill(0, SIGTERM) would signal the client's whole process group.
  // The entry is taken out of the map either way.
  for (const auto& key : fusion_keys_of_vm(sessions, id))
    if (auto pid = remove_fusion_session(sessions, key); pid && *pid != 0) ::kill(pid_t(*pid), SIGTERM);
}

OwnMedia read_own_media(std::string_view info, std::string_view data_disk) {
  OwnMedia media;
  // Slots are collected first and judged after the loop, because the test needs the folder from
  // CfgFile, which may come after them in the output.
  std::vector<std::string> slots;
  for (auto line : split_lines(info)) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // The key keeps its quotes here, and the slot test below relies on them. "SATA-0-0" in quotes
    // has two dashes and is a slot; "SATA-ImageUUID-0-0" has three and is passed over.
    auto key = line.substr(0, eq);
    std::string value(unquote(trim_space(line.substr(eq + 1))));
    if (key == "CfgFile") {
      media.settings_file = value;
    } else if (key.starts_with('"') && std::ranges::count(unquote(key), '-') == 2) {
      if (!value.empty() && value != "none" && value != "emptydrive" && !is_optical_image(value))
        slots.push_back(std::move(value));
    }
  }
  // Paths are normalised before they are compared, so "/m/VELTO-1/../b.vdi" becomes "/m/b.vdi" and
  // does not count as inside "/m/VELTO-1".
  auto folder = media.settings_file.parent_path().lexically_normal();
  bool own_folder = !media.settings_file.empty() && folder_is_clients(folder);
  auto disk = std::filesystem::path(data_disk).lexically_normal();
  for (auto& slot : slots) {
    auto path = std::filesystem::path(slot).lexically_normal();
    // With folder "/m/VELTO-1" and data disk "/d/data.vdi", the slots "/m/VELTO-1/a.vdi" and
    // "/d/data.vdi" are kept and "/m/other/b.vdi" is dropped. Without a client folder only the
    // data disk can match, and an empty data_disk matches nothing.
    if ((own_folder && path_within(path, folder)) || (!data_disk.empty() && path == disk))
      media.disks.push_back(std::move(path));
  }
  return media;
}

Task<Result<json>> stop_vm_command(App& app, const CommandArgs& args) {
  co_return co_await guarded(app, "关闭失败", as_reply(stop_steps(app, args.text("id"))));
}

Task<Result<json>> reset_vm_command(App& app, const CommandArgs& args) {
  co_return co_await guarded(app, "恢复出厂失败", as_reply(reset_steps(app, args.text("id"))));
}

// delete_steps builds its own reply, which may carry the note about the network authorisation, so
// it does not go through as_reply.
Task<Result<json>> delete_vm_command(App& app, const CommandArgs& args) {
  co_return co_await guarded(app, "删除虚拟机失败", delete_steps(app, args.text("id")));
}

}  // namespace velto
