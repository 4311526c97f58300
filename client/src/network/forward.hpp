// Entrance forwarders: TCP listeners on 127.0.0.1 that a VM's connections enter
// (through the hypervisor's NAT or the VM's proxy core) and that relay each one to
// the first reachable gateway entry, straight from the Mac or through the Mac's
// local proxy, learning from earlier connections which entry and which way work.
//
// Each VM has up to three, keyed by its id, "<id>#alt" and "<id>#relay", in the
// ForwarderRegistry of the application state. The VM start pipeline and the
// restore after sign-in start them; the VM stop ends them; the connection check,
// the network watcher and the diagnostics read their counters.
//
// Thread-safety: every registry operation takes the registry's async mutex for its
// whole run. Inside an entry the counters are atomics and the upstream list, the
// error tally and the last error each have a short plain mutex that is never held
// across a wait. Relays of one forwarder run concurrently, each on its own strand.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "network/netprobe.hpp"
#include "util/sync.hpp"

namespace velto {

// The forwarder's fixed settings; every caller passes the defaults and only
// `no_local_proxy` differs (true for the exit relay's forwarder).
struct ForwarderConfig {
  Duration attempt_timeout = 3s;    // one connect attempt to one entry
  Duration connect_budget = 8s;     // finding an entry for one VM connection
  Duration idle_timeout = 14'400s;  // a silent connection is closed after this
  // Once one side has closed, the other must keep data moving: silence this long
  // ends the relay and frees its permit (a peer that never answers holds nothing).
  Duration half_closed_idle = 8s;
  std::uint64_t max_connections = 1024;
  bool no_local_proxy = false;
};

// The shared state of one running forwarder, owned jointly by the registry, its
// accept loop and every relay. Fields ending in _ms count project milliseconds
// since `started`. Counters only grow, except `active`.
struct ForwarderEntry {
  ForwarderConfig config;
  Instant started;
  std::uint16_t port = 0;  // bound on 127.0.0.1

  std::mutex upstreams_mu;
  std::vector<Upstream> upstreams;  // replaced in place by start_forwarder

  std::atomic<std::uint64_t> current{0};  // index of the entry that connected last
  std::atomic<std::uint64_t> active{0};   // relays copying bytes
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> rejected{0};  // closed at once: max_connections in use, or no descriptor left
  std::atomic<std::uint64_t> failed{0};    // closed: no entry reachable
  std::atomic<std::uint64_t> bound{0}, default_path{0}, proxy{0};  // successes by ConnectPath
  std::atomic<std::uint64_t> proxy_until_ms{0};                    // until then the local proxy is tried first
  std::atomic<std::uint64_t> last_down_log_ms{0};
  std::atomic<std::uint64_t> down_reports{0};

  std::mutex errors_mu;
  std::map<std::string, std::uint64_t> errors;  // failed attempts by kind

  std::mutex last_error_mu;
  std::string last_error = "other";

  std::uint64_t ms_since_started() const;
};

class ForwarderLoop;  // the accept loop and its relays, ended together

struct ForwarderSlot {
  std::shared_ptr<ForwarderEntry> entry;
  std::shared_ptr<ForwarderLoop> loop;
  bool running() const;  // the accept loop has not ended
};

// The forwarders by key. Take `mu` before touching `slots` (the network watcher
// walks them under it).
struct ForwarderRegistry {
  AsyncMutex mu;
  std::map<std::string, ForwarderSlot> slots;
};

struct ForwarderStatus {
  bool running = false;
  std::uint16_t port = 0;
  std::uint64_t active = 0, accepted = 0, rejected = 0, failed = 0;
};

struct ForwarderFailures {
  std::uint64_t active = 0, accepted = 0, rejected = 0, failed = 0;
};

// Starts the forwarder `key`, or updates the upstream list of the running one.
// `requested` 0 lets the system pick the port; a busy requested port is retried for
// 0.7 s and then replaced by a free one. Result: the bound port.
Task<Result<std::uint16_t>> start_forwarder(ForwarderRegistry& reg, std::string key, std::vector<Upstream> upstreams,
                                            ForwarderConfig config, std::uint16_t requested);
// Ends the forwarder and every VM connection through it, and frees its port.
Task<void> stop_forwarder(ForwarderRegistry& reg, std::string key);
// Ends every forwarder of the registry (main, "#alt" and "#relay" alike), one after
// the other under the registry's lock.
Task<void> stop_all_forwarders(ForwarderRegistry& reg);

Task<ForwarderStatus> forwarder_status(ForwarderRegistry& reg, std::string key);
Task<std::optional<ForwarderFailures>> forwarder_failures(ForwarderRegistry& reg, std::string key);
Task<std::map<std::string, std::uint64_t>> forwarder_error_counts(ForwarderRegistry& reg, std::string key);
// Whether the forwarder currently tries the local proxy first.
Task<bool> forwarder_via_proxy(ForwarderRegistry& reg, std::string key);
// {"bound", "default"[, "proxy"]} of one forwarder; empty when all are 0.
Task<std::map<std::string, std::uint64_t>> forward_path_counts(ForwarderRegistry& reg, std::string key);
// The VM's main forwarder's path counts plus "alt" and "relay" sums of its others.
Task<std::map<std::string, std::uint64_t>> forwarder_path_counts(ForwarderRegistry& reg, std::string vm);

// The keys of the forwarders whose accept loop still runs, in key order.
Task<std::vector<std::string>> running_forwarder_keys(ForwarderRegistry& reg);

// How often a running forwarder gave up on all its upstreams for a VM connection
// (its `down_reports`) and the kind of its last failed attempt; none when the
// forwarder is gone or has ended.
struct ForwarderDown {
  std::uint64_t reports = 0;
  std::string last_error;
};
Task<std::optional<ForwarderDown>> forwarder_down(ForwarderRegistry& reg, std::string key);

// After the Mac's network changed: every forwarder starts again from its first
// upstream and by a direct connection (the local-proxy window is cleared).
Task<void> reset_forwarders_to_first(ForwarderRegistry& reg);

// Adds one failed attempt of `kind` to the entry's tally and makes it the last error.
void note_failure(ForwarderEntry& e, std::string_view kind);

}  // namespace velto
