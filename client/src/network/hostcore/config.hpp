// The configuration of one VM's proxy core: CoreSpec, everything the core needs to
// know, and build_core_config, which turns it into the JSON document the core reads
// on its standard input.
//
// The VM start pipeline fills a CoreSpec from the device's network configuration;
// the core registry compares descriptions and starts cores with the built document; the
// watchdog rebuilds it for a restart. The document is built with the JSON library
// only, so values from the service stay inside their strings. Its text form
// (core_config_text) is compact with every object's keys in ascending byte order,
// so equal descriptions give identical text.
//
// The outside addresses the document names (the connectivity-check URL of the
// airport group and the two public resolvers) are build settings, and so is the
// site of the whole-path latency test; test builds take VELTO_TEST_CORE_CHECK_URL,
// VELTO_TEST_AIR_DNS, VELTO_TEST_AIR_DNS2 and VELTO_TEST_FULL_LATENCY_URL instead
// when they are set. Pure functions apart from the log's warning about repeated
// node ids; thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "network/hostcore/controller.hpp"
#include "network/hostcore/pieces.hpp"

namespace velto {

// The route kinds, which are also the outbounds of the selector "pick", in order.
inline constexpr std::string_view kRouteReality = "reality";
inline constexpr std::string_view kRouteRealityAlt = "reality-alt";
inline constexpr std::string_view kRouteAirport = "airport";
inline constexpr std::string_view kRouteExitRelay = "exit-relay";

// The service's exit relay, reached through the VM's "#relay" forwarder.
struct CoreRelay {
  std::string username;
  std::uint16_t port = 0;  // the relay forwarder on 127.0.0.1
  std::string password;
  bool operator==(const CoreRelay&) const = default;
};

struct CoreAltServer {
  std::string host;
  std::uint16_t port = 0;
  std::string password;
  bool operator==(const CoreAltServer&) const = default;
};

struct CoreNode {
  std::string name;
  std::int64_t id = 0;
  nlohmann::json outbound;  // the node's outbound, "_velto_dns" included when it named resolvers
  bool operator==(const CoreNode&) const = default;
};

// The route through the service's airport nodes.
struct CoreAirport {
  std::string gateway_host;
  std::vector<CoreNode> nodes;
  std::optional<std::string> bind_interface;  // the Mac's physical interface
  std::optional<CoreAltServer> alt_server;
  std::uint16_t gateway_port = 0;
  bool operator==(const CoreAirport&) const = default;
};

// The Shadowsocks alternative entry, reached through the VM's "#alt" forwarder.
struct CoreAlt {
  std::uint16_t port = 0;
  std::string key;
  bool operator==(const CoreAlt&) const = default;
};

struct CoreSpec {
  std::string password;  // of the inbound the VM connects to; derived at run time, never fixed
  std::string uuid;
  std::string flow;
  std::string server_name;
  std::string public_key;
  std::string short_id;
  std::string fingerprint;
  std::optional<CoreRelay> relay;
  std::optional<CoreAirport> airport;
  std::optional<CoreAlt> alt;
  std::uint16_t port = 0;        // the inbound on 127.0.0.1
  std::uint16_t entry_port = 0;  // the VM's main entrance forwarder on 127.0.0.1
  bool legacy_aead = false;      // the VM's agent only speaks "aes-128-gcm"
  bool operator==(const CoreSpec&) const = default;
};

// The route kinds the description offers, in kind order (also the selector order).
std::vector<std::string> route_kinds(const CoreSpec& spec);

// Of airport nodes that share an id only the first is used (the others are logged).
nlohmann::json build_core_config(const CoreSpec& spec, const CoreController& ctl);

// Compact JSON, keys in ascending byte order; invalid UTF-8 in a value is replaced
// rather than failing.
std::string core_config_text(const nlohmann::json& config);

// The outside addresses the document names (see the header comment).
std::string core_check_url();
std::string air_dns_server();
std::string air_dns2_server();
// The outside HTTPS address the whole-path latency test fetches through a VM's chain.
std::string full_latency_url();

// The core's nodes of the service's airport nodes: name, id and outbound (which
// already carries the node's resolvers); the region is not needed.
std::vector<CoreNode> core_nodes_from(std::vector<AirportNode> nodes);

}  // namespace velto
