// The last phase of a VM start: the routing mode (the agent reaches the gateway
// itself, or the VM's proxy core on the Mac does), the hand-over of the network
// configuration to the agent, the wait for its VPN, the fail-over from route to
// route and from the core back to end-to-end, and the wait for the VM's automatic
// SSO login.
//
// start_connect_vm (start.hpp) fills a ConnectRun through the earlier stages and
// ends with run_vpn_phase. Everything runs in that one task under the caller's
// one-operation guard; the core and forwarder registries are reached through their
// own operations, and state.json only through update_state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "network/netprobe.hpp"
#include "service/api/core.hpp"
#include "service/api/device_reply.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"
#include "vm/corvane/guest_props.hpp"

namespace velto {

struct App;

// What one start knows about its VM by the time the VPN phase begins.
struct ConnectRun {
  App& app;
  ApiSessionPtr session;
  std::string tool;
  std::string id;
  std::string name;     // the display name, for log texts
  std::string machine;  // for every manager-tool call
  Instant started;
  std::string credential;  // the device credential
  DeviceReply reply;
  std::optional<std::uint16_t> forwarder_port;  // the VM's entrance forwarder, when it runs
  bool host_core_possible = false;
  ConfigList list;  // the end-to-end configuration with the start's additions
  bool sso_automatic = false;
  std::optional<TunProxy> tun_proxy;  // a tunnel capturing the traffic to the first gateway
  StatusProps agent_status;           // the agent's status keys, read once after it came up
};

// GATEWAY_UNREACHABLE's message.
PageText gateway_unreachable_text();

bool cancel_requested();

// Reports the failure (report_vpn_failure with the run's facts and `code`) and gives
// back the coded error `code`|`message`.
Task<Error> reported_failure(const ConnectRun& run, std::string_view code, PageText message);

// Runs the phase to its end: success once the VPN is up (and the SSO wait is over).
Task<Status> run_vpn_phase(ConnectRun& run);

}  // namespace velto
