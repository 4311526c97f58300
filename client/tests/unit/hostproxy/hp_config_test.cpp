// The host proxy's core configuration: the selector's default, the mode label, the
// node outbounds and their twins, block and user rules, and the TUN additions.
#include <gtest/gtest.h>

#include <algorithm>

#include "hostproxy/config.hpp"
#include "network/hostcore/config.hpp"
#include "test_support.hpp"
#include "util/log.hpp"

using namespace velto;
using nlohmann::json;

namespace {

std::vector<AirportNode> nodes_of(const json& nodes) { return parse_airport_nodes(json{{"nodes", nodes}}); }

const std::vector<AirportNode> kNodes = nodes_of(json::parse(R"([
  {"id": 7, "outbound": {"type": "vless", "server": "a.example", "detour": "x"}, "dns": ["udp://198.51.100.53:53"]},
  {"id": 8, "outbound": {"type": "trojan", "server": "b.example"}},
  {"id": 12, "outbound": {"type": "vmess"}, "dns": ["udp://198.51.100.53:53"]}
])"));

json build(const HostProxySettings& s, std::vector<std::string> block = {},
           std::optional<std::string> bind = std::nullopt) {
  return build_proxy_config(kNodes, 7899, {9090, "sec"}, bind, block, s);
}

const json* outbound(const json& config, std::string_view tag) {
  for (const auto& o : config["outbounds"])
    if (o["tag"] == tag) return &o;
  return nullptr;
}

}  // namespace

TEST(HostProxyConfig, SelectorDefaultAndModeLabel) {
  struct Case {
    std::string pick, mode, want_default, want_label;
  } cases[] = {
      {"", "", "auto", "Rule"},
      {"auto", "rule", "auto", "Rule"},
      {"-", "global", "auto", "Global"},
      {"12", "direct", "n-12", "Direct"},
      {"+7", "Global", "n-7", "Rule"},
      {"13", "x", "auto", "Rule"},
      {"x12", "", "auto", "Rule"},
      {"12 ", "", "auto", "Rule"},
      {"99999999999999999999", "", "auto", "Rule"},
  };
  for (const auto& c : cases) {
    HostProxySettings s;
    s.pick = c.pick;
    s.mode = c.mode;
    auto config = build(s);
    EXPECT_EQ((*outbound(config, "proxy"))["default"], c.want_default) << c.pick;
    EXPECT_EQ(config["experimental"]["clash_api"]["default_mode"], c.want_label) << c.mode;
  }
}

TEST(HostProxyConfig, NodesTwinsAndSharedResolver) {
  auto config = build({}, {}, "en0");
  std::vector<std::string> tags;
  for (const auto& o : config["outbounds"]) tags.push_back(o["tag"]);
  EXPECT_EQ(tags, (std::vector<std::string>{"direct", "n-7", "n-7-pub", "n-8", "n-12", "n-12-pub", "auto", "proxy"}));
  EXPECT_EQ((*outbound(config, "n-7"))["domain_resolver"], "air-pdns-198-51-100-53");
  EXPECT_EQ((*outbound(config, "n-7-pub"))["domain_resolver"], "local");
  EXPECT_EQ((*outbound(config, "n-8"))["domain_resolver"], "local");
  EXPECT_FALSE(outbound(config, "n-7")->contains("detour"));
  EXPECT_FALSE(outbound(config, "n-7")->contains("_velto_dns"));
  for (const auto& o : config["outbounds"])
    if (o["type"] != "urltest" && o["type"] != "selector") EXPECT_EQ(o["bind_interface"], "en0") << o;
  // Two nodes with one resolver share one server.
  EXPECT_EQ(config["dns"]["servers"].size(), 3u);
  EXPECT_EQ(config["dns"]["servers"][0]["tag"], "local");
  EXPECT_EQ(config["dns"]["servers"][1]["tag"], "local2");
  EXPECT_EQ((*outbound(config, "auto"))["outbounds"], json({"n-7", "n-7-pub", "n-8", "n-12", "n-12-pub"}));
  EXPECT_EQ(build({}).dump().find("bind_interface"), std::string::npos) << "no interface, no key";
}

TEST(HostProxyConfig, ManyResolversSharedAndDistinctKeepTheirOrder) {
  const auto nodes = nodes_of(json::parse(R"([
    {"id": 1, "outbound": {"type": "vless", "server": "a.example"}, "dns": ["udp://192.0.2.1:53"]},
    {"id": 2, "outbound": {"type": "trojan", "server": "b.example", "detour": "x"}},
    {"id": 3, "outbound": {"type": "vmess", "server": "c.example"}, "dns": ["tls://192.0.2.3:853"]},
    {"id": 4, "outbound": {"type": "vless", "server": "d.example"}, "dns": ["udp://192.0.2.1:53"]},
    {"id": 5, "outbound": {"type": "vless", "server": "e.example"}, "dns": ["tcp://[2001:db8::5]:53"]},
    {"id": 6, "outbound": {"type": "vless", "server": "f.example"}, "dns": ["bogus", "udp://192.0.2.3:5353"]},
    {"id": 7, "outbound": {"type": "vless", "server": "g.example"}, "dns": ["udp://dns.example:53"]}
  ])"));
  auto config = build_proxy_config(nodes, 7899, {9090, "sec"}, "en0", {}, {});
  const json want_servers = json::parse(R"([
    {"type": "udp", "tag": "local", "server": ")" +
                                        air_dns_server() + R"(", "bind_interface": "en0"},
    {"type": "udp", "tag": "local2", "server": ")" +
                                        air_dns2_server() + R"(", "bind_interface": "en0"},
    {"type": "udp", "tag": "air-pdns-192-0-2-1", "server": "192.0.2.1", "server_port": 53, "bind_interface": "en0"},
    {"type": "tls", "tag": "air-pdns-192-0-2-3", "server": "192.0.2.3", "server_port": 853,
     "tls": {"enabled": true}, "bind_interface": "en0"},
    {"type": "tcp", "tag": "air-pdns-2001-db8--5", "server": "2001:db8::5", "server_port": 53, "bind_interface": "en0"}
  ])");
  EXPECT_EQ(config["dns"]["servers"], want_servers);
  const json want_nodes = json::parse(R"([
    {"type": "vless", "server": "a.example", "tag": "n-1", "domain_resolver": "air-pdns-192-0-2-1"},
    {"type": "vless", "server": "a.example", "tag": "n-1-pub", "domain_resolver": "local"},
    {"type": "trojan", "server": "b.example", "tag": "n-2", "domain_resolver": "local"},
    {"type": "vmess", "server": "c.example", "tag": "n-3", "domain_resolver": "air-pdns-192-0-2-3"},
    {"type": "vmess", "server": "c.example", "tag": "n-3-pub", "domain_resolver": "local"},
    {"type": "vless", "server": "d.example", "tag": "n-4", "domain_resolver": "air-pdns-192-0-2-1"},
    {"type": "vless", "server": "d.example", "tag": "n-4-pub", "domain_resolver": "local"},
    {"type": "vless", "server": "e.example", "tag": "n-5", "domain_resolver": "air-pdns-2001-db8--5"},
    {"type": "vless", "server": "e.example", "tag": "n-5-pub", "domain_resolver": "local"},
    {"type": "vless", "server": "f.example", "tag": "n-6", "domain_resolver": "air-pdns-192-0-2-3"},
    {"type": "vless", "server": "f.example", "tag": "n-6-pub", "domain_resolver": "local"},
    {"type": "vless", "server": "g.example", "tag": "n-7", "domain_resolver": "local"}
  ])");
  const auto& outbounds = config["outbounds"];
  ASSERT_EQ(outbounds.size(), want_nodes.size() + 3);
  json names = json::array();
  for (std::size_t i = 0; i < want_nodes.size(); ++i) {
    json want = want_nodes[i];
    want["bind_interface"] = "en0";
    EXPECT_EQ(outbounds[i + 1], want) << i;
    names.push_back(want["tag"]);
  }
  EXPECT_EQ((*outbound(config, "auto"))["outbounds"], names);
  names.insert(names.begin(), "auto");
  EXPECT_EQ((*outbound(config, "proxy"))["outbounds"], names);
}

class HostProxyConfigLog : public test::DataDirTest {};

TEST_F(HostProxyConfigLog, ARepeatedNodeIdKeepsTheFirstNode) {
  const auto nodes = nodes_of(json::parse(R"([
    {"id": 7, "outbound": {"type": "vless", "server": "a.example"}, "dns": ["udp://192.0.2.1:53"]},
    {"id": 8, "outbound": {"type": "trojan", "server": "b.example"}},
    {"id": 7, "outbound": {"type": "http", "server": "x.example"}, "dns": ["udp://192.0.2.2:53"]},
    {"id": 8, "outbound": {"type": "http", "server": "y.example"}, "dns": ["udp://192.0.2.2:53"]},
    {"id": 9, "outbound": {"type": "vmess", "server": "c.example"}}
  ])"));
  HostProxySettings s;
  s.pick = "7";
  auto config = build_proxy_config(nodes, 7899, {9090, "sec"}, std::nullopt, {}, s);
  std::vector<std::string> tags;
  for (const auto& o : config["outbounds"]) tags.push_back(o["tag"]);
  EXPECT_EQ(tags, (std::vector<std::string>{"direct", "n-7", "n-7-pub", "n-8", "n-9", "auto", "proxy"}));
  EXPECT_EQ((*outbound(config, "n-7"))["server"], "a.example");
  EXPECT_EQ((*outbound(config, "n-8"))["domain_resolver"], "local");
  EXPECT_EQ((*outbound(config, "proxy"))["default"], "n-7");
  EXPECT_EQ(config["dns"]["servers"].size(), 3u) << "no server of a left-out node: " << config["dns"]["servers"];
  const auto logged = log_snapshot(1).at(0);
  EXPECT_EQ(logged.level, "WARN");
  EXPECT_EQ(logged.tag, "proxy");
  EXPECT_NE(logged.msg.find("（7、8）"), std::string::npos) << logged.msg;

  // Without the repeats the document is the same.
  const std::vector<AirportNode> unique{nodes[0], nodes[1], nodes[4]};
  EXPECT_EQ(build_proxy_config(unique, 7899, {9090, "sec"}, std::nullopt, {}, s), config);
}

TEST(HostProxyConfig, BlockUserAndBuiltinRules) {
  HostProxySettings s;
  s.rules = {{"d1.example", "direct"}, {"p1.example", "proxy"}, {"x.example", "other"}, {"d2.example", "direct"}};
  auto rules = build(s, {" a.example ", " ", ""})["route"]["rules"];
  ASSERT_EQ(rules.size(), 8u);
  EXPECT_EQ(rules[1], json({{"domain_suffix", {"a.example"}}, {"action", "reject"}}));
  EXPECT_EQ(rules[5], json({{"domain_suffix", {"d1.example", "d2.example"}}, {"outbound", "direct"}}));
  EXPECT_EQ(rules[6], json({{"domain_suffix", {"p1.example"}}, {"outbound", "proxy"}}));
  EXPECT_EQ(rules[7]["domain_suffix"].size(), 64u);
  EXPECT_EQ(rules[7]["domain_suffix"][0], "cn");

  s.no_builtin = true;
  s.rules.clear();
  rules = build(s, {" ", "\t"})["route"]["rules"];
  EXPECT_EQ(rules.size(), 4u) << "no reject rule from blank names, no built-in list: " << rules;
}

TEST(HostProxyConfig, TunModeAdditions) {
  HostProxySettings s;
  s.no_builtin = true;
  auto config = build(s);
  auto plain_rules = config["route"]["rules"];
  add_tun_mode_config(config, {"velto-client", "velto-core"}, {}, s, false);
  ASSERT_EQ(config["inbounds"].size(), 2u);
  const auto& tun = config["inbounds"][1];
  EXPECT_EQ(tun["address"], json({"198.18.0.1/30"}));
  EXPECT_EQ(tun["mtu"], 9000);
  EXPECT_EQ(tun["strict_route"], false);
  EXPECT_EQ(tun["route_exclude_address"].size(), 10u);
  auto rules = config["route"]["rules"];
  EXPECT_EQ(rules[0], json({{"action", "sniff"}}));
  EXPECT_EQ(rules[1], json({{"process_name", {"velto-client", "velto-core"}}, {"outbound", "direct"}}));
  EXPECT_EQ(rules[2], json({{"protocol", "dns"}, {"action", "hijack-dns"}}));
  EXPECT_TRUE(std::equal(plain_rules.begin() + 1, plain_rules.end(), rules.begin() + 3));
  EXPECT_EQ(config["dns"]["rules"], json::parse(R"([{"clash_mode": "Direct", "server": "local"},
                                                     {"clash_mode": "Global", "server": "remote"}])"));
  EXPECT_EQ(config["dns"]["final"], "remote");
  EXPECT_EQ(config["dns"]["servers"].back(),
            json({{"type", "https"}, {"tag", "remote"}, {"server", hp_doh_server()}, {"detour", "proxy"}}));

  s.no_builtin = false;
  s.rules = {{"p.example", "proxy"}, {"d.example", "direct"}};
  config = build(s);
  add_tun_mode_config(config, {}, {"gw.vm"}, s, true);
  EXPECT_EQ(config["inbounds"][1]["address"].size(), 2u);
  auto dns = config["dns"]["rules"];
  ASSERT_EQ(dns.size(), 5u);
  EXPECT_EQ(dns[0], json({{"domain", {"gw.vm"}}, {"server", "local"}}));
  EXPECT_EQ(dns[3], json({{"domain_suffix", {"p.example"}}, {"server", "remote"}}));
  EXPECT_EQ(dns[4]["domain_suffix"].size(), 65u);
  EXPECT_EQ(dns[4]["domain_suffix"][0], "d.example");
}
