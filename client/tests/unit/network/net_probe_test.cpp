// The host network probe's pure parts: what its findings make of the hops, the
// stuck point, the advice, the rule kind and the "direct" snippets; the system
// proxy kinds; and the table of known proxy clients. Last, the picking of local
// ports for other programs, against the system's own port choice.
#include <gtest/gtest.h>

#include "network/netprobe.hpp"

using namespace velto;

namespace {

// The first field is the host to connect to and the only one a snippet takes a name from; the
// second is the server name for the handshake. Rows that replace the first with an IP literal
// therefore lose the name rule although the second still says gw.test.
const ProbeTarget kNamed{"gw.test", "gw.test", 443};

// A success is a set time with an empty kind, a failure the reverse, so the derivation can tell
// them apart without another flag.
ProbeOutcome ok(std::uint32_t ms) { return {ms, ""}; }
// Leaves the time unset, so a failed step cannot pass for one that took 0 ms.
ProbeOutcome failed(std::string kind) { return {std::nullopt, std::move(kind)}; }

// A gateway name that resolved, was reached through the physical interface and
// shook hands: every test below changes one thing of it.
GatewayProbe healthy() {
  GatewayProbe g;
  g.dns_kind = "domain";
  g.dns_status = "ok";
  g.dns_ms = 12;
  // The tried flags stand apart from the outcomes: a default outcome has neither time nor kind, so
  // only the flag tells a step that was not attempted from one that ran.
  g.bound_tried = true;
  // The bound connect takes 30 ms and the direct one 31, so that a test of the TCP hop's time can
  // tell which of the two was used.
  g.bound = ok(30);
  g.direct_tried = true;
  g.direct = ok(31);
  g.tls_tried = true;
  g.tls = ok(80);
  // This address becomes the /32 entry of the snippets. Rows that clear it get a snippet with the
  // name alone, or none at all.
  g.gateway_ip = "198.51.100.7";
  g.vpn = "up";
  return g;
}

// Joins the hops as "id=level/code" with single spaces, so one string comparison checks the number
// of hops, their order, their levels and their codes together.
std::string hop_codes(const NetProbe& p) {
  std::string s;
  for (const auto& h : p.hops) s += (s.empty() ? "" : " ") + h.id + "=" + h.level + "/" + h.code;
  return s;
}

// One row: a change applied to the healthy probe, then the five results expected from it. The rows
// stay short because each names only what differs from healthy.
struct Case {
  const char* name;
  // Takes all three inputs by reference, the target as an optional, so a row can also take the
  // target away altogether.
  std::function<void(GatewayProbe&, ProxyEnv&, std::optional<ProbeTarget>&)> change;
  const char* hops;
  const char* stuck;
  const char* advice;
  const char* rule_kind;
  const char* rule;
};

}  // namespace

TEST(NetProbeDerivation, FindingsGiveHopsStuckAdviceAndRule) {
  // The healthy row is the base line: four good hops, nothing stuck, no advice and an empty rule.
  // With no sign of a proxy the kind falls back to "generic", but no snippet is written.
  const Case cases[] = {
      {"healthy", [](auto&, auto&, auto&) {}, "dns=ok/ok tcp=ok/direct tls=ok/ok exit=ok/up", "", "", "generic", ""},
      {"no gateway",
       [](GatewayProbe& g, ProxyEnv&, std::optional<ProbeTarget>& t) {
         // Starting from an empty probe rather than the healthy one drops the tried flags too. All
         // four hops are then skipped, and as a skip is no failure, nothing counts as stuck.
         g = GatewayProbe{};
         g.vpn = "vm_off";
         t.reset();
       },
       "dns=skip/no_gateway tcp=skip/no_target tls=skip/no_tcp exit=skip/vm_off", "", "", "generic", ""},
      {"self-signed certificate", [](GatewayProbe& g, auto&, auto&) { g.tls = failed("cert"); },
       "dns=ok/ok tcp=ok/direct tls=fail/cert exit=ok/up", "tls", "blocked", "generic", ""},
      {"dns time-out",
       [](GatewayProbe& g, auto&, auto&) {
         // The target is still set here, yet the TCP hop reads "no_target" because neither connect
         // was tried. DNS is the one failing hop, so it is the stuck point; the exit is only a
         // warning while the VPN connects.
         g = GatewayProbe{};
         g.dns_kind = "domain";
         g.dns_status = "fail";
         g.dns_ms = 3000;
         g.vpn = "connecting";
       },
       "dns=fail/fail tcp=skip/no_target tls=skip/no_tcp exit=warn/connecting", "dns", "check_network", "generic", ""},
      {"captured by a proxy program, which the snippet then names",
       [](GatewayProbe& g, ProxyEnv& env, auto&) {
         // Both connects worked, so interception lowers the hop to a warning and leaves the stuck
         // point empty. The advice still asks for a proxy rule: advice does not depend on a stuck
         // hop.
         g.intercept_bound = true;
         env.app = "other";
         env.ports = {7890};
       },
       "dns=ok/ok tcp=warn/intercepted tls=ok/ok exit=ok/up", "", "proxy_rule", "generic",
       "198.51.100.7/32\ngw.test\n"},
      {"bound refused, default route works", [](GatewayProbe& g, auto&, auto&) { g.bound = failed("refused"); },
       "dns=ok/ok tcp=warn/default_only tls=ok/ok exit=ok/up", "", "proxy_rule", "generic",
       "198.51.100.7/32\ngw.test\n"},
      {"no physical interface, default route captured",
       [](GatewayProbe& g, auto&, auto&) {
         // With the bound connect not tried, interception seen on the default route must lead to
         // the same warning, advice and snippet as interception of the bound one.
         g.bound_tried = false;
         g.bound = {};
         g.intercept_default = true;
       },
       "dns=ok/ok tcp=warn/intercepted tls=ok/ok exit=ok/up", "", "proxy_rule", "generic",
       "198.51.100.7/32\ngw.test\n"},
      {"both connects fail: the bound kind counts",
       [](GatewayProbe& g, auto&, auto&) {
         // The two connects fail in different ways on purpose: the hop must read "timeout" from
         // the bound one, not "refused" from the direct one. No proxy was seen, so the advice is
         // the network and the rule stays empty.
         g.bound = failed("timeout");
         g.direct = failed("refused");
         g.tls_tried = false;
       },
       "dns=ok/ok tcp=fail/timeout tls=skip/no_tcp exit=ok/up", "tcp", "check_network", "generic", ""},
      {"tcp stuck with a local proxy: a rule for clash",
       [](GatewayProbe& g, ProxyEnv& env, auto&) {
         // The same failure on both routes, but now with a known proxy program. That alone turns
         // the advice from "check_network" into "proxy_rule" and picks the clash form, with the
         // address both in the rules and in the tunnel's exclusions.
         g.bound = failed("reset");
         g.direct = failed("reset");
         g.tls_tried = false;
         env.app = "clash_verge";
       },
       "dns=ok/ok tcp=fail/reset tls=skip/no_tcp exit=ok/up", "tcp", "proxy_rule", "clash",
       "rules:\n  - IP-CIDR,198.51.100.7/32,DIRECT,no-resolve\n  - DOMAIN,gw.test,DIRECT\n"
       "tun:\n  route-exclude-address:\n    - 198.51.100.7/32\n"},
      {"dns stuck with a local proxy still says check the network",
       [](GatewayProbe& g, ProxyEnv& env, auto&) {
         // A local system proxy is enough to get a snippet written, but no address is known, so it
         // holds only the name. The advice is not swayed by the proxy when DNS is what failed.
         g = GatewayProbe{};
         g.dns_kind = "domain";
         g.dns_status = "fail";
         g.vpn = "up";
         env.sys_proxy = "local";
       },
       "dns=fail/fail tcp=skip/no_target tls=skip/no_tcp exit=ok/up", "dns", "check_network", "generic", "gw.test\n"},
      {"fake-IP answers only, nothing failing: no advice, a filter rule",
       [](GatewayProbe& g, ProxyEnv& env, auto&) {
         // With the real address unknown, the clash snippet loses its IP-CIDR line and its tun
         // section, and gains a fake-ip-filter entry so that the name resolves truly next time.
         g.dns_status = "fake_ip";
         g.gateway_ip = "";
         env.app = "mihomo";
       },
       "dns=warn/fake_ip tcp=ok/direct tls=ok/ok exit=ok/up", "", "", "clash",
       "rules:\n  - DOMAIN,gw.test,DIRECT\ndns:\n  fake-ip-filter:\n    - gw.test\n"},
      {"fake-IP answers and a failing handshake",
       [](GatewayProbe& g, auto&, auto&) {
         // The failing handshake makes the TLS hop the stuck one, and the fake answers before it
         // decide the advice: "fake_ip_filter" here, where a certificate failure after good DNS
         // gave "blocked".
         g.dns_status = "fake_ip";
         g.gateway_ip = "";
         g.tls = failed("reset");
       },
       "dns=warn/fake_ip tcp=ok/direct tls=fail/reset exit=ok/up", "tls", "fake_ip_filter", "generic", "gw.test\n"},
      {"gateway given as a fake IP literal: connects still tried, no CIDR",
       [](GatewayProbe& g, auto&, std::optional<ProbeTarget>& t) {
         // The host is now a literal, so there is no name to write, and its address is a fake one,
         // so there is no CIDR either. The snippet ends up empty although the advice is still a
         // proxy rule.
         t = ProbeTarget{"198.18.0.9", "gw.test", 443};
         g.dns_kind = "ip";
         g.dns_status = "skip";
         g.dns_ms.reset();
         g.gateway_ip = "";
         g.bound = failed("refused");
       },
       "dns=skip/ip tcp=warn/default_only tls=ok/ok exit=ok/up", "", "proxy_rule", "generic", ""},
      {"an IPv6 gateway for sing-box",
       [](GatewayProbe& g, ProxyEnv& env, std::optional<ProbeTarget>& t) {
         // A single IPv6 host needs the /128 prefix where IPv4 has /32. The nekoray program maps
         // to the sing-box kind, so one snippet form serves several programs.
         t = ProbeTarget{"2001:db8::7", "gw.test", 443};
         g.dns_kind = "ip";
         g.dns_status = "skip";
         g.gateway_ip = "2001:db8::7";
         env.app = "nekoray";
       },
       "dns=skip/ip tcp=ok/direct tls=ok/ok exit=ok/up", "", "", "singbox",
       "{ \"ip_cidr\": [\"2001:db8::7/128\"], \"outbound\": \"direct\" }\n"
       "\"route_exclude_address\": [\"2001:db8::7/128\"]\n"},
      {"v2rayN with both parts", [](GatewayProbe&, ProxyEnv& env, auto&) { env.app = "v2rayn"; },
       "dns=ok/ok tcp=ok/direct tls=ok/ok exit=ok/up", "", "", "v2rayn",
       "{ \"outboundTag\": \"direct\", \"ip\": [\"198.51.100.7/32\"], \"domain\": [\"full:gw.test\"] }\n"},
      {"surge", [](GatewayProbe&, ProxyEnv& env, auto&) { env.app = "shadowrocket"; },
       "dns=ok/ok tcp=ok/direct tls=ok/ok exit=ok/up", "", "", "surge",
       "IP-CIDR,198.51.100.7/32,DIRECT,no-resolve\nDOMAIN,gw.test,DIRECT\n"},
      {"sing-box with nothing to name still writes its line",
       [](GatewayProbe& g, ProxyEnv& env, std::optional<ProbeTarget>& t) {
         // No program is named here: the tunnel's name alone leads to the sing-box kind. A VPN
         // that is "down" is reported with the code "failed", and the proxy sign turns the advice
         // from "reconnect" into "proxy_rule".
         g = GatewayProbe{};
         g.vpn = "down";
         t.reset();
         env.tun = "utun-sing";
       },
       "dns=skip/no_gateway tcp=skip/no_target tls=skip/no_tcp exit=fail/failed", "exit", "proxy_rule", "singbox",
       "{ , \"outbound\": \"direct\" }\n"},
      {"tunnel named after clash decides the kind", [](GatewayProbe&, ProxyEnv& env, auto&) { env.tun = "utun-Meta"; },
       "dns=ok/ok tcp=ok/direct tls=ok/ok exit=ok/up", "", "", "clash",
       "rules:\n  - IP-CIDR,198.51.100.7/32,DIRECT,no-resolve\n  - DOMAIN,gw.test,DIRECT\n"
       "tun:\n  route-exclude-address:\n    - 198.51.100.7/32\n"},
      {"empty server name: no handshake", [](GatewayProbe& g, auto&, auto&) { g.tls_tried = false; },
       "dns=ok/ok tcp=ok/direct tls=skip/no_sni exit=ok/up", "", "", "generic", ""},
      {"gateway unreachable from the VM", [](GatewayProbe& g, auto&, auto&) { g.vpn = "gateway_unreachable"; },
       "dns=ok/ok tcp=ok/direct tls=ok/ok exit=fail/gateway_unreachable", "exit", "check_network", "generic", ""},
      {"exit unreachable", [](GatewayProbe& g, auto&, auto&) { g.vpn = "exit_unreachable"; },
       "dns=ok/ok tcp=ok/direct tls=ok/ok exit=fail/exit_unreachable", "exit", "exit_down", "generic", ""},
      {"VPN failed", [](GatewayProbe& g, auto&, auto&) { g.vpn = "failed"; },
       "dns=ok/ok tcp=ok/direct tls=ok/ok exit=fail/failed", "exit", "reconnect", "generic", ""},
      {"nothing reported", [](GatewayProbe& g, auto&, auto&) { g.vpn = "weird"; },
       "dns=ok/ok tcp=ok/direct tls=ok/ok exit=skip/no_report", "", "", "generic", ""},
  };
  // Each row gets its own healthy probe, empty environment and copy of the target, so a change
  // cannot leak into the next row.
  for (const auto& c : cases) {
    // Adds the row's name to the failures below, which otherwise would all point at the same few
    // lines.
    SCOPED_TRACE(c.name);
    GatewayProbe g = healthy();
    ProxyEnv env;
    std::optional<ProbeTarget> target = kNamed;
    // The change must run before the derivation, which takes the probe as finished findings and
    // connects to nothing itself.
    c.change(g, env, target);
    const NetProbe p = finish_probe(env, g, target);
    EXPECT_EQ(hop_codes(p), c.hops);
    EXPECT_EQ(p.stuck, c.stuck);
    EXPECT_EQ(p.advice, c.advice);
    EXPECT_EQ(p.rule_kind, c.rule_kind);
    EXPECT_EQ(p.rule, c.rule);
  }
}

// Checks the fields that the table above does not compare. The fake-IP status with no address is
// used because it also sets the proxy flag and changes the gateway text.
TEST(NetProbeDerivation, TimesGatewayTextAndFakeIpFlag) {
  GatewayProbe g = healthy();
  g.dns_status = "fake_ip";
  g.gateway_ip = "";
  const NetProbe p = finish_probe(ProxyEnv{}, g, kNamed);
  EXPECT_EQ(p.hops[0].ms, 12u);
  // 30 is the bound connect's time; 31 would mean that the direct one was taken.
  EXPECT_EQ(p.hops[1].ms, 30u);
  EXPECT_EQ(p.hops[2].ms, 80u);
  // The exit hop is judged from the VPN's state, not from a timed step, so it carries no time.
  EXPECT_FALSE(p.hops[3].ms);
  // The flag comes from the DNS status: the environment passed in was a default one.
  EXPECT_TRUE(p.proxy.fake_ip);
  // Without a gateway address the host name is shown. The healthy probe below has one, and there
  // the address is shown instead.
  EXPECT_EQ(p.gw, "gw.test");
  EXPECT_EQ(p.gw_kind, "domain");
  EXPECT_EQ(finish_probe(ProxyEnv{}, healthy(), kNamed).gw, "198.51.100.7");
  // Sixty days are 5,184,000,000 ms, more than 32 bits hold, so the result stops at the largest
  // value instead of wrapping round to a small, believable time.
  EXPECT_EQ(probe_ms(std::chrono::hours(24 * 60)), 4294967295u);
}

// The gateway's host comes from the service: a text that is no host name never
// reaches the snippet, and the JSON forms carry names as JSON strings.
TEST(NetProbeDerivation, SnippetsTakeOnlyHostNames) {
  GatewayProbe g = healthy();
  g.intercept_bound = true;
  ProxyEnv env;
  env.app = "v2rayn";
  // Pasted in as it is, this host would close the JSON string and list and add members of its own.
  // The domain part is left out whole, while the address, which comes from the probe, stays.
  auto p = finish_probe(env, g, ProbeTarget{"gw.test\"]}, {\"x\": [\"", "gw.test", 443});
  EXPECT_EQ(p.rule, "{ \"outboundTag\": \"direct\", \"ip\": [\"198.51.100.7/32\"] }\n");
  env.app = "clash";
  // The same for the line-based form: the line break in this host would otherwise start a further
  // rule in the list.
  p = finish_probe(env, g, ProbeTarget{"evil\n  - MATCH,REJECT", "", 443});
  EXPECT_EQ(p.rule.find("MATCH"), std::string::npos);
}

TEST(NetProbeSystemProxy, KindsFromTheSettings) {
  using Map = std::map<std::string, std::string>;
  // Any enabled proxy on this machine gives "local", even next to a remote one. An enabled proxy
  // without a host counts as "remote", and automatic configuration is looked at only when no proxy
  // is enabled. Only "1" enables: "yes" does not. Schemes, even doubled, and brackets are removed
  // before the host is judged.
  const std::pair<Map, const char*> cases[] = {
      {{}, "none"},
      {{{"HTTPSEnable", "1"}, {"HTTPSProxy", "https://[::1]"}, {"HTTPSPort", "7890"}}, "local"},
      {{{"HTTPEnable", "1"}, {"HTTPProxy", "http://http://127.0.0.9:8080"}}, "local"},
      {{{"SOCKSEnable", "1"}, {"SOCKSProxy", "10.0.0.2"}, {"SOCKSPort", "1080"}}, "remote"},
      {{{"SOCKSEnable", "1"}}, "remote"},
      {{{"HTTPEnable", "1"}, {"HTTPProxy", "proxy.corp"}, {"SOCKSEnable", "1"}, {"SOCKSProxy", "localhost"}}, "local"},
      {{{"HTTPEnable", "0"}, {"HTTPProxy", "127.0.0.1"}, {"ProxyAutoConfigEnable", "1"}}, "pac"},
      {{{"HTTPEnable", "yes"}, {"ProxyAutoConfigEnable", "0"}}, "none"},
  };
  for (const auto& [settings, kind] : cases) EXPECT_EQ(system_proxy_kind(settings), kind);
}

TEST(KnownProxyApp, EarliestRowWinsAndShortPatternsMatchWholeNames) {
  // The order of the table decides, not the order of the names: Stash comes first in the list, yet
  // clash-verge wins. Patterns such as xray, sfm and loon would turn up inside other words, so
  // they must equal the whole name: "balloon" is no match for loon. Longer ones may sit anywhere
  // in a name, as in "my-ss-local-2".
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{}, ""},
      {{"launchd", "Finder"}, ""},
      {{"Stash", "clash-verge"}, "clash_verge"},
      {{"v2rayN"}, "v2rayn"},
      {{"/Applications/Clash Verge.app/Contents/MacOS/clash verge"}, "clash_verge"},
      {{"C:\\Program Files\\sing-box.exe"}, "singbox"},
      {{"SFM"}, "singbox"},
      {{"sfmx"}, ""},
      {{"xray"}, "other"},
      {{"xray-core"}, ""},
      {{"Loon"}, "other"},
      {{"balloon"}, ""},
      {{"my-ss-local-2"}, "other"},
      {{"verge-mihomo"}, "clash_verge"},
      {{"mihomo", "FlClash"}, "flclash"},
      {{"  ClashX.Meta  "}, "clash"},
      {{"surge-agent", "Shadowrocket"}, "surge"},
      // Names are lowered by Unicode's tables, not only A-Z: the Kelvin sign is a "k",
      // and a dotted capital I keeps its dot, so it is no plain "i".
      {{"NE\u212AORAY"}, "nekoray"},
      {{"ÜBERSTASH"}, "stash"},
      {{"M\u0130HOMO"}, ""},
      {{"ΣCLASH\xff"}, "clash"},
      {{".EXE"}, ""},
  };
  // Prints the whole list of names on failure, since the expected identifier repeats across rows
  // and would not tell which one failed.
  for (const auto& [names, app] : cases) EXPECT_EQ(known_proxy_app(names), app) << testing::PrintToString(names);
}

TEST(KnownProxyApp, EveryNamedProgramHasItsOwnName) {
  // Ties the two tables together: an identifier known to the matcher but lacking a display name
  // would fall back to the general label, and this loop would catch it.
  for (const char* process : {"flclash", "clash-verge", "mihomo", "stash", "clash", "v2rayn", "nekoray", "hiddify",
                              "sing-box", "surge", "shadowrocket"})
    EXPECT_NE(proxy_app_name(known_proxy_app({process})), "其它代理软件") << process;
  EXPECT_EQ(proxy_app_name(known_proxy_app({"clash-verge"})), "Clash Verge");
  // The programs grouped as "other" are the ones meant to show the general label, which means
  // "other proxy software".
  EXPECT_EQ(proxy_app_name(known_proxy_app({"xray"})), "其它代理软件");
}

// The port of a free-port listener, closed again and not set aside: the kind of port
// the system readily hands out once more.
std::uint16_t just_closed_port() {
  // Port 0 lets the system choose. The listener lives only as long as this function, so the port
  // is free again by the time the caller has its number.
  auto l = bind_listener("127.0.0.1", 0);
  // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
  // returning a number cannot do. The return below therefore handles the failure itself, with 0.
  EXPECT_TRUE(l) << l.error().full_text();
  return l ? l->local_endpoint().port() : 0;
}

// The system hands a just-closed port out again now and then (about once in a few
// thousand asks), so many rounds are needed for a test that means something.
TEST(PickFreePort, NeverGivesAPortToBeAvoided) {
  // Counts the hits over all rounds and checks the total once, so a failure shows how often it
  // happened and not merely that it did.
  int handed = 0;
  for (int i = 0; i < 5000; ++i) {
    // A new port in every round: what matters is a port closed a moment ago, which the system may
    // give out again at once.
    const std::uint16_t avoid = just_closed_port();
    auto l = listen_on_free_port({avoid});
    // Fatal, because the next line reads the listener's port and there is none to read after a
    // failed bind.
    ASSERT_TRUE(l) << l.error().full_text();
    if (l->local_endpoint().port() == avoid) ++handed;
  }
  EXPECT_EQ(handed, 0);
}

// A core's port (picked, or a saved one found free), then its controller's, then a
// listener of this process (the global mode helper's link) before the core has
// bound either.
TEST(PickFreePort, PickedPortsAreKeptOffLaterPicksAndListeners) {
  int clashes = 0;
  for (int i = 0; i < 2000; ++i) {
    std::uint16_t core = 0;
    // Even rounds use a freshly picked port, odd ones play the saved port found free, so both ways
    // of getting a core port are tested against the same later picks.
    if (i % 2 == 0) {
      auto picked = pick_free_port();
      ASSERT_TRUE(picked) << picked.error().full_text();
      core = *picked;
    } else {
      core = just_closed_port();
      // On success the port must also count as taken from here on, although nothing listens on it
      // yet. The listener below relies on that.
      if (!take_port_if_free(core)) continue;  // another program took it meanwhile
    }
    // The core's port is passed as one to avoid, as a caller would do that already knows it.
    auto ctl = pick_free_port({core});
    ASSERT_TRUE(ctl) << ctl.error().full_text();
    // No list of ports to avoid is given here, so only the memory of the earlier picks can keep
    // this listener off the two ports that nobody has bound yet.
    auto link = listen_on_free_port();
    ASSERT_TRUE(link) << link.error().full_text();
    const std::uint16_t at = link->local_endpoint().port();
    // All three pairs are compared; a clash in any of them would leave two parts wanting one port.
    if (*ctl == core || at == core || at == *ctl) ++clashes;
  }
  EXPECT_EQ(clashes, 0);
}

TEST(PickFreePort, ASavedPortInUseIsNotTaken) {
  // The holder lives to the end of the test, so its port is really in use while it is asked for.
  auto holder = listen_on_free_port();
  ASSERT_TRUE(holder);
  EXPECT_FALSE(take_port_if_free(holder->local_endpoint().port()));
  // Port 0 has to be refused by its value: a trial bind would succeed, since the system then
  // chooses some other port.
  EXPECT_FALSE(take_port_if_free(0));
}
