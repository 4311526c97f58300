/*
 * Checks and normalises the host command names, and uses the same parser when reading them back
 * from the state, so a stored text that breaks a rule gives the default pair instead of reaching
 * the caller.
 */
#include "hostcli.hpp"

#include <algorithm>

#include "util/state.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

constexpr std::string_view kDefaultNames = "claude cc";
constexpr std::size_t kMaxNames = 5;
constexpr std::size_t kMaxNameBytes = 40;

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || name.front() == '.' || name.front() == '-') return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

}  // namespace

Result<std::string> parse_host_command_names(std::string_view text) {
  auto names = split_words(text);
  if (names.size() > kMaxNames) return fail("命令名最多 5 个");
  std::string joined;
  for (auto name : names) {
    if (!valid_name(name))
      return fail("命令名「" + std::string(name) + "」不行：只能用英文字母、数字、点、横线和下划线（比如 claude）");
    if (!joined.empty()) joined += ' ';
    joined += name;
  }
  // The comparison follows the joining, so "  claude   cc" also gives the empty text, while "cc
  // claude" is kept as it is.
  if (joined == kDefaultNames) joined.clear();
  return joined;
}

std::vector<std::string> host_command_names() {
  auto normal = parse_host_command_names(load_state().hostx_cli);
  std::string_view names = normal && !normal->empty() ? std::string_view(*normal) : kDefaultNames;
  std::vector<std::string> out;
  for (auto name : split_words(names)) out.emplace_back(name);
  return out;
}

}  // namespace velto
