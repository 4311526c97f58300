#include "vm/corvane/upgrade.hpp"

#include <filesystem>
#include <optional>
#include <utility>

#include "app/app_state.hpp"
#include "app/progress.hpp"
#include "service/api/core.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/manager_tool.hpp"
#include "util/page_text.hpp"
#include "util/state.hpp"
#include "vm/corvane/guest_props.hpp"
#include "vm/corvane/prepare.hpp"
#include "vm/corvane/teardown.hpp"
#include "vm/corvane/template.hpp"
#include "vm/corvane/vm_ops.hpp"
#include "vm/precheck.hpp"

namespace velto {

namespace {

constexpr Duration kMigrationWait = 180s;
constexpr Duration kMigrationPoll = 2s;

// The hypervisor and the VM the upgrade works on.
struct Upgrade {
  App& app;
  std::string tool;
  VmEntry vm;  // as state.json had it when the upgrade began
};

// The agent's answer after the migration boot: "mounted", "none", or nothing when
// none came within the wait or the cancel flag was set.
Task<std::optional<std::string>> wait_for_migration(const std::string& tool, const std::string& machine) {
  const Instant start = project_now();
  for (;;) {
    if (project_now() - start >= kMigrationWait || process_flags().cancel_requested.load(std::memory_order_acquire))
      co_return std::nullopt;
    auto answer = co_await get_status_prop(tool, machine, prop::kDataDisk);
    if (answer == "mounted" || answer == "none") co_return answer;
    co_await sleep_between_runs(kMigrationPoll);
  }
}

// Attach, headless boot, the agent's answer and the stop: nothing when the files
// were moved, else why not.
Task<Status> migration_boot(const Upgrade& u, const std::filesystem::path& disk) {
  const std::string& old = u.vm.machine;
  if (auto st = co_await attach_data_disk(u.tool, old, disk); !st) co_return st;
  if (auto st = co_await boot_vm(u.tool, old, false); !st) co_return st;
  auto answer = co_await wait_for_migration(u.tool, old);
  if (auto stopped = co_await stop_guest(u.tool, old); !stopped) co_return stopped;
  if (!answer) co_return fail(page_text("be.up.migrate_timeout", "等待虚拟机迁移文件超时"));
  if (*answer == "none")
    co_return fail(page_text("be.up.no_data_disk", "虚拟机没有用上数据盘（系统版本太旧，不支持数据盘）"));
  co_return Status{};
}

// Gives a VM without a data disk one, with the user's files moved onto it, and
// records it; the disk's path. A failed boot or answer leaves the VM as it was.
Task<Result<std::filesystem::path>> migrate(const Upgrade& u) {
  const auto disk = data_disk_path(u.vm.id);
  emit_progress(u.app, "migrate", std::nullopt, "正在把虚拟机里的文件迁到数据盘（会在后台开一次机，约 1 分钟）…");
  if (auto st = co_await create_data_disk(u.tool, disk, kDataDiskMib); !st) co_return fail(std::move(st.error()));
  if (auto moved = co_await migration_boot(u, disk); !moved) {
    (void)co_await stop_guest(u.tool, u.vm.machine);
    (void)co_await detach_medium(u.tool, u.vm.machine);
    (void)co_await close_medium(u.tool, disk);
    co_return fail(
        std::move(moved.error()).wrap(page_text("be.up.migrate_failed", "迁移文件失败，虚拟机没有任何改动")));
  }
  auto saved = co_await on_blocking([&] {
    return update_state([&](State& s) {
      if (VmEntry* vm = find_vm(s.vms, u.vm.id)) vm->data_disk = disk.string();
    });
  });
  if (!saved) co_return fail(std::move(saved.error()));
  co_return disk;
}

// Moves the data disk from the old machine to the new one and finishes the new one.
Task<Status> swap(const Upgrade& u, const std::string& machine, const std::filesystem::path& disk) {
  if (auto st = co_await detach_medium(u.tool, u.vm.machine); !st) co_return st;
  if (auto st = co_await attach_data_disk(u.tool, machine, disk); !st) co_return st;
  if (!u.vm.share_dir.empty()) {
    if (auto st = co_await ensure_dir_async(u.vm.share_dir); !st) co_return st;
    if (auto st = co_await add_shared_folder(u.tool, machine, std::string(kShareName), u.vm.share_dir,
                                             std::string(kShareMountPoint));
        !st)
      co_return st;
  }
  co_return co_await take_snapshot(u.tool, machine, std::string(kFactorySnapshot));
}

// Deletes the new machine and gives the old one its data disk back, unless it still
// has a medium in that slot.
Task<void> undo_swap(const Upgrade& u, const std::string& machine, const std::filesystem::path& disk) {
  (void)co_await detach_medium(u.tool, machine);
  (void)co_await unregister_vm(u.tool, machine);
  auto medium = co_await attached_medium(u.tool, u.vm.machine);
  if (!medium || !*medium) (void)co_await attach_data_disk(u.tool, u.vm.machine, disk);
}

// The old machine goes only once its data-disk slot is empty; a failed deletion is
// only a warning, since the VM already works on the new machine.
Task<Status> remove_old_machine(const Upgrade& u) {
  const std::string& old = u.vm.machine;
  auto medium = co_await attached_medium(u.tool, old);
  if (!medium) co_return fail(std::move(medium.error()));
  if (*medium)
    co_return fail(page_text("be.up.disk_still_attached",
                             "旧虚拟机上还挂着数据盘，没有删除旧虚拟机（{old}），请联系客服处理", {{"old", old}}));
  if (auto gone = co_await unregister_vm(u.tool, old); !gone)
    app_log("WARN", "upgrade",
            "旧虚拟机 " + old + " 没删掉（不影响使用，可以在 Corvane 里手动删）：" + gone.error().page_text());
  co_return Status{};
}

Task<Result<std::string>> upgrade_steps(App& app, std::string id) {
  auto session = co_await api_session(app.state.session);
  if (!session) co_return fail(std::move(session.error()));
  auto tool = find_manager_tool();
  if (!tool) co_return fail(code_error("NEED_CORVANE", no_corvane_text()));
  State state = co_await on_blocking([] { return load_state(); });
  const VmEntry* found = find_vm(state.vms, id);
  if (!found) co_return fail(vm_not_found());
  const Upgrade u{app, std::move(*tool), *found};

  auto exists = co_await vm_exists(u.tool, u.vm.machine);
  if (!exists) co_return fail(std::move(exists.error()));
  if (!*exists) co_return fail(code_error("VM_MISSING", vm_missing_text()));
  auto run = co_await vm_state(u.tool, u.vm.machine);
  if (!run) co_return fail(std::move(run.error()));
  if (*run == "running")
    co_return fail(code_error("NEED_POWEROFF", page_text("be.up.need_poweroff", "请先关闭这台虚拟机，再更新系统")));

  emit_progress(app, "precheck", std::nullopt, "正在检查新版本…");
  auto info = co_await system_info();
  if (!info) co_return fail(std::move(info.error()));
  if (auto st = co_await import_template(app, *session, u.tool, *info, state); !st)
    co_return fail(std::move(st.error()));
  const std::string version = state.image_version;
  if (!u.vm.image_version.empty() && u.vm.image_version == version)
    co_return fail(
        code_error("UP_TO_DATE", page_text("be.up.up_to_date", "已经是最新的系统版本（{v}）", {{"v", version}})));
  app_log(
      "INFO", "upgrade",
      "「" + u.vm.name + "」系统更新：" + (u.vm.image_version.empty() ? "未知" : u.vm.image_version) + " → " + version);

  std::filesystem::path disk = u.vm.data_disk;
  if (disk.empty()) {
    auto migrated = co_await migrate(u);
    if (!migrated) co_return fail(std::move(migrated.error()));
    disk = std::move(*migrated);
  }

  emit_progress(app, "import", std::nullopt, "正在换上新的系统…");
  const std::string machine = "VELTO-" + id + "-" + unix_time_text();
  if (auto st = co_await clone_template(u.tool, std::string(kTemplateMachine), machine); !st)
    co_return fail(std::move(st.error()));
  if (auto swapped = co_await swap(u, machine, disk); !swapped) {
    co_await undo_swap(u, machine, disk);
    co_return fail(
        std::move(swapped.error()).wrap(page_text("be.up.failed", "更新系统失败，已还原，虚拟机没有任何改动")));
  }
  if (auto removed = co_await remove_old_machine(u); !removed) co_return fail(std::move(removed.error()));

  auto saved = co_await on_blocking([&] {
    return update_state([&](State& s) {
      if (VmEntry* vm = find_vm(s.vms, id)) {
        vm->machine = machine;
        vm->image_version = version;
        vm->data_disk = disk.string();
        vm->fwd_ready = false;
      }
    });
  });
  if (!saved) co_return fail(std::move(saved.error()));
  co_await forget_host_key(id);
  co_await stop_vm_network(app.state, id);
  emit_progress(app, "done", 100.0, "系统已更新");
  app_log("INFO", "upgrade", "系统已更新到 " + version);
  co_return version;
}

}  // namespace

std::string unix_time_text() { return std::to_string(now_unix_secs()); }

Task<Result<json>> upgrade_vm_command(App& app, const CommandArgs& args) {
  auto permit = take_operation_guard(app);
  if (!permit) co_return fail(std::move(permit.error()));
  auto version = co_await upgrade_steps(app, args.text("id"));
  if (!version) {
    app_log("ERROR", "upgrade", version.error().page_text());
    co_return fail(std::move(version.error()));
  }
  co_return json(std::move(*version));
}

}  // namespace velto
