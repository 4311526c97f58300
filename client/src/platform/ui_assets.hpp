// The page's files as the shells serve them: where the bundle keeps them, how a
// request path maps to a file inside the page folder (never outside it), the
// content type of each file and the content security policy sent with every
// answer. Used by the desktop shell's custom URI scheme and by velto-dev serve.
//
// Pure functions apart from the file reads; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velto::platform {

// Sent as the Content-Security-Policy header with every page file. The page has no
// inline script; the bridge is a file the host serves itself.
std::string_view content_security_policy();

// The application bundle's resource folder: "Resources" beside the executable's
// "MacOS" folder. Programs outside the bundle (velto-dev) use the bundle built next
// to them. None when neither exists.
std::optional<std::filesystem::path> resource_dir();

// The running program's own path.
std::optional<std::filesystem::path> executable_path();

struct UiFile {
  std::string body;
  std::string content_type;
};

// Reads the file that `url_path` (an absolute, percent-decoded URL path; "/" means
// "/index.html") names inside `ui_dir`. Paths with "..", "." or empty segments,
// backslashes or NUL bytes, and files that resolve outside `ui_dir` are refused.
Result<UiFile> read_ui_file(const std::filesystem::path& ui_dir, std::string_view url_path);

// Content type by file extension; "application/octet-stream" for unknown ones.
std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace velto::platform
