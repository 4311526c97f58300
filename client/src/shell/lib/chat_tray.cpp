#include "shell/lib/chat_tray.hpp"

#include "platform/main_thread.hpp"
#include "shell/lib/windows.hpp"

namespace velto {

std::string chat_tray_tooltip(std::uint32_t waiting) {
  return waiting == 0 ? "VELTO" : "VELTO · " + std::to_string(waiting) + " 个会话等待确认";
}

Task<Result<json>> chat_badge_command(App& app, const CommandArgs& args) {
  const std::uint32_t n = args.u32("n");
  auto menu = update_tray_menu(args.pairs("items"));
  // Windows and the tray belong to the shell's thread; what fails there is let be.
  co_await platform::ask_main_thread(app.host, [&app, n, menu = std::move(menu)] {
    if (app.host.window("main")) app.host.set_badge(n);
    (void)app.host.set_tray_menu("main", menu);
    app.host.set_tray_tooltip("main", chat_tray_tooltip(n));
    return true;
  });
  co_return json(nullptr);
}

}  // namespace velto
