// velto-dev call: runs one IPC command through the real dispatcher, as the page
// would, and prints every page event as a JSON line while it runs, then the answer.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "app/app_state.hpp"
#include "dev_command.hpp"
#include "network/hostcore/registry.hpp"
#include "platform/headless.hpp"
#include "shell/commands.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace velto::dev {

platform::Answer dispatch_call(App& app, platform::HeadlessHost& host, const std::string& name,
                               const std::string& json_args) {
  std::optional<platform::Answer> outcome;  // the calling thread only
  platform::InvokeMessage msg{name, platform::payload_from_text(json_args), platform::Reply([&](platform::Answer a) {
                                host.post([&, a = std::move(a)] {
                                  outcome.emplace(a);
                                  host.stop();
                                });
                              })};
  host.post([&] {
    if (!invoke_handler(app, msg)) msg.reply.reject(platform::unknown_command_text(msg.name));
  });
  while (!outcome) host.run();
  return *outcome;
}

namespace {

// Page events arrive on any thread, also from tasks the command leaves running;
// once the answer is out, none may follow it.
struct EventPrinter {
  std::mutex mu;
  bool answered = false;  // guarded by mu
};

int call(Args args) {
  if (args.empty() || args.size() > 2) return usage_error("call <command> ['<json arguments>']");
  auto* printer = new EventPrinter;  // like the App below
  platform::HeadlessHost host([printer](std::string_view event, const json& payload) {
    std::lock_guard lock(printer->mu);
    if (!printer->answered) print_line(platform::event_json_text(event, payload));
  });
  auto* app = new App(host);  // tasks may outlive this function; the process ends right after
  set_log_sink([app](const LogEntry& e) { emit_event(*app, "log", e.to_json()); });
  (void)ensure_dir(std::filesystem::path(log_file_path()).parent_path());  // as the client's start-up does

  auto answer = dispatch_call(*app, host, args[0], args.size() > 1 ? args[1] : "{}");
  // As the client does when it quits: what the command started in the way of cores
  // ends with this process rather than running on unwatched.
  block_on(stop_all_cores(app->state.cores));
  set_log_sink(nullptr);
  std::lock_guard lock(printer->mu);
  printer->answered = true;
  print_line(answer_line(answer));
  std::fflush(nullptr);
  std::_Exit(answer.ok ? 0 : 1);
}

DevRegistrar reg{{"call", "call <command> ['<json arguments>']  run one IPC command through the dispatcher", call}};

}  // namespace
}  // namespace velto::dev
