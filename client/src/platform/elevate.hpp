// Running a shell line as administrator, behind the system's password dialog.
//
// The Mac's way is `osascript` with `do shell script "…" with administrator
// privileges`; it is taken whenever an `osascript` is on PATH. Elsewhere the line
// runs through `pkexec /bin/sh -c`. Blocking: callers run it on the blocking pool.
#pragma once

#include <string>
#include <string_view>

namespace velto::platform {

struct ElevatedRun {
  enum class Outcome { Done, Denied, Failed };
  Outcome outcome = Outcome::Failed;
  // For Failed: the tool's error output, trimmed, or why it could not be started.
  std::string detail;
};

// Runs `line` with /bin/sh as administrator and waits for the shell to end.
ElevatedRun run_as_administrator(const std::string& line);

// `text` escaped for the inside of an AppleScript string literal: every backslash
// doubled, then every double quote preceded by a backslash.
std::string applescript_escape(std::string_view text);

}  // namespace velto::platform
