// The Mac's own local proxies as a second way to a gateway entry: the system proxy
// setting when it points at this machine, the loopback ports where a proxy program
// listens (a 30 s cache), and tunnels through one of them with SOCKS5 or, failing
// that, HTTP CONNECT. No credentials are ever sent to a local proxy.
//
// Driven by the forwarder relays, the VM start pipeline and the network watcher,
// from any task. The port cache lets one refresh run at a time (util/timed_cache);
// a handshake runs entirely in its caller's task.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "network/netprobe.hpp"

namespace velto {

// Loopback ports where proxy programs usually listen, in order of preference.
inline constexpr std::array<std::uint16_t, 14> LOCAL_PROXY_PORTS = {7890,  7891,  7892, 7893, 7897, 7898, 7899,
                                                                    10808, 10809, 1080, 2080, 6152, 6153, 9090};

// The key/value lines of `scutil --proxy` output ("Key : Value", trimmed, the last
// value of a repeated key wins); lines without " : " are skipped.
std::map<std::string, std::string> parse_scutil_dict(std::string_view text);

// The port of the first enabled kind (SOCKS, HTTPS, HTTP) whose proxy is this
// machine (127.0.0.1, localhost or ::1); nullopt when none is.
std::optional<std::uint16_t> local_proxy_from_settings(const std::map<std::string, std::string>& settings);

// local_proxy_from_settings of the system proxy settings; nullopt when they
// cannot be read.
Task<std::optional<std::uint16_t>> find_local_proxy();

// Which of `ports` on 127.0.0.1 accept a TCP connection within `limit`; all are
// probed at once. Result in the order of `ports`.
Task<std::vector<bool>> probe_loopback_ports(std::vector<std::uint16_t> ports, Duration limit);

// The loopback ports where a proxy listens now: the system proxy's port, then the
// usual ports (9090 only when it is the system proxy's), those that accept a
// connection within 300 ms. Answered from a cache for 30 s.
Task<std::vector<std::uint16_t>> local_proxy_ports();

// A stream whose peer (the local proxy on one of `ports`, tried in order) now
// relays to `target` (its `ip` when set, else its `host`). No time limit of its
// own: wrap it in timeout_proxy_connect.
Task<Result<tcp::socket>> proxy_handshake(Upstream target, std::vector<std::uint16_t> ports);

inline Task<Result<tcp::socket>> timeout_proxy_connect(Duration limit, Task<Result<tcp::socket>> op) {
  return timeout_connect(limit, std::move(op));
}

// "proxy: <message>".
Error proxy_error(std::string_view message);

// Writes the whole buffer; a write that accepts 0 bytes is an error.
Task<Status> write_all(tcp::socket& s, std::span<const std::uint8_t> data);
// Fills the buffer; the end of the stream first gives the error "early eof".
Task<Status> read_exact(tcp::socket& s, std::span<std::uint8_t> out);

}  // namespace velto
