/*
 * Turns a CoreSpec into the core's JSON configuration, in which traffic enters at the Shadowsocks
 * inbound "vm", passes the selector "pick" and leaves by one of the route outbounds.
 * build_core_config appends those outbounds, lets add_airport supply the airport part and extend
 * the DNS server list, and then fills the selector from route_kinds. Both sides test the same
 * conditions of the spec, so a route the selector offers has an outbound behind it. Outbounds are
 * tied together by tag alone: a "detour" names the outbound that carries the connection.
 */
#include "network/hostcore/config.hpp"

#include "network/hostcore/pieces.hpp"
#include "util/settings.hpp"

namespace velto {

using nlohmann::json;

namespace {

constexpr std::string_view kSs2022 = "2022-blake3-aes-128-gcm";

json vless_outbound(const CoreSpec& spec, std::string_view tag, std::string_view server, std::uint16_t port,
                    std::optional<std::string_view> detour) {
  json out = {
      {"flow", spec.flow},
      {"server", server},
      {"server_port", port},
      {"tag", tag},
      {"tls",
       {{"enabled", true},
        {"reality", {{"enabled", true}, {"public_key", spec.public_key}, {"short_id", spec.short_id}}},
        {"server_name", spec.server_name},
        {"utls", {{"enabled", true}, {"fingerprint", spec.fingerprint}}}}},
      {"type", "vless"},
      {"uuid", spec.uuid},
  };
  if (detour) out["detour"] = *detour;
  return out;
}

// The method is fixed here; the spec's `legacy_aead` changes the VM's inbound only.
json shadowsocks_outbound(std::string_view tag, std::string_view server, std::uint16_t port, std::string_view password,
                          std::optional<std::string_view> detour) {
  json out = {{"method", kSs2022},   {"network", "tcp"}, {"password", password}, {"server", server},
              {"server_port", port}, {"tag", tag},       {"type", "shadowsocks"}};
  if (detour) out["detour"] = *detour;
  return out;
}

// An airport without nodes counts as absent. route_kinds and build_core_config both ask here, so
// they cannot disagree about whether "airport" exists.
bool has_airport(const CoreSpec& spec) { return spec.airport && !spec.airport->nodes.empty(); }

// The airport route: its VLESS outbound (and Shadowsocks hop), the node outbounds
// with their twins, and the group "air" over them. Node resolvers join `dns_servers`.
void add_airport(const CoreSpec& spec, const CoreAirport& air, json& outbounds, DnsServerList& dns_servers) {
  if (!air.alt_server) {
    outbounds.push_back(vless_outbound(spec, kRouteAirport, air.gateway_host, air.gateway_port, "air"));
  } else {
    outbounds.push_back(vless_outbound(spec, kRouteAirport, "127.0.0.1", 443, "air-ss"));
    outbounds.push_back(
        shadowsocks_outbound("air-ss", air.alt_server->host, air.alt_server->port, air.alt_server->password, "air"));
  }
  std::vector<std::string> members;
  FirstNodeOfEachId first_of_id;
  for (const auto& node : air.nodes) {
    // The object test comes first, so an unusable entry does not use up its id: of two nodes with
    // id 7, the first holding null, the second is still taken.
    if (!node.outbound.is_object() || !first_of_id.take(node.id)) continue;
    json out = node.outbound;
    std::string tag = "air-" + std::to_string(node.id);
    out["tag"] = tag;
    // The node dials its server itself; a detour it brought along would name a tag that need not
    // exist in this document.
    out.erase("detour");
    auto resolver = dns_server_entries(out, dns_servers, air.bind_interface);
    out["domain_resolver"] = resolver.value_or("air-dns");
    out = put_bind_interface(std::move(out), air.bind_interface);
    members.push_back(tag);
    // A node with its own resolver enters the group twice, the twin resolving through the shared
    // "air-dns", so the group can still use the node when its own resolver fails. The twin is
    // built from `out`, so this must happen before `out` is moved away.
    if (resolver) {
      json twin = node_outbound_entry(out, "air-dns");
      members.push_back(twin["tag"].get<std::string>());
      outbounds.push_back(std::move(out));
      outbounds.push_back(std::move(twin));
    } else {
      outbounds.push_back(std::move(out));
    }
  }
  first_of_id.report("core");
  // A new choice in this group leaves open connections where they are. The tolerance keeps it from
  // flapping: with the current member at 120 ms, one at 80 ms does not take over, one at 60 ms
  // does.
  outbounds.push_back({{"interrupt_exist_connections", false},
                       {"interval", "5m"},
                       {"outbounds", json_array_of(members)},
                       {"tag", "air"},
                       {"tolerance", 50},
                       {"type", "urltest"},
                       {"url", core_check_url()}});
}

}  // namespace

std::string core_check_url() { return build_setting("VELTO_TEST_CORE_CHECK_URL", VELTO_CORE_CHECK_URL); }
std::string air_dns_server() { return build_setting("VELTO_TEST_AIR_DNS", VELTO_AIR_DNS); }
std::string air_dns2_server() { return build_setting("VELTO_TEST_AIR_DNS2", VELTO_AIR_DNS2); }
std::string full_latency_url() { return build_setting("VELTO_TEST_FULL_LATENCY_URL", VELTO_FULL_LATENCY_URL); }

// The order is kept, which matters because add_airport uses the first node of a repeated id.
std::vector<CoreNode> core_nodes_from(std::vector<AirportNode> nodes) {
  std::vector<CoreNode> out;
  out.reserve(nodes.size());
  for (auto& node : nodes) out.push_back(CoreNode{std::move(node.name), node.id, std::move(node.outbound)});
  return out;
}

// The first kind is unconditional, so the list is never empty and holds the selector's default. A
// spec with alt and relay but no airport gives "reality", "reality-alt", "exit-relay". Change a
// condition here together with its outbound in build_core_config, or "pick" names a missing tag.
std::vector<std::string> route_kinds(const CoreSpec& spec) {
  std::vector<std::string> out{std::string(kRouteReality)};
  if (spec.alt) out.emplace_back(kRouteRealityAlt);
  if (has_airport(spec)) out.emplace_back(kRouteAirport);
  if (spec.relay) out.emplace_back(kRouteExitRelay);
  return out;
}

json build_core_config(const CoreSpec& spec, const CoreController& ctl) {
  json outbounds = json::array();
  outbounds.push_back(vless_outbound(spec, kRouteReality, "127.0.0.1", spec.entry_port, std::nullopt));
  if (spec.alt) {
    outbounds.push_back(vless_outbound(spec, kRouteRealityAlt, "127.0.0.1", 443, "alt-ss"));
    outbounds.push_back(shadowsocks_outbound("alt-ss", "127.0.0.1", spec.alt->port, spec.alt->key, std::nullopt));
  }
  json config = json::object();
  if (has_airport(spec)) {
    const auto& air = *spec.airport;
    DnsServerList servers(json::array({typed_udp_entry(air.bind_interface, "air-dns", air_dns_server()),
                                       typed_udp_entry(air.bind_interface, "air-dns2", air_dns2_server())}));
    // Must run before `servers.take()`, because it adds the nodes' own resolvers to the list.
    add_airport(spec, air, outbounds, servers);
    config["dns"] = {{"servers", servers.take()}, {"strategy", "ipv4_only"}};
  }
  if (spec.relay) {
    outbounds.push_back({{"network", "tcp"},
                         {"password", spec.relay->password},
                         {"server", "127.0.0.1"},
                         {"server_port", spec.relay->port},
                         {"tag", kRouteExitRelay},
                         {"type", "socks"},
                         {"username", spec.relay->username},
                         {"version", "5"}});
  }
  // Here a switch does cut open connections, so they come back over the newly picked route.
  // core_select_node addresses this selector by its tag in the request path.
  outbounds.push_back({{"default", kRouteReality},
                       {"interrupt_exist_connections", true},
                       {"outbounds", json_array_of(route_kinds(spec))},
                       {"tag", "pick"},
                       {"type", "selector"}});

  config["experimental"] = {
      {"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(ctl.port)}, {"secret", ctl.secret}}}};
  config["inbounds"] = json::array({{{"listen", "127.0.0.1"},
                                     {"listen_port", spec.port},
                                     {"method", spec.legacy_aead ? "aes-128-gcm" : std::string(kSs2022)},
                                     {"network", "tcp"},
                                     {"password", spec.password},
                                     {"tag", "vm"},
                                     {"type", "shadowsocks"}}});
  config["log"] = {{"level", "warn"}, {"timestamp", false}};
  config["outbounds"] = std::move(outbounds);
  // There are no routing rules, so every connection from the inbound goes to the selector.
  config["route"] = {{"final", "pick"}};
  return config;
}

std::string core_config_text(const json& config) { return config.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace velto
