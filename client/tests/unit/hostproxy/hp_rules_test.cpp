// The user rules as hp_rules stores them: each domain reduced to a host name or
// refused, `out` read strictly, the first rule for a domain kept, 500 at most.
#include <gtest/gtest.h>

#include "hostproxy/rules.hpp"

using namespace velto;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string text_of(const Result<std::vector<UserRule>>& r) { return r ? "" : r.error().page_text(); }

}  // namespace

TEST(HostProxyRules, DomainNormalisation) {
  const std::string l63(63, 'a');
  const std::string d253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
  ASSERT_EQ(d253.size(), 253u);
  struct Case {
    std::string sent;
    std::optional<std::string> want;
  } cases[] = {
      {" HTTPS://Example.COM:443/p?q ", "example.com"},
      {"\thttp://x.example#frag\n", "x.example"},
      {"ftp://a.example?x=1/2", "a.example"},
      {"a.example/://b.example", "b.example"},  // the scheme cut comes first
      {"*.*.a.example", "a.example"},
      {"*.a.example:8080", "a.example"},
      {"x.test:", "x.test"},
      {"x.test:ab", std::nullopt},
      {"[::1]:80", std::nullopt},
      {".b.example.", "b.example"},
      {"..b.example..", "b.example"},
      {"a..b", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"...", std::nullopt},
      {"*.", std::nullopt},
      {"user@a.example", std::nullopt},
      {"a_b.example", std::nullopt},
      {"bücher.example", std::nullopt},
      {"Local-Host9", "local-host9"},
      {d253, d253},
      {d253 + "b", std::nullopt},
      {"." + d253 + ".", d253},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_rule_domain(c.sent), c.want) << "sent: " << c.sent;
}

TEST(HostProxyRules, ListOutcomeFirstWinsAndRefusal) {
  auto r = normalize_user_rules(Pairs{{" HTTPS://Example.COM:443/p?q ", "PROXY"},
                                      {"*.*.a.example", "proxy"},
                                      {".b.example.", "direct"},
                                      {"example.com", "proxy"},
                                      {"c.example", ""}});
  ASSERT_TRUE(r) << text_of(r);
  EXPECT_EQ(*r,
            (std::vector<UserRule>{
                {"example.com", "direct"}, {"a.example", "proxy"}, {"b.example", "direct"}, {"c.example", "direct"}}));

  // The first bad domain is reported exactly as sent, even after good ones and before other bad ones.
  for (auto [pairs, want] : std::vector<std::pair<Pairs, std::string>>{
           {{{"ok.example", "proxy"}, {"a..b", "proxy"}, {"x.test:ab", "proxy"}}, "HP_BAD_DOMAIN|a..b"},
           {{{"x.test:ab", "direct"}}, "HP_BAD_DOMAIN|x.test:ab"},
           {{{"  ", "direct"}}, "HP_BAD_DOMAIN|  "},
       })
    EXPECT_EQ(text_of(normalize_user_rules(pairs)), want);
}

TEST(HostProxyRules, AtMostFiveHundredKeptInOrder) {
  Pairs many;
  for (int i = 0; i < 600; ++i) many.emplace_back("d" + std::to_string(i) + ".example", "proxy");
  // Duplicates count once, so they do not push a later distinct rule out.
  many.insert(many.begin() + 1, {"D0.example", "direct"});
  auto r = normalize_user_rules(many);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 500u);
  EXPECT_EQ(r->front(), (UserRule{"d0.example", "proxy"}));
  EXPECT_EQ(r->back(), (UserRule{"d499.example", "proxy"}));
}
