// Feishu binding's pure rules: the authorization page's address, the service paths
// the page may call, the redirect check with its query decoding, and the computer name.
#include "service/api/feishu.hpp"

#include <gtest/gtest.h>

using namespace velto;

TEST(FeishuAddress, OnlyHttpsPagesOfTheDomainOrItsSubdomains) {
  struct Case {
    const char* url;
    // The host must equal the domain or end in a dot and the domain, so "evilfeishu.test" fails,
    // and letter case does not matter. The domain's name in the query, the fragment or a longer
    // host does not count. User info is refused even before the right host.
    bool allowed;
  } cases[] = {
      {"https://feishu.test/open", true},
      {"https://open.feishu.test/authen?x=1", true},
      {"https://OPEN.Feishu.Test/x", true},
      {"https://feishu.test:8443/x", true},
      {"http://feishu.test/x", false},
      {"https://feishu.test.evil.example/x", false},
      {"https://evilfeishu.test/x", false},
      {"https://user@feishu.test/x", false},
      {"https://evil.example/?feishu.test", false},
      {"https://evil.example#@feishu.test", false},
      {"feishu.test/x", false},
      {"not an address", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(feishu_page_allowed(c.url, "feishu.test"), c.allowed) << c.url;
  // Without a configured domain nothing is allowed. An empty suffix would otherwise match any
  // host.
  EXPECT_FALSE(feishu_page_allowed("https://feishu.test/", ""));
}

TEST(FeishuApiPath, TheRootAndPlainSubPathsOnly) {
  struct Case {
    const char* path;
    bool allowed;
  } cases[] = {
      {"/api/feishu", true},
      {"/api/feishu/", true},
      {"/api/feishu/relay?dev=abc_12-x&n=1", true},
      {"/api/feishu/bind/start", true},
      {"/api/feishux", false},
      {"/api/feishu/../x", false},
      {"/api/feishu/a.b", false},
      {"/api/feishu/a b", false},
      {"/api/feishu/a%2e", false},
      {"/api/feishu/a#b", false},
      {"/api/me", false},
      {"api/feishu", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(feishu_path_allowed(c.path), c.allowed) << c.path;
}

TEST(FeishuRedirect, RecognisesTheRedirectAndReadsItsQuery) {
  const std::string r = "https://svc.test/feishu/cb";
  using R = RedirectReport;
  struct Case {
    std::string address;
    // No value means that the address is not the redirect; an empty R means that it is, but
    // carries nothing. The part before '?' or '#' must equal r in full, and the fragment is never
    // read.
    std::optional<R> want;
  } cases[] = {
      {r, R{}},
      {r + "?code=a+b&state=%E4%BD%A0", R{"a b", "你", std::nullopt}},
      {r + "#code=x&state=y", R{}},
      {r + "?code=1#state=2", R{"1", std::nullopt, std::nullopt}},
      {r + "?error=access_denied", R{std::nullopt, std::nullopt, "access_denied"}},
      {r + "?code=1&code=2&&state&x=%zz", R{"2", "", std::nullopt}},
      {r + "?c%6Fde=%41%4", R{"A%4", std::nullopt, std::nullopt}},
      {r + "?code=%FF", R{"\xEF\xBF\xBD", std::nullopt, std::nullopt}},
      {r + "x?code=1", std::nullopt},
      {r + "/more?code=1", std::nullopt},
      {"https://svc.test/feishu", std::nullopt},
      {"https://other.test/feishu/cb?code=1", std::nullopt},
  };
  // Names are decoded as well as values, so "c%6Fde" is code. The last of repeated keys wins, and
  // a bare "state" gives empty text, not a missing value. An incomplete escape stays as typed
  // ("%41%4" gives "A%4"), and a byte that is not UTF-8 becomes U+FFFD.
  for (const auto& c : cases) EXPECT_EQ(read_redirect(c.address, r), c.want) << c.address;
}

TEST(FeishuHost, ToolOutputIsTrimmedAndCutToFortyCharacters) {
  EXPECT_EQ(clean_computer_name("  box-7 \n"), "box-7");
  EXPECT_EQ(clean_computer_name(std::string(45, 'x') + "\n"), std::string(40, 'x'));
  std::string cjk;
  for (int i = 0; i < 41; ++i) cjk += "名";
  // Each of these characters takes three bytes, so 40 of them are 120 bytes. The limit counts
  // characters; a cut at 40 bytes would split the fourteenth.
  EXPECT_EQ(clean_computer_name(cjk), cjk.substr(0, 40 * 3));
  EXPECT_EQ(clean_computer_name("a\xFF"), "a\xEF\xBF\xBD");
  EXPECT_EQ(clean_computer_name(" \n"), "");
}
