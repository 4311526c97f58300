// How a node's two delay answers (its own outbound and its public-resolver twin)
// become its result, the twin preference and the summary line.
#include <gtest/gtest.h>

#include "hostproxy/speedtest.hpp"

using namespace velto;

namespace {

constexpr std::optional<DelayOutcome> kAbsent = std::nullopt;  // no answer at all
// An outcome for a name the core does not know. It ends as 0 ms like a failed test, ms(0), but a
// twin with this outcome does not count as a twin in the summary.
constexpr DelayOutcome k404{false, 0};

DelayOutcome ms(std::uint32_t v) { return DelayOutcome{true, v}; }

}  // namespace

// The twin is preferred only when it answers and is strictly faster or the main name gave nothing:
// 60 beats 80, while 80 against 80 stays on the main path.
TEST(HostProxySpeedTest, MainAndTwinOutcomes) {
  struct Case {
    const char* what;
    std::optional<DelayOutcome> main, twin;
    std::uint32_t want;
    bool pub;
  } cases[] = {
      {"no twin", ms(80), k404, 80, false},
      {"no twin, main failed", ms(0), k404, 0, false},
      {"main a 404 as well", k404, k404, 0, false},
      {"equal delays keep the main path", ms(80), ms(80), 80, false},
      {"a faster twin", ms(80), ms(60), 60, true},
      {"a slower twin", ms(80), ms(120), 80, false},
      {"main failed, twin answers", ms(0), ms(120), 120, true},
      {"main unknown to the core, twin answers", k404, ms(120), 120, true},
      {"twin failed", ms(80), ms(0), 80, false},
      {"both failed", ms(0), ms(0), 0, false},
      {"no answer for either name", kAbsent, kAbsent, 0, false},
      {"no answer for the twin", ms(90), kAbsent, 90, false},
  };
  for (const auto& c : cases) {
    std::map<std::string, DelayOutcome> outcomes;
    // An absent answer is left out of the map, so the lookup meets a missing key and not an
    // outcome marked false.
    if (c.main) outcomes["n-5"] = *c.main;
    if (c.twin) outcomes["n-5-pub"] = *c.twin;
    auto r = combine_speed_outcomes({5}, outcomes);
    EXPECT_EQ(r.node_ms, (std::map<std::uint64_t, std::uint32_t>{{5, c.want}})) << c.what;
    EXPECT_EQ(r.pub_better.contains(5), c.pub) << c.what;
  }
}

TEST(HostProxySpeedTest, SummaryCounts) {
  // 1: own only; 2: public only; 3: no twin, works; 4: no twin, fails; 5: both work.
  std::map<std::string, DelayOutcome> outcomes{
      {"n-1", ms(50)},   {"n-1-pub", ms(0)}, {"n-2", ms(0)},    {"n-2-pub", ms(70)}, {"n-3", ms(30)},
      {"n-3-pub", k404}, {"n-4", ms(0)},     {"n-4-pub", k404}, {"n-5", ms(40)},     {"n-5-pub", ms(45)},
  };
  // Nodes 1, 2, 3 and 5 work, which gives 4 of 5. Only 1, 2 and 5 have a twin, which gives the 3;
  // node 2 is the public-only one and node 1 the own-only one.
  auto r = combine_speed_outcomes({1, 2, 3, 4, 5}, outcomes);
  EXPECT_EQ(r.node_ms, (std::map<std::uint64_t, std::uint32_t>{{1, 50}, {2, 70}, {3, 30}, {4, 0}, {5, 40}}));
  EXPECT_EQ(r.pub_better, (std::set<std::uint64_t>{2}));
  EXPECT_EQ(r.summary,
            "测速：5 个节点通 4 个；有机场 DNS 的 3 个里，只有公共 DNS 解析的通 1 个，只有机场 DNS 解析的通 1 个");

  // An empty run still gives the full sentence with zeros.
  EXPECT_EQ(combine_speed_outcomes({}, {}).summary,
            "测速：0 个节点通 0 个；有机场 DNS 的 0 个里，只有公共 DNS 解析的通 0 个，只有机场 DNS 解析的通 0 个");
}
