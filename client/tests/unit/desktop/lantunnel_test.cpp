// LAN services as the page adds them: targets and VM ports checked, names made,
// the limits of a VM's list; the pause before a refused forward is asked for again.
#include "desktop/lantunnel.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace velto;
using namespace std::chrono_literals;

namespace {

// Shared by all refused targets: whatever is wrong with the text, the page gets this one message.
constexpr const char* kBadTarget = "内网地址要写成「地址:端口」，如 192.168.1.10:3306";

TEST(LanTarget, AcceptedAndRefused) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    std::uint16_t port;
  };
  const Case cases[] = {
      {"db.local:5432", "db.local", 5432},
      {"[fe80::1]:22", "fe80::1", 22},
      {"[::ffff:10.0.0.1]:80", "::ffff:10.0.0.1", 80},
      {"10.0.0.1:080", "10.0.0.1", 80},
      {"0.0.0.0:1", "0.0.0.0", 1},
      {"a..b:80", "a..b", 80},
      {"h:65535", "h", 65535},
      {"h:0000000000000080", "h", 80},
      {"fe80::1:22", nullptr, 0},
      {"[fe80::1%eth0]:22", nullptr, 0},
      {"[fe80::1]22", nullptr, 0},
      {"[db.local]:22", nullptr, 0},
      {"1.2.3:80", nullptr, 0},
      {"256.1.1.1:80", nullptr, 0},
      {"010.0.0.1:80", nullptr, 0},
      {"a_b:80", nullptr, 0},
      {"-a.example:80", nullptr, 0},
      {"a-.example:80", nullptr, 0},
      {"数据库:80", nullptr, 0},
      {"h:0", nullptr, 0},
      {"h:65536", nullptr, 0},
      {"h:", nullptr, 0},
      {"h:+80", nullptr, 0},
      {"h:8 0", nullptr, 0},
      {":80", nullptr, 0},
      {"h", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto t = parse_lan_target(c.text);
    if (!c.host) {
      ASSERT_FALSE(t) << c.text;
      EXPECT_EQ(t.error().message(), kBadTarget);
      continue;
    }
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
  }
  // A label may have 63 characters; the second case makes it 64.
  const std::string label63(63, 'a');
  EXPECT_TRUE(parse_lan_target(label63 + ".x:1"));
  EXPECT_FALSE(parse_lan_target(label63 + "a.x:1"));
  // Grows to 126 times "a." plus a final "a", which is 253 characters. Every label is short, so
  // the extra "b" below breaks only the limit on the whole name.
  std::string host253;
  while (host253.size() < 253) host253 += host253.size() + 2 <= 253 ? "a." : "a";
  EXPECT_TRUE(parse_lan_target(host253 + ":1"));
  EXPECT_FALSE(parse_lan_target(host253 + "b:1"));
}

TEST(LanService, NewServiceFromThePagesFields) {
  VmEntry vm;
  // An empty name is replaced by host and port, and a VM port of 0 takes the target's port, here
  // 5432. Spaces around the target are dropped.
  auto s = new_lan_service(vm, "", "  db.local:5432 \t", 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "db.local:5432");
  EXPECT_EQ(s->host, "db.local");
  EXPECT_EQ(s->vm_port, 5432);
  EXPECT_TRUE(s->enabled);
  EXPECT_TRUE(std::regex_match(s->id, std::regex("[0-9a-f]{12}")));
  // The same fields give a new id each time, so two services cannot be told apart by their content
  // alone.
  EXPECT_NE(new_lan_service(vm, "", "db.local:5432", 0)->id, s->id);

  // The name is an ideographic space and a plain one. Both are trimmed, so it counts as empty and
  // the default is used, without the brackets.
  s = new_lan_service(vm, "　 ", "[fe80::1]:22", 2222);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "fe80::1:22");
  EXPECT_EQ(s->host, "fe80::1");

  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "库";
  s = new_lan_service(vm, fifty, "h:1", 2000);
  ASSERT_TRUE(s);
  // The cut is at 40 characters, and each one here takes three bytes in UTF-8.
  EXPECT_EQ(s->name, fifty.substr(0, 40 * 3));

  // Port 0 takes over the target's 80, which is below 1024 and therefore refused. Naming a VM
  // port, as below, makes the same target acceptable.
  auto low = new_lan_service(vm, "", "db.local:80", 0);
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().message(), "虚拟机里的端口要在 1024–65535 之间（80 需要管理员权限才能监听）");
  EXPECT_TRUE(new_lan_service(vm, "", "db.local:80", 1024));
  // The target is checked before the port.
  EXPECT_EQ(new_lan_service(vm, "", "h:0", 80).error().message(), kBadTarget);
}

TEST(LanService, NamesWithControlCharactersAreRefused) {
  struct Case {
    const char* name;
    const char* stored;  // nullptr: refused
  };
  // Control characters inside a name refuse it instead of being dropped. U+0080 to U+009F are two
  // bytes in UTF-8, so looking at single bytes below 0x20 would miss them. The literal before "b"
  // is split because b is a hex digit and would be read as part of the escape.
  const Case cases[] = {
      {"db\tprod", nullptr},
      {"db\nprod", nullptr},
      {"db\rprod", nullptr},
      {"a\x1b[31mred", nullptr},
      {"a\x7f", nullptr},
      {"a\xc2\x85z", nullptr},  // U+0085
      {"a\xc2\x9fz", nullptr},  // U+009F
      {"a\x01", nullptr},
      {"\tdb\n", "db"},  // trimmed away before the check
      {"a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},  // U+00A0 is a space, not a control
      {"库 MySQL", "库 MySQL"},
  };
  VmEntry vm;
  for (const auto& c : cases) {
    auto s = new_lan_service(vm, c.name, "h:80", 3000);
    if (!c.stored) {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().message(), "名称里不能有控制字符");
      continue;
    }
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->name, c.stored);
  }
  // A name cut to 40 characters is judged whole: a control character after the
  // 40th is refused too.
  EXPECT_FALSE(new_lan_service(vm, std::string(45, 'a') + "\n" + "b", "h:80", 3000));
}

TEST(LanService, AVmsListIsLimitedAndItsPortsUnique) {
  VmEntry vm;
  // Fills the list to its limit with ports 3000 to 3019; services with an odd number are disabled.
  for (std::uint16_t i = 0; i < 20; ++i) {
    auto s = new_lan_service(vm, "s" + std::to_string(i), "h:80", std::uint16_t(3000 + i));
    ASSERT_TRUE(s);
    s->enabled = i % 2 == 0;
    // new_lan_service only checks and returns the entry, so the caller has to add it to the list.
    vm.lan.push_back(*s);
  }
  EXPECT_EQ(new_lan_service(vm, "", "h:80", 4000).error().message(), "每台虚拟机最多 20 个内网服务");
  // Takes s19 away, which makes room for one more and frees port 3019 for the last check.
  vm.lan.pop_back();
  // A disabled service's port is taken all the same.
  EXPECT_EQ(new_lan_service(vm, "", "h:80", 3001).error().message(), "虚拟机端口 3001 已经给了「s1」");
  EXPECT_TRUE(new_lan_service(vm, "", "h:80", 3019));
}

// The pause is 3 s * 2^(n-1), capped at 300 s: n = 7 gives 192 s, and n = 8 would give 384 s. The
// huge counts check that the doubling does not overflow into a short pause.
TEST(LanRetry, DoublesFromThreeSecondsUpToFiveMinutes) {
  const std::pair<std::uint32_t, Duration> cases[] = {{1, 3s},   {2, 6s},    {3, 12s},     {7, 192s},
                                                      {8, 300s}, {17, 300s}, {1000, 300s}, {UINT32_MAX, 300s}};
  for (const auto& [n, d] : cases) EXPECT_EQ(lan_retry_delay(n), d) << n;
}

}  // namespace
