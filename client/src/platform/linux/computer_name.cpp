/*
 * Takes the computer's name from /etc/machine-info and, when that gives none or an empty one, from
 * the system's host name.
 */
#include "platform/computer_name.hpp"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <string_view>

namespace velto::platform {

namespace {

// PRETTY_HOSTNAME of machine-info, an environment-style file: the value may be quoted.
std::string pretty_hostname() {
  std::ifstream in("/etc/machine-info");
  std::string line;
  constexpr std::string_view key = "PRETTY_HOSTNAME=";
  while (std::getline(in, line)) {
    std::string_view l(line);
    if (!l.starts_with(key)) continue;
    auto value = l.substr(key.size());
    // Quotes are removed only as a matching pair, and the size check keeps a lone quote from
    // pairing with itself.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return {};
}

}  // namespace

std::string native_computer_name() {
  if (auto pretty = pretty_hostname(); !pretty.empty()) return pretty;
  char name[HOST_NAME_MAX + 1] = {};
  // The zeroed last byte is kept out of the call, so the name ends there even if it was cut off.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace velto::platform
