// The proxy core's configuration for the host proxy: build_proxy_config makes the
// ordinary mode's document (a mixed HTTP and SOCKS inbound on 127.0.0.1, one
// outbound per service node and a twin for nodes with their own resolver, the
// latency group "auto", the selector "proxy", the routing rules and the
// controller), add_tun_mode_config turns it into the global TUN mode's.
//
// The service's outbound objects pass through as JSON values; nothing here builds
// configuration text by hand. The outside addresses it names are build settings:
// the probe URL and the two plain resolvers are the per-VM core's
// (VELTO_TEST_CORE_CHECK_URL, VELTO_TEST_AIR_DNS, VELTO_TEST_AIR_DNS2), the
// DNS-over-HTTPS resolver of TUN mode is VELTO_TEST_HP_DOH in test builds. Pure
// functions apart from the log's warning about repeated node ids; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostproxy/settings.hpp"
#include "network/hostcore/controller.hpp"
#include "network/hostcore/pieces.hpp"

namespace velto {

// The domains that go direct unless the user switched the list off: the country
// code of mainland China, 62 large services that operate there, and last the
// service's own domain (a build setting). The status shows the same list.
extern const std::array<std::string_view, 64> builtin_direct_domains;

// Of nodes that share an id only the first is used (the others are logged).
nlohmann::json build_proxy_config(const std::vector<AirportNode>& nodes, std::uint16_t listen_port,
                                  const CoreController& controller, const std::optional<std::string>& bind_interface,
                                  const std::vector<std::string>& block_domains, const HostProxySettings& settings);

// Adds the TUN inbound (IPv6 address too when `ipv6`), the direct rule of
// `process_names`, DNS hijacking and the split DNS with `local_hosts` resolved
// locally, to a document of build_proxy_config.
void add_tun_mode_config(nlohmann::json& config, const std::vector<std::string>& process_names,
                         const std::vector<std::string>& local_hosts, const HostProxySettings& settings, bool ipv6);

// The DNS-over-HTTPS resolver of TUN mode (an IPv4 literal).
std::string hp_doh_server();

}  // namespace velto
