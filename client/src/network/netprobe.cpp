/*
 * Works out how this host reaches a gateway entry and why it may fail to. Real connections go
 * through connect_direct, which tries each ordered address pinned to the physical interface first
 * and over the default route next. The host probe gathers raw findings concurrently in
 * probe_environment and tls_probe, then finish_probe turns them into four ordered hops, advice and
 * a rule text without any further network access. The interface index, its name and the ports set
 * aside are process-wide state behind locks. Error kinds, address texts and process names are
 * reduced to short codes that the later steps compare as strings.
 */
#include "network/netprobe.hpp"

#include <locale.h>
#include <net/if.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <wctype.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ssl.hpp>
#include <cerrno>
#include <charconv>
#include <deque>
#include <limits>
#include <mutex>

#include "network/localproxy.hpp"
#include "platform/net.hpp"
#include "util/net.hpp"
#include "util/process.hpp"
#include "util/process_wide.hpp"
#include "util/settings.hpp"
#include "util/sync.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

// Age at which physical_if_index starts a background refresh. The old value is still returned at
// that moment, so a caller can get an index older than 15 s.
constexpr Duration kIfFreshness = 15s;
// Kept below kProbeAttempt so that one probe can still fall back: a pinned attempt that uses up
// its 2.5 s leaves at most 0.5 s of the 3 s for the lookup and the default route.
constexpr Duration kBoundAttempt = 2500ms;
constexpr Duration kProbeAttempt = 3s;

bool is_fake_ipv4(const asio::ip::address& a) {
  if (!a.is_v4()) return false;
  auto b = a.to_v4().to_bytes();
  return b[0] == 198 && (b[1] == 18 || b[1] == 19);
}

// Addresses that only the routing table may reach: private, link-local, loopback
// and unspecified ones, where pinning to the physical interface makes no sense.
bool is_local_scope(const asio::ip::address& a) {
  if (is_loopback(a)) return true;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    // The mask 0xf0 keeps the high four bits of the second byte, so 172.16 to 172.31 match: 31 &
    // 0xf0 is 16, while 32 & 0xf0 is 32.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254) || a.to_v4().to_uint() == 0;
  }
  auto v6 = a.to_v6();
  auto b = v6.to_bytes();
  // The masks test prefixes that end inside a byte: 0xfe accepts first bytes fc and fd (unique
  // local, /7), and 0xc0 accepts second bytes 80 to bf after fe (link-local, /10).
  return v6.is_unspecified() || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

// Accepts a literal address without brackets and reports anything else, empty text included, as
// nullopt instead of throwing. Callers use it as the test for "is an address, not a name".
std::optional<asio::ip::address> parse_ip(std::string_view text) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

// Returns a view into the argument, so the caller's text must outlive it. Text without both
// brackets comes back unchanged.
std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// One part of a host name between dots: 1 to 63 characters with no hyphen at either end. The
// underscore is accepted too, although strict host name rules leave it out.
bool is_dns_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

// Runs blocking `f` on the blocking pool. Unlike on_blocking, the waiting task can
// be cancelled (a time limit passed) without waiting for `f` to return; a late
// result is dropped.
template <class F>
Task<std::invoke_result_t<F>> cancellable_blocking(F f) {
  using R = std::invoke_result_t<F>;
  // Owned jointly by the waiting task and the pool job through the shared_ptr. If the waiter is
  // cancelled, the job still has live memory to write its late result to, and the last owner frees
  // it.
  struct Shared {
    std::mutex mu;
    std::optional<R> value;
    Notify done;
  };
  auto shared = std::make_shared<Shared>();
  asio::post(Runtime::get().blocking_pool(), [shared, f = std::move(f)]() mutable {
    R r = f();
    {
      std::lock_guard lk(shared->mu);
      shared->value.emplace(std::move(r));
    }
    // The value is stored before this signal, so a waiter woken by it finds the result. The mutex
    // is released first, which lets the waiter take it at once.
    shared->done.notify();
  });
  co_await shared->done.wait();
  std::lock_guard lk(shared->mu);
  // A wait that ended without a stored result has nothing to return, so it ends as an aborted
  // operation.
  if (!shared->value) throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::move(*shared->value);
}

// Blocks the calling thread for as long as the system resolver takes; tasks go through
// resolve_host instead. The host must come without brackets, which getaddrinfo does not accept.
Result<std::vector<tcp::endpoint>> resolve_blocking(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a fixed socket type getaddrinfo may list the same address once for each type, and the
  // caller would then try it several times.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return fail(std::string(::gai_strerror(rc)), ErrorKind::Network);
  std::vector<tcp::endpoint> out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    tcp::endpoint ep;
    if (ai->ai_addrlen > ep.capacity()) continue;
    // Copying the raw socket address keeps the port that getaddrinfo filled in from the service
    // text, and the scope id of a link-local IPv6 address. The capacity check above must come
    // first, as the copy writes straight into the endpoint's storage.
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.resize(ai->ai_addrlen);
    out.push_back(ep);
  }
  ::freeaddrinfo(list);
  return out;
}

std::string endpoint_text(const tcp::endpoint& ep) {
  std::string a = ep.address().to_string();
  if (ep.address().is_v6()) a = "[" + a + "]";
  return a + ":" + std::to_string(ep.port());
}

// --- physical interface cache ---

struct IfCache {
  // Guards taken_at and value, and is held just for copying them, not across a co_await.
  // refresh_lock is the one held while a lookup runs.
  std::mutex mu;
  std::optional<Instant> taken_at;  // unset until the first lookup finished
  std::optional<unsigned> value;
  AsyncMutex refresh_lock;                   // one lookup at a time
  std::atomic<bool> refresh_running{false};  // a background refresh is under way
};

// Holds a single pair of interface index and name. It has no age: an entry counts as long as its
// index equals the current one, and a different index replaces it.
struct IfNameCache {
  std::mutex mu;
  std::optional<std::pair<unsigned, std::string>> entry;
};

}  // namespace

// --- gateway entries ---

std::string format_upstream(const Upstream& u) {
  std::string s = u.host + ":" + std::to_string(u.port);
  if (!u.ip.empty()) s += "@" + u.ip;
  return s;
}

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  auto value = parse_unsigned(text, 65535);
  if (!value || *value == 0) return std::nullopt;
  return std::uint16_t(*value);
}

// Strict form: exactly four decimal parts of 0 to 255, with no leading zeros, so "010" is refused
// rather than read as octal by some other parser. The longest valid text is 15 characters, four
// times three digits plus three dots.
bool is_dotted_ipv4(std::string_view text) {
  if (text.empty() || text.size() > 15) return false;
  int parts = 0;
  for (std::size_t pos = 0;; ++parts) {
    std::size_t dot = text.find('.', pos);
    std::string_view num = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (num.empty() || num.size() > 3 || !std::all_of(num.begin(), num.end(), ::isdigit)) return false;
    if (num.size() > 1 && num.front() == '0') return false;
    unsigned v = 0;
    std::from_chars(num.data(), num.data() + num.size(), v);
    if (v > 255) return false;
    // parts counts the dots passed so far, so the last number of a valid address is reached with
    // parts at 3. "1.2.3" arrives here with 2 and a fifth number with 4, and both are refused.
    if (dot == std::string_view::npos) return parts == 3;
    pos = dot + 1;
  }
}

// Parses from the right: first the part after the last '@', then the port after the last ':'. The
// tag must be a dotted IPv4 address, and a bad tag rejects the whole text instead of being
// ignored. The host itself is only checked for being non-empty, and a bracketed IPv6 host keeps
// its brackets, which resolve_host strips later.
std::optional<Upstream> parse_host_port_tag(std::string_view text) {
  text = trim_space(text);
  Upstream u;
  if (auto at = text.rfind('@'); at != std::string_view::npos) {
    std::string_view ip = text.substr(at + 1);
    if (!is_dotted_ipv4(ip)) return std::nullopt;
    u.ip = std::string(ip);
    text = text.substr(0, at);
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  auto port = parse_port_text(text.substr(colon + 1));
  if (!port) return std::nullopt;
  u.host = std::string(text.substr(0, colon));
  u.port = *port;
  return u;
}

// Accepts a literal address, a bracketed IPv6 address or a DNS name. Besides checking names before
// a lookup, it decides whether a host may enter the rule text in finish_probe, so loosening it
// also widens what ends up in that text.
bool is_host_text(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[')
    return host.back() == ']' && parse_ip(strip_brackets(host)).has_value() && parse_ip(strip_brackets(host))->is_v6();
  if (parse_ip(host)) return true;
  // One trailing dot marks a fully qualified name and is dropped before the length and label
  // checks. A lone "." becomes empty and is refused, and "a..b" fails on its empty label.
  if (host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  for (std::size_t pos = 0;;) {
    std::size_t dot = host.find('.', pos);
    if (!is_dns_label(host.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos)))
      return false;
    if (dot == std::string_view::npos) return true;
    pos = dot + 1;
  }
}

std::string_view connect_path_name(ConnectPath p) {
  switch (p) {
    case ConnectPath::Bound:
      return "bound";
    case ConnectPath::Default:
      return "default";
    case ConnectPath::Proxy:
      return "proxy";
  }
  return "default";
}

// --- error kinds ---

std::string_view io_error_kind(const Error& e) {
  if (e.kind() == ErrorKind::Lookup) return "dns";
  if (e.kind() == ErrorKind::Timeout) return "timeout";
  auto c = e.system_code();
  if (!c || (c.category() != std::generic_category() && c.category() != std::system_category())) return "other";
  switch (c.value()) {
    case EACCES:
    case EPERM:
      return "denied";
    case ECONNREFUSED:
      return "refused";
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
      return "reset";
    case ETIMEDOUT:
      return "timeout";
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH:
      return "unreachable";
    default:
      return "other";
  }
}

// Keeps the errno for errors from the operating system, so the cause can still be told apart
// later. Other categories have numbers of their own that would be misread as errno values, so only
// their message is kept.
Error net_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return Error::io_errno(ec.value());
  return Error(ec.message(), ErrorKind::Network);
}

Error timed_out_error() { return Error("timed out", ErrorKind::Timeout); }

// Cuts off fractions, so 1.9 ms gives 1. A negative span gives 0, since converting it to unsigned
// would produce a huge number.
std::uint64_t whole_ms(Duration d) {
  if (d < Duration::zero()) return 0;
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// --- physical interface ---

bool is_physical_if_name(std::string_view name) {
  return !name.starts_with("lo") && !platform::is_tunnel_interface(name);
}

// nullopt covers three cases: no primary interface, a primary interface that is a loopback or
// tunnel, and one that vanished before its index could be read, for which if_nametoindex returns
// 0. The calls block, so tasks run it through on_blocking.
std::optional<unsigned> read_physical_if() {
  auto name = platform::primary_interface_name();
  if (!name || !is_physical_if_name(*name)) return std::nullopt;
  unsigned idx = ::if_nametoindex(name->c_str());
  if (idx == 0) return std::nullopt;
  return idx;
}

// Always stores its outcome, a failed lookup included, so "no physical interface" is cached like
// an index and does not cause a new lookup on each call. It does not take refresh_lock itself;
// physical_if_index holds that lock around the call.
Task<std::optional<unsigned>> refresh_physical_if() {
  std::optional<unsigned> v;
  try {
    v = co_await on_blocking([] { return read_physical_if(); });
  } catch (const std::exception&) {
    v.reset();
  }
  auto& c = process_wide<IfCache>();
  std::lock_guard lk(c.mu);
  c.taken_at = project_now();
  c.value = v;
  co_return v;
}

// Waits for a lookup only until the first one has finished. After that it answers from the cache
// at once, even when the value is stale, and leaves the renewal to a background task.
Task<std::optional<unsigned>> physical_if_index() {
  auto& c = process_wide<IfCache>();
  std::optional<Instant> taken;
  std::optional<unsigned> value;
  {
    std::lock_guard lk(c.mu);
    taken = c.taken_at;
    value = c.value;
  }
  if (taken) {
    // The age is tested first, so a fresh read never sets the flag. exchange returns the earlier
    // value, so of several callers that see a stale value at the same time just one gets false and
    // starts the refresh.
    if (project_now() - *taken >= kIfFreshness && !c.refresh_running.exchange(true)) {
      // The lambda captures nothing because its closure is a temporary that is gone while the
      // coroutine may still run. The cache is therefore looked up again inside the body.
      spawn_task("physical-if refresh", []() -> Task<void> {
        auto& cache = process_wide<IfCache>();
        auto lock = co_await cache.refresh_lock.lock();
        co_await refresh_physical_if();
        cache.refresh_running = false;
      }());
    }
    co_return value;
  }
  auto lock = co_await c.refresh_lock.lock();
  {
    std::lock_guard lk(c.mu);
    // Callers that queued for the lock during the first lookup find its result here. Without this
    // second look each of them would repeat the lookup in turn.
    if (c.taken_at) co_return c.value;
  }
  co_return co_await refresh_physical_if();
}

Task<std::optional<std::string>> physical_if_name() {
  auto idx = co_await physical_if_index();
  if (!idx) co_return std::nullopt;
  auto& nc = process_wide<IfNameCache>();
  {
    std::lock_guard lk(nc.mu);
    // The name is reused only for the index it was read for, so a switch to another interface
    // leads to a new lookup. Failed lookups are not stored and are tried again on the next call.
    if (nc.entry && nc.entry->first == *idx) co_return nc.entry->second;
  }
  std::optional<std::string> name;
  try {
    name = co_await on_blocking([i = *idx]() -> std::optional<std::string> {
      char buf[IF_NAMESIZE + 1] = {};
      if (!::if_indextoname(i, buf) || !*buf) return std::nullopt;
      return utf8_lossy(buf);
    });
  } catch (const std::exception&) {
    name.reset();
  }
  if (!name) co_return std::nullopt;
  std::lock_guard lk(nc.mu);
  nc.entry.emplace(*idx, *name);
  co_return name;
}

// --- outbound connections ---

std::vector<CandidateAddress> order_candidates(const std::optional<tcp::endpoint>& literal,
                                               const std::vector<tcp::endpoint>& resolved) {
  // The configured address goes first and is marked as not fake without a check, so it may be
  // tried on the physical interface. A resolved copy of it is dropped, or a dead address would be
  // tried twice.
  std::vector<CandidateAddress> out;
  if (literal) out.push_back({*literal, false});
  std::vector<CandidateAddress> looked_up;
  for (const auto& ep : resolved) {
    if (literal && *literal == ep) continue;
    looked_up.push_back({ep, is_fake_ipv4(ep.address())});
  }
  // Sorts by the pair (fake, IPv6), with false before true: real IPv4, then real IPv6, then fake
  // IPv4. The sort is stable, so the resolver's own order stands within each group.
  std::stable_sort(looked_up.begin(), looked_up.end(), [](const CandidateAddress& a, const CandidateAddress& b) {
    return std::pair(a.fake, a.addr.address().is_v6()) < std::pair(b.fake, b.addr.address().is_v6());
  });
  out.insert(out.end(), looked_up.begin(), looked_up.end());
  return out;
}

// A fake address has meaning only to the proxy that invented it, so pinning it past the tunnel
// could not reach the gateway. Local addresses are left to the routing table as well.
bool prefers_bound_route(const CandidateAddress& c) { return !c.fake && !is_local_scope(c.addr.address()); }

Task<Result<std::vector<tcp::endpoint>>> resolve_host(std::string host, std::uint16_t port) {
  // Copies the name out of the coroutine's own parameter, because the blocking job may still run
  // after this task was cancelled and its frame destroyed.
  std::string name(strip_brackets(host));
  co_return co_await cancellable_blocking([name, port] { return resolve_blocking(name, port); });
}

// Has no time limit of its own, so callers that need one wrap it in timeout_connect. async_connect
// opens the socket itself, which is why there is no open call here.
Task<Result<tcp::socket>> connect_default(tcp::endpoint addr) {
  tcp::socket s(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await s.async_connect(addr, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(net_error(ec));
  co_return std::move(s);
}

Task<Result<tcp::socket>> connect_bound(tcp::endpoint addr, unsigned index) {
  tcp::socket s(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // The socket must exist before it can be pinned, and must be pinned before it connects, because
  // the route is chosen at connect time. That is why it is opened by hand here, with the family of
  // the target address.
  s.open(addr.protocol(), ec);
  if (ec) co_return fail(net_error(ec));
  if (auto pinned = platform::bind_socket_to_interface(s.native_handle(), addr.protocol().family(), index); !pinned)
    co_return fail(std::move(pinned.error()));
  co_await s.async_connect(addr, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(net_error(ec));
  co_return std::move(s);
}

// Tries the candidates one after another, each pinned first where that applies and then over the
// default route, and returns the first stream with the path it took. Only the pinned attempts and
// the loopback check are special; the default attempts have no limit here, so a caller such as
// probe_upstreams sets one for the whole call. The trace may be empty.
Task<Result<Connected>> connect_direct(Upstream up, std::uint16_t own_port, ConnectTrace trace) {
  auto note = [&](const std::string& line) {
    if (trace) trace(line);
  };
  std::optional<tcp::endpoint> literal;
  if (auto ip = parse_ip(up.ip)) literal = tcp::endpoint(*ip, up.port);
  std::vector<tcp::endpoint> resolved;
  auto looked_up = co_await resolve_host(up.host, up.port);
  if (looked_up) {
    resolved = std::move(*looked_up);
  } else {
    note("lookup of " + up.host + " failed: " + looked_up.error().full_text());
    // A failed lookup ends the attempt only when there is no literal address to fall back on. With
    // one, the connection can still succeed while DNS is down.
    if (!literal) co_return fail("dns lookup failed", ErrorKind::Lookup);
  }
  auto candidates = order_candidates(literal, resolved);
  std::optional<Error> last;
  for (const auto& c : candidates) {
    const auto addr = c.addr.address();
    // Connecting to our own listening port would make the program relay to itself, with each
    // accepted connection opening the next one.
    if (is_loopback(addr) && c.addr.port() == own_port) {
      note("skip " + endpoint_text(c.addr) + " (own port)");
      continue;
    }
    if (prefers_bound_route(c)) {
      if (auto idx = co_await physical_if_index()) {
        auto bound = co_await timeout_connect(kBoundAttempt, connect_bound(c.addr, *idx));
        if (bound) {
          note("connected " + endpoint_text(c.addr) + " bound");
          co_return Connected{std::move(*bound), ConnectPath::Bound};
        }
        note("bound " + endpoint_text(c.addr) + " failed: " + bound.error().full_text());
      } else {
        note("no physical interface for " + endpoint_text(c.addr));
      }
    }
    auto plain = co_await connect_default(c.addr);
    if (plain) {
      note("connected " + endpoint_text(c.addr) + " default");
      co_return Connected{std::move(*plain), ConnectPath::Default};
    }
    note("default " + endpoint_text(c.addr) + " failed: " + plain.error().full_text());
    // Holds the error of the latest default-route attempt; failures of the pinned attempts reach
    // the trace alone. It stays unset when the candidate list is empty or each entry was skipped,
    // which leads to the "no usable address" error below.
    last = std::move(plain.error());
  }
  if (last) co_return fail(std::move(*last));
  co_return fail("no usable address", ErrorKind::Network);
}

Task<std::optional<Duration>> probe_upstreams(std::vector<Upstream> upstreams, Duration budget,
                                              std::uint16_t own_port) {
  // One deadline is shared by all entries. With a budget of 5 s, a first entry that uses its full
  // 3 s leaves 2 s for the second, and a third is not tried if that runs out as well.
  const Instant deadline = project_now() + budget;
  for (auto& up : upstreams) {
    Duration remaining = std::max(Duration::zero(), deadline - project_now());
    if (remaining == Duration::zero()) co_return std::nullopt;
    Instant start = project_now();
    auto r = co_await timeout_connect(std::min(kProbeAttempt, remaining), connect_direct(std::move(up), own_port));
    // start was taken for this entry alone, so the result is its own connect time, lookup
    // included, without the time lost on earlier entries.
    if (r) co_return project_now() - start;
  }
  co_return std::nullopt;
}

// Names the tunnel interface that traffic to the host would take, or nullopt when the route is not
// a tunnel or the host is invalid or does not resolve. Port 0 is enough for the lookup, as only
// the address is used, and an IPv4 answer is preferred over IPv6.
Task<std::optional<std::string>> tun_route_interface(std::string host) {
  if (!is_host_text(host)) co_return std::nullopt;
  std::string addr(strip_brackets(host));
  if (!parse_ip(addr)) {
    auto r = co_await resolve_host(addr, 0);
    if (!r || r->empty()) co_return std::nullopt;
    auto v4 = std::find_if(r->begin(), r->end(), [](const tcp::endpoint& e) { return e.address().is_v4(); });
    addr = (v4 != r->end() ? *v4 : r->front()).address().to_string();
  }
  auto name = co_await platform::route_interface(addr);
  if (!name || !platform::is_tunnel_interface(*name)) co_return std::nullopt;
  co_return name;
}

Task<std::optional<TunProxy>> detect_tun_proxy_app(std::string host) {
  auto tunnel = co_await tun_route_interface(std::move(host));
  if (!tunnel) co_return std::nullopt;
  const std::string app = known_proxy_app(co_await list_process_names());
  // When no known program is running, the tunnel's own interface name takes the place of the
  // program name, so the result has something to show either way.
  co_return TunProxy{*tunnel, app.empty() ? *tunnel : std::string(proxy_app_name(app))};
}

// Returns the first resolved address that can be opened, bound and listened on. The lookup blocks
// the calling thread. With port 0 the system chooses a free port, which listener_port then reads
// back.
Result<tcp::acceptor> bind_listener(const std::string& host, std::uint16_t port) {
  auto addrs = resolve_blocking(std::string(strip_brackets(host)), port);
  if (!addrs) return fail(std::move(addrs.error()));
  if (addrs->empty()) return fail("could not resolve to any addresses", ErrorKind::Network);
  Error last;
  for (const auto& ep : *addrs) {
    tcp::acceptor a(runtime_executor());
    boost::system::error_code ec;
    a.open(ep.protocol(), ec);
    // Each step runs only if the one before left ec clear, so ec ends up holding the first failure
    // for this address. A failed acceptor closes at the end of the loop body before the next
    // address is tried.
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(128, ec);
    if (!ec) return a;
    last = net_error(ec);
  }
  return fail(std::move(last));
}

// --- Local ports for other programs ---

namespace {

constexpr std::chrono::seconds kPortAside{30};
// The system hands out a just-closed port again only now and then; this many
// listeners held at once end any run of such ports.
constexpr int kFreePortTries = 64;

// Real time, not the project's clock: the wait is for another program to bind.
using RealClock = std::chrono::steady_clock;

// The ports handed out lately, in two views: until answers whether a port is still aside, and
// order lets expired entries be dropped from the front without scanning the map. Both are changed
// under the same lock.
struct PortsAside {
  struct Set {
    std::map<std::uint16_t, RealClock::time_point> until;
    std::deque<std::pair<RealClock::time_point, std::uint16_t>> order;  // oldest first

    void drop_expired(RealClock::time_point now) {
      while (!order.empty() && order.front().first <= now) {
        auto [when, port] = order.front();
        order.pop_front();
        // A port set aside twice has two entries in order but one in until. Set at 0 s and again
        // at 10 s, its first entry expires at 30 s, differs from the stored 40 s and is dropped
        // without releasing the port early.
        if (auto it = until.find(port); it != until.end() && it->second == when) until.erase(it);
      }
    }
  };
  Guarded<Set> set;
};

bool port_is_aside(std::uint16_t port) {
  auto set = process_wide<PortsAside>().set.lock();
  set->drop_expired(RealClock::now());
  return set->until.contains(port);
}

Result<std::uint16_t> listener_port(const tcp::acceptor& listener) {
  boost::system::error_code ec;
  auto at = listener.local_endpoint(ec);
  if (ec) return fail(net_error(ec));
  return at.port();
}

}  // namespace

// Setting the same port aside again starts its 30 s over. Expired entries are cleared here too, so
// the set does not grow with old ports while no one asks about them.
void set_port_aside(std::uint16_t port) {
  const auto now = RealClock::now();
  auto set = process_wide<PortsAside>().set.lock();
  set->drop_expired(now);
  set->until[port] = now + kPortAside;
  set->order.emplace_back(now + kPortAside, port);
}

// Returns a listener that is already bound, so the port cannot go to someone else before the
// caller uses it. Ports in besides or set aside are passed over.
Result<tcp::acceptor> listen_on_free_port(const std::vector<std::uint16_t>& besides) {
  std::vector<tcp::acceptor> held;  // closed on return, once the answer is bound
  for (int i = 0; i < kFreePortTries; ++i) {
    auto listener = bind_listener("127.0.0.1", 0);
    if (!listener) return fail(std::move(listener.error()));
    auto port = listener_port(*listener);
    if (!port) return fail(std::move(port.error()));
    if (std::ranges::find(besides, *port) == besides.end() && !port_is_aside(*port)) return std::move(*listener);
    // A rejected listener stays open during the search, which keeps the system from offering the
    // same port again in the next round. All of them close on return.
    held.push_back(std::move(*listener));
  }
  return fail("no free local port left beside the ones set aside", ErrorKind::Network);
}

// Gives out just the number: the listener closes on return so that another program can bind the
// port. For the next 30 s listen_on_free_port will not choose it, which gives that program time to
// do so.
Result<std::uint16_t> pick_free_port(const std::vector<std::uint16_t>& besides) {
  auto listener = listen_on_free_port(besides);
  if (!listener) return fail(std::move(listener.error()));
  auto port = listener_port(*listener);
  if (!port) return fail(std::move(port.error()));
  set_port_aside(*port);
  return port;
}

bool take_port_if_free(std::uint16_t port) {
  // The test listener is a temporary that closes once the condition has been evaluated, so the
  // port is free again when true is returned. Port 0 is refused first, because binding it would
  // succeed on some arbitrary port.
  if (port == 0 || !bind_listener("127.0.0.1", port)) return false;
  set_port_aside(port);
  return true;
}

// --- The host network probe ---

namespace {

constexpr Duration kProbeDnsLimit = 3s;
constexpr Duration kProbeConnectLimit = 3s;
// Short because, with nothing capturing traffic, the test address does not answer and the attempt
// is likely to last for the whole limit. It runs beside the 3 s connects and so does not lengthen
// the probe.
constexpr Duration kInterceptLimit = 500ms;
constexpr Duration kTlsLimit = 4s;
constexpr Duration kProxyPortLimit = 300ms;
// Caps the ports reported, not those probed: all 14 table entries are tried, and the first 8 open
// ones in table order are kept.
constexpr std::size_t kMaxProxyPorts = 8;

// The address the interception test connects to: a documentation address that no
// real host answers, so a connection that succeeds was taken by a capturing proxy.
std::optional<tcp::endpoint> intercept_endpoint() {
  auto text = outside_address_setting("VELTO_TEST_INTERCEPT_TARGET", VELTO_INTERCEPT_TARGET);
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  auto ip = parse_ip(strip_brackets(std::string_view(text).substr(0, colon)));
  auto port = parse_port_text(std::string_view(text).substr(colon + 1));
  if (!ip || !port) return std::nullopt;
  return tcp::endpoint(*ip, *port);
}

ProbeOutcome failed_outcome(std::string kind) { return ProbeOutcome{std::nullopt, std::move(kind)}; }

// The result slot of one concurrent attempt. tried stays false when nothing() ran in its place,
// which tells "not attempted" apart from "failed"; stream is set only on success.
struct TimedConnect {
  bool tried = false;
  std::optional<tcp::socket> stream;
  ProbeOutcome outcome;
};

// Writes its result through the reference, so out must outlive the task; tls_probe keeps the four
// slots as locals across the joint wait. The measured time starts when the task first runs, not
// when it is created.
Task<void> timed_connect(TimedConnect& out, Duration limit, Task<Result<tcp::socket>> op) {
  out.tried = true;
  const Instant start = project_now();
  auto r = co_await timeout_connect(limit, std::move(op));
  if (r) {
    out.outcome.ms = probe_ms(project_now() - start);
    out.stream.emplace(std::move(*r));
  } else {
    out.outcome = failed_outcome(std::string(io_error_kind(r.error())));
  }
}

// Fills the place of an attempt that does not apply, so both sides of each ?: in tls_probe have
// the same task type and the joint wait always has four operands.
Task<void> nothing() { co_return; }

// Separates a cut connection from a refused certificate. An error from the TLS library counts as
// "cert" only when the stored verify result is bad; other protocol failures, such as no common
// version, give "other".
std::string_view tls_error_kind(const boost::system::error_code& ec, SSL* ssl) {
  namespace err = asio::error;
  if (ec == asio::ssl::error::stream_truncated || ec == err::eof || ec == err::connection_reset ||
      ec == err::connection_aborted || ec == err::broken_pipe)
    return "reset";
  if (ec.category() == asio::error::get_ssl_category())
    return SSL_get_verify_result(ssl) != X509_V_OK ? "cert" : "other";
  if (ec == err::timed_out) return "timeout";
  return "other";
}

// The TLS client handshake on `sock` for `name`, checked against the trust anchors
// (the system store; the test CA in test builds). The connection is closed after.
Task<ProbeOutcome> tls_handshake(tcp::socket sock, std::string name) {
  namespace ssl = asio::ssl;
  ssl::context ctx(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  if (auto anchors = build_setting("VELTO_TEST_CA_FILE", ""); !anchors.empty())
    ctx.load_verify_file(anchors, ec);
  else
    ctx.set_default_verify_paths(ec);
  ctx.set_verify_mode(ssl::verify_peer);
  ssl::stream<tcp::socket> s(std::move(sock), ctx);
  SSL* h = s.native_handle();
  // An address is matched against the IP entries of the certificate and sends no server name,
  // since that TLS extension carries only DNS names. For a name both calls are needed: the first
  // tells the server which certificate to send, the second makes verification check the name.
  if (parse_ip(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h), name.c_str());
  } else {
    SSL_set_tlsext_host_name(h, name.c_str());
    SSL_set1_host(h, name.c_str());
  }
  const Instant start = project_now();
  boost::system::error_code hs;
  bool timed_out = false;
  // The limit closes the socket itself, so the handshake ends at once whatever
  // state the TLS layer is in.
  auto handshake = [&]() -> Task<void> {
    co_await s.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, hs));
  };
  auto limit = [&]() -> Task<void> {
    co_await sleep_for(kTlsLimit);
    timed_out = true;
    boost::system::error_code ignored;
    s.lowest_layer().close(ignored);
  };
  {
    using namespace asio::experimental::awaitable_operators;
    // The || operator ends the wait with whichever finishes first and cancels the other, so a
    // finished handshake also stops the timer.
    co_await (handshake() || limit());
  }
  const Duration took = project_now() - start;
  s.lowest_layer().close(ec);
  // Checked before hs, because closing the socket on the limit makes the handshake fail too, and
  // that error would otherwise hide the real reason.
  if (timed_out) co_return failed_outcome("timeout");
  if (hs) co_return failed_outcome(std::string(tls_error_kind(hs, h)));
  co_return ProbeOutcome{probe_ms(took), ""};
}

Task<bool> resolves_to_fake_ip(std::string host) {
  if (host.empty() || parse_ip(strip_brackets(host)) || !is_host_text(host)) co_return false;
  auto r = co_await with_timeout(resolve_host(host, 443), kProbeDnsLimit);
  if (!r || !*r) co_return false;
  // A single fake answer is enough here, as it shows that a proxy is rewriting DNS. tls_probe asks
  // something else and reports "fake_ip" only when all answers are fake.
  co_return std::any_of((*r)->begin(), (*r)->end(), [](const tcp::endpoint& e) { return is_fake_ipv4(e.address()); });
}

Task<ProxyEnv> probe_environment(std::optional<std::string> tun, std::string api_host) {
  ProxyEnv env;
  env.tun = tun.value_or("");
  // The captures live in the closure object and not in the coroutine, so each lambda is a named
  // local that stays alive until the joint wait below is over. Each one writes its own fields of
  // env.
  auto scan = [&]() -> Task<void> { env.app = known_proxy_app(co_await list_process_names()); };
  auto system = [&]() -> Task<void> {
    auto text = co_await platform::system_proxy_text();
    env.sys_proxy = text ? system_proxy_kind(parse_scutil_dict(*text)) : "none";
  };
  auto ports = [&]() -> Task<void> {
    std::vector<std::uint16_t> table(LOCAL_PROXY_PORTS.begin(), LOCAL_PROXY_PORTS.end());
    auto open = co_await probe_loopback_ports(table, kProxyPortLimit);
    for (std::size_t i = 0; i < table.size() && env.ports.size() < kMaxProxyPorts; ++i)
      if (open[i]) env.ports.push_back(table[i]);
  };
  auto fake = [&]() -> Task<void> { env.fake_ip = co_await resolves_to_fake_ip(api_host); };
  {
    using namespace asio::experimental::awaitable_operators;
    co_await (scan() && system() && ports() && fake());
  }
  co_return env;
}

bool has_local_proxy(const ProxyEnv& env) {
  return !env.app.empty() || !env.tun.empty() || env.fake_ip || env.sys_proxy == "local" || !env.ports.empty();
}

// Translates the lookup status of tls_probe. An empty status means there was no usable target,
// "skip" means the host already was an address, and a fake answer is a warning because the
// connection may still work through the proxy.
ProbeHop dns_hop(const GatewayProbe& g) {
  if (g.dns_status.empty()) return {"dns", "skip", "no_gateway", std::nullopt};
  if (g.dns_status == "skip") return {"dns", "skip", "ip", std::nullopt};
  if (g.dns_status == "fake_ip") return {"dns", "warn", "fake_ip", g.dns_ms};
  if (g.dns_status == "ok") return {"dns", "ok", "ok", g.dns_ms};
  return {"dns", "fail", "fail", g.dns_ms};
}

ProbeHop tcp_hop(const GatewayProbe& g) {
  if (g.dns_status == "fail") return {"tcp", "skip", "no_target", std::nullopt};
  // When a physical interface exists, the pinned attempt decides. If it fails while the default
  // route works, the result is "default_only": the gateway is reachable only the way a tunnel or
  // proxy may carry it. If both fail, the pinned error is the one reported.
  if (g.bound_tried) {
    if (g.bound.ok())
      return g.intercept_bound ? ProbeHop{"tcp", "warn", "intercepted", g.bound.ms}
                               : ProbeHop{"tcp", "ok", "direct", g.bound.ms};
    if (g.direct.ok()) return {"tcp", "warn", "default_only", g.direct.ms};
    return {"tcp", "fail", g.bound.kind, std::nullopt};
  }
  if (!g.direct_tried) return {"tcp", "skip", "no_target", std::nullopt};
  // Reached only without a physical interface, so the default route is the sole evidence and
  // success is coded "ok" rather than "direct".
  if (g.direct.ok())
    return g.intercept_default ? ProbeHop{"tcp", "warn", "intercepted", g.direct.ms}
                               : ProbeHop{"tcp", "ok", "ok", g.direct.ms};
  return {"tcp", "fail", g.direct.kind, std::nullopt};
}

ProbeHop tls_hop(const GatewayProbe& g, const ProbeHop& tcp) {
  // A warning still means that a connection was made, so the TLS result counts after "warn" as
  // well as after "ok".
  if (tcp.level != "ok" && tcp.level != "warn") return {"tls", "skip", "no_tcp", std::nullopt};
  if (!g.tls_tried) return {"tls", "skip", "no_sni", std::nullopt};
  if (g.tls.ok()) return {"tls", "ok", "ok", g.tls.ms};
  return {"tls", "fail", g.tls.kind, std::nullopt};
}

// Judges the exit from the reported VPN state alone, with no connection of its own, so the hop
// never has a time. Unknown or empty states become "no_report" and are not treated as failures.
ProbeHop exit_hop(std::string_view vpn) {
  if (vpn == "vm_off") return {"exit", "skip", "vm_off", std::nullopt};
  if (vpn == "failed" || vpn == "down") return {"exit", "fail", "failed", std::nullopt};
  if (vpn == "gateway_unreachable" || vpn == "exit_unreachable")
    return {"exit", "fail", std::string(vpn), std::nullopt};
  if (vpn == "up") return {"exit", "ok", "up", std::nullopt};
  if (vpn == "connecting") return {"exit", "warn", "connecting", std::nullopt};
  return {"exit", "skip", "no_report", std::nullopt};
}

// Reads hops by position, so the order built in finish_probe (dns, tcp, tls, exit) must stay as it
// is. The tests go from specific to general: a fake address first, then a captured connection,
// then a failure beside a local proxy, and last the plain cause of the stuck hop.
std::string probe_advice(const GatewayProbe& g, const ProxyEnv& env, const std::string& stuck,
                         const std::vector<ProbeHop>& hops) {
  const std::string& tcp = hops[1].code;
  const bool tcp_captured = tcp == "intercepted" || tcp == "default_only";
  // A fake address alone calls for no action while everything works. It leads to advice only when
  // some hop failed or the TCP connection was captured.
  if (g.dns_status == "fake_ip") return !stuck.empty() || tcp_captured ? "fake_ip_filter" : "";
  // Applies even with nothing stuck: "default_only" is a warning, so a working connection that
  // avoids the physical interface still gets the rule advice.
  if (tcp_captured) return "proxy_rule";
  if (!stuck.empty() && has_local_proxy(env)) return stuck == "dns" ? "check_network" : "proxy_rule";
  if (stuck == "dns" || stuck == "tcp") return "check_network";
  if (stuck == "tls") return "blocked";
  if (stuck == "exit") {
    if (hops[3].code == "gateway_unreachable") return "check_network";
    if (hops[3].code == "exit_unreachable") return "exit_down";
    return "reconnect";
  }
  return "";
}

std::string probe_rule_kind(const ProxyEnv& env) {
  const std::string& app = env.app;
  if (app == "flclash" || app == "mihomo" || app == "clash_verge" || app == "clash" || app == "stash") return "clash";
  if (app == "singbox" || app == "nekoray" || app == "hiddify") return "singbox";
  if (app == "v2rayn") return "v2rayn";
  if (app == "surge" || app == "shadowrocket") return "surge";
  // Reached when no program was found or it has no rule form of its own. The tunnel's interface
  // name then serves as a hint, and "generic" is the result when that says nothing either.
  const std::string tun = ascii_lower(env.tun);
  if (tun.find("clash") != std::string::npos || tun.find("meta") != std::string::npos ||
      tun.find("mihomo") != std::string::npos)
    return "clash";
  if (tun.find("sing") != std::string::npos) return "singbox";
  return "generic";
}

// A JSON string literal of `text`, for the snippets the user pastes into another
// program's JSON configuration.
std::string json_text(const std::string& text) { return nlohmann::json(text).dump(); }

// Builds the text that sends the gateway past the proxy, in the form its kind understands. An
// empty cidr or domain drops its own lines: for "clash" with a domain, no cidr and fake_ip set,
// the result has a rules section with one DOMAIN line and a dns section, but no tun section.
std::string rule_snippet(std::string_view kind, const std::string& cidr, const std::string& domain, bool fake_ip) {
  std::string out;
  auto joined = [](const std::vector<std::string>& parts) {
    std::string s;
    for (const auto& p : parts) s += (s.empty() ? "" : ", ") + p;
    return s;
  };
  if (kind == "clash") {
    out = "rules:\n";
    // no-resolve keeps this address rule from causing a DNS lookup for connections that were made
    // by name.
    if (!cidr.empty()) out += "  - IP-CIDR," + cidr + ",DIRECT,no-resolve\n";
    if (!domain.empty()) out += "  - DOMAIN," + domain + ",DIRECT\n";
    if (!cidr.empty()) out += "tun:\n  route-exclude-address:\n    - " + cidr + "\n";
    if (fake_ip && !domain.empty()) out += "dns:\n  fake-ip-filter:\n    - " + domain + "\n";
  } else if (kind == "surge") {
    if (!cidr.empty()) out += "IP-CIDR," + cidr + ",DIRECT,no-resolve\n";
    if (!domain.empty()) out += "DOMAIN," + domain + ",DIRECT\n";
  } else if (kind == "singbox") {
    std::vector<std::string> parts;
    if (!cidr.empty()) parts.push_back("\"ip_cidr\": [" + json_text(cidr) + "]");
    if (!domain.empty()) parts.push_back("\"domain\": [" + json_text(domain) + "]");
    out = "{ " + joined(parts) + ", \"outbound\": \"direct\" }\n";
    if (!cidr.empty()) out += "\"route_exclude_address\": [" + json_text(cidr) + "]\n";
  } else if (kind == "v2rayn") {
    std::vector<std::string> parts;
    if (!cidr.empty()) parts.push_back("\"ip\": [" + json_text(cidr) + "]");
    // The "full:" prefix asks for an exact match of the name; without it the text would match as
    // part of other names too.
    if (!domain.empty()) parts.push_back("\"domain\": [" + json_text("full:" + domain) + "]");
    out = "{ \"outboundTag\": \"direct\", " + joined(parts) + " }\n";
  } else {
    if (!cidr.empty()) out += cidr + "\n";
    if (!domain.empty()) out += domain + "\n";
  }
  return out;
}

nlohmann::ordered_json ms_json(const std::optional<std::uint32_t>& ms) {
  return ms ? nlohmann::ordered_json(*ms) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Stops at the largest 32-bit value, about 49.7 days, instead of wrapping round to a small and
// believable number.
std::uint32_t probe_ms(Duration d) {
  return std::uint32_t(std::min<std::uint64_t>(whole_ms(d), std::numeric_limits<std::uint32_t>::max()));
}

// Sums up the settings in one word. One enabled kind that points at this machine makes the result
// "local" even if the others are remote, and an automatic configuration script counts only when no
// fixed proxy is enabled.
std::string system_proxy_kind(const std::map<std::string, std::string>& settings) {
  auto value = [&](const std::string& key) -> std::optional<std::string_view> {
    auto it = settings.find(key);
    if (it == settings.end()) return std::nullopt;
    return std::string_view(it->second);
  };
  bool any_enabled = false, any_local = false;
  for (std::string kind : {"HTTP", "HTTPS", "SOCKS"}) {
    // A missing key compares unequal to "1", so an absent kind counts as disabled. An enabled kind
    // without an address still counts as enabled and leads to "remote" unless another kind is
    // local.
    if (value(kind + "Enable") != "1") continue;
    any_enabled = true;
    auto proxy = value(kind + "Proxy");
    if (!proxy) continue;
    std::string_view v = trim_space(*proxy);
    for (std::string_view scheme : {"http://", "https://", "socks5://", "socks://"})
      while (v.starts_with(scheme)) v.remove_prefix(scheme.size());
    std::string_view host;
    if (v.starts_with('[')) {
      // For "[::1]:1080" the closing bracket is at index 4, so 3 characters from index 1 give
      // "::1". Cutting at the first colon, as for names, would leave only "[".
      host = v.substr(1, v.find(']') == std::string_view::npos ? std::string_view::npos : v.find(']') - 1);
    } else {
      host = v.substr(0, v.find(':'));
    }
    if (host == "::1" || host == "127.0.0.1" || host == "localhost" || host.starts_with("127.")) any_local = true;
  }
  if (any_enabled) return any_local ? "local" : "remote";
  return value("ProxyAutoConfigEnable") == "1" ? "pac" : "none";
}

// Works on the collected findings alone, so the same input gives the same verdict. env is changed
// before it is used: a fake gateway answer sets fake_ip, which has_local_proxy and the rule text
// then take into account.
NetProbe finish_probe(ProxyEnv env, const GatewayProbe& g, const std::optional<ProbeTarget>& target) {
  NetProbe p;
  if (g.dns_status == "fake_ip") env.fake_ip = true;
  p.hops.push_back(dns_hop(g));
  p.hops.push_back(tcp_hop(g));
  p.hops.push_back(tls_hop(g, p.hops[1]));
  p.hops.push_back(exit_hop(g.vpn));
  // Only the first failure is named. Hops after it are often skipped or fail as a consequence, so
  // they would point away from the cause.
  for (const auto& hop : p.hops) {
    if (hop.level == "fail") {
      p.stuck = hop.id;
      break;
    }
  }
  p.advice = probe_advice(g, env, p.stuck, p.hops);
  p.rule_kind = probe_rule_kind(env);
  // The rule text is given when the advice calls for it, and also whenever a local proxy was
  // found, even if nothing is wrong at the moment.
  if (p.advice == "proxy_rule" || p.advice == "fake_ip_filter" || has_local_proxy(env)) {
    std::string cidr =
        g.gateway_ip.empty() ? "" : g.gateway_ip + (g.gateway_ip.find(':') != std::string::npos ? "/128" : "/32");
    // The host comes from the service: it enters text pasted into another program's
    // configuration only when it is a plain name.
    std::string domain = g.dns_kind == "domain" && target && is_host_text(target->host) ? target->host : "";
    p.rule = rule_snippet(p.rule_kind, cidr, domain, env.fake_ip);
  }
  // Falls back to the host name when no real address is known, which includes the case where all
  // answers were fake.
  p.gw = !g.gateway_ip.empty() ? g.gateway_ip : target ? target->host : "";
  p.gw_kind = g.dns_kind;
  p.proxy = std::move(env);
  return p;
}

// Collects the raw findings for one gateway: address, lookup, connections over both routes, the
// interception test and the TLS handshake. Without a usable target only the VPN state is filled
// in, and after a failed lookup no connection is tried.
Task<GatewayProbe> tls_probe(std::string vpn, std::optional<ProbeTarget> target) {
  GatewayProbe g;
  g.vpn = std::move(vpn);
  if (!target || target->host.empty() || target->port == 0) co_return g;
  tcp::endpoint addr;
  if (auto ip = parse_ip(strip_brackets(target->host))) {
    g.dns_kind = "ip";
    g.dns_status = "skip";
    addr = tcp::endpoint(*ip, target->port);
  } else {
    g.dns_kind = "domain";
    const Instant start = project_now();
    std::optional<Result<std::vector<tcp::endpoint>>> answers;
    if (is_host_text(target->host))
      answers = co_await with_timeout(resolve_host(target->host, target->port), kProbeDnsLimit);
    g.dns_ms = probe_ms(project_now() - start);
    // Three layers can be empty: the optional after a timeout or an invalid name, the result after
    // a resolver error, and the list itself. They must be tested in this order, as each test looks
    // inside the one before.
    if (!answers || !*answers || (*answers)->empty()) {
      g.dns_status = "fail";
      co_return g;
    }
    auto list = std::move(**answers);
    // Moves IPv4 answers to the front and keeps the resolver's order otherwise, so the address
    // picked below is the first real IPv4 one if there is any, then a real IPv6 one, and a fake
    // one as the last resort.
    std::stable_sort(list.begin(), list.end(), [](const tcp::endpoint& a, const tcp::endpoint& b) {
      return a.address().is_v4() && !b.address().is_v4();
    });
    const bool all_fake =
        std::all_of(list.begin(), list.end(), [](const tcp::endpoint& e) { return is_fake_ipv4(e.address()); });
    g.dns_status = all_fake ? "fake_ip" : "ok";
    auto real =
        std::find_if(list.begin(), list.end(), [](const tcp::endpoint& e) { return !is_fake_ipv4(e.address()); });
    addr = real != list.end() ? *real : list.front();
  }
  // Left empty for a fake address, which would be useless in a rule or on display; finish_probe
  // then works with the host name.
  if (!is_fake_ipv4(addr.address())) g.gateway_ip = addr.address().to_string();

  // Looked up before the joint wait because two of the four attempts need it. Without an index
  // they are replaced by nothing(), which leaves bound_tried false.
  const auto idx = co_await physical_if_index();
  const auto intercept = intercept_endpoint();
  TimedConnect bound, direct, icpt_default, icpt_bound;
  {
    using namespace asio::experimental::awaitable_operators;
    co_await (
        (idx ? timed_connect(bound, kProbeConnectLimit, connect_bound(addr, *idx)) : nothing()) &&
        timed_connect(direct, kProbeConnectLimit, connect_default(addr)) &&
        (intercept ? timed_connect(icpt_default, kInterceptLimit, connect_default(*intercept)) : nothing()) &&
        (intercept && idx ? timed_connect(icpt_bound, kInterceptLimit, connect_bound(*intercept, *idx)) : nothing()));
  }
  g.bound_tried = bound.tried;
  g.bound = bound.outcome;
  g.direct_tried = direct.tried;
  g.direct = direct.outcome;
  g.intercept_default = icpt_default.stream.has_value();
  g.intercept_bound = icpt_bound.stream.has_value();

  std::optional<tcp::socket> stream;
  // The pinned connection is preferred for the TLS test because it avoids the tunnel, so the
  // handshake shows what the physical network itself does to it.
  if (bound.stream) {
    stream = std::move(bound.stream);
  } else if (direct.stream) {
    stream = std::move(direct.stream);
  }
  boost::system::error_code ignored;
  // Closes the connections not used for TLS. The optional whose socket was moved out is still
  // engaged, but the socket in it is in a freshly constructed state, so closing it does not touch
  // the stream now held above.
  for (auto* left : {&bound.stream, &direct.stream, &icpt_default.stream, &icpt_bound.stream})
    if (*left) (*left)->close(ignored);
  const std::string sni(trim_space(target->sni));
  if (stream && !sni.empty()) {
    // Set before the name is checked, so a malformed server name shows up as a failed TLS hop with
    // the code "other", while an empty one leaves the hop skipped as "no_sni".
    g.tls_tried = true;
    g.tls = is_host_text(sni) ? co_await tls_handshake(std::move(*stream), std::string(strip_brackets(sni)))
                              : failed_outcome("other");
  }
  co_return g;
}

Task<NetProbe> probe_host_network(std::string vpn, std::optional<ProbeTarget> target, std::optional<std::string> tun,
                                  std::string api_host) {
  ProxyEnv env;
  GatewayProbe g;
  auto environment = [&]() -> Task<void> { env = co_await probe_environment(tun, api_host); };
  auto gateway = [&]() -> Task<void> { g = co_await tls_probe(vpn, target); };
  {
    using namespace asio::experimental::awaitable_operators;
    // Both halves run at once and each fills its own variable, so the probe takes about as long as
    // the slower one. finish_probe needs both and therefore runs after the wait.
    co_await (environment() && gateway());
  }
  co_return finish_probe(std::move(env), g, target);
}

// The ordered type keeps the keys in the order written here instead of sorting them. A hop without
// a measured time gets "ms": null rather than losing the key.
nlohmann::ordered_json net_probe_json(const NetProbe& p) {
  using nlohmann::ordered_json;
  ordered_json hops = ordered_json::array();
  for (const auto& h : p.hops)
    hops.push_back(ordered_json{{"id", h.id}, {"level", h.level}, {"code", h.code}, {"ms", ms_json(h.ms)}});
  return ordered_json{{"proxy",
                       {{"app", p.proxy.app},
                        {"tun", p.proxy.tun},
                        {"sys_proxy", p.proxy.sys_proxy},
                        {"fake_ip", p.proxy.fake_ip},
                        {"ports", p.proxy.ports}}},
                      {"hops", hops},
                      {"stuck", p.stuck},
                      {"advice", p.advice},
                      {"rule_kind", p.rule_kind},
                      {"rule", p.rule},
                      {"gw", p.gw},
                      {"gw_kind", p.gw_kind}};
}

Task<std::vector<std::string>> list_process_names() {
  std::vector<std::string> names;
  // With -c, ps prints just the executable's name without its path or arguments. Its header line
  // stays in the list and matches no pattern of known_proxy_app. If ps cannot be run the list is
  // empty, which reads as "no proxy program found".
  auto out = co_await run_process(ProcessSpec{.program = "ps", .args = {"-axco", "comm"}, .stderr_mode = Stdio::Null});
  if (!out) co_return names;
  for (auto line : split_lines(utf8_lossy(out->out))) names.emplace_back(trim_space(line));
  co_return names;
}

namespace {

// Every letter of a UTF-8 text in lower case, by the Unicode tables of the C.UTF-8
// locale; "İ" becomes "i" with a combining dot above, as Unicode's full mapping has
// it. Bytes that are not UTF-8 are kept.
std::string unicode_lower(std::string_view text) {
  // Created once at the first call and kept for the life of the process. If the locale cannot be
  // created the handle is null, and letters outside ASCII then stay as they are.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  std::string out;
  out.reserve(text.size());
  auto put = [&](char32_t cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The leading bits of the first byte give the sequence length: 110 means 2 bytes, 1110 means 3
    // and 11110 means 4. Any other byte from 0x80 up, such as a stray continuation byte, gives 0
    // and is copied alone.
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    bool ok = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      ok = (c & 0xC0) == 0x80;
      // Each continuation byte adds six bits. For C3 89 the first byte leaves 3, and 3 << 6 | 9 is
      // 0xC9, the letter É.
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      // Only one byte is copied before decoding starts again, so a valid character right after a
      // broken sequence is still recognised.
      out += text[i++];
      continue;
    }
    i += len;
    if (cp == 0x130) {
      put(U'i');
      put(0x307);
    } else if (cp < 0x80) {
      put(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    } else {
      put(utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8)) : cp);
    }
  }
  return out;
}

}  // namespace

std::string known_proxy_app(const std::vector<std::string>& names) {
  struct Row {
    std::string_view pattern, app;
  };
  // Earlier rows win: the specific clients before the cores they bundle.
  static constexpr Row kRows[] = {
      {"flclash", "flclash"},
      {"clash-verge", "clash_verge"},
      {"clash verge", "clash_verge"},
      {"verge-mihomo", "clash_verge"},
      {"mihomo", "mihomo"},
      {"clash-meta", "mihomo"},
      {"clash.meta", "mihomo"},
      {"stash", "stash"},
      {"clash", "clash"},
      {"v2rayn", "v2rayn"},
      {"nekoray", "nekoray"},
      {"nekobox", "nekoray"},
      {"hiddify", "hiddify"},
      {"sing-box", "singbox"},
      {"singbox", "singbox"},
      {"sfm", "singbox"},
      {"surge", "surge"},
      {"shadowrocket", "shadowrocket"},
      {"v2ray", "other"},
      {"xray", "other"},
      {"trojan", "other"},
      {"shadowsocks", "other"},
      {"ss-local", "other"},
      {"quantumult", "other"},
      {"loon", "other"},
  };
  constexpr std::size_t kNone = std::size(kRows);
  // best is both the result so far and the limit of the inner loop, so a later name can only
  // improve the match. After "xray" has matched row 19, "clashx" is compared with rows 0 to 18 and
  // wins with row 8. The result therefore does not depend on the order of the process list.
  std::size_t best = kNone;
  for (const auto& raw : names) {
    std::string name = unicode_lower(trim_space(raw));
    if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
    if (name.ends_with(".exe")) name.resize(name.size() - 4);
    // Short patterns match whole names only, so "sfm" or "loon" hide in no other word.
    for (std::size_t i = 0; i < best; ++i) {
      const auto pattern = kRows[i].pattern;
      // Patterns of five or more characters match anywhere in the name, so row order matters:
      // "clash verge" also contains "clash", and is recognised correctly because its own row comes
      // first.
      if (pattern.size() < 5 ? name == pattern : name.find(pattern) != std::string::npos) {
        best = i;
        break;
      }
    }
  }
  return best == kNone ? std::string() : std::string(kRows[best].app);
}

std::string_view proxy_app_name(std::string_view app) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"flclash", "FlClash"},
      {"clash_verge", "Clash Verge"},
      {"mihomo", "mihomo (Clash Meta)"},
      {"clash", "Clash"},
      {"stash", "Stash"},
      {"v2rayn", "v2rayN"},
      {"singbox", "sing-box"},
      {"nekoray", "NekoRay"},
      {"hiddify", "Hiddify"},
      {"surge", "Surge"},
      {"shadowrocket", "Shadowrocket"},
  };
  for (const auto& [id, name] : kNames)
    if (id == app) return name;
  // Reached for "other" and for any identifier without a row above. The text is a general label
  // meaning "other proxy software".
  return "其它代理软件";
}

}  // namespace velto
