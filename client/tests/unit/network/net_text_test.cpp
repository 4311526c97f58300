// The pure pieces of the network path: upstream texts, host checks, the Mac's
// tool output, error kinds and the connect order.
#include <gtest/gtest.h>

#include <cerrno>

#include "network/localproxy.hpp"
#include "network/netprobe.hpp"
#include "platform/net.hpp"
#include "util/net.hpp"

namespace velto {
namespace {

// The text is host, colon, port and optionally "@" with an IPv4 address. The address goes into the
// middle field, which stays empty when there is none.
TEST(UpstreamText, ParseHostPortTag) {
  struct Case {
    const char* text;
    std::optional<Upstream> want;
  };
  // Blanks around the whole text are dropped and an IPv6 host keeps its brackets. The part after
  // "@" must be a strict dotted address: a name, a leading zero as in "01" and a number above 255
  // each refuse the whole text, not just that part.
  const Case cases[] = {
      {"gw.example.com:443", Upstream{"gw.example.com", "", 443}},
      {"  gw.example.com:443@192.0.2.1 ", Upstream{"gw.example.com", "192.0.2.1", 443}},
      {"gw:+8443", Upstream{"gw", "", 8443}},
      {"[2001:db8::1]:443", Upstream{"[2001:db8::1]", "", 443}},
      {"gw.example.com:443@gw2", std::nullopt},
      {"gw.example.com:443@192.0.2.01", std::nullopt},
      {"gw.example.com:443@192.0.2.256", std::nullopt},
      {"gw:0", std::nullopt},
      {"gw:", std::nullopt},
      {":443", std::nullopt},
      {"gw:65536", std::nullopt},
      {"gw:44a", std::nullopt},
      {"gw", std::nullopt},
  };
  // Adding the text to the message matters, as many rows expect the same empty result.
  for (const auto& c : cases) EXPECT_EQ(parse_host_port_tag(c.text), c.want) << c.text;
}

TEST(UpstreamText, PortTextTakesAnyNumberOfDigits) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> want;
  };
  // The value counts, not the length: sixteen digits that come to 65535 pass, while "0065536" is
  // one too many. The row of 23 nines would overflow a plain integer and must be refused, not
  // wrapped into range. One plus sign is allowed, and blanks are not trimmed here.
  const Case cases[] = {
      {"1", 1},
      {"80", 80},
      {"+80", 80},
      {"000080", 80},
      {"0000000000065535", 65535},
      {"65535", 65535},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-80", std::nullopt},
      {"++80", std::nullopt},
      {"0", std::nullopt},
      {"00000", std::nullopt},
      {"65536", std::nullopt},
      {"0065536", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {" 80", std::nullopt},
      {"80 ", std::nullopt},
      {"8O", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port_text(c.text), c.want) << '"' << c.text << '"';
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(parse_host_port_tag("gw:000080"), (Upstream{"gw", "", 80}));
}

TEST(UpstreamText, FormatRoundTrips) {
  // One upstream without an address and one with it, since the "@" part is written only in the
  // second case and must not leave a trace in the first.
  for (Upstream u : {Upstream{"gw.example.com", "", 443}, Upstream{"gw.example.com", "203.0.113.5", 8443}}) {
    EXPECT_EQ(parse_host_port_tag(format_upstream(u)), u);
  }
  // The order of the text differs from that of the fields: the port comes second in the text but
  // last in the struct.
  EXPECT_EQ(format_upstream({"h", "192.0.2.1", 1}), "h:1@192.0.2.1");
}

TEST(HostText, OnlyNamesAndLiteralsPass) {
  // A trailing dot and underscores are allowed. IPv6 passes with or without brackets, but brackets
  // round an IPv4 address are refused below.
  for (const char* ok :
       {"gw.example.com", "gw.example.com.", "a-b_c.d1", "203.0.113.5", "::1", "[2001:db8::1]", "localhost"})
    EXPECT_TRUE(is_host_text(ok)) << ok;
  // A leading dash is refused for the whole text and for every label, because a command line tool
  // could read such a host as an option. Blanks, line breaks and shell characters are refused as
  // well.
  for (const char* bad : {"", "-n", "-oProxyCommand=x", "gw example", "gw;rm", "a..b", "gw.-x.com", "[203.0.113.5]",
                          "[::1", "gw/x", "gw\n", ".", "$(id)"})
    EXPECT_FALSE(is_host_text(bad)) << bad;
  // DNS allows 63 characters in a label; this one has 64.
  EXPECT_FALSE(is_host_text(std::string(64, 'a') + ".com"));
  // Too long as a whole too: 200 + 1 + 60 makes 261 characters, above the 253 that a host name may
  // have.
  EXPECT_FALSE(is_host_text(std::string(200, 'a') + "." + std::string(60, 'b')));
}

// A sample of the Mac's network summary with one active interface. The name stands in front of ":
// flags", and the REACH lines have the same shape, which is why they matter to the reader tested
// below.
constexpr const char* kNwiWifi =
    "Network information\n\nIPv4 network interface information\n"
    "     en0 : flags      : 0x5 (IPv4,DNS)\n           address    : 192.168.1.23\n"
    "           reach      : 0x00000002 (Reachable)\n\n   REACH : flags 0x00000002 (Reachable)\n\n"
    "IPv6 network interface information\n   No IPv6 states found\n\n"
    "   REACH : flags 0x00000000 (Not Reachable)\n\nNetwork interfaces: en0\n";

TEST(PhysicalInterface, NwiTextDecides) {
  EXPECT_EQ(platform::nwi_primary_interface(kNwiWifi), "en0");
  // A tunnel first wins over the physical interface listed after it, and is no
  // physical interface.
  auto vpn = platform::nwi_primary_interface(
      "IPv4 network interface information\r\n     utun4 : flags      : 0x5 (IPv4,DNS)\r\n"
      "     en0 : flags      : 0x5 (IPv4,DNS)\r\n");
  // Fatal, because the next check dereferences the result.
  ASSERT_EQ(vpn, "utun4");
  // Finding the primary interface and judging whether it is physical are two steps. A caller needs
  // both, or it would bind to the tunnel it means to go round.
  EXPECT_FALSE(is_physical_if_name(*vpn));
  EXPECT_FALSE(is_physical_if_name("lo0"));
  EXPECT_TRUE(is_physical_if_name("en0"));
  // No network: the first flags line is the REACH summary, which names no interface.
  EXPECT_EQ(platform::nwi_primary_interface("IPv4 network interface information\n   No IPv4 states found\n"
                                            "   REACH : flags 0x00000000 (Not Reachable)\n"),
            "REACH");
  // Without any flags line there is no name, which differs from the REACH answer above.
  EXPECT_EQ(platform::nwi_primary_interface("Network information\n"), std::nullopt);
}

// Runs the parser and the choice in a row, so the cases can be written as the text the tool
// prints.
std::optional<std::uint16_t> local_proxy_of(const std::string& scutil_text) {
  return local_proxy_from_settings(parse_scutil_dict(scutil_text));
}

TEST(SystemProxy, LocalProxyRule) {
  // The two proxies have different ports, so the result shows which one was chosen; with equal
  // ports the order could not be seen.
  const std::string both =
      "<dictionary> {\n  HTTPEnable : 1\n  HTTPPort : 7890\n  HTTPProxy : 127.0.0.1\n"
      "  HTTPSEnable : 1\n  HTTPSPort : 7891\n  HTTPSProxy : 127.0.0.1\n}\n";
  EXPECT_EQ(local_proxy_of(both), 7891);  // HTTPS is looked at before HTTP
  EXPECT_EQ(local_proxy_of("SOCKSEnable : 1\nSOCKSProxy : 192.168.1.2\nSOCKSPort : 1080\n"
                           "HTTPEnable : 1\nHTTPProxy : localhost\nHTTPPort : 8080\n"),
            8080);  // a remote SOCKS proxy is never used
  EXPECT_EQ(local_proxy_of("HTTPSEnable : 1\nHTTPSProxy : [::1]\nHTTPSPort : 7890\n"), 7890);
  // A port is required here: 0, an empty value and a missing key each give no proxy at all, rather
  // than a default port. The disabled row shows that a full address does not help without the
  // enable key.
  EXPECT_EQ(local_proxy_of("HTTPEnable : 1\nHTTPProxy : 127.0.0.1\nHTTPPort : 0\n"), std::nullopt);
  EXPECT_EQ(local_proxy_of("HTTPEnable : 1\nHTTPProxy : 127.0.0.1\nHTTPPort : \n"), std::nullopt);
  EXPECT_EQ(local_proxy_of("HTTPEnable : 0\nHTTPProxy : 127.0.0.1\nHTTPPort : 7890\n"), std::nullopt);
  EXPECT_EQ(local_proxy_of("HTTPEnable : 1\nHTTPProxy : 127.0.0.1\n"), std::nullopt);
  // The last value of a repeated key counts.
  EXPECT_EQ(local_proxy_of("HTTPEnable : 1\nHTTPProxy : 127.0.0.1\nHTTPPort : 1\nHTTPPort : 2\n"), 2);
}

TEST(ErrorKinds, Classification) {
  struct Case {
    Error e;
    const char* kind;
  };
  // Several system errors share one word: a reset, an aborted connection and a broken pipe are all
  // "reset". An Error without a system code is judged by its kind, so a lookup gives "dns", while
  // a general network error gives "other". The last row checks that a Boost error ends up like the
  // plain errno.
  const Case cases[] = {
      {Error("dns lookup failed", ErrorKind::Lookup), "dns"},
      {Error::io_errno(ECONNREFUSED), "refused"},
      {Error::io_errno(ECONNRESET), "reset"},
      {Error::io_errno(ECONNABORTED), "reset"},
      {Error::io_errno(EPIPE), "reset"},
      {Error::io_errno(EACCES), "denied"},
      {Error::io_errno(EPERM), "denied"},
      {Error::io_errno(ETIMEDOUT), "timeout"},
      {timed_out_error(), "timeout"},
      {Error::io_errno(EHOSTUNREACH), "unreachable"},
      {Error::io_errno(ENETUNREACH), "unreachable"},
      {Error::io_errno(ENETDOWN), "unreachable"},
      {Error::io_errno(ENOENT), "other"},
      {Error("no usable address", ErrorKind::Network), "other"},
      {net_error(boost::asio::error::connection_refused), "refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(io_error_kind(c.e), c.kind) << c.e.full_text();
}

// Builds endpoints from literals. A malformed literal throws, so a typing mistake fails the test
// and does not quietly compare wrong addresses.
tcp::endpoint ep(const char* a, std::uint16_t port = 443) { return {asio::ip::make_address(a), port}; }

TEST(ConnectOrder, FakeLastIpv4BeforeIpv6) {
  // The addresses go in as fake, IPv6, IPv4 and come out exactly reversed, so a function that kept
  // the given order would fail.
  auto got = order_candidates(std::nullopt, {ep("198.18.0.5"), ep("2001:db8::7"), ep("203.0.113.7")});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (CandidateAddress{ep("203.0.113.7"), false}));
  EXPECT_EQ(got[1], (CandidateAddress{ep("2001:db8::7"), false}));
  EXPECT_EQ(got[2], (CandidateAddress{ep("198.18.0.5"), true}));
  EXPECT_TRUE(prefers_bound_route(got[0]));
  EXPECT_TRUE(prefers_bound_route(got[1]));
  // A fake address means something only to the proxy that handed it out. Going round that proxy
  // through the physical interface would lead nowhere, so such a candidate follows the routing
  // table.
  EXPECT_FALSE(prefers_bound_route(got[2]));
}

TEST(ConnectOrder, LiteralFirstOnceAndNeverFake) {
  // The literal is also among the resolved addresses. It must come first and appear once: three
  // entries become two.
  auto got = order_candidates(ep("203.0.113.9"), {ep("198.18.0.1"), ep("203.0.113.9")});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].addr, ep("203.0.113.9"));
  // A literal from the fake range was given on purpose, so it is not marked fake and may still use
  // the bound route. Only resolved answers get that mark.
  auto literal_fake = order_candidates(ep("198.18.0.1"), {});
  ASSERT_EQ(literal_fake.size(), 1u);
  EXPECT_FALSE(literal_fake[0].fake);
  EXPECT_TRUE(prefers_bound_route(literal_fake[0]));
}

TEST(ConnectOrder, LocalScopesUseTheRoutingTable) {
  for (const char* a : {"10.1.2.3", "127.0.0.1", "172.16.0.1", "172.31.255.1", "192.168.1.1", "169.254.1.1", "0.0.0.0",
                        "::", "::1", "::ffff:127.0.0.1", "fd00::1", "fe80::1"})
    EXPECT_FALSE(prefers_bound_route({ep(a), false})) << a;
  for (const char* a : {"172.32.0.1", "203.0.113.1", "8.8.8.8", "2001:db8::1"})
    EXPECT_TRUE(prefers_bound_route({ep(a), false})) << a;
}

TEST(Addresses, LoopbackIncludesTheIpv4MappedForm) {
  struct Case {
    const char* address;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},        {"127.255.0.9", true},      {"::1", true},
      {"::ffff:127.0.0.1", true}, {"::ffff:127.1.2.3", true}, {"126.255.255.255", false},
      {"128.0.0.1", false},       {"0.0.0.0", false},         {"::", false},
      {"::ffff:10.0.0.1", false}, {"::127.0.0.1", false},     {"fe80::1", false},
      {"2001:db8::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback(asio::ip::make_address(c.address)), c.loopback) << c.address;
}

}  // namespace
}  // namespace velto
