/*
 * Builds the zenity and gdbus command lines, searches PATH for the editor and posts notifications.
 * Posting takes two gdbus runs in order: the first asks for the daemon's capabilities, and its
 * answer decides how the second one's body is written. If the first run fails, the body goes out
 * as plain text.
 */
#include "platform/desktop_chat.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "util/text.hpp"

namespace velto::platform {

namespace {

constexpr const char* kBus = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// The freedesktop sound theme's sound for a new message.
constexpr const char* kSound = "message-new-instant";

// The closing "--" ends gdbus's own options, so that a method argument such as "-1" is not taken
// for one.
ProcessSpec gdbus_call(std::string method, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = "gdbus";
  spec.args = {
      "call", "--session", "--dest", kBus, "--object-path", kPath, "--method", std::string(kBus) + "." + method, "--"};
  for (auto& a : args) spec.args.emplace_back(std::move(a));
  return spec;
}

}  // namespace

ProcessSpec save_panel(const std::string& file_name, std::optional<std::uint64_t> parent) {
  ProcessSpec spec;
  spec.program = "zenity";
  spec.args = {"--file-selection", "--save", "--confirm-overwrite", "--filename=" + file_name,
               "--file-filter=Markdown | *.md"};
  if (parent) {
    spec.args.push_back("--attach=" + std::to_string(*parent));
    spec.args.push_back("--modal");
  }
  return spec;
}

std::optional<std::filesystem::path> code_editor() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  for (;;) {
    const auto colon = dirs.find(':');
    // An empty entry means the current folder: "/usr/bin:" tries /usr/bin/code, then ./code. An
    // unset PATH counts as one empty entry.
    const std::filesystem::path dir(std::string(dirs.substr(0, colon).empty() ? "." : dirs.substr(0, colon)));
    std::error_code ec;
    const auto candidate = dir / "code";
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    // Tested after the candidate, so the last entry, which has no colon behind it, is still
    // searched.
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

Task<Status> post_notification(DesktopNotice notice) {
  // Whether the daemon reads bodies as markup: its capabilities say so.
  bool markup = false;
  if (auto caps = co_await run_process(gdbus_call("GetCapabilities", {})); caps && caps->status.success())
    markup = caps->out.find("'body-markup'") != std::string::npos;
  const std::string body = markup ? escape_notice_markup(notice.body) : notice.body;
  // An empty dictionary gives GVariant nothing to infer a type from, so its type is written out.
  const std::string hints = notice.sound ? std::string("{'sound-name': <'") + kSound + "'>}" : "@a{sv} {}";
  // The 0 replaces no earlier notice, and -1 leaves the expiry time to the daemon.
  auto out =
      co_await run_process(gdbus_call("Notify", {gvariant_string("VELTO"), "0", "''", gvariant_string(notice.title),
                                                 gvariant_string(body), "@as []", hints, "-1"}));
  if (!out) co_return fail(std::move(out.error()));
  if (!out->status.success()) {
    std::string why(trim_space(utf8_lossy(out->err)));
    co_return fail(why.empty() ? out->status.describe() : why);
  }
  co_return Status{};
}

}  // namespace velto::platform
