/*
 * Turns the configured command names into executable scripts in one folder and puts that folder on
 * the shell's PATH. The names come from the state through the parser, with the default pair
 * standing in for a text it refuses. The installation then removes scripts of other names, ensures
 * the login key, fills in the script template and last extends the shell start files. The first
 * step that returns a failure ends the installation, and install_host_commands logs it.
 */
#include "hostlink/hostcli.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "hostlink/hostx/scripts.hpp"
#include "hostlink/hostx/status.hpp"
#include "hostlink/hostx/vm_key.hpp"
#include "platform/ui_assets.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/page_text.hpp"
#include "util/process_wide.hpp"
#include "util/state.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

constexpr std::string_view kDefaultNames = "claude cc";
constexpr std::size_t kMaxNames = 5;
constexpr std::size_t kMaxNameBytes = 40;
// Marks the line appended to a start file. add_path_line looks for it at the very end of a line,
// so host_path_line must put nothing but the line feed after it.
constexpr std::string_view kPathTag = "# velto-claude-path";

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || name.front() == '.' || name.front() == '-') return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

struct HostCommandsOnce {
  std::once_flag once;
};

// Appends the PATH line to a shell start file that has none. A missing
// `.bash_profile` is created only beside a `.bashrc` (a new one would stop bash's
// login shells from reading `.profile`, so it sources that first).
Status add_path_line(const fs::path& home, std::string_view file, const std::string& line) {
  const fs::path path = home / std::string(file);
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  std::string text;
  if (exists) {
    auto old = read_file(path);
    if (!old) return fail(std::move(old.error()));
    text = std::move(*old);
    // A tagged line ends the work, so repeated installations do not append a second one.
    for (auto l : split_lines(text))
      if (l.ends_with(kPathTag)) return {};
  } else if (file == ".bash_profile") {
    if (!fs::exists(home / ".bashrc", ec)) return {};
    text = "[ -f \"$HOME/.profile\" ] && . \"$HOME/.profile\"\n";
  }
  // A last line without a line feed is completed first, or the new text would be glued to it.
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  text += line;
  return write_file_atomic(path, text);
}

Status install(const std::vector<std::string>& names) {
  const fs::path bin = host_bin_dir();
  if (auto st = ensure_dir(bin); !st) return fail(std::move(st.error()));
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(bin, ec)) {
    std::error_code e;
    if (!entry.is_regular_file(e)) continue;
    const auto name = entry.path().filename().string();
    // Regular files whose names are not in the current list are removed, so a renamed command does
    // not leave its old script behind.
    if (std::ranges::find(names, name) == names.end()) fs::remove(entry.path(), e);
  }
  if (auto st = ensure_dir(hostx_dir()); !st) return fail(std::move(st.error()));
  if (auto key = ensure_link_key(); !key) return fail(std::move(key.error()));
  app_log("INFO", "hostx", "宿主命令：" + join_texts(names, " / ") + "（" + bin.string() + "）");

  auto dir = platform::resource_dir();
  if (!dir) return fail("找不到客户端的资源目录");
  auto tmpl = read_file(*dir / "scripts" / "hostcli" / "host-command");
  if (!tmpl) return fail(std::move(tmpl.error()).wrap("读取宿主命令模板失败"));
  const std::string script = host_command_script(*tmpl, hostx_dir());
  for (const auto& name : names) {
    const fs::path path = host_command_path(name);
    // An old script that cannot be read is treated like a differing one and written anew.
    if (auto old = read_file(path); !old || *old != script) {
      if (auto w = write_file_atomic(path, script); !w) return fail(std::move(w.error()).wrap("写 " + path.string()));
    }
    // The mode is set even when the text was left alone, which restores a lost execute bit.
    if (::chmod(path.c_str(), 0755) != 0) return fail(Error::io_errno(errno).wrap("写 " + path.string()));
  }

  const char* home = std::getenv("HOME");
  // Without HOME the scripts are still installed; only the PATH lines are left out.
  if (home && *home) {
    const std::string line = host_path_line(bin);
    for (std::string_view file : {".zshrc", ".bash_profile"})
      if (auto st = add_path_line(home, file, line); !st) return fail(std::move(st.error()));
  }
  return {};
}

}  // namespace

Result<std::string> parse_host_command_names(std::string_view text) {
  auto names = split_words(text);
  if (names.size() > kMaxNames) return fail(page_text("be.hx.names_max", "命令名最多 {n} 个", {{"n", kMaxNames}}));
  std::string joined;
  for (auto name : names) {
    if (!valid_name(name))
      return fail(page_text("be.hx.bad_name",
                            "命令名「{name}」不行：只能用英文字母、数字、点、横线和下划线（比如 claude）",
                            {{"name", name}}));
    if (!joined.empty()) joined += ' ';
    joined += name;
  }
  // Only this order becomes the empty text: "claude   cc" gives "", while "cc claude" is kept.
  if (joined == kDefaultNames) joined.clear();
  return joined;
}

std::vector<std::string> host_command_names() {
  auto normal = parse_host_command_names(load_state().hostx_cli);
  // The view points into normal or at the constant, so normal must live until the loop below has
  // copied the words.
  std::string_view names = normal && !normal->empty() ? std::string_view(*normal) : kDefaultNames;
  std::vector<std::string> out;
  for (auto name : split_words(names)) out.emplace_back(name);
  return out;
}

fs::path host_bin_dir() { return data_dir() / "bin"; }

fs::path host_command_path(std::string_view name) { return host_bin_dir() / std::string(name); }

std::string host_command_script(std::string_view tmpl, const fs::path& hostx_dir) {
  std::string quoted = shell_quote(hostx_dir.string());
  quoted = quoted.substr(1, quoted.size() - 2);  // the template has the quotes
  return replace_all(tmpl, "__HOSTX_DIR__", quoted);
}

std::string host_path_line(const fs::path& bin_dir) {
  std::string escaped;
  for (char c : bin_dir.string()) {
    if (c == '\\' || c == '"' || c == '$') escaped += '\\';
    escaped += c;
  }
  // The folder goes behind the existing PATH, so a program of the same name in an earlier folder
  // wins.
  return "export PATH=\"$PATH:" + escaped + "\" " + std::string(kPathTag) + "\n";
}

void install_host_commands() {
  const auto names = host_command_names();
  if (auto st = install(names); !st)
    app_log("WARN", "hostx", "安装宿主命令 " + join_texts(names, " / ") + " 失败：" + st.error().full_text());
}

void ensure_host_commands() { std::call_once(process_wide<HostCommandsOnce>().once, install_host_commands); }

}  // namespace velto
