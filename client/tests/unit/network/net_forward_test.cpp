// Outbound connects, local proxy handshakes and entrance forwarders against real
// sockets in the test's private network namespace.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "net_private_ns.hpp"
#include "network/forward.hpp"
#include "network/localproxy.hpp"
#include "network/netprobe.hpp"

namespace velto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A TCP server on 127.0.0.1 whose connections are served by `serve`.
class TestServer {
 public:
  using Serve = std::function<Task<void>(tcp::socket)>;
  // Port 0 lets the kernel pick a free port, which is read back before the accept loop starts. The
  // acceptor listens as soon as it is built, so a client may connect before loop() has run.
  // strand_ must be declared before acceptor_, which is built on it.
  explicit TestServer(Serve serve)
      : strand_(asio::make_strand(runtime_executor())),
        acceptor_(strand_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(strand_, loop(std::move(serve)), asio::detached);
  }
  // The acceptor is used only on its strand once the loop runs, so the close is posted there. It
  // makes the pending accept fail, which ends loop(). The wait is needed because loop() still uses
  // the members until it sets ended_.
  ~TestServer() {
    asio::post(strand_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ended_; });
  }
  std::uint16_t port() const { return port_; }
  // The middle field, the literal address, stays empty: the host is already an address.
  Upstream upstream() const { return {"127.0.0.1", "", port_}; }

 private:
  Task<void> loop(Serve serve) {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      // Detached, so that a connection which stays open does not hold up the next accept.
      asio::co_spawn(task_executor(), serve(std::move(s)), asio::detached);
    }
    // Notifying with the lock held keeps the destructor from returning, and cv_ from being
    // destroyed, while notify_all still runs. Nothing after this block touches the object.
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  asio::strand<asio::any_io_executor> strand_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

// Echoes everything until the peer half-closes, then half-closes too.
Task<void> echo(tcp::socket s) {
  std::uint8_t buf[8192];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // The write reports into the same `ec`, so a failed write ends the loop just as the end of the
    // stream does.
    if (n) co_await asio::async_write(s, asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  boost::system::error_code ignored;
  // Closes only the sending side: the client gets all echoed bytes and then the end of the stream,
  // which round_trip waits for.
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

// Answers a scripted byte sequence to whatever comes, then echoes.
TestServer::Serve scripted(Bytes reply, std::size_t expect_in, std::shared_ptr<Bytes> seen = nullptr) {
  // Reads exactly `expect_in` bytes before it answers. Errors are not checked on the way, as a
  // broken connection makes the following steps fail at once.
  return [=](tcp::socket s) -> Task<void> {
    Bytes in(expect_in);
    boost::system::error_code ec;
    co_await asio::async_read(s, asio::buffer(in), asio::redirect_error(asio::use_awaitable, ec));
    // Stored before the reply goes out, so it is there once the client has its answer.
    if (seen) *seen = in;
    co_await asio::async_write(s, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
    co_await echo(std::move(s));
  };
}

// Sends `data`, half-closes and reads until the end of the stream. Reading runs
// beside writing: an echo of a large message must not depend on every socket
// buffer on the way having room for all of it.
Task<std::string> round_trip(std::uint16_t port, std::string data) {
  using namespace asio::experimental::awaitable_operators;
  // A failed connect becomes a text of its own, so a test can tell it from a connection that was
  // accepted and then closed without data, which gives "".
  auto s = co_await connect_default({asio::ip::address_v4::loopback(), port});
  if (!s) co_return "connect failed";
  auto send = [&]() -> Task<void> {
    boost::system::error_code ec;
    co_await asio::async_write(*s, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    // Without this half-close the echo server would keep waiting for more input and receive()
    // would not end.
    s->shutdown(tcp::socket::shutdown_send, ec);
  };
  std::string out;
  auto receive = [&]() -> Task<void> {
    char buf[8192];
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = co_await s->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      out.append(buf, n);
      if (ec) break;
    }
  };
  // Both lambdas refer to locals of this coroutine, which stay alive because it waits here until
  // both are done.
  co_await (send() && receive());
  co_return out;
}

// The coroutine reads `port` from the lambda object, a temporary that lives until the end of the
// full expression; block_on has returned the result by then.
std::optional<tcp::socket> dial(std::uint16_t port) {
  return block_on([port]() -> Task<std::optional<tcp::socket>> {
    auto s = co_await connect_default({asio::ip::address_v4::loopback(), port});
    if (!s) co_return std::nullopt;
    co_return std::move(*s);
  }());
}

// A port the kernel has just handed out and that nobody listens on any more, so a connect to it is
// refused at once instead of timing out.
std::uint16_t closed_port() {
  auto l = bind_listener("127.0.0.1", 0);
  return l->local_endpoint().port();  // closed again when `l` goes
}

class NetPath : public ::testing::Test {
 protected:
  // Googletest runs this before each test body of the fixture, so the requirement comes before any
  // socket or interface is touched.
  void SetUp() override { REQUIRE_PRIVATE_NETWORK(); }
};

TEST_F(NetPath, ConnectDirectPathsAndErrors) {
  TestServer server(echo);
  const std::uint16_t port = server.port();
  // `want` is compared with the start of the result and `text` with its end, because a failure is
  // reported as "kind|full text". `own` is a port that must not be connected to, and 0 stands for
  // none: self.test works with 0 but has no usable address once `own` equals its port.
  struct Case {
    Upstream up;
    std::uint16_t own;
    const char* want;  // "default" or an error kind
    const char* text = nullptr;
  };
  const Case cases[] = {
      // No physical interface in this namespace: everything goes by the routing table.
      {{"self.test", "", port}, 0, "default"},
      {{"nosuch.test", "127.0.0.1", port}, 0, "default"},  // lookup fails, the literal still works
      {{"nosuch.test", "", port}, 0, "dns", "dns lookup failed"},
      {{"self.test", "", port}, port, "other", "no usable address"},
      {{"127.0.0.1", "", closed_port()}, 0, "refused"},
  };
  for (const auto& c : cases) {
    auto r = block_on([&]() -> Task<std::string> {
      // The time limit turns a connect that hangs into an error, so the table cannot block.
      auto got = co_await timeout_connect(3s, connect_direct(c.up, c.own));
      if (got) co_return std::string(connect_path_name(got->path));
      co_return std::string(io_error_kind(got.error())) + "|" + got.error().full_text();
    }());
    EXPECT_TRUE(r.starts_with(c.want)) << format_upstream(c.up) << " -> " << r;
    if (c.text) EXPECT_TRUE(r.ends_with(c.text)) << r;
  }
}

TEST_F(NetPath, ProbeUpstreams) {
  TestServer server(echo);
  // An empty list counts as not reachable.
  auto none = block_on(probe_upstreams({}, 3s, 0));
  EXPECT_FALSE(none);
  // One live entry is enough, even behind a refused one.
  auto some = block_on(probe_upstreams({{"127.0.0.1", "", closed_port()}, server.upstream()}, 3s, 0));
  EXPECT_TRUE(some);
}

// --- local proxy handshakes with scripted proxies ---

// A SOCKS5 proxy that records the greeting and a request of `request_size` bytes.
TestServer::Serve socks5_recorder(std::size_t request_size, std::shared_ptr<Bytes> seen) {
  // `request_size` must match the request exactly: if it is too large, the proxy waits for bytes
  // that do not come and the client runs into its time limit.
  return [=](tcp::socket s) -> Task<void> {
    boost::system::error_code ec;
    // The greeting is three bytes: version 5, one method offered, and method 0, no authentication.
    Bytes in(3 + request_size);
    co_await asio::async_read(s, asio::buffer(in.data(), 3), asio::redirect_error(asio::use_awaitable, ec));
    std::uint8_t choice[] = {0x05, 0x00};
    co_await asio::async_write(s, asio::buffer(choice), asio::redirect_error(asio::use_awaitable, ec));
    co_await asio::async_read(s, asio::buffer(in.data() + 3, request_size),
                              asio::redirect_error(asio::use_awaitable, ec));
    *seen = in;
    std::uint8_t done[] = {0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x1f, 0x90};
    co_await asio::async_write(s, asio::buffer(done), asio::redirect_error(asio::use_awaitable, ec));
    co_await echo(std::move(s));
  };
}

// Returns the echoed payload, or "error " and the reason. The echo shows more than a finished
// handshake: the stream must begin exactly where the proxy's answer ended.
std::string handshake(std::vector<std::uint16_t> ports, Upstream target, std::string payload = "ping") {
  return block_on([&]() -> Task<std::string> {
    auto s = co_await timeout_proxy_connect(3s, proxy_handshake(target, ports));
    if (!s) co_return "error " + s.error().full_text();
    co_await asio::async_write(*s, asio::buffer(payload), asio::use_awaitable);
    std::string back(payload.size(), '\0');
    co_await asio::async_read(*s, asio::buffer(back), asio::use_awaitable);
    co_return back;
  }());
}

TEST_F(NetPath, Socks5SendsTheIpInsteadOfTheName) {
  auto seen = std::make_shared<Bytes>();
  // Ten bytes are an IPv4 request: 4 of header, 4 of address and 2 of port.
  TestServer proxy(socks5_recorder(10, seen));
  EXPECT_EQ(handshake({proxy.port()}, {"gw.example.com", "203.0.113.5", 443}), "ping");
  Bytes want = {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 203, 0, 113, 5, 0x01, 0xbb};
  EXPECT_EQ(*seen, want);
}

TEST_F(NetPath, HttpConnectAfterSocksRefusal) {
  // The first connection gets "05 02" (no acceptable method); the second one is the
  // HTTP CONNECT on the same port.
  auto count = std::make_shared<std::atomic<int>>(0);
  auto request = std::make_shared<std::string>();
  TestServer proxy([count, request](tcp::socket s) -> Task<void> {
    boost::system::error_code ec;
    // The old value is tested, so only the very first connection takes the SOCKS5 branch;
    // returning from it drops the socket.
    if ((*count)++ == 0) {
      std::uint8_t greeting[3];
      co_await asio::async_read(s, asio::buffer(greeting), asio::redirect_error(asio::use_awaitable, ec));
      std::uint8_t no[2] = {0x05, 0x02};
      co_await asio::async_write(s, asio::buffer(no), asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    asio::streambuf head;
    // A read up to the blank line may take in bytes beyond it. None can be there, since the client
    // sends its payload only after the answer, so `request` holds the head alone.
    co_await asio::async_read_until(s, head, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
    request->assign(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
    // The version in the answer differs from the HTTP/1.1 of the request, and the client has to
    // accept it.
    std::string ok = "HTTP/1.0 200 Connection established\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(ok), asio::redirect_error(asio::use_awaitable, ec));
    co_await echo(std::move(s));
  });
  EXPECT_EQ(handshake({proxy.port()}, {"gw.example.com", "", 443}), "ping");
  EXPECT_EQ(*request, "CONNECT gw.example.com:443 HTTP/1.1\r\nHost: gw.example.com:443\r\n\r\n");
}

TEST_F(NetPath, HandshakeFailures) {
  // Neither a SOCKS5 nor an HTTP proxy: the HTTP attempt sees 407.
  std::string deny = "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n";
  // The same answer goes to both attempts: three bytes of the SOCKS5 greeting are met with
  // "HTTP...", which is no SOCKS5 reply, and three bytes of the CONNECT with the 407 that decides
  // the error.
  TestServer refusing(scripted(Bytes(deny.begin(), deny.end()), 3));
  EXPECT_EQ(handshake({refusing.port()}, {"gw.example.com", "", 443}), "error proxy: http connect refused");
  EXPECT_EQ(handshake({}, {"gw.example.com", "", 443}), "error no local proxy");
  // A 256-byte name never goes into a SOCKS5 request (which this proxy would
  // accept); HTTP CONNECT carries it instead.
  auto request = std::make_shared<std::string>();
  // SOCKS5 gives the length of a name in one byte, so 255 is the longest it can carry.
  std::string long_name(256, 'a');
  TestServer proxy([request](tcp::socket s) -> Task<void> {
    boost::system::error_code ec;
    std::uint8_t first[3];
    co_await asio::async_read(s, asio::buffer(first), asio::redirect_error(asio::use_awaitable, ec));
    // The first byte tells the protocols apart: 5 opens a SOCKS5 greeting, while a CONNECT starts
    // with "C".
    if (first[0] == 0x05) {
      std::uint8_t ok[2] = {0x05, 0x00};
      co_await asio::async_write(s, asio::buffer(ok), asio::redirect_error(asio::use_awaitable, ec));
      // Waits for a request that should not come. If the client hangs up, `ec` is set and nothing
      // is sent; if it did send one, the proxy would accept it, and `request` would stay empty and
      // fail the last check.
      std::uint8_t more[1];
      co_await asio::async_read(s, asio::buffer(more), asio::redirect_error(asio::use_awaitable, ec));
      std::uint8_t done[] = {0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x1f, 0x90};
      if (!ec) co_await asio::async_write(s, asio::buffer(done), asio::redirect_error(asio::use_awaitable, ec));
    } else {
      // Three bytes of the head are already in `first`, so they are put in front of the rest to
      // rebuild the request.
      asio::streambuf head;
      co_await asio::async_read_until(s, head, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
      *request = std::string(reinterpret_cast<char*>(first), 3) +
                 std::string(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
      std::string ok = "HTTP/1.1 200 OK\r\n\r\n";
      co_await asio::async_write(s, asio::buffer(ok), asio::redirect_error(asio::use_awaitable, ec));
    }
    co_await echo(std::move(s));
  });
  EXPECT_EQ(handshake({proxy.port()}, {long_name, "", 443}), "ping");
  EXPECT_TRUE(request->starts_with("CONNECT " + long_name + ":443 HTTP/1.1\r\n")) << *request;
}

// --- forwarders ---

struct Fwd {
  ForwarderRegistry reg;
  // A failed start is reported here and gives port 0, so the calling test goes on and fails at its
  // own checks. The streamed r.error() is evaluated only when the expectation fails.
  std::uint16_t start(std::string key, std::vector<Upstream> ups, std::uint16_t requested = 0,
                      ForwarderConfig cfg = {}) {
    auto r = block_on(start_forwarder(reg, key, std::move(ups), cfg, requested));
    EXPECT_TRUE(r) << r.error().full_text();
    return r ? *r : 0;
  }
  // at() throws for a key that was not started, where operator[] would add an empty slot.
  ForwarderEntry& entry(const std::string& key) { return *reg.slots.at(key).entry; }
  // The keys are copied first, so that stopping a forwarder may change the map without disturbing
  // a loop over it. Tests declare their servers before the Fwd, so the forwarders stop while the
  // servers still exist.
  ~Fwd() {
    std::vector<std::string> keys;
    for (auto& [k, v] : reg.slots) keys.push_back(k);
    for (auto& k : keys) block_on(stop_forwarder(reg, k));
  }
};

TEST_F(NetPath, ForwarderRelaysAndFailsOver) {
  TestServer up(echo);
  Fwd f;
  const std::uint16_t dead = closed_port();
  // The dead entry comes first, so the first connection has to fail over.
  std::uint16_t port = f.start("vm", {{"127.0.0.1", "", dead}, up.upstream()});
  // Far larger than the 8192-byte buffers of the helpers, so the data crosses the relay in many
  // pieces.
  std::string big(200'000, 'x');
  EXPECT_EQ(block_on(round_trip(port, big)), big);  // half-close: all of it comes back
  auto& e = f.entry("vm");
  // The index of the entry that worked, counted from 0.
  EXPECT_EQ(e.current, 1u);
  EXPECT_EQ(block_on(forwarder_error_counts(f.reg, "vm")), (std::map<std::string, std::uint64_t>{{"refused", 1}}));
  // There is no physical interface here to bind to, so the connection counts as "default".
  EXPECT_EQ(block_on(forward_path_counts(f.reg, "vm")),
            (std::map<std::string, std::uint64_t>{{"bound", 0}, {"default", 1}}));
  // The next connection starts at the entry that worked: no new error.
  EXPECT_EQ(block_on(round_trip(port, "again")), "again");
  EXPECT_EQ(block_on(forwarder_error_counts(f.reg, "vm")).at("refused"), 1u);
  auto st = block_on(forwarder_status(f.reg, "vm"));
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.accepted, 2u);
  // A refused entry is no failed connection as long as a later entry takes over.
  EXPECT_EQ(st.failed, 0u);

  // An "#alt" forwarder's connections show up under "alt".
  std::uint16_t alt = f.start("vm#alt", {up.upstream()});
  EXPECT_EQ(block_on(round_trip(alt, "a")), "a");
  EXPECT_EQ(block_on(forwarder_path_counts(f.reg, "vm")).at("alt"), 1u);
}

TEST_F(NetPath, ForwarderAllEntriesDown) {
  Fwd f;
  ForwarderConfig cfg;
  cfg.no_local_proxy = true;
  std::uint16_t port = f.start("vm#relay", {{"127.0.0.1", "", closed_port()}}, 0, cfg);
  // The client does get connected, as the forwarder itself listens; with no entry left it closes
  // without data, hence "" and not "connect failed".
  EXPECT_EQ(block_on(round_trip(port, "x")), "");
  EXPECT_EQ(block_on(round_trip(port, "x")), "");
  auto& e = f.entry("vm#relay");
  EXPECT_EQ(e.failed, 2u);
  EXPECT_EQ(e.down_reports, 1u);  // the second failure within 30 s is not logged again
  EXPECT_EQ(e.last_error, "refused");
  EXPECT_EQ(block_on(forwarder_failures(f.reg, "vm#relay"))->failed, 2u);
}

TEST_F(NetPath, ForwarderStartIsIdempotentAndReaims) {
  TestServer a(echo), b(echo), c(echo);
  Fwd f;
  const Upstream dead{"127.0.0.1", "", closed_port()};
  std::uint16_t port = f.start("vm", {dead, b.upstream()});
  // The same list again keeps the running forwarder and its port.
  EXPECT_EQ(f.start("vm", {dead, b.upstream()}), port);
  // This connection moves `current` from the dead entry 0 to entry 1, which the re-aiming below
  // starts from.
  EXPECT_EQ(block_on(round_trip(port, "x")), "x")
      << nlohmann::json(block_on(forwarder_error_counts(f.reg, "vm"))).dump() << " dead=" << dead.port
      << " port=" << port << " b=" << b.port();
  EXPECT_EQ(f.entry("vm").current, 1u);
  // The entry that worked is now third: `current` follows it, the port stays.
  EXPECT_EQ(f.start("vm", {a.upstream(), c.upstream(), b.upstream()}), port);
  EXPECT_EQ(f.entry("vm").current, 2u);
  // The entry in use is gone from the list, so `current` goes back to 0; clients keep the same
  // port.
  EXPECT_EQ(f.start("vm", {a.upstream(), c.upstream()}), port);
  EXPECT_EQ(f.entry("vm").current, 0u);
  // Without upstreams there is nothing to forward to, and the start fails.
  EXPECT_FALSE(block_on(start_forwarder(f.reg, "other", {}, {}, 0)));
}

TEST_F(NetPath, ForwarderPortsAndStop) {
  TestServer up(echo);
  Fwd f;
  // Held open until the end of the test, so the requested port is truly taken; the forwarder must
  // then choose another instead of failing.
  auto holder = bind_listener("127.0.0.1", 0);
  const std::uint16_t busy = holder->local_endpoint().port();
  std::uint16_t port = f.start("vm", {up.upstream()}, busy);
  EXPECT_NE(port, busy);

  // Open connections are closed by the stop, and the port is free again.
  auto conn = dial(port);
  ASSERT_TRUE(conn);
  block_on(stop_forwarder(f.reg, "vm"));
  // Stopping an unknown key must simply return.
  block_on(stop_forwarder(f.reg, "never-started"));
  std::string gone = block_on([&]() -> Task<std::string> {
    char c;
    boost::system::error_code ec;
    co_await conn->async_read_some(asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
    // An end of stream and a reset are equally good here; only received data would mean that the
    // connection outlived the stop.
    co_return ec ? ec.message() : "data";
  }());
  EXPECT_NE(gone, "data");
  EXPECT_TRUE(bind_listener("127.0.0.1", port));
  EXPECT_FALSE(block_on(forwarder_status(f.reg, "vm")).running);
}

TEST_F(NetPath, ForwarderLimitAndIdleTimeout) {
  TestServer up(echo);
  Fwd f;
  ForwarderConfig cfg;
  cfg.max_connections = 2;
  cfg.idle_timeout = 300ms;
  std::uint16_t port = f.start("vm", {up.upstream()}, 0, cfg);
  // The order matters: with room for two, the third to arrive is turned away. All three dials
  // succeed even so, because the kernel completes a connect before the forwarder looks at it.
  auto c1 = dial(port), c2 = dial(port), c3 = dial(port);
  ASSERT_TRUE(c1 && c2 && c3);
  // Both kept connections are closed once they have been silent for the idle time;
  // the third was closed at once. Each read ends with the end of the stream.
  for (auto* c : {&*c3, &*c1, &*c2}) {
    char ch;
    boost::system::error_code ec;
    // A blocking read that sends nothing, so it does not restart the idle time.
    c->read_some(asio::buffer(&ch, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  auto st = block_on(forwarder_status(f.reg, "vm"));
  EXPECT_EQ(st.accepted, 2u);
  // A connection over the limit counts as rejected and is not part of `accepted`.
  EXPECT_EQ(st.rejected, 1u);
}

TEST_F(NetPath, ForwarderIgnoresPeersOutsideLoopback) {
  TestServer up(echo);
  Fwd f;
  std::uint16_t port = f.start("vm", {up.upstream()});
  ASSERT_EQ(std::system("ip addr add 10.9.9.9/32 dev lo"), 0);
  asio::io_context io;
  // Only blocking calls are used on this socket, so its io_context is never run.
  tcp::socket s(io);
  s.open(tcp::v4());
  s.bind({asio::ip::make_address("10.9.9.9"), 0});
  s.connect({asio::ip::address_v4::loopback(), port});
  char c;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  auto st = block_on(forwarder_status(f.reg, "vm"));
  // Such a peer is closed without being counted at all, not even as rejected.
  EXPECT_EQ(st.accepted + st.rejected, 0u);
}

}  // namespace
}  // namespace velto
