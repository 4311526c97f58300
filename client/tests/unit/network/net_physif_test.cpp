// The physical interface cache in a private network namespace, with the project
// clock sped up a hundredfold so that its 15 s freshness lasts 150 ms.
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstdlib>
#include <thread>

#include "net_private_ns.hpp"
#include "network/netprobe.hpp"

namespace velto {
namespace {

// Before anything reads the clock.
const bool kFastClock = ::setenv("VELTO_TEST_TIME_SCALE", "0.01", 1) == 0;

void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

std::optional<unsigned> index_now() { return block_on(physical_if_index()); }

// Waits past the freshness limit, asks once (which starts the background
// refresh and still answers the old value), then gives the refresh time to end.
std::optional<unsigned> after_refresh() {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto stale = index_now();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (index_now() != stale) break;
  }
  return index_now();
}

TEST(PhysicalInterface, CachedAndRefreshedInTheBackground) {
  REQUIRE_PRIVATE_NETWORK();
  ASSERT_TRUE(kFastClock);
  // No default route: none, and that none is cached like an index.
  EXPECT_EQ(index_now(), std::nullopt);
  // Tun devices stand in for interfaces: nothing is sent here, only routes read.
  sh("ip tuntap add en0 mode tun && ip link set en0 up && ip route add default dev en0");
  EXPECT_EQ(index_now(), std::nullopt);  // still fresh

  const unsigned en0 = ::if_nametoindex("en0");
  EXPECT_EQ(after_refresh(), en0);
  EXPECT_EQ(block_on(physical_if_name()), "en0");

  // A tunnel that becomes the primary interface is no physical interface.
  sh("ip tuntap add utun5 mode tun && ip link set utun5 up && ip route replace default dev utun5");
  EXPECT_EQ(after_refresh(), std::nullopt);
  EXPECT_EQ(block_on(physical_if_name()), std::nullopt);
}

}  // namespace
}  // namespace velto
