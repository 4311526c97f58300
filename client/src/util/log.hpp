// The application log: one entry point, app_log(level, tag, msg).
//
// Every entry is redacted (long hex runs, 32-byte Base64 keys, UUIDs and every
// value registered with register_secret become "[已隐藏]"), kept in a ring of the
// newest 500 entries, appended as one line to <data>/logs/velto.log, and sent to
// the page as the "log" event once a sink is installed. All functions are safe to
// call from any thread, before the window exists and after it is gone.
//
// A line that takes the file past 2 MiB is its last: the file is set aside as
// velto.old and the next line starts a new velto.log. The exit's last line
// (app_log_last) closes the file for good: no line follows it there.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

struct LogEntry {
  std::string ts;     // local time "%H:%M:%S"
  std::string level;  // "INFO", "WARN", "ERROR" or "DEBUG"
  std::string tag;
  std::string msg;  // redacted

  nlohmann::ordered_json to_json() const;
};

void app_log(std::string_view level, std::string_view tag, std::string_view msg);

// app_log, and the same line as the log file's on standard error: for reports that
// must reach whoever started the process even when nobody reads the log.
void app_log_and_stderr(std::string_view level, std::string_view tag, std::string_view msg);

// app_log for the client's last line: it is written and the file closed at once, so
// that later calls write nothing to the file (the ring, the sink and standard error
// still get theirs).
void app_log_last(std::string_view level, std::string_view tag, std::string_view msg);

// Whether the last line has been written. Async-signal-safe.
bool log_file_closed() noexcept;

// One entry as a line of text, without the line feed: `time`, the level padded to 5
// characters, the tag padded to 6, the message.
std::string log_line_text(std::string_view time, const LogEntry& e);

// Copies of the newest `n` entries, oldest first.
std::vector<LogEntry> log_snapshot(std::size_t n);

std::string log_file_path();

// Creates the log folder and sets a log file larger than 2 MiB aside as velto.old
// (one that grows past that while the client runs is set aside by the line that
// took it there).
// Something other than a regular file in the log's place (a link, a FIFO) is
// removed, never followed, and the removal logged; lines are only ever appended to
// a regular file.
void rotate_log_file();

// Installs the receiver of "log" events (the window shell, or velto-dev's printer).
// Entries logged before a sink exists reach only the ring and the file.
using LogSink = std::function<void(const LogEntry&)>;
void set_log_sink(LogSink sink);

// The word-by-word redaction that app_log applies to a message.
std::string redact_message(std::string_view msg);

// Secret values a component knows (passwords, keys), whatever their length. A value
// of 4 bytes or more is masked wherever it appears in a log message or a text
// produced by the process runner; a shorter one wherever it stands whole (not
// inside a longer run of letters and digits, so a password "ab" is masked in
// "密码 ab 错误" and "'ab'" but not in "about"). Overlapping secrets become one mark.
void register_secret(std::string_view value);
std::string mask_secrets(std::string_view text);

inline constexpr std::string_view kHiddenMark = "[已隐藏]";

}  // namespace velto
