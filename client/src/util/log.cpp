#include "util/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "util/clock.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/process_wide.hpp"

namespace velto {

namespace {

constexpr std::size_t kRingSize = 500;
constexpr std::uintmax_t kRotateAbove = 2'097'152;

struct Ring {
  std::mutex mu;
  std::deque<LogEntry> entries;
};

struct Secrets {
  std::mutex mu;
  std::vector<std::string> values;
};

// Below this length a secret is masked only where it stands whole: a password of
// two letters found inside an ordinary word is not that password.
constexpr std::size_t kShortSecret = 4;

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

struct Sink {
  std::mutex mu;
  std::shared_ptr<LogSink> sink;
};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_base64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Whether the `n` bytes at `at` are a whole value of the text: a letter or digit at
// either end of them is not continued by another one, and they do not cut a UTF-8
// character apart. Any other neighbour (blank, punctuation, a non-ASCII
// character, the end of the text) ends a value.
bool stands_whole(std::string_view text, std::size_t at, std::size_t n) {
  const std::size_t end = at + n;
  if (is_continuation(text[at]) || (end < text.size() && is_continuation(text[end]))) return false;
  if (at > 0 && is_word_byte(text[at]) && is_word_byte(text[at - 1])) return false;
  if (end < text.size() && is_word_byte(text[end - 1]) && is_word_byte(text[end])) return false;
  return true;
}

// Runs of 64 or more hex digits become the mark; everything else is kept.
std::string mask_hex_runs(std::string_view word) {
  std::string out;
  std::size_t i = 0;
  while (i < word.size()) {
    if (!is_hex(word[i])) {
      out.push_back(word[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < word.size() && is_hex(word[j])) ++j;
    if (j - i >= 64)
      out.append(kHiddenMark);
    else
      out.append(word.substr(i, j - i));
    i = j;
  }
  return out;
}

// A 32-byte key in Base64 (44 characters ending in "="), possibly wrapped in quotes
// or punctuation, has its core replaced.
std::optional<std::string> mask_base64_key(const std::string& word) {
  std::size_t b = 0, e = word.size();
  while (b < e && !is_base64(word[b])) ++b;
  while (e > b && !is_base64(word[e - 1])) --e;
  if (e - b != 44 || word[e - 1] != '=') return std::nullopt;
  if (!std::all_of(word.begin() + b, word.begin() + e, is_base64)) return std::nullopt;
  return word.substr(0, b) + std::string(kHiddenMark) + word.substr(e);
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  for (std::size_t pos = 0; (pos = s.find(what, pos)) != std::string::npos; pos += with.size())
    s.replace(pos, what.size(), with);
}

std::string redact_word(std::string_view word) {
  std::string masked = mask_hex_runs(word);
  if (auto key = mask_base64_key(masked)) return *key;
  if (masked.size() < 36) return masked;
  std::string result = masked;
  std::size_t off = 0;
  while (off + 36 <= masked.size()) {
    std::string_view w(masked.data() + off, 36);
    bool on_boundaries =
        !is_continuation(masked[off]) && (off + 36 == masked.size() || !is_continuation(masked[off + 36]));
    if (on_boundaries && is_uuid_shaped(w)) {
      replace_all(result, w, kHiddenMark);
      off += 36;
    } else {
      off += 1;
    }
  }
  return result;
}

std::string pad(std::string_view s, std::size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// The file's writers of this process take turns, so that the last line closes it
// for every line after it and a set-aside never happens between a line's open and
// its write.
struct LogFile {
  std::mutex mu;
};
// Read by the fatal-signal handler, which may take no lock.
constinit std::atomic<bool> g_file_closed{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Sets the file aside when this line took it past the limit. Only the file the line
// went to: another process writing the same log may have set it aside already.
void set_aside_when_full(const std::string& path, int fd) {
  struct stat written{}, named{};
  if (::fstat(fd, &written) != 0 || std::uintmax_t(written.st_size) <= kRotateAbove) return;
  if (::lstat(path.c_str(), &named) != 0 || named.st_dev != written.st_dev || named.st_ino != written.st_ino) return;
  std::error_code ec;
  fs::rename(path, fs::path(path).replace_extension("old"), ec);
}

// One write per line, so lines of concurrent callers never interleave. Nothing is
// written once the last line has been; `last` makes this line the last.
Status append_file_line(const std::string& line, bool last) {
  auto& file = process_wide<LogFile>();
  std::lock_guard lk(file.mu);
  if (g_file_closed.load(std::memory_order_acquire)) return {};
  if (last) g_file_closed.store(true, std::memory_order_release);
  const auto path = log_file_path();
  auto fd = open_regular(path, O_WRONLY | O_APPEND | O_CREAT);
  if (!fd) return fail(std::move(fd.error()));
  auto written = write_all(fd->get(), line);
  set_aside_when_full(path, fd->get());
  return written;
}

// The lines a full disk kept out of the log file.
struct LostLines {
  FullDiskLosses losses;
};

}  // namespace

nlohmann::ordered_json LogEntry::to_json() const { return {{"ts", ts}, {"level", level}, {"tag", tag}, {"msg", msg}}; }

void register_secret(std::string_view value) {
  if (value.empty()) return;
  auto& s = process_wide<Secrets>();
  std::lock_guard lk(s.mu);
  if (std::find(s.values.begin(), s.values.end(), value) != s.values.end()) return;
  s.values.emplace_back(value);
}

std::string mask_secrets(std::string_view text) {
  // Every occurrence of every secret as a byte range of the text; overlapping
  // ranges become one mark, so a secret that shares bytes with another never
  // leaves part of either in clear.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  {
    auto& s = process_wide<Secrets>();
    std::lock_guard lk(s.mu);
    for (const auto& v : s.values)
      for (auto at = text.find(v); at != std::string_view::npos; at = text.find(v, at + 1))
        if (v.size() >= kShortSecret || stands_whole(text, at, v.size())) spans.emplace_back(at, at + v.size());
  }
  if (spans.empty()) return std::string(text);
  std::sort(spans.begin(), spans.end());
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < spans.size();) {
    auto [begin, end] = spans[i];
    for (++i; i < spans.size() && spans[i].first < end; ++i) end = std::max(end, spans[i].second);
    out.append(text.substr(copied, begin - copied));
    out.append(kHiddenMark);
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string redact_message(std::string_view msg) {
  std::string out;
  for (auto word : split_words(msg)) {
    if (!out.empty()) out.push_back(' ');
    out.append(redact_word(word));
  }
  return out;
}

namespace {

void log_line(std::string_view level, std::string_view tag, std::string_view msg, bool to_stderr, bool last = false) {
  // Registered secrets first, on the raw text: a password may hold blanks.
  LogEntry entry{local_time_text("%H:%M:%S"), utf8_lossy(level), utf8_lossy(tag),
                 redact_message(mask_secrets(utf8_lossy(msg)))};
  {
    auto& r = process_wide<Ring>();
    std::lock_guard lk(r.mu);
    if (r.entries.size() >= kRingSize) r.entries.pop_front();
    r.entries.push_back(entry);
  }
  auto line = log_line_text(local_time_text("%Y-%m-%d %H:%M:%S"), entry) + "\n";
  const auto lost = process_wide<LostLines>().losses.note(append_file_line(line, last));
  if (to_stderr) (void)write_all(STDERR_FILENO, line);
  std::shared_ptr<LogSink> sink;
  {
    auto& slot = process_wide<Sink>();
    std::lock_guard lk(slot.mu);
    sink = slot.sink;
  }
  if (sink && *sink) {
    try {
      (*sink)(entry);
    } catch (...) {
      // A page that cannot take the event loses only the event.
    }
  }
  if (lost)
    log_line("WARN", "app",
             "磁盘空间不足，有 " + std::to_string(lost) + " 条日志没能写进日志文件（界面里的日志不受影响）", false);
}

}  // namespace

std::string log_line_text(std::string_view time, const LogEntry& e) {
  return std::string(time) + " " + pad(e.level, 5) + " " + pad(e.tag, 6) + " " + e.msg;
}

void app_log(std::string_view level, std::string_view tag, std::string_view msg) { log_line(level, tag, msg, false); }

void app_log_and_stderr(std::string_view level, std::string_view tag, std::string_view msg) {
  log_line(level, tag, msg, true);
}

void app_log_last(std::string_view level, std::string_view tag, std::string_view msg) {
  log_line(level, tag, msg, false, true);
}

bool log_file_closed() noexcept { return g_file_closed.load(std::memory_order_acquire); }

std::vector<LogEntry> log_snapshot(std::size_t n) {
  auto& r = process_wide<Ring>();
  std::lock_guard lk(r.mu);
  std::size_t skip = r.entries.size() > n ? r.entries.size() - n : 0;
  return std::vector<LogEntry>(r.entries.begin() + std::ptrdiff_t(skip), r.entries.end());
}

std::string log_file_path() { return (data_dir() / "logs" / "velto.log").string(); }

void rotate_log_file() {
  fs::path file = log_file_path();
  (void)ensure_dir(file.parent_path());
  std::error_code ec;
  auto status = fs::symlink_status(file, ec);
  if (ec || !fs::exists(status)) return;
  if (!fs::is_regular_file(status)) {
    bool removed = fs::remove(file, ec);
    app_log("WARN", "app", "日志文件 " + file.string() + " 不是普通文件，" + (removed ? "已移除" : "也无法移除"));
    return;
  }
  auto size = fs::file_size(file, ec);
  if (ec || size <= kRotateAbove) return;
  fs::rename(file, fs::path(file).replace_extension("old"), ec);
}

void set_log_sink(LogSink sink) {
  auto& slot = process_wide<Sink>();
  std::lock_guard lk(slot.mu);
  slot.sink = sink ? std::make_shared<LogSink>(std::move(sink)) : nullptr;
}

}  // namespace velto
