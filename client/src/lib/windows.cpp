/*
 * Brings the main window forward and either passes a quit request to the page or, when it soon
 * follows another, exits at once.
 */
#include "lib/windows.hpp"

#include <chrono>

#include "lib/app.hpp"
#include "logbuf.hpp"

namespace velto {

std::atomic<std::int64_t> g_last_quit_request{0};

void focus_main_window(App& app) {
  auto* w = app.host.window("main");
  if (!w) return;
  w->show();
  w->unminimize();
  w->set_focus();
}

std::int64_t now_unix_secs() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::max<std::int64_t>(0, secs.count());
}

void confirm_quit(App& app) {
  auto now = now_unix_secs();
  // After a request at 100, one at 107 still exits, while one at 108 asks the page again.
  if (now - g_last_quit_request.load(std::memory_order_acquire) <= 7) {
    app_log("INFO", "app", "短时间内再次要求退出，直接退出");
    exit_app(app, 0);
    return;
  }
  g_last_quit_request.store(now, std::memory_order_release);
  emit_app_event(app, "confirm-quit");
}

void on_menu_event(App& app, std::string_view id) {
  if (id != "quit-confirm") return;
  // Comes first so that the page's question can be seen.
  focus_main_window(app);
  app_log("INFO", "app", "菜单：退出（Cmd+Q）");
  confirm_quit(app);
}

}  // namespace velto
