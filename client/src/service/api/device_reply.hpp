// The service's answer to a device registration (the VM's id at the service and
// its network configuration), and the client's random identifiers.
//
// read_device_reply() is strict where the configuration cannot work without a value
// (the protocol, the gateways, the exit) and lenient where a value is only a hint
// (desktop texts, flags, the alternative route, the exit relay, the proxy nodes):
// a bad hint is dropped, a bad requirement rejects the whole reply. Pure functions,
// thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace velto {

// One entrance gateway.
struct Gateway {
  std::string host;
  std::uint16_t port = 0;
  std::string flow;
  std::string sni;
  std::string public_key;
  std::string short_id;
  std::string fingerprint;
  std::optional<std::string> region;
  std::optional<std::string> ip;
  std::optional<std::string> label;
};

// The exit location; every member may be missing.
struct Exit {
  std::string country;
  std::string city;
  std::optional<std::string> ip;
  std::optional<std::string> locale;
  std::optional<std::string> timezone;
  std::optional<std::string> dns;
};

// The relay in front of the exit; kept only with a host and a non-zero port.
struct ExitRelay {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
};

struct AltServer {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> ip;
  std::optional<std::string> label;
};

// The alternative route.
struct AltConfig {
  std::string method;
  std::string key;
  std::vector<AltServer> servers;
};

struct NetConfig {
  std::string protocol;
  std::vector<Gateway> servers;
  Exit exit;
  std::optional<std::string> sso_url;
  std::optional<std::string> wallpaper_url;
  std::optional<std::string> profile_seed;
  bool host_core = false;
  bool root_enabled = false;
  std::optional<AltConfig> alt;
  std::optional<ExitRelay> exit_relay;
  // The elements of airport.nodes, in order, as the service sent them; the proxy
  // node reader of the host proxy turns them into nodes and skips the bad ones.
  std::vector<nlohmann::json> airport;
};

struct DeviceReply {
  std::string device_id;
  NetConfig config;
};

// The reply body read by the rules above; a reader error (kind Parse) otherwise.
Result<DeviceReply> read_device_reply(std::string_view body);

// False for the VM's own view of the Mac (10.0.2.2) and for port 0.
bool gateway_usable(const Gateway& gw);

// A random version-4 UUID in lower case, from the system's secure random source.
std::string new_uuid_v4();

// True for 36 characters in the version-4 UUID layout, either letter case.
bool is_uuid_v4(std::string_view text);

}  // namespace velto
