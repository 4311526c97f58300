// The service's answer on the host proxy, read strictly, and the system proxy's
// report and ownership test.
#include <gtest/gtest.h>

#include "hostproxy/state.hpp"
#include "hostproxy/sysproxy.hpp"
#include "util/log.hpp"
#include "util/page_text.hpp"

using namespace velto;
using nlohmann::json;

TEST(HostProxyState, ReadsTheReplyAndRefusesWrongTypes) {
  auto ok = read_host_proxy_state(json::parse(R"({"allowed": true, "extra": 1, "nodes": [
      {"id": 3, "outbound": {"type": "direct"}, "dns": ["udp://1.2.3.4:53", "tls://[::1]:853"]},
      {"outbound": {"type": "direct"}}, {"id": -1, "outbound": {}}, {"id": 1.5, "outbound": {}},
      {"id": 4, "outbound": "x"}, {"id": 5, "outbound": {}}]})"));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->allowed);
  // Only 3 and 5 remain: the others have no id, a negative id, a fractional id, or an outbound
  // that is text. A bad node is dropped alone and does not refuse the reply.
  EXPECT_EQ(node_ids(ok->nodes), (std::vector<std::uint64_t>{3, 5}));
  // The resolvers sit beside the outbound in the reply and are carried inside it under this key.
  // Node 5 sent none and gets no key.
  EXPECT_EQ(ok->nodes[0].outbound["_velto_dns"], json({"udp://1.2.3.4:53", "tls://[::1]:853"}));
  EXPECT_FALSE(ok->nodes[1].outbound.contains("_velto_dns"));
  EXPECT_TRUE(node_ids({}).empty());

  // A node list of the wrong type reads as empty, while the wrong types in the loop below refuse
  // the whole reply.
  auto empty = read_host_proxy_state(json::parse(R"({"allowed": true, "nodes": 5})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->nodes.empty());

  for (const char* bad : {R"({"allowed": 1})", R"({"reason": null})", R"({"block_domains": "a"})",
                          R"({"block_domains": ["a", 2]})", R"([])"})
    EXPECT_FALSE(read_host_proxy_state(json::parse(bad))) << bad;
}

// A failed start keeps the error's words for the page's other languages beside its
// text, masked like a refused command's; a status of the proxy's own has none.
TEST(HostProxyStatus, AnErrorKeepsItsMaskedWordsForOtherLanguages) {
  // The secret has to be registered before its text is set and read, because masking can only hide
  // what it already knows.
  register_secret("hp-state-secret-7781");
  HostProxyShared hp;
  set_proxy_status_error(hp, Error(page_text("be.proxy.tun_core_exited", "内核退出了：{lines}",
                                             {{"lines", "boom hp-state-secret-7781"}})));
  auto info = host_proxy_info(hp);
  EXPECT_EQ(info.status_text.find("hp-state-secret-7781"), std::string::npos) << info.status_text;
  ASSERT_TRUE(info.status_i18n.is_array()) << info.status_i18n.dump();
  ASSERT_EQ(info.status_i18n.size(), 1u);
  EXPECT_EQ(info.status_i18n[0]["key"], "be.proxy.tun_core_exited");
  // The argument is masked on its own: checking the status text alone would miss a secret that
  // reaches the page through the words kept for other languages.
  const auto lines = info.status_i18n[0]["args"]["lines"].get<std::string>();
  EXPECT_TRUE(lines.starts_with("boom ")) << lines;
  EXPECT_EQ(lines.find("hp-state-secret-7781"), std::string::npos) << lines;

  // A plain status replaces the error and clears its words, otherwise the page could show the old
  // error in another language.
  set_proxy_status_text(hp, "HP_TUN_GONE");
  info = host_proxy_info(hp);
  EXPECT_EQ(info.status_text, "HP_TUN_GONE");
  EXPECT_TRUE(info.status_i18n.is_null());
}

// When several proxies are enabled, the PAC URL wins over HTTP and HTTPS wins over HTTP. A SOCKS
// entry is used when HTTP is switched off. The last field of SysProxy is true only for the PAC
// case.
TEST(SystemProxy, ReportAndOwnership) {
  struct Case {
    const char* report;
    SysProxy want;
    bool ours_7899;
  } cases[] = {
      {"", {}, false},
      {"  HTTPEnable : 1\n  HTTPProxy : 127.0.0.1\n  HTTPPort : 7899\n", {"127.0.0.1:7899", true, false}, true},
      {"  HTTPEnable : 1\n  HTTPProxy : 127.0.0.1\n  HTTPPort : 78990\n", {"127.0.0.1:78990", true, false}, false},
      {"  HTTPEnable : 1\n  HTTPProxy : 127.0.0.1\n  HTTPPort : 7899\n  HTTPSEnable : 1\n  HTTPSProxy : 10.0.0.1\n"
       "  HTTPSPort : 8080\n",
       {"10.0.0.1:8080", true, false},
       false},
      {"  SOCKSEnable : 1\n  SOCKSProxy : 127.0.0.1\n  SOCKSPort : 7899\n  HTTPEnable : 0\n",
       {"127.0.0.1:7899", true, false},
       true},
      {"  ProxyAutoConfigEnable : 1\n  ProxyAutoConfigURLString : http://127.0.0.1:7899/p.pac\n  HTTPEnable : 1\n"
       "  HTTPProxy : 127.0.0.1\n  HTTPPort : 7899\n",
       {"http://127.0.0.1:7899/p.pac", true, true},
       false},
  };
  for (const auto& c : cases) {
    auto got = platform::parse_system_proxy(c.report);
    EXPECT_EQ(got, c.want) << c.report;
    EXPECT_EQ(system_proxy_is_ours(got, 7899), c.ours_7899) << c.report;
  }
}
