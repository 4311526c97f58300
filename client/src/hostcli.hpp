// The host commands on the Mac: the names under which the user opens the coding
// assistant inside a VM from a terminal. State.hostx_cli keeps them blank-separated;
// the empty text stands for the default "claude cc".
//
// The name rules are pure; host_command_names re-reads state.json at every call.
// Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace velto {

// The names' normalised form: split at white space, at most 5 names, each at most
// 40 bytes of ASCII letters, digits, ".", "_" and "-", not beginning with "." or
// "-"; joined by single blanks, with "claude cc" given as the empty text. Errors:
// "命令名最多 5 个", or the text naming the first name that breaks a rule.
Result<std::string> parse_host_command_names(std::string_view text);

// The names in state.json; an invalid or empty value gives "claude" and "cc".
std::vector<std::string> host_command_names();

}  // namespace velto
