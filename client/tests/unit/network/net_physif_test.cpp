// The physical interface cache in a private network namespace, with the project
// clock sped up a hundredfold so that its 15 s freshness lasts 150 ms; and which
// interfaces count as tunnels, there and on the way to a host.
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstdlib>
#include <thread>

#include "net_private_ns.hpp"
#include "network/netprobe.hpp"
#include "platform/net.hpp"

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
  // A veth pair stands in for the physical link: nothing is sent here, only routes read.
  sh("ip link add en0 type veth peer name en0-peer && ip link set en0 up && ip link set en0-peer up"
     " && ip route add default dev en0");
  EXPECT_EQ(index_now(), std::nullopt);  // still fresh

  const unsigned en0 = ::if_nametoindex("en0");
  EXPECT_EQ(after_refresh(), en0);
  EXPECT_EQ(block_on(physical_if_name()), "en0");

  // A tunnel that becomes the primary interface is no physical interface.
  sh("ip tuntap add utun5 mode tun && ip link set utun5 up && ip route replace default dev utun5");
  EXPECT_EQ(after_refresh(), std::nullopt);
  EXPECT_EQ(block_on(physical_if_name()), std::nullopt);
}

TEST(TunnelInterfaces, KnownByNameOrByTheirKindOfLink) {
  REQUIRE_PRIVATE_NETWORK();
  // Interfaces that do not exist here are judged by their names.
  for (auto [name, tunnel] : {std::pair{"utun4", true}, {"tun0", true}, {"wg0", true}, {"en0x", false},
                              {"eth0", false}, {"", false}})
    EXPECT_EQ(platform::is_tunnel_interface(name), tunnel) << name;
  // A TUN device is a tunnel whatever its name (a proxy's "Meta"); an Ethernet-like
  // link is not.
  sh("ip tuntap add Meta mode tun && ip link set Meta up"
     " && ip link add lan0 type veth peer name lan1 && ip link set lan0 up && ip link set lan1 up");
  EXPECT_TRUE(platform::is_tunnel_interface("Meta"));
  EXPECT_FALSE(platform::is_tunnel_interface("lan0"));

  // The route to a host decides which interface is asked about.
  sh("ip route add 198.51.100.0/24 dev Meta && ip route add 192.0.2.0/24 dev lan0");
  EXPECT_EQ(block_on(tun_route_interface("198.51.100.7")), "Meta");
  EXPECT_EQ(block_on(tun_route_interface("192.0.2.7")), std::nullopt);
  EXPECT_EQ(block_on(tun_route_interface("-198.51.100.7")), std::nullopt);  // no host text
}

}  // namespace
}  // namespace velto
