// Fusion windows: single VM applications shown as Mac windows through a viewer
// process per window. What exists so far is the process-wide record of those
// viewer sessions, which the launcher fills and stopping a VM empties.
//
// The map lives behind one plain mutex, created on first use; hold it only for a
// few map operations, never across a wait or a child process run. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/process_wide.hpp"

namespace velto {

// (VM id, application key).
using FusionKey = std::pair<std::string, std::string>;

// Each session's viewer process id on the Mac; 0 when it has none.
using FusionSessionMap = std::map<FusionKey, std::uint32_t>;

// The map, locked for as long as this handle lives.
using LockedFusionSessions = Guarded<FusionSessionMap>::Locked;

LockedFusionSessions lock_fusion_sessions();

// Copies of the keys of one VM's sessions.
std::vector<FusionKey> fusion_keys_of_vm(const LockedFusionSessions& sessions, std::string_view id);

// Removes the session; its viewer's process id, or nothing when there was none.
std::optional<std::uint32_t> remove_fusion_session(LockedFusionSessions& sessions, const FusionKey& key);

}  // namespace velto
