/*
 * Puts together what /proc tells about one process: the owner of its directory is the user, and
 * one read of its stat file gives the name, state and start time. An answer comes back only once
 * the last field needed has been read; a failure before that gives none.
 */
#include "platform/processes.hpp"

#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string_view>

namespace velto::platform {

std::optional<ProcessFacts> process_facts(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  std::ifstream in(dir + "/stat");
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so it
  // ends at the last ")". The start time is the 22nd field.
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessFacts facts{text.substr(open + 1, close - open - 1), st.st_uid, 0};
  std::string_view rest = std::string_view(text).substr(close + 1);
  // The pid and the name are already cut off, so counting starts at field 3, the state, where "Z"
  // is a zombie and "X" a dead process.
  for (int field = 3; field <= 22; ++field) {
    auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    auto end = rest.find(' ');
    std::string_view value = rest.substr(0, end);
    if (field == 3) facts.ended = value == "Z" || value == "X";
    if (field == 22) {
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), facts.started);
      // The whole word must be a number; digits with something after them are refused.
      if (ec != std::errc() || p != value.data() + value.size()) return std::nullopt;
      return facts;
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

}  // namespace velto::platform
