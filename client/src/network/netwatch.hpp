// The network watcher and its shared records. Every 15 s the watcher looks at the
// Mac's network (outbound address, physical interface, system proxy port) and, when
// it changed, makes every entrance forwarder start again from its first entry and
// every core re-test its route; it turns forwarders giving up, core routes turning
// bad and VPNs leaving "up" into outages, and raises an instability notice when
// one outage code repeats; every fifth minute it checks that the airport node a
// core uses is still offered; and it counts the day's VPN up time.
//
// The records (per-VM outage records with their notice, and the VMs whose airport
// node left the subscription) live in AppState behind their own plain locks, taken
// only for short reads and updates and never together. They are never saved: a
// restart forgets them. The watcher is one task whose memory is its own; it takes
// the registries' locks one at a time, never nested. Page events go out through
// emit_event (app/app_state.hpp), the VM id as a JSON string for "net-unstable".
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.hpp"
#include "util/handler.hpp"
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
// How long the follow-up check may still complete a notice.
inline constexpr Duration kNoticeFreshFor = std::chrono::seconds(900);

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

// Records one outage of `code` at `now` in the VM's record: the code's window
// keeps the instants of the last 600 s; a third outage in the window raises a
// notice unless the last one is younger than 1800 s. The notice when one was raised.
std::optional<UnstableNotice> record_outage(OutageRecord& record, std::string_view code, Instant now);

// Logs one outage of the VM and, when it raises a notice, tells the user and,
// with diagnostics on, starts the follow-up check.
Task<void> note_outage(App& app, std::string id, std::string code);

// For logs: "无" for no address, "a.b.x.x" for IPv4, "IPv6" for anything else.
std::string mask_ip(std::string_view ip);

// The local address of the Mac's outbound route: a UDP socket connected (no packet
// sent) to a public resolver; "" on any failure. Blocking.
std::string probe_local_address();

// That public resolver's IPv4 address, whose route is the Mac's outbound route
// (VELTO_TEST_PUBLIC_RESOLVER in tests).
std::string public_resolver_address();

// One look at the Mac's network.
struct NetSample {
  std::string addr;
  std::optional<unsigned> if_index;
  std::optional<std::uint16_t> proxy_port;
};

// The change texts between two samples, in the order address, interface, proxy port.
std::vector<std::string> sample_changes(const NetSample& before, const NetSample& now);

// The network watcher, started once by the setup hook; runs until the process ends.
Task<void> net_watch_task(App& app);

// IPC command dismiss_unstable (answered at once).
Result<json> dismiss_unstable_command(App& app, const CommandArgs& args);

}  // namespace velto
