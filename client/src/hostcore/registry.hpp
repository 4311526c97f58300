// The registry of per-VM proxy cores.
//
// Only its place in AppState is fixed so far: its lock and lifetime. The map of
// running cores joins it with the registry's operations; starting a core, its
// configuration and its controller live beside it in hostcore/. Ending every core
// at exit works already, because it goes by process name rather than through the
// registry.
#pragma once

#include "util/runtime.hpp"
#include "util/sync.hpp"

namespace velto {

// The running per-VM cores by VM id, behind one async lock.
struct CoreRegistry {
  AsyncMutex lock;
};

// Ends every core process that this client started (its children named
// "velto-core") and waits until the tool that does it has finished. Cores of other
// programs or users are left alone. Failures are ignored: this runs at exit.
Task<void> kill_core_processes();

}  // namespace velto
