// What the chat needs of the desktop beyond the window: the save panel, the code
// editor's program, desktop notifications, and the main window's id for a dialog
// that is to sit on it.
//
// The Mac uses the shell's save panel and notifications and the editor's bundled
// command-line program; Linux runs zenity for the panel, finds `code` along PATH,
// and posts notifications to the session bus's notification daemon with gdbus
// (the desktop notification interface that libnotify speaks), checking whether the
// daemon takes markup in bodies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/shell.hpp"
#include "util/process.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto::platform {

// The save panel offering `file_name` with a "Markdown" filter for .md files, modal
// to the window `parent` when given: prints the chosen path and exits 0, or exits
// non-zero when the user cancelled.
ProcessSpec save_panel(const std::string& file_name, std::optional<std::uint64_t> parent);

// The code editor's command-line program, which takes "--goto FILE:LINE"; none when
// it is not installed.
std::optional<std::filesystem::path> code_editor();

struct DesktopNotice {
  std::string title;
  std::string body;  // plain text: shown as written
  bool sound = false;
};

// Posts the notice; the error says why the desktop did not take it.
Task<Status> post_notification(DesktopNotice notice);

// The main window's id in the window system, asked on the main thread; none
// without the window or a window system.
Task<std::optional<std::uint64_t>> main_window_native_id(Host& host);

// The text made safe for a notification body that is read as markup: "&", "<" and
// ">" written as entities.
std::string escape_notice_markup(std::string_view text);

// A text as a GVariant string literal (single quotes, with ' and \ escaped and
// control characters written as \uXXXX).
std::string gvariant_string(std::string_view text);

}  // namespace velto::platform
