// Restore after sign-in: brings back the host side of the network path (entrance
// forwarders, per-VM cores, the host proxy service) of the VMs that kept running
// while nobody was signed in. Runs after every sign-in and once at start-up; never
// fails, every problem goes to the log.
#pragma once

#include "api/core.hpp"

namespace velto {

Task<void> restore_after_login(ApiSessionSlot& slot);

}  // namespace velto
