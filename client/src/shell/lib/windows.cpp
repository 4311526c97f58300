#include "shell/lib/windows.hpp"

#include <algorithm>

#include "app/app_state.hpp"
#include "hostproxy/hostproxy.hpp"
#include "network/hostcore/registry.hpp"
#include "updates/autoupdate/check.hpp"
#include "updates/autoupdate/status.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace velto {

namespace {

constexpr std::int64_t kConfirmSeconds = 7;
constexpr std::string_view kChatPrefix = "chat:";
constexpr std::size_t kTraySessionsMax = 6;

// True when `now` is no more than 7 s after the last request; a clock that went
// backwards counts as within.
bool within_confirm_window(std::int64_t now) {
  return now - process_flags().last_quit_request.load(std::memory_order_acquire) <= kConfirmSeconds;
}

// Where an exit request came from, as the log tells it.
std::string exit_request_text(const std::optional<int>& code) {
  if (code) return "收到退出请求（客户端自己要求退出，退出码 " + std::to_string(*code) + "）";
  return "收到退出请求（来自系统或桌面，不是客户端自己要求的）";
}

// A close of the main window under the stored close action: hide it for the tray
// action, otherwise ask the page, unless this is the second request within the
// confirmation window. Main thread.
void close_main_window(App& app, std::string_view action) {
  auto* window = app.host.window("main");
  if (!window) return;
  if (action == "tray") {
    window->hide();
    return;
  }
  auto now = now_unix_secs();
  if (within_confirm_window(now)) {
    process_flags().last_quit_request.store(0, std::memory_order_release);
    window->hide();
    return;
  }
  process_flags().last_quit_request.store(now, std::memory_order_release);
  emit_app_event(app, action.empty() ? "confirm-close" : "confirm-quit");
}

// A window lost the focus: when a downloaded update waits, it may be installed once
// the client has stayed idle long enough.
void on_focus_lost(App& app) {
  auto snapshot = process_flags().activity_counter.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (update_state_snapshot().phase == "ready") spawn_task("idle_update_task", idle_update_task(app, snapshot));
}

bool on_exit_requested(App& app, const std::optional<int>& code) {
  app_log("INFO", "app", exit_request_text(code));
  if (code) return false;
  auto now = now_unix_secs();
  if (within_confirm_window(now)) return false;
  process_flags().last_quit_request.store(now, std::memory_order_release);
  emit_app_event(app, "confirm-quit");
  return true;
}

// How long the exit waits for the client's tasks to end once cancelled.
constexpr auto kTasksEndBound = 10s;

// Blocks the main thread until the client's tasks have ended (or the bound has
// passed), the system proxy is back and the cores are gone. The tasks go first, so
// that none starts a core or sets the proxy after that was undone; the last line
// closes the log, so that nothing still running can add a line after it.
void clean_up_at_exit(App& app) {
  end_spawned_tasks(kTasksEndBound);
  restore_system_proxy();
  block_on(end_proxy_core(app));
  block_on(stop_all_cores(app.state.cores));
  app_log_last("INFO", "app", "客户端退出");
}

}  // namespace

Task<void> handle_main_close(App& app) {
  app_log("INFO", "app", "窗口「main」收到关闭请求（点了关闭按钮或按了 Cmd/Ctrl+W）");
  auto action = co_await on_blocking([] { return load_hostproxy_settings().close; });
  app.host.post([&app, action = std::move(action)] { close_main_window(app, action); });
}

void focus_main_window(App& app) {
  auto* w = app.host.window("main");
  if (!w) return;
  w->show();
  w->unminimize();
  w->set_focus();
}

void confirm_quit(App& app) {
  auto now = now_unix_secs();
  if (within_confirm_window(now)) {
    app_log("INFO", "app", "短时间内再次要求退出，直接退出");
    exit_app(app, 0);
    return;
  }
  process_flags().last_quit_request.store(now, std::memory_order_release);
  emit_app_event(app, "confirm-quit");
}

void on_menu_event(App& app, std::string_view id) {
  if (id != "quit-confirm") return;
  focus_main_window(app);
  app_log("INFO", "app", "菜单：退出（" + platform::shortcut_label(kQuitShortcut) + "）");
  confirm_quit(app);
}

bool on_window_event(App& app, std::string_view label, platform::WindowEvent event) {
  switch (event) {
    case platform::WindowEvent::CloseRequested:
      // The main window is hidden, never destroyed.
      if (label != "main" || !app.host.window("main")) return false;
      spawn_task("handle_main_close", handle_main_close(app));
      return true;
    case platform::WindowEvent::Focused:
      process_flags().activity_counter.fetch_add(1, std::memory_order_acq_rel);
      return false;
    case platform::WindowEvent::Unfocused:
      on_focus_lost(app);
      return false;
  }
  return false;
}

bool on_run_event(App& app, const platform::RunEvent& event) {
  switch (event.kind) {
    case platform::RunEvent::Kind::ExitRequested:
      return on_exit_requested(app, event.code);
    case platform::RunEvent::Kind::Exit:
      clean_up_at_exit(app);
      return false;
  }
  return false;
}

void on_tray_menu(App& app, std::string_view id) {
  if (id == "tray-show") {
    focus_main_window(app);
  } else if (id == "tray-quit") {
    app_log("INFO", "app", "托盘菜单：退出");
    focus_main_window(app);
    confirm_quit(app);
  } else if (id.starts_with(kChatPrefix)) {
    focus_main_window(app);
    emit_event(app, "chat-open", json(id.substr(kChatPrefix.size())));
  }
}

void on_tray_icon(App& app, const platform::TrayIconEvent& event) {
  if (event.button == platform::TrayIconEvent::Button::Left && event.released) focus_main_window(app);
}

std::vector<platform::MenuItem> update_tray_menu(std::span<const std::pair<std::string, std::string>> sessions) {
  std::vector<platform::MenuItem> menu;
  for (const auto& [key, label] : sessions.first(std::min<std::size_t>(sessions.size(), kTraySessionsMax)))
    menu.push_back(platform::MenuItem::custom(std::string(kChatPrefix) + key, label));
  if (!menu.empty()) menu.push_back(platform::MenuItem::separator());
  menu.push_back(platform::MenuItem::custom("tray-show", "打开 VELTO"));
  menu.push_back(platform::MenuItem::custom("tray-quit", "退出"));
  return menu;
}

}  // namespace velto
