// The network watcher's shared records: per-VM outage records with their
// instability notice, and the VMs whose airport node left the subscription; the
// outage codes with their user texts.
//
// Both records live in AppState behind their own plain locks, taken only for short
// reads and updates and never together. They are never saved: a restart forgets
// them. The watcher itself, which fills them, is not built yet: until then
// net_watch_task does nothing and only the page's dismiss action and airport_switch
// touch the records. Page events go out through emit_event (app_state.hpp), the
// VM id as a JSON string for "net-unstable".
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "handler.hpp"
#include "util/clock.hpp"
#include "util/runtime.hpp"

namespace velto {

// The notice raised when one outage code repeats for a VM.
struct UnstableNotice {
  Instant at;               // when it was raised (monotonic)
  std::string reason;       // the outage code
  std::string seg;          // the broken segment, filled in by the follow-up check
  std::string proxy;        // the suspected proxy software, filled in by the follow-up check
  std::uint32_t count = 0;  // outages of that code in the window, this one included
  std::uint32_t mins = 0;   // minutes the window spans, at least 1
};

// One VM's outage bookkeeping.
struct OutageRecord {
  std::optional<UnstableNotice> notice;  // the last notice raised
  // Outage instants per code, oldest first, none older than 600 s after an update.
  std::map<std::string, std::vector<Instant>, std::less<>> windows;
  bool dismissed = false;  // the page hid the current notice; cleared by a new one
};

// How long the VM list shows a notice: up to this many whole seconds of age.
inline constexpr std::int64_t kNoticeShownSecs = 899;

// The user text of an outage code ("VPN 断开" for any code it does not know).
std::string_view outage_text(std::string_view code);

// The notice as the VM list shows it: {"reason", "count", "mins", "seg" and "proxy"
// when not empty}, or null when there is none, it was dismissed or it is older than
// kNoticeShownSecs at `now`.
json shown_notice(const OutageRecord& record, Instant now);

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
