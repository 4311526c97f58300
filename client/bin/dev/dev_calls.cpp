// velto-dev calls: a page's session of commands without a window. Reads lines until
// the end of its input:
//   call NAME JSON     runs the command through the dispatcher and prints its answer
//                      as velto-dev call does; one call at a time, in order
//   drop PATH<TAB>...  plays the shell's report of files dropped on the window
// Every page event but "log" is printed as {"event":…,"payload":…} as it is sent,
// also between calls, and never in the middle of another line.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "chat/drops.hpp"
#include "dev_command.hpp"
#include "network/hostcore/registry.hpp"
#include "platform/headless.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace velto::dev {
namespace {

constexpr std::string_view kUsage = "calls   read 'call NAME JSON' and 'drop PATH<TAB>...' lines from standard input";

std::vector<std::string> split_tabs(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const auto tab = text.find('\t');
    if (!text.substr(0, tab).empty()) out.emplace_back(text.substr(0, tab));
    if (tab == std::string_view::npos) break;
    text.remove_prefix(tab + 1);
  }
  return out;
}

int calls(Args args) {
  if (!args.empty()) return usage_error(kUsage);
  platform::HeadlessHost host([](std::string_view event, const json& payload) {
    if (event != "log") print_line(platform::event_json_text(event, payload));
  });
  auto* app = new App(host);  // tasks may outlive this function; the process ends right after
  set_log_sink([app](const LogEntry& e) { emit_event(*app, "log", e.to_json()); });
  (void)ensure_dir(std::filesystem::path(log_file_path()).parent_path());

  int status = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("call ")) {
      std::string_view rest = std::string_view(line).substr(5);
      const auto space = rest.find(' ');
      const std::string name(rest.substr(0, space));
      const std::string json_args = space == std::string_view::npos ? "{}" : std::string(rest.substr(space + 1));
      const auto answer = dispatch_call(*app, host, name, json_args);
      print_line(answer_line(answer));
      if (!answer.ok) status = 1;
    } else if (line.starts_with("drop ")) {
      report_file_drop(*app, "drop", split_tabs(std::string_view(line).substr(5)));
    } else if (!line.empty()) {
      print_line(platform::to_json_text(json{{"error", "not a call or a drop: " + line}}));
      status = 1;
    }
  }
  block_on(stop_all_cores(app->state.cores));
  set_log_sink(nullptr);
  std::fflush(nullptr);
  std::_Exit(status);
}

const DevRegistrar kCalls{{"calls", std::string(kUsage), calls}};

}  // namespace
}  // namespace velto::dev
