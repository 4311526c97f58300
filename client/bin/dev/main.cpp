// velto-dev: drives the backend without a window, for development and tests.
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

int usage_error(std::string_view usage) {
  std::fprintf(stderr, "usage: velto-dev %.*s\n", int(usage.size()), usage.data());
  return 2;
}
int usage_error(const DevCommand& cmd) { return usage_error(cmd.usage); }

}  // namespace velto::dev

int main(int argc, char** argv) {
  using namespace velto::dev;
  velto::keep_libraries_through_exit();
  // The privileged TUN helper is a run of the executable under test, as of the client.
  if (auto code = velto::run_helper_mode(std::vector<std::string>(argv, argv + argc))) return *code;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "help" || args[0] == "--help") {
    std::fprintf(stderr, "usage: velto-dev <command> [args...]\n\ncommands:\n");
    for (const auto& [name, cmd] : registry()) std::fprintf(stderr, "  %s\n", cmd.usage.c_str());
    return args.empty() ? 2 : 0;
  }
  velto::raise_descriptor_limit();  // as the client does at start-up
  auto it = registry().find(args[0]);
  if (it == registry().end()) {
    std::fprintf(stderr, "velto-dev: unknown command '%s' (try: velto-dev help)\n", args[0].c_str());
    return 2;
  }
  return it->second.run(Args(args).subspan(1));
}
