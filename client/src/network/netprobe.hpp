// The host side of every connection toward the service's gateways: gateway entries
// (`Upstream`) and their text form, the Mac's physical interface, outbound connects
// that leave through that interface and fall back to the routing table, the route
// query that spots another program's tunnel, and the kinds that failed connects are
// counted under. Last, the host network probe (NetProbe): what stands between the
// Mac and one gateway (system proxy, proxy programs and their ports, a tunnel,
// fake-IP answers, and a DNS/TCP/TLS test of the path), with the advice and the
// "direct" rule the page shows.
//
// Driven by the entrance forwarders, the VM start pipeline, the connection check,
// the failure re-test and the network watcher. Everything is safe to call from any
// task: the interface lookup keeps one process-wide cache behind its own locks; the
// rest keeps no state. Name lookups and other blocking calls run on the blocking
// pool; the probe only reads, and closes every connection it opens.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

using tcp = asio::ip::tcp;

// One gateway entry. `ip`, when set, is a dotted IPv4 address tried before the
// addresses `host` resolves to.
struct Upstream {
  std::string host;
  std::string ip;
  std::uint16_t port = 0;
  bool operator==(const Upstream&) const = default;
};

// "host:port", or "host:port@ip" when `ip` is set.
std::string format_upstream(const Upstream& u);
// Reads the text form back; nullopt for anything but "host:port[@dotted-ipv4]"
// with a non-empty host and a port from 1 to 65535.
std::optional<Upstream> parse_host_port_tag(std::string_view text);
// A decimal port 1-65535: at most one leading "+", then digits only, as many as
// the text has ("000080" is port 80).
std::optional<std::uint16_t> parse_port_text(std::string_view text);
// A dotted IPv4 address: four numbers 0-255 without leading zeros, at most 15 bytes.
bool is_dotted_ipv4(std::string_view text);

// Whether a host text from outside (the service, saved state) is a DNS name or an
// IP literal (IPv6 possibly in brackets). Only such texts may reach a tool's
// argument list or a name lookup: anything else, a leading "-" above all, could
// change what the tool does.
bool is_host_text(std::string_view host);

// How a connection left the Mac.
enum class ConnectPath { Bound = 0, Default = 1, Proxy = 2 };
std::string_view connect_path_name(ConnectPath p);  // "bound", "default", "proxy"

// The kind a failed connect is counted under: "dns", "denied", "refused", "reset",
// "timeout", "unreachable" or "other".
std::string_view io_error_kind(const Error& e);

// An Error from a socket operation's error code; system errors keep their errno so
// that io_error_kind can classify them.
Error net_error(const boost::system::error_code& ec);
// The error of a connect attempt that ran out of time.
Error timed_out_error();

// --- The physical interface -------------------------------------------------

// Index of the interface that carries the primary route, nullopt when there is
// none or it is a tunnel (platform::is_tunnel_interface) or loopback ("lo…"). The first call waits for
// the lookup; later calls answer from a cache and refresh it in the background
// once it is 15 s old.
Task<std::optional<unsigned>> physical_if_index();
// The same interface by name, for settings that take a name.
Task<std::optional<std::string>> physical_if_name();
// Runs one lookup now and stores it in the cache.
Task<std::optional<unsigned>> refresh_physical_if();
// Whether the primary interface's name is a physical one: tunnels and loopback
// ("lo…") are not.
bool is_physical_if_name(std::string_view name);
// The lookup itself. Blocking.
std::optional<unsigned> read_physical_if();

// --- Outbound connections ---------------------------------------------------

struct CandidateAddress {
  tcp::endpoint addr;
  bool fake = false;  // a looked-up IPv4 address in 198.18.0.0/15 (fake-IP DNS)
  bool operator==(const CandidateAddress&) const = default;
};

// The connect order: the literal first, then the resolved addresses not already
// listed, non-fake IPv4, non-fake IPv6, fake IPv4, each group in resolver order.
std::vector<CandidateAddress> order_candidates(const std::optional<tcp::endpoint>& literal,
                                               const std::vector<tcp::endpoint>& resolved);
// Whether an address is tried through the socket bound to the physical interface
// first (public addresses) or only by the routing table (fake, private, loopback).
bool prefers_bound_route(const CandidateAddress& c);

struct Connected {
  tcp::socket stream;
  ConnectPath path;
};

// Receives one line per step of connect_direct, for velto-dev's --trace.
using ConnectTrace = std::function<void(std::string_view)>;

// Connects to the gateway entry: each candidate address in order, public ones first
// through the physical interface (2.5 s) and then by the routing table. `own_port`
// is the caller's own listener on 127.0.0.1 (0 for none), never connected to. No
// overall time limit: wrap it in timeout_connect.
Task<Result<Connected>> connect_direct(Upstream up, std::uint16_t own_port, ConnectTrace trace = {});

// An ordinary connect by the routing table.
Task<Result<tcp::socket>> connect_default(tcp::endpoint addr);
// A connect through a socket pinned to interface `index`.
Task<Result<tcp::socket>> connect_bound(tcp::endpoint addr, unsigned index);

// The connect's result, or timed_out_error() when `limit` passes first (the connect
// is then dropped and its socket closed).
template <class T>
Task<Result<T>> timeout_connect(Duration limit, Task<Result<T>> op) {
  auto r = co_await with_timeout(std::move(op), limit);
  if (!r) co_return fail(timed_out_error());
  co_return std::move(*r);
}

// The time the first successful connect to one of `upstreams` took, trying them
// in order within `budget` (at most 3 s each); nullopt when none answered.
Task<std::optional<Duration>> probe_upstreams(std::vector<Upstream> upstreams, Duration budget, std::uint16_t own_port);

// The system resolver's answers for (host, port). A bracketed IPv6 literal is
// taken as the literal.
Task<Result<std::vector<tcp::endpoint>>> resolve_host(std::string host, std::uint16_t port);

// The tunnel through which the system routes traffic to `host`, or nullopt
// (another interface, no route, a host text that is neither a name nor an IP
// literal).
Task<std::optional<std::string>> tun_route_interface(std::string host);

// A tunnel that captures the traffic to a host, and who holds it.
struct TunProxy {
  std::string tunnel;  // the interface, as tun_route_interface names it
  std::string app;     // the known proxy program running (proxy_app_name), else the tunnel's name
  bool operator==(const TunProxy&) const = default;
};

// The tunnel that would capture the Mac's traffic to `host`, with the proxy
// program found among the running processes; nullopt when the host is routed
// through no tunnel.
Task<std::optional<TunProxy>> detect_tun_proxy_app(std::string host);

// A listening socket on (host, port) with address reuse and a backlog of 128.
// Blocking; used to learn whether a local port is free.
Result<tcp::acceptor> bind_listener(const std::string& host, std::uint16_t port);

// --- Local ports for other programs -----------------------------------------
//
// A port picked for a program (a core and its controller) stays free until that
// program binds it, and the system may hand the same port out again meanwhile: to
// the next pick or to a listener of this process. So a picked port is set aside
// for a while, and picks and listeners on a port the system chooses keep off it.
// Thread-safe: the ports set aside are one process-wide table behind a mutex.

// Keeps `port` off picks and free-port listeners for the next 30 s.
void set_port_aside(std::uint16_t port);
// A listener on 127.0.0.1 with a port the system chose, never one in `besides` or
// set aside: such a port's listener is held while the system is asked again, so
// it cannot be handed out twice. Blocking.
Result<tcp::acceptor> listen_on_free_port(const std::vector<std::uint16_t>& besides = {});
// A port of listen_on_free_port(besides), closed again and set aside, for another
// program to listen on. Blocking.
Result<std::uint16_t> pick_free_port(const std::vector<std::uint16_t>& besides = {});
// Whether 127.0.0.1:<port> can be listened on now (the test listener is closed
// again); a free port is set aside like a picked one. For a saved port that a
// program is to listen on again. Blocking.
bool take_port_if_free(std::uint16_t port);

// Whole milliseconds of a duration, as reports and logs show them.
std::uint64_t whole_ms(Duration d);

// --- The host network probe -------------------------------------------------

// The gateway entry the probe tests. An empty host or port 0 means no gateway.
struct ProbeTarget {
  std::string host;
  std::string sni;
  std::uint16_t port = 0;
  bool operator==(const ProbeTarget&) const = default;
};

// Proxy software and settings on the Mac.
struct ProxyEnv {
  std::string app;                   // known proxy client among the processes, or ""
  std::string tun;                   // the tunnel interface toward the gateway, or ""
  std::string sys_proxy = "none";    // "local", "remote", "pac" or "none"
  bool fake_ip = false;              // the API host or the gateway resolves into 198.18.0.0/15
  std::vector<std::uint16_t> ports;  // open loopback proxy ports, table order, at most 8
  bool operator==(const ProxyEnv&) const = default;
};

struct ProbeHop {
  std::string id;     // "dns", "tcp", "tls", "exit"
  std::string level;  // "ok", "warn", "fail", "skip"
  std::string code;
  std::optional<std::uint32_t> ms;
  bool operator==(const ProbeHop&) const = default;
};

struct NetProbe {
  ProxyEnv proxy;
  std::vector<ProbeHop> hops;  // dns, tcp, tls, exit
  std::string stuck;           // id of the first failing hop, or ""
  std::string advice;     // "", "fake_ip_filter", "proxy_rule", "check_network", "blocked", "exit_down", "reconnect"
  std::string rule_kind;  // "clash", "singbox", "v2rayn", "surge", "generic"
  std::string rule;       // the "direct" rule snippet, or ""
  std::string gw;         // the tested address, else the gateway host, else ""
  std::string gw_kind;    // "domain", "ip" or ""
  bool operator==(const NetProbe&) const = default;
};

// One connect or handshake: success with its duration, or the failure kind.
struct ProbeOutcome {
  std::optional<std::uint32_t> ms;
  std::string kind;
  bool ok() const { return ms.has_value(); }
  bool operator==(const ProbeOutcome&) const = default;
};

// The raw findings of the gateway test.
struct GatewayProbe {
  std::string dns_kind;    // "", "ip", "domain"
  std::string dns_status;  // "", "skip", "ok", "fake_ip", "fail"
  std::optional<std::uint32_t> dns_ms;
  bool bound_tried = false;
  ProbeOutcome bound;
  bool direct_tried = false;
  ProbeOutcome direct;
  bool tls_tried = false;
  ProbeOutcome tls;
  bool intercept_default = false;
  bool intercept_bound = false;
  std::string gateway_ip;  // the tested address without port; "" for a fake IP or nothing resolved
  std::string vpn;
};

// Whole milliseconds of a probe step, saturated at the largest 32-bit value.
std::uint32_t probe_ms(Duration d);

// "local", "remote", "pac" or "none" from the `scutil --proxy` keys.
std::string system_proxy_kind(const std::map<std::string, std::string>& settings);

// Derives the hops, stuck, advice, rule kind, rule snippet and gateway text from
// the findings; `env` is the host environment with `fake_ip` as the API-host test
// found it.
NetProbe finish_probe(ProxyEnv env, const GatewayProbe& g, const std::optional<ProbeTarget>& target);

// The gateway test: DNS, the bound and the default connect, the interception tests
// and the TLS handshake over the connected stream. Ends within about 10 s.
Task<GatewayProbe> tls_probe(std::string vpn, std::optional<ProbeTarget> target);

// The whole probe for one VM. `vpn` is the VM's VPN state summary, `tun` the tunnel
// interface toward the gateway, `api_host` the service's API host. Never fails.
Task<NetProbe> probe_host_network(std::string vpn, std::optional<ProbeTarget> target, std::optional<std::string> tun,
                                  std::string api_host);

// The probe as the connection report writes it.
nlohmann::ordered_json net_probe_json(const NetProbe& probe);

// The short names of the running processes (`ps -axco comm`), each trimmed; empty
// when `ps` cannot run.
Task<std::vector<std::string>> list_process_names();

// The id of the known proxy client among `names` ("clash_verge", "mihomo",
// "singbox", "other", ...): the earliest matching row of the table of known
// clients wins over all processes; the empty text when none matches.
std::string known_proxy_app(const std::vector<std::string>& names);

// The name users know the program of a known_proxy_app id by ("Clash Verge",
// "sing-box", ...); "其它代理软件" for "other" and any id it does not know.
std::string_view proxy_app_name(std::string_view app);

}  // namespace velto
