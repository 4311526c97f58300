/*
 * Answers the page's requests to the shell itself: logs, close behaviour, cancelling, hiding and
 * quitting. Settings and the install ID are read through on_blocking, keeping file access off the
 * calling thread, while the plain Result commands answer directly.
 */
#include "shell/lib/shell_commands.hpp"

#include "app/app_state.hpp"
#include "hostproxy/hostproxy.hpp"
#include "shell/lib/windows.hpp"
#include "updates/autoupdate/check.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/state.hpp"

namespace velto {

Result<json> builtin_tips_command(App&, const CommandArgs&) { return json(builtin_tips_text()); }

Result<json> cancel_task_command(App&, const CommandArgs&) {
  // Only raises a flag; the running operation has to notice it, and nothing here waits for that.
  process_flags().cancel_requested.store(true, std::memory_order_release);
  app_log("INFO", "task", "用户取消了当前操作");
  return json(nullptr);
}

Task<Result<json>> close_action_command(App&, const CommandArgs&) {
  co_return json(co_await on_blocking([] { return load_hostproxy_settings().close; }));
}

Task<Result<json>> set_close_action_command(App&, const CommandArgs& args) {
  auto action = args.text("action");
  // Capturing the local by reference works because the coroutine stays suspended, with its frame
  // alive, until the blocking call is done.
  co_await on_blocking([&] {
    update_hostproxy_settings(
        [&](HostProxySettings& s) { s.close = action == "tray" || action == "quit" ? action : ""; });
  });
  co_return json(nullptr);
}

Result<json> get_logs_command(App&, const CommandArgs& args) {
  auto limit = args.opt_count("limit").value_or(200);
  json out = json::array();
  for (const auto& e : log_snapshot(limit)) out.push_back(e.to_json());
  return out;
}

Result<json> hide_to_tray_command(App& app, const CommandArgs&) {
  if (auto* w = app.host.window("main")) {
    w->hide();
    app_log("INFO", "app", "窗口已隐藏到托盘");
  }
  return json(nullptr);
}

Task<Result<json>> install_id_command(App&, const CommandArgs&) {
  co_return json(co_await on_blocking(install_id_value));
}

Task<Result<json>> quit_app_command(App& app, const CommandArgs&) {
  app_log("INFO", "app", "用户确认退出客户端");
  // Awaited before the exit, which would otherwise cut the install short.
  co_await install_update_at_quit(app);
  exit_app(app, 0);
  co_return json(nullptr);
}

Task<Result<json>> show_main_window_command(App& app, const CommandArgs&) {
  // Resolves once the request is queued, possibly before the window appears.
  app.host.post([&app] { focus_main_window(app); });
  co_return json(nullptr);
}

}  // namespace velto
