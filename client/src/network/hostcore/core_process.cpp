/*
 * Finds the bundled core, starts it and follows what it prints. start_core checks the file's
 * digest, registers the secrets, spawns the process and sets pump_core_output reading its standard
 * error, then writes the configuration while polling the controller. The pump cleans each line,
 * logs it and keeps it in RecentLines, which the start's failure texts quote. A clock difference
 * found in a line goes into one process-wide record, reached through lock_core_log.
 */
#include "network/hostcore/core_process.hpp"

#include <signal.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <charconv>
#include <cstring>

#include "network/hostcore/config.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/page_text.hpp"
#include "util/process_wide.hpp"
#include "util/text.hpp"

namespace velto {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kRecentLines = 5;
constexpr std::size_t kLineChars = 300;
constexpr Duration kReadyBudget = 8s;

struct SkewRecord {
  std::mutex mu;
  std::optional<CoreClockSkew> skew;
};

// The first completed lookup, set once.
struct LookupCache {
  std::mutex mu;
  // The outer optional is empty until a lookup has finished; the inner one is empty when that
  // lookup found no core. A fruitless search is thus remembered too.
  std::optional<std::optional<fs::path>> result;
};

void log_core(std::string_view level, std::string_view msg) { app_log(level, "core", msg); }

PageText bad_digest_text(const fs::path& core) {
  return page_text("be.core.bad_digest", "内置内核的校验值不对，不使用：{path}", {{"path", core.string()}});
}

// Whether `core` is still the file the build pins; logs why not.
Task<Status> check_core_digest(const fs::path& core) {
  auto digest = co_await sha256_file(core);
  if (!digest) {
    log_core("WARN", "读不了内置内核：" + digest.error().full_text());
    co_return fail(std::move(digest.error()).wrap(page_text("be.core.unreadable", "读不了内置内核")));
  }
  if (!core_digest_matches(*digest, pinned_core_digest())) {
    log_core("WARN", bad_digest_text(core).text);
    co_return fail(bad_digest_text(core));
  }
  co_return Status{};
}

// Writes the configuration and closes standard input, within `limit`.
Task<Status> hand_over_config(Child& child, const std::string& text, Duration limit) {
  auto write = [&]() -> Task<Status> {
    boost::system::error_code ec;
    co_await asio::async_write(*child.stdin_pipe(), asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    // End of file tells the core that the configuration is complete, so the pipe is closed after a
    // failed write as well.
    child.close_stdin();
    if (ec) co_return fail(Error::io(std::error_code(ec)).wrap(page_text("be.core.config_failed", "写入内核配置失败")));
    co_return Status{};
  };
  auto done = co_await with_timeout(write(), limit);
  if (!done) {
    // The timeout may have cut the write off before it reached its own close.
    child.close_stdin();
    co_return fail(page_text("be.core.config_unread", "写入内核配置失败：内核没有读完配置"), ErrorKind::Timeout);
  }
  co_return std::move(*done);
}

// Polls the controller until it answers, the core exits or the budget is spent.
Task<Status> wait_until_ready(Child& child, const CoreController& ctl, RecentLines& lines, Instant deadline) {
  for (;;) {
    if (project_now() >= deadline) {
      // Killing and then waiting leaves neither a running core nor a zombie behind.
      child.kill(SIGKILL);
      co_await child.wait();
      auto said = lines.joined();
      co_return fail(said.empty() ? page_text("be.core.not_ready_quiet", "内核 8 秒内没有就绪")
                                  : page_text("be.core.not_ready", "内核 8 秒内没有就绪：{lines}", {{"lines", said}}),
                     ErrorKind::Timeout);
    }
    if (auto st = child.try_wait()) {
      co_await with_timeout(lines.ended.wait(), 100ms);  // lets the pump collect the last lines
      auto said = lines.joined();
      auto status = core_exit_text(*st);
      co_return fail(said.empty() ? page_text("be.core.exited_quiet", "内核退出了（{status}）", {{"status", status}})
                                  : page_text("be.core.exited", "内核退出了（{status}）：{lines}",
                                              {{"status", status}, {"lines", said}}));
    }
    // The probe gets only the time that is left, so a controller that accepts but never answers
    // cannot stretch the start beyond the deadline.
    auto probe = co_await with_timeout(controller_get(ctl, "/version"), deadline - project_now());
    if (probe && *probe) co_return Status{};
    // Reached when the controller answered with an error or refused the connection, as it does
    // while the core is still coming up. A probe that timed out has used up the budget, so it goes
    // straight back to the deadline test.
    if (probe) co_await sleep_for(150ms);
  }
}

bool is_secret_key(std::string_view key) {
  return key == "password" || key == "secret" || key == "uuid" || key == "private_key" || key == "pre_shared_key";
}

}  // namespace

// The lock moves into the result, so the record stays locked until the caller drops it; keep that
// scope short.
CoreLogLock lock_core_log() {
  auto& rec = process_wide<SkewRecord>();
  return CoreLogLock{std::unique_lock(rec.mu), rec.skew};
}

// The pump pushes while a starting core's failure text may be read, hence the lock here and in
// joined(). A sixth line drops the first.
void RecentLines::push(std::string line) {
  std::lock_guard lk(mu_);
  lines_.push_back(std::move(line));
  while (lines_.size() > kRecentLines) lines_.pop_front();
}

std::string RecentLines::joined() const {
  std::lock_guard lk(mu_);
  std::string out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i) out += " | ";
    out += lines_[i];
  }
  return out;
}

std::string_view pinned_core_digest() { return VELTO_CORE_SHA256; }

bool core_digest_matches(std::string_view computed, std::string_view pinned) {
  // A SHA-256 digest in hex has 64 digits; the length test turns away a cut one even if the pin
  // were cut alike. Letter case does not matter.
  return computed.size() == 64 && ascii_iequals(computed, pinned);
}

PageText no_core_text() { return page_text("be.core.none", "没有可用的内置内核"); }

// The first lookup to finish decides for the whole process: later calls get its result whatever
// `resource_dir` they pass.
Task<std::optional<fs::path>> find_builtin_core(std::optional<fs::path> resource_dir) {
  auto& cache = process_wide<LookupCache>();
  {
    // Held only for the copy, because hashing below suspends the coroutine and a plain mutex must
    // not stay locked across that. Two early calls may therefore both hash the file.
    std::lock_guard lk(cache.mu);
    if (cache.result) co_return *cache.result;
  }
  std::optional<fs::path> found;
  std::vector<fs::path> candidates;
  if (resource_dir) candidates.push_back(*resource_dir / "core" / "velto-core");
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) continue;
    auto digest = co_await sha256_file(candidate);
    if (!digest) {
      log_core("WARN", "读不了内置内核：" + digest.error().full_text());
      continue;
    }
    if (core_digest_matches(*digest, pinned_core_digest())) {
      found = candidate;
      break;
    }
    log_core("WARN", bad_digest_text(candidate).text);
  }
  if (!found) log_core("INFO", "没有可用的内置内核，虚拟机用端到端模式连接");
  std::lock_guard lk(cache.mu);
  if (!cache.result) cache.result = found;
  co_return found;
}

// Walks objects and arrays to any depth, so the uuid of an outbound inside the "outbounds" array
// is found. A string under another key ends the recursion without being registered.
void register_config_secrets(const json& config) {
  if (config.is_object()) {
    for (const auto& [key, value] : config.items()) {
      if (value.is_string() && is_secret_key(key))
        register_secret(value.get_ref<const std::string&>());
      else
        register_config_secrets(value);
    }
  } else if (config.is_array()) {
    for (const auto& item : config) register_config_secrets(item);
  }
}

Task<Result<Child>> start_core(fs::path core, CoreController ctl, json config) {
  // find_builtin_core caches its answer, so the file may have changed since; the digest is
  // computed anew for each start.
  if (auto ok = co_await check_core_digest(core); !ok) co_return fail(std::move(ok.error()));
  // Has to precede the spawn: the pump masks registered secrets, and a core complaining about its
  // configuration may print values from it.
  register_config_secrets(config);
  register_secret(ctl.secret);

  // The configuration goes in through standard input, which keeps its secrets out of the argument
  // list and off the disk.
  ProcessSpec spec{.program = core.string(),
                   .args = {"run", "-c", "stdin", "--disable-color"},
                   .cwd = core.parent_path().string(),
                   .stdin_mode = Stdio::Pipe,
                   .stdout_mode = Stdio::Null,
                   .stderr_mode = Stdio::Pipe};
  auto child = Child::spawn(std::move(spec));
  if (!child) {
    Error os = child.error().system_code() ? Error::io(child.error().system_code()) : std::move(child.error());
    co_return fail(
        std::move(os).wrap(page_text("be.core.start_failed", "启动内核失败（{path}）", {{"path", core.string()}})));
  }

  // The pump starts before the configuration goes in: a core that talks a lot
  // before it reads must not stall on a full pipe.
  auto lines = std::make_shared<RecentLines>();
  // The pump runs on after this function returns, until the pipe ends, so it shares ownership of
  // `lines`.
  if (auto err = child->take_stderr()) spawn_task("core output", pump_core_output(std::move(*err), lines));

  using namespace asio::experimental::awaitable_operators;
  // A core's start is the core's own work, which the test builds' time scale does not
  // speed up: its budget is the same real time whatever the scale.
  const Duration budget = std::chrono::duration_cast<Duration>(kReadyBudget / time_scale());
  // At a time scale of 0.5 the budget is 16 s of project time, which is 8 s of real time.
  const Instant deadline = project_now() + budget;
  const std::string text = core_config_text(config);
  // Both run at once, because a configuration larger than the pipe's buffer drains only as the
  // core reads, and a core that exits meanwhile must be noticed. Failures are returned, not
  // thrown, so neither side cancels the other; each is bounded by the budget.
  auto [written, ready] =
      co_await (hand_over_config(*child, text, budget) && wait_until_ready(*child, ctl, *lines, deadline));
  // Looked at first because a core that exits early also breaks the write, and only this error
  // carries the exit status and the last lines.
  if (!ready) co_return fail(std::move(ready.error()));
  if (!written) co_return fail(std::move(written.error()));
  co_return std::move(*child);
}

// Code 1 gives "exit status: 1", signal 9 gives "signal: 9 (SIGKILL)"; a signal without a known
// abbreviation shows its number only.
std::string core_exit_text(const ExitStatus& st) {
  if (!st.signal) return "exit status: " + std::to_string(st.code);
  std::string text = "signal: " + std::to_string(st.signal);
  if (const char* abbrev = ::sigabbrev_np(st.signal)) text += std::string(" (SIG") + abbrev + ")";
  return text;
}

std::string clean_core_line(std::string_view raw) {
  std::string text = utf8_lossy(raw);
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // A UUID is 36 bytes long in text. The scan moves on by one byte after a miss, so it is found
    // at any offset.
    if (i + 36 <= text.size() && is_uuid_shaped(std::string_view(text).substr(i, 36))) {
      out += "[uuid]";
      i += 36;
    } else {
      out += text[i++];
    }
  }
  // A single line never adds more than kLineChars characters to the log.
  return take_chars(mask_secrets(out), kLineChars);
}

// "bad timestamp, diff -95s" gives -95. A "diff " before the phrase is ignored, and one without
// digits or with a number beyond 64 bits is passed over for the next.
std::optional<std::int64_t> clock_skew_in(std::string_view line) {
  auto bad = line.find("bad timestamp");
  if (bad == std::string_view::npos) return std::nullopt;
  for (auto at = line.find("diff ", bad); at != std::string_view::npos; at = line.find("diff ", at + 1)) {
    std::string_view rest = line.substr(at + 5);
    std::size_t len = rest.starts_with('-') ? 1 : 0;
    while (len < rest.size() && rest[len] >= '0' && rest[len] <= '9') ++len;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + len, value);
    if (ec == std::errc() && end == rest.data() + len) return value;
  }
  return std::nullopt;
}

Task<void> pump_core_output(Child::Pipe pipe, std::shared_ptr<RecentLines> lines) {
  auto handle = [&](std::string_view raw) {
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    std::string line = clean_core_line(raw);
    if (auto diff = clock_skew_in(line)) {
      // The lock ends with this block, so it is not held while the line is logged.
      auto locked = lock_core_log();
      locked.skew = CoreClockSkew{project_now(), *diff};
    }
    log_core("WARN", line);
    lines->push(std::move(line));
  };
  std::string pending;
  char buf[8192];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    pending.append(buf, n);
    // One read may hold several lines or part of one: "ab\ncd" handles "ab" and leaves "cd" for
    // the next read to complete.
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      handle(std::string_view(pending).substr(start, nl - start));
    pending.erase(0, start);
    // Checked after the lines are split, so bytes that arrived before the end or an error are
    // still used.
    if (ec) break;
  }
  // A dying core's last words may lack a newline.
  if (!pending.empty()) handle(pending);
  // Set after the last push, because wait_until_ready waits for it before quoting the lines.
  lines->ended.set();
}

}  // namespace velto
