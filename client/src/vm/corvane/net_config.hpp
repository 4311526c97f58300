// The network configuration a VM's agent gets, built from the device's NetConfig:
// the configuration list in end-to-end form (the agent reaches the gateway itself,
// through the VM's entrance forwarder when the gateways are outside) and in host-core
// form (the agent reaches the VM's core on the Mac), the exit notice and country
// added to it, the SSO state query, and the small derivations the start pipeline
// takes from NetConfig for the forwarders and the core: upstream lists, route kinds,
// the forwarder's record in the VM's entry. stop_vm_core ends a VM's core and its
// extra forwarders.
//
// Everything but the two service requests and stop_vm_core is a pure function of
// its arguments (host_core_disabled reads the environment). Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/hostcore/pieces.hpp"
#include "network/netprobe.hpp"
#include "service/api/announcements.hpp"
#include "service/api/core.hpp"
#include "service/api/device_reply.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"
#include "util/state.hpp"
#include "vm/corvane/guest_props.hpp"

namespace velto {

struct AppState;

// The Shadowsocks methods of the core's inbound: with the agent's "ss-aead" the
// plain AEAD one, otherwise the 2022 one (also the alternative route's method).
inline constexpr std::string_view kSsMethodAead = "aes-128-gcm";
inline constexpr std::string_view kSsMethod2022 = "2022-blake3-aes-128-gcm";

// VELTO_HOST_CORE, trimmed, equals "off" in any ASCII case.
bool host_core_disabled();

// "https://", 9 to 500 bytes, every byte printable ASCII (33-126) other than
// " ' < > \ and the backquote.
bool valid_https_url(std::string_view text);

// The text when it fits in `limit` bytes; otherwise its longest prefix of at most
// `limit` bytes that ends on a character boundary, followed by `suffix`.
std::string cut_text(std::string_view text, std::size_t limit, std::string_view suffix);

// The gateways the entrance forwarder relays to (the usable ones, in list order),
// or nothing when the VM reaches its gateway without the forwarder: the first
// gateway is the Mac itself (10.0.2.2), or no gateway is usable.
std::optional<std::vector<Upstream>> entrance_upstreams(const NetConfig& config);

// The end-to-end list. Errors: CLIENT_TOO_OLD for another protocol, DEVICE without
// gateways, FORWARDER when the forwarder path is needed but no forwarder runs.
Result<ConfigList> push_net_config(const NetConfig& config, std::string_view credential, bool forwarder_running,
                                   std::uint16_t forwarder_port);

// The host-core list: protocol "ss-host", host 10.0.2.2, the core's port, the
// method and the core key, then every pair of the end-to-end list that is not one of
// its gateway keys, in order.
ConfigList push_host_core_config(const ConfigList& end_to_end, std::uint16_t core_port, std::string_view core_key,
                                 std::string_view method);

// 0 to 3 pairs: the exit country (two ASCII letters, upper-cased) and the chosen "vm"
// notice (personal first, then level "warning", then the earliest) as Base64 title
// (at most 150 bytes) and body (at most 600 bytes, a cut one ends "……完整内容见客户端").
ConfigList push_exit_notice(std::string_view exit_country, const std::vector<Announcement>& notices);

// GET /api/devices/<id>/sso: true only when the reply is an object whose "done" is true.
Task<Result<bool>> fetch_sso_done(ApiSession& session, std::string device_id);

// Whether the start should ask the agent for the SSO gate: the configuration has an
// SSO address that passes the URL rule and the service says the device's SSO login is
// not done yet. A failed query means no.
Task<bool> sso_login_pending(ApiSession& session, const NetConfig& config, std::string device_id);

// An upstream of a host (trimmed), a port and an address hint kept only when it is a
// dotted IPv4 address; plain_upstream has no hint.
Upstream upstream_from(std::string_view host, std::uint16_t port, std::optional<std::string_view> ip);
Upstream plain_upstream(std::string_view host, std::uint16_t port);

// The "reality-alt" route's upstreams: only with the forwarder path, an alternative
// route with a key, and at least one server with a host and a port.
std::optional<std::vector<Upstream>> alt_route_upstreams(const NetConfig& config);
// The "exit-relay" route's one upstream, when the configuration has an exit relay.
std::optional<std::vector<Upstream>> relay_route_upstreams(const NetConfig& config);

// The airport nodes of the configuration for the core, in order and as the service
// wrote them (the node's resolvers go along in its outbound). An element the core
// could not use, one without an id or an outbound object or with a value of the
// wrong type, is left out.
std::vector<AirportNode> copy_airport_nodes(const NetConfig& config);

// "reality", then "reality-alt", "airport" and "exit-relay" when offered.
std::vector<std::string> net_route_kinds(const NetConfig& config);

std::vector<std::string> upstream_texts(const std::vector<Upstream>& upstreams);

// Sets the VM's forwarder port, upstream texts and ready flag in `state` (not saved).
void record_forwarder_state(State& state, std::string_view id, std::uint16_t port,
                            const std::vector<Upstream>& upstreams, bool ready);

// The gateway's sni and host, trimmed; nothing without a gateway.
std::optional<std::string> gateway_sni(const Gateway* gateway);
std::optional<std::string> gateway_host(const Gateway* gateway);
// The region trimmed and cut to 32 characters; "" for none.
std::string short_region(const std::optional<std::string>& region);

// Stops the VM's core and its "<id>#alt" and "<id>#relay" forwarders; the VM's main
// forwarder stays.
Task<void> stop_vm_core(AppState& state, std::string id);

}  // namespace velto
