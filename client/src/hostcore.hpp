// The per-VM proxy cores.
//
// Placeholder until the cores are built: AppState keeps the registry so that its
// place, lock and lifetime are fixed; the map of running cores joins it with the
// core process itself.
#pragma once

#include "util/sync.hpp"

namespace velto {

// The running per-VM cores by VM id, behind one async lock.
struct CoreRegistry {
  AsyncMutex lock;
};

}  // namespace velto
