#include "hostlink/hostexec/server.hpp"

#include <fcntl.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <cstring>

#include "hostlink/hostexec/exec.hpp"
#include "hostlink/hostexec/session.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace velto {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr Duration kKeepAliveEvery = 15s;
constexpr int kKeepAliveMisses = 3;
constexpr Duration kRejectDelay = 300ms;
constexpr int kMaxAuthFailures = 10;
// Messages or socket reads handled before the loop lets the channel tasks run.
constexpr int kRoundBudget = 64;
// The most libssh reads from the socket in one call.
constexpr std::size_t kLibsshRead = 4096;
// A scaled test clock never makes the time to log in shorter than this in real
// time: a loaded machine may take that long for a real client's key exchange.
constexpr Duration kLeastLoginTime = 2s;

const char kWrongKey[] =
    "：本机执行拒绝了一次登录：虚拟机那边用的不是这次连接生成的密钥（客户端刚重连过？虚拟机里的配置会在几秒内更新）";

struct MessageFree {
  void operator()(ssh_message m) const { ssh_message_free(m); }
};
using Message = std::unique_ptr<std::remove_pointer_t<ssh_message>, MessageFree>;

class Connection {
 public:
  Connection(HostExecContext ctx, std::shared_ptr<HostSession> session, asio::posix::stream_descriptor& sd,
             LoginGate& gate)
      : ctx_(std::move(ctx)), hs_(std::move(session)), sd_(sd), gate_(gate) {
    ssh_set_counters(hs_->raw(), &tx_, &rx_);
    // Making room for a newer connection wakes this one on its own strand, where
    // the loop sees the ticket evicted.
    ticket_ = gate_.enter([weak = std::weak_ptr<HostSession>(hs_), strand = hs_->executor()] {
      asio::post(strand, [weak] {
        if (auto hs = weak.lock()) hs->kick();
      });
    });
  }

  Task<bool> handshake();
  // Serves the logged-in connection until it ends: the rounds, woken by the watches
  // of the socket and the clock, which are set up once for the whole connection.
  Task<void> serve();

 private:
  ssh_session s() const { return hs_->raw(); }
  Task<void> wait_io(std::optional<Duration> limit);
  Task<void> rounds();
  Task<void> watch_readable();
  Task<void> watch_writable();
  Task<void> watch_clock();
  // When the loop must next look at the clock (keep-alive, login time).
  std::optional<Duration> time_to_check() const;
  Task<void> dispatch(Message msg);
  Task<void> on_auth(Message msg);
  void on_channel_open(Message msg);
  void on_channel_request(Message msg);
  HostChannel* find_channel(ssh_channel ch) const;
  // libssh holds the beginning of a packet whose rest it has not read yet.
  bool part_of_packet_held() const { return (ssh_get_status(s()) & SSH_READ_PENDING) != 0; }
  // Bytes of the peer are waiting in the socket; notes how many reads they make.
  bool socket_holds_bytes();
  // The keep-alive rule; false when the peer has stopped answering.
  bool keep_alive_due();
  void note_received();
  // Not logged in yet and out of time, or made room for a newer connection: the
  // connection is to end, and no login counts any more.
  bool must_go() const;
  // must_go(), noted with the gate the first time.
  bool sent_away();
  std::optional<Duration> login_time_left() const;

  HostExecContext ctx_;
  std::shared_ptr<HostSession> hs_;
  asio::posix::stream_descriptor& sd_;
  LoginGate& gate_;
  std::unique_ptr<LoginGate::Ticket> ticket_;
  const Instant login_deadline_ =
      project_now() + std::max(gate_.grace(), std::chrono::duration_cast<Duration>(kLeastLoginTime / time_scale()));
  bool noted_ = false;
  bool identified_ = false;  // the peer's identification line has arrived
  ssh_counter_struct tx_{}, rx_{};
  bool authenticated_ = false;
  int auth_requests_ = 0;
  int auth_failures_ = 0;
  std::uint64_t seen_in_ = 0;
  Instant last_received_ = project_now();
  int unanswered_ = 0;
  Notify want_write_;            // libssh has output the socket did not take
  std::size_t reads_known_ = 0;  // calls of libssh that will still find bytes in the socket
};

// Waits until the socket is readable, or writable while libssh has output queued,
// or a channel asked for a round, or `limit` of project time has passed.
Task<void> Connection::wait_io(std::optional<Duration> limit) {
  auto readable = [this]() -> Task<void> {
    boost::system::error_code ec;
    co_await sd_.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  };
  auto writable = [this]() -> Task<void> {
    boost::system::error_code ec;
    co_await sd_.async_wait(asio::posix::stream_descriptor::wait_write, asio::redirect_error(asio::use_awaitable, ec));
  };
  // A cancelled wait must not throw: this runs for every round of the connection.
  auto timer = [limit]() -> Task<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    if (limit)
      t.expires_after(scaled(std::max(*limit, Duration::zero())));
    else
      t.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
  if (ssh_get_poll_flags(s()) & SSH_WRITE_PENDING)
    co_await (readable() || writable() || hs_->wait_kick() || timer());
  else
    co_await (readable() || hs_->wait_kick() || timer());
}

bool Connection::must_go() const { return !authenticated_ && (ticket_->evicted() || project_now() >= login_deadline_); }

bool Connection::sent_away() {
  if (!must_go()) return false;
  if (!noted_) gate_.note_sent_away([this] { return ctx_.vm_name.text(); }, !ticket_->evicted());
  noted_ = true;
  return true;
}

std::optional<Duration> Connection::login_time_left() const {
  if (authenticated_) return std::nullopt;
  return login_deadline_ - project_now();
}

Task<bool> Connection::handshake() {
  for (;;) {
    if (sent_away()) co_return false;
    int rc = ssh_handle_key_exchange(s());
    if (!identified_ && ssh_get_clientbanner(s())) {
      identified_ = true;
      ticket_->identified();
    }
    if (rc == SSH_OK) co_return true;
    if (rc == SSH_ERROR) {
      gate_.note_failed_handshake(ssh_get_error(s()));
      co_return false;
    }
    co_await wait_io(login_time_left());
  }
}

void Connection::note_received() {
  if (rx_.in_bytes != seen_in_) {
    seen_in_ = rx_.in_bytes;
    last_received_ = project_now();
    unanswered_ = 0;
  }
}

// libssh takes at most kLibsshRead bytes from the socket per call and counts a
// packet only once it is whole, so a call that completed nothing may still have
// read. While it holds part of a packet, going on as long as the socket holds more
// saves waking the loop through the reactor for every piece of a large packet; the
// socket is asked again only after as many calls as the bytes it reported will
// certainly feed.
bool Connection::socket_holds_bytes() {
  int n = 0;
  if (::ioctl(sd_.native_handle(), FIONREAD, &n) != 0 || n <= 0) return false;
  reads_known_ = std::size_t(n) / kLibsshRead;
  return true;
}

bool Connection::keep_alive_due() {
  if (!authenticated_ || project_now() - last_received_ < kKeepAliveEvery * (unanswered_ + 1)) return true;
  if (unanswered_ >= kKeepAliveMisses) return false;
  // libssh keeps one keep-alive outstanding: the first call may only collect the
  // answer to the previous one, the second then sends a new request.
  ssh_send_keepalive(s());
  ssh_send_keepalive(s());
  ++unanswered_;
  return true;
}

Task<void> Connection::rounds() {
  std::string failure;
  for (;;) {
    if (sent_away()) break;
    int handled = 0;
    reads_known_ = 0;  // other tasks may have read since the last round
    while (handled < kRoundBudget) {
      Message msg(ssh_message_get(s()));
      if (reads_known_ > 0) --reads_known_;  // that call took one of them
      if (msg) {
        co_await dispatch(std::move(msg));
      } else if (rx_.in_bytes == seen_in_ && reads_known_ == 0 && !(part_of_packet_held() && socket_holds_bytes())) {
        break;
      }
      note_received();
      ++handled;
    }
    hs_->wake_channels();
    const int status = ssh_get_status(s());
    if ((status & (SSH_CLOSED | SSH_CLOSED_ERROR)) || !ssh_is_connected(s())) {
      // libssh reports the peer's own orderly goodbye (reason 11, by application)
      // as an error too; only its text tells it apart.
      std::string_view why = ssh_get_error(s());
      if ((status & SSH_CLOSED_ERROR) && !why.starts_with("Received SSH_MSG_DISCONNECT: 11:")) failure = why;
      break;
    }
    if (hs_->flooded()) {
      failure = "虚拟机那边不守通道窗口，发来的数据远超允许的量";
      break;
    }
    if (!keep_alive_due()) {
      failure = "虚拟机那边连续 3 次没有回应保活请求";
      break;
    }
    if (handled == kRoundBudget) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      continue;
    }
    if (ssh_get_poll_flags(s()) & SSH_WRITE_PENDING) want_write_.notify();
    co_await hs_->wait_kick();
  }
  if (!failure.empty()) app_log("INFO", "hostx", "本机执行的一条连接异常结束：" + failure);
}

Task<void> Connection::serve() { co_await (rounds() || watch_readable() || watch_writable() || watch_clock()); }

// The socket is edge-triggered: a round reads until libssh finds nothing more, and
// the wait is in place again before that round runs, so no arrival is missed.
Task<void> Connection::watch_readable() {
  for (;;) {
    boost::system::error_code ec;
    co_await sd_.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    hs_->kick();
  }
}

Task<void> Connection::watch_writable() {
  for (;;) {
    co_await want_write_.wait();
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    boost::system::error_code ec;
    co_await sd_.async_wait(asio::posix::stream_descriptor::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    hs_->kick();
  }
}

std::optional<Duration> Connection::time_to_check() const {
  if (!authenticated_) return login_time_left();
  return last_received_ + kKeepAliveEvery * (unanswered_ + 1) - project_now();
}

// Wakes the rounds when the keep-alive or the login time is due. Traffic moves the
// keep-alive's time on; the clock is looked at again only when it rings.
Task<void> Connection::watch_clock() {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    const auto left = time_to_check();
    if (left && *left <= Duration::zero()) {
      hs_->kick();
      // The round acts on it; the time moves on with what it does.
      t.expires_after(scaled(std::chrono::milliseconds(100)));
    } else if (left) {
      t.expires_after(scaled(*left));
    } else {
      t.expires_at(asio::steady_timer::time_point::max());
    }
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

HostChannel* Connection::find_channel(ssh_channel ch) const {
  for (HostChannel* c : hs_->channels())
    if (c->raw() == ch) return c;
  return nullptr;
}

Task<void> Connection::dispatch(Message msg) {
  switch (ssh_message_type(msg.get())) {
    case SSH_REQUEST_AUTH:
      co_await on_auth(std::move(msg));
      break;
    case SSH_REQUEST_CHANNEL_OPEN:
      on_channel_open(std::move(msg));
      break;
    case SSH_REQUEST_CHANNEL:
      on_channel_request(std::move(msg));
      break;
    default:  // service requests are accepted, global requests refused
      ssh_message_reply_default(msg.get());
      break;
  }
}

Task<void> Connection::on_auth(Message msg) {
  const bool first = ++auth_requests_ == 1;
  const int method = ssh_message_subtype(msg.get());
  if (method == SSH_AUTH_METHOD_PUBLICKEY) {
    // libssh has checked the signature of a signed attempt; only its verdict is read
    // here. These accessors are the message interface's, which libssh marks old.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
    ssh_key offered = ssh_message_auth_pubkey(msg.get());
    const auto state = ssh_message_auth_publickey_state(msg.get());
#pragma clang diagnostic pop
    const bool same =
        offered && ctx_.client_key && ssh_key_cmp(offered, ctx_.client_key->get(), SSH_KEY_CMP_PUBLIC) == 0;
    if (same && state == SSH_PUBLICKEY_STATE_NONE) {
      ssh_message_auth_reply_pk_ok_simple(msg.get());
      co_return;
    }
    if (same && state == SSH_PUBLICKEY_STATE_VALID && !must_go()) {
      ssh_message_auth_reply_success(msg.get(), 0);
      authenticated_ = true;
      ticket_->leave();
      last_received_ = project_now();
      co_return;
    }
    if (!same) app_log("WARN", "hostx", ctx_.vm_name.text() + kWrongKey);
  }
  if (method != SSH_AUTH_METHOD_NONE) ++auth_failures_;
  if (!first) {
    co_await sleep_for(kRejectDelay);
    if (hs_->ended()) co_return;
  }
  ssh_message_auth_set_methods(msg.get(), SSH_AUTH_METHOD_PUBLICKEY);
  ssh_message_reply_default(msg.get());
  if (auth_failures_ >= kMaxAuthFailures) ssh_disconnect(s());
}

void Connection::on_channel_open(Message msg) {
  if (ssh_message_subtype(msg.get()) != SSH_CHANNEL_SESSION) {
    ssh_message_reply_default(msg.get());
    return;
  }
  ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg.get());
  if (!ch) return;
  auto channel = std::make_shared<HostChannel>(hs_, ch);
  HostExecContext copy = ctx_;
  asio::co_spawn(hs_->executor(), host_channel_task(std::move(channel), std::move(copy)), [](std::exception_ptr ep) {
    if (ep) report_panic("hostx channel", ep);
  });
}

void Connection::on_channel_request(Message msg) {
  ssh_message m = msg.get();
  HostChannel* c = find_channel(ssh_message_channel_request_channel(m));
  if (!c) {
    ssh_message_reply_default(m);
    return;
  }
  auto text = [](const char* p) { return std::string(p ? p : ""); };
  HostChannel::Request r;
  enum { Success, Failure, Silent } answer = Success;
  switch (ssh_message_subtype(m)) {
    case SSH_CHANNEL_REQUEST_EXEC:
      r = {HostChannel::Request::Exec, text(ssh_message_channel_request_command(m)), {}};
      break;
    case SSH_CHANNEL_REQUEST_SHELL:
      r.kind = HostChannel::Request::Shell;
      break;
    case SSH_CHANNEL_REQUEST_ENV:
      r = {HostChannel::Request::Env, text(ssh_message_channel_request_env_name(m)),
           text(ssh_message_channel_request_env_value(m))};
      break;
    case SSH_CHANNEL_REQUEST_SUBSYSTEM:
      r = {HostChannel::Request::Subsystem, text(ssh_message_channel_request_subsystem(m)), {}};
      if (r.name != "sftp") answer = Failure;
      break;
    case SSH_CHANNEL_REQUEST_PTY:  // taken; commands still run on pipes
      break;
    case SSH_CHANNEL_REQUEST_X11:
    case SSH_CHANNEL_REQUEST_WINDOW_CHANGE:
      answer = Silent;
      break;
    default:
      answer = Failure;
      break;
  }
  c->push_request(std::move(r));
  if (answer == Success)
    ssh_message_channel_request_reply_success(m);
  else if (answer == Failure)
    ssh_message_reply_default(m);
}

}  // namespace

Task<void> serve_host_exec(HostExecContext ctx, std::shared_ptr<const HostExecServerConfig> config, UniqueFd socket,
                           UniqueFd libssh_copy) {
  // libssh writes only after poll reports room, so a non-blocking socket never
  // makes it wait; a blocking one would stall the strand on a full socket.
  ::fcntl(socket.get(), F_SETFL, ::fcntl(socket.get(), F_GETFL) | O_NONBLOCK);
  // Requests and answers are small and wait on each other: a TCP socket must send at
  // once rather than hold a small packet back for the peer's delayed acknowledgement.
  // Other stream sockets (a socket pair from the link) refuse the option, harmlessly.
  const int on = 1;
  ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ssh_session raw = ssh_new();
  ssh_bind bind = ssh_bind_new();
  if (!raw || !bind) {
    ssh_free(raw);
    ssh_bind_free(bind);
    config->logins->note_failed_handshake("内存不足");
    co_return;
  }
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, ssh_key_dup(config->host_key.get()));
  // From here libssh owns its descriptor and closes it when it likes.
  const int fd = libssh_copy.release();
  const int accepted = ssh_bind_accept_fd(bind, raw, fd);
  if (accepted != SSH_OK) {
    config->logins->note_failed_handshake(ssh_get_error(bind));
    ssh_bind_free(bind);
    // A session that failed before taking the descriptor does not close it.
    if (ssh_get_fd(raw) != fd) ::close(fd);
    ssh_free(raw);
    co_return;
  }
  ssh_bind_free(bind);
  ssh_set_blocking(raw, 0);
  ssh_set_auth_methods(raw, SSH_AUTH_METHOD_PUBLICKEY);

  auto strand = co_await asio::this_coro::executor;
  auto session = std::make_shared<HostSession>(raw, strand);
  asio::posix::stream_descriptor sd(strand, socket.release());
  {
    Connection conn(std::move(ctx), session, sd, *config->logins);
    if (co_await conn.handshake()) co_await conn.serve();
  }
  session->end();
  co_await session->wait_channels_closed();
  // Only now: a disconnect frees every channel libssh still has.
  ssh_disconnect(raw);
  // Last: out of the reactor while the number is still this socket's, then closed.
  boost::system::error_code ec;
  sd.close(ec);
}

Task<void> serve_host_exec(HostExecContext ctx, std::shared_ptr<const HostExecServerConfig> config, UniqueFd socket) {
  UniqueFd copy(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) {
    config->logins->note_failed_handshake(std::strerror(errno));
    co_return;
  }
  co_await serve_host_exec(std::move(ctx), std::move(config), std::move(socket), std::move(copy));
}

}  // namespace velto
