// The file manager's sidebar entries of shared folders: pinning a folder under a
// display name and removing its entry again.
//
// On Linux the sidebar is the GTK bookmarks file ($XDG_CONFIG_HOME/gtk-3.0/bookmarks),
// one line "file://<percent-encoded path> <name>" per entry. A pin adds its line
// once, an unpin removes exactly the folder's lines, and the file is rewritten
// atomically, keeping every other line as it was. Both block (file I/O) and belong
// on the blocking pool; one process-wide lock serialises them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velto {

std::filesystem::path sidebar_bookmarks_file();
// The sidebar line of a folder: its file URI and, when given, " <name>".
std::string sidebar_line(const std::filesystem::path& folder, std::string_view name);

Status pin_sidebar_task(const std::filesystem::path& folder, std::string_view name);
Status unpin_sidebar_task(const std::filesystem::path& folder);

}  // namespace velto
