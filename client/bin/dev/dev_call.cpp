// velto-dev call: runs one IPC command through the real dispatcher, as the page
// would, and prints every page event as a JSON line while it runs, then the answer.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "app_state.hpp"
#include "commands.hpp"
#include "dev_command.hpp"
#include "logbuf.hpp"
#include "platform/headless.hpp"
#include "util/files.hpp"

namespace velto::dev {
namespace {

void print_line(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int call(Args args) {
  if (args.empty() || args.size() > 2) return usage_error("call <command> ['<json arguments>']");
  platform::HeadlessHost host(
      [](std::string_view event, const json& payload) { print_line(platform::event_json_text(event, payload)); });
  auto* app = new App(host);  // tasks may outlive this function; the process ends right after
  set_log_sink([app](const LogEntry& e) { emit_event(*app, "log", e.to_json()); });
  (void)ensure_dir(std::filesystem::path(log_file_path()).parent_path());  // as the client's start-up does

  std::optional<std::pair<bool, std::string>> outcome;  // main thread only
  platform::InvokeMessage msg{args[0], args.size() > 1 ? platform::payload_from_text(args[1]) : json::object(),
                              platform::Reply([&](bool ok, std::string text) {
                                host.post([&, ok, text = std::move(text)] {
                                  outcome.emplace(ok, text);
                                  host.stop();
                                });
                              })};
  host.post([&] {
    if (!invoke_handler(*app, msg)) msg.reply.reject(platform::unknown_command_text(msg.name));
  });
  while (!outcome) host.run();
  set_log_sink(nullptr);

  auto [ok, text] = *outcome;
  print_line(ok ? "{\"result\":" + text + "}" : platform::to_json_text(json{{"error", text}}));
  std::fflush(nullptr);
  std::_Exit(ok ? 0 : 1);
}

DevRegistrar reg{{"call", "call <command> ['<json arguments>']  run one IPC command through the dispatcher", call}};

}  // namespace
}  // namespace velto::dev
