// LAN tunnels: services on the Mac's network mapped to a port inside a VM. What
// exists so far is the record of each service's tunnel state that the VM list
// shows; the tunnel task, still to come, writes it.
//
// The map is process-wide behind one plain mutex, created on first use; hold it
// only for a few map operations. Thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "util/process_wide.hpp"

namespace velto {

struct LanState {
  std::string status;  // a status word, e.g. "ok", "waiting", "error"
  std::string why;     // its reason, for the page
};

// Keyed by "<VM id>/<service id>" (lan_status_key).
using LanStatusMap = std::map<std::string, LanState, std::less<>>;

// The map, locked for as long as this handle lives.
using LockedLanStatus = Guarded<LanStatusMap>::Locked;

LockedLanStatus lock_lan_status();

std::string lan_status_key(std::string_view vm_id, std::string_view service_id);

}  // namespace velto
