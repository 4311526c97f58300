// The configuration list a VM's agent gets: the end-to-end and host-core forms and
// the route kinds over one table of configurations, the exit notice, the byte cut of
// notice texts, the host-core switch and the small readers of the channel.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>
#include <tuple>

#include "app/app_state.hpp"
#include "network/forward.hpp"
#include "test_support.hpp"
#include "util/base64.hpp"
#include "util/files.hpp"
#include "util/manager_tool.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "vm/corvane/guest_props.hpp"
#include "vm/corvane/net_config.hpp"

using namespace velto;
using namespace velto::test;

namespace {

constexpr std::string_view kCred = "0f8a5b1e-3c2d-4e6f-9a7b-1c2d3e4f5a6b";
// The parentheses matter: with braces this would be a string of the two characters 64 and 'c'.
// Length and lower case both count, as the table's seed of 63 such characters and a capital C is
// left out.
const std::string kSeed(64, 'c');

// Only host and port vary between the cases. The other values are fixed because gateway_pairs
// repeats them, so a change here needs the same change there.
Gateway gateway(std::string host, std::uint16_t port) {
  Gateway g;
  g.host = std::move(host);
  g.port = port;
  g.flow = "xtls-rprx-vision";
  g.sni = "www.sni.test";
  g.public_key = "PBK";
  g.short_id = "ab12";
  g.fingerprint = "chrome";
  return g;
}

// The smallest configuration that gives a list: a known protocol and one gateway with a port. The
// cases start from it and edit what they are about.
NetConfig base_config() {
  NetConfig c;
  c.protocol = "vless-reality";
  c.servers = {gateway("gw1.velto.test", 443)};
  return c;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The order is part of the expectation, since lists are compared as vectors. The first nine pairs
// describe the gateway and kill_switch comes last; the host-core check relies on that split.
Pairs gateway_pairs(std::string host, std::string port) {
  return {{"/velto/net/protocol", "vless-reality"}, {"/velto/net/host", std::move(host)},
          {"/velto/net/port", std::move(port)},     {"/velto/net/uuid", std::string(kCred)},
          {"/velto/net/flow", "xtls-rprx-vision"},  {"/velto/net/sni", "www.sni.test"},
          {"/velto/net/public_key", "PBK"},         {"/velto/net/short_id", "ab12"},
          {"/velto/net/fingerprint", "chrome"},     {"/velto/net/kill_switch", "1"}};
}

// Appends in order, so a case can state the fixed gateway pairs and then just the optional keys it
// expects.
Pairs operator+(Pairs a, const Pairs& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The defaults describe the ordinary case: a forwarder running on port 31000 and the reality route
// alone. Rows name the fields they change, which must follow the order of declaration here. When
// error is set, the fields after it are not looked at.
struct Case {
  std::string name;
  std::function<void(NetConfig&)> edit;
  bool forwarder_running = true;
  std::uint16_t forwarder_port = 31000;
  std::string error;  // page text of the expected error; empty for success
  Pairs end_to_end;   // the expected list
  std::vector<std::string> kinds = {"reality"};
  std::vector<std::string> entrance;  // the forwarder's upstream texts, empty without a forwarder path
};

// The table is built on the first call, so it exists whenever the instantiation below asks for its
// size. Tests receive an index into it, which stays valid because the table is const and lives
// until the program ends.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {.name = "through the forwarder, every optional key",
       .edit =
           [](NetConfig& c) {
             // The address hint does not reach the VM's list. It shows in the forwarder's upstream
             // text instead, after the "@".
             c.servers[0].ip = "198.51.100.4";
             // The country has no pair in the expected list: it travels with the exit notice,
             // through push_exit_notice.
             c.exit = {.country = "us", .timezone = "America/Los_Angeles"};
             c.exit.locale = "en_US.UTF-8";
             // Blanks around the resolver name and around the wallpaper address are removed before
             // they are checked and sent.
             c.exit.dns = " dns1 ";
             c.profile_seed = kSeed;
             c.wallpaper_url = " https://cdn.velto.test/w.png ";
             // This address goes out base64-encoded, unlike the wallpaper's, which is sent as
             // plain text.
             c.sso_url = "https://sso.velto.test/login?d=1";
             // The root key appears with "1" when this is set; the other rows, which leave it
             // alone, expect no such key and not a "0".
             c.root_enabled = true;
           },
       .end_to_end = gateway_pairs("10.0.2.2", "31000") +
                     Pairs{{"/velto/net/timezone", "America/Los_Angeles"},
                           {"/velto/net/locale", "en_US.UTF-8"},
                           {"/velto/net/dns", "dns1"},
                           {"/velto/net/profile_seed", kSeed},
                           {"/velto/net/wallpaper_url", "https://cdn.velto.test/w.png"},
                           {"/velto/net/sso_url", base64_encode("https://sso.velto.test/login?d=1")},
                           {"/velto/net/root", "1"}},
       .entrance = {"gw1.velto.test:443@198.51.100.4"}},
      {.name = "the Mac itself with blanks: no forwarder, host as given",
       .edit = [](NetConfig& c) { c.servers = {gateway(" 10.0.2.2 ", 8443), gateway("gw2.velto.test", 443)}; },
       .forwarder_running = false,
       .forwarder_port = 0,
       .end_to_end = gateway_pairs(" 10.0.2.2 ", "8443")},
      {.name = "first gateway port 0: the second is the only upstream",
       .edit = [](NetConfig& c) { c.servers = {gateway("gw1.velto.test", 0), gateway(" gw2.velto.test ", 443)}; },
       .end_to_end = gateway_pairs("10.0.2.2", "31000"),
       .entrance = {"gw2.velto.test:443"}},
      {.name = "no usable gateway: straight to the first",
       .edit = [](NetConfig& c) { c.servers = {gateway("gw1.velto.test", 0)}; },
       .forwarder_running = false,
       .end_to_end = gateway_pairs("gw1.velto.test", "0")},
      {.name = "new protocol",
       .edit = [](NetConfig& c) { c.protocol = "vless-xhttp"; },
       .error = "CLIENT_TOO_OLD|服务器使用了新的线路协议（vless-xhttp），请更新客户端"},
      {.name = "no gateways", .edit = [](NetConfig& c) { c.servers.clear(); }, .error = "DEVICE|服务器没有返回线路"},
      {.name = "forwarder not running",
       .edit = [](NetConfig&) {},
       .forwarder_running = false,
       .error = "FORWARDER|入口转发器没有启动，没有下发线路"},
      {.name = "forwarder on port 0",
       .edit = [](NetConfig&) {},
       .forwarder_port = 0,
       .error = "FORWARDER|入口转发器没有启动，没有下发线路"},
      {.name = "values that fail their rules are left out",
       .edit =
           [](NetConfig& c) {
             // A value of blanks counts as absent, so no timezone key is sent.
             c.exit.timezone = "  ";
             // The locale is passed on with its blanks, unlike the resolver name: the expected
             // value is " C ", not "C".
             c.exit.locale = " C ";
             // Capitals are refused here and not lowered; the same name in lower case passed in
             // the first row.
             c.exit.dns = "DNS1";
             // The length of 64 is right, so it is the capital at the end that makes the seed
             // fail.
             c.profile_seed = std::string(63, 'c') + "C";
             // Eight characters of scheme and 493 more make 501, one over the limit of 500.
             c.wallpaper_url = "https://" + std::string(493, 'a');
             c.sso_url = "http://sso.velto.test/";
           },
       .end_to_end = gateway_pairs("10.0.2.2", "31000") + Pairs{{"/velto/net/locale", " C "}},
       .entrance = {"gw1.velto.test:443"}},
      {.name = "dns of 16 and 17 characters, an sso address with a blank",
       .edit =
           [](NetConfig& c) {
             // Sixteen characters are still accepted.
             c.exit.dns = std::string(16, 'x');
             // The blank inside the address drops the key altogether; it is not escaped or cut
             // out.
             c.sso_url = "https://sso.velto.test/a b";
             // Exactly 500 characters, the longest address that is sent.
             c.wallpaper_url = "https://" + std::string(492, 'a');
           },
       .end_to_end =
           gateway_pairs("10.0.2.2", "31000") + Pairs{{"/velto/net/dns", std::string(16, 'x')},
                                                      {"/velto/net/wallpaper_url", "https://" + std::string(492, 'a')}},
       .entrance = {"gw1.velto.test:443"}},
      {.name = "every route kind; an IPv6 hint is dropped",
       .edit =
           [](NetConfig& c) {
             // The three extra routes leave the end-to-end list and the entrance's upstreams as
             // they were; they show in the route kinds alone. The alternative route also counts
             // with an entry on port 0 among its servers.
             c.alt = AltConfig{.method = "2022-blake3-aes-128-gcm",
                               .key = "k",
                               .servers = {{.host = "alt1.velto.test", .port = 8388, .ip = "2001:db8::1"},
                                           {.host = "10.0.2.2", .port = 8388},
                                           {.host = "alt2.velto.test", .port = 0}}};
             // An id, a name and an outbound object are enough for a usable node; region and
             // resolvers may be missing.
             c.airport = {nlohmann::json{{"id", 1}, {"name", "n1"}, {"outbound", {{"type", "direct"}}}}};
             c.exit_relay = ExitRelay{.host = " relay.velto.test ", .port = 1080, .username = "u", .password = "p"};
           },
       .end_to_end = gateway_pairs("10.0.2.2", "31000"),
       .kinds = {"reality", "reality-alt", "airport", "exit-relay"},
       .entrance = {"gw1.velto.test:443"}},
      {.name = "airport nodes the core cannot use offer no airport route",
       .edit =
           [](NetConfig& c) {
             // The first node has no id, and the second has a text where the outbound object
             // belongs. With no usable node left, the list of nodes being non-empty does not make
             // an airport route.
             c.airport = {nlohmann::json{{"name", "no id"}, {"outbound", {{"type", "direct"}}}},
                          nlohmann::json{{"id", 2}, {"outbound", "direct"}}};
           },
       .end_to_end = gateway_pairs("10.0.2.2", "31000"),
       .kinds = {"reality"},
       .entrance = {"gw1.velto.test:443"}},
      {.name = "an alternative route of another method is no route kind",
       .edit =
           [](NetConfig& c) {
             // The route is complete apart from its method. The rows that do offer it use
             // 2022-blake3-aes-128-gcm.
             c.alt = AltConfig{.method = "aes-256-gcm", .key = "k", .servers = {{.host = "alt1", .port = 8388}}};
           },
       .end_to_end = gateway_pairs("10.0.2.2", "31000"),
       .entrance = {"gw1.velto.test:443"}},
      {.name = "no alternative route without the forwarder path",
       .edit =
           [](NetConfig& c) {
             c.servers[0].host = "10.0.2.2";
             c.alt = AltConfig{.method = "2022-blake3-aes-128-gcm", .key = "k", .servers = {{.host = "a", .port = 1}}};
           },
       .forwarder_running = false,
       .end_to_end = gateway_pairs("10.0.2.2", "443")},
  };
  return table;
}

// The parameter is the row's index, so a failing test is named by its number; SCOPED_TRACE adds
// the row's own name.
class ConfigTable : public ::testing::TestWithParam<std::size_t> {};

// Sends one edited configuration through the functions that must agree on it: the list for the VM,
// the route kinds and the forwarder's upstreams. The host-core form is then built from the list
// just made, not from the configuration.
TEST_P(ConfigTable, EndToEndHostCoreAndRouteKinds) {
  const Case& c = cases()[GetParam()];
  SCOPED_TRACE(c.name);
  NetConfig config = base_config();
  c.edit(config);
  auto list = push_net_config(config, kCred, c.forwarder_running, c.forwarder_port);
  // A refused configuration has no list, so the checks that read it must not be reached. The page
  // text holds the error's kind and its message, joined by "|".
  if (!c.error.empty()) {
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().page_text(), c.error);
    return;
  }
  ASSERT_TRUE(list) << list.error().page_text();
  EXPECT_EQ(*list, c.end_to_end);
  EXPECT_EQ(net_route_kinds(config), c.kinds);
  auto entrance = entrance_upstreams(config);
  // No forwarder path is compared as an empty list, which is what rows without an entrance value
  // expect.
  EXPECT_EQ(entrance ? upstream_texts(*entrance) : std::vector<std::string>{}, c.entrance);

  // The host-core form: the core's five keys first, the gateway keys gone, the rest
  // in their order.
  auto core = push_host_core_config(*list, 40123, "Q0tFWQ==", kSsMethodAead);
  Pairs expected = {{"/velto/net/protocol", "ss-host"},
                    {"/velto/net/host", "10.0.2.2"},
                    {"/velto/net/port", "40123"},
                    {"/velto/net/ss_method", "aes-128-gcm"},
                    {"/velto/net/ss_key", "Q0tFWQ=="}};
  // Skips the nine gateway pairs, protocol to fingerprint, so kill_switch is the first to stay. A
  // gateway key added to gateway_pairs changes this number too.
  expected.insert(expected.end(), c.end_to_end.begin() + 9, c.end_to_end.end());
  EXPECT_EQ(core, expected);
}

// The range excludes its end, so it runs over the valid indexes, and a new row is picked up
// without a change here.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigTable, ::testing::Range<std::size_t>(0, cases().size()));

TEST(RouteUpstreams, AlternativeAndRelayLists) {
  NetConfig c = base_config();
  // Hosts and hints are trimmed. The IPv6 hint of the second server is dropped while the server
  // itself stays, with its name alone.
  c.alt = AltConfig{.method = "2022-blake3-aes-128-gcm",
                    .key = "k",
                    .servers = {{.host = " alt1.velto.test ", .port = 8388, .ip = " 203.0.113.9 "},
                                {.host = "alt2.velto.test", .port = 8389, .ip = "2001:db8::1"}}};
  c.exit_relay = ExitRelay{.host = " relay.velto.test ", .port = 1080};
  auto alt = alt_route_upstreams(c);
  ASSERT_TRUE(alt);
  EXPECT_EQ(upstream_texts(*alt),
            (std::vector<std::string>{"alt1.velto.test:8388@203.0.113.9", "alt2.velto.test:8389"}));
  auto relay = relay_route_upstreams(c);
  ASSERT_TRUE(relay);
  EXPECT_EQ(upstream_texts(*relay), std::vector<std::string>{"relay.velto.test:1080"});
  // An alternative route with an empty key is no route, even though its servers are still there.
  c.alt->key.clear();
  EXPECT_FALSE(alt_route_upstreams(c));
  c.exit_relay.reset();
  EXPECT_FALSE(relay_route_upstreams(c));
}

TEST(AirportNodes, CopiedForTheCoreAsTheServiceWroteThem) {
  NetConfig c = base_config();
  // The resolvers stand beside the outbound in this object form. The third node below is the array
  // form, with the same five values by position: id, name, region, outbound, resolvers.
  const nlohmann::json first = {{"id", 7},
                                {"name", "东京 1"},
                                {"region", "jp"},
                                {"outbound", {{"type", "vless"}, {"tag", "n7"}, {"server", "n7.velto.test"}}},
                                {"dns", {"udp://192.0.2.53:53"}}};
  c.airport = {first, nlohmann::json{{"id", 8}, {"name", nullptr}, {"outbound", {{"type", "direct"}}}},
               nlohmann::json::array({9, "大阪", "jp", {{"type", "direct"}, {"tag", "n9"}}, nlohmann::json::array()})};
  auto nodes = copy_airport_nodes(c);
  // An unreadable node is skipped alone: the one after it is still copied, so nodes[1] is the node
  // with id 9.
  ASSERT_EQ(nodes.size(), 2u);  // the node with a null name is unreadable
  EXPECT_EQ(nodes[0].id, 7);
  EXPECT_EQ((std::tuple(nodes[0].name, nodes[0].region)), std::tuple("东京 1", "jp"));
  nlohmann::json outbound = first["outbound"];
  outbound["_velto_dns"] = {"udp://192.0.2.53:53"};  // the resolvers go along for the core's DNS
  EXPECT_EQ(nodes[0].outbound, outbound);
  // The array node's resolver list is empty, so its outbound is unchanged and gets no "_velto_dns"
  // key.
  EXPECT_EQ((std::tuple(nodes[1].id, nodes[1].name, nodes[1].outbound)),
            std::tuple(9, "大阪", nlohmann::json{{"type", "direct"}, {"tag", "n9"}}));
}

TEST(ForwarderRecord, SetsTheVmsFieldsOnly) {
  State state;
  // The old upstream shows that the new list replaces it and is not appended. The second id
  // differs in its last character, so a loose match would alter the wrong VM.
  state.vms.push_back(VmEntry{.id = "0000abcd", .fwd_upstreams = {"old:1"}});
  state.vms.push_back(VmEntry{.id = "0000abce"});
  // An upstream is recorded as host:port, with @ and the address when it carries a hint.
  record_forwarder_state(state, "0000abcd", 31000, {plain_upstream("gw", 443), upstream_from("gw2", 8443, "1.2.3.4")},
                         true);
  EXPECT_EQ(state.vms[0].fwd_port, 31000);
  EXPECT_EQ(state.vms[0].fwd_upstreams, (std::vector<std::string>{"gw:443", "gw2:8443@1.2.3.4"}));
  EXPECT_TRUE(state.vms[0].fwd_ready);
  EXPECT_EQ(state.vms[1], VmEntry{.id = "0000abce"});
  record_forwarder_state(state, "ffffffff", 1, {}, true);  // no such VM: nothing changes
  EXPECT_EQ(state.vms.size(), 2u);
}

TEST(GatewayFacts, TrimmedAndCut) {
  Gateway g = gateway(" gw.velto.test ", 443);
  g.sni = " sni.test ";
  // Both readers trim what the service sent, and a null gateway gives no value, so a caller need
  // not check for one first.
  EXPECT_EQ(gateway_host(&g), "gw.velto.test");
  EXPECT_EQ(gateway_sni(&g), "sni.test");
  EXPECT_EQ(gateway_host(nullptr), std::nullopt);
  EXPECT_EQ(short_region(std::nullopt), "");
  // Trimming comes before the cut to 32 characters. The other way round, the leading blank would
  // take one place and leave 31.
  EXPECT_EQ(short_region(" " + std::string(40, 'r') + " "), std::string(32, 'r'));
  EXPECT_EQ(short_region("美国西部"), "美国西部");
}

// ---- exit notice ----

Announcement notice(std::string title, std::string level, bool personal, std::string audience = "vm") {
  // The body is made from the title, so the body that was sent also tells which notice was chosen.
  return Announcement{.title = title,
                      .level = std::move(level),
                      .body = "body of " + title,
                      .audience = std::move(audience),
                      .personal = personal};
}

// Undecodable text turns into a marker that equals no expected value, so the comparison fails
// instead of the test reading an empty optional.
std::string decoded(const std::string& b64) { return base64_decode(b64).value_or("<bad base64>"); }

// A country is two ASCII letters, sent in capitals; anything else gives no pair. " us" is not
// trimmed, and "ü" is two bytes in UTF-8, so checking the length alone would let it through.
TEST(ExitNotice, CountryRule) {
  EXPECT_EQ(push_exit_notice("us", {}), (Pairs{{"/velto/net/exit_country", "US"}}));
  EXPECT_EQ(push_exit_notice("jP", {}), (Pairs{{"/velto/net/exit_country", "JP"}}));
  for (std::string_view bad : {"USA", "u1", "", " us", "ü"}) EXPECT_EQ(push_exit_notice(bad, {}), Pairs{}) << bad;
}

TEST(ExitNotice, ChoosesPersonalThenWarningThenEarliest) {
  struct Choice {
    std::vector<Announcement> notices;
    std::string chosen;  // the title; empty for none
  };
  // A personal notice beats a public warning, a warning beats information within the same group,
  // and list order settles ties. Audiences other than an exact "vm" are passed over. In the last
  // row the blank title wins the choice first and then yields nothing: "b" does not take its
  // place.
  const std::vector<Choice> choices = {
      {{notice("a", "warning", false), notice("b", "info", true)}, "b"},
      {{notice("a", "info", false), notice("b", "warning", false)}, "b"},
      {{notice("a", "info", true), notice("b", "warning", true), notice("c", "warning", true)}, "b"},
      {{notice("a", "info", false), notice("b", "info", false)}, "a"},
      {{notice("a", "warning", true, "client"), notice("b", "info", false)}, "b"},
      {{notice("a", "warning", true, "VM")}, ""},
      {{notice(" \n ", "warning", true), notice("b", "info", false)}, ""},
  };
  for (const auto& choice : choices) {
    // "x" is no valid country, so the pairs can come from the notice alone.
    auto pairs = push_exit_notice("x", choice.notices);
    if (choice.chosen.empty()) {
      EXPECT_EQ(pairs, Pairs{});
      continue;
    }
    // The size must hold before the pairs are indexed below, title first and body second.
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].first, "/velto/net/notice_title");
    EXPECT_EQ(decoded(pairs[0].second), choice.chosen);
    EXPECT_EQ(pairs[1].first, "/velto/net/notice_body");
    EXPECT_EQ(decoded(pairs[1].second), "body of " + choice.chosen);
  }
}

TEST(ExitNotice, TitleAndBodyAreCutOnCharacters) {
  std::string chinese;
  // Each of these characters takes three bytes, which sets the two limits apart: the title is cut
  // at 50 characters, the body at 600 bytes.
  for (int i = 0; i < 200; ++i) chinese += "通";  // 600 bytes
  auto a = notice(chinese, "warning", true);
  a.body = chinese;
  auto pairs = push_exit_notice("", {a});
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(decoded(pairs[0].second), take_chars(chinese, 50));  // 150 bytes, no suffix
  EXPECT_EQ(decoded(pairs[1].second), chinese);                  // exactly 600 bytes: kept whole

  // One byte more makes 601, so the body is cut back to 600 and the hint follows. The hint comes
  // on top of the limit and is not counted within it.
  a.body = chinese + "x";
  a.title = "  t  ";
  pairs = push_exit_notice("", {a});
  EXPECT_EQ(decoded(pairs[0].second), "t");
  EXPECT_EQ(decoded(pairs[1].second), chinese + "……完整内容见客户端");  // 600 bytes end on a boundary

  // An empty body is still sent as an empty value, unlike a blank title, which drops the notice.
  a.body = "";
  pairs = push_exit_notice("", {a});
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"/velto/net/notice_body", ""}));
}

// The limit counts the bytes kept from the text, and the suffix is added only when something was
// cut. A limit inside a character moves back to its first byte: the emoji takes four bytes, so a
// limit of 3 keeps none of it and leaves the suffix.
TEST(CutText, StepsBackToACharacterBoundary) {
  EXPECT_EQ(cut_text("abc", 3, "…"), "abc");
  EXPECT_EQ(cut_text("abcd", 3, "…"), "abc…");
  EXPECT_EQ(cut_text("aé", 2, "+"), "a+");    // é is two bytes; byte 2 is its second
  EXPECT_EQ(cut_text("a通b", 3, "+"), "a+");  // 通 is bytes 1-3
  EXPECT_EQ(cut_text("a通b", 4, "+"), "a通+");
  EXPECT_EQ(cut_text("通", 1, ""), "");
  EXPECT_EQ(cut_text("😀x", 3, "."), ".");
  EXPECT_EQ(cut_text("", 0, "."), "");
}

// ---- small rules ----

TEST(HostCoreSwitch, OnlyOffTurnsItOff) {
  // An unset variable is a setting of its own here, distinct from an unknown text, though both
  // leave the host core on.
  struct Setting {
    std::optional<std::string> value;
    bool disabled;
  };
  // Blanks around the word and its case are ignored, but the word must be whole. "0" and "false"
  // do not count as off, nor does "off" followed by a stray byte.
  for (const auto& s : std::vector<Setting>{{std::nullopt, false},
                                            {"off", true},
                                            {" OFF \t", true},
                                            {"Off", true},
                                            {"0", false},
                                            {"false", false},
                                            {"of f", false},
                                            {"off\xff", false}}) {
    ScopedEnv env("VELTO_HOST_CORE", s.value);
    EXPECT_EQ(host_core_disabled(), s.disabled) << s.value.value_or("<unset>");
  }
}

TEST(UrlRule, PrintableHttpsOnly) {
  // One character after the scheme is enough and none is too few; at the other end the whole
  // address may have 500 characters.
  EXPECT_TRUE(valid_https_url("https://a"));
  EXPECT_FALSE(valid_https_url("https://"));
  EXPECT_TRUE(valid_https_url("https://" + std::string(492, 'a')));
  EXPECT_FALSE(valid_https_url("https://" + std::string(493, 'a')));
  // The scheme must be in lower case. Blanks, quotes, angle brackets, backslash, backtick, the DEL
  // character and non-ASCII text are refused wherever they stand, not escaped.
  for (std::string_view bad :
       {"http://a.test", "HTTPS://a.test", "https://a b", "https://a\"b", "https://a'b", "https://a<b", "https://a>b",
        "https://a\\b", "https://a`b", "https://a\x7f", "https://通.test"})
    EXPECT_FALSE(valid_https_url(bad)) << bad;
}

// The list is split at commas, blanks around an item go, and the rest must be equal, case
// included. A substring search would wrongly find host-core in "host-core2". Empty items between
// commas do no harm.
TEST(Caps, ItemsTrimmedAndExact) {
  EXPECT_TRUE(caps_name("host-core, ss-aead", "host-core"));
  EXPECT_TRUE(caps_name(" host-core ,\tss-aead ", "ss-aead"));
  EXPECT_TRUE(caps_name("a,,ss-aead,", "ss-aead"));
  EXPECT_FALSE(caps_name("host-core2,ss", "host-core"));
  EXPECT_FALSE(caps_name("Host-Core", "host-core"));
  EXPECT_FALSE(caps_name("", "host-core"));
}

TEST(SecretKeys, CredentialPasswordAndCoreKey) {
  // These three carry the credential, the password and the core's key. The method next to the key
  // is not secret, so the rule cannot go by the "ss_" prefix.
  for (auto key : {"/velto/net/uuid", "/velto/net/ssh_pass", "/velto/net/ss_key"})
    EXPECT_TRUE(is_secret_config_key(key));
  for (auto key : {"/velto/net/host", "/velto/net/ss_method", "/velto/net/ready"})
    EXPECT_FALSE(is_secret_config_key(key));
}

// The split is at the first colon with a blank on both sides. The left part keeps its indentation
// and the right part keeps any later colon; without such a colon there is no pair.
TEST(ColonPair, FirstBlankColonBlank) {
  auto p = split_colon_pair("  HTTPPort : 8080 : x");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first, "  HTTPPort");
  EXPECT_EQ(p->second, "8080 : x");
  EXPECT_FALSE(split_colon_pair("HTTPPort:8080"));
  EXPECT_FALSE(split_colon_pair("<dictionary> {"));
}

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
  // The length is given because the bytes include a zero, at which a plain literal would end.
  // Bytes above 127 also check that they are not taken as negative numbers.
  EXPECT_EQ(base64_encode(std::string("\xff\xfe\x00", 3)), "//4A");
}

// ---- the pick-up wait against the CorvManage stand-in ----

TEST(PickUpWait, GoneKeyAndCancelFlag) {
  TempDir store;
  ScopedEnv home("SIM_CORVANE_HOME", store.path().string());
  ScopedEnv scale("VELTO_TEST_TIME_SCALE", "0.01");
  // VELTO_SIM_DIR must be set by whoever starts the tests: a std::string cannot be made from a
  // null pointer.
  const std::string tool = std::string(std::getenv("VELTO_SIM_DIR")) + "/corvane/CorvManage";
  // ASSERT_TRUE ends the lambda, not the test around it, but the failure is recorded. The result
  // is checked before its exit status is read.
  auto run = [&](std::vector<Arg> args) {
    auto out = block_on(run_process({.program = tool, .args = std::move(args)}));
    ASSERT_TRUE(out && out->status.success());
  };
  run({"_sim", "addvm", "VELTO-0000abcd"});
  AgentWatch watch(tool, "VELTO-0000abcd");
  EXPECT_EQ(block_on(wait_config_taken(watch)), true);  // never set counts as taken

  // Now the key exists and nobody in this test takes it away, so the wait below has a reason to go
  // on and can end early through the cancel flag.
  run({"guestproperty", "set", "VELTO-0000abcd", "/velto/net/ready", "1", "--flags", "TRANSIENT"});
  process_flags().cancel_requested = true;
  auto cancelled = block_on(wait_config_taken(watch));
  // The flag belongs to the whole process. It is cleared before the first ASSERT, which might
  // leave the test and pass the request on to later ones.
  process_flags().cancel_requested = false;
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().page_text(), "CANCELLED|已取消");
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
}

TEST(GuestPropFlags, BothLineFormsAndTheFlagWords) {
  // In the "Name:" form the value of /b runs up to ", timestamp:", so a ", flags:" inside it stays
  // part of the value. In the quoted form the value ends at the quote before " @ ", so the one
  // inside "it's" does not end it. Timestamp and flags may be missing.
  auto props = read_enumerated_guest_props(
      "Name: /a, value: 1, timestamp: 17, flags: RDONLYGUEST\n"
      "Name: /b, value: x, flags: y, timestamp: 1, flags: TRANSIENT, RDONLYGUEST\n"
      "Name: /c, value: 2\n"
      "/d                     = '3' @ 2026-01-01T00:00:00.000000000Z, RDONLYGUEST\n"
      "/e = 'it's, here' @ 2026-01-01T00:00:00.000000000Z\n");
  // The size is checked first, because indexing the map below would add a missing key.
  ASSERT_EQ(props.size(), 5u);
  EXPECT_EQ(props["/b"].value, "x, flags: y");
  EXPECT_EQ(props["/e"].value, "it's, here");
  EXPECT_EQ(props["/e"].flags, "");
  // Both the value and the flag must match: /a fails on its value, /c and /e on the flag. One flag
  // word among several is enough, as /b shows, and a missing key does not pass for an empty value.
  for (auto [key, value, held] : std::vector<std::tuple<std::string, std::string, bool>>{{"/a", "1", true},
                                                                                         {"/a", "2", false},
                                                                                         {"/b", "x, flags: y", true},
                                                                                         {"/c", "2", false},
                                                                                         {"/d", "3", true},
                                                                                         {"/e", "it's, here", false},
                                                                                         {"/missing", "", false}})
    EXPECT_EQ(holds_prop(props, key, value, "RDONLYGUEST"), held) << key;
}

// The tool's wait verb ends at a change made while it listens. The change is made
// again and again until the wait has ended, since nobody can tell when it listens.
// (The time scale is read once per process: the same as the pick-up wait's.)
TEST(WaitVerb, EndsAtAChangeAndAfterItsLimit) {
  TempDir store;
  ScopedEnv home("SIM_CORVANE_HOME", store.path().string());
  ScopedEnv scale("VELTO_TEST_TIME_SCALE", "0.01");
  const std::string tool = std::string(std::getenv("VELTO_SIM_DIR")) + "/corvane/CorvManage";
  const std::string vm = "VELTO-0000abcd";
  ASSERT_TRUE(block_on(run_manager_tool_for_effect(tool, {"_sim", "addvm", vm})));

  std::atomic<bool> ended = false;
  std::thread writer([&] {
    // Each round writes a new number, so each write changes the value; setting the same text again
    // might not count as a change.
    for (int n = 0; !ended; ++n) {
      (void)block_on(
          run_manager_tool_for_effect(tool, {"guestproperty", "set", vm, "/velto/status/agent", std::to_string(n)}));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  auto began = std::chrono::steady_clock::now();
  // The pattern joins two alternatives with "|", and the key written by the other thread matches
  // the second. At this scale the limit of 10000 s is 100 s.
  block_on(wait_prop_change(tool, vm, "/velto/net/ready|/velto/status/*", 10000s));
  // This must come before the join, or the writer would go on and the join would not return.
  ended = true;
  writer.join();
  // Half the limit separates an end at a change from an end by time, and leaves a slow machine
  // ample room.
  EXPECT_LT(std::chrono::steady_clock::now() - began, scaled(5000s));

  // Nothing changes: the wait lasts its limit, also when the tool refuses the verb. A
  // limit the scale would shrink below a run of the tool lasts a quarter of a second
  // (or itself, when shorter) instead.
  EXPECT_EQ(poll_pause(30s), scaled(30s));
  // Scaled by 0.01, 2 s would be 20 ms, less than a quarter of a second, so 250 ms is used. The 30
  // s above give 300 ms and stay as scaled; 100 ms is already shorter than the quarter and is
  // kept.
  EXPECT_EQ(poll_pause(2s), 250ms);
  EXPECT_EQ(poll_pause(100ms), 100ms);
  // The command "false" exits with a failure at once and stands for a tool that refuses the verb.
  // The wait must still last, or a caller that repeats it would spin.
  for (std::string program : {tool, std::string("false")}) {
    for (Duration limit : {Duration(30s), Duration(2s)}) {
      began = std::chrono::steady_clock::now();
      block_on(wait_prop_change(program, vm, "/velto/status/*", limit));
      // Only a lower bound is checked, so a busy machine cannot make this fail.
      EXPECT_GE(std::chrono::steady_clock::now() - began, poll_pause(limit)) << program;
    }
  }
}

// ---- lists of tool runs whose order counts ----

// Each run begins only once the one before has ended, in list order; a failure ends
// the list only when the caller asks for that.
TEST(OrderedRuns, OneAtATimeInListOrder) {
  TempDir home;
  // The tool notes each run's number as it begins and as it ends, with a while in
  // between in which an overlapping run would begin; "fail" fails.
  const auto tool = home.path() / "tool";
  // The stream is a temporary, so the script is written and closed at the end of this statement,
  // before anything runs it. Its first argument is the outcome and its second the run's number;
  // the log lies beside the script.
  std::ofstream(tool) << R"sh(#!/bin/sh
seen="$(dirname "$0")/seen"
echo "begin $2" >> "$seen"
sleep 0.2
echo "end $2" >> "$seen"
[ "$1" = fail ] && { echo " no $2 " >&2; exit 1; }
exit 0
)sh";
  // A newly written file is not executable, and the runs below start it directly.
  fs::permissions(tool, fs::perms::owner_all);
  std::vector<std::vector<Arg>> runs;
  for (int i = 0; i < 4; ++i) runs.push_back({i == 1 ? "fail" : "ok", std::to_string(i)});
  // Run 1 is the failing one. Going on gives 4 results; stopping gives 2, since the failed run's
  // own result is part of the list.
  for (auto [after, made] : {std::pair{AfterFailure::GoOn, 4}, std::pair{AfterFailure::Stop, 2}}) {
    // The script appends, so the second round needs a fresh log. In the first round there is none
    // yet, which remove does not treat as an error.
    fs::remove(home.path() / "seen");
    auto done = block_on(run_manager_tool_in_order(tool.string(), runs, after));
    ASSERT_EQ(done.size(), std::size_t(made));
    std::string expected;
    for (int i = 0; i < made; ++i) {
      EXPECT_EQ(bool(done[i]), i != 1) << i;
      // The expected log has each end directly after its begin. Overlapping runs would put two
      // begins in a row, and a wrong order would show in the numbers.
      expected += "begin " + std::to_string(i) + "\nend " + std::to_string(i) + "\n";
    }
    // The error names the run's first argument and quotes what the tool wrote to stderr, without
    // the blanks around it.
    EXPECT_EQ(done[1].error().full_text(), "CorvManage fail 失败：no 1");
    auto seen = read_file(home.path() / "seen");
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, expected);
  }
  // An empty list gives an empty result, without an error.
  EXPECT_TRUE(block_on(run_manager_tool_in_order(tool.string(), {})).empty());
}

// ---- stopping a VM's core ----

TEST(StopVmCore, EndsTheExtraForwardersOnly) {
  auto* state = new AppState;  // its registries may be reached by ending tasks after the test
  const std::vector<Upstream> ups = {plain_upstream("127.0.0.1", 9)};
  // The key without a suffix is the VM's entrance forwarder, and "#alt" and "#relay" mark its
  // extra ones. The last key belongs to another VM whose id differs in one character.
  for (std::string key : {"0000abcd", "0000abcd#alt", "0000abcd#relay", "0000abce#alt"})
    ASSERT_TRUE(block_on(start_forwarder(state->forwarders, key, ups, {}, 0))) << key;
  // Both extra forwarders of this VM must end, while its entrance forwarder and the other VM's
  // extra one keep running.
  block_on(stop_vm_core(*state, "0000abcd"));
  for (auto [key, running] : std::vector<std::pair<std::string, bool>>{
           {"0000abcd", true}, {"0000abcd#alt", false}, {"0000abcd#relay", false}, {"0000abce#alt", true}})
    EXPECT_EQ(block_on(forwarder_status(state->forwarders, key)).running, running) << key;
  block_on(stop_vm_core(*state, "0000abcd"));  // nothing left to stop: no error
}

}  // namespace
