// The network watcher's shared records: per-VM outage records with their
// instability notice, and the VMs whose airport node left the subscription.
//
// Both live in AppState behind their own plain locks, taken only for short reads
// and updates. The watcher itself, which fills them, is not built yet: until then
// net_watch_task does nothing, the records stay empty and only the page's dismiss
// action touches them.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "handler.hpp"
#include "util/runtime.hpp"

namespace velto {

// One VM's outage bookkeeping. The notice and the per-code outage windows join this
// record with the watcher.
struct OutageRecord {
  bool dismissed = false;  // the page hid the current notice
};

struct OutageRegistry {
  std::mutex mu;
  std::map<std::string, OutageRecord, std::less<>> by_vm;
};

struct AirportGone {
  std::mutex mu;
  std::set<std::string, std::less<>> vms;
};

// The VM's record, or null; the caller holds the registry's lock.
OutageRecord* find_unstable_entry(std::map<std::string, OutageRecord, std::less<>>& by_vm, std::string_view id);

// The network watcher, started once by the setup hook; runs until the process ends.
Task<void> net_watch_task(App& app);

// IPC command dismiss_unstable (answered at once).
Result<json> dismiss_unstable_command(App& app, const CommandArgs& args);

}  // namespace velto
