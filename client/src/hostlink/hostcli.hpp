// The host commands on the Mac: the names under which the user opens the coding
// assistant inside a VM from a terminal. State.hostx_cli keeps them blank-separated;
// the empty text stands for the default "claude cc". Each name is a small shell
// script in <data>/bin, which a PATH line in the user's shell start files
// (".zshrc", ".bash_profile", tagged "# velto-claude-path") makes reachable.
//
// The name rules are pure; host_command_names re-reads state.json at every call.
// The installation writes the same contents whoever runs it, so concurrent runs
// are harmless. Thread-safe; the installation blocks (file I/O).
#pragma once

#include <filesystem>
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

// <data>/bin, and the script of one name in it.
std::filesystem::path host_bin_dir();
std::filesystem::path host_command_path(std::string_view name);

// The host command script for the hostx folder `hostx_dir`, from `tmpl` (the
// bundle's template).
std::string host_command_script(std::string_view tmpl, const std::filesystem::path& hostx_dir);

// The PATH line for the shell start files, with its line feed.
std::string host_path_line(const std::filesystem::path& bin_dir);

// Installs or refreshes the scripts, the VM login key and the PATH lines. Failures
// are logged, not returned.
void install_host_commands();

// install_host_commands the first time it is called in the process; later calls
// wait for that and return.
void ensure_host_commands();

}  // namespace velto
