/*
 * Serves the chat's file and desktop requests on this computer. Command handlers hand reads, walks
 * and writes to plain functions on the blocking pool, and run the save and folder panels as child
 * processes whose output is the chosen path. Reading depends on the drop list, opening on
 * project_file, which resolves a path and refuses one outside the project. A panel that ends
 * without a choice answers null rather than an error.
 */
#include "chat/host_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>
#include <utility>

#include "chat/drops.hpp"
#include "platform/desktop_chat.hpp"
#include "platform/host_tools.hpp"
#include "util/base64.hpp"
#include "util/files.hpp"
#include "util/page_text.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace velto {

namespace fs = std::filesystem;

namespace {

constexpr std::array kSkippedDirs = {".git",  "node_modules", "target", "dist",    "build",       "out",
                                     ".next", ".nuxt",        ".venv",  "venv",    "__pycache__", ".gradle",
                                     ".idea", ".vscode",      ".cache", "coverage"};

std::string text_of(const fs::path& p) { return utf8_lossy(p.native()); }

// Goes by the text after the last dot, in lower case: "a.PNG" gives image/png, and a name without
// a dot or with an unlisted extension gives nothing.
std::optional<std::string> mime_of(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string ext = ascii_lower(std::string_view(name).substr(dot + 1));
  static const std::pair<const char*, const char*> kTypes[] = {
      {"png", "image/png"},   {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},   {"bmp", "image/bmp"},   {"webp", "image/webp"},
      {"heic", "image/heic"}, {"heif", "image/heic"}, {"pdf", "application/pdf"}};
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return std::nullopt;
}

Error unreadable(const std::string& name, const std::string& why) {
  return Error(page_text("be.chat.unreadable", "读不了 {name}：{err}", {{"name", name}, {"err", why}}));
}

bool skipped_dir(std::string_view name) {
  if (std::ranges::find(kSkippedDirs, name) != kSkippedDirs.end()) return true;
  return name.starts_with(".") && name != ".github" && name != ".claude";
}

// Takes the first `n` characters of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  // The lead byte gives the length: C3 starts 2 bytes, E4 starts 3. i can pass the end if the last
  // character is cut off, hence the min below.
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

PageText outside_project() { return page_text("be.chat.outside_project", "只能打开项目文件夹里的文件"); }

}  // namespace

Result<json> read_chat_file(const std::string& path) {
  const std::string name = text_of(fs::path(path).filename());
  struct stat st{};
  // stat follows links, as the read below does, so a link is judged by its target. A folder is
  // answered with its name and path but no contents.
  if (::stat(path.c_str(), &st) != 0) return fail(unreadable(name, std::strerror(errno)));
  json out = json::object();
  out["name"] = name;
  out["path"] = path;
  if (S_ISDIR(st.st_mode)) {
    out["dir"] = true;
    return out;
  }
  const std::uint64_t size = std::uint64_t(st.st_size);
  // Exactly 30 MiB (31,457,280 bytes) still passes. Checking here refuses a large file before any
  // of it is read.
  if (size > kChatReadMax) return fail(page_text("be.chat.too_big", "{name} 太大了（超过 30 MB）", {{"name", name}}));
  auto bytes = read_file(path, kChatReadMax, Links::Follow);
  if (!bytes) {
    const auto& e = bytes.error();
    return fail(unreadable(name, e.system_code() ? e.system_code().message() : e.full_text()));
  }
  // The extension decides first, so a listed type goes as base64 whatever it holds. Other files go
  // as text only if UTF-8 conversion changes nothing and there is no NUL byte; the rest are
  // reported as binary with just their size.
  if (auto mime = mime_of(name)) {
    out["mime"] = *mime;
    out["b64"] = base64_encode(*bytes);
    out["size"] = bytes->size();
  } else if (utf8_lossy(*bytes) == *bytes && bytes->find('\0') == std::string::npos) {
    out["text"] = *bytes;
    out["size"] = bytes->size();
  } else {
    out["binary"] = true;
    out["size"] = size;
  }
  return out;
}

std::string export_name(std::string_view title) {
  std::string cut = first_chars(title, 80);
  std::string out;
  for (std::size_t i = 0; i < cut.size(); ++i) {
    // A pair from C2 80 to C2 9F becomes one "_" and its second byte is skipped; C2 A9 is above
    // the range and stays. "a/b:c" becomes "a_b_c".
    const auto c = static_cast<unsigned char>(cut[i]);
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < cut.size() && static_cast<unsigned char>(cut[i + 1]) <= 0x9F) {
      out += '_';
      ++i;
    } else if (c < 0x20 || c == 0x7F || std::strchr("\\/:*?\"<>|", c) && c != 0) {
      out += '_';
    } else {
      out += char(c);
    }
  }
  std::string trimmed(trim_space(out));
  return trimmed.empty() ? "chat" : trimmed;
}

Result<fs::path> project_file(const std::string& dir, const std::string& path) {
  std::error_code ec;
  if (dir.empty() || !fs::is_directory(dir, ec)) return fail(page_text("be.chat.no_project", "找不到项目文件夹"));
  const fs::path rel(path);
  // Joining an absolute path onto dir would discard dir. ".." is refused even where it would stay
  // inside, as in "a/../b".
  if (path.starts_with("/")) return fail(outside_project());
  for (const auto& part : rel)
    if (part == "..") return fail(outside_project());
  const fs::path file = fs::canonical(fs::path(dir) / rel, ec);
  if (ec) return fail(page_text("be.chat.no_file", "找不到文件 {path}", {{"path", path}}));
  // dir is resolved too, as file already is: on macOS /tmp is a link to /private/tmp, and
  // comparing the two forms would refuse a file that is inside. Testing the resolved paths also
  // refuses a link in the project that leads out of it.
  const fs::path root = fs::canonical(dir, ec);
  if (ec) return fail(Error(ec.message()));
  if (!path_within(file, root)) return fail(outside_project());
  return file;
}

// Walks depth first with a stack of folders still to read, each with its path relative to dir. A
// folder's files come before those of its subfolders, and a folder that cannot be opened is passed
// over.
ProjectFiles list_project_files(const fs::path& dir) {
  ProjectFiles out;
  std::vector<std::pair<fs::path, std::string>> stack{{dir, ""}};
  while (!stack.empty()) {
    auto [folder, prefix] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      entries.push_back(*it);
    }
    std::ranges::stable_sort(entries, [](const auto& a, const auto& b) {
      return a.path().filename().native() < b.path().filename().native();
    });
    std::vector<std::pair<fs::path, std::string>> subdirs;
    for (const auto& e : entries) {
      const std::string name = text_of(e.path().filename());
      const std::string rel = prefix.empty() ? name : prefix + "/" + name;
      std::error_code tec;
      // symlink_status does not follow links, so linked files and folders are left out and a link
      // back to a parent cannot make the walk endless.
      const auto type = e.symlink_status(tec).type();
      if (tec) continue;
      if (type == fs::file_type::regular) {
        out.files.push_back(rel);
      } else if (type == fs::file_type::directory && !skipped_dir(name)) {
        subdirs.emplace_back(e.path(), rel);
      }
    }
    // Tested once a whole folder is read: 20,001 files set more and are cut to 20,000 below, while
    // exactly 20,000 let the walk go on.
    if (out.files.size() > kChatFilesMax) {
      out.more = true;
      break;
    }
    // Pushed in reverse because the stack pops the last one first: a, b, c go on as c, b, a and
    // are read as a, b, c.
    for (auto s = subdirs.rbegin(); s != subdirs.rend(); ++s) stack.push_back(std::move(*s));
  }
  if (out.files.size() > kChatFilesMax) out.files.resize(kChatFilesMax);
  return out;
}

Task<Result<json>> chat_read_file_command(App&, const CommandArgs& args) {
  const std::string path = args.text("path");
  // The page reads files the user dropped on the window, and nothing else.
  if (!was_dropped(path)) co_return fail(page_text("be.chat.not_dropped", "只能添加拖进窗口的文件"));
  co_return co_await on_blocking([path] { return read_chat_file(path); });
}

Task<Result<json>> chat_export_command(App& app, const CommandArgs& args) {
  const std::string file_name = export_name(args.text("name")) + ".md";
  auto out = co_await run_process(platform::save_panel(file_name, co_await platform::main_window_native_id(app.host)));
  if (!out) co_return fail(std::move(out.error()));
  // A failed exit or empty output counts as no choice: the answer is null and nothing is written.
  if (!out->status.success()) co_return json(nullptr);
  const std::string chosen(trim_space(utf8_lossy(out->out)));
  if (chosen.empty()) co_return json(nullptr);
  auto written = co_await on_blocking([chosen, text = args.text("text")] { return write_file_atomic(chosen, text); });
  if (!written) co_return fail(std::move(written.error()));
  co_return json(chosen);
}

Task<Result<json>> chat_open_file_command(App&, const CommandArgs& args) {
  auto file =
      co_await on_blocking([dir = args.text("dir"), path = args.text("path")] { return project_file(dir, path); });
  if (!file) co_return fail(std::move(file.error()));
  const std::string target = file->string() + ":" + std::to_string(args.opt_u32("line").value_or(1));
  // Without an editor, or if it does not start, control falls through to showing the file in
  // Finder. The child is reaped in the background, so the answer does not wait for the editor to
  // close.
  if (auto editor = platform::code_editor()) {
    ProcessSpec spec;
    spec.program = editor->string();
    spec.args = {"--goto", target};
    spec.stdout_mode = Stdio::Null;
    spec.stderr_mode = Stdio::Null;
    if (auto child = Child::spawn(std::move(spec))) {
      reap_in_background("editor", std::move(*child));
      co_return json(nullptr);
    }
  }
  if (auto shown = reveal_in_finder(*file); !shown) co_return fail(std::move(shown.error()));
  co_return json(nullptr);
}

Task<Result<json>> chat_pick_dir_command(App& app, const CommandArgs& args) {
  std::string start = args.opt_text("start").value_or("");
  std::error_code ec;
  if (!start.empty() && !fs::is_directory(start, ec)) start.clear();
  auto out = co_await run_process(
      platform::folder_chooser(args.text("title"), start, co_await platform::main_window_native_id(app.host)));
  if (!out) co_return fail(std::move(out.error()));
  if (!out->status.success()) co_return json(nullptr);
  // The loop below turns "/Users/a/" into "/Users/a" and leaves "/" as it is.
  std::string chosen(trim_space(utf8_lossy(out->out)));
  while (chosen.size() > 1 && chosen.back() == '/') chosen.pop_back();
  if (chosen.empty()) co_return json(nullptr);
  co_return json(chosen);
}

Task<Result<json>> chat_files_command(App&, const CommandArgs& args) {
  const std::string dir = args.text("dir");
  std::error_code ec;
  if (dir.empty() || !dir.starts_with("/") || !fs::is_directory(dir, ec)) {
    json out = json::object();
    out["files"] = json::array();
    out["error"] = "notdir";
    co_return out;
  }
  auto listed = co_await on_blocking([dir] { return list_project_files(dir); });
  json out = json::object();
  out["files"] = std::move(listed.files);
  out["more"] = listed.more;
  co_return out;
}

Task<Result<json>> chat_notify_command(App&, const CommandArgs& args) {
  auto posted = co_await platform::post_notification(
      {args.text("title"), args.text("body"), args.opt_flag("sound").value_or(false)});
  if (!posted) co_return fail(std::move(posted.error()));
  co_return json(nullptr);
}

}  // namespace velto
