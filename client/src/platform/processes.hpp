// What the system tells about one running process: its short name, its owner and
// when it started. The core registry uses it to recognise a core that an earlier,
// crashed run of the client left behind before it ends that process, so that a
// process id that has since been reused by another program is never hit.
//
// On the Mac the process table (sysctl) answers; on Linux /proc does. Thread-safe;
// reads a few small files, so it may run on a runtime thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace velto::platform {

struct ProcessFacts {
  std::string name;           // the short command name the system keeps
  uid_t owner = 0;            // the user the process runs as
  std::uint64_t started = 0;  // start time in the system's own units; equal only for the same process
  bool ended = false;         // it has exited and waits for its parent to collect it
};

// None when no process has this id (or it cannot be read).
std::optional<ProcessFacts> process_facts(pid_t pid);

}  // namespace velto::platform
