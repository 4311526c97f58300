/*
 * Finds proxies listening on this machine and opens a tunnel to a target through one of them.
 * Candidate ports come from the system's proxy settings and a fixed list, are probed in parallel
 * and cached in candidate order, the system's own port first. The handshake takes its ports from
 * the caller and tries SOCKS5 on each, then HTTP CONNECT over a fresh connection. Both dialects
 * read their reply to its exact end, so the returned socket stands at the first byte of the
 * tunnelled stream.
 */
#include "network/localproxy.hpp"

#include <algorithm>
#include <mutex>

#include "platform/net.hpp"
#include "util/process_wide.hpp"
#include "util/sync.hpp"
#include "util/text.hpp"
#include "util/timed_cache.hpp"

namespace velto {

namespace {

constexpr Duration kPortProbeLimit = 300ms;
constexpr Duration kPortCacheLife = 30s;
constexpr std::size_t kHttpReplyMax = 4096;
// A pure HTTP proxy takes the SOCKS5 greeting for the start of a request line and
// waits for the rest; without this limit the handshake would never reach the
// HTTP CONNECT attempt on that port. A SOCKS5 proxy on loopback answers at once.
constexpr Duration kSocksGreetingWait = 500ms;

// One refresh at a time: a burst of VM connections that finds the cache stale
// waits for one probe instead of each running the system tool and 13 probes.
struct PortCache {
  TimedCache<std::vector<std::uint16_t>> ports{kPortCacheLife};
};

bool is_this_machine(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

// Borrows the text's memory, so the string must stay alive until the awaited write has ended.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Task<Result<tcp::socket>> connect_loopback(std::uint16_t port) {
  return connect_default(tcp::endpoint(asio::ip::address_v4::loopback(), port));
}

// The SOCKS5 CONNECT request for host:port; "bad host" for a name that does not
// fit the one-byte length.
Result<std::vector<std::uint8_t>> socks5_request(const std::string& host, std::uint16_t port) {
  // Layout: version, CONNECT command, reserved byte, address type, address, port with the high
  // byte first. For "a.io" and 443 the bytes are 05 01 00, 03, 04 61 2E 69 6F, 01 BB.
  std::vector<std::uint8_t> req = {0x05, 0x01, 0x00};
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec && addr.is_v4()) {
    req.push_back(0x01);
    for (auto b : addr.to_v4().to_bytes()) req.push_back(b);
  } else if (!ec && addr.is_v6()) {
    req.push_back(0x04);
    for (auto b : addr.to_v6().to_bytes()) req.push_back(b);
  } else {
    // A name is sent unresolved, which leaves the look-up to the proxy.
    if (host.empty() || host.size() > 255) return fail(proxy_error("bad host"));
    req.push_back(0x03);
    req.push_back(std::uint8_t(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  req.push_back(std::uint8_t(port >> 8));
  req.push_back(std::uint8_t(port & 0xff));
  return req;
}

// Any failure leaves the socket somewhere inside the exchange, so the caller must drop it and not
// try another protocol on it.
Task<Status> socks5_connect(tcp::socket& s, const std::string& host, std::uint16_t port) {
  // Version 5, one method offered, method 0 (no authentication). A proxy that insists on a login
  // therefore ends in "socks5 refused".
  static constexpr std::uint8_t greeting[] = {0x05, 0x01, 0x00};
  if (auto w = co_await write_all(s, greeting); !w) co_return w;
  std::uint8_t choice[2];
  auto answered = co_await with_timeout(read_exact(s, choice), kSocksGreetingWait);
  // No value means the time limit ran out; a value holding an error means the read itself failed.
  if (!answered) co_return fail(proxy_error("socks5 no reply"));
  if (!*answered) co_return std::move(*answered);
  if (choice[0] != 0x05 || choice[1] != 0x00) co_return fail(proxy_error("socks5 refused"));
  auto req = socks5_request(host, port);
  if (!req) co_return fail(std::move(req.error()));
  if (auto w = co_await write_all(s, *req); !w) co_return w;
  std::uint8_t head[4];
  if (auto r = co_await read_exact(s, head); !r) co_return r;
  if (head[0] != 0x05 || head[1] != 0x00) co_return fail(proxy_error("socks5 connect failed"));
  // Counts the bytes left after the four-byte head: 4 + 2 for IPv4 address and port, 16 + 2 for
  // IPv6, and for a name its length byte's value + 2. They must be consumed, or the tunnel's
  // reader would take them for the target's data.
  std::size_t rest = 0;
  switch (head[3]) {
    case 0x01:
      rest = 6;
      break;
    case 0x04:
      rest = 18;
      break;
    case 0x03: {
      std::uint8_t len[1];
      if (auto r = co_await read_exact(s, len); !r) co_return r;
      rest = std::size_t(len[0]) + 2;
      break;
    }
    default:
      co_return fail(proxy_error("socks5 bad reply"));
  }
  std::vector<std::uint8_t> skip(rest);
  co_return co_await read_exact(s, skip);
}

Task<Status> http_connect(tcp::socket& s, const std::string& host, std::uint16_t port) {
  // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" and 443 give
  // "[::1]:443".
  std::string authority = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  if (auto w = co_await write_all(s, bytes_of(req)); !w) co_return w;
  // One byte at a time, so that nothing of the tunnelled stream is read past the
  // reply's blank line.
  std::string reply;
  reply.reserve(128);
  while (!reply.ends_with("\r\n\r\n")) {
    // Tested before each read, so a peer that never sends the blank line is given up after 4097
    // bytes.
    if (reply.size() > kHttpReplyMax) co_return fail(proxy_error("http connect: bad reply"));
    std::uint8_t c[1];
    if (!co_await read_exact(s, c)) co_return fail(proxy_error("http connect: bad reply"));
    reply.push_back(char(c[0]));
  }
  std::string text = utf8_lossy(reply);
  auto words = split_words(text);
  // The second word of the status line is the code, as in "HTTP/1.1 200 OK". Only 200 counts;
  // other 2xx codes are refused.
  if (words.size() < 2 || words[1] != "200") co_return fail(proxy_error("http connect refused"));
  co_return Status{};
}

}  // namespace

Error proxy_error(std::string_view message) { return Error("proxy: " + std::string(message), ErrorKind::Network); }

// Loops because one write may take only part of the data. The span is borrowed and must outlive
// the call; a write of zero bytes is an error, since the loop would otherwise never advance.
Task<Status> write_all(tcp::socket& s, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    boost::system::error_code ec;
    std::size_t n = co_await s.async_write_some(asio::buffer(data.data(), data.size()),
                                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(net_error(ec));
    if (n == 0) co_return fail("write zero", ErrorKind::Network);
    data = data.subspan(n);
  }
  co_return Status{};
}

// Asks for no more than `out` still lacks, so later bytes stay in the socket. A stream that ends
// before `out` is full is an error; an empty `out` succeeds without reading.
Task<Status> read_exact(tcp::socket& s, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    boost::system::error_code ec;
    std::size_t n =
        co_await s.async_read_some(asio::buffer(out.data(), out.size()), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof || (!ec && n == 0)) co_return fail("early eof", ErrorKind::Network);
    if (ec) co_return fail(net_error(ec));
    out = out.subspan(n);
  }
  co_return Status{};
}

// A line such as "SOCKSPort : 7890" becomes the key "SOCKSPort" with the value "7890". Lines
// without a pair are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> parse_scutil_dict(std::string_view text) {
  std::map<std::string, std::string> out;
  for (std::string_view line : split_lines(text)) {
    auto pair = split_colon_pair(line);
    if (!pair) continue;
    out.insert_or_assign(std::string(trim_space(pair->first)), std::string(trim_space(pair->second)));
  }
  return out;
}

std::optional<std::uint16_t> local_proxy_from_settings(const std::map<std::string, std::string>& settings) {
  auto get = [&](const std::string& key) -> const std::string* {
    auto it = settings.find(key);
    return it == settings.end() ? nullptr : &it->second;
  };
  // The first kind that is enabled, points at this machine and has a readable port wins; a proxy
  // on another host only moves the search to the next kind.
  for (std::string kind : {"SOCKS", "HTTPS", "HTTP"}) {
    const std::string* enable = get(kind + "Enable");
    const std::string* proxy = get(kind + "Proxy");
    const std::string* port = get(kind + "Port");
    if (!enable || *enable != "1" || !proxy || !port) continue;
    std::string joined = *proxy + ":" + *port;
    // Splitting at the last colon keeps an IPv6 host whole: "::1:7890" gives "::1" and "7890". The
    // join above guarantees that there is a colon.
    auto colon = joined.rfind(':');
    if (!is_this_machine(std::string_view(joined).substr(0, colon))) continue;
    if (auto p = parse_port_text(trim_space(std::string_view(joined).substr(colon + 1)))) return p;
  }
  return std::nullopt;
}

Task<std::optional<std::uint16_t>> find_local_proxy() {
  auto text = co_await platform::system_proxy_text();
  if (!text) co_return std::nullopt;
  co_return local_proxy_from_settings(parse_scutil_dict(*text));
}

namespace {

// Owned jointly by the waiting call and its probe tasks, so a probe that ends after the waiter is
// gone still writes to live memory.
struct PortProbes {
  std::mutex mu;
  std::vector<bool> open;
  std::size_t left = 0;
  Notify done;
};

// A coroutine function, not a lambda: its arguments live in its own frame.
Task<void> probe_one_port(std::shared_ptr<PortProbes> shared, std::size_t i, std::uint16_t port, Duration limit) {
  auto r = co_await timeout_connect(limit, connect_loopback(port));
  // Taken after the await, so it is never held across a suspension. Even writes to different
  // indexes need it, because vector<bool> packs its elements into shared words.
  std::lock_guard lk(shared->mu);
  shared->open[i] = r.has_value();
  if (--shared->left == 0) shared->done.notify();
}

}  // namespace

// The result has one flag per port, in the order given. The probes run side by side, so the wait
// is about one `limit`, not one for each port.
Task<std::vector<bool>> probe_loopback_ports(std::vector<std::uint16_t> ports, Duration limit) {
  auto shared = std::make_shared<PortProbes>();
  shared->open.assign(ports.size(), false);
  // Set before the first task starts; otherwise an early probe could count down from the wrong
  // number.
  shared->left = ports.size();
  // With no ports no probe would ever notify, and the wait below would not end.
  if (ports.empty()) co_return shared->open;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    spawn_task("local proxy probe", probe_one_port(shared, i, ports[i], limit));
  }
  co_await shared->done.wait();
  std::lock_guard lk(shared->mu);
  co_return shared->open;
}

Task<std::vector<std::uint16_t>> local_proxy_ports() {
  auto ports = co_await process_wide<PortCache>().ports.get([]() -> Task<Result<std::vector<std::uint16_t>>> {
    std::vector<std::uint16_t> candidates;
    if (auto sys = co_await find_local_proxy()) candidates.push_back(*sys);
    // Skips the system's port if the list has it too, so no port is probed twice. The 9090
    // exception applies to this list only, not to a port from the system settings.
    for (auto p : LOCAL_PROXY_PORTS)
      if (p != 9090 && std::find(candidates.begin(), candidates.end(), p) == candidates.end()) candidates.push_back(p);
    // Passed as a copy, since the loop below matches the flags to `candidates` by index.
    auto open = co_await probe_loopback_ports(candidates, kPortProbeLimit);
    std::vector<std::uint16_t> result;
    for (std::size_t i = 0; i < candidates.size(); ++i)
      if (open[i]) result.push_back(candidates[i]);
    co_return result;
  });
  co_return ports.value_or(std::vector<std::uint16_t>{});  // the probe itself never fails
}

// Tries the ports in order and returns the first tunnel that opens. When all fail, the error is
// the one from the last port.
Task<Result<tcp::socket>> proxy_handshake(Upstream target, std::vector<std::uint16_t> ports) {
  if (ports.empty()) co_return fail("no local proxy", ErrorKind::Io);
  // Refers into `target`, which is a by-value parameter and so lives as long as the coroutine. A
  // known IP spares the proxy the name look-up.
  const std::string& host = target.ip.empty() ? target.host : target.ip;
  Error last;
  for (auto port : ports) {
    auto socks = co_await connect_loopback(port);
    if (!socks) {
      last = std::move(socks.error());
      continue;
    }
    if (auto done = co_await socks5_connect(*socks, host, target.port)) co_return std::move(*socks);
    // The SOCKS5 bytes already sent make this connection useless for HTTP, hence the close and the
    // new connection. The SOCKS5 error is not kept: the HTTP attempt on the same port either
    // succeeds or sets `last`.
    boost::system::error_code ignored;
    socks->close(ignored);
    auto http = co_await connect_loopback(port);
    if (!http) {
      last = std::move(http.error());
      continue;
    }
    auto done = co_await http_connect(*http, host, target.port);
    if (done) co_return std::move(*http);
    last = std::move(done.error());
  }
  co_return fail(std::move(last));
}

}  // namespace velto
