// Global mode's texts that cross a trust boundary: the shell line the administrator
// dialog runs (quoted for /bin/sh, then escaped for an AppleScript string) and the
// HMAC proofs both ends of the helper's connection give.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "hostproxy/tun.hpp"
#include "hostproxy/tun_client.hpp"
#include "platform/elevate.hpp"

namespace velto {
namespace {

// What /bin/sh makes of `printf %s <quoted>`.
std::string through_shell(const std::string& quoted) {
  std::string cmd = "printf %s " + quoted;
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(TunQuoting, ShellQuotedTextComesBackUnchanged) {
  for (std::string text : {"/Applications/VELTO.app/Contents/MacOS/velto", "it's", "a b", "''", "$HOME `id`",
                           "back\\slash", "\"double\"", "semi;colon & bg", "", "new\nline"}) {
    EXPECT_EQ(through_shell(shell_single_quote(text)), text) << text;
  }
  EXPECT_EQ(shell_single_quote("it's"), "'it'\\''s'");
}

TEST(TunQuoting, AppleScriptEscapesBackslashesBeforeQuotes) {
  EXPECT_EQ(platform::applescript_escape(R"(a\b"c)"), R"(a\\b\"c)");
  EXPECT_EQ(platform::applescript_escape(R"(\")"), R"(\\\")");
  EXPECT_EQ(platform::applescript_escape("plain 'x'"), "plain 'x'");
}

TEST(TunProof, IsHmacSha256KeyedWithTheToken) {
  // RFC 4231, test case 2: key "Jefe", data "what do ya want for nothing?".
  EXPECT_EQ(tun_link_proof("Jefe", "what do ya want ", "for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  const std::string token(32, 'a'), nonce(32, '1');
  EXPECT_NE(tun_link_proof(token, kTunHelperSide, nonce), tun_link_proof(token, kTunClientSide, nonce));
}

TEST(TunProof, TokenShape) {
  EXPECT_TRUE(is_tun_token("0123456789abcdef0123456789abcdef"));
  for (const char* bad : {"0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcde",
                          "0123456789abcdef0123456789abcdef0", "0123456789abcdef0123456789abcdeg", ""})
    EXPECT_FALSE(is_tun_token(bad)) << bad;
}

}  // namespace
}  // namespace velto
