// The host-exec SSH server against libssh's own client on a socket pair: who may
// log in, which requests are answered how, a "signal" request (which OpenSSH's
// client cannot send), and connections that never log in.
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "hostlink/hostexec/server.hpp"
#include "test_support.hpp"
#include "util/log.hpp"

using namespace velto;

namespace {

// Commands run through the fallback login shell, before any thread reads the environment.
const bool kNoShell = (::unsetenv("SHELL"), true);

bool logged(std::string_view text) {
  for (const auto& e : log_snapshot(500))
    if (e.msg.find(text) != std::string::npos) return true;
  return false;
}

// libssh's error and the last log lines, for a connection or login that failed.
std::string why(ssh_session s) {
  std::string text = std::string("libssh: ") + ssh_get_error(s) + "\nlast log lines:";
  for (const auto& e : log_snapshot(20)) text += "\n  " + e.ts + " " + e.level + " " + e.tag + " " + e.msg;
  return text;
}

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs a server task and counts it out when it has returned.
Task<void> counted(Task<void> serve, std::shared_ptr<std::atomic<int>> serving) {
  co_await std::move(serve);
  --*serving;
}

class HostExecServer : public testing::Test {
 protected:
  void SetUp() override {
    auto host = generate_link_key();
    auto client = generate_link_key();
    ASSERT_TRUE(host && client);
    client_key_ = std::move(*client);
    auto pub = link_public_key(client_key_);
    ASSERT_TRUE(pub);
    HostExecContext ctx;
    ctx.cwd = dir_.path().string();
    ctx.vm_name = "单元";
    ctx.client_key = std::make_shared<const LinkKey>(std::move(*pub));
    active_ = ctx.active;
    config_ = std::make_shared<HostExecServerConfig>();
    config_->host_key = std::move(*host);
    if (gate_) config_->logins = gate_;
    ctx_ = ctx;

    client_fd_ = connection().release();
    s_ = ssh_new();
    ssh_options_set(s_, SSH_OPTIONS_FD, &client_fd_);
    ssh_options_set(s_, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(s_, SSH_OPTIONS_USER, "host");
    ASSERT_EQ(ssh_connect(s_), SSH_OK) << why(s_);
  }
  void TearDown() override {
    ssh_disconnect(s_);
    ssh_free(s_);
    ::close(client_fd_);  // libssh leaves a descriptor it was given open
    // The server's ends all return before the test does: at exit they must not
    // still be closing.
    EXPECT_TRUE(eventually([&] { return *serving_ == 0; })) << *serving_ << " still served";
  }

  void log_in() { ASSERT_EQ(ssh_userauth_publickey(s_, nullptr, client_key_.get()), SSH_AUTH_SUCCESS) << why(s_); }

  // The peer's end of a new connection to the server.
  UniqueFd connection() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ++*serving_;
    spawn_task("test hostx", counted(serve_host_exec(ctx_, config_, UniqueFd(sv[0])), serving_));
    return UniqueFd(sv[1]);
  }

  // Runs `command` on a new channel; returns its exit status after the close.
  int run(ssh_channel ch, const char* command, std::string* out = nullptr) {
    EXPECT_EQ(ssh_channel_request_exec(ch, command), SSH_OK);
    char buf[4096];
    int n;
    while ((n = ssh_channel_read(ch, buf, sizeof buf, 0)) > 0)
      if (out) out->append(buf, std::size_t(n));
    return ssh_channel_get_exit_status(ch);
  }

  test::TempDir dir_;
  std::shared_ptr<LoginGate> gate_;  // a test's own login gate, set before SetUp
  std::shared_ptr<HostExecServerConfig> config_;
  HostExecContext ctx_;
  LinkKey client_key_;
  std::shared_ptr<std::atomic<std::uint32_t>> active_;
  int client_fd_ = -1;
  ssh_session s_ = nullptr;
  std::shared_ptr<std::atomic<int>> serving_ = std::make_shared<std::atomic<int>>(0);  // server tasks not returned
};

TEST_F(HostExecServer, OnlyTheRunsClientKeyLogsIn) {
  using clock = std::chrono::steady_clock;
  // The first request (method "none") learns that only "publickey" may continue.
  EXPECT_EQ(ssh_userauth_none(s_, nullptr), SSH_AUTH_DENIED);
  EXPECT_EQ(ssh_userauth_list(s_, nullptr), SSH_AUTH_METHOD_PUBLICKEY);

  // A key of another run: refused, later than the first refusal, with one WARN.
  auto other = generate_link_key();
  ASSERT_TRUE(other);
  auto other_pub = link_public_key(*other);
  const auto t0 = clock::now();
  EXPECT_EQ(ssh_userauth_try_publickey(s_, nullptr, other_pub->get()), SSH_AUTH_DENIED);
  EXPECT_GE(clock::now() - t0, std::chrono::milliseconds(290));
  EXPECT_TRUE(logged("单元：本机执行拒绝了一次登录：虚拟机那边用的不是这次连接生成的密钥"));
  EXPECT_EQ(ssh_userauth_publickey(s_, nullptr, other->get()), SSH_AUTH_DENIED);
  EXPECT_EQ(ssh_userauth_password(s_, nullptr, "secret"), SSH_AUTH_DENIED);

  // The run's key: the query gets the go-ahead, the signed attempt logs in.
  auto pub = link_public_key(client_key_);
  EXPECT_EQ(ssh_userauth_try_publickey(s_, nullptr, pub->get()), SSH_AUTH_SUCCESS);
  log_in();
}

TEST_F(HostExecServer, RequestsAreAnsweredByKindAndTheChannelStaysUsable) {
  log_in();
  ssh_channel ch = ssh_channel_new(s_);
  ASSERT_EQ(ssh_channel_open_session(ch), SSH_OK);
  EXPECT_EQ(ssh_channel_request_env(ch, "ANY_NAME", "x"), SSH_OK);
  EXPECT_EQ(ssh_channel_request_pty(ch), SSH_OK);
  EXPECT_EQ(ssh_channel_request_subsystem(ch, "shell"), SSH_ERROR);
  std::string out;
  EXPECT_EQ(run(ch, "[ -t 0 ] && echo tty || echo pipes; exit 7", &out), 7);
  EXPECT_EQ(out, "pipes\n");
  ssh_channel_free(ch);

  // Port forwarding in either direction is refused.
  ssh_channel fwd = ssh_channel_new(s_);
  EXPECT_EQ(ssh_channel_open_forward(fwd, "127.0.0.1", 22, "127.0.0.1", 5555), SSH_ERROR);
  ssh_channel_free(fwd);
  EXPECT_EQ(ssh_channel_listen_forward(s_, "127.0.0.1", 0, nullptr), SSH_ERROR);
}

TEST_F(HostExecServer, ASlowReaderStillGetsEveryByte) {
  // The process reads nothing for a while and then slowly: the client keeps sending
  // within the windows it is granted, and nothing is lost or refused.
  log_in();
  ssh_channel ch = ssh_channel_new(s_);
  ASSERT_EQ(ssh_channel_open_session(ch), SSH_OK);
  ASSERT_EQ(ssh_channel_request_exec(ch, "sleep 0.5; wc -c"), SSH_OK);
  std::string chunk(1 << 16, 'x');
  for (int i = 0; i < 400; ++i) ASSERT_EQ(ssh_channel_write(ch, chunk.data(), chunk.size()), int(chunk.size())) << i;
  ssh_channel_send_eof(ch);
  std::string out;
  char buf[256];
  int n;
  while ((n = ssh_channel_read(ch, buf, sizeof buf, 0)) > 0) out.append(buf, std::size_t(n));
  EXPECT_EQ(out, std::to_string(400 << 16) + "\n");
  EXPECT_EQ(ssh_channel_get_exit_status(ch), 0);
  ssh_channel_free(ch);
}

TEST_F(HostExecServer, ASignalEndsTheProcessGroup) {
  log_in();
  ssh_channel ch = ssh_channel_new(s_);
  ASSERT_EQ(ssh_channel_open_session(ch), SSH_OK);
  ASSERT_EQ(ssh_channel_request_exec(ch, "echo started; sleep 4567.5 & sleep 4567.5; wait"), SSH_OK);
  char buf[64];
  ASSERT_GT(ssh_channel_read(ch, buf, sizeof buf, 0), 0);  // the shell runs
  EXPECT_EQ(active_->load(), 1u);
  EXPECT_EQ(ssh_channel_request_send_signal(ch, "TERM"), SSH_OK);
  while (ssh_channel_read(ch, buf, sizeof buf, 0) > 0) {
  }
  EXPECT_EQ(ssh_channel_get_exit_status(ch), 255);
  EXPECT_TRUE(ssh_channel_is_eof(ch));
  EXPECT_EQ(active_->load(), 0u);
  ssh_channel_free(ch);
}

TEST_F(HostExecServer, ConnectionsInQuickSuccessionAreAllServed) {
  // Each one ends just as the next begins: the next socket may get the number of
  // the one libssh has just closed, and must still be heard.
  for (int i = 0; i < 1000; ++i) {
    UniqueFd fd = connection();
    int raw = fd.get();
    ssh_session s = ssh_new();
    ssh_options_set(s, SSH_OPTIONS_FD, &raw);
    ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(s, SSH_OPTIONS_USER, "host");
    const int rc = ssh_connect(s);
    const std::string failure = rc == SSH_OK ? "" : why(s);
    ssh_disconnect(s);
    ssh_free(s);
    ASSERT_EQ(rc, SSH_OK) << "connection " << i << ": " << failure;
  }
  // None is left on the server's side but the fixture's own.
  EXPECT_TRUE(eventually([&] { return *serving_ == 1; })) << *serving_ << " still served";
}

// Whether the server ends the connection (end of file after whatever it sent)
// within `limit`.
bool closed_within(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(std::max<std::int64_t>(left.count(), 0))) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

// Room for two connections waiting for their login, for 2 s each.
class HostExecLogin : public HostExecServer {
 protected:
  HostExecLogin() { gate_ = std::make_shared<LoginGate>(2, std::chrono::seconds(2)); }
};

TEST_F(HostExecLogin, SilentConnectionsMakeRoomAndAreClosedAtTheirDeadline) {
  // The fixture's client has connected and waits with another, silent one: the gate is full.
  UniqueFd silent = connection();
  ASSERT_TRUE(eventually([&] { return gate_->waiting() == 2; }));
  UniqueFd newer = connection();
  // The fixture's client waited longest: it made room.
  EXPECT_TRUE(closed_within(client_fd_, std::chrono::seconds(10)));
  EXPECT_FALSE(closed_within(silent.get(), std::chrono::milliseconds(0)));

  // One that stops in the key exchange after its identification line.
  const std::string_view id = "SSH-2.0-stalled\r\n";
  ASSERT_EQ(::send(newer.get(), id.data(), id.size(), MSG_NOSIGNAL), ssize_t(id.size()));
  EXPECT_TRUE(closed_within(silent.get(), std::chrono::seconds(10)));
  EXPECT_TRUE(closed_within(newer.get(), std::chrono::seconds(10)));
  EXPECT_TRUE(eventually([&] { return gate_->waiting() == 0; }));
  EXPECT_TRUE(logged("单元：本机执行断开了没有登录的连接："));
}

TEST_F(HostExecLogin, ALoggedInConnectionHasNoDeadlineAndLeavesTheGate) {
  log_in();
  EXPECT_TRUE(eventually([&] { return gate_->waiting() == 0; }));
  // Two silent ones fill the gate, and are closed at their deadline.
  UniqueFd a = connection(), b = connection();
  EXPECT_TRUE(closed_within(a.get(), std::chrono::seconds(10)));
  EXPECT_TRUE(closed_within(b.get(), std::chrono::seconds(10)));
  // Past the deadline the logged-in connection still runs commands.
  ssh_channel ch = ssh_channel_new(s_);
  ASSERT_EQ(ssh_channel_open_session(ch), SSH_OK);
  std::string out;
  EXPECT_EQ(run(ch, "echo still", &out), 0);
  EXPECT_EQ(out, "still\n");
  ssh_channel_free(ch);
}

}  // namespace
