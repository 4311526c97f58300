// The node speed test (hp_test): every node's delay measured by a proxy core's
// controller, once through the node's own outbound "n-<id>" and once through its
// public-resolver twin "n-<id>-pub"; the better working path is the node's result.
// With the service on it asks the running core (holding the service lock for the
// whole test); with the service off it starts a temporary core on free ports and
// ends it before the reply. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "network/hostcore/controller.hpp"
#include "util/handler.hpp"
#include "util/runtime.hpp"

namespace velto {

// What one delay request gave: whether the core knows the outbound (not a 404),
// and the delay (0: failed, timed out or no delay in the answer).
struct DelayOutcome {
  bool present = false;
  std::uint32_t ms = 0;
};

struct SpeedTestResult {
  std::map<std::uint64_t, std::uint32_t> node_ms;  // every node; 0 when neither path works
  std::set<std::uint64_t> pub_better;              // nodes whose twin gave the result
  std::string summary;                             // the log line
};

// The result from the outcomes by outbound name; a name without an outcome counts
// as not present. Equal delays keep the node's own path.
SpeedTestResult combine_speed_outcomes(const std::vector<std::uint64_t>& ids,
                                       const std::map<std::string, DelayOutcome>& outcomes);

// Asks the controller for the delay of both outbounds of every node, 32 requests
// at a time, each within 10 s and with a 5000 ms probe of the core's check URL.
// Logs the summary. Never fails.
Task<SpeedTestResult> speed_test_nodes(CoreController ctl, std::vector<std::uint64_t> ids);

// The page's command.
Task<Result<json>> hp_test_command(App& app, const CommandArgs& args);

}  // namespace velto
