// The per-VM core configuration and the pieces it is built from: which outbounds a
// core description gives, the airport nodes with their resolvers, the service's node list, and
// the controller client's pure helpers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "network/hostcore/config.hpp"
#include "network/hostcore/controller.hpp"
#include "network/hostcore/pieces.hpp"
#include "test_support.hpp"
#include "util/log.hpp"

namespace velto {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A spec with none of the optional parts, so each test adds just what it examines. The two ports
// differ on purpose: 20000 is where the inbound listens and 20001 is where the reality outbound
// connects, so a mix-up shows.
CoreSpec base_spec() {
  CoreSpec s;
  s.password = "inbound-secret";
  s.uuid = "0b6f8d2e-52a4-4c1b-9a0e-5d9f6c1e2a3b";
  s.flow = "xtls-rprx-vision";
  s.server_name = "www.example.com";
  s.public_key = "PK";
  s.short_id = "ab";
  s.fingerprint = "chrome";
  s.port = 20000;
  s.entry_port = 20001;
  return s;
}

// The name is "n" plus the id, while the outbound tag is built from the id alone: node 7 is named
// "n7" and becomes "air-7".
CoreNode node(std::int64_t id, json outbound) { return CoreNode{"n" + std::to_string(id), id, std::move(outbound)}; }

json socks_node_outbound() { return {{"type", "socks"}, {"server", "203.0.113.9"}, {"server_port", 1080}}; }

// Keeps the order of the document, since the tests compare the order of the outbounds as well as
// their presence.
std::vector<std::string> tags_of(const json& config) {
  std::vector<std::string> out;
  for (const auto& ob : config["outbounds"]) out.push_back(ob["tag"]);
  return out;
}

// The reference points into config, so it must not be used after config is assigned again. A
// missing tag records a failure and returns a static null, which keeps the reference valid;
// indexing that null by key then throws and ends the test.
const json& outbound(const json& config, std::string_view tag) {
  for (const auto& ob : config["outbounds"])
    if (ob["tag"] == tag) return ob;
  static const json none;
  ADD_FAILURE() << "no outbound " << tag;
  return none;
}

TEST(CoreConfig, OutboundsAndSelectorFollowTheOptionalParts) {
  struct Case {
    const char* name;
    // airport_empty sets a gateway but no nodes. Such an airport has nothing to go through and
    // must give the same outbounds as no airport at all.
    bool relay, alt, airport_empty, airport_nodes;
    // tags is every outbound in document order; pick is the part of them the selector offers.
    // Helpers such as alt-ss, air-3 and air appear only in tags, because other outbounds reach the
    // network through them.
    std::vector<std::string> tags, pick;
    // A dns section is expected only with airport nodes, whose server names need resolvers.
    bool dns;
  };
  const Case cases[] = {
      {"nothing optional", false, false, false, false, {"reality", "pick"}, {"reality"}, false},
      {"relay only", true, false, false, false, {"reality", "exit-relay", "pick"}, {"reality", "exit-relay"}, false},
      {"alt only",
       false,
       true,
       false,
       false,
       {"reality", "reality-alt", "alt-ss", "pick"},
       {"reality", "reality-alt"},
       false},
      {"airport without nodes", false, false, true, false, {"reality", "pick"}, {"reality"}, false},
      {"airport",
       false,
       false,
       false,
       true,
       {"reality", "airport", "air-3", "air", "pick"},
       {"reality", "airport"},
       true},
      {"all four",
       true,
       true,
       false,
       true,
       {"reality", "reality-alt", "alt-ss", "airport", "air-3", "air", "exit-relay", "pick"},
       {"reality", "reality-alt", "airport", "exit-relay"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreSpec s = base_spec();
    if (c.relay) s.relay = CoreRelay{"ru", 20002, "relay-secret"};
    if (c.alt) s.alt = CoreAlt{20003, "alt-key"};
    if (c.airport_empty) s.airport = CoreAirport{.gateway_host = "gw", .gateway_port = 443};
    if (c.airport_nodes)
      s.airport = CoreAirport{.gateway_host = "gw", .nodes = {node(3, socks_node_outbound())}, .gateway_port = 443};
    json config = build_core_config(s, {9090, "ctl"});
    EXPECT_THAT(tags_of(config), ElementsAreArray(c.tags));
    // The order matters here too: reality, reality-alt, airport, exit-relay, with absent parts
    // left out. The default stays reality whatever else is present.
    EXPECT_EQ(outbound(config, "pick")["outbounds"], json(c.pick));
    EXPECT_EQ(outbound(config, "pick")["default"], "reality");
    EXPECT_EQ(config.contains("dns"), c.dns);
    // route_kinds works from the spec without the built document, so this keeps the two in step: a
    // route named by one and not the other would fail here.
    EXPECT_EQ(route_kinds(s), c.pick);
  }
}

TEST(CoreConfig, FixedMembersCarryTheSpecAndController) {
  CoreSpec s = base_spec();
  s.relay = CoreRelay{"ru", 20002, "relay-secret"};
  s.alt = CoreAlt{20003, "alt-key"};
  json config = build_core_config(s, {9090, "ctl-secret"});
  // JSON objects compare by content, so the order of keys in these expected texts has no effect.
  // The controller is bound to loopback and carries the port and secret of the second argument.
  EXPECT_EQ(config["experimental"], json::parse(R"({"clash_api":{"external_controller":"127.0.0.1:9090",
                                                  "secret":"ctl-secret"}})"));
  EXPECT_EQ(config["inbounds"], json::parse(R"([{"listen":"127.0.0.1","listen_port":20000,
      "method":"2022-blake3-aes-128-gcm","network":"tcp","password":"inbound-secret","tag":"vm",
      "type":"shadowsocks"}])"));
  EXPECT_EQ(config["log"], json::parse(R"({"level":"warn","timestamp":false})"));
  EXPECT_EQ(config["route"], json::parse(R"({"final":"pick"})"));
  // The plain route connects straight to the entry port, 20001, and needs no other outbound under
  // it.
  const json& reality = outbound(config, "reality");
  EXPECT_FALSE(reality.contains("detour"));
  EXPECT_EQ(reality["server_port"], 20001);
  EXPECT_EQ(reality["tls"]["reality"]["public_key"], "PK");
  // reality-alt travels inside alt-ss. The port from the spec, 20003, therefore belongs to alt-ss,
  // while reality-alt names 443, the port dialled through that tunnel.
  EXPECT_EQ(outbound(config, "reality-alt")["detour"], "alt-ss");
  EXPECT_EQ(outbound(config, "reality-alt")["server_port"], 443);
  EXPECT_EQ(outbound(config, "alt-ss")["server_port"], 20003);
  EXPECT_EQ(outbound(config, "alt-ss")["password"], "alt-key");
  EXPECT_EQ(outbound(config, "exit-relay"), json::parse(R"({"network":"tcp","password":"relay-secret",
      "server":"127.0.0.1","server_port":20002,"tag":"exit-relay","type":"socks","username":"ru","version":"5"})"));
}

// The older cipher is chosen for the VM's inbound alone. Both shadowsocks outbounds are present so
// that a switch applied too widely would show in alt-ss or air-ss.
TEST(CoreConfig, LegacyAeadChangesOnlyTheInbound) {
  CoreSpec s = base_spec();
  s.legacy_aead = true;
  s.alt = CoreAlt{20003, "alt-key"};
  s.airport = CoreAirport{.gateway_host = "gw",
                          .nodes = {node(1, socks_node_outbound())},
                          .alt_server = CoreAltServer{"198.51.100.2", 8443, "air-key"},
                          .gateway_port = 443};
  json config = build_core_config(s, {9090, "ctl"});
  EXPECT_EQ(config["inbounds"][0]["method"], "aes-128-gcm");
  EXPECT_EQ(outbound(config, "alt-ss")["method"], "2022-blake3-aes-128-gcm");
  EXPECT_EQ(outbound(config, "air-ss")["method"], "2022-blake3-aes-128-gcm");
}

// With an alternative server the chain is airport, then air-ss, then the node group air. The
// gateway port is 4433 here so that it can be told apart from the fixed 443.
TEST(CoreConfig, AirportThroughItsAlternativeServer) {
  CoreSpec s = base_spec();
  s.airport = CoreAirport{.gateway_host = "gw",
                          .nodes = {node(1, socks_node_outbound())},
                          .alt_server = CoreAltServer{"198.51.100.2", 8443, "air-key"},
                          .gateway_port = 4433};
  json config = build_core_config(s, {9090, "ctl"});
  EXPECT_THAT(tags_of(config), ElementsAre("reality", "airport", "air-ss", "air-1", "air", "pick"));
  EXPECT_EQ(outbound(config, "airport")["server"], "127.0.0.1");
  EXPECT_EQ(outbound(config, "airport")["server_port"], 443);
  EXPECT_EQ(outbound(config, "airport")["detour"], "air-ss");
  // air-ss itself detours through air, so the alternative server is also reached by way of a node
  // and not directly.
  EXPECT_EQ(outbound(config, "air-ss"), json::parse(R"({"detour":"air","method":"2022-blake3-aes-128-gcm",
      "network":"tcp","password":"air-key","server":"198.51.100.2","server_port":8443,"tag":"air-ss",
      "type":"shadowsocks"})"));

  // Without the alternative server the airport outbound takes the gateway's host and port and
  // hangs directly on the node group.
  s.airport->alt_server.reset();
  config = build_core_config(s, {9090, "ctl"});
  EXPECT_EQ(outbound(config, "airport")["server"], "gw");
  EXPECT_EQ(outbound(config, "airport")["server_port"], 4433);
  EXPECT_EQ(outbound(config, "airport")["detour"], "air");
}

TEST(CoreConfig, NodesGetTheirTagsResolversAndTwins) {
  // The outbound arrives with a detour and a tag of its own. Both must give way: a tag kept as
  // sent would not match the name the group lists, and the detour would point at an outbound that
  // does not exist here.
  json with_resolver = socks_node_outbound();
  with_resolver["detour"] = "somewhere";
  with_resolver["tag"] = "service-tag";
  with_resolver["_velto_dns"] = {"tls://198.51.100.7:853"};
  json plain = socks_node_outbound();
  // An empty resolver list counts as none: the node resolves through air-dns and gets no twin,
  // since a twin would be identical to it.
  plain["_velto_dns"] = json::array();
  CoreSpec s = base_spec();
  s.airport = CoreAirport{.gateway_host = "gw",
                          .nodes = {node(7, with_resolver), node(-2, plain), node(9, "not an object")},
                          .bind_interface = "en0",
                          .gateway_port = 443};
  json config = build_core_config(s, {9090, "ctl"});
  // Node 9 is left out because its outbound is not an object. The negative id keeps its sign,
  // which gives "air--2".
  EXPECT_THAT(tags_of(config), ElementsAre("reality", "airport", "air-7", "air-7-pub", "air--2", "air", "pick"));

  const json& air7 = outbound(config, "air-7");
  EXPECT_FALSE(air7.contains("detour"));
  EXPECT_FALSE(air7.contains("_velto_dns"));
  // The tag comes from the resolver's address with dots turned into hyphens; scheme and port are
  // not part of it.
  EXPECT_EQ(air7["domain_resolver"], "air-pdns-198-51-100-7");
  EXPECT_EQ(air7["bind_interface"], "en0");
  // A copy, so the two members allowed to differ can be set to the node's own values. The
  // comparison then proves that everything else in the twin, the bound interface included, is the
  // same.
  json twin = outbound(config, "air-7-pub");
  EXPECT_EQ(twin["domain_resolver"], "air-dns");
  twin["tag"] = "air-7";
  twin["domain_resolver"] = "air-pdns-198-51-100-7";
  EXPECT_EQ(twin, air7);
  EXPECT_EQ(outbound(config, "air--2")["domain_resolver"], "air-dns");

  const json& group = outbound(config, "air");
  // The twin is a member of the group in its own right, directly after its node, so it can be
  // measured and chosen separately.
  EXPECT_EQ(group["outbounds"], json({"air-7", "air-7-pub", "air--2"}));
  EXPECT_EQ(group["url"], core_check_url());
  EXPECT_EQ(config["dns"]["strategy"], "ipv4_only");
  // The two shared servers come first and the nodes' own follow. Each is bound to the same
  // interface as the nodes, and only the tls resolver gets a tls member.
  EXPECT_EQ(
      config["dns"]["servers"],
      json::array({{{"bind_interface", "en0"}, {"server", air_dns_server()}, {"tag", "air-dns"}, {"type", "udp"}},
                   {{"bind_interface", "en0"}, {"server", air_dns2_server()}, {"tag", "air-dns2"}, {"type", "udp"}},
                   {{"bind_interface", "en0"},
                    {"server", "198.51.100.7"},
                    {"server_port", 853},
                    {"tag", "air-pdns-198-51-100-7"},
                    {"tls", {{"enabled", true}}},
                    {"type", "tls"}}}));
}

TEST(CoreConfig, ManyResolversSharedAndDistinctKeepTheirOrder) {
  struct Case {
    std::int64_t id;
    json dns;              // the node's "_velto_dns"; null for none
    const char* resolver;  // the node's domain resolver
  };
  // Nodes 1 and 4 share a server, as do 3 and 6, and 5 and 9, because the tag depends on the
  // address alone. Node 6 lists two resolvers and uses the first. Node 7 names its resolver by
  // host name, which is not accepted, so it falls back to air-dns.
  const Case cases[] = {
      {1, {"udp://192.0.2.1:53"}, "air-pdns-192-0-2-1"},
      {2, nullptr, "air-dns"},
      {3, {"tls://192.0.2.3:853"}, "air-pdns-192-0-2-3"},
      {4, {"udp://192.0.2.1:53"}, "air-pdns-192-0-2-1"},
      {5, {"tcp://[2001:db8::5]:53"}, "air-pdns-2001-db8--5"},
      {6, {"udp://192.0.2.3:53", "udp://192.0.2.99:53"}, "air-pdns-192-0-2-3"},
      {7, {"udp://dns.example:53"}, "air-dns"},
      {8, {"udp://192.0.2.8:53"}, "air-pdns-192-0-2-8"},
      {9, {"udp://[2001:db8::5]:53"}, "air-pdns-2001-db8--5"},
  };
  CoreSpec s = base_spec();
  s.airport = CoreAirport{.gateway_host = "gw", .gateway_port = 443};
  for (const auto& c : cases) {
    json ob = socks_node_outbound();
    if (!c.dns.is_null()) ob["_velto_dns"] = c.dns;
    s.airport->nodes.push_back(node(c.id, ob));
  }
  json config = build_core_config(s, {9090, "ctl"});
  for (const auto& c : cases)
    EXPECT_EQ(outbound(config, "air-" + std::to_string(c.id))["domain_resolver"], c.resolver) << c.id;
  // Nodes 2 and 7 have no twin, since neither ended with a resolver of its own.
  EXPECT_EQ(outbound(config, "air")["outbounds"],
            json({"air-1", "air-1-pub", "air-2", "air-3", "air-3-pub", "air-4", "air-4-pub", "air-5", "air-5-pub",
                  "air-6", "air-6-pub", "air-7", "air-8", "air-8-pub", "air-9", "air-9-pub"}));
  // Each server once, where the first node that named it stands; the scheme is the
  // first node's.
  std::vector<std::string> server_tags, types;
  for (const auto& server : config["dns"]["servers"]) {
    server_tags.push_back(server["tag"]);
    types.push_back(server["type"]);
  }
  EXPECT_THAT(server_tags, ElementsAre("air-dns", "air-dns2", "air-pdns-192-0-2-1", "air-pdns-192-0-2-3",
                                       "air-pdns-2001-db8--5", "air-pdns-192-0-2-8"));
  EXPECT_THAT(types, ElementsAre("udp", "udp", "udp", "tls", "tcp", "udp"));
}

class CoreConfigLog : public test::DataDirTest {};

TEST_F(CoreConfigLog, ARepeatedNodeIdKeepsTheFirstNodeAndIsLogged) {
  json first = socks_node_outbound();
  first["_velto_dns"] = {"udp://192.0.2.1:53"};
  // Differs from the first node in type, server and resolver, so any of the three would show if a
  // later node replaced the first or was merged into it.
  json again = {{"type", "http"}, {"server", "198.51.100.2"}, {"_velto_dns", {"udp://192.0.2.2:53"}}};
  json third = {{"type", "http"}, {"server", "198.51.100.3"}, {"_velto_dns", {"udp://192.0.2.3:53"}}};
  CoreSpec s = base_spec();
  // Id 7 comes three times and id 8 twice, so three of the six nodes are left out. Node 9 stands
  // after the repeats to show that they do not end the list.
  s.airport = CoreAirport{.gateway_host = "gw",
                          .nodes = {node(7, first), node(8, socks_node_outbound()), node(7, again), node(8, again),
                                    node(7, socks_node_outbound()), node(9, third)},
                          .gateway_port = 443};
  json config = build_core_config(s, {9090, "ctl"});
  EXPECT_THAT(tags_of(config),
              ElementsAre("reality", "airport", "air-7", "air-7-pub", "air-8", "air-9", "air-9-pub", "air", "pick"));
  EXPECT_EQ(outbound(config, "air-7")["type"], "socks");
  // The repeated node 8 had a resolver of its own. Still air-dns means the first node did not take
  // it over.
  EXPECT_EQ(outbound(config, "air-8")["domain_resolver"], "air-dns");
  EXPECT_EQ(outbound(config, "air")["outbounds"], json({"air-7", "air-7-pub", "air-8", "air-9", "air-9-pub"}));
  std::vector<std::string> server_tags;
  for (const auto& server : config["dns"]["servers"]) server_tags.push_back(server["tag"]);
  EXPECT_THAT(server_tags, ElementsAre("air-dns", "air-dns2", "air-pdns-192-0-2-1", "air-pdns-192-0-2-3"))
      << "the left-out nodes add no servers of their own";
  const auto logged = log_snapshot(1).at(0);
  EXPECT_EQ(logged.level, "WARN");
  EXPECT_EQ(logged.tag, "core");
  // Each repeated id is named once, but the count is of nodes left out: two for id 7 and one for
  // id 8 make 3.
  EXPECT_NE(logged.msg.find("（7、8）"), std::string::npos) << logged.msg;
  EXPECT_NE(logged.msg.find("其余 3 个不用"), std::string::npos) << logged.msg;

  // The same list without the repeats gives the same document.
  CoreSpec unique = s;
  // Repeats must leave no trace beyond the log entry: tags, group and servers all come out equal.
  unique.airport->nodes = {node(7, first), node(8, socks_node_outbound()), node(9, third)};
  EXPECT_EQ(build_core_config(unique, {9090, "ctl"}), config);
}

TEST_F(CoreConfigLog, TheWarningNamesTheFirstTenRepeatedIds) {
  FirstNodeOfEachId ids;
  // take answers true the first time it sees an id, and the caller keeps a node only then.
  for (std::int64_t id = 1; id <= 12; ++id) EXPECT_TRUE(ids.take(id));
  // Repeated in falling order, so the message shows whether it lists ids as they were repeated or
  // sorted by value.
  for (std::int64_t id = 12; id >= 1; --id) EXPECT_FALSE(ids.take(id));
  // A second repeat of 12 adds to the nodes left out but not to the repeated ids, which is why the
  // message has 13 for one and 12 for the other.
  EXPECT_FALSE(ids.take(12));
  ids.report("proxy");
  const auto logged = log_snapshot(1).at(0);
  EXPECT_EQ(logged.tag, "proxy");
  // Ten ids are listed, from 12 down to 3, and then the total of 12 stands for the rest.
  EXPECT_NE(logged.msg.find("（12、11、10、9、8、7、6、5、4、3 等 12 个）"), std::string::npos) << logged.msg;
  EXPECT_NE(logged.msg.find("其余 13 个不用"), std::string::npos) << logged.msg;
}

TEST(CoreConfig, TextIsCompactSortedAndKeepsOutsideValuesInsideTheirStrings) {
  CoreSpec s = base_spec();
  // Pasted into the text unescaped, this password would close its string and add a member "x" to
  // the document.
  s.password = "pa\"ss\",\"x\":{\n";
  // The password holds a control character and a byte that is not valid UTF-8. Writing the text
  // must not fail on it, and the result must still parse below.
  s.relay = CoreRelay{"u\\\"", 1, "\x01\xff"};
  s.airport = CoreAirport{.gateway_host = "gw",
                          .nodes = {node(5, {{"z", 1}, {"type", "direct"}, {"a", {{"y", 2}, {"b", 3}}}})},
                          .gateway_port = 443};
  std::string text = core_config_text(build_core_config(s, {9090, "s\"}"}));
  // Equal input gives the same bytes each time, so two configurations can be compared as text.
  EXPECT_EQ(text, core_config_text(build_core_config(s, {9090, "s\"}"})));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find(": "), std::string::npos);
  // Keys are sorted, so dns comes before experimental and inbounds.
  EXPECT_TRUE(text.starts_with(R"({"dns":{)")) << text;
  // Sorting reaches into nested objects: the node was given z first and y before b, and comes out
  // with a first and b before y.
  EXPECT_NE(text.find(R"({"a":{"b":3,"y":2},"domain_resolver":"air-dns","tag":"air-5","type":"direct","z":1})"),
            std::string::npos);
  json back = json::parse(text);
  EXPECT_EQ(back["inbounds"][0]["password"], s.password);
  EXPECT_EQ(back["experimental"]["clash_api"]["secret"], "s\"}");
  // Index 4 is exit-relay, after reality, airport, air-5 and air; pick is the sixth. A change in
  // the order of outbounds has to be followed here.
  EXPECT_EQ(back["outbounds"][4]["username"], "u\\\"");
  EXPECT_EQ(back["outbounds"].size(), 6u);
}

TEST(AirportNodes, ReadsObjectsAndArraysAndDropsUnreadableNodes) {
  json reply = json::parse(R"({"nodes": [
      {"id": 1, "name": "a", "region": "hk", "outbound": {"type": "direct"}, "dns": ["udp://192.0.2.1:53"]},
      {"id": 2, "outbound": {"type": "direct"}, "other": true},
      [3, "c", "jp", {"type": "direct"}, []],
      {"id": 4, "outbound": "{\"type\": \"direct\"}"},
      {"name": "no id", "outbound": {"type": "direct"}},
      {"id": 5},
      {"id": 6, "name": null, "outbound": {"type": "direct"}},
      {"id": 7.5, "outbound": {"type": "direct"}},
      {"id": 18446744073709551615, "outbound": {"type": "direct"}},
      {"id": 8, "dns": "udp://192.0.2.1:53", "outbound": {"type": "direct"}},
      [9, "too short", "x", {"type": "direct"}],
      "not a node",
      {"id": -10, "outbound": {"type": "direct", "_velto_dns": ["stale"]}}
  ]})");
  auto nodes = parse_airport_nodes(reply);
  // Kept are 1, 2, 3 and -10. The rest fail on one point each: outbound as text, no id, no
  // outbound, a null name, a fractional id, an id beyond 64-bit signed range, dns as text, an
  // array of four members instead of five, and a node that is plain text.
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(nodes[0].id, 1);
  EXPECT_EQ(nodes[0].name, "a");
  EXPECT_EQ(nodes[0].region, "hk");
  // The dns list moves into the outbound under "_velto_dns", where dns_server_entries later looks
  // for it.
  EXPECT_EQ(nodes[0].outbound, json::parse(R"({"type":"direct","_velto_dns":["udp://192.0.2.1:53"]})"));
  EXPECT_EQ(nodes[1].id, 2);
  // A missing name reads as empty, whereas the null name of node 6 drops the node.
  EXPECT_EQ(nodes[1].name, "");
  EXPECT_EQ(nodes[2].id, 3);
  EXPECT_EQ(nodes[2].region, "jp");
  // The array form gives id, name, region, outbound and dns by position. Its empty dns list adds
  // no key to the outbound.
  EXPECT_EQ(nodes[2].outbound, json::parse(R"({"type":"direct"})"));
  EXPECT_EQ(nodes[3].id, -10);
  // With no dns beside it, a "_velto_dns" already inside the outbound is left as it came.
  EXPECT_EQ(nodes[3].outbound, json::parse(R"({"type":"direct","_velto_dns":["stale"]})"));

  // A reply of the wrong shape gives an empty list and does not throw.
  for (const char* bad : {"[]", R"({"nodes": {}})", R"({"other": []})", "null"})
    EXPECT_TRUE(parse_airport_nodes(json::parse(bad)).empty()) << bad;
}

TEST(AirportNodes, ResolverTagsFromTheFirstUsableEntry) {
  struct Case {
    const char* dns;
    std::optional<std::string> tag;
    const char* server;  // the appended server object, or "" for none
  };
  const Case cases[] = {
      {R"(["tls://192.0.2.7:853", "udp://192.0.2.8:53"])", "air-pdns-192-0-2-7",
       R"({"server":"192.0.2.7","server_port":853,"tag":"air-pdns-192-0-2-7","tls":{"enabled":true},"type":"tls"})"},
      {R"(["  udp://192.0.2.9:53 "])", "air-pdns-192-0-2-9",
       R"({"server":"192.0.2.9","server_port":53,"tag":"air-pdns-192-0-2-9","type":"udp"})"},
      {R"(["tcp://[2001:DB8:0:0::1]:5353"])", "air-pdns-2001-db8--1",
       R"({"server":"2001:db8::1","server_port":5353,"tag":"air-pdns-2001-db8--1","type":"tcp"})"},
      {R"(["192.0.2.1:53", "udp://192.0.2.2", "UDP://192.0.2.3:53", "udp://dns.example:53", 7,
          "quic://192.0.2.4:53", "udp://192.0.2.05:53", "udp://192.0.2.6:65536", "udp://192.0.2.10:53"])",
       "air-pdns-192-0-2-10", R"({"server":"192.0.2.10","server_port":53,"tag":"air-pdns-192-0-2-10","type":"udp"})"},
      {R"(["udp://192.0.2.2", "UDP://192.0.2.3:53"])", std::nullopt, ""},
      {"[]", std::nullopt, ""},
      {R"("udp://192.0.2.2:53")", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dns);
    json ob = {{"type", "direct"}, {"_velto_dns", json::parse(c.dns)}};
    DnsServerList servers;
    EXPECT_EQ(dns_server_entries(ob, servers, std::nullopt), c.tag);
    // The key is removed even when no entry was usable, because it is internal and must not stay
    // in an outbound handed to the core.
    EXPECT_FALSE(ob.contains("_velto_dns"));
    if (*c.server)
      EXPECT_EQ(servers.servers(), json::array({json::parse(c.server)}));
    else
      EXPECT_TRUE(servers.servers().empty());
  }
  // An outbound without the key adds no server and has no tag, the same result as a list with
  // nothing usable.
  json ob = {{"type", "direct"}};
  DnsServerList servers;
  EXPECT_EQ(dns_server_entries(ob, servers, "en0"), std::nullopt);
}

TEST(AirportNodes, TwoNodesWithOneResolverShareOneServer) {
  DnsServerList servers;
  json a = {{"_velto_dns", {"tls://192.0.2.7:853"}}};
  json b = {{"_velto_dns", {"tls://192.0.2.7:853", "udp://192.0.2.8:53"}}};
  EXPECT_EQ(dns_server_entries(a, servers, "en0"), "air-pdns-192-0-2-7");
  EXPECT_EQ(dns_server_entries(b, servers, "en0"), "air-pdns-192-0-2-7");
  ASSERT_EQ(servers.servers().size(), 1u);
  EXPECT_EQ(servers.servers()[0]["bind_interface"], "en0");
}

TEST(AirportNodes, ServerListKnowsTheTagsItStartedWithAndWasGiven) {
  // A server the list started with counts like one a node added; objects without a
  // text tag are kept in place but name no tag.
  DnsServerList servers(json::parse(R"([{"tag": "air-pdns-192-0-2-7", "type": "udp"}, {"tag": 7}, "odd"])"));
  json a = {{"_velto_dns", {"udp://192.0.2.7:53"}}};
  EXPECT_EQ(dns_server_entries(a, servers, std::nullopt), "air-pdns-192-0-2-7");
  EXPECT_EQ(servers.servers().size(), 3u);
  EXPECT_TRUE(servers.contains("air-pdns-192-0-2-7"));
  // A numeric tag is not turned into text, so 7 does not answer to "7".
  EXPECT_FALSE(servers.contains("7"));

  json b = {{"_velto_dns", {"udp://192.0.2.8:53"}}};
  EXPECT_EQ(dns_server_entries(b, servers, std::nullopt), "air-pdns-192-0-2-8");
  // take hands over the three starting entries and the added one, in order. It must clear the
  // known tags along with the servers, or the next node would get a tag whose server is no longer
  // in the list.
  json taken = servers.take();
  ASSERT_EQ(taken.size(), 4u);
  EXPECT_EQ(taken[3]["tag"], "air-pdns-192-0-2-8");
  // Taken away, the list starts again empty: the same resolver is added anew.
  EXPECT_FALSE(servers.contains("air-pdns-192-0-2-8"));
  json c = {{"_velto_dns", {"udp://192.0.2.8:53"}}};
  EXPECT_EQ(dns_server_entries(c, servers, std::nullopt), "air-pdns-192-0-2-8");
  EXPECT_EQ(servers.servers().size(), 1u);
}

TEST(CorePieces, SmallBuilders) {
  json ob = {{"tag", "air-1"}, {"domain_resolver", "air-pdns-x"}, {"server", "s"}};
  json twin = node_outbound_entry(ob, "air-dns");
  EXPECT_EQ(twin, json::parse(R"({"tag":"air-1-pub","domain_resolver":"air-dns","server":"s"})"));
  // The twin is built from a copy, so the node's own outbound can still be used after the call.
  EXPECT_EQ(ob["tag"], "air-1");
  // A tag that is not text counts as empty, which leaves only the suffix and raises no error.
  EXPECT_EQ(node_outbound_entry({{"tag", 5}}, "r")["tag"], "-pub");

  // Without an interface the bind_interface member is absent, not null.
  EXPECT_EQ(typed_udp_entry(std::nullopt, "t", "192.0.2.1"),
            json::parse(R"({"type":"udp","tag":"t","server":"192.0.2.1"})"));
  EXPECT_EQ(typed_udp_entry("en0", "t", "192.0.2.1")["bind_interface"], "en0");

  // The match is case-sensitive: "Global" is not "global" and falls to Rule, like the empty text
  // and any other unknown mode.
  for (auto [mode, label] :
       {std::pair{"global", "Global"}, {"direct", "Direct"}, {"rule", "Rule"}, {"Global", "Rule"}, {"", "Rule"}})
    EXPECT_EQ(clash_mode_label(mode), label) << mode;
  EXPECT_EQ(json_array_of({"b", "a"}), json({"b", "a"}));
  EXPECT_EQ(json_array_of({}), json::array());
}

TEST(CoreController, DelayUrlEscapesOnlyColonAndSlash) {
  EXPECT_EQ(escape_delay_url("https://h.example:8443/generate_204?a=1&b=2"),
            "https%3A%2F%2Fh.example%3A8443%2Fgenerate_204?a=1&b=2");
}

TEST(CoreController, DelayReplies) {
  struct Case {
    const char* body;
    std::optional<std::uint32_t> delay;
  };
  // A delay of 0 is a valid reading and differs from nullopt, which means the reply held no usable
  // number. Fractions, negative numbers and numbers sent as text are refused. A value too large
  // for 32 bits is held at 4294967295; cut to 32 bits, 99999999999 would become 1215752191 and
  // look like a real delay.
  const Case cases[] = {
      {R"({"delay": 0})", 0u},
      {R"({"delay": 312, "extra": 1})", 312u},
      {R"({"delay": 1.5})", std::nullopt},
      {R"({"delay": -1})", std::nullopt},
      {R"({"delay": "12"})", std::nullopt},
      {R"({"message": "Timeout"})", std::nullopt},
      {R"([{"delay": 1}])", std::nullopt},
      {R"({"delay": 99999999999})", 4294967295u},
  };
  for (const auto& c : cases) EXPECT_EQ(read_delay_reply(json::parse(c.body)), c.delay) << c.body;
}

}  // namespace
}  // namespace velto
