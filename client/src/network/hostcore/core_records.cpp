/*
 * Keeps one small JSON file per running core so that a later run can recognise a core left behind
 * by a run that died. CoreRecord::write stores two pairs of process id and start time, one for the
 * core and one for the run that started it, and releasing the handle deletes the file.
 * end_leftover_cores reads the files back, checks the run's pair first and the core's second, and
 * kills only when the run is gone and the core still matches. The files are the only state shared
 * between the two sides.
 */
#include "network/hostcore/core_records.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/processes.hpp"
#include "util/files.hpp"
#include "util/json_strict.hpp"
#include "util/log.hpp"

namespace velto {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kCoreName = "velto-core";
constexpr auto kGoneWait = std::chrono::seconds(3);
constexpr auto kGonePoll = std::chrono::milliseconds(20);

// None also for a process that is still listed but has ended, so such a run counts as no longer
// running.
std::optional<std::uint64_t> start_of(pid_t pid) {
  auto facts = platform::process_facts(pid);
  if (!facts || facts->ended) return std::nullopt;
  return facts->started;
}

// Whether `pid` is still the core the record describes.
bool is_recorded_core(pid_t pid, std::uint64_t started) {
  auto facts = platform::process_facts(pid);
  // The start time is what tells a reused id apart: a newer core that happens to get the recorded
  // id passes the name and owner tests but not this one.
  return facts && !facts->ended && facts->name == kCoreName && facts->owner == ::getuid() && facts->started == started;
}

// Polls because the process was started by another run and is not a child this one could wait for.
// Gives up silently after three seconds.
void wait_until_gone(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + kGoneWait;
  while (std::chrono::steady_clock::now() < until) {
    auto facts = platform::process_facts(pid);
    if (!facts || facts->ended) return;
    std::this_thread::sleep_for(kGonePoll);
  }
}

struct Recorded {
  pid_t pid = 0;
  std::uint64_t started = 0;
  pid_t run_pid = 0;
  std::uint64_t run_started = 0;
};

// None unless all four members are non-negative integers; the caller then deletes the file without
// ending anything.
std::optional<Recorded> read_record(const fs::path& file) {
  auto text = read_file(file);
  if (!text) return std::nullopt;
  auto doc = parse_json_unique_keys(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto member = [&](const char* key) -> std::optional<std::uint64_t> {
    auto it = doc->find(key);
    if (it == doc->end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
  };
  auto pid = member("pid"), started = member("started"), run_pid = member("run_pid"),
       run_started = member("run_started");
  if (!pid || !started || !run_pid || !run_started) return std::nullopt;
  return Recorded{pid_t(*pid), *started, pid_t(*run_pid), *run_started};
}

}  // namespace

fs::path core_records_dir() { return data_dir() / "cores"; }

CoreRecord CoreRecord::write(pid_t pid) {
  auto core_start = start_of(pid);
  auto run_start = start_of(::getpid());
  // If either process cannot be found any more, nothing is written or logged and the handle is
  // empty.
  if (!core_start || !run_start) return {};
  const fs::path dir = core_records_dir();
  const fs::path file = dir / (std::to_string(pid) + ".json");
  json record{{"pid", pid}, {"started", *core_start}, {"run_pid", ::getpid()}, {"run_started", *run_start}};
  Status written = ensure_dir(dir);
  if (written) written = write_file_atomic(file, record.dump());
  if (!written) {
    app_log("WARN", "core", "记不下内核的进程号：" + written.error().full_text());
    return {};
  }
  return CoreRecord(file);
}

// The exchange empties the source's path, so its destructor does not delete the file the new
// handle now owns.
CoreRecord::CoreRecord(CoreRecord&& other) noexcept : file_(std::exchange(other.file_, {})) {}

CoreRecord& CoreRecord::operator=(CoreRecord&& other) noexcept {
  if (this != &other) {
    // Takes over the file held so far and deletes it at the end of this block, as releasing the
    // handle would.
    CoreRecord old(std::move(*this));
    file_ = std::exchange(other.file_, {});
  }
  return *this;
}

CoreRecord::~CoreRecord() {
  if (file_.empty()) return;
  std::error_code ec;
  fs::remove(file_, ec);
}

int end_leftover_cores() {
  int ended = 0;
  std::error_code ec;
  // When the folder cannot be opened, the error overload yields an empty range and the result is
  // 0.
  for (const auto& item : fs::directory_iterator(core_records_dir(), ec)) {
    if (item.path().extension() != ".json") continue;  // a record being written
    if (auto rec = read_record(item.path())) {
      // The run that started it still runs: the core is that run's own business.
      if (start_of(rec->run_pid) == rec->run_started) continue;
      if (is_recorded_core(rec->pid, rec->started) && ::kill(rec->pid, SIGKILL) == 0) {
        wait_until_gone(rec->pid);
        ++ended;
      }
    }
    // Also reached for unreadable records and for those whose process is gone or has become
    // another one.
    fs::remove(item.path(), ec);
  }
  return ended;
}

}  // namespace velto
