/*
 * Edits the GTK bookmarks file as a list of lines. Pinning and unpinning both read the whole file,
 * compare the URI of each line with the folder's, and rewrite the file only when the list has
 * changed. The lock is held from the read to the write, so two calls in this process cannot undo
 * each other's edit.
 */
#include "desktop/sidebar.hpp"

#include <glib.h>

#include <cstdlib>
#include <mutex>

#include "util/files.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

std::mutex bookmarks_lock;

std::string file_uri(const fs::path& folder) {
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  // A null result, as for a path that is not absolute, falls back to the plain path behind the
  // scheme, without percent-encoding.
  if (!uri) return "file://" + folder.string();
  std::string out = uri;
  g_free(uri);
  return out;
}

// The URI a bookmark line names: everything before its first space.
std::string_view line_uri(std::string_view line) { return line.substr(0, line.find(' ')); }

Result<std::vector<std::string>> read_lines(const fs::path& file) {
  std::error_code ec;
  // A missing file counts as an empty list, so the first pin can create it.
  if (!fs::exists(file, ec)) return std::vector<std::string>{};
  auto text = read_file(file, kOwnFileMaxBytes, Links::Follow);
  if (!text) return fail(std::move(text.error()));
  std::vector<std::string> lines;
  for (auto line : split_lines(*text)) lines.emplace_back(line);
  return lines;
}

Status write_lines(const fs::path& file, const std::vector<std::string>& lines) {
  if (auto made = ensure_dir(file.parent_path()); !made) return made;
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return write_file_atomic(file, text);
}

}  // namespace

fs::path sidebar_bookmarks_file() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  // An empty variable is treated like an unset one.
  if (config && *config)
    base = config;
  else if (const char* home = std::getenv("HOME"); home && *home)
    base = fs::path(home) / ".config";
  else
    base = data_dir() / ".config";
  return base / "gtk-3.0" / "bookmarks";
}

std::string sidebar_line(const fs::path& folder, std::string_view name) {
  auto line = file_uri(folder);
  if (!name.empty()) line += " " + std::string(name);
  return line;
}

Status pin_sidebar_task(const fs::path& folder, std::string_view name) {
  std::lock_guard lock(bookmarks_lock);
  auto file = sidebar_bookmarks_file();
  auto lines = read_lines(file);
  if (!lines) return fail(std::move(lines.error()));
  auto uri = file_uri(folder);
  // Only the URI is compared, so a folder that is already pinned keeps its old name even when
  // another one is given.
  if (std::ranges::any_of(*lines, [&](const std::string& l) { return line_uri(l) == uri; })) return {};
  lines->push_back(sidebar_line(folder, name));
  return write_lines(file, *lines);
}

Status unpin_sidebar_task(const fs::path& folder) {
  std::lock_guard lock(bookmarks_lock);
  auto file = sidebar_bookmarks_file();
  auto lines = read_lines(file);
  if (!lines) return fail(std::move(lines.error()));
  auto uri = file_uri(folder);
  auto removed = std::erase_if(*lines, [&](const std::string& l) { return line_uri(l) == uri; });
  if (removed == 0) return {};
  return write_lines(file, *lines);
}

}  // namespace velto
