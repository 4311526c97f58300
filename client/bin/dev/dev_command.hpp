// Subcommands of velto-dev, the developer and test driver of the backend.
//
// Each area registers its subcommands from its own file in this folder with a
// static DevRegistrar; main() looks the first argument up in the registry. A
// subcommand gets the remaining arguments and returns the process exit status.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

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

// Prints "usage: velto-dev <usage>" to standard error and returns 2.
int usage_error(const DevCommand& cmd);
int usage_error(std::string_view usage);

}  // namespace velto::dev
