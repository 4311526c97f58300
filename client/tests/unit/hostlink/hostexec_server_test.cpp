// The host-exec SSH server against libssh's own client on a socket pair: who may
// log in, which requests are answered how, a "signal" request (which OpenSSH's
// client cannot send), and connections that never log in.
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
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
  // The fixture's client, through its key exchange, waits with a silent one: the gate is full.
  UniqueFd silent = connection();
  ASSERT_TRUE(eventually([&] { return gate_->waiting() == 2; }));
  UniqueFd newer = connection();
  // The silent one made room, though the fixture's client has waited longer.
  EXPECT_TRUE(closed_within(silent.get(), std::chrono::seconds(10)));
  EXPECT_FALSE(closed_within(client_fd_, std::chrono::milliseconds(0)));

  // One that stops in the key exchange after its identification line.
  const std::string_view id = "SSH-2.0-stalled\r\n";
  ASSERT_EQ(::send(newer.get(), id.data(), id.size(), MSG_NOSIGNAL), ssize_t(id.size()));
  // Neither logs in, and both are closed at their deadline.
  EXPECT_TRUE(closed_within(client_fd_, std::chrono::seconds(10)));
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

TEST(LoginGate, ConnectionsThatIdentifiedThemselvesKeepTheirPlacesAheadOfSilentOnes) {
  LoginGate gate(3, std::chrono::seconds(30));
  std::vector<int> sent_away;
  std::vector<std::unique_ptr<LoginGate::Ticket>> tickets(8);
  auto enter = [&](int n) { tickets[n] = gate.enter([&sent_away, n] { sent_away.push_back(n); }); };
  // Each step: who arrives, who has identified itself by then, and who has had to go.
  struct Step {
    int arrives;
    std::vector<int> identified;
    std::vector<int> gone;
  };
  const std::vector<Step> steps = {
      {1, {}, {}},         {2, {}, {}},
      {3, {1, 3}, {}},     {4, {}, {2}},           // full: the silent one that waited longest goes, not the oldest (1)
      {5, {}, {2, 4}},                             // a silent newcomer makes room for the next
      {6, {6}, {2, 4, 5}}, {7, {}, {2, 4, 5, 1}},  // all identified: the oldest of all goes
  };
  for (const auto& step : steps) {
    enter(step.arrives);
    for (int n : step.identified) tickets[n]->identified();
    EXPECT_EQ(sent_away, step.gone) << "after " << step.arrives << " arrived";
    for (int n : step.gone) EXPECT_TRUE(tickets[n]->evicted()) << n;
  }
  EXPECT_EQ(gate.waiting(), 3u);
}

TEST(LoginGate, TheWaitingConnectionsAreAnEighthOfTheDescriptorsAtMostAHundred) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  for (auto [limit, want] : {std::pair<rlim_t, std::size_t>{4096, 100}, {800, 100}, {256, 32}, {64, 8}, {7, 1}}) {
    if (limit > saved.rlim_max) continue;
    rlimit lim{limit, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    const std::size_t got = LoginGate().capacity();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(got, want) << limit << " descriptors";
  }
}

// Room for every connection the test makes, and one log line of a kind a second.
class HostExecQuietLog : public HostExecServer {
 protected:
  HostExecQuietLog() { gate_ = std::make_shared<LoginGate>(1000, std::chrono::seconds(30), std::chrono::seconds(1)); }
};

TEST_F(HostExecQuietLog, FailedHandshakesAreLoggedOncePerPeriodWithTheCountOfTheOthers) {
  std::mutex mu;
  std::vector<std::string> lines;
  struct SinkScope {
    ~SinkScope() { set_log_sink(nullptr); }
  } scope;
  set_log_sink([&](const LogEntry& e) {
    if (!e.msg.starts_with("本机执行的一条连接握手失败：")) return;
    std::lock_guard lock(mu);
    lines.push_back(e.msg);
  });
  auto logged_lines = [&] {
    std::lock_guard lock(mu);
    return lines;
  };
  // Every failure is either a line of its own or counted in the next line.
  auto failures_told = [](const std::vector<std::string>& all) {
    static const std::regex others("另有 (\\d+) 条握手失败");
    std::uint64_t n = 0;
    for (const auto& line : all) {
      std::smatch m;
      n += 1 + (std::regex_search(line, m, others) ? std::stoull(m[1]) : 0);
    }
    return n;
  };

  // Connections that close before the key exchange, in a burst.
  constexpr int kBurst = 300;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kBurst; ++i) connection();
  ASSERT_TRUE(eventually([&] { return *serving_ == 1; })) << *serving_ - 1 << " still served";
  const auto periods = (std::chrono::steady_clock::now() - began) / scaled(std::chrono::seconds(1)) + 1;
  const auto burst_lines = logged_lines();
  ASSERT_GE(burst_lines.size(), 1u);
  EXPECT_LE(burst_lines.size(), std::size_t(periods)) << burst_lines.front();
  EXPECT_TRUE(burst_lines.front().ends_with("；1 秒内不再重复记录")) << burst_lines.front();

  // One at a time, each one over before the next, until the period is up: the
  // next line counts the others.
  int more = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (logged_lines().size() == burst_lines.size()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << more << " more failures, no new line";
    connection();
    ++more;
    ASSERT_TRUE(eventually([&] { return *serving_ == 1; }));
  }
  const auto all = logged_lines();
  EXPECT_NE(all.back().find("（上次记录以来另有 "), std::string::npos) << all.back();
  EXPECT_EQ(failures_told(all), std::uint64_t(kBurst + more)) << all.size() << " lines, last: " << all.back();
}

}  // namespace
