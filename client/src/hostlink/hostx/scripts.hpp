// The shell scripts the host link runs in a VM: the set-up script that writes the
// link files and the teardown script that removes them, assembled from the fixed
// pieces in the bundle's scripts/hostx folder and the values of one set-up run, and
// the texts the set-up embeds (mount name, instruction block). Every value goes
// into a script through shell_quote.
//
// Pure functions apart from reading the bundled pieces; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace velto {

// The text inside single quotes, each "'" written as "'\''".
std::string shell_quote(std::string_view text);

// The last component of the host folder with "/", "'" and control characters
// (below 32, 127 to 159) as "_"; "project" when there is no last component.
std::string link_mount_name(std::string_view host_folder);

inline constexpr std::string_view kDocStart = "<!-- velto-hostx:start -->";
inline constexpr std::string_view kDocEnd = "<!-- velto-hostx:end -->";

// The block a coding assistant in the VM reads in its global instructions: how to
// reach the host from the VM. `mount_note` is empty or one line with its line feed.
std::string hostx_instruction_block(std::string_view host_folder, std::string_view mount_note);

// The note the mounted form of the block carries.
std::string link_mount_note(std::string_view mount_name);

// The bundle's folder of pieces (scripts/hostx in its resources), or the error
// that it is missing.
Result<std::filesystem::path> link_scripts_dir();

// One piece of that folder.
Result<std::string> link_script_piece(const std::filesystem::path& dir, std::string_view name);

// What one set-up run writes into the VM.
struct SetupScriptValues {
  std::string ssh_config;
  std::string identity;  // private key text; the script holding it is wiped by its owner
  std::string known_hosts;
  std::string command;                        // the launch command; empty means "claude"
  std::string cli_names;                      // host command names joined by " / "
  std::optional<std::string> login_key_line;  // VM login key for authorized_keys
  std::string doc_plain;
  std::string doc_mounted;
  std::string host_folder;  // mounted when `mount` is set
  bool mount = false;
  std::string mount_name;
};

// The whole set-up script for "bash -s" from the pieces in `dir`, or the error of a
// missing piece.
Result<std::string> build_setup_script(const std::filesystem::path& dir, const SetupScriptValues& v);

// What the set-up script reported: the mount path after "MOUNT=" (trimmed; empty
// when none) and the reason after "MOUNT_FAIL=", when there was one.
struct SetupOutput {
  std::string mount;
  std::optional<std::string> mount_failure;
};
SetupOutput read_setup_output(std::string_view output);

}  // namespace velto
