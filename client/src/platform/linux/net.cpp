// Linux answers for the network seam: the default route's device from the kernel's
// route tables, SO_BINDTOIFINDEX, `ip route get`, and tunnels by name and link type
// (SIOCGIFHWADDR). The system proxy settings are with the system proxy's seam
// (platform/linux/system_proxy.cpp).
#include "platform/net.hpp"

#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

#include "util/fd.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace velto::platform {

namespace {

constexpr unsigned kRouteUp = 0x1;

// The device of the lowest-metric default route in /proc/net/route (IPv4).
std::optional<std::string> ipv4_default_device() {
  std::ifstream in("/proc/net/route");
  std::string line;
  std::getline(in, line);  // header
  std::optional<std::string> best;
  unsigned long best_metric = ULONG_MAX;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    if (!(row >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    if (dest != "00000000" || mask != "00000000") continue;
    if (!(std::stoul(flags, nullptr, 16) & kRouteUp)) continue;
    unsigned long m = std::stoul(metric);
    if (!best || m < best_metric) {
      best = iface;
      best_metric = m;
    }
  }
  return best;
}

// The device of the lowest-metric default route in /proc/net/ipv6_route, leaving
// out the kernel's unreachable defaults on the loopback device.
std::optional<std::string> ipv6_default_device() {
  std::ifstream in("/proc/net/ipv6_route");
  std::string line;
  std::optional<std::string> best;
  unsigned long best_metric = ULONG_MAX;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string dest, plen, src, splen, hop, metric, refcnt, use, flags, dev;
    if (!(row >> dest >> plen >> src >> splen >> hop >> metric >> refcnt >> use >> flags >> dev)) continue;
    if (dest != std::string(32, '0') || plen != "00" || dev == "lo") continue;
    if (!(std::stoul(flags, nullptr, 16) & kRouteUp)) continue;
    unsigned long m = std::stoul(metric, nullptr, 16);
    if (!best || m < best_metric) {
      best = dev;
      best_metric = m;
    }
  }
  return best;
}

// The link type (ARPHRD_…) of the interface, nullopt when the kernel knows no such
// interface here.
std::optional<unsigned> link_type(std::string_view name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return std::nullopt;
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::nullopt;
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  if (::ioctl(fd.get(), SIOCGIFHWADDR, &req) != 0) return std::nullopt;
  return req.ifr_hwaddr.sa_family;
}

}  // namespace

std::optional<std::string> primary_interface_name() {
  if (auto dev = ipv4_default_device()) return dev;
  return ipv6_default_device();
}

Status bind_socket_to_interface(int fd, int /*family*/, unsigned index) {
  int value = int(index);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof value) != 0) return fail_errno(errno);
  return {};
}

Task<std::optional<std::string>> route_interface(std::string host) {
  ProcessSpec spec{.program = "ip", .args = {"route", "get", host}};
  auto out = co_await run_process(std::move(spec));
  if (!out) co_return std::nullopt;
  // "203.0.113.7 via 10.0.0.1 dev eth0 src 10.0.0.5 uid 0"
  std::string text = utf8_lossy(out->out);
  auto words = split_words(text);
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == "dev") co_return std::string(words[i + 1]);
  co_return std::nullopt;
}

bool is_tunnel_interface(std::string_view name) {
  // The names OpenVPN, TUN-mode proxies and WireGuard's tools give their devices.
  for (std::string_view prefix : {"tun", "utun", "wg"})
    if (name.starts_with(prefix)) return true;
  // Other names ("Meta", "tailscale0", ...): the kind of link decides.
  switch (link_type(name).value_or(ARPHRD_ETHER)) {
    case ARPHRD_NONE:  // TUN devices and WireGuard links
    case ARPHRD_PPP:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
      return true;
    default:
      return false;
  }
}

}  // namespace velto::platform
