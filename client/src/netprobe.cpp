/*
 * Opens TCP connections to gateway entries, preferring a socket pinned to the physical interface
 * so that a TUN device does not carry them. connect_direct joins an entry's fixed address with the
 * looked-up ones, orders them and tries each one pinned, where that makes sense, and then through
 * the routing table; probe_upstreams times this over a list of entries. The interface index and
 * its name sit in two process-wide caches whose plain mutexes are never held across a co_await.
 */
#include "netprobe.hpp"

#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>

#include "platform/net.hpp"
#include "util/net.hpp"
#include "util/process_wide.hpp"
#include "util/sync.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

// An older value is still handed out; its age only starts a refresh in the background.
constexpr Duration kIfFreshness = 15s;
// Shorter than kProbeAttempt, so that when a pinned try hangs during a probe, up to 500 ms remain
// for the default route.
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
    // The mask keeps the upper four bits, so 172.16 to 172.31 match: 31 & 0xf0 is 16, while 32 &
    // 0xf0 is 32.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254) || a.to_v4().to_uint() == 0;
  }
  auto v6 = a.to_v6();
  auto b = v6.to_bytes();
  // fc00::/7 is the unique local range, so a first byte of fc or fd matches. fe80::/10 is
  // link-local and covers fe80 to febf.
  return v6.is_unspecified() || (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

std::optional<asio::ip::address> parse_ip(std::string_view text) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

std::string_view strip_brackets(std::string_view host) {
  // Brackets are removed only as a pair; a host with just one of them stays as it is.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool is_dns_label(std::string_view label) {
  // 63 is the DNS limit for one label. Underscores are accepted below because service names use
  // them.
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
  // Owned by both the waiting task and the pool job, so a job that finishes after a cancellation
  // still writes into live memory.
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
    // Comes after the value is stored, so the woken task finds it.
    shared->done.notify();
  });
  co_await shared->done.wait();
  std::lock_guard lk(shared->mu);
  // A wake without a value is reported as an aborted operation.
  if (!shared->value) throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::move(*shared->value);
}

Result<std::vector<tcp::endpoint>> resolve_blocking(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  // Both address families are asked for. Fixing the socket type below avoids one repeated entry
  // per type for the same address.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return fail(std::string(::gai_strerror(rc)), ErrorKind::Network);
  std::vector<tcp::endpoint> out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    tcp::endpoint ep;
    // Keeps the copy below within the endpoint's storage.
    if (ai->ai_addrlen > ep.capacity()) continue;
    std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
    ep.resize(ai->ai_addrlen);
    out.push_back(ep);
  }
  ::freeaddrinfo(list);
  return out;
}

std::string endpoint_text(const tcp::endpoint& ep) {
  std::string a = ep.address().to_string();
  // The brackets keep the port apart from the address's own colons, as in [::1]:443.
  if (ep.address().is_v6()) a = "[" + a + "]";
  return a + ":" + std::to_string(ep.port());
}

// --- physical interface cache ---

struct IfCache {
  std::mutex mu;
  std::optional<Instant> taken_at;  // unset until the first lookup finished
  // Empty while taken_at is set means the lookup ran and found no physical interface; that answer
  // is cached too.
  std::optional<unsigned> value;
  AsyncMutex refresh_lock;                   // one lookup at a time
  std::atomic<bool> refresh_running{false};  // a background refresh is under way
};

struct IfNameCache {
  std::mutex mu;
  // Index and name are kept together, since the name holds only for that index.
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
  // Zero parses as a number but is not a port one can connect to.
  if (!value || *value == 0) return std::nullopt;
  return std::uint16_t(*value);
}

bool is_dotted_ipv4(std::string_view text) {
  // 15 characters is the longest form, four numbers of three digits and three dots.
  if (text.empty() || text.size() > 15) return false;
  int parts = 0;
  for (std::size_t pos = 0;; ++parts) {
    std::size_t dot = text.find('.', pos);
    std::string_view num = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (num.empty() || num.size() > 3 || !std::all_of(num.begin(), num.end(), ::isdigit)) return false;
    // Leading zeros are refused because some parsers read such numbers as octal.
    if (num.size() > 1 && num.front() == '0') return false;
    unsigned v = 0;
    // The result needs no check: the text is known to be one to three digits.
    std::from_chars(num.data(), num.data() + num.size(), v);
    if (v > 255) return false;
    // `parts` counts the dots passed so far, so 3 at the last number means exactly four numbers.
    if (dot == std::string_view::npos) return parts == 3;
    pos = dot + 1;
  }
}

std::optional<Upstream> parse_host_port_tag(std::string_view text) {
  text = trim_space(text);
  Upstream u;
  // The tag is cut off first so that the search for the port sees only host and port.
  if (auto at = text.rfind('@'); at != std::string_view::npos) {
    std::string_view ip = text.substr(at + 1);
    if (!is_dotted_ipv4(ip)) return std::nullopt;
    u.ip = std::string(ip);
    text = text.substr(0, at);
  }
  // The last colon separates the port, so [::1]:443 splits in the right place. The host's own form
  // is not checked here; is_host_text does that.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  auto port = parse_port_text(text.substr(colon + 1));
  if (!port) return std::nullopt;
  u.host = std::string(text.substr(0, colon));
  u.port = *port;
  return u;
}

bool is_host_text(std::string_view host) {
  if (host.empty()) return false;
  // Brackets are accepted only around an IPv6 address.
  if (host.front() == '[')
    return host.back() == ']' && parse_ip(strip_brackets(host)).has_value() && parse_ip(strip_brackets(host))->is_v6();
  if (parse_ip(host)) return true;
  // One final dot marks a fully qualified name. A second one leaves an empty label, which is
  // refused below.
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
  // The kinds are tested before the system code, since a lookup failure or a time limit need not
  // carry one.
  if (e.kind() == ErrorKind::Lookup) return "dns";
  if (e.kind() == ErrorKind::Timeout) return "timeout";
  auto c = e.system_code();
  // The numbers below are errno values and mean something only in these two categories.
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

Error net_error(const boost::system::error_code& ec) {
  // Keeps the errno so that io_error_kind can name the cause. Errors of other categories keep only
  // their message.
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return Error::io_errno(ec.value());
  return Error(ec.message(), ErrorKind::Network);
}

Error timed_out_error() { return Error("timed out", ErrorKind::Timeout); }

std::uint64_t whole_ms(Duration d) {
  // A negative duration would turn into a huge unsigned number.
  if (d < Duration::zero()) return 0;
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// --- physical interface ---

bool is_physical_if_name(std::string_view name) { return !name.starts_with("utun") && !name.starts_with("lo"); }

std::optional<unsigned> read_physical_if() {
  auto name = platform::primary_interface_name();
  if (!name || !is_physical_if_name(*name)) return std::nullopt;
  unsigned idx = ::if_nametoindex(name->c_str());
  // if_nametoindex returns 0 on failure; it is never a valid index.
  if (idx == 0) return std::nullopt;
  return idx;
}

Task<std::optional<unsigned>> refresh_physical_if() {
  std::optional<unsigned> v;
  try {
    v = co_await on_blocking([] { return read_physical_if(); });
  } catch (const std::exception&) {
    // A failed lookup is recorded like "no physical interface", so it is not repeated on each
    // call.
    v.reset();
  }
  auto& c = process_wide<IfCache>();
  std::lock_guard lk(c.mu);
  // Time and value are written under one lock, so a reader gets a matching pair.
  c.taken_at = project_now();
  c.value = v;
  co_return v;
}

Task<std::optional<unsigned>> physical_if_index() {
  auto& c = process_wide<IfCache>();
  std::optional<Instant> taken;
  std::optional<unsigned> value;
  {
    std::lock_guard lk(c.mu);
    taken = c.taken_at;
    value = c.value;
  }
  // Once a first lookup has finished, callers never wait: a value 20 s old is returned at once
  // while one task renews it.
  if (taken) {
    // The exchange runs only for an old value. The first caller sees false and starts the refresh;
    // the others see true and go on.
    if (project_now() - *taken >= kIfFreshness && !c.refresh_running.exchange(true)) {
      // The lambda must not capture anything: its object is gone after this statement, while the
      // coroutine runs on.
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
    // Callers that waited for the lock during the first lookup take its result here and do not
    // look up again.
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
    // A changed index makes the cached name useless and leads to a new lookup.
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
  // Unlike the index, a failed name lookup is not cached, so the next call tries again.
  if (!name) co_return std::nullopt;
  std::lock_guard lk(nc.mu);
  nc.entry.emplace(*idx, *name);
  co_return name;
}

// --- outbound connections ---

std::vector<CandidateAddress> order_candidates(const std::optional<tcp::endpoint>& literal,
                                               const std::vector<tcp::endpoint>& resolved) {
  std::vector<CandidateAddress> out;
  // The entry's fixed address goes first and is never marked fake, even when it lies in that
  // range.
  if (literal) out.push_back({*literal, false});
  std::vector<CandidateAddress> looked_up;
  for (const auto& ep : resolved) {
    if (literal && *literal == ep) continue;
    looked_up.push_back({ep, is_fake_ipv4(ep.address())});
  }
  std::stable_sort(looked_up.begin(), looked_up.end(), [](const CandidateAddress& a, const CandidateAddress& b) {
    // false sorts before true, so the order is real IPv4, real IPv6, then fake ones. An answer of
    // IPv6 A, fake B, IPv4 C becomes C, A, B; the stable sort keeps the resolver's order within
    // each group.
    return std::pair(a.fake, a.addr.address().is_v6()) < std::pair(b.fake, b.addr.address().is_v6());
  });
  out.insert(out.end(), looked_up.begin(), looked_up.end());
  return out;
}

// A fake address means something only to the proxy that handed it out, so it has to follow the
// routing table.
bool prefers_bound_route(const CandidateAddress& c) { return !c.fake && !is_local_scope(c.addr.address()); }

Task<Result<std::vector<tcp::endpoint>>> resolve_host(std::string host, std::uint16_t port) {
  // getaddrinfo takes an IPv6 literal without brackets.
  std::string name(strip_brackets(host));
  co_return co_await cancellable_blocking([name, port] { return resolve_blocking(name, port); });
}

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
  // Opened by hand because the interface must be set on the native handle before the connection
  // starts.
  s.open(addr.protocol(), ec);
  if (ec) co_return fail(net_error(ec));
  if (auto pinned = platform::bind_socket_to_interface(s.native_handle(), addr.protocol().family(), index); !pinned)
    co_return fail(std::move(pinned.error()));
  co_await s.async_connect(addr, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(net_error(ec));
  co_return std::move(s);
}

Task<Result<Connected>> connect_direct(Upstream up, std::uint16_t own_port, ConnectTrace trace) {
  auto note = [&](const std::string& line) {
    if (trace) trace(line);
  };
  std::optional<tcp::endpoint> literal;
  if (auto ip = parse_ip(up.ip)) literal = tcp::endpoint(*ip, up.port);
  std::vector<tcp::endpoint> resolved;
  // The lookup runs even when there is a fixed address, to have more candidates. Its failure ends
  // the call only when there is none.
  auto looked_up = co_await resolve_host(up.host, up.port);
  if (looked_up) {
    resolved = std::move(*looked_up);
  } else {
    note("lookup of " + up.host + " failed: " + looked_up.error().full_text());
    if (!literal) co_return fail("dns lookup failed", ErrorKind::Lookup);
  }
  auto candidates = order_candidates(literal, resolved);
  std::optional<Error> last;
  for (const auto& c : candidates) {
    const auto addr = c.addr.address();
    // Connecting to its own listening port would make the client talk to itself in a loop.
    if (is_loopback(addr) && c.addr.port() == own_port) {
      note("skip " + endpoint_text(c.addr) + " (own port)");
      continue;
    }
    if (prefers_bound_route(c)) {
      if (auto idx = co_await physical_if_index()) {
        // Only the pinned try has a limit of its own. The default one below has none here, so a
        // caller that needs a bound sets it around the whole call, as probe_upstreams does.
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
    // Only failures of the default route are kept for the result; those of the pinned try go to
    // the trace.
    last = std::move(plain.error());
  }
  if (last) co_return fail(std::move(*last));
  // Reached when there was no candidate or each one was skipped.
  co_return fail("no usable address", ErrorKind::Network);
}

Task<std::optional<Duration>> probe_upstreams(std::vector<Upstream> upstreams, Duration budget,
                                              std::uint16_t own_port) {
  // One deadline for the whole list. With a budget of 5 s, a first entry that uses its full 3 s
  // leaves 2 s for the second.
  const Instant deadline = project_now() + budget;
  for (auto& up : upstreams) {
    Duration remaining = std::max(Duration::zero(), deadline - project_now());
    if (remaining == Duration::zero()) co_return std::nullopt;
    Instant start = project_now();
    auto r = co_await timeout_connect(std::min(kProbeAttempt, remaining), connect_direct(std::move(up), own_port));
    // The clock starts anew for each entry, so the result is the time of the one that answered,
    // without the failures before it.
    if (r) co_return project_now() - start;
  }
  co_return std::nullopt;
}

Task<std::optional<std::string>> tun_route_interface(std::string host) {
  if (!is_host_text(host)) co_return std::nullopt;
  std::string addr(strip_brackets(host));
  if (!parse_ip(addr)) {
    auto r = co_await resolve_host(addr, 0);
    if (!r || r->empty()) co_return std::nullopt;
    // IPv4 is preferred; the first address is taken only when there is no IPv4 one.
    auto v4 = std::find_if(r->begin(), r->end(), [](const tcp::endpoint& e) { return e.address().is_v4(); });
    addr = (v4 != r->end() ? *v4 : r->front()).address().to_string();
  }
  auto name = co_await platform::route_interface(addr);
  if (!name || name->size() < 4 || !name->starts_with("utun")) co_return std::nullopt;
  co_return name;
}

Result<tcp::acceptor> bind_listener(const std::string& host, std::uint16_t port) {
  // The lookup blocks the calling thread.
  auto addrs = resolve_blocking(std::string(strip_brackets(host)), port);
  if (!addrs) return fail(std::move(addrs.error()));
  if (addrs->empty()) return fail("could not resolve to any addresses", ErrorKind::Network);
  Error last;
  for (const auto& ep : *addrs) {
    tcp::acceptor a(runtime_executor());
    boost::system::error_code ec;
    a.open(ep.protocol(), ec);
    // Allows binding again while old connections of the port are still winding down. Each step
    // runs only if the one before succeeded.
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(128, ec);
    // The first address that works is the only one listened on, even when the name has several.
    if (!ec) return a;
    last = net_error(ec);
  }
  return fail(std::move(last));
}

}  // namespace velto
