#include "network/forward.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <new>
#include <optional>
#include <utility>

#include "network/localproxy.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/net.hpp"

namespace velto {

namespace {

constexpr int kBindTries = 8;
constexpr Duration kBindRetryWait = 100ms;
constexpr Duration kAcceptRetryWait = 100ms;
constexpr std::uint64_t kProxyWindowMs = 600'000;
constexpr std::uint64_t kDownLogQuietMs = 30'000;
constexpr std::size_t kCopyBuffer = 32 * 1024;
// A direction that moved nothing for this long gives its copy buffer back.
constexpr Duration kCopyBufferKeep = 4s;
constexpr std::uint64_t kNoDescriptorLogQuietMs = 30'000;
// Descriptors an accept loop leaves to the rest of the process: a connection that
// arrives with fewer free is refused, not relayed.
constexpr std::uint64_t kDescriptorMargin = 32;

using Strand = asio::strand<asio::any_io_executor>;

void set_nodelay(tcp::socket& s) {
  boost::system::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
}

}  // namespace

// The accept loop and the relays of one forwarder. Each runs on its own strand with
// its own cancellation signal, so that stop() can end all of them and wait until
// they have; the relays share nothing but the ForwarderEntry.
class ForwarderLoop : public std::enable_shared_from_this<ForwarderLoop> {
 public:
  // Runs `task` on `strand` as a member of the loop; false (and `task` dropped)
  // once stop() has begun.
  bool spawn(Strand strand, Task<void> task, bool is_accept_loop = false) {
    auto member = std::make_shared<Member>(strand);
    std::uint64_t id;
    {
      std::lock_guard lk(mu_);
      if (stopping_) return false;
      id = next_id_++;
      members_.emplace(id, member);
    }
    co_spawn_cancellable(
        strand, std::move(task), member->cancel,
        [self = shared_from_this(), id, is_accept_loop](std::exception_ptr) { self->finished(id, is_accept_loop); });
    return true;
  }

  bool accept_loop_ended() const { return accept_loop_ended_; }

  // Cancels every member and waits until all have ended.
  Task<void> stop() {
    std::vector<std::shared_ptr<Member>> live;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      for (auto& [id, m] : members_) live.push_back(m);
      if (members_.empty()) all_done_.set();
    }
    // A member that ended meanwhile must not be signalled: its signal would reach
    // the cancellation handler of an operation that no longer exists.
    for (auto& m : live)
      asio::post(m->strand, [m] {
        if (!m->ended) m->cancel->cancel();
      });
    co_await all_done_.wait();
  }

 private:
  struct Member {
    explicit Member(Strand s) : strand(std::move(s)) {}
    Strand strand;
    std::shared_ptr<TaskCancel> cancel = std::make_shared<TaskCancel>();
    bool ended = false;  // read and written on `strand` only
  };

  // Runs on the member's strand, as its task's completion handler.
  void finished(std::uint64_t id, bool is_accept_loop) {
    if (is_accept_loop) accept_loop_ended_ = true;
    std::lock_guard lk(mu_);
    if (auto it = members_.find(id); it != members_.end()) {
      it->second->ended = true;
      members_.erase(it);
    }
    if (stopping_ && members_.empty()) all_done_.set();
  }

  std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<Member>> members_;
  std::uint64_t next_id_ = 0;
  bool stopping_ = false;
  std::atomic<bool> accept_loop_ended_{false};
  Signal all_done_;
};

bool ForwarderSlot::running() const { return loop && !loop->accept_loop_ended(); }

std::uint64_t ForwarderEntry::ms_since_started() const { return whole_ms(project_now() - started); }

void note_failure(ForwarderEntry& e, std::string_view kind) {
  {
    std::lock_guard lk(e.errors_mu);
    e.errors[std::string(kind)] += 1;
  }
  std::lock_guard lk(e.last_error_mu);
  e.last_error = std::string(kind);
}

namespace {

// One permit of the forwarder's connection limit; the semaphore outlives it.
struct ConnectionPermit {
  std::shared_ptr<AsyncSemaphore> limit;
  AsyncSemaphore::Permit permit;
};

// The copy buffer of one direction of a relay. It holds memory only while data
// flows: it is taken when the direction first has bytes to move and given back
// after kCopyBufferKeep without any, so a connection that sits idle costs its
// sockets and little else, whatever it carried before. The pages come straight
// from the system, so giving them back really returns them. Used on one strand.
class CopyBuffer {
 public:
  CopyBuffer() = default;
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;
  ~CopyBuffer() { release(); }

  // The buffer, taken now if it is not held; throws std::bad_alloc when the
  // system has no memory for it.
  std::uint8_t* get() {
    if (!data_) {
      void* p = ::mmap(nullptr, kCopyBuffer, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      data_ = static_cast<std::uint8_t*>(p);
    }
    return data_;
  }
  void release() {
    if (data_) ::munmap(std::exchange(data_, nullptr), kCopyBuffer);
  }

 private:
  std::uint8_t* data_ = nullptr;
};

// One direction of a relay. Its pump, the other direction's and the idle watch
// run on the relay's strand, so these fields need no lock.
struct CopyDirection {
  CopyBuffer buf;
  bool waiting = false;       // the pump waits for input and holds nothing in `buf`
  std::uint64_t last_ms = 0;  // project milliseconds of its last data since the relay began
};

// Copies both ways until both directions have ended, either fails, or nothing
// moved for `idle_timeout`. A direction that reads the end of its input
// half-closes the other connection and leaves the other direction running, from
// then on until nothing moved for `half_closed_idle`.
Task<void> copy_both_ways(tcp::socket& vm, tcp::socket& up, Duration idle_timeout, Duration half_closed_idle) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec;
  vm.non_blocking(true, ec);
  if (!ec) up.non_blocking(true, ec);
  if (ec) co_return;
  const Instant t1 = project_now();
  std::uint64_t last_activity_ms = 0;
  bool half_closed = false;
  CopyDirection to_up, to_vm;
  auto touch = [&](CopyDirection& d) {
    d.last_ms = whole_ms(project_now() - t1);
    last_activity_ms = d.last_ms;
  };

  // Reads and writes are tried at once and only wait for readiness when the
  // socket has nothing to give or no room: while data flows, no operation
  // goes through the scheduler, which keeps a single stream at full speed.
  auto pump = [&](tcp::socket& from, tcp::socket& to, CopyDirection& d) -> Task<void> {
    auto wait_for_input = [&]() -> Task<void> {
      d.waiting = true;
      co_await from.async_wait(tcp::socket::wait_read, asio::use_awaitable);
      d.waiting = false;
    };
    co_await wait_for_input();  // no buffer for a direction that never carries anything
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = from.read_some(asio::buffer(d.buf.get(), kCopyBuffer), ec);
      if (ec == asio::error::would_block) {
        co_await wait_for_input();
        continue;
      }
      if (ec == asio::error::eof) {
        to.shutdown(tcp::socket::shutdown_send, ec);
        touch(d);
        half_closed = true;
        co_return;
      }
      if (ec) throw boost::system::system_error(ec);
      touch(d);
      for (std::size_t done = 0; done < n;) {
        std::size_t m = to.write_some(asio::buffer(d.buf.get() + done, n - done), ec);
        if (ec == asio::error::would_block) {
          co_await to.async_wait(tcp::socket::wait_write, asio::use_awaitable);
          continue;
        }
        if (ec) throw boost::system::system_error(ec);
        if (m == 0) throw boost::system::system_error(asio::error::broken_pipe);
        done += m;
        touch(d);
      }
    }
  };
  auto both = [&]() -> Task<void> {
    try {
      co_await (pump(vm, up, to_up) && pump(up, vm, to_vm));
    } catch (const std::exception&) {
      // The first error in either direction ends the copy; the relay only closes.
    }
  };
  auto idle_watch = [&]() -> Task<void> {
    const Duration interval =
        std::clamp<Duration>(std::min({idle_timeout, half_closed_idle, kCopyBufferKeep}) / 4, 50ms, 60s);
    const std::uint64_t keep_ms = whole_ms(kCopyBufferKeep);
    for (;;) {
      co_await sleep_for(interval);
      const std::uint64_t now_ms = whole_ms(project_now() - t1);
      for (CopyDirection* d : {&to_up, &to_vm})
        if (d->waiting && now_ms - d->last_ms >= keep_ms) d->buf.release();
      const std::uint64_t limit_ms = whole_ms(half_closed ? half_closed_idle : idle_timeout);
      if (now_ms - last_activity_ms >= limit_ms) co_return;
    }
  };
  co_await (both() || idle_watch());
}

struct Attempt {
  tcp::socket stream;
  ConnectPath path;
  std::size_t idx;
  bool in_proxy_phase;
};

// Tries the entries from `start` on, once each, until `phase_end`.
Task<std::optional<Attempt>> run_phase(ForwarderEntry& e, const std::vector<Upstream>& ups, std::size_t start,
                                       bool proxy_phase, Instant phase_end, const std::vector<std::uint16_t>& ports) {
  const std::size_t n = ups.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t idx = (start + i) % n;
    const Duration remaining = std::max(Duration::zero(), phase_end - project_now());
    const Duration limit = std::min(e.config.attempt_timeout, remaining);
    if (limit <= Duration::zero()) break;
    if (proxy_phase) {
      auto r = co_await timeout_proxy_connect(limit, proxy_handshake(ups[idx], ports));
      if (r) co_return Attempt{std::move(*r), ConnectPath::Proxy, idx, true};
      note_failure(e, "proxy");
    } else {
      auto r = co_await timeout_connect(limit, connect_direct(ups[idx], e.port));
      if (r) co_return Attempt{std::move(r->stream), r->path, idx, false};
      note_failure(e, r.error().kind() == ErrorKind::Timeout ? "timeout" : io_error_kind(r.error()));
    }
  }
  co_return std::nullopt;
}

void count_success(ForwarderEntry& e, const Attempt& a, const std::vector<Upstream>& ups, std::size_t start,
                   bool prefer_proxy) {
  switch (a.path) {
    case ConnectPath::Bound:
      e.bound += 1;
      break;
    case ConnectPath::Default:
      e.default_path += 1;
      break;
    case ConnectPath::Proxy:
      e.proxy += 1;
      break;
  }
  if (a.idx != start)
    app_log("INFO", "forward",
            "入口切换到 " + format_upstream(ups[a.idx]) + "（第 " + std::to_string(a.idx + 1) + " 个）");
  if (a.in_proxy_phase) {
    if (!prefer_proxy) app_log("WARN", "forward", "直连入口不通，已借道本机代理连上（10 分钟后回头试直连）");
    e.proxy_until_ms = e.ms_since_started() + kProxyWindowMs;
  } else if (prefer_proxy) {
    e.proxy_until_ms = 0;
  }
  e.current = a.idx;
}

// Logs that every entry is down, at most once per 30 s per forwarder.
void note_all_down(ForwarderEntry& e) {
  e.failed += 1;
  const std::uint64_t now_ms = e.ms_since_started();
  std::uint64_t prev = e.last_down_log_ms.load();
  if (prev != 0 && now_ms - prev <= kDownLogQuietMs) return;
  if (!e.last_down_log_ms.compare_exchange_strong(prev, std::max<std::uint64_t>(now_ms, 1))) return;
  e.down_reports += 1;
  std::string kind;
  {
    std::lock_guard lk(e.last_error_mu);
    kind = e.last_error;
  }
  app_log("WARN", "forward", "所有入口都连不上（" + kind + "），已关闭虚拟机的连接（30 秒内不再重复记录）");
}

// Serves one VM connection: finds an entry within the connect budget, then copies.
Task<void> relay_connection(tcp::socket vm, std::shared_ptr<ForwarderEntry> entry, ConnectionPermit permit) {
  ForwarderEntry& e = *entry;
  set_nodelay(vm);
  const Instant t0 = project_now();
  const Instant deadline = t0 + e.config.connect_budget;
  std::vector<Upstream> ups;
  {
    std::lock_guard lk(e.upstreams_mu);
    ups = e.upstreams;
  }
  std::optional<Attempt> got;
  if (!ups.empty()) {
    const std::size_t start = e.current % ups.size();
    std::vector<std::uint16_t> ports;
    if (!e.config.no_local_proxy) ports = co_await local_proxy_ports();
    const bool prefer_proxy = !ports.empty() && e.ms_since_started() < e.proxy_until_ms;
    const Instant direct_end = ports.empty() ? deadline : t0 + e.config.connect_budget * 5 / 8;
    std::vector<bool> phases = prefer_proxy ? std::vector{true, false} : std::vector{false, true};
    for (bool proxy_phase : phases) {
      if (proxy_phase && ports.empty()) continue;
      const Instant phase_end = (proxy_phase || prefer_proxy) ? deadline : direct_end;
      got = co_await run_phase(e, ups, start, proxy_phase, phase_end, ports);
      if (got) break;
    }
    if (got) count_success(e, *got, ups, start, prefer_proxy);
  }
  if (!got) {
    note_all_down(e);
    co_return;
  }
  set_nodelay(got->stream);
  e.active += 1;
  struct ActiveGuard {
    ForwarderEntry& e;
    ~ActiveGuard() { e.active -= 1; }
  } guard{e};
  co_await copy_both_ways(vm, got->stream, e.config.idle_timeout, e.config.half_closed_idle);
}

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
}

// The descriptor an accept loop keeps in reserve (see below); invalid when even
// that one cannot be had.
UniqueFd reserve_descriptor() {
  auto f = UniqueFd::open("/dev/null", O_RDONLY);
  return f ? std::move(*f) : UniqueFd();
}

// When the process has no descriptor left, a connection cannot be accepted and
// would wait in the listener's queue, waking the accept loop again and again. The
// loop keeps one descriptor in reserve: it gives it up to take the connection off
// the queue and close it, which leaves that one descriptor free for the log line
// until the caller takes the reserve back. True when a connection was closed so.
//
// Any thread may take the freed descriptor first, and one that keeps it for long (a
// relay that then connects) leaves the loop without a reserve. So the loop refuses
// connections already while a margin of descriptors is free (see
// forwarder_accept_loop), and the reserve is only the fallback for a process that
// used the margin up elsewhere.
bool refuse_waiting_connection(tcp::acceptor& listener, UniqueFd& reserve) {
  reserve.reset();
  // The listener is non-blocking since its first asynchronous accept.
  int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Counts a connection refused for want of descriptors, and logs it at most once per
// quiet period.
void note_descriptor_refusal(ForwarderEntry& e, std::optional<std::uint64_t>& last_log_ms) {
  e.rejected += 1;
  const std::uint64_t now_ms = e.ms_since_started();
  if (last_log_ms && now_ms - *last_log_ms <= kNoDescriptorLogQuietMs) return;
  last_log_ms = now_ms;
  app_log("WARN", "forward",
          "文件描述符已用完，已拒绝虚拟机的新连接（累计 " + std::to_string(e.rejected.load()) +
              " 个；30 秒内不再重复记录）");
}

Task<void> forwarder_accept_loop(tcp::acceptor listener, std::shared_ptr<ForwarderEntry> entry,
                                 std::shared_ptr<ForwarderLoop> loop) {
  auto limit = std::make_shared<AsyncSemaphore>(entry->config.max_connections);
  UniqueFd reserve = reserve_descriptor();
  std::optional<std::uint64_t> last_refusal_log_ms;
  // Descriptors are numbered from the lowest free one, so a connection numbered at
  // least this finds every lower number taken: at most the margin is left.
  const std::uint64_t fd_limit = descriptor_limit();
  const std::uint64_t crowded_from = fd_limit - std::min(fd_limit, kDescriptorMargin);
  for (;;) {
    Strand strand = asio::make_strand(runtime_executor());
    boost::system::error_code ec;
    tcp::socket conn(strand);
    co_await listener.async_accept(conn, asio::redirect_error(asio::use_awaitable, ec));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    if (out_of_descriptors(ec)) {
      const bool refused = refuse_waiting_connection(listener, reserve);
      if (refused) note_descriptor_refusal(*entry, last_refusal_log_ms);
      reserve = reserve_descriptor();
      if (refused) continue;
    }
    if (ec) {
      co_await sleep_for(kAcceptRetryWait);
      continue;
    }
    auto peer = conn.remote_endpoint(ec);
    if (ec || !is_loopback(peer.address())) continue;  // the socket closes as it goes
    if (std::uint64_t(conn.native_handle()) >= crowded_from) {
      conn.close(ec);
      note_descriptor_refusal(*entry, last_refusal_log_ms);
      if (!reserve.valid()) reserve = reserve_descriptor();
      continue;
    }
    auto permit = limit->try_permit();
    if (!permit) {
      entry->rejected += 1;
      continue;
    }
    entry->accepted += 1;
    loop->spawn(strand, relay_connection(std::move(conn), entry, ConnectionPermit{limit, std::move(*permit)}));
  }
}

// Binds 127.0.0.1:<requested>, retrying a busy port for a while, else any port off
// the ones set aside for other programs.
Task<Result<tcp::acceptor>> bind_forwarder_port(std::uint16_t requested) {
  if (requested != 0) {
    for (int i = 0; i < kBindTries; ++i) {
      auto l = bind_listener("127.0.0.1", requested);
      if (l) co_return std::move(*l);
      if (l.error().system_code() != std::errc::address_in_use) break;
      if (i + 1 < kBindTries) co_await sleep_for(kBindRetryWait);
    }
  }
  co_return listen_on_free_port();
}

std::shared_ptr<ForwarderEntry> find_entry(ForwarderRegistry& reg, const std::string& key) {
  auto it = reg.slots.find(key);
  return it == reg.slots.end() ? nullptr : it->second.entry;
}

void add_path_counts(std::map<std::string, std::uint64_t>& out, const ForwarderEntry& e) {
  std::uint64_t b = e.bound, d = e.default_path, p = e.proxy;
  if (b + d + p == 0) return;
  out["bound"] = b;
  out["default"] = d;
  if (p > 0) out["proxy"] = p;
}

std::uint64_t path_sum(const std::shared_ptr<ForwarderEntry>& e) {
  return e ? e->bound + e->default_path + e->proxy : 0;
}

}  // namespace

Task<Result<std::uint16_t>> start_forwarder(ForwarderRegistry& reg, std::string key, std::vector<Upstream> upstreams,
                                            ForwarderConfig config, std::uint16_t requested) {
  if (upstreams.empty()) co_return fail("no upstream", ErrorKind::Parse);
  auto lock = co_await reg.mu.lock();
  if (auto it = reg.slots.find(key); it != reg.slots.end()) {
    if (!it->second.running()) {
      reg.slots.erase(it);
    } else {
      ForwarderEntry& e = *it->second.entry;
      std::lock_guard lk(e.upstreams_mu);
      if (e.upstreams == upstreams) co_return e.port;
      std::uint64_t cur = e.current;
      std::uint64_t next = 0;
      if (cur < e.upstreams.size()) {
        auto pos = std::find(upstreams.begin(), upstreams.end(), e.upstreams[cur]);
        if (pos != upstreams.end()) next = std::uint64_t(pos - upstreams.begin());
      }
      e.current = next;
      e.upstreams = std::move(upstreams);
      co_return e.port;
    }
  }
  auto listener = co_await bind_forwarder_port(requested);
  if (!listener) co_return fail(std::move(listener.error()));
  boost::system::error_code ec;
  auto local = listener->local_endpoint(ec);
  if (ec) co_return fail(net_error(ec));

  auto entry = std::make_shared<ForwarderEntry>();
  entry->config = config;
  entry->started = project_now();
  entry->port = local.port();
  entry->upstreams = std::move(upstreams);
  const std::size_t n = entry->upstreams.size();

  auto loop = std::make_shared<ForwarderLoop>();
  Strand strand = asio::make_strand(runtime_executor());
  loop->spawn(strand, forwarder_accept_loop(std::move(*listener), entry, loop), true);
  spawn_task("physical-if warm-up", []() -> Task<void> { co_await physical_if_index(); }());

  std::string suffix;
  if (requested != 0 && requested != entry->port)
    suffix = "（原来的端口 " + std::to_string(requested) + " 被占用，换了新端口）";
  app_log("INFO", "forward",
          "入口转发器已启动：127.0.0.1:" + std::to_string(entry->port) + "，" + std::to_string(n) + " 个入口" + suffix);
  const std::uint16_t port = entry->port;
  reg.slots.insert_or_assign(std::move(key), ForwarderSlot{std::move(entry), std::move(loop)});
  co_return port;
}

namespace {

Task<void> stop_slot(ForwarderSlot slot) {
  co_await slot.loop->stop();
  app_log("INFO", "forward", "入口转发器已停止（端口 " + std::to_string(slot.entry->port) + "）");
}

}  // namespace

Task<void> stop_forwarder(ForwarderRegistry& reg, std::string key) {
  auto lock = co_await reg.mu.lock();
  auto node = reg.slots.extract(key);
  if (node) co_await stop_slot(std::move(node.mapped()));
}

Task<void> stop_all_forwarders(ForwarderRegistry& reg) {
  auto lock = co_await reg.mu.lock();
  auto slots = std::exchange(reg.slots, {});
  for (auto& [key, slot] : slots) co_await stop_slot(std::move(slot));
}

Task<ForwarderStatus> forwarder_status(ForwarderRegistry& reg, std::string key) {
  auto lock = co_await reg.mu.lock();
  auto it = reg.slots.find(key);
  if (it == reg.slots.end() || !it->second.running()) co_return ForwarderStatus{};
  const ForwarderEntry& e = *it->second.entry;
  co_return ForwarderStatus{true, e.port, e.active, e.accepted, e.rejected, e.failed};
}

Task<std::optional<ForwarderFailures>> forwarder_failures(ForwarderRegistry& reg, std::string key) {
  auto lock = co_await reg.mu.lock();
  auto e = find_entry(reg, key);
  if (!e) co_return std::nullopt;
  co_return ForwarderFailures{e->active, e->accepted, e->rejected, e->failed};
}

Task<std::map<std::string, std::uint64_t>> forwarder_error_counts(ForwarderRegistry& reg, std::string key) {
  auto lock = co_await reg.mu.lock();
  auto e = find_entry(reg, key);
  if (!e) co_return std::map<std::string, std::uint64_t>{};
  std::lock_guard lk(e->errors_mu);
  co_return e->errors;
}

Task<bool> forwarder_via_proxy(ForwarderRegistry& reg, std::string key) {
  auto lock = co_await reg.mu.lock();
  auto e = find_entry(reg, key);
  co_return e && e->ms_since_started() < e->proxy_until_ms;
}

Task<std::map<std::string, std::uint64_t>> forward_path_counts(ForwarderRegistry& reg, std::string key) {
  auto lock = co_await reg.mu.lock();
  std::map<std::string, std::uint64_t> out;
  if (auto e = find_entry(reg, key)) add_path_counts(out, *e);
  co_return out;
}

Task<std::map<std::string, std::uint64_t>> forwarder_path_counts(ForwarderRegistry& reg, std::string vm) {
  auto lock = co_await reg.mu.lock();
  std::map<std::string, std::uint64_t> out;
  if (auto e = find_entry(reg, vm)) add_path_counts(out, *e);
  if (auto alt = path_sum(find_entry(reg, vm + "#alt"))) out["alt"] = alt;
  if (auto relay = path_sum(find_entry(reg, vm + "#relay"))) out["relay"] = relay;
  co_return out;
}

Task<std::vector<std::string>> running_forwarder_keys(ForwarderRegistry& reg) {
  auto lock = co_await reg.mu.lock();
  std::vector<std::string> keys;
  for (const auto& [key, slot] : reg.slots)
    if (slot.running()) keys.push_back(key);
  co_return keys;
}

Task<std::optional<ForwarderDown>> forwarder_down(ForwarderRegistry& reg, std::string key) {
  auto lock = co_await reg.mu.lock();
  auto it = reg.slots.find(key);
  if (it == reg.slots.end() || !it->second.running()) co_return std::nullopt;
  ForwarderEntry& e = *it->second.entry;
  std::lock_guard lk(e.last_error_mu);
  co_return ForwarderDown{e.down_reports.load(), e.last_error};
}

Task<void> reset_forwarders_to_first(ForwarderRegistry& reg) {
  auto lock = co_await reg.mu.lock();
  for (auto& [key, slot] : reg.slots) {
    slot.entry->current = 0;
    slot.entry->proxy_until_ms = 0;
  }
}

}  // namespace velto
