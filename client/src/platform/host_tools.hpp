// The desktop tools the host link starts on this machine: the folder chooser,
// a terminal window running a launcher, and the one-line shell commands with which
// a VM's clipboard reaches this machine's clipboard (run here by the host-exec
// server through the login shell); and the name of this machine's system that the
// coding assistant in a VM is told.
//
// The Mac asks `osascript` for the folder, opens Terminal with `open -a Terminal`,
// copies with `pbcopy` and reads the clipboard's PNG through AppleScript; Linux
// uses zenity, x-terminal-emulator and xclip. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/process.hpp"

namespace velto::platform {

// The folder chooser with `prompt` as its title, starting in `start_dir` when it is
// not empty and modal to the window `parent` (native_id of a shell window) when
// given: prints the chosen folder and exits 0, or exits non-zero when the user
// cancelled.
ProcessSpec folder_chooser(const std::string& prompt, const std::string& start_dir = {},
                           std::optional<std::uint64_t> parent = std::nullopt);

// Opens a terminal window that runs the executable `launcher`. `wait`: whether the
// caller waits for the program (true) or leaves it running on its own (false).
struct TerminalOpener {
  ProcessSpec spec;
  bool wait = true;
};
TerminalOpener terminal_opener(const std::string& launcher);

// Puts its standard input on the clipboard as UTF-8 text, holding no pipe of the
// caller once it has read it.
std::string host_clip_command();

// The system's name as the coding assistant in a VM reads it ("macOS", "Linux").
std::string host_os_name();

// Prints the clipboard's PNG image in Base64 without line breaks and exits 0, or
// exits non-zero when it holds none.
std::string host_image_command();

}  // namespace velto::platform
