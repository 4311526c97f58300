// The service's API client: the session with its base address and tokens.
//
// Placeholder until the service client is built: AppState keeps the session slot
// so that its place, lock and lifetime are fixed; the session itself joins it with
// the API client.
#pragma once

#include "util/sync.hpp"

namespace velto {

// The shared API session, built on first use, behind one async lock.
struct ApiSessionSlot {
  AsyncMutex lock;
};

}  // namespace velto
