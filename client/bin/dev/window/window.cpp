// velto-window-dev window: the window shell on the display of DISPLAY, under an
// application id of its own, with its main window on an empty page. Reads "call NAME
// JSON" lines from standard input until its end, runs each through the real
// dispatcher without waiting for the previous one, and prints every page event and
// answer as `velto-dev call` does. Ends once input has ended and every call has
// answered.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "app/app_state.hpp"
#include "dev_command.hpp"
#include "platform/linux/gtk/shell.hpp"
#include "shell/commands.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

namespace velto::dev {
namespace {

// The shell with every page event printed on its way to the (empty) page.
class PrintingHost final : public platform::Host {
 public:
  explicit PrintingHost(platform::DesktopShell& shell) : shell_(shell) {}
  void emit(std::string_view event, const json& payload) override {
    print_line(platform::event_json_text(event, payload));
    shell_.emit(event, payload);
  }
  void post(std::function<void()> fn) override { shell_.post(std::move(fn)); }
  void exit(int code) override { shell_.exit(code); }
  platform::Window* window(std::string_view label) override { return shell_.window(label); }
  Status set_app_menu(const std::vector<platform::Submenu>& menu) override { return shell_.set_app_menu(menu); }
  Status add_tray(const platform::TraySpec& tray) override { return shell_.add_tray(tray); }
  void add_activation_observer(std::function<void()> fn) override { shell_.add_activation_observer(std::move(fn)); }
  Status open_outside_page(const platform::OutsidePage& page, platform::OutsidePageHandlers handlers) override {
    return shell_.open_outside_page(page, std::move(handlers));
  }
  void close_window(std::string_view label) override { shell_.close_window(label); }

 private:
  platform::DesktopShell& shell_;
};

struct Calls {
  std::atomic<int> open{0};
  std::atomic<bool> input_ended{false};
};

// Main thread: the end of input with no call left open ends the event loop.
void exit_when_done(App& app, Calls& calls) {
  if (calls.input_ended.load() && calls.open.load() == 0) app.host.exit(0);
}

void read_calls(App& app, Calls& calls) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    std::string_view rest(line);
    if (!rest.starts_with("call ")) {
      print_line(platform::to_json_text(json{{"error", "expected: call NAME JSON"}}));
      continue;
    }
    rest.remove_prefix(5);
    auto blank = rest.find(' ');
    std::string name(rest.substr(0, blank));
    std::string args = blank == std::string_view::npos ? "{}" : std::string(rest.substr(blank + 1));
    ++calls.open;
    app.host.post([&app, &calls, name = std::move(name), args = std::move(args)] {
      platform::InvokeMessage msg{name, platform::payload_from_text(args), platform::Reply([&app, &calls](auto a) {
                                    print_line(answer_line(a));
                                    app.host.post([&app, &calls] {
                                      --calls.open;
                                      exit_when_done(app, calls);
                                    });
                                  })};
      if (!invoke_handler(app, msg)) msg.reply.reject(platform::unknown_command_text(msg.name));
    });
  }
  calls.input_ended = true;
  app.host.post([&app, &calls] { exit_when_done(app, calls); });
}

int window(Args args) {
  if (!args.empty()) return usage_error("window");
  // A folder of its own that nobody else can have made or named beforehand.
  std::string pattern = (std::filesystem::temp_directory_path() / "velto-dev-window-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("velto-dev window: temporary folder");
    return 1;
  }
  const std::filesystem::path page_dir = pattern;
  std::filesystem::create_directories(page_dir / "web");
  std::ofstream(page_dir / "blank.html") << "<!doctype html><meta charset=\"utf-8\"><title>velto-dev</title>\n";
  platform::ShellConfig config;
  config.app_id = "app.velto.DevWindow";
  config.title = "velto-dev";
  config.width = 640;
  config.height = 480;
  config.ui_dir = page_dir;
  config.page = "blank.html";
  config.web_data_dir = page_dir / "web";
  auto shell = platform::make_gtk_shell(config);
  // Tasks and shell callbacks hold references to these until the process ends.
  auto* host = new PrintingHost(*shell);
  auto* app = new App(*host);
  auto* calls = new Calls;
  set_log_sink([app](const LogEntry& e) { emit_event(*app, "log", e.to_json()); });
  (void)ensure_dir(std::filesystem::path(log_file_path()).parent_path());
  platform::ShellHandlers handlers{
      .setup = [app, calls] { std::thread([app, calls] { read_calls(*app, *calls); }).detach(); },
  };
  int code = shell->run(std::move(handlers));
  set_log_sink(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(page_dir, ec);
  std::fflush(nullptr);
  std::_Exit(code);
}

DevRegistrar reg{{"window",
                  "window  the window shell on DISPLAY; reads 'call NAME JSON' lines and prints events and answers",
                  window}};

}  // namespace
}  // namespace velto::dev
