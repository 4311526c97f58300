// What the operating system tells and offers about the machine's network, as the
// VM network path needs it: which interface carries the primary route, pinning a
// socket to one interface, which interface the system routes a host through,
// whether an interface is a tunnel, and the system proxy settings.
//
// The Mac answers these with `scutil --nwi`, IP_BOUND_IF, `route -n get`, the
// "utun" names of its tunnels and `scutil --proxy`; platform/linux/ answers them
// natively where Linux can (the default route's device, SO_BINDTOIFINDEX, `ip route
// get`, the names and link types of tunnel devices); the proxy settings come the
// system proxy seam's way (platform/system_proxy.hpp). All functions are
// thread-safe; the blocking ones must run on the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto::platform {

// Name of the interface that carries the primary route, before any rule about
// tunnels is applied; nullopt when there is none. Blocking.
std::optional<std::string> primary_interface_name();

// Pins the outgoing traffic of socket `fd` (of family AF_INET or AF_INET6) to the
// interface with index `index`.
Status bind_socket_to_interface(int fd, int family, unsigned index);

// Name of the interface through which the system routes traffic to `host` (an IP
// literal or a DNS name the caller has already checked); nullopt when it cannot be
// told. Waits for a child process without blocking a runtime thread.
Task<std::optional<std::string>> route_interface(std::string host);

// Whether the interface named `name` is a tunnel (a VPN's, or a proxy program's in
// TUN mode) rather than a link of the machine. The Mac's tunnels are its "utun…"
// interfaces. On Linux they go by the names "tun…", "utun…" and "wg…", or, under
// any name, by the link types that VPNs and TUN-mode proxies create: a TUN device
// or WireGuard link (no hardware address), a PPP link, an IP-in-IP tunnel. Asks
// the kernel without waiting on anything; an interface it does not know is judged
// by its name alone.
bool is_tunnel_interface(std::string_view name);

// The system proxy settings in the text form of `scutil --proxy`; nullopt when this
// machine has no way to read them (see platform/system_proxy.hpp).
Task<std::optional<std::string>> system_proxy_text();

// The primary interface as `scutil --nwi` shows it: the first word of the first
// line that contains " : flags"; nullopt when there is no such line or word. Used
// by the Mac implementation of primary_interface_name(); pure.
std::optional<std::string> nwi_primary_interface(std::string_view nwi_text);

}  // namespace velto::platform
