// The proxy core executable and its processes: finding the core the bundle ships
// (accepted only when its SHA-256 equals the digest pinned in the build), starting
// one core with its configuration on standard input and waiting until its
// controller answers, pumping its error output into the log, and the process-wide
// record of the last clock difference a core complained about.
//
// Per-VM cores and the host proxy both start cores here. The lookup is cached for
// the whole run, but start_core checks the file's digest again before every spawn:
// the bundle folder is writable by the user. Every secret of a configuration is
// registered with the log's masking before the core starts, so neither the log nor
// an error text shows one.
//
// Thread-safety: find_builtin_core and start_core may run in several tasks at once.
// The output pump is a task of its own; it shares one RecentLines with its start
// (a plain lock, held only to push or copy). CoreClockSkew sits behind its own
// plain lock (lock_core_log), held only to copy or replace the record.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/hostcore/controller.hpp"
#include "util/clock.hpp"
#include "util/process.hpp"
#include "util/sync.hpp"

namespace velto {

// The last clock-difference report of any core: when it came and the difference
// in seconds as the core printed it.
struct CoreClockSkew {
  Instant seen_at;
  std::int64_t diff = 0;
};

// Access to the process-wide record while the lock is held.
struct CoreLogLock {
  std::unique_lock<std::mutex> lock;
  std::optional<CoreClockSkew>& skew;
};
CoreLogLock lock_core_log();

// The newest five lines of one core's error output, and whether the output ended.
class RecentLines {
 public:
  void push(std::string line);
  // The lines, oldest first, joined with " | ".
  std::string joined() const;
  // Set by the pump when the output has ended.
  Signal ended;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

// The digest the build pins for the bundled core, 64 hex digits.
std::string_view pinned_core_digest();

// Whether a computed digest is the pinned one: 64 characters, equal but for the
// case of ASCII letters.
bool core_digest_matches(std::string_view computed, std::string_view pinned);

// Path of the accepted bundled core ("core/velto-core" in `resource_dir`), or none.
// The first completed lookup is kept for the rest of the run.
Task<std::optional<std::filesystem::path>> find_builtin_core(std::optional<std::filesystem::path> resource_dir);
// What a failure says when there is none.
PageText no_core_text();

// Starts the core at `core` ("run -c stdin --disable-color", working folder its own),
// hands it `config` and waits up to 8 s for its controller. The returned child is
// killed when it is released; its error output goes on being logged by the pump.
Task<Result<Child>> start_core(std::filesystem::path core, CoreController ctl, nlohmann::json config);

// Reads a core's error output line by line to its end: each line, UUIDs shown as
// "[uuid]" and registered secrets masked, is logged (WARN, tag "core") and kept in
// `lines`; a clock-difference report is stored in the CoreClockSkew record.
Task<void> pump_core_output(Child::Pipe pipe, std::shared_ptr<RecentLines> lines);

// How a core ended, as its log lines word it: "exit status: 3", "signal: 9 (SIGKILL)".
std::string core_exit_text(const ExitStatus& st);

// One output line as the pump logs it: UUIDs as "[uuid]", registered secrets
// masked, cut to its first 300 characters.
std::string clean_core_line(std::string_view raw);

// The difference a line reports: "bad timestamp", later "diff " and an integer.
std::optional<std::int64_t> clock_skew_in(std::string_view line);

// Registers every password, key, user id and secret the configuration carries
// with the log's masking.
void register_config_secrets(const nlohmann::json& config);

}  // namespace velto
