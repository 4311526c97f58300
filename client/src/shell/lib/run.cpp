#include "shell/lib/run.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <csignal>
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

constexpr std::array<int, 2> kExitSignals{SIGINT, SIGTERM};

// A held signal that reached a thread which had it unblocked all the same.
constinit std::atomic<bool> g_recorded_int{false}, g_recorded_term{false};

std::atomic<bool>& recorded(int sig) { return sig == SIGINT ? g_recorded_int : g_recorded_term; }

void record_exit_signal(int sig) { recorded(sig).store(true, std::memory_order_relaxed); }

sigset_t exit_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kExitSignals) sigaddset(&set, sig);
  return set;
}

// A handler rather than SIG_IGN: children inherit an ignored signal, but not a handler.
void catch_exit_signals() {
  struct sigaction sa{};
  sa.sa_handler = record_exit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kExitSignals) ::sigaction(sig, &sa, nullptr);
}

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

void hold_exit_signals() {
  auto set = exit_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  catch_exit_signals();
}

void release_exit_signals() {
  // The shell's own handlers replaced ours when its loop began to listen; a held
  // signal is delivered to them before this returns.
  auto set = exit_signal_set();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  for (int sig : kExitSignals)
    if (recorded(sig).exchange(false)) ::raise(sig);
}

void absorb_exit_signals() {
  auto set = exit_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  catch_exit_signals();
}

void single_instance_callback(App& app) {
  app_log("INFO", "app", "再次打开了客户端：不新开，调出已在运行的窗口");
  focus_main_window(app);
}

void run(int argc, char** argv, platform::ShellFactory make_shell) {
  keep_libraries_through_exit();
  std::vector<std::string> args(argv, argv + argc);
  // Helper mode has no event loop to hand a signal to: it holds none.
  if (auto code = run_helper_mode(args)) std::exit(*code);
  hold_exit_signals();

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
      .setup =
          [app] {
            // Runs once the loop turns, when the shell's signal handlers are in place.
            app->host.post(release_exit_signals);
            setup(*app);
          },
      .single_instance = [app] { single_instance_callback(*app); },
      .invoke = [app](platform::InvokeMessage& msg) { return invoke_handler(*app, msg); },
      .menu = [app](std::string_view id) { on_menu_event(*app, id); },
      .window_event = [app](std::string_view label,
                            platform::WindowEvent event) { return on_window_event(*app, label, event); },
      .run_event =
          [app](const platform::RunEvent& event) {
            // The shell stops listening for signals as its loop ends, before the exit's
            // clean-up: from the moment the exit is let through, they are absorbed.
            const bool exit = event.kind == platform::RunEvent::Kind::Exit;
            if (exit) absorb_exit_signals();
            const bool prevent = on_run_event(*app, event);
            if (!exit && !prevent) absorb_exit_signals();
            return prevent;
          },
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
