/*
 * Takes a client release from the manifest to the updater: newer_client_update picks it, its
 * signature is checked, download_file fetches it and apply_update hands it over. The background
 * path records the version and digest in the shared update state as phase "ready";
 * install_ready_update and install_update_at_quit start from that state, not from arguments, so
 * they can run long after the download. The interactive path goes through the same steps in one go
 * under an operation permit. Both paths use the same file path for a version, so bytes saved by
 * one serve the other.
 */
#include "updates/autoupdate/check.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>

#include "app/app_state.hpp"
#include "app/progress.hpp"
#include "service/api/core.hpp"
#include "updates/autoupdate/download.hpp"
#include "updates/autoupdate/installer.hpp"
#include "updates/autoupdate/status.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"
#include "util/log.hpp"
#include "util/manager_tool.hpp"
#include "util/page_text.hpp"
#include "util/state.hpp"
#include "util/sync.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

struct UpdateCoordination {
  AsyncMutex download_lock;                  // held for a whole release download
  std::atomic<bool> install_waiting{false};  // an interactive install waits for the lock
  std::atomic<bool> check_running{false};    // a background check runs
};

// One instance for the whole process, because the page's commands and the background tasks must
// meet at the same lock and flags.
UpdateCoordination& coordination() { return process_wide<UpdateCoordination>(); }

bool installing() { return process_flags().update_installing.load(std::memory_order_acquire); }

// Lowers the flag however the scope is left.
struct FlagDown {
  // A reference, so the flag must outlive the guard. Create the guard only after raising the flag
  // yourself; otherwise it would lower a flag another task holds.
  std::atomic<bool>& flag;
  ~FlagDown() { flag.store(false, std::memory_order_release); }
};

// A file system error reads as "not there" instead of throwing.
bool file_exists(const fs::path& file) {
  std::error_code ec;
  return fs::exists(file, ec);
}

// The first reason not to install the ready `version` silently now, or "".
Task<std::string> silent_block_reason(App& app, std::string version, bool skip_focus_test) {
  auto record = co_await on_blocking(read_update_status);
  if (record.silent_failed == version) co_return "silent_failed";
  if (!co_await on_blocking(can_replace_app)) co_return "no_permission";
  // Without a manager tool there is nothing to count VMs with, so this reason is skipped rather
  // than treated as a block.
  if (auto tool = find_manager_tool()) {
    auto state = co_await on_blocking(load_state);
    if (co_await count_running_vms(*tool, state) > 0) co_return "vm_running";
  }
  // Asked last, so that the answer about the user's focus is the most recent one when the caller
  // decides.
  if (!skip_focus_test && co_await is_main_window_watched(app)) co_return "focused";
  co_return "";
}

// The background download of `info` into `file`, holding the download lock.
Task<Result<std::string>> download_in_background(App& app, const UpdateInfo& info, const fs::path& file) {
  auto last_report = project_now();
  auto progress = [&app, &last_report](std::uint64_t done, std::uint64_t total) {
    auto now = project_now();
    // An unknown total gives no percentage, and reports are at least a (scaled) second apart. 30
    // MB of 120 MB is reported as 25.0; the min keeps the value at 100 or below.
    if (total == 0 || now - last_report <= scaled(1s)) return;
    last_report = now;
    set_update_pct(app, std::min(double(done) * 100.0 / double(total), 100.0));
  };
  auto& waiting = coordination().install_waiting;
  // The transfer polls this flag and ends with a cancellation error once an interactive install
  // waits for the lock.
  co_return co_await download_file(info.asset.url, file, info.asset.sha256, info.asset.size, progress,
                                   [&waiting] { return waiting.load(std::memory_order_acquire); });
}

// The background check's steps; an error is the check's failure, success covers
// every quiet ending.
Task<Status> background_check(App& app) {
  auto session = co_await api_session(app.state.session);
  // No session is a quiet ending here, while interactive_install reports it as an error.
  if (!session) co_return Status{};
  auto manifest = co_await get_manifest(**session);
  if (!manifest) co_return fail(std::move(manifest.error()));
  auto info = newer_client_update(*manifest);
  if (!info) {
    reset_update_idle(app);
    co_return Status{};
  }
  auto file = update_dmg_path(info->version);
  if (!file) co_return fail(std::move(file.error()));
  auto state = update_state_snapshot();
  // All three must hold. If an older version is ready, or the ready file has vanished, the check
  // goes on to download this release.
  if (state.phase == "ready" && state.version == info->version && file_exists(*file)) {
    co_await install_ready_update(app, false);
    co_return Status{};
  }
  auto lock = coordination().download_lock.try_lock();
  // Another task is downloading; a later check tries again instead of queueing here.
  if (!lock) co_return Status{};
  // Comes before the download because the asset's URL, size and SHA-256 are what the download is
  // fetched from and compared with.
  if (auto signed_ok = verify_release_signature("client", info->asset); !signed_ok) co_return signed_ok;
  // Runs with the download lock held, so no other release download is writing at that moment.
  co_await on_blocking([&] { cleanup_update_cache(info->version); });
  set_update_downloading(app, info->version);
  app_log("INFO", "update", "发现新版本 " + info->version + "，后台下载");
  auto digest = co_await download_in_background(app, *info, *file);
  if (!digest) {
    // A cancellation means that an interactive install wants the lock. It is no failure: the phase
    // goes back to idle, and the part file stays for that install to resume from.
    if (!is_download_cancelled(digest.error())) co_return fail(std::move(digest.error()));
    set_update_idle_phase(app);
    co_return Status{};
  }
  app_log("INFO", "update", "新版本 " + info->version + " 已在后台下载好");
  mark_update_ready(app, *digest);
  // Released before the install attempt, which needs no download lock; an interactive install can
  // get it meanwhile.
  lock.reset();
  co_await install_ready_update(app, false);
  co_return Status{};
}

// install_client_update after its permit: checks, downloads and hands over.
Task<Status> interactive_install(App& app) {
  auto session = co_await api_session(app.state.session);
  if (!session) co_return fail(std::move(session.error()));
  emit_progress(app, "update", 0.0, "正在检查新版本…");
  auto manifest = co_await fetch_manifest(**session);
  if (!manifest) co_return fail(std::move(manifest.error()));
  auto info = newer_client_update(*manifest);
  if (!info) co_return fail(page_text("be.upd.latest", "已经是最新版本"));
  if (auto signed_ok = verify_release_signature("client", info->asset); !signed_ok) co_return signed_ok;
  auto file = update_dmg_path(info->version);
  if (!file) co_return fail(std::move(file.error()));

  auto& co = coordination();
  Result<std::string> digest;
  {
    // Declared outside the inner scope so that the lock outlives the flag. The flag goes down as
    // soon as the lock is held, since leaving it up would cancel later background downloads; the
    // lock itself goes at the end of the outer scope, once the download has ended.
    std::optional<AsyncMutex::Lock> lock;
    {
      co.install_waiting.store(true, std::memory_order_release);
      FlagDown lower{co.install_waiting};
      lock.emplace(co_await co.download_lock.lock());
    }
    // Returns without a transfer when the file in place already has the expected digest, for
    // example after a finished background download. The stop test here is the user's cancel
    // request, not install_waiting.
    digest = co_await download_file(
        info->asset.url, *file, info->asset.sha256, info->asset.size,
        [&app](std::uint64_t done, std::uint64_t total) { emit_update_progress(app, done, total); },
        [] { return process_flags().cancel_requested.load(std::memory_order_acquire); });
  }
  if (!digest) co_return fail(std::move(digest.error()));
  set_update_ready(app, info->version, *digest);

  // The mode follows from whether the app can be replaced: if so it is installed and reopened
  // without the user, otherwise the user finishes in the installer.
  const auto mode = co_await on_blocking(can_replace_app) ? UpdateMode::Foreground : UpdateMode::Interactive;
  const std::string msg = mode == UpdateMode::Foreground ? "正在安装 " + info->version + "，客户端会自动重新打开…"
                                                         : "已打开 " + info->version + " 的安装程序，请按提示完成安装";
  emit_event(app, "progress", json{{"msg", msg}, {"pct", 100}, {"stage", "install"}, {"step", "update"}});
  if (auto st = co_await apply_update(app, *file, info->version, mode, *digest); !st) co_return st;
  app_log("INFO", "update",
          std::string(kClientVersion) + " → " + info->version + "：已交给更新脚本（" +
              std::string(update_mode_name(mode)) + "），退出客户端");
  co_await sleep_for(600ms);
  exit_app(app, 0);
  co_return Status{};
}

}  // namespace

std::optional<UpdateInfo> newer_client_update(const Manifest& manifest) {
  if (!manifest.client || !is_newer_version(manifest.client->version)) return std::nullopt;
  const Asset& asset = *manifest.client;
  // The version becomes part of a file path in update_dmg_path, so an unusable text drops the
  // release. The log gets a lossy copy because the text need not be valid UTF-8.
  if (!is_release_version_text(asset.version)) {
    app_log("WARN", "update", "发布清单里的客户端版本号不能用，已忽略：" + utf8_lossy(asset.version));
    return std::nullopt;
  }
  return UpdateInfo{asset.version, asset.notes, asset.size, std::string(kClientVersion), asset};
}

// Leaves out the asset, so the page sees neither the download URL nor the digest.
nlohmann::ordered_json ser_update_info(const UpdateInfo& info) {
  return {{"version", info.version}, {"notes", info.notes}, {"size", info.size}, {"current", info.current}};
}

Task<void> auto_update_check(App& app) {
  auto& co = coordination();
  // The order matters: installing() is tested first, so a return on it leaves check_running
  // untouched. exchange returns the old value, so of two callers at once one sees false and goes
  // on. FlagDown comes after this line so that the loser does not lower the winner's flag.
  if (installing() || co.check_running.exchange(true, std::memory_order_acq_rel)) co_return;
  FlagDown done{co.check_running};
  if (auto st = co_await background_check(app); !st) {
    app_log("WARN", "update", "后台更新：" + st.error().page_text());
    set_update_failure(app, st.error());
  }
}

Task<void> install_ready_update(App& app, bool skip_focus_test) {
  auto state = update_state_snapshot();
  if (state.phase != "ready" || installing()) co_return;
  auto file = update_dmg_path(state.version);
  if (!file || !file_exists(*file)) {
    // The ready file is gone; back in the idle phase, the next check downloads it again.
    set_update_idle_phase(app);
    co_return;
  }
  auto reason = co_await silent_block_reason(app, state.version, skip_focus_test);
  std::optional<OperationGuard::Permit> permit;
  if (reason.empty()) {
    // Taken after the other tests, so a blocked attempt does not hold up a VM operation. It does
    // not wait: a guard that is in use becomes the reason "busy".
    if (auto taken = take_operation_guard(app))
      permit.emplace(std::move(*taken));
    else
      reason = "busy";
  }
  if (!reason.empty()) {
    // Compared with the reason in the snapshot, so two attempts in a row blocked by "vm_running"
    // log one line.
    if (reason != state.blocked)
      app_log("INFO", "update", "新版本 " + state.version + " 已下好，暂不静默安装：" + reason);
    set_update_blocked(app, reason);
    co_return;
  }
  if (auto st = co_await apply_update(app, *file, state.version, UpdateMode::Background, state.sha256); !st) {
    app_log("WARN", "update", "静默安装没能开始：" + st.error().page_text());
    // A file that failed its check is gone and will be fetched again: that is no
    // reason to stop installing this version silently.
    if (update_state_snapshot().phase != "ready") co_return;
    // Reads the record first and changes one field, so the others survive the write. From then on
    // silent_block_reason and install_update_at_quit refuse this version; a newer one is
    // unaffected.
    co_await on_blocking([&] {
      auto record = read_update_status();
      record.silent_failed = state.version;
      write_update_status(record);
    });
    record_silent_failure(app, st.error());
    co_return;
  }
  app_log("INFO", "update",
          std::string(kClientVersion) + " → " + state.version +
              "：没有虚拟机在运行、用户不在看，后台静默安装，装完自动重新打开");
  emit_update_applying(app, state.version);
  permit.reset();
  co_await sleep_for(400ms);
  exit_app(app, 0);
}

Task<bool> is_main_window_watched(App& app) {
  using namespace asio::experimental::awaitable_operators;
  // Shared by this task and the posted function, which may run after the wait has given up; the
  // shared_ptr keeps it alive for whichever ends last.
  struct Answer {
    Signal done;
    std::atomic<bool> watched{false};
  };
  auto answer = std::make_shared<Answer>();
  app.host.post([&app, answer] {
    if (auto* w = app.host.window("main"))
      answer->watched.store(w->is_visible() && !w->is_minimized() && w->is_focused(), std::memory_order_release);
    // Set without a window too, so that case answers false at once instead of using up the limit.
    // It follows the store, so a waiter that sees the signal also sees the answer.
    answer->done.set();
  });
  // The main thread answers at once while the shell runs; one that has stopped
  // running posted functions leaves nothing to watch. A real-time limit: this is
  // no wait of the update's own.
  asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(10));
  co_await (answer->done.wait() || limit.async_wait(asio::use_awaitable));
  co_return answer->done.is_set() && answer->watched.load(std::memory_order_acquire);
}

Task<void> update_check_loop(App& app) {
  co_await sleep_for(20s);
  for (;;) {
    co_await auto_update_check(app);
    // The pause starts when the check has ended: after a check of 90 s, the next one starts 690 s
    // after the previous start.
    co_await sleep_for(600s);
  }
}

Task<void> idle_update_task(App& app, std::uint64_t activity) {
  co_await sleep_for(60s);
  // Gaining and losing focus both raise the counter. If this loss made it 5 and the user came
  // back, it is 6 and the task ends. After several losses in a row, the tasks of the earlier ones
  // end here too.
  if (process_flags().activity_counter.load(std::memory_order_acquire) != activity) co_return;
  if (co_await is_main_window_watched(app)) co_return;
  // The focus test was just made above, so it is skipped here.
  co_await install_ready_update(app, true);
}

// Needs a ready file, no recorded silent failure of this version and the right to replace the app;
// VMs and focus are not looked at. A failure to start is logged but not recorded as a silent
// failure, and the function returns to its caller instead of exiting the client.
Task<void> install_update_at_quit(App& app) {
  auto state = update_state_snapshot();
  if (state.phase != "ready" || installing()) co_return;
  auto file = update_dmg_path(state.version);
  if (!file || !file_exists(*file)) co_return;
  auto record = co_await on_blocking(read_update_status);
  if (record.silent_failed == state.version || !co_await on_blocking(can_replace_app)) co_return;
  if (auto st = co_await apply_update(app, *file, state.version, UpdateMode::OnExit, state.sha256); !st)
    app_log("WARN", "update", "退出时安装更新没能开始：" + st.error().page_text());
  else
    app_log("INFO", "update", std::string(kClientVersion) + " → " + state.version + "：退出时静默安装");
}

Task<Result<json>> check_client_update_command(App& app, const CommandArgs&) {
  auto session = co_await api_session(app.state.session);
  // No session, a failed manifest and no newer release all give the page null; the failed manifest
  // also leaves a log line.
  if (!session) co_return json(nullptr);
  auto manifest = co_await get_manifest(**session);
  if (!manifest) {
    app_log("WARN", "update", "检查客户端更新失败：" + manifest.error().page_text());
    co_return json(nullptr);
  }
  auto info = newer_client_update(*manifest);
  if (!info) co_return json(nullptr);
  // Runs as its own task, so the page gets its answer without waiting for the download. If a check
  // is already running, the new one ends at once.
  spawn_task("auto_update_check", auto_update_check(app));
  co_return json(ser_update_info(*info));
}

Task<Result<json>> install_client_update_command(App& app, const CommandArgs&) {
  // Held until the command returns, so the guard covers the download and the hand-over. A refusal
  // goes back to the page before any network request.
  auto permit = take_operation_guard(app);
  if (!permit) co_return fail(std::move(permit.error()));
  if (auto st = co_await interactive_install(app); !st) {
    app_log("ERROR", "update", st.error().page_text());
    co_return fail(std::move(st.error()));
  }
  co_return json(nullptr);
}

}  // namespace velto
