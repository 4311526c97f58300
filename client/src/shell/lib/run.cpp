#include "shell/lib/run.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/app_state.hpp"
#include "chat/drops.hpp"
#include "hostproxy/hostproxy.hpp"
#include "hostproxy/tun.hpp"
#include "platform/ui_assets.hpp"
#include "shell/commands.hpp"
#include "shell/lib/panic.hpp"
#include "shell/lib/setup.hpp"
#include "shell/lib/windows.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"

namespace velto {

std::optional<std::uint16_t> parse_helper_port(std::string_view text) {
  auto value = parse_unsigned(text, 65535);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

namespace {

bool usable_core_path(const std::filesystem::path& core) {
  std::error_code ec;
  return core.is_absolute() && core.filename() == "velto-core" && std::filesystem::is_regular_file(core, ec);
}

}  // namespace

StartMode read_start_mode(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1] != "--tun-helper") return NotHelper{};
  if (args.size() < 3) return 2;
  auto port = parse_helper_port(args[2]);
  if (args.size() < 5 || !port) return 2;
  std::filesystem::path core(args[4]);
  if (!usable_core_path(core)) {
    std::fputs("bad core\n", stderr);
    return 1;
  }
  return HelperArgs{*port, args[3], core};
}

std::optional<int> run_helper_mode(const std::vector<std::string>& args) {
  auto mode = read_start_mode(args);
  if (const auto* code = std::get_if<int>(&mode)) return *code;
  if (const auto* helper = std::get_if<HelperArgs>(&mode))
    return run_tun_helper(helper->port, helper->token_file, helper->core);
  return std::nullopt;
}

bool names_own_proxy(std::string_view value, std::string_view own_proxy) {
  if (utf8_lossy(value) != value) return false;
  while (value.ends_with('/')) value.remove_suffix(1);
  return value == own_proxy;
}

void clean_proxy_env() {
  auto own = "http://127.0.0.1:" + std::to_string(load_hostproxy_settings().effective_port());
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
    const char* value = std::getenv(name);
    if (value && names_own_proxy(value, own)) ::unsetenv(name);
  }
}

platform::ShellConfig main_shell_config() {
  platform::ShellConfig c;
  c.app_id = "app.velto.Client";
  c.title = "VELTO";
  c.width = 1080;
  c.height = 840;
  c.min_width = kMainMinWidth;
  c.min_height = kMainMinHeight;
  if (auto res = platform::resource_dir()) {
    c.ui_dir = *res / "ui";
    c.icon = *res / "icons" / "velto.png";
  }
  c.page = "index.html";
  c.web_data_dir = data_dir() / "webview";
  c.theme_file = data_dir() / "window-theme";
  // The page's background (--ivory) in each theme.
  c.background_light = "#FAF9F5";
  c.background_dark = "#1F1E1D";
  return c;
}

void single_instance_callback(App& app) {
  app_log("INFO", "app", "再次打开了客户端：不新开，调出已在运行的窗口");
  focus_main_window(app);
}

void run(int argc, char** argv, platform::ShellFactory make_shell) {
  keep_libraries_through_exit();
  std::vector<std::string> args(argv, argv + argc);
  if (auto code = run_helper_mode(args)) std::exit(*code);

  install_panic_hook();
  raise_descriptor_limit();
  clean_proxy_env();
  auto shell = make_shell(main_shell_config());
  if (!shell) {
    std::fputs("error while building Corvane\n", stderr);
    std::exit(101);
  }
  // Lives until the process ends: tasks and shell callbacks hold references to it.
  auto* app = new App(*shell);
  platform::ShellHandlers handlers{
      .setup = [app] { setup(*app); },
      .single_instance = [app] { single_instance_callback(*app); },
      .invoke = [app](platform::InvokeMessage& msg) { return invoke_handler(*app, msg); },
      .menu = [app](std::string_view id) { on_menu_event(*app, id); },
      .window_event = [app](std::string_view label,
                            platform::WindowEvent event) { return on_window_event(*app, label, event); },
      .run_event = [app](const platform::RunEvent& event) { return on_run_event(*app, event); },
      .tray_menu = [app](std::string_view id) { on_tray_menu(*app, id); },
      .tray_icon = [app](const platform::TrayIconEvent& event) { on_tray_icon(*app, event); },
      .file_drop = [app](std::string_view type,
                         std::vector<std::string> paths) { report_file_drop(*app, type, std::move(paths)); },
  };
  int code = shell->run(std::move(handlers));
  set_log_sink(nullptr);
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace velto
