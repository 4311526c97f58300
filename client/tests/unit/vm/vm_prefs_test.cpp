// The rules behind a VM's resources and display dialogs: the limits and automatic
// values on Macs of several sizes, the refusals of a resource choice, the zoom
// check, and the time part of an upgraded machine's name.
#include "vm/corvane/vm_prefs.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "vm/corvane/resources.hpp"
#include "vm/corvane/upgrade.hpp"

using namespace velto;

namespace {

// Checks the resource, zoom and machine-name rules as plain functions, with no VM or store
// involved. mac() builds a computer of a chosen size, resource_limits() turns it into limits, and
// check_resources() judges choices against them. refusal() maps success to an empty string, so
// tables can hold accepted and refused cases alike.
SystemInfo mac(double ram_gb, std::uint32_t cpus) {
  SystemInfo info;
  info.ram_gb = ram_gb;
  info.logical_cpus = cpus;
  return info;
}

std::string refusal(const Status& st) { return st ? "" : st.error().full_text(); }

}  // namespace

TEST(VmResources, LimitsAndAutomaticValuesFollowTheMac) {
  struct Case {
    double ram_gb;
    std::uint32_t cpus;
    ResourceLimits want;  // auto_cpus, auto_mem_mb, max_cpus, min_mem_mb, max_mem_mb
  };
  // Automatic memory is a quarter of the RAM and the maximum three quarters, within bounds: 32 GB
  // stops at 16384 instead of 24576, and 2 GB is raised to 2048. The RAM is cut to whole megabytes
  // first: 15.9 GB gives 16281, hence 4070 and 12210.
  const Case cases[] = {
      {4, 4, {2, 2048, 4, 2048, 3072}},   {8, 4, {2, 2048, 4, 2048, 6144}},     {16, 8, {4, 4096, 8, 2048, 12288}},
      {32, 8, {4, 8192, 8, 2048, 16384}}, {16, 0, {2, 4096, 1, 2048, 12288}},   {16, 12, {4, 4096, 8, 2048, 12288}},
      {2, 2, {2, 2048, 2, 2048, 2048}},   {15.9, 8, {4, 4070, 8, 2048, 12210}},
  };
  for (const auto& c : cases) EXPECT_EQ(resource_limits(mac(c.ram_gb, c.cpus)), c.want) << c.ram_gb << " " << c.cpus;
}

TEST(VmResources, ChoicesOutsideTheLimitsAreRefused) {
  const auto limits = resource_limits(mac(16, 8));
  struct Case {
    std::uint32_t cpus, mem_mb;
    const char* refusal;
  };
  // Zero means no choice and passes, separately for each value: {0, 1} is still refused for its
  // memory. When both are wrong, as in {9, 2047}, the CPU refusal comes first.
  const Case cases[] = {
      {0, 0, ""},
      {8, 12288, ""},
      {1, 2048, ""},
      {9, 4096, "CPU 核数最多 8"},
      {9, 2047, "CPU 核数最多 8"},
      {4, 2047, "内存要在 2048–12288 MB 之间"},
      {4, 12289, "内存要在 2048–12288 MB 之间"},
      {0, 1, "内存要在 2048–12288 MB 之间"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal(check_resources(limits, c.cpus, c.mem_mb)), c.refusal) << c.cpus << " " << c.mem_mb;
}

TEST(DisplayPrefs, OnlyTheZoomStepsPass) {
  for (std::uint16_t zoom : {75, 100, 125, 150, 175, 200}) EXPECT_TRUE(check_zoom(zoom)) << zoom;
  for (std::uint16_t zoom : {0, 90, 110, 225, 65535})
    EXPECT_EQ(refusal(check_zoom(zoom)), "不支持的大小：" + std::to_string(zoom) + "%");
}

TEST(Upgrade, MachineNamesTakeTheWallClockInWholeSeconds) {
  const auto before = std::time(nullptr);
  const auto text = unix_time_text();
  const auto after = std::time(nullptr);
  // Must be fatal: front() and stoll() below need at least one digit.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos) << text;
  EXPECT_NE(text.front(), '0');
  const auto secs = std::stoll(text);
  // The two clock readings bracket the call, so the check holds even when a second ticks over in
  // between.
  EXPECT_LE(before, secs);
  EXPECT_LE(secs, after);
}
