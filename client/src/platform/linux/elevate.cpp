/*
 * Runs a shell line through osascript or pkexec, whichever the search of PATH selects, and sorts
 * the result into done, denied or failed. The one choice governs both how the command is built and
 * how a refusal is recognised.
 */
#include "platform/elevate.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "util/process.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"

namespace velto::platform {

namespace {

namespace fs = std::filesystem;

bool osascript_on_path() {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  for (auto dir : split_words(path, ":")) {
    auto file = fs::path(dir) / "osascript";
    std::error_code ec;
    if (fs::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0) return true;
  }
  return false;
}

// pkexec's status when the user dismissed its dialog.
constexpr int kPkexecDismissed = 126;

}  // namespace

std::string applescript_escape(std::string_view text) {
  // Backslashes go first; in the other order the ones added before quotes would be doubled too.
  // For example, a"b becomes a\"b.
  return replace_char(replace_char(text, '\\', "\\\\"), '"', "\\\"");
}

ElevatedRun run_as_administrator(const std::string& line) {
  const bool mac = osascript_on_path();
  // osascript gets the line inside a string literal, hence the escaping; pkexec hands it to sh as
  // one argument, unchanged.
  ProcessSpec spec = mac ? ProcessSpec{.program = "osascript",
                                       .args = {"-e", "do shell script \"" + applescript_escape(line) +
                                                          "\" with administrator privileges"}}
                         : ProcessSpec{.program = "pkexec", .args = {"/bin/sh", "-c", line}};
  auto out = block_on(run_process(std::move(spec)));
  if (!out) return {ElevatedRun::Outcome::Failed, out.error().full_text()};
  if (out->status.success()) return {ElevatedRun::Outcome::Done, {}};
  const std::string err = utf8_lossy(out->err);
  // osascript reports a cancelled dialog as error -128 in its error text, pkexec through its exit
  // status.
  if (mac ? err.find("-128") != std::string::npos : out->status.code == kPkexecDismissed)
    return {ElevatedRun::Outcome::Denied, {}};
  return {ElevatedRun::Outcome::Failed, std::string(trim_space(err))};
}

}  // namespace velto::platform
