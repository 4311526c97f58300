// The small pieces both core configurations are built from (the per-VM one and the
// host proxy's): the airport node list the service hands out, node-specific DNS
// servers and the "-pub" twin of a node's outbound, typed DNS server objects, the
// controller's mode names, and a free loopback port.
//
// The service's outbound objects are passed through as JSON values; nothing here
// turns outside text into configuration text by hand, so a value can never leave
// its JSON string. Pure functions apart from bind_any_loopback_port and the
// warning of FirstNodeOfEachId; thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "network/netprobe.hpp"
#include "util/result.hpp"

namespace velto {

// One proxy node of the service's airport list.
struct AirportNode {
  std::int64_t id = 0;
  std::string name;
  std::string region;
  nlohmann::json outbound;       // always an object, in the core's own dialect
  std::vector<std::string> dns;  // "udp://", "tcp://" or "tls://" and an address with a port
  bool operator==(const AirportNode&) const = default;
};

// The readable nodes of `reply["nodes"]`, in order. A node (an object, or an array of
// id, name, region, outbound, dns) is dropped when it has no id or outbound, when
// a value has the wrong type (null included), or when its outbound is not an
// object. A node's resolvers are copied into its outbound as "_velto_dns".
std::vector<AirportNode> parse_airport_nodes(const nlohmann::json& reply);

// The DNS server objects of a configuration being built, in the order they were
// added, with an index of their tags: a node list of many distinct resolvers adds
// each in constant time instead of scanning the servers before it.
class DnsServerList {
 public:
  DnsServerList() = default;
  // Starts from these server objects (an array), in order.
  explicit DnsServerList(nlohmann::json servers);

  // Whether an object whose "tag" is this text is in the list.
  bool contains(const std::string& tag) const { return tags_.contains(tag); }
  void push_back(nlohmann::json server);

  const nlohmann::json& servers() const { return servers_; }
  // The array itself; the list is empty afterwards.
  nlohmann::json take();

 private:
  nlohmann::json servers_ = nlohmann::json::array();
  std::unordered_set<std::string> tags_;
};

// Keeps the first node of each id out of a node list: the id names the node's
// outbound, and two outbounds of one name make the core refuse the whole
// configuration. The ids met again are reported once, after the list.
class FirstNodeOfEachId {
 public:
  // True the first time `id` is offered.
  bool take(std::int64_t id);
  // One WARN line under the log tag `log_tag` naming the repeated ids (the first
  // few), when there were any.
  void report(std::string_view log_tag) const;

 private:
  std::unordered_map<std::int64_t, bool> seen_;  // id -> met again
  std::vector<std::int64_t> repeated_;           // the first few such ids, for the log
  std::size_t repeated_ids_ = 0;
  std::size_t left_out_ = 0;
};

// Takes "_velto_dns" out of `outbound` and, for the first usable resolver in it,
// appends one DNS server object to `servers` (unless one with its tag is there) and
// returns its tag "air-pdns-<address with . and : as ->". None when there is none.
// A TLS resolver keeps certificate verification on.
std::optional<std::string> dns_server_entries(nlohmann::json& outbound, DnsServerList& servers,
                                              const std::optional<std::string>& bind_interface);

// The "-pub" twin of a node's outbound: the same object with "-pub" after its tag,
// resolving its server through `resolver_tag`.
nlohmann::json node_outbound_entry(const nlohmann::json& outbound, std::string_view resolver_tag);

// {"type": "udp", "tag", "server"} with "bind_interface" when an interface is given.
nlohmann::json typed_udp_entry(const std::optional<std::string>& bind_interface, std::string_view tag,
                               std::string_view server);

// The object with "bind_interface" set when an interface is given.
nlohmann::json put_bind_interface(nlohmann::json object, const std::optional<std::string>& bind_interface);

// The host proxy's mode word as the controller names it: "global" -> "Global",
// "direct" -> "Direct", anything else -> "Rule".
std::string clash_mode_label(std::string_view mode);

nlohmann::json json_array_of(const std::vector<std::string>& texts);

// A listener on 127.0.0.1 with a port the system chose, off the ports set aside
// (listen_on_free_port); the caller reads the port and closes it.
Result<tcp::acceptor> bind_any_loopback_port();

}  // namespace velto
