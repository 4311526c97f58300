#include "hostlink/hostx/vm_ssh.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "hostlink/hostexec/server.hpp"
#include "hostlink/hostx/host_keys.hpp"
#include "service/api/device_reply.hpp"
#include "service/keys.hpp"
#include "util/clock.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/manager_tool.hpp"
#include "util/page_text.hpp"
#include "util/state.hpp"
#include "util/sync.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

constexpr Duration kConnectLimit = 10s;
constexpr Duration kLearnRetry = 1s;
constexpr Duration kScriptLimit = 30s;
constexpr Duration kKeepAliveEvery = 30s;
constexpr int kKeepAliveMisses = 3;
// The longest the session thread sleeps in one poll while it waits for libssh to
// get a connection or a login through, when it cannot tell which way the socket
// must be ready.
constexpr int kHandshakePollMs = 20;
constexpr std::size_t kPumpChunk = 64u << 10;
// The most output one command may send back: the VM is a peer like any other.
constexpr std::size_t kExecOutputMax = 64u << 20;
// Forwarded connections one link bridges at once, logged in or not: each holds a
// socket pair and buffers here and a connection of the host-exec server. One more
// is closed as it arrives.
constexpr std::size_t kMaxBridges = 1024;
constexpr Duration kRefusalLogQuiet = 30s;

// The SSH settings every session into a VM uses. libssh takes the re-key limits and
// the algorithm lists; it adds the extension and strict key-exchange markers to the
// key exchanges itself. It has no setting for the channel window, the largest packet
// or the group-exchange sizes (it uses its own), and of the key exchanges it knows
// neither the ML-KEM hybrid nor the 3072- and 6144-bit groups, so the lists hold
// only what it can offer, in our order.
constexpr std::uint64_t kRekeyBytes = std::uint64_t(1) << 30;
constexpr std::uint32_t kRekeySeconds = 3600;
constexpr const char* kKeyExchanges =
    "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256,"
    "diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256";
constexpr const char* kHostKeyTypes =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa";
constexpr const char* kCiphers =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
constexpr const char* kMacs = "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";

PageText timeout_text() { return page_text("be.ssh.timeout", "连接虚拟机的 ssh 超时"); }
PageText refused_text() {
  return page_text("be.ssh.refused", "虚拟机的 ssh 登录被拒绝（虚拟机可能还没收到密码，稍后重试）");
}
PageText script_timeout_text() { return page_text("be.ssh.script_timeout", "在虚拟机里配置超时"); }
Error unreachable_because(const PageText& why) {
  return Error(page_text("be.ssh.unreachable", "连不上虚拟机的 ssh：{err}", {{"err", page_text_json(why)}}),
               ErrorKind::Connect);
}

PageText session_gone_text() { return page_text("be.hx.ssh_gone", "和虚拟机的 ssh 连接断开了"); }

std::size_t max_bridges() {
#ifdef VELTO_TESTING
  // Tests reach the limit with a few connections rather than a thousand.
  if (const char* v = std::getenv("VELTO_TEST_LINK_BRIDGES"); v && *v) return std::strtoul(v, nullptr, 10);
#endif
  return kMaxBridges;
}

// What an operation hands back to the task that awaits it.
template <class T>
struct Outcome {
  std::optional<T> value;
  Signal done;
  void deliver(T v) {
    value.emplace(std::move(v));
    done.set();
  }
};

int real_ms_until(Instant deadline) {
  const auto left = deadline - project_now();
  if (left <= Duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(scaled(left)).count();
  return int(std::min<std::int64_t>(ms, 60'000));
}

// Sets the session's SSH settings; the first one libssh refuses is the error.
Status apply_vm_ssh_config(ssh_session s) {
  const std::uint64_t rekey_bytes = kRekeyBytes;
  const std::uint32_t rekey_seconds = kRekeySeconds;
  // A short forwarded connection is a few small packets that wait on each other:
  // each must go out at once, not wait for the acknowledgement of the one before.
  const int nodelay = 1;
  const std::pair<ssh_options_e, const void*> options[] = {
      {SSH_OPTIONS_REKEY_DATA, &rekey_bytes},
      {SSH_OPTIONS_REKEY_TIME, &rekey_seconds},
      {SSH_OPTIONS_KEY_EXCHANGE, kKeyExchanges},
      {SSH_OPTIONS_HOSTKEYS, kHostKeyTypes},
      {SSH_OPTIONS_CIPHERS_C_S, kCiphers},
      {SSH_OPTIONS_CIPHERS_S_C, kCiphers},
      {SSH_OPTIONS_HMAC_C_S, kMacs},
      {SSH_OPTIONS_HMAC_S_C, kMacs},
      {SSH_OPTIONS_COMPRESSION, "none"},
      {SSH_OPTIONS_NODELAY, &nodelay},
  };
  for (const auto& [option, value] : options)
    if (ssh_options_set(s, option, value) != SSH_OK) return fail(err_vm_ssh_unreachable(ssh_get_error(s)));
  return {};
}

// Waits until the session's socket can make progress, at most `ms`.
void wait_socket(ssh_session s, int ms) {
  const int fd = ssh_get_fd(s);
  if (fd < 0) {
    ::poll(nullptr, 0, std::min(ms, kHandshakePollMs));
    return;
  }
  pollfd p{fd, POLLIN, 0};
  if (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) p.events |= POLLOUT;
  ::poll(&p, 1, std::min(ms, kHandshakePollMs));
}

// Connects the configured session to the VM's sshd, at most until `deadline`.
Status connect_until(ssh_session s, Instant deadline);

// The connected server's host key against the VM's pin: the first key met is pinned,
// any other is refused and the session disconnected. `server_key` receives the key.
Status check_host_key(ssh_session s, ssh_key& server_key, const std::string& vm_id, int port);

}  // namespace

Error err_vm_ssh_unreachable(std::string_view ssh_error) {
  return unreachable_because(PageText(std::string(ssh_error)));
}
Error err_ssh_text(std::string_view ssh_error) { return Error(std::string(ssh_error)); }
Error err_link_key(Error key_error) { return key_error; }

// ---- the session thread ----

// One forwarded connection: the channel from the VM and this side of the socket
// pair whose other side a host-exec server task serves.
struct Bridge {
  ssh_channel channel = nullptr;
  UniqueFd sock;
  ssh_channel_callbacks_struct callbacks{};
  std::string to_sock;  // channel data the socket has not taken yet
  std::size_t to_sock_pos = 0;
  std::string to_vm;  // the server task's output the VM's window has not taken yet
  std::size_t to_vm_pos = 0;
  bool vm_eof = false;     // the VM sent its end of data
  bool vm_closed = false;  // the VM closed the channel
  bool sock_shut = false;  // the VM's end of data has been passed on
  bool host_eof = false;   // the server task ended its output; end of data sent to the VM
  bool sock_broken = false;
  // A forward session's bridge: the socket's end of data is passed on and the VM's
  // side goes on, until both ends have ended. A link's server task never
  // half-closes: its end of data is the end of its connection.
  bool half_close = false;

  bool pending() const { return to_sock_pos < to_sock.size(); }

  // Hands bytes to the socket without blocking; what it does not take stays queued.
  void flush() {
    while (pending() && !sock_broken) {
      const ssize_t n =
          ::send(sock.get(), to_sock.data() + to_sock_pos, to_sock.size() - to_sock_pos, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        to_sock_pos += std::size_t(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) sock_broken = true;
        break;
      }
    }
    if (!pending() || sock_broken) {
      to_sock.clear();
      to_sock_pos = 0;
    }
  }

  static void on_eof(ssh_session, ssh_channel, void* self) { static_cast<Bridge*>(self)->vm_eof = true; }
  static void on_close(ssh_session, ssh_channel, void* self) { static_cast<Bridge*>(self)->vm_closed = true; }
};

// An operation a task posted: advanced by the session thread on every round.
struct Op {
  virtual ~Op() = default;
  // Makes what progress it can; true once it has delivered its outcome.
  virtual bool step(ssh_session s) = 0;
  // The session has ended: deliver the outcome for that.
  virtual void abandon() = 0;
  virtual std::optional<Instant> deadline() const { return std::nullopt; }
  // Whether the operation has a global request on the way (no keep-alive meanwhile).
  virtual bool global_request() const { return false; }
  // Whether the operation waits for an answer that libssh may have read while it
  // handled another call: the thread then looks again soon.
  virtual bool awaits_reply() const { return true; }
  // Whether a step now would make progress on something libssh already holds.
  virtual bool has_work() { return false; }
};

// Opens the channel of an operation's command and starts the command, a step at a
// time: SSH_AGAIN while under way, SSH_OK once the command runs (the operation is
// then in `running`), else SSH_ERROR. The channel's exit status, end of data and
// close reach the operation's handlers, as does its data when it set a handler.
template <class Operation>
int start_command(ssh_session s, Operation& op, typename Operation::Phase running) {
  using Phase = typename Operation::Phase;
  if (op.phase == Phase::Open) {
    if (!op.channel) {
      op.channel = ssh_channel_new(s);
      if (!op.channel) return SSH_ERROR;
      op.callbacks.userdata = &op;
      op.callbacks.channel_exit_status_function = &Operation::on_exit;
      op.callbacks.channel_eof_function = &Operation::on_eof;
      op.callbacks.channel_close_function = &Operation::on_close;
      ssh_callbacks_init(&op.callbacks);
      ssh_set_channel_callbacks(op.channel, &op.callbacks);
    }
    const int rc = ssh_channel_open_session(op.channel);
    if (rc != SSH_OK) return rc == SSH_AGAIN ? SSH_AGAIN : SSH_ERROR;
    op.phase = Phase::Exec;
  }
  const int rc = ssh_channel_request_exec(op.channel, op.command.c_str());
  if (rc != SSH_OK) return rc == SSH_AGAIN ? SSH_AGAIN : SSH_ERROR;
  op.phase = running;
  return SSH_OK;
}

// A command on a channel of its own: its input within the channel window, its end of
// input, then output and error output in arrival order until the exit status and the
// channel's end. The limit runs from the moment the call was posted, or, for a script
// (which may hold a private key, wiped with the operation), from the end of its input.
struct ExecOp : Op {
  enum class Phase { Open, Exec, Write, Read };
  std::string command;
  std::string input;
  std::size_t written = 0;
  std::shared_ptr<Outcome<Result<ScriptResult>>> outcome;
  ssh_channel channel = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  Phase phase = Phase::Open;
  std::string output;
  std::optional<std::uint32_t> exit_status;
  bool eof = false;
  bool closed = false;
  bool too_much = false;
  Duration within;
  std::optional<PageText> script_timeout;  // set for a script: its own words for the time-out
  Instant limit;

  ExecOp(std::string cmd, std::string in, Duration d, std::shared_ptr<Outcome<Result<ScriptResult>>> out,
         std::optional<PageText> script = std::nullopt)
      : command(std::move(cmd)),
        input(std::move(in)),
        outcome(std::move(out)),
        within(d),
        script_timeout(std::move(script)),
        limit(script_timeout ? Instant::max() : project_now() + d) {}
  ~ExecOp() override {
    if (script_timeout) {
      input.resize(input.capacity());
      OPENSSL_cleanse(input.data(), input.size());
    }
    if (channel) {
      ssh_remove_channel_callbacks(channel, &callbacks);
      ssh_channel_free(channel);
    }
  }

  static int on_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int, void* self) {
    auto* op = static_cast<ExecOp*>(self);
    if (op->output.size() + len > kExecOutputMax)
      op->too_much = true;
    else
      op->output.append(static_cast<const char*>(data), len);
    return int(len);
  }
  static void on_exit(ssh_session, ssh_channel, int status, void* self) {
    static_cast<ExecOp*>(self)->exit_status = std::uint32_t(status);
  }
  static void on_eof(ssh_session, ssh_channel, void* self) { static_cast<ExecOp*>(self)->eof = true; }
  static void on_close(ssh_session, ssh_channel, void* self) { static_cast<ExecOp*>(self)->closed = true; }

  bool deliver(Result<ScriptResult> r) {
    if (channel) ssh_channel_close(channel);
    outcome->deliver(std::move(r));
    return true;
  }
  bool failed(ssh_session s) { return deliver(fail(err_ssh_text(ssh_get_error(s)))); }
  bool finish() { return deliver(ScriptResult{exit_status.value_or(255), utf8_lossy(output)}); }

  bool step(ssh_session s) override {
    if (project_now() >= limit)
      return deliver(fail(script_timeout
                              ? *script_timeout
                              : page_text("be.ssh.exec_timeout", "虚拟机里的命令超时（{cmd}）", {{"cmd", command}}),
                          ErrorKind::Timeout));
    if (phase != Phase::Write && phase != Phase::Read) {
      callbacks.channel_data_function = &ExecOp::on_data;
      const int rc = start_command(s, *this, Phase::Write);
      if (rc == SSH_AGAIN) return false;
      if (rc != SSH_OK) return failed(s);
    }
    if (phase == Phase::Write) {
      while (written < input.size() && !(ssh_get_poll_flags(s) & SSH_WRITE_PENDING)) {
        const auto n = std::min<std::size_t>({input.size() - written, ssh_channel_window_size(channel), kPumpChunk});
        if (n == 0) break;
        const int rc = ssh_channel_write(channel, input.data() + written, std::uint32_t(n));
        if (rc < 0) return failed(s);
        written += std::size_t(rc);
        if (rc == 0) break;
      }
      if (written < input.size() && !closed) return false;
      if (!closed && ssh_channel_send_eof(channel) != SSH_OK) return failed(s);
      if (script_timeout) limit = project_now() + within;
      phase = Phase::Read;
    }
    if (too_much)
      return deliver(fail(
          page_text("be.ssh.exec_too_much", "虚拟机里的命令输出太多，超过了 64 MiB（{cmd}）", {{"cmd", command}})));
    if ((exit_status && eof) || closed || ssh_channel_is_closed(channel)) return finish();
    return false;
  }

  void abandon() override {
    if (phase == Phase::Read && !too_much) {
      finish();
      return;
    }
    outcome->deliver(fail(session_gone_text()));
  }
  std::optional<Instant> deadline() const override {
    if (limit == Instant::max()) return std::nullopt;
    return limit;
  }
};

// An open channel of an ExecChannel: the caller's input within the channel window,
// its end of input and close when asked, and output into the caller's inbox while
// the inbox is below its bound (beyond it the data waits in libssh, whose window
// stays closed until it is read).
constexpr std::size_t kInboxMax = 4u << 20;

struct ExecChannel::Shared {
  std::mutex mu;
  std::deque<Message> inbox;
  std::size_t inbox_bytes = 0;
  bool finished = false;  // no message will be added any more
  std::string input;      // input not yet handed to libssh
  std::uint64_t input_total = 0;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Outcome<Status>>>> writes;  // done at that total
  bool want_eof = false;
  bool want_close = false;
  Notify readable;

  // Under mu.
  void push(Message m) {
    inbox_bytes += m.bytes.size();
    inbox.push_back(std::move(m));
  }
  void end(const PageText& why) {
    finished = true;
    for (auto& [at, w] : writes) w->deliver(fail(why));
    writes.clear();
    input.clear();
  }
};

struct StreamOp : Op {
  enum class Phase { Open, Exec, Live };
  std::string command;
  std::shared_ptr<ExecChannel::Shared> sh;
  std::shared_ptr<Outcome<Status>> opened;
  ssh_channel channel = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  Phase phase = Phase::Open;
  Instant limit;
  std::uint64_t written_total = 0;
  std::optional<std::uint32_t> exit_status;
  bool exit_passed = false;
  bool eof = false;
  bool eof_passed = false;
  bool eof_sent = false;
  bool closed = false;

  StreamOp(std::string cmd, std::shared_ptr<ExecChannel::Shared> shared, std::shared_ptr<Outcome<Status>> out,
           Duration d)
      : command(std::move(cmd)), sh(std::move(shared)), opened(std::move(out)), limit(project_now() + d) {}
  ~StreamOp() override {
    if (channel) {
      ssh_remove_channel_callbacks(channel, &callbacks);
      ssh_channel_free(channel);
    }
  }

  static void on_exit(ssh_session, ssh_channel, int status, void* self) {
    static_cast<StreamOp*>(self)->exit_status = std::uint32_t(status);
  }
  static void on_eof(ssh_session, ssh_channel, void* self) { static_cast<StreamOp*>(self)->eof = true; }
  static void on_close(ssh_session, ssh_channel, void* self) { static_cast<StreamOp*>(self)->closed = true; }

  bool open_failed(Error e) {
    if (channel) ssh_channel_close(channel);
    opened->deliver(fail(std::move(e)));
    std::lock_guard lock(sh->mu);
    sh->end(session_gone_text());
    sh->readable.notify();
    return true;
  }

  bool finish() {
    if (channel && !ssh_channel_is_closed(channel)) ssh_channel_close(channel);
    std::lock_guard lock(sh->mu);
    sh->end(session_gone_text());
    sh->readable.notify();
    return true;
  }

  // Moves output into the inbox while it has room; true when anything moved.
  bool read_out(std::unique_lock<std::mutex>& lock) {
    bool moved = false;
    std::string buf;
    while (sh->inbox_bytes < kInboxMax) {
      bool any = false;
      for (int err = 0; err <= 1; ++err) {
        buf.resize(kPumpChunk);
        lock.unlock();
        const int n = ssh_channel_read_nonblocking(channel, buf.data(), std::uint32_t(kPumpChunk), err);
        lock.lock();
        if (n <= 0) continue;
        buf.resize(std::size_t(n));
        sh->push({err ? ExecChannel::Message::Kind::Err : ExecChannel::Message::Kind::Out, std::move(buf), 0});
        buf = std::string();
        any = moved = true;
      }
      if (!any) break;
    }
    return moved;
  }

  bool drained() { return ssh_channel_poll(channel, 0) <= 0 && ssh_channel_poll(channel, 1) <= 0; }

  bool step(ssh_session s) override {
    if (phase != Phase::Live && project_now() >= limit)
      return open_failed(Error(page_text("be.ssh.exec_timeout", "虚拟机里的命令超时（{cmd}）", {{"cmd", command}}),
                               ErrorKind::Timeout));
    if (phase != Phase::Live) {
      const int rc = start_command(s, *this, Phase::Live);
      if (rc == SSH_AGAIN) return false;
      if (rc != SSH_OK) return open_failed(err_ssh_text(ssh_get_error(s)));
      opened->deliver(Status{});
    }
    std::unique_lock lock(sh->mu);
    if (sh->want_close) {
      if (sh->want_eof && !eof_sent && !closed) ssh_channel_send_eof(channel);
      lock.unlock();
      return finish();
    }
    // The caller's input, within the VM's window.
    while (!sh->input.empty() && !closed && !(ssh_get_poll_flags(s) & SSH_WRITE_PENDING)) {
      const auto n = std::min<std::size_t>({sh->input.size(), ssh_channel_window_size(channel), kPumpChunk});
      if (n == 0) break;
      const int rc = ssh_channel_write(channel, sh->input.data(), std::uint32_t(n));
      if (rc < 0) {
        // The command ended without taking the rest of its input, or the session
        // broke: the writes fail, and what the command said and its exit status are
        // still passed on below (a broken session ends every channel anyway).
        for (auto& [at, w] : sh->writes) w->deliver(fail(session_gone_text()));
        sh->writes.clear();
        sh->input.clear();
        break;
      }
      if (rc == 0) break;
      sh->input.erase(0, std::size_t(rc));
      written_total += std::uint64_t(rc);
    }
    std::erase_if(sh->writes, [&](auto& w) {
      if (w.first > written_total) return false;
      w.second->deliver(Status{});
      return true;
    });
    if (sh->want_eof && sh->input.empty() && !eof_sent && !closed) {
      ssh_channel_send_eof(channel);
      eof_sent = true;
    }
    bool moved = read_out(lock);
    const bool room = sh->inbox_bytes < kInboxMax;
    if (room && exit_status && !exit_passed) {
      sh->push({ExecChannel::Message::Kind::Exit, {}, *exit_status});
      exit_passed = moved = true;
    }
    const bool ended = closed || ssh_channel_is_closed(channel);
    if (room && (eof || ended) && !eof_passed && drained()) {
      if (eof) sh->push({ExecChannel::Message::Kind::Eof, {}, 0});
      eof_passed = moved = true;
    }
    if (moved) sh->readable.notify();
    if (ended && eof_passed && (exit_passed || !exit_status)) {
      lock.unlock();
      return finish();
    }
    return false;
  }

  void abandon() override {
    if (phase != Phase::Live) {
      opened->deliver(fail(session_gone_text()));
    }
    std::lock_guard lock(sh->mu);
    sh->end(session_gone_text());
    sh->readable.notify();
  }
  std::optional<Instant> deadline() const override {
    if (phase == Phase::Live) return std::nullopt;
    return limit;
  }
  bool awaits_reply() const override { return phase != Phase::Live; }
  bool has_work() override {
    if (phase != Phase::Live) return false;
    std::lock_guard lock(sh->mu);
    if (sh->want_close || (sh->want_eof && !eof_sent && sh->input.empty())) return true;
    if (sh->inbox_bytes >= kInboxMax) return false;
    if (!drained()) return true;
    // libssh may have read the command's exit, end of data or close while asked here
    // whether data waits, or while it served another channel: those are still to be
    // passed on, and the VM sends nothing more to wake the thread for them.
    const bool ended = closed || ssh_channel_is_closed(channel);
    return (exit_status && !exit_passed) || ((eof || ended) && !eof_passed) || ended;
  }
};

struct ForwardOp : Op {
  std::uint16_t port;
  std::shared_ptr<Outcome<Status>> outcome;
  ForwardOp(std::uint16_t p, std::shared_ptr<Outcome<Status>> out) : port(p), outcome(std::move(out)) {}
  bool step(ssh_session s) override {
    const int rc = ssh_channel_listen_forward(s, "127.0.0.1", port, nullptr);
    if (rc == SSH_AGAIN) return false;
    outcome->deliver(rc == SSH_OK ? Status{} : fail(err_ssh_text(ssh_get_error(s))));
    return true;
  }
  void abandon() override { outcome->deliver(fail(session_gone_text())); }
  bool global_request() const override { return true; }
};

struct CancelForwardOp : Op {
  std::uint16_t port;
  std::shared_ptr<Outcome<bool>> outcome;
  CancelForwardOp(std::uint16_t p, std::shared_ptr<Outcome<bool>> out) : port(p), outcome(std::move(out)) {}
  bool step(ssh_session s) override {
    const int rc = ssh_channel_cancel_forward(s, "127.0.0.1", port);
    if (rc == SSH_AGAIN) return false;
    outcome->deliver(rc == SSH_OK);
    return true;
  }
  void abandon() override { outcome->deliver(false); }
  bool global_request() const override { return true; }
};

// A "direct-tcpip" channel to an address as the VM sees it, bridged once the VM
// confirms it with a connected socket of this machine, as a forward session's
// connections are.
struct DirectOp : Op {
  VmSsh::Impl* impl;
  std::string host;
  std::uint16_t port;
  UniqueFd sock;
  std::shared_ptr<Outcome<Status>> outcome;
  ssh_channel channel = nullptr;
  Instant limit = project_now() + kConnectLimit;
  DirectOp(VmSsh::Impl* i, std::string h, std::uint16_t p, UniqueFd fd, std::shared_ptr<Outcome<Status>> out)
      : impl(i), host(std::move(h)), port(p), sock(std::move(fd)), outcome(std::move(out)) {}
  ~DirectOp() override {
    if (channel) ssh_channel_free(channel);
  }
  bool step(ssh_session s) override;
  void abandon() override { outcome->deliver(fail(session_gone_text())); }
  std::optional<Instant> deadline() const override { return limit; }
};

struct VmSsh::Impl {
  ssh_session s = nullptr;
  std::string vm_id;
  std::uint16_t port = 0;
  std::string user;
  std::string password;
  std::shared_ptr<LinkHandler> handler;
  ForwardOpener opener;
  std::weak_ptr<VmSsh> owner;

  std::thread thread;
  UniqueFd wake_fd;
  std::mutex mu;  // guards `incoming`, `opened` and `stop`
  std::vector<std::unique_ptr<Op>> incoming;
  // Sockets the opener's tasks connected (or their failures), by waiting channel.
  std::vector<std::pair<std::uint64_t, Result<UniqueFd>>> opened;
  bool stop = false;
  std::atomic<bool> ended{false};

  // Session thread only.
  std::vector<std::unique_ptr<Op>> ops;
  std::vector<std::unique_ptr<Bridge>> bridges;
  // Forwarded channels whose socket the opener's task is still connecting.
  std::map<std::uint64_t, ssh_channel> waiting;
  std::uint64_t next_waiting = 0;
  ssh_key server_key = nullptr;  // the key the connection was accepted with
  ssh_counter_struct tx{}, rx{};
  std::uint64_t seen_in = 0;
  std::uint64_t key_checked_at = 0;
  Instant last_received{};
  int unanswered = 0;
  bool disconnect_requested = false;
  // The last round took in packets: another follows without waiting.
  bool round_again = false;
  std::uint64_t refused = 0;  // forwarded connections refused since the last log line
  std::optional<Instant> refusal_logged;

  ~Impl() {
    for (auto& b : bridges)
      if (b->channel) ssh_remove_channel_callbacks(b->channel, &b->callbacks);
    waiting.clear();
    ops.clear();
    if (server_key) ssh_key_free(server_key);
    if (s) ssh_free(s);  // frees the channels still open
  }

  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd.get(), &one, sizeof one);
  }

  void post(std::unique_ptr<Op> op) {
    {
      std::lock_guard lock(mu);
      incoming.push_back(std::move(op));
    }
    wake();
  }

  Status connect();
  void run();
  void round();
  void accept_forwarded();
  void refuse_forwarded(ssh_channel ch);
  void open_forwarded(ssh_channel ch, std::uint32_t dest_port);
  void bridge(ssh_channel ch, UniqueFd sock, bool half_close);
  void take_opened(std::vector<std::pair<std::uint64_t, Result<UniqueFd>>> done);
  static Task<void> deliver_opened(std::weak_ptr<VmSsh> owner, std::uint64_t id, Task<Result<UniqueFd>> connect);
  void pump(Bridge& b);
  void close_bridge(Bridge& b);
  bool keep_alive_due();
  // Ends everything of the session, with a disconnect message when `goodbye`.
  void end_session(bool goodbye);
  int poll_once();
};

Status VmSsh::Impl::connect() {
  s = ssh_new();
  if (!s) return fail(unreachable_because(page_text("be.ssh.no_memory", "内存不足")));
  const char* host = "127.0.0.1";
  const int p = port;
  const int no = 0;
  ssh_options_set(s, SSH_OPTIONS_HOST, host);
  ssh_options_set(s, SSH_OPTIONS_PORT, &p);
  ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
  // Only this machine's own settings count: no ~/.ssh/config or system file.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  if (auto st = apply_vm_ssh_config(s); !st) return st;
  ssh_set_blocking(s, 0);

  if (auto st = connect_until(s, project_now() + kConnectLimit); !st) return st;

  if (auto st = check_host_key(s, server_key, vm_id, port); !st) return st;

  // A server that takes the connection but never answers the login is given up too.
  const Instant login_deadline = project_now() + kConnectLimit;
  for (;;) {
    const int rc = ssh_userauth_password(s, nullptr, password.c_str());
    if (rc == SSH_AUTH_SUCCESS) break;
    if (rc == SSH_AUTH_ERROR) return fail(err_ssh_text(ssh_get_error(s)));
    if (rc != SSH_AUTH_AGAIN) return fail(refused_text(), ErrorKind::Denied);
    const int ms = real_ms_until(login_deadline);
    if (ms == 0) return fail(timeout_text(), ErrorKind::Timeout);
    wait_socket(s, ms);
  }
  ssh_set_counters(s, &tx, &rx);
  last_received = project_now();
  return {};
}

bool VmSsh::Impl::keep_alive_due() {
  if (rx.in_bytes != seen_in) {
    seen_in = rx.in_bytes;
    last_received = project_now();
    unanswered = 0;
  }
  if (project_now() - last_received < kKeepAliveEvery * (unanswered + 1)) return true;
  if (unanswered >= kKeepAliveMisses) return false;
  // A forward request waits for its answer through the same slot as a keep-alive.
  if (std::ranges::any_of(ops, [](const auto& op) { return op->global_request(); })) return true;
  // libssh keeps one keep-alive outstanding: the first call may only collect the
  // answer to the previous one, the second then sends a new request.
  ssh_send_keepalive(s);
  ssh_send_keepalive(s);
  ++unanswered;
  return true;
}

namespace {

// Holds the session's small packets back until `uncork`, which sends them in one
// segment: a channel's end of data and its close, which follow each other at once.
// Only where the kernel pushes what is held the moment the hold ends.
bool cork(ssh_session s) {
#ifdef TCP_CORK
  const int on = 1;
  return ::setsockopt(ssh_get_fd(s), IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
#else
  (void)s;
  return false;
#endif
}

void uncork(ssh_session s) {
#ifdef TCP_CORK
  const int off = 0;
  ::setsockopt(ssh_get_fd(s), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
#else
  (void)s;
#endif
}

}  // namespace

void VmSsh::Impl::close_bridge(Bridge& b) {
  ssh_remove_channel_callbacks(b.channel, &b.callbacks);
  // Freeing an open channel closes it; libssh keeps what it needs until the VM's close.
  ssh_channel_free(b.channel);
  b.channel = nullptr;
  b.sock.reset();
}

void VmSsh::Impl::accept_forwarded() {
  // Takes every forwarded connection libssh has queued; with a timeout of 0 this is
  // also what reads and handles whatever the VM has sent.
  for (;;) {
    int dest_port = 0;
    ssh_channel ch = ssh_channel_open_forward_port(s, 0, &dest_port, nullptr, nullptr);
    if (!ch) return;
    if (opener) {
      open_forwarded(ch, std::uint32_t(dest_port));
      continue;
    }
    if (!handler || std::uint32_t(dest_port) != handler->bound_port->get()) {
      ssh_channel_close(ch);
      ssh_channel_free(ch);
      continue;
    }
    if (bridges.size() >= max_bridges()) {
      refuse_forwarded(ch);
      continue;
    }
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
      ssh_channel_close(ch);
      ssh_channel_free(ch);
      continue;
    }
    bridge(ch, UniqueFd(sv[0]), false);
    spawn_task("hostx exec", serve_host_exec(handler->ctx, handler->config, UniqueFd(sv[1])));
  }
}

void VmSsh::Impl::bridge(ssh_channel ch, UniqueFd sock, bool half_close) {
  auto b = std::make_unique<Bridge>();
  b->channel = ch;
  b->sock = std::move(sock);
  b->half_close = half_close;
  // The socket relays the channel's small packets as they come; a socket pair
  // refuses the option, harmlessly.
  const int on = 1;
  ::setsockopt(b->sock.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  b->callbacks.userdata = b.get();
  b->callbacks.channel_eof_function = &Bridge::on_eof;
  b->callbacks.channel_close_function = &Bridge::on_close;
  ssh_callbacks_init(&b->callbacks);
  ssh_set_channel_callbacks(ch, &b->callbacks);
  bridges.push_back(std::move(b));
}

void VmSsh::Impl::open_forwarded(ssh_channel ch, std::uint32_t dest_port) {
  std::optional<Task<Result<UniqueFd>>> connect;
  if (bridges.size() + waiting.size() < max_bridges()) connect = opener(dest_port);
  if (!connect) {
    ssh_channel_close(ch);
    ssh_channel_free(ch);
    return;
  }
  const std::uint64_t id = next_waiting++;
  waiting.emplace(id, ch);
  spawn_task("forwarded connection", deliver_opened(owner, id, std::move(*connect)));
}

Task<void> VmSsh::Impl::deliver_opened(std::weak_ptr<VmSsh> owner, std::uint64_t id, Task<Result<UniqueFd>> connect) {
  auto sock = co_await std::move(connect);
  auto session = owner.lock();
  if (!session) co_return;
  {
    std::lock_guard lock(session->impl_->mu);
    session->impl_->opened.emplace_back(id, std::move(sock));
  }
  session->impl_->wake();
}

void VmSsh::Impl::take_opened(std::vector<std::pair<std::uint64_t, Result<UniqueFd>>> done) {
  for (auto& [id, sock] : done) {
    auto it = waiting.find(id);
    if (it == waiting.end()) continue;
    ssh_channel ch = it->second;
    waiting.erase(it);
    if (sock && !ssh_channel_is_closed(ch)) {
      bridge(ch, std::move(*sock), true);
    } else {
      ssh_channel_close(ch);
      ssh_channel_free(ch);
    }
  }
}

void VmSsh::Impl::refuse_forwarded(ssh_channel ch) {
  ssh_channel_close(ch);
  ssh_channel_free(ch);
  ++refused;
  const Instant now = project_now();
  if (refusal_logged && now - *refusal_logged < kRefusalLogQuiet) return;
  refusal_logged = now;
  app_log("WARN", "hostx",
          handler->ctx.vm_name.text() + "：本机执行：虚拟机同时开的连接太多（最多 " + std::to_string(max_bridges()) +
              " 条），拒绝了 " + std::to_string(std::exchange(refused, 0)) + " 条新连接；30 秒内不再重复记录");
}

void VmSsh::Impl::pump(Bridge& b) {
  // From the VM to the server task. Data stays in libssh's channel buffer until the
  // socket has taken what was read before, and libssh grants the VM a new window
  // only as the buffer is read: the VM can never get more than a window ahead.
  b.flush();
  // A forward's channel closed by the VM may still hold its last data.
  // The buffers are read into as they are: no zero-filling of 64 KiB per read.
  while (!b.pending() && !b.sock_broken && (!b.vm_closed || b.half_close)) {
    int n = 0;
    b.to_sock.resize_and_overwrite(kPumpChunk, [&](char* p, std::size_t size) {
      n = ssh_channel_read_nonblocking(b.channel, p, std::uint32_t(size), 0);
      return n > 0 ? std::size_t(n) : 0;
    });
    b.to_sock_pos = 0;
    if (n <= 0) break;
    b.flush();
  }
  if (b.vm_eof && !b.pending() && !b.sock_shut && ssh_channel_poll(b.channel, 0) <= 0) {
    ::shutdown(b.sock.get(), SHUT_WR);
    b.sock_shut = true;
  }
  // From the server task to the VM: no more than the VM's window, and only while
  // libssh has sent what it holds.
  bool corked = false;
  while (!b.host_eof && !b.vm_closed && !(ssh_get_poll_flags(s) & SSH_WRITE_PENDING)) {
    const std::uint32_t window = ssh_channel_window_size(b.channel);
    if (window == 0) break;
    if (b.to_vm_pos < b.to_vm.size()) {
      const auto n = std::min<std::size_t>(window, b.to_vm.size() - b.to_vm_pos);
      const int rc = ssh_channel_write(b.channel, b.to_vm.data() + b.to_vm_pos, std::uint32_t(n));
      if (rc < 0) b.vm_closed = true;
      if (rc <= 0) break;
      b.to_vm_pos += std::size_t(rc);
      continue;
    }
    b.to_vm_pos = 0;
    ssize_t n = 0;
    b.to_vm.resize_and_overwrite(kPumpChunk, [&](char* p, std::size_t size) {
      n = ::recv(b.sock.get(), p, size, MSG_DONTWAIT);
      return n > 0 ? std::size_t(n) : 0;
    });
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0) b.sock_broken = true;
    corked = cork(s);
    ssh_channel_send_eof(b.channel);
    b.host_eof = true;
  }
  // A link's channel goes with the server task's end of data, even while the VM's
  // program holds its side open; a forward's when both ends are done or one broke.
  const bool done = b.half_close ? b.sock_broken || (b.vm_closed && !b.pending()) || (b.host_eof && b.sock_shut)
                                 : b.vm_closed || b.host_eof;
  if (done) {
    // Freeing the channel sends its end of data, if not sent yet, and its close.
    if (!corked) corked = cork(s);
    close_bridge(b);
  }
  if (corked) uncork(s);
}

void VmSsh::Impl::end_session(bool goodbye) {
  ended = true;
  for (auto& op : ops) op->abandon();
  ops.clear();
  for (auto& b : bridges)
    if (b->channel) close_bridge(*b);
  bridges.clear();
  for (auto& [id, ch] : waiting) ssh_channel_free(ch);
  waiting.clear();
  // Only now: a disconnect frees every channel libssh still has.
  if (goodbye) ssh_disconnect(s);
}

// Any call of libssh may take in packets for any channel. Those a round took in
// may be for a bridge it pumped earlier, or a forwarded connection it asked for
// before (its data, end or close, or the opening): no socket announces them again,
// so a round that took in packets is followed at once by another, until one takes
// in nothing.
void VmSsh::Impl::round() {
  const std::uint64_t packets_before = rx.in_packets;
  round_again = false;
  accept_forwarded();
  for (std::size_t i = 0; i < ops.size();) {
    if (ops[i]->step(s))
      ops.erase(ops.begin() + std::ptrdiff_t(i));
    else
      ++i;
  }
  auto gone = [this] {
    return disconnect_requested || (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) || !ssh_is_connected(s);
  };
  if (!gone()) {
    for (auto& b : bridges) pump(*b);
    std::erase_if(bridges, [](const auto& b) { return b->channel == nullptr; });
  }
  if (gone()) {
    end_session(disconnect_requested);
    return;
  }
  // A re-key must show the key the connection was accepted with.
  if (rx.in_packets != key_checked_at) {
    key_checked_at = rx.in_packets;
    ssh_key now = nullptr;
    const bool same =
        ssh_get_server_publickey(s, &now) == SSH_OK && now && ssh_key_cmp(now, server_key, SSH_KEY_CMP_PUBLIC) == 0;
    if (now) ssh_key_free(now);
    if (!same) {
      end_session(true);
      return;
    }
  }
  if (!keep_alive_due()) {
    end_session(true);
    return;
  }
  round_again = rx.in_packets != packets_before;
}

bool DirectOp::step(ssh_session s) {
  if (project_now() >= limit) {
    outcome->deliver(fail(timeout_text(), ErrorKind::Timeout));
    return true;
  }
  if (!channel) channel = ssh_channel_new(s);
  if (!channel) {
    outcome->deliver(fail(err_ssh_text(ssh_get_error(s))));
    return true;
  }
  const int rc = ssh_channel_open_forward(channel, host.c_str(), port, "127.0.0.1", 0);
  if (rc == SSH_AGAIN) return false;
  if (rc != SSH_OK) {
    outcome->deliver(fail(err_ssh_text(ssh_get_error(s))));
    return true;
  }
  impl->bridge(std::exchange(channel, nullptr), std::move(sock), true);
  outcome->deliver(Status{});
  return true;
}

// Sleeps until the VM's socket, a bridge socket or a posted operation needs the
// thread, or a deadline passes; returns the poll's count.
int VmSsh::Impl::poll_once() {
  std::vector<pollfd> fds;
  fds.push_back({wake_fd.get(), POLLIN, 0});
  if (!ended) {
    const int fd = ssh_get_fd(s);
    short ev = POLLIN;
    if (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) ev |= POLLOUT;
    if (fd >= 0) fds.push_back({fd, ev, 0});
    const bool writable = !(ssh_get_poll_flags(s) & SSH_WRITE_PENDING);
    for (const auto& b : bridges) {
      short bev = 0;
      if (b->pending()) bev |= POLLOUT;
      if (!b->host_eof && writable && b->to_vm_pos == b->to_vm.size() && ssh_channel_window_size(b->channel) > 0)
        bev |= POLLIN;
      if (bev) fds.push_back({b->sock.get(), bev, 0});
    }
  }
  Instant next = ended ? project_now() + 3600s : last_received + kKeepAliveEvery * (unanswered + 1);
  for (const auto& op : ops)
    if (auto d = op->deadline()) next = std::min(next, *d);
  int ms = real_ms_until(next);
  // Operations waiting for an answer are stepped again soon in any case: libssh
  // may hold a reply it read while handling another call.
  if (std::ranges::any_of(ops, [](const auto& op) { return op->awaits_reply(); })) ms = std::min(ms, kHandshakePollMs);
  if (round_again || std::ranges::any_of(ops, [](const auto& op) { return op->has_work(); })) ms = 0;
  const int n = ::poll(fds.data(), fds.size(), ms);
  if (n > 0 && (fds[0].revents & POLLIN)) {
    std::uint64_t v;
    (void)!::read(wake_fd.get(), &v, sizeof v);
  }
  return n;
}

void VmSsh::Impl::run() {
  for (;;) {
    std::vector<std::pair<std::uint64_t, Result<UniqueFd>>> done;
    {
      std::lock_guard lock(mu);
      if (stop) return;
      for (auto& op : incoming) ops.push_back(std::move(op));
      incoming.clear();
      done.swap(opened);
    }
    if (ended) {
      for (auto& op : ops) op->abandon();
      ops.clear();
    } else {
      take_opened(std::move(done));
      round();
    }
    poll_once();
  }
}

// A disconnect asked for by a task: the round that sees it ends the session with a
// goodbye, which delivers the outcome.
struct DisconnectOp : Op {
  std::shared_ptr<Outcome<bool>> outcome;
  bool* requested;
  DisconnectOp(std::shared_ptr<Outcome<bool>> out, bool* flag) : outcome(std::move(out)), requested(flag) {}
  bool step(ssh_session) override {
    *requested = true;
    return false;
  }
  void abandon() override { outcome->deliver(true); }
};

VmSsh::VmSsh(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

VmSsh::~VmSsh() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
  }
  impl_->wake();
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool VmSsh::closed() const { return impl_->ended; }

Task<Result<ScriptResult>> VmSsh::exec(std::string command, std::optional<std::string> input, Duration limit) {
  auto out = std::make_shared<Outcome<Result<ScriptResult>>>();
  impl_->post(std::make_unique<ExecOp>(std::move(command), std::move(input).value_or(""), limit, out));
  co_await out->done.wait();
  co_return std::move(*out->value);
}

Task<Result<ScriptResult>> VmSsh::run_script(std::string script) {
  auto out = std::make_shared<Outcome<Result<ScriptResult>>>();
  impl_->post(std::make_unique<ExecOp>("bash -s", std::move(script), kScriptLimit, out, script_timeout_text()));
  co_await out->done.wait();
  co_return std::move(*out->value);
}

Task<Result<std::shared_ptr<ExecChannel>>> VmSsh::open_exec(std::string command, Duration limit) {
  auto shared = std::make_shared<ExecChannel::Shared>();
  auto opened = std::make_shared<Outcome<Status>>();
  impl_->post(std::make_unique<StreamOp>(std::move(command), shared, opened, limit));
  co_await opened->done.wait();
  if (!*opened->value) co_return fail(std::move(opened->value->error()));
  auto self = impl_->owner.lock();
  if (!self) co_return fail(session_gone_text());
  co_return std::make_shared<ExecChannel>(std::move(self), std::move(shared));
}

ExecChannel::ExecChannel(std::shared_ptr<VmSsh> session, std::shared_ptr<Shared> shared)
    : session_(std::move(session)), shared_(std::move(shared)) {}

ExecChannel::~ExecChannel() { close(); }

Task<std::optional<ExecChannel::Message>> ExecChannel::next() {
  for (;;) {
    {
      std::lock_guard lock(shared_->mu);
      if (!shared_->inbox.empty()) {
        const bool was_full = shared_->inbox_bytes >= kInboxMax;
        Message m = std::move(shared_->inbox.front());
        shared_->inbox.pop_front();
        shared_->inbox_bytes -= m.bytes.size();
        if (was_full && shared_->inbox_bytes < kInboxMax) session_->impl_->wake();
        co_return m;
      }
      if (shared_->finished) co_return std::nullopt;
    }
    co_await shared_->readable.wait();
  }
}

Task<void> ExecChannel::wait_readable() {
  for (;;) {
    {
      std::lock_guard lock(shared_->mu);
      if (!shared_->inbox.empty() || shared_->finished) co_return;
    }
    co_await shared_->readable.wait();
  }
}

Task<Status> ExecChannel::write(std::string bytes, Duration limit) {
  auto done = std::make_shared<Outcome<Status>>();
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->finished || shared_->want_close) co_return fail(session_gone_text());
    shared_->input_total += bytes.size();
    shared_->input += bytes;
    shared_->writes.emplace_back(shared_->input_total, done);
  }
  session_->impl_->wake();
  if (!co_await with_timeout(done->done.wait(), limit))
    co_return fail(page_text("be.ssh.write_timeout", "写入虚拟机里的命令超时"), ErrorKind::Timeout);
  co_return std::move(*done->value);
}

void ExecChannel::send_eof() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->want_eof = true;
  }
  session_->impl_->wake();
}

void ExecChannel::close() {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->want_close) return;
    shared_->want_close = true;
  }
  session_->impl_->wake();
}

Task<Status> VmSsh::open_direct(std::string host, std::uint16_t port, UniqueFd sock) {
  auto out = std::make_shared<Outcome<Status>>();
  impl_->post(std::make_unique<DirectOp>(impl_.get(), std::move(host), port, std::move(sock), out));
  co_await out->done.wait();
  co_return std::move(*out->value);
}

Task<bool> VmSsh::listen_forward(std::uint16_t port) { co_return (co_await request_forward(port)).has_value(); }

Task<Status> VmSsh::request_forward(std::uint16_t port) {
  auto out = std::make_shared<Outcome<Status>>();
  impl_->post(std::make_unique<ForwardOp>(port, out));
  co_await out->done.wait();
  co_return std::move(*out->value);
}

Task<void> VmSsh::cancel_forward(std::uint16_t port) {
  auto out = std::make_shared<Outcome<bool>>();
  impl_->post(std::make_unique<CancelForwardOp>(port, out));
  co_await out->done.wait();
}

Task<void> VmSsh::disconnect() {
  auto out = std::make_shared<Outcome<bool>>();
  impl_->post(std::make_unique<DisconnectOp>(out, &impl_->disconnect_requested));
  co_await out->done.wait();
}

namespace {

Task<Result<std::shared_ptr<VmSsh>>> open_session(std::unique_ptr<VmSsh::Impl> impl);

}  // namespace

Task<Result<std::shared_ptr<VmSsh>>> open_vm_session(std::string vm_id, std::uint16_t port, std::string user,
                                                     std::string password, std::shared_ptr<LinkHandler> handler) {
  auto impl = std::make_unique<VmSsh::Impl>();
  impl->vm_id = std::move(vm_id);
  impl->port = port;
  impl->user = std::move(user);
  impl->password = std::move(password);
  impl->handler = std::move(handler);
  return open_session(std::move(impl));
}

Task<Result<std::shared_ptr<VmSsh>>> open_forward_session(std::string vm_id, std::uint16_t port, std::string user,
                                                          std::string password, ForwardOpener opener) {
  auto impl = std::make_unique<VmSsh::Impl>();
  impl->vm_id = std::move(vm_id);
  impl->port = port;
  impl->user = std::move(user);
  impl->password = std::move(password);
  impl->opener = std::move(opener);
  return open_session(std::move(impl));
}

namespace {

Task<Result<std::shared_ptr<VmSsh>>> open_session(std::unique_ptr<VmSsh::Impl> impl) {
  const int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) co_return fail(Error::io_errno(errno));
  impl->wake_fd.reset(efd);

  auto connected = std::make_shared<Outcome<Status>>();
  VmSsh::Impl* raw = impl.get();
  auto session = std::make_shared<VmSsh>(std::move(impl));
  raw->owner = session;
  raw->thread = std::thread([raw, connected] {
    auto st = raw->connect();
    const bool ok = st.has_value();
    if (!ok) raw->ended = true;
    connected->deliver(std::move(st));
    if (ok) raw->run();
  });
  co_await connected->done.wait();
  if (!*connected->value) co_return fail(std::move(connected->value->error()));
  co_return session;
}

}  // namespace

Task<Result<std::shared_ptr<VmSsh>>> open_link_session(const LinkTarget& target, std::shared_ptr<LinkHandler> handler) {
  return open_vm_session(target.id, target.ssh_port, "vmuser", target.password, std::move(handler));
}

Task<Result<ScriptResult>> run_vm_script(VmSsh& session, std::string script) {
  return session.run_script(std::move(script));
}

Task<std::optional<LinkTarget>> hostx_vm_password(std::string id) {
  const State state = load_state();
  const VmEntry* vm = find_vm(state.vms, id);
  if (!vm) co_return std::nullopt;
  LinkTarget t;
  t.id = vm->id;
  t.machine = vm->machine;
  t.name = vm->name;
  t.dir = vm->hostx.dir;
  t.cmd = vm->hostx.cmd;
  t.enabled = vm->hostx.enabled;
  t.share_dir = vm->share_dir;
  t.ssh_port = vm->ssh_port;
  t.password = co_await vm_login_password(state.email, vm->id);
  co_return t;
}

Task<std::string> vm_login_password(std::string email, std::string vm_id) {
  const std::string entry = credential_entry(email, vm_id);
  auto credential = co_await on_blocking([entry] { return cred_get(entry); });
  if (credential && is_uuid_v4(*credential)) co_return derive_vm_password(*credential);
  co_return std::string();
}

Task<bool> hostx_vm_running(std::string machine) {
  auto tool = find_manager_tool();
  if (!tool) co_return false;
  auto names = co_await list_machines(*tool);
  co_return names&& std::ranges::find(*names, machine) != names->end();
}

namespace {
struct StopsAsked {
  std::mutex mu;
  std::map<std::string, std::uint64_t, std::less<>> count;
};
StopsAsked& stops_asked() {
  static StopsAsked s;
  return s;
}
}  // namespace

std::uint64_t vm_stops_asked(std::string_view machine) {
  auto& s = stops_asked();
  std::lock_guard lock(s.mu);
  auto it = s.count.find(machine);
  return it == s.count.end() ? 0 : it->second;
}

void note_vm_stop_asked(std::string_view machine) {
  auto& s = stops_asked();
  std::lock_guard lock(s.mu);
  ++s.count[std::string(machine)];
}

Task<bool> hostx_vm_going_down(std::string machine, std::uint64_t stops_before) {
  if (vm_stops_asked(machine) != stops_before) co_return true;
  auto tool = find_manager_tool();
  if (!tool) co_return false;
  if (!co_await hostx_vm_running(machine)) co_return true;
  co_return co_await get_guest_property(*tool, machine, std::string(kShutdownRequestProp)) == "1";
}

}  // namespace velto

namespace velto {

namespace {

Status connect_until(ssh_session s, Instant deadline) {
  for (;;) {
    const int rc = ssh_connect(s);
    if (rc == SSH_OK) return {};
    if (rc == SSH_ERROR) return fail(err_vm_ssh_unreachable(ssh_get_error(s)));
    const int ms = real_ms_until(deadline);
    if (ms == 0) return fail(timeout_text(), ErrorKind::Timeout);
    wait_socket(s, ms);
  }
}

Status check_host_key(ssh_session s, ssh_key& server_key, const std::string& vm_id, int port) {
  if (ssh_get_server_publickey(s, &server_key) != SSH_OK || !server_key)
    return fail(err_vm_ssh_unreachable(ssh_get_error(s)));
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(server_key, &b64) != SSH_OK || !b64)
    return fail(unreachable_because(page_text("be.ssh.no_host_key", "读不了虚拟机的主机密钥")));
  const std::string key = std::string(ssh_key_type_to_char(ssh_key_type(server_key))) + " " + b64;
  ssh_string_free_char(b64);
  auto pinned = pin_vm_host_key(vm_id, key);
  if (!pinned) return fail(std::move(pinned.error()));
  if (*pinned != key) {
    ssh_disconnect(s);
    return fail(page_text("be.ssh.host_key_changed",
                          "虚拟机 ssh 的主机密钥和记下的不一致，已拒绝连接（127.0.0.1:{port}）", {{"port", port}}));
  }
  return {};
}

// One key exchange with the VM's sshd, without a login, that pins its host key.
Status exchange_keys_once(const std::string& vm_id, std::uint16_t port) {
  ssh_session s = ssh_new();
  if (!s) return fail(unreachable_because(page_text("be.ssh.no_memory", "内存不足")));
  ssh_key server_key = nullptr;
  const int p = port;
  const int no = 0;
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_PORT, &p);
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  Status st = apply_vm_ssh_config(s);
  if (st) {
    ssh_set_blocking(s, 0);
    st = connect_until(s, project_now() + kConnectLimit);
  }
  if (st) st = check_host_key(s, server_key, vm_id, port);
  if (server_key) ssh_key_free(server_key);
  if (ssh_is_connected(s)) ssh_disconnect(s);
  ssh_free(s);
  return st;
}

}  // namespace

Task<Status> learn_vm_host_key(std::string vm_id, std::uint16_t port, Duration limit) {
  const Instant deadline = project_now() + limit;
  for (;;) {
    // A server that does not listen yet is asked again; a key that differs from a pin
    // made meanwhile is the concern of the sessions, which refuse it.
    auto st = co_await on_blocking([&]() -> Status {
      if (pinned_vm_host_key(vm_id)) return {};
      return exchange_keys_once(vm_id, port);
    });
    if (st || project_now() >= deadline) co_return st;
    co_await sleep_for(kLearnRetry);
  }
}

}  // namespace velto
