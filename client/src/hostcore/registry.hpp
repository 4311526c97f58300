// The per-VM proxy cores.
//
// Placeholder until the cores are built: AppState keeps the registry so that its
// place, lock and lifetime are fixed; the map of running cores joins it with the
// core process itself. Ending every core at exit works already, because it goes by
// process name rather than through the registry.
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
