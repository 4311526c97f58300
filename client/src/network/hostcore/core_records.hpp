// Records of the per-VM cores this client started: one small file per running core
// in the folder "cores" of the data directory, written when the core starts and
// removed when it ends. A run that crashed leaves its records behind, and the next
// restore after sign-in ends exactly those cores, never a process merely by its
// name: another program's "velto-core", another user's, and this run's own cores
// (the host proxy's among them) are left alone.
//
// A record holds the core's process id and start time and those of the run that
// started it. A leftover is ended only when its run no longer runs and the process
// with that id is still called "velto-core", belongs to this user and started at the
// recorded time (platform/processes.hpp).
//
// Thread-safety: records of different cores are different files; end_leftover_cores
// blocks (it waits for the ended processes to go) and belongs on the blocking pool.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace velto {

// The record of one running core; removed when this handle is released.
class CoreRecord {
 public:
  CoreRecord() = default;
  // Writes the record of the core `pid`, started by this run. A failure to write is
  // logged and gives an empty handle: the core runs unrecorded.
  static CoreRecord write(pid_t pid);
  CoreRecord(CoreRecord&& other) noexcept;
  CoreRecord& operator=(CoreRecord&& other) noexcept;
  CoreRecord(const CoreRecord&) = delete;
  CoreRecord& operator=(const CoreRecord&) = delete;
  ~CoreRecord();

 private:
  explicit CoreRecord(std::filesystem::path file) : file_(std::move(file)) {}
  std::filesystem::path file_;
};

// The folder of the records.
std::filesystem::path core_records_dir();

// Ends the cores recorded by runs that no longer run (those that are still the
// recorded processes) and drops their records; returns how many it ended.
int end_leftover_cores();

}  // namespace velto
