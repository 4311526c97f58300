// The registry of per-VM proxy cores and their watchdogs.
//
// CoreRegistry maps a VM id to the core that runs for that VM alone. ensure_core
// starts (or keeps, or replaces) a VM's core; each core has one watchdog task that
// owns the process, restarts it when it exits and moves its selector "pick" between
// the route kinds (the outbound tags of config.hpp). Readers take CoreStatus
// snapshots; pin_core_route sets or clears the user's route choice and wakes the
// watchdog.
//
// Thread-safety: every operation takes the registry's async lock; callers must not
// hold it when they call ensure_core, get_core_status, pin_core_route or
// stop_core. Each entry's CoreState sits behind a plain mutex held only for short
// copies and updates. Lock order: the registry lock, then a state mutex. The
// watchdog takes only its state mutex, never the registry lock, so a registry
// operation may wait for a watchdog to end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/hostcore/config.hpp"
#include "network/hostcore/controller.hpp"
#include "util/process.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"
#include "util/sync.hpp"

namespace velto {

// The live state of one core, shared between its entry and its watchdog.
struct CoreState {
  std::uint16_t port = 0;
  std::vector<std::string> kinds;
  std::string route{kRouteReality};
  std::optional<std::string> route_pin;
  std::optional<bool> route_ok;
  std::optional<std::uint32_t> route_ms;
  std::optional<std::string> route_node;
  std::optional<std::int64_t> node_id;
  std::uint32_t switches = 0;
  std::uint32_t restarts = 0;
  std::optional<std::string> failure;  // "restart_loop", "restart_failed"
};

// A reader's copy of CoreState; `failure` is "stopped" when the watchdog ended
// without giving a reason.
using CoreStatus = CoreState;

// What an entry shares with its watchdog: the state behind its mutex and the
// wake-up that holds one pending notice.
struct CoreLive {
  std::mutex mu;
  CoreState state;
  Notify wake;
};

// A running task that can be aborted and awaited.
class AbortableTask {
 public:
  AbortableTask() = default;
  AbortableTask(std::string name, Task<void> task);
  bool ended() const;
  // Cancels the task at its next waiting point and waits until it has ended.
  Task<void> abort();

 private:
  struct Control;
  std::shared_ptr<Control> ctl_;
};

struct CoreEntry {
  CoreSpec spec;
  CoreController controller;
  std::shared_ptr<CoreLive> live;
  AbortableTask watchdog;  // owns the core process; ending it kills the process
};

struct CoreRegistry {
  AsyncMutex lock;
  std::map<std::string, CoreEntry> entries;
};

// One of the four kinds, matched exactly; anything else (also "auto") gives none.
std::optional<std::string> parse_route_kind(std::string_view text);

// The display label of a kind; any other text gives the label of "reality".
std::string route_label(std::string_view kind);

// Makes sure the VM's core runs from `spec` and returns the port it listens on.
// A running, healthy core with an equal description (port aside) is kept when the
// asked port is 0 or the running one; otherwise the old core is stopped first and a new
// one is started, on the requested (or the old) port when it can be bound.
Task<Result<std::uint16_t>> ensure_core(CoreRegistry& reg, std::string vm, std::filesystem::path core, CoreSpec spec);

// The entry's status; its `failure` is "stopped" when the watchdog has ended by
// itself without a reason. An entry is alive while `failure` is none.
CoreStatus copy_core_status(const CoreEntry& entry);
// The status as the page and the test tools read it, in field order; absent
// optional fields are null.
nlohmann::ordered_json core_status_json(const CoreStatus& status);
Task<std::optional<CoreStatus>> get_core_status(CoreRegistry& reg, std::string vm);

// Sets the pin (a kind the core does not offer, or none, clears it) and wakes the
// watchdog; false when the VM has no core.
Task<bool> pin_core_route(CoreRegistry& reg, std::string vm, std::optional<std::string> kind);

// Moves the VM's core to the route `kind` after a connection over its current route
// failed: measures it through the controller and selects it. Unless the user pinned a
// route, the entry then records the kind, its delay and one more switch, and a WARN
// says so. The measured delay, or none when the VM has no core or either call failed.
// The registry lock is held only to copy the entry's controller, not across the calls.
Task<std::optional<std::uint32_t>> switch_core_route(CoreRegistry& reg, std::string vm, std::string kind);

// Takes the entry out of the map without stopping it; the caller holds the lock.
std::optional<CoreEntry> remove_core_entry(std::map<std::string, CoreEntry>& entries, const std::string& vm);

// Removes the VM's core and waits until its watchdog (and so its process) has ended.
Task<void> stop_core(CoreRegistry& reg, std::string vm);

// Ends every core of the registry and waits for each.
Task<void> stop_all_cores(CoreRegistry& reg);

}  // namespace velto
