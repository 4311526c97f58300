/*
 * Locates the bundle's resource folder and turns request paths into file contents with a content
 * type. read_ui_file works in two stages: safe_relative_path rejects malformed paths before the
 * disk is touched, then the file's resolved path is compared with the resolved root, which also
 * covers symbolic links. No state is kept between calls.
 */
#include "platform/ui_assets.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "util/files.hpp"
#include "util/text.hpp"

namespace velto::platform {

namespace fs = std::filesystem;

std::string_view content_security_policy() {
  return "default-src 'self'; connect-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob:; script-src 'self'";
}

std::optional<fs::path> executable_path() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

std::optional<fs::path> resource_dir() {
  auto exe = executable_path();
  if (!exe) return std::nullopt;
  auto dir = exe->parent_path();
  std::error_code ec;
  // For a program at X/MacOS/app this tries X/Resources first, then
  // X/VELTO.app/Contents/Resources. is_directory gives false on an error, so a missing folder just
  // moves on to the next.
  for (auto candidate : {dir.parent_path() / "Resources", dir.parent_path() / "VELTO.app/Contents/Resources"})
    if (fs::is_directory(candidate, ec)) return candidate;
  return std::nullopt;
}

std::string_view content_type_for(const fs::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
  }};
  // The table holds lower-case extensions, so "LOGO.PNG" needs lowering to match ".png".
  auto ext = ascii_lower(file.extension().string());
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

namespace {

// The page's largest files are its vendor scripts and fonts, a few MiB each.
constexpr std::uint64_t kMaxUiFileBytes = std::uint64_t(64) << 20;

bool safe_relative_path(std::string_view rel) {
  if (rel.empty() || rel.find('\\') != std::string_view::npos || rel.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  // The bound includes rel.size() so that a trailing slash is seen as an empty last segment: "a/"
  // reaches start 2 with size 2 and is refused.
  while (start <= rel.size()) {
    auto end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    auto seg = rel.substr(start, end - start);
    // An empty first segment means a leading slash; joined to the root, such an absolute path
    // would replace it.
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

Result<UiFile> read_ui_file(const fs::path& ui_dir, std::string_view url_path) {
  if (url_path.empty() || url_path.front() != '/') return fail("not found: " + std::string(url_path));
  auto rel = url_path == "/" ? std::string_view("index.html") : url_path.substr(1);
  if (!safe_relative_path(rel)) return fail("not found: " + std::string(url_path));
  std::error_code ec;
  auto root = fs::canonical(ui_dir, ec);
  if (ec) return fail(Error::io(ec));
  auto file = fs::canonical(root / fs::path(rel), ec);
  if (ec || !fs::is_regular_file(file, ec)) return fail("not found: " + std::string(url_path));
  // The comparison goes by path component, not by character, so /x/ui2 is not taken for something
  // inside /x/ui.
  auto [last, _] = std::ranges::mismatch(root, file);
  if (last != root.end()) return fail("not found: " + std::string(url_path));
  auto body = read_file(file, kMaxUiFileBytes, Links::Follow);
  if (!body) return fail(std::move(body.error()));
  return UiFile{std::move(*body), std::string(content_type_for(file))};
}

}  // namespace velto::platform
