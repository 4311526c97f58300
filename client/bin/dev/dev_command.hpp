// Subcommands of velto-dev, the developer and test driver of the backend, and of
// velto-window-dev, its window shell.
//
// Each area registers its subcommands from its own file with a static DevRegistrar;
// run_driver() looks the first argument up in the registry of the program it runs
// in. A subcommand gets the remaining arguments and returns the process exit status.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/bridge.hpp"

namespace velto {
struct App;
namespace platform {
class HeadlessHost;
}
}  // namespace velto

namespace velto::dev {

using Args = std::span<const std::string>;

struct DevCommand {
  std::string name;
  std::string usage;  // one line: arguments and what it does
  std::function<int(Args)> run;
};

struct DevRegistrar {
  explicit DevRegistrar(DevCommand cmd);
};

// Runs one IPC command through the real dispatcher on `app`, as the page would, and
// waits for its answer. Runs `host` on the calling thread meanwhile.
platform::Answer dispatch_call(App& app, platform::HeadlessHost& host, const std::string& name,
                               const std::string& json_args);

// The answer as one printed line: {"result": value} or {"error": "text"}.
std::string answer_line(const platform::Answer& a);

// Writes one line to standard output and flushes it; lines from several threads
// never mix.
void print_line(const std::string& line);

// Prints "usage: <program> <usage>" to standard error and returns 2.
int usage_error(const DevCommand& cmd);
int usage_error(std::string_view usage);

// The whole of a driver program's main(): the helper modes of the executable, then
// the subcommand its first argument names, or the list of them. `program` names it
// in usage lines.
int run_driver(std::string_view program, int argc, char** argv);

}  // namespace velto::dev
