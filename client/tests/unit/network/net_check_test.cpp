// The connection check's report items and companions, the failure report's
// readers of the agent's texts and the service's samples, and the watcher's
// outage windows and change texts.
#include <gtest/gtest.h>

#include "network/conncheck.hpp"
#include "network/netwatch.hpp"

using namespace velto;

namespace {

// Only the upstreams differ between callers; exit_country comes back as "country" in the data of
// the exit item, so changing it here breaks DataOfEachItem.
VmEntry vm_with(std::vector<std::string> upstreams) {
  VmEntry vm;
  vm.id = "vm-one";
  vm.name = "vm-one";
  vm.exit_country = "us";
  vm.gw_sni = "gw.test";
  vm.fwd_upstreams = std::move(upstreams);
  return vm;
}

// Facts under which all six items come out ok. The cases below start from them, so a changed level
// can be put down to the fact that was changed.
VmPathFacts running_facts() {
  VmPathFacts f;
  f.running = true;
  // The values are positional: 41000, 1 and 5 come back as port, active and accepted in
  // DataOfEachItem.
  f.forwarder = ForwarderStatus{true, 41000, 1, 5, 0, 0};
  f.gateway_measured = true;
  f.gateway_ms = 40;
  f.vpn = "up";
  f.exit_ip = "203.0.113.7";
  f.stage = "ready";
  return f;
}

// Flattens the items to "id=level", with "/hint" added when there is one, such as
// "gateway=warn/gateway_slow". Comparing one string checks the order of the items too, and that no
// item is missing or extra.
std::string levels(const json& items) {
  std::string s;
  for (const auto& it : items)
    s += (s.empty() ? "" : " ") + it["id"].get<std::string>() + "=" + it["level"].get<std::string>() +
         (it["hint"] == "" ? "" : "/" + it["hint"].get<std::string>());
  return s;
}

}  // namespace

TEST(ConnectionItems, EachLinkGivesItsLevelAndHint) {
  // `change` edits a fresh copy of the healthy facts, `items` is the text expected from levels(),
  // and `overall` is the worst level among the items.
  struct Case {
    const char* name;
    std::function<void(VmPathFacts&)> change;
    const char* items;
    const char* overall;
  };
  // The pair at 499 and 500 ms pins the limit: 500 already warns. A stopped VM reports its own
  // item and none of the links behind it, and a gateway that was not measured loses its item
  // instead of failing.
  const Case cases[] = {
      {"healthy", [](VmPathFacts&) {}, "vm=ok forwarder=ok gateway=ok vpn=ok exit=ok agent=ok", "ok"},
      {"stopped", [](VmPathFacts& f) { f = VmPathFacts{}; }, "vm=fail/start_vm", "fail"},
      {"gateway at 500 ms", [](VmPathFacts& f) { f.gateway_ms = 500; },
       "vm=ok forwarder=ok gateway=warn/gateway_slow vpn=ok exit=ok agent=ok", "warn"},
      {"gateway at 499 ms", [](VmPathFacts& f) { f.gateway_ms = 499; },
       "vm=ok forwarder=ok gateway=ok vpn=ok exit=ok agent=ok", "ok"},
      {"gateway down", [](VmPathFacts& f) { f.gateway_ms.reset(); },
       "vm=ok forwarder=ok gateway=fail/gateway_down vpn=ok exit=ok agent=ok", "fail"},
      {"no parseable gateway", [](VmPathFacts& f) { f.gateway_measured = false; },
       "vm=ok forwarder=ok vpn=ok exit=ok agent=ok", "ok"},
      {"forwarder failing every connection", [](VmPathFacts& f) { f.forwarder = ForwarderStatus{true, 1, 0, 4, 0, 4}; },
       "vm=ok forwarder=warn/fwd_failures gateway=ok vpn=ok exit=ok agent=ok", "warn"},
      {"forwarder without connections", [](VmPathFacts& f) { f.forwarder = ForwarderStatus{true, 1, 0, 0, 0, 0}; },
       "vm=ok forwarder=ok gateway=ok vpn=ok exit=ok agent=ok", "ok"},
      {"forwarder not running", [](VmPathFacts& f) { f.forwarder = ForwarderStatus{}; },
       "vm=ok forwarder=fail/reconnect gateway=ok vpn=ok exit=ok agent=ok", "fail"},
      {"VPN connecting, exit not known",
       [](VmPathFacts& f) {
         // The padding checks that the state is trimmed before it is compared. A blank exit is a
         // failure here because the VPN is not up; with the VPN up, the next case gets only a
         // warning.
         f.vpn = " connecting ";
         f.exit_ip = "";
       },
       "vm=ok forwarder=ok gateway=ok vpn=warn/wait_vpn exit=fail/reconnect agent=ok", "fail"},
      {"VPN up, exit pending", [](VmPathFacts& f) { f.exit_ip = " "; },
       "vm=ok forwarder=ok gateway=ok vpn=ok exit=warn/exit_pending agent=ok", "warn"},
      {"VPN silent", [](VmPathFacts& f) { f.vpn = ""; },
       "vm=ok forwarder=ok gateway=ok vpn=warn/agent_silent exit=ok agent=ok", "warn"},
      {"VPN failed", [](VmPathFacts& f) { f.vpn = "down"; },
       "vm=ok forwarder=ok gateway=ok vpn=fail/reconnect exit=ok agent=ok", "fail"},
      {"gateway unreachable from the VM", [](VmPathFacts& f) { f.last_error = "gateway_unreachable: x"; },
       "vm=ok forwarder=ok gateway=ok vpn=ok exit=ok agent=fail/gateway_down", "fail"},
      {"exit unreachable", [](VmPathFacts& f) { f.last_error = "exit_unreachable"; },
       "vm=ok forwarder=ok gateway=ok vpn=ok exit=ok agent=fail/exit_down", "fail"},
      {"sing-box failed", [](VmPathFacts& f) { f.last_error = "singbox_failed: exit 1"; },
       "vm=ok forwarder=ok gateway=ok vpn=ok exit=ok agent=fail/reconnect", "fail"},
      {"capital letters drop out of the agent's code", [](VmPathFacts& f) { f.last_error = "Gateway_Unreachable: x"; },
       "vm=ok forwarder=ok gateway=ok vpn=ok exit=ok agent=fail/export_diag", "fail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew in each round, so that one case's change cannot leak into the next.
    VmPathFacts f = running_facts();
    c.change(f);
    json items = connection_items(vm_with({"gw.test:443"}), f);
    EXPECT_EQ(levels(items), c.items);
    EXPECT_EQ(overall_level(items), c.overall);
  }
}

// dump() compares text, so the order of the keys counts as well as the values. The indexes rely on
// the fixed order vm, forwarder, gateway, vpn, exit, agent.
TEST(ConnectionItems, DataOfEachItem) {
  VmPathFacts f = running_facts();
  f.last_error = "Gateway_Unreachable: x";
  f.stage = "vpn-wait";
  json items = connection_items(vm_with({"gw.test:443"}), f);
  EXPECT_EQ(items[0].dump(), R"({"id":"vm","level":"ok","hint":"","data":{}})");
  EXPECT_EQ(items[1]["data"].dump(), R"({"port":41000,"active":1,"accepted":5,"failed":0,"rejected":0})");
  EXPECT_EQ(items[2]["data"].dump(), R"({"ms":40})");
  EXPECT_EQ(items[3]["data"].dump(), R"({"state":"up"})");
  EXPECT_EQ(items[4]["data"].dump(), R"({"ip":"203.0.113.7","country":"us"})");
  // Capital letters are removed here, not lowered: "Gateway_Unreachable" loses G and U and becomes
  // "ateway_nreachable". That matches no known code, which is why the table above expects
  // export_diag for the same text.
  EXPECT_EQ(items[5]["data"].dump(), R"({"code":"ateway_nreachable","stage":"vpn-wait"})");
}

TEST(ConnectionCompanions, ErrorCodeAndVpnSummary) {
  // Unlike the agent item, error_code lowers capitals. It takes the text before the colon and
  // trims it, so the detail never reaches the result.
  EXPECT_EQ(error_code(" Gateway_Unreachable : detail"), "gateway_unreachable");
  EXPECT_EQ(error_code("exit_unreachable"), "exit_unreachable");
  // A digit makes the whole code invalid, and so do 33 letters; the answer is then empty, not a
  // shortened code.
  EXPECT_EQ(error_code("code2: x"), "");
  EXPECT_EQ(error_code(""), "");
  EXPECT_EQ(error_code(std::string(33, 'a')), "");
  // A VM that is off outranks any state the agent last reported, even "up".
  EXPECT_EQ(vpn_state_summary(false, "up", ""), "vm_off");
  // An "up" state wins over an error left behind. Only when the tunnel is down does the error code
  // speak, and singbox_failed is folded into the plain "failed".
  EXPECT_EQ(vpn_state_summary(true, " up ", "exit_unreachable"), "up");
  EXPECT_EQ(vpn_state_summary(true, "down", "Gateway_Unreachable: x"), "gateway_unreachable");
  EXPECT_EQ(vpn_state_summary(true, "failed", ""), "failed");
  EXPECT_EQ(vpn_state_summary(true, "down", "singbox_failed"), "failed");
  EXPECT_EQ(vpn_state_summary(true, "connecting", ""), "connecting");
  EXPECT_EQ(vpn_state_summary(true, "", ""), "");
}

TEST(ConnectionCompanions, GatewayTargetAndApiHost) {
  // "bad" has no port and ":1" has no host, so neither gives a target.
  EXPECT_FALSE(gateway_target(vm_with({"bad", ":1"})));
  // The first entry that parses decides: "bad" is skipped and "b.test:1" is not used. The address
  // after "@" does not appear in the target.
  EXPECT_EQ(gateway_target(vm_with({"bad", "gw.test:8443@198.51.100.7", "b.test:1"})),
            (ProbeTarget{"gw.test", "gw.test", 8443}));
  // Scheme, port, path and query are cut off, while the brackets of an IPv6 literal stay. 99999
  // does not fit a 16-bit port, so it is left as part of the text.
  const std::pair<const char*, const char*> hosts[] = {
      {"https://api.velto.test", "api.velto.test"},
      {"https://api.velto.test:8443/v1?x#y", "api.velto.test"},
      {"https://[::1]:+443/", "[::1]"},
      {"api.velto.test:99999", "api.velto.test:99999"},
      {"https://a.test://b.test", "a.test"},
      {"", ""},
  };
  for (const auto& [url, host] : hosts) EXPECT_EQ(api_host(url), host) << url;
}

TEST(ConnectionCompanions, SummaryLineAndEvent) {
  NetProbe p;
  p.proxy.sys_proxy = "none";
  p.proxy.ports = {7890, 1080};
  // The space and the "!" are deliberate input: the summary line prints the name as it is, while
  // the event drops the "!" and keeps "utun 3".
  p.proxy.tun = "utun 3!";
  // Level and code differ for tcp and exit, which shows that both outputs use the code:
  // tcp=intercepted, not tcp=warn. The skipped hop has no duration.
  p.hops = {{"dns", "ok", "ok", 3},
            {"tcp", "warn", "intercepted", 4},
            {"tls", "ok", "ok", 5},
            {"exit", "skip", "vm_off", {}}};
  p.advice = "proxy_rule";
  p.gw_kind = "domain";
  // Fields left unset print as "-".
  EXPECT_EQ(probe_summary_line(p),
            "网络自检：dns=ok tcp=intercepted tls=ok exit=vm_off；代理软件=- TUN=utun 3! 系统代理=none fake-ip=false "
            "端口=[7890, 1080]；卡在=- 建议=proxy_rule");
  Event e;
  fill_event_from_probe(e, p);
  EXPECT_EQ(e.tun, "utun 3");
  EXPECT_EQ(e.hops, (std::map<std::string, std::string>{
                        {"dns", "ok"}, {"exit", "vm_off"}, {"tcp", "intercepted"}, {"tls", "ok"}}));
  EXPECT_EQ(e.proxy_ports, (std::vector<std::uint16_t>{7890, 1080}));
  // An event that already names a tunnel keeps it; the probe only fills the gap.
  Event with_tun;
  with_tun.tun = "utun9";
  fill_event_from_probe(with_tun, p);
  EXPECT_EQ(with_tun.tun, "utun9");
}

TEST(FailureReport, TimingPiecesAndSegments) {
  // A repeated key takes its last value, so dns is 121, and "-0" counts as 0. Negative values, a
  // key with a capital, empty keys or values and 3600001 are dropped one by one without spoiling
  // the rest.
  EXPECT_EQ(parse_timing("dns=120 tcp=+35 tls=-1 Boot=9 x=3600001 y= z=-0 =4 long-name-over-16c=1 dns=121"),
            (std::map<std::string, std::int64_t>{{"dns", 121}, {"tcp", 35}, {"z", 0}}));
  // 3600000 is the largest value kept. The 20-digit number overflows 64 bits and is dropped, not
  // clamped; "1=2" is no number.
  EXPECT_EQ(parse_timing("a=3600000 b=99999999999999999999 c d=1=2"),
            (std::map<std::string, std::int64_t>{{"a", 3600000}}));
  EXPECT_EQ(segment_text("exit"), "网关到出口不通");
  EXPECT_EQ(segment_text(""), "未知");
}

TEST(FailureReport, NewestServiceSampleDecidesExit) {
  const std::int64_t now = 1'700'000'000'000;
  auto reply = [](std::vector<nlohmann::json> samples) {
    return nlohmann::json{{"supported", true}, {"samples", samples}};
  };
  // Exactly 600,000 ms old, the last age that still counts; the sample one millisecond older below
  // is ignored. An explicit null means that the exit was not reached.
  const nlohmann::json down = {{"t", now - 600'000}, {"gateway_exit_ms", nullptr}};
  EXPECT_TRUE(latency_reply_shows_exit_down(reply({down}), now));
  EXPECT_FALSE(latency_reply_shows_exit_down(reply({{{"t", now - 600'001}, {"gateway_exit_ms", nullptr}}}), now));
  EXPECT_TRUE(latency_reply_shows_exit_down(reply({{{"t", now + 5000}, {"gateway_exit_ms", nullptr}}}), now));
  // The newest one counts: a later element with the same time wins.
  EXPECT_FALSE(latency_reply_shows_exit_down(reply({down, {{"t", now - 600'000}, {"gateway_exit_ms", 80}}}), now));
  // Newest goes by "t", not by place in the list: the null from 1 s ago beats the measurement from
  // 9 s ago. The string and the negative time are passed over.
  EXPECT_TRUE(latency_reply_shows_exit_down(reply({{{"t", now - 1000}, {"gateway_exit_ms", nullptr}},
                                                   "x",
                                                   {{"t", -5}},
                                                   {{"t", now - 9000}, {"gateway_exit_ms", 3}}}),
                                            now));
  // A missing gateway_exit_ms is not the same as null: it proves no outage.
  EXPECT_FALSE(latency_reply_shows_exit_down(reply({{{"t", now}}}), now));
  EXPECT_FALSE(latency_reply_shows_exit_down(reply({}), now));
  // The sample alone would show an outage, but an unsupported reply is not believed.
  EXPECT_FALSE(latency_reply_shows_exit_down({{"supported", false}, {"samples", nlohmann::json::array({down})}}, now));
}

TEST(OutageWindow, ThirdOutageInTenMinutesRaisesOneNotice) {
  const Instant t0{};
  OutageRecord rec;
  EXPECT_FALSE(record_outage(rec, "gw_timeout", t0));
  EXPECT_FALSE(record_outage(rec, "gw_timeout", t0 + 100s));
  auto notice = record_outage(rec, "gw_timeout", t0 + 200s);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->count, 3u);
  // The span from first to last outage is 200 s, or 3 min 20 s, and is reported as 4 minutes.
  EXPECT_EQ(notice->mins, 4u);
  EXPECT_EQ(notice->reason, "gw_timeout");
  rec.dismissed = true;
  EXPECT_FALSE(record_outage(rec, "gw_timeout", t0 + 250s));  // a notice younger than 1800 s
  EXPECT_TRUE(rec.dismissed);
  // An outage that raises no notice is still recorded: 0, 100, 200 and 250 s all lie within the
  // ten minutes.
  EXPECT_EQ(rec.windows["gw_timeout"].size(), 4u);
  auto again = record_outage(rec, "gw_timeout", t0 + 200s + 1800s);
  // Everything before has left the window: a lone outage raises nothing.
  EXPECT_FALSE(again);
}

TEST(OutageWindow, OutagesOlderThanTheWindowAndOtherCodesDoNotCount) {
  const Instant t0{};
  OutageRecord rec;
  EXPECT_FALSE(record_outage(rec, "relay", t0));
  EXPECT_FALSE(record_outage(rec, "relay", t0 + 300s));
  // At 610 s the outage at 0 s is out of the window, so only two count.
  EXPECT_FALSE(record_outage(rec, "relay", t0 + 610s));
  OutageRecord mixed;
  // Four outages in 15 s raise nothing, because each code has only two. The gw_dns at 30 s is the
  // third of its own kind.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(record_outage(mixed, "gw_dns", t0 + std::chrono::seconds(10 * i)));
    EXPECT_FALSE(record_outage(mixed, "vpn_down", t0 + std::chrono::seconds(10 * i + 5)));
  }
  EXPECT_TRUE(record_outage(mixed, "gw_dns", t0 + 30s));
  OutageRecord quick;
  record_outage(quick, "vpn_down", t0);
  record_outage(quick, "vpn_down", t0 + 1s);
  // A span of 2 s is given as 1 minute, not 0.
  EXPECT_EQ(record_outage(quick, "vpn_down", t0 + 2s)->mins, 1u);
}

TEST(WatcherTexts, MaskedAddressesAndChanges) {
  EXPECT_EQ(mask_ip(""), "无");
  EXPECT_EQ(mask_ip("203.0.113.1"), "203.0.x.x");
  EXPECT_EQ(mask_ip("2001:db8::1"), "IPv6");
  // An empty address and two unset values, so each of the three fields changes on the way to `b`
  // and gives one text, in the order address, interface, port.
  NetSample a{"", std::nullopt, std::nullopt};
  NetSample b{"203.0.113.1", 3, 7890};
  EXPECT_EQ(sample_changes(a, b), (std::vector<std::string>{"本机地址 无 → 203.0.x.x", "物理网卡 None → Some(3)",
                                                            "系统代理端口 None → Some(7890)"}));
  EXPECT_TRUE(sample_changes(b, b).empty());
  NetSample c = b;
  // Only the field that differs may be reported.
  c.if_index = 4;
  EXPECT_EQ(sample_changes(b, c), (std::vector<std::string>{"物理网卡 Some(3) → Some(4)"}));
}
