/*
 * Brings the client from a bare window to full operation. setup first directs log entries to the
 * page, then does the window, menu, tray and update-report steps in turn on the calling thread,
 * and last spawns the long-running tasks without waiting for them. Tasks that need the window post
 * their work to the shell's thread, and they keep references to App, which therefore has to
 * outlive them.
 */
#include "shell/lib/setup.hpp"

#include <algorithm>

#include "app/app_state.hpp"
#include "clipbridge/clipbridge.hpp"
#include "desktop/fusion_session.hpp"
#include "desktop/lantunnel.hpp"
#include "hostlink/hostx/link.hpp"
#include "hostproxy/hostproxy.hpp"
#include "network/netwatch.hpp"
#include "shell/lib/run.hpp"
#include "shell/lib/windows.hpp"
#include "updates/autoupdate/check.hpp"
#include "updates/autoupdate/installer.hpp"
#include "updates/autoupdate/manifest.hpp"
#include "updates/autoupdate/status.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "vm/restore.hpp"

namespace velto {

namespace {

using platform::MenuItem;
using platform::StandardItem;

// Passed through scaled() before use, so the real interval is whatever that returns.
constexpr auto kPollTickPeriod = 600s;

void set_menu(App& app) {
  if (auto r = app.host.set_app_menu(app_menu()); !r)
    app_log("WARN", "app", "设置应用菜单失败：" + r.error().full_text());
}

// The ID "main" is also the one chat_badge_command uses to replace this item's menu and tooltip.
// The menu starts without chat entries.
void add_tray(App& app) {
  platform::TraySpec tray{.id = "main", .tooltip = "VELTO", .menu = update_tray_menu({})};
  if (auto r = app.host.add_tray(tray); !r) app_log("WARN", "app", "创建托盘图标失败：" + r.error().full_text());
}

}  // namespace

// Quit is a custom item rather than a system one, so choosing it arrives at the shell's menu
// handler as "quit-confirm" instead of ending the application directly.
std::vector<platform::Submenu> app_menu() {
  return {
      {"VELTO",
       {MenuItem::system(StandardItem::Hide), MenuItem::system(StandardItem::HideOthers),
        MenuItem::system(StandardItem::ShowAll), MenuItem::separator(),
        MenuItem::custom("quit-confirm", "退出 VELTO", std::string(kQuitShortcut))}},
      {"编辑",
       {MenuItem::system(StandardItem::Undo), MenuItem::system(StandardItem::Redo), MenuItem::separator(),
        MenuItem::system(StandardItem::Cut), MenuItem::system(StandardItem::Copy),
        MenuItem::system(StandardItem::Paste), MenuItem::system(StandardItem::SelectAll)}},
      {"窗口", {MenuItem::system(StandardItem::Minimize), MenuItem::system(StandardItem::CloseWindow)}},
  };
}

// The excess is measured on the outer size but taken off the inner one, since only the latter can
// be set and the frame keeps its thickness. With a work area 800 high the limit is 760: an outer
// height of 900 is 140 too much, and an inner height of 870 becomes 730. The minimum is in logical
// pixels, so the monitor's scale converts it, and it wins over the limit on a very small screen.
std::optional<platform::Size> fitted_inner_size(platform::Size outer, platform::Size inner,
                                                const platform::MonitorArea& monitor) {
  // Widened to long long so that the multiplication by 95 cannot overflow.
  auto limit = [](int side) { return static_cast<int>(static_cast<long long>(side) * 95 / 100); };
  int excess_w = std::max(0, outer.width - limit(monitor.work_area.width));
  int excess_h = std::max(0, outer.height - limit(monitor.work_area.height));
  if (excess_w == 0 && excess_h == 0) return std::nullopt;
  auto shrink = [&](int side, int excess, int minimum) {
    return std::max(std::max(0, side - excess), static_cast<int>(monitor.scale * minimum));
  };
  return platform::Size{shrink(inner.width, excess_w, kMainMinWidth), shrink(inner.height, excess_h, kMainMinHeight)};
}

void fit_main_window(App& app) {
  auto* w = app.host.window("main");
  if (!w) return;
  w->set_title("VELTO");
  auto monitor = w->monitor();
  auto outer = w->outer_size();
  auto inner = w->inner_size();
  if (!monitor || !outer || !inner) return;
  auto size = fitted_inner_size(*outer, *inner, *monitor);
  if (!size) return;
  w->set_inner_size(*size);
  w->center();
}

void report_last_update(App& app) {
  auto record = read_update_status();
  // Taking the marker out of the record means the write below stores it without one, so each
  // install is reported at a single start.
  auto pending = std::exchange(record.pending, std::nullopt);
  std::string just_updated, last_failed;
  // A target still newer than the running version shows that the install did not take effect:
  // after an update from 1.2 to 1.3, a client that is still 1.2 ends up here.
  if (pending && is_newer_version(pending->to)) {
    app_log("WARN", "update",
            "上次从 " + pending->from + " 更新到 " + pending->to + " 没有成功（现在还是 " VELTO_CLIENT_VERSION "）");
    if (pending->silent) record.silent_failed = pending->to;
    last_failed = pending->to;
  } else if (pending) {
    just_updated = pending->to;
  }
  // A version whose silent install failed is forgotten only once it is no longer
  // newer: an install of another version taking effect does not make it safe to retry.
  if (!record.silent_failed.empty() && !is_newer_version(record.silent_failed)) record.silent_failed.clear();
  if (pending) write_update_status(record);
  if (!just_updated.empty()) {
    app_log("INFO", "update", "已更新到 " + just_updated);
    cleanup_update_cache(std::nullopt);
  }
  // Both fields are assigned even when empty, which stands for nothing to report.
  change_update_state(app, [&](ClientUpdateState& s) {
    s.just_updated = just_updated;
    s.last_failed = last_failed;
  });
}

// Window calls belong to the shell's thread, so the check is posted there and sees the window's
// state at the moment it runs. The task ends without waiting for it.
Task<void> reactivate_task(App& app) {
  app.host.post([&app] {
    auto* w = app.host.window("main");
    if (!w || !w->is_minimized()) return;
    app_log("INFO", "app", "切回客户端：还原最小化的主窗口");
    focus_main_window(app);
  });
  co_return;
}

// A fixed schedule from the start: a late tick is followed by the next one on time.
Task<void> poll_tick_task(App& app) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Deadlines are added up from this point rather than from each wake-up: with a 600 s period, a
  // tick handled at 605 s leaves the next one due at 1200 s.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += scaled(kPollTickPeriod);
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    emit_app_event(app, "poll-tick");
  }
}

// The steps run strictly in order; an exception from the first ends the task before the VMs'
// network is touched.
Task<void> startup_restore_task(App& app) {
  co_await on_blocking(restore_system_proxy);
  co_await restore_after_login(app);
}

void setup(App& app) {
  // Installed before anything is logged here, so that the start-up entries below are emitted as
  // "log" events too.
  set_log_sink([&app](const LogEntry& e) { emit_event(app, "log", e.to_json()); });
  rotate_log_file();
  app_log("INFO", "app", "VELTO " VELTO_CLIENT_VERSION " 已启动");
  spawn_task("remove_stale_temporaries", on_blocking([] { remove_stale_temporaries(data_dir()); }));
  spawn_task("remove_leftover_password_files", on_blocking([] { remove_leftover_password_files(); }));
  set_menu(app);
  app.host.add_activation_observer([&app] { spawn_task("reactivate_task", reactivate_task(app)); });
  fit_main_window(app);
  add_tray(app);
  // Comes before the update loop is spawned, so the previous install's marker is read before a new
  // check can begin.
  report_last_update(app);
  spawn_task("update_check_loop", update_check_loop(app));
  spawn_task("proxy_watch_task", proxy_watch_task(app));
  spawn_task("startup_restore_task", startup_restore_task(app));
  spawn_task("net_watch_task", net_watch_task(app));
  spawn_task("start_host_links", start_host_links());
  spawn_task("start_lan_tunnels", start_lan_tunnels());
  spawn_task("poll_tick_task", poll_tick_task(app));
  start_clip_bridge(app.host);
}

}  // namespace velto
