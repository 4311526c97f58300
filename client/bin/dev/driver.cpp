// The driver shared by velto-dev and velto-window-dev: the command registry each
// program's subcommands fill, the printing helpers and the start-up both run.
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dev_command.hpp"
#include "shell/lib/run.hpp"
#include "util/fd.hpp"
#include "util/runtime.hpp"

namespace velto::dev {
namespace {

std::map<std::string, DevCommand>& registry() {
  static std::map<std::string, DevCommand> commands;
  return commands;
}

// The name usage lines begin with, set by run_driver.
std::string& program_name() {
  static std::string name = "velto-dev";
  return name;
}

}  // namespace

DevRegistrar::DevRegistrar(DevCommand cmd) {
  auto name = cmd.name;
  registry().emplace(std::move(name), std::move(cmd));
}

void print_line(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string answer_line(const platform::Answer& a) {
  return a.ok ? "{\"result\":" + a.text + "}" : platform::to_json_text(platform::json{{"error", a.text}});
}

int usage_error(std::string_view usage) {
  std::fprintf(stderr, "usage: %s %.*s\n", program_name().c_str(), int(usage.size()), usage.data());
  return 2;
}
int usage_error(const DevCommand& cmd) { return usage_error(cmd.usage); }

int run_driver(std::string_view program, int argc, char** argv) {
  program_name() = std::string(program);
  const char* name = program_name().c_str();
  keep_libraries_through_exit();
  // The privileged TUN helper is a run of the executable under test, as of the client.
  if (auto code = run_helper_mode(std::vector<std::string>(argv, argv + argc))) return *code;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "help" || args[0] == "--help") {
    std::fprintf(stderr, "usage: %s <command> [args...]\n\ncommands:\n", name);
    for (const auto& [command, cmd] : registry()) std::fprintf(stderr, "  %s\n", cmd.usage.c_str());
    return args.empty() ? 2 : 0;
  }
  raise_descriptor_limit();  // as the client does at start-up
  auto it = registry().find(args[0]);
  if (it == registry().end()) {
    std::fprintf(stderr, "%s: unknown command '%s' (try: %s help)\n", name, args[0].c_str(), name);
    return 2;
  }
  return it->second.run(Args(args).subspan(1));
}

}  // namespace velto::dev
