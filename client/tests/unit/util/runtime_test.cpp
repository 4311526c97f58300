// The runtime basics: child processes, async primitives, the clock, the HTTP client,
// and the exit's end of the spawned tasks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "test_support.hpp"
#include "util/clock.hpp"
#include "util/fd.hpp"
#include "util/http.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/sync.hpp"

using namespace velto;
using velto::test::in_own_process;

namespace {

ProcessSpec sh(std::string script, std::vector<Arg> extra = {}) {
  ProcessSpec s;
  s.program = "/bin/sh";
  s.args = {"-c", std::move(script), "sh"};
  for (auto& a : extra) s.args.push_back(std::move(a));
  return s;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace

TEST(Process, CollectsOutputsStatusAndInput) {
  auto spec = sh("cat; echo err >&2; exit 3");
  spec.input = "hello\n";
  auto r = block_on(run_process(spec));
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->out, "hello\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->status.code, 3);
  EXPECT_FALSE(r->status.success());
}

TEST(Process, InputTheChildNeverReadsDoesNotEndTheCaller) {
  auto spec = sh("exit 4");
  spec.input = std::string(1 << 20, 'x');  // more than a pipe holds
  auto r = block_on(run_process(spec));
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->status.code, 4);
}

TEST(Process, SignalEndIsNotSuccess) {
  auto r = block_on(run_process(sh("kill -9 $$")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.signal, 9);
  EXPECT_EQ(r->status.describe(), "killed by signal 9");
}

TEST(Process, MissingProgramIsAStartError) {
  ProcessSpec s;
  s.program = "/nonexistent/tool";
  s.args = {secret_arg("hunter2-secret")};
  auto r = block_on(run_process(s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(r.error().full_text().find("hunter2"), std::string::npos) << r.error().full_text();
}

TEST(Process, SecretArgumentsAndRegisteredSecretsAreMasked) {
  register_secret("registered-value-42");
  auto spec = sh("echo \"bad $1 and registered-value-42\" >&2; echo \"$1\"", {secret_arg("pa55word-xyz")});
  auto r = block_on(run_process(spec));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "pa55word-xyz\n");  // the caller's own data stays intact
  EXPECT_EQ(r->err, "bad [已隐藏] and [已隐藏]\n");
  EXPECT_EQ(describe(spec).find("pa55word"), std::string::npos);
  EXPECT_NE(describe(spec).find("[已隐藏]"), std::string::npos);
}

TEST(Process, EnvironmentChangesAndWorkingFolder) {
  setenv("VELTO_T_REMOVE", "x", 1);
  auto spec = sh("echo \"$VELTO_T_SET|${VELTO_T_REMOVE-unset}|$(pwd)\"");
  spec.env = {{"VELTO_T_SET", "yes"}, {"VELTO_T_REMOVE", std::nullopt}};
  spec.cwd = "/tmp";
  auto r = block_on(run_process(spec));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "yes|unset|/tmp\n");
}

TEST(Process, ChildIsKilledAndReapedWhenDropped) {
  pid_t pid;
  {
    auto spec = sh("exec sleep 30");
    spec.stdout_mode = Stdio::Null;
    auto child = Child::spawn(spec);
    ASSERT_TRUE(child);
    pid = child->pid();
    EXPECT_TRUE(alive(pid));
  }
  EXPECT_FALSE(alive(pid));  // gone, and not a zombie either: kill(0) fails after reaping
}

// The state letter of a process in /proc ('Z' for a zombie), or 0 when it is gone.
char proc_state(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return 0;
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

TEST(Process, TheGroupIsStillSignalledAfterItsLeaderEnded) {
  pid_t leader = -1, member = -1;
  {
    // The leader starts a member that ignores SIGTERM, prints its id and exits.
    auto spec = sh("(trap '' TERM; exec sleep 30) & echo $!");
    spec.own_process_group = true;
    auto child = Child::spawn(spec);
    ASSERT_TRUE(child);
    leader = child->pid();
    std::string line;
    char c;
    while (asio::read(*child->stdout_pipe(), asio::buffer(&c, 1)) == 1 && c != '\n') line += c;
    member = pid_t(std::stoi(line));
    EXPECT_EQ(block_on(child->wait()).code, 0);
    // The leader stays a zombie while the handle lives, so its id, which names the
    // group, is not handed to another process.
    EXPECT_EQ(proc_state(leader), 'Z');

    child->kill(SIGTERM);
    child->kill(SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (proc_state(member) != 0 && proc_state(member) != 'Z') {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the member still runs";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(proc_state(leader), 0);  // reaped with its handle
}

// A child that outlives us (the updater script) must not keep our sockets open:
// a peer waiting for our reply would wait as long as the child runs.
TEST(Process, ChildrenGetOnlyTheStandardStreams) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));  // no close-on-exec, as asio opens them
  ASSERT_TRUE(listener.valid());
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd read_end(p[0]), write_end(p[1]);
  std::string fds =
      std::to_string(listener.get()) + " " + std::to_string(read_end.get()) + " " + std::to_string(write_end.get());
  auto r = block_on(
      run_process(sh("for fd in 0 1 2 " + fds + "; do [ -e /proc/$$/fd/$fd ] && echo open || echo closed; done")));
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->out, "open\nopen\nopen\nclosed\nclosed\nclosed\n");
}

TEST(Process, TerminateEscalatesToKill) {
  auto spec = sh("trap '' TERM; echo ready; while :; do sleep 0.05; done");
  auto child = Child::spawn(spec);
  ASSERT_TRUE(child);
  char c;
  asio::read(*child->stdout_pipe(), asio::buffer(&c, 1));  // the trap is in place
  auto st = block_on(child->terminate(std::chrono::milliseconds(200)));
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_FALSE(child->running());
}

TEST(Sync, SemaphoreTryAcquireAndRelease) {
  AsyncSemaphore sem(1);
  EXPECT_TRUE(sem.try_acquire());
  EXPECT_FALSE(sem.try_acquire());
  sem.release();
  auto p = sem.try_permit();
  ASSERT_TRUE(p);
  EXPECT_FALSE(sem.try_permit());
  p.reset();
  EXPECT_TRUE(sem.try_permit());
}

TEST(Sync, MutexExcludesConcurrentTasks) {
  AsyncMutex mu;
  int inside = 0, max_inside = 0, done = 0;
  Notify all_done;
  auto worker = [&]() -> Task<void> {
    for (int i = 0; i < 20; ++i) {
      auto lock = co_await mu.lock();
      max_inside = std::max(max_inside, ++inside);
      co_await sleep_for(std::chrono::microseconds(200));
      --inside;
    }
    if (++done == 4) all_done.notify();
  };
  for (int i = 0; i < 4; ++i) spawn_task("mutex-worker", worker());
  block_on(all_done.wait());
  EXPECT_EQ(max_inside, 1);
}

TEST(Sync, NotifyStoresOneWakeUpAndSignalReleasesEveryone) {
  Notify n;
  n.notify();
  n.notify();
  EXPECT_TRUE(block_on(with_timeout(n.wait(), std::chrono::seconds(5))));
  EXPECT_FALSE(block_on(with_timeout(n.wait(), std::chrono::milliseconds(50))));

  Signal s;
  std::atomic<int> passed = 0;
  Notify both;
  for (int i = 0; i < 2; ++i)
    spawn_task("signal-waiter", [&]() -> Task<void> {
      co_await s.wait();
      if (++passed == 2) both.notify();
    }());
  s.set();
  block_on(both.wait());
  EXPECT_TRUE(s.is_set());
  EXPECT_TRUE(block_on(with_timeout(s.wait(), std::chrono::seconds(5))));
}

TEST(Clock, TimeoutCancelsTheSlowTask) {
  bool finished = false;
  auto slow = [&]() -> Task<int> {
    co_await sleep_for(std::chrono::seconds(30));
    finished = true;
    co_return 1;
  };
  auto r = block_on(with_timeout(slow(), std::chrono::milliseconds(20)));
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(finished);
}

TEST(Runtime, BlockingWorkResumesOnTheRuntime) {
  auto main_id = std::this_thread::get_id();
  auto r = block_on([&]() -> Task<int> {
    auto pool_id = co_await on_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(pool_id, std::this_thread::get_id());
    co_return 7;
  }());
  EXPECT_EQ(r, 7);
  EXPECT_NE(main_id, std::thread::id());
}

// A cancellable task ends through its completion handler, with the cancellation as
// its exception, whether it is cancelled while it waits or before it has begun (held
// behind a handler of its strand that cancels it).
TEST(Runtime, CancelledTasksReportTheirEnd) {
  for (bool before_it_begins : {false, true}) {
    SCOPED_TRACE(before_it_begins ? "before it begins" : "while it waits");
    auto strand = task_executor();
    auto cancel = std::make_shared<TaskCancel>();
    std::promise<void> spawned;
    auto go = spawned.get_future().share();
    if (before_it_begins)
      asio::post(strand, [cancel, go] {
        go.wait();
        cancel->cancel();
      });
    std::promise<std::exception_ptr> ended;
    co_spawn_cancellable(
        strand, []() -> Task<void> { co_await sleep_for(std::chrono::seconds(30)); }(), cancel,
        [&ended](std::exception_ptr ep) { ended.set_value(ep); });
    spawned.set_value();
    if (!before_it_begins) asio::post(strand, [cancel] { cancel->cancel(); });
    auto end = ended.get_future();
    ASSERT_EQ(end.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto ep = end.get();
    ASSERT_TRUE(ep);
    try {
      std::rethrow_exception(ep);
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
  }
}

// A task that throws is reported as the internal-error line in the log and on
// standard error, where whoever started the process sees it.
class TaskPanic : public velto::test::DataDirTest {
 protected:
  // Standard error goes to a file of the data folder while the test runs.
  void SetUp() override {
    saved_stderr_ = ::dup(STDERR_FILENO);
    int fd = ::open((dir_.path() / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  void TearDown() override {
    set_log_sink(nullptr);
    ::dup2(saved_stderr_, STDERR_FILENO);
    ::close(saved_stderr_);
  }
  std::string captured() {
    std::ifstream f(dir_.path() / "stderr");
    return {std::istreambuf_iterator<char>(f), {}};
  }
  int saved_stderr_ = -1;
};

TEST_F(TaskPanic, ReportReachesStandardError) {
  std::promise<void> reported;
  set_log_sink([&reported](const LogEntry& e) {
    if (e.msg.find("task exploding-task") != std::string::npos) reported.set_value();
  });
  spawn_task("exploding-task", []() -> Task<void> {
    throw std::runtime_error("wrong turn");
    co_return;
  }());
  reported.get_future().wait();
  auto text = captured();
  EXPECT_NE(text.find(" ERROR app    程序内部错误（panic）：task exploding-task "), std::string::npos) << text;
  EXPECT_NE(text.find("wrong turn\n"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "one line: " << text;
}

// A one-shot HTTP server on loopback that records the request and answers `reply`.
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply) : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, reply = std::move(reply)] {
      asio::ip::tcp::socket s(io_);
      acceptor_.accept(s);
      asio::streambuf buf;
      asio::read_until(s, buf, "\r\n\r\n");
      request_.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      asio::write(s, asio::buffer(reply));
      boost::system::error_code ec;
      s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    });
  }
  ~OneShotServer() { thread_.join(); }
  std::string url(std::string path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  const std::string& request() const { return request_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  unsigned short port_;
  std::string request_;
  std::thread thread_;
};

TEST(Http, SendsDefaultHeadersAndReadsReply) {
  unsetenv("HTTP_PROXY");
  unsetenv("http_proxy");
  unsetenv("ALL_PROXY");
  unsetenv("all_proxy");
  OneShotServer srv("HTTP/1.1 201 Created\r\nContent-Length: 5\r\nX-Thing: a b\r\nConnection: close\r\n\r\nhello");
  HttpClient client({.default_headers = {{"X-Velto-Client", "1.0"}, {"Accept", "x/default"}}});
  HttpRequest req;
  req.method = "POST";
  req.url = srv.url("/api/x");
  req.headers = {{"Accept", "application/json"}};
  req.body = "{}";
  auto r = block_on(client.send(req));
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->header("x-thing"), "a b");
  EXPECT_NE(srv.request().find("POST /api/x HTTP/1.1"), std::string::npos);
  EXPECT_NE(srv.request().find("X-Velto-Client: 1.0"), std::string::npos);
  EXPECT_NE(srv.request().find("Accept: application/json"), std::string::npos);
  EXPECT_EQ(srv.request().find("x/default"), std::string::npos);  // the request's own header wins
}

TEST(Http, ABodyOverTheLimitIsRefusedNotKept) {
  for (std::size_t size : {1000, 1001, 4000}) {
    OneShotServer srv("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(size, 'x'));
    HttpClient client({.max_body = 1000});
    HttpRequest req;
    req.url = srv.url("/");
    auto r = block_on(client.send(req));
    if (size == 1000) {
      ASSERT_TRUE(r) << r.error().full_text();
      EXPECT_EQ(r->body.size(), 1000u);
      continue;
    }
    ASSERT_FALSE(r) << size;
    EXPECT_EQ(r.error().kind(), ErrorKind::Network);
    EXPECT_NE(r.error().full_text().find("response body larger than 1000 bytes"), std::string::npos)
        << r.error().full_text();
  }
}

TEST(Http, StreamingStopIsCancelledAndRefusedIsConnect) {
  OneShotServer srv("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123456789");
  HttpClient client;
  HttpRequest req;
  req.url = srv.url("/");
  long seen_status = 0;
  req.on_head = [&](const HttpHead& h) {
    seen_status = h.status;
    return true;
  };
  req.on_body = [](std::string_view) { return false; };
  auto r = block_on(client.send(req));
  ASSERT_FALSE(r);
  EXPECT_EQ(seen_status, 200);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);

  asio::io_context io;
  asio::ip::tcp::acceptor closed(io, {asio::ip::address_v4::loopback(), 0});
  auto port = closed.local_endpoint().port();
  closed.close();
  HttpRequest refused;
  refused.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto e = block_on(client.send(refused));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), ErrorKind::Connect);
  EXPECT_TRUE(e.error().full_text().starts_with("error sending request for url (")) << e.error().full_text();
}

// Takes `count` connections on loopback and never answers any of them.
class SilentServer {
 public:
  explicit SilentServer(int count) : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this, count] {
      std::vector<asio::ip::tcp::socket> held;
      for (int i = 0; i < count; ++i) held.push_back(acceptor_.accept());
      char buf[4096];
      for (auto& s : held) {
        boost::system::error_code ec;
        while (!ec) s.read_some(asio::buffer(buf), ec);
      }
    });
  }
  ~SilentServer() {
    if (thread_.joinable()) thread_.join();
  }
  std::string url(std::string path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  // Returns once the client has hung up on every connection.
  void wait_hung_up() { thread_.join(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// A task that stops waiting for its reply (here: a race it loses) drops the
// transfer at once, and the client goes on serving other requests.
TEST(Http, CancelledWaitDropsTheTransfer) {
  using namespace asio::experimental::awaitable_operators;
  SilentServer silent(1);
  HttpClient client;
  HttpRequest req;
  req.url = silent.url("/slow");
  auto raced = block_on([&]() -> Task<bool> {
    auto r = co_await (client.send(req) || sleep_for(std::chrono::milliseconds(200)));
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(raced);
  silent.wait_hung_up();

  std::vector<std::unique_ptr<OneShotServer>> servers;
  for (int i = 0; i < 8; ++i)
    servers.push_back(std::make_unique<OneShotServer>("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  // Parameters, not captures: the spawned coroutines outlive the lambda objects.
  auto get = [](const HttpClient* c, std::string url, std::string* out, std::atomic<int>* left,
                Notify* all_done) -> Task<void> {
    auto resp = co_await c->send(HttpRequest{.url = std::move(url)});
    *out = resp ? resp->body : resp.error().full_text();
    if (--*left == 0) all_done->notify();
  };
  std::vector<std::string> bodies(servers.size());
  std::atomic<int> left{int(servers.size())};
  Notify all_done;
  for (std::size_t i = 0; i < servers.size(); ++i)
    spawn_task("get", get(&client, servers[i]->url("/"), &bodies[i], &left, &all_done));
  block_on(all_done.wait());
  for (const auto& b : bodies) EXPECT_EQ(b, "ok");
}

// The loop keeps one timer for every transfer's deadline, moved only when a deadline
// comes earlier. A request's time-out still ends it when the timer was left set for
// an earlier request that has ended since, and when a later deadline of another
// request is still pending.
TEST(Http, TimeOutsEndRequestsWhateverDeadlinesCameBefore) {
  using namespace asio::experimental::awaitable_operators;
  HttpClient client;
  auto timed = [](std::string url, int ms) {
    return HttpRequest{.url = std::move(url), .timeout = std::chrono::milliseconds(ms)};
  };

  // A reply well within its time-out leaves the timer set for that deadline.
  OneShotServer quick("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  auto ok = block_on(client.send(timed(quick.url("/"), 300)));
  ASSERT_TRUE(ok) << ok.error().full_text();
  SilentServer later(1);
  auto late = block_on(client.send(timed(later.url("/"), 900)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), ErrorKind::Timeout) << late.error().full_text();
  later.wait_hung_up();

  // A shorter deadline than the one the timer waits for ends its request first.
  SilentServer both(2);
  Signal stop;
  std::atomic<bool> long_ended{false};
  std::promise<void> long_gone;
  spawn_task("long",
             [](const HttpClient* c, HttpRequest r, Signal* stop, std::atomic<bool>* ended,
                std::promise<void>* gone) -> Task<void> {
               co_await (c->send(std::move(r)) || stop->wait());
               *ended = true;
               gone->set_value();
             }(&client, timed(both.url("/long"), 60'000), &stop, &long_ended, &long_gone));
  auto short_one = block_on(client.send(timed(both.url("/short"), 200)));
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error().kind(), ErrorKind::Timeout) << short_one.error().full_text();
  EXPECT_FALSE(long_ended);
  stop.set();
  long_gone.get_future().wait();
  both.wait_hung_up();
}

TEST(Http, ProxyFromEnvironmentInBothCases) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {{{"HTTPS_PROXY", "http://up:1"}}, "https://svc.example/x", "http://up:1"},
      {{{"https_proxy", "http://low:2"}}, "https://svc.example/x", "http://low:2"},
      {{{"HTTP_PROXY", "http://h:3"}}, "https://svc.example/x", ""},
      {{{"HTTP_PROXY", "http://h:3"}}, "http://svc.example/x", "http://h:3"},
      {{{"ALL_PROXY", "socks5://a:4"}}, "https://svc.example/x", "socks5://a:4"},
      {{{"ALL_PROXY", "socks5://a:4"}, {"NO_PROXY", "other,.example"}}, "https://svc.example/x", ""},
      {{{"all_proxy", "socks5://a:4"}, {"no_proxy", "svc.example"}}, "https://api.svc.example/x", ""},
      {{{"ALL_PROXY", "socks5://a:4"}, {"NO_PROXY", "vc.example"}}, "https://svc.example/x", "socks5://a:4"},
      {{{"ALL_PROXY", "socks5://a:4"}, {"NO_PROXY", "*"}}, "https://svc.example/x", ""},
  };
  const char* names[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                         "ALL_PROXY",   "all_proxy",   "NO_PROXY",   "no_proxy"};
  for (const auto& c : cases) {
    for (auto* n : names) unsetenv(n);
    for (auto [k, v] : c.env) setenv(k, v, 1);
    EXPECT_EQ(env_proxy_for(c.url), c.want) << c.url;
  }
  for (auto* n : names) unsetenv(n);
}

namespace {

// Raises `flag` when the task that holds it ends, however it ends.
struct EndMark {
  std::atomic<bool>& flag;
  ~EndMark() { flag = true; }
};

// Waits for `count` to reach `n`; a generous limit, for a loaded machine.
void wait_for_count(const std::atomic<int>& count, int n, const char* what) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (count.load() < n && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(count.load(), n) << what;
}

bool logged(const std::string& msg) {
  for (const auto& e : log_snapshot(500))
    if (e.msg == msg) return true;
  return false;
}

}  // namespace

// The exit cancels the tasks it finds and returns only once they have ended, their
// last words logged; a task that outlives the client is left running; a task
// spawned after the exit began never starts.
TEST(RuntimeExit, EndsTheSpawnedTasksAndLeavesThoseThatOutliveTheClient) {
  in_own_process([] {
    static std::atomic<bool> waiter_ended{false}, stubborn_ended{false}, outliving_ended{false}, late_ran{false};
    static std::atomic<int> begun{0};
    spawn_task("waiter", []() -> Task<void> {
      EndMark mark{waiter_ended};
      ++begun;
      co_await sleep_for(std::chrono::hours(1));
    }());
    // Catches the cancellation, has its last words, then tries to wait again.
    spawn_task("stubborn", []() -> Task<void> {
      EndMark mark{stubborn_ended};
      ++begun;
      try {
        co_await sleep_for(std::chrono::hours(1));
      } catch (const boost::system::system_error&) {
        app_log("INFO", "task", "stubborn task tidied up");
      }
      co_await sleep_for(std::chrono::hours(1));
    }());
    spawn_task(
        "outliving",
        []() -> Task<void> {
          EndMark mark{outliving_ended};
          ++begun;
          co_await sleep_for(std::chrono::hours(1));
        }(),
        AtExit::Outlive);
    wait_for_count(begun, 3, "tasks begun");

    auto still_running = end_spawned_tasks(std::chrono::seconds(60));
    EXPECT_TRUE(still_running.empty()) << still_running.size();
    EXPECT_TRUE(waiter_ended);
    EXPECT_TRUE(stubborn_ended);
    EXPECT_TRUE(logged("stubborn task tidied up"));
    EXPECT_FALSE(outliving_ended) << "the task that outlives the client was ended";

    auto frame_holds = std::make_shared<int>(0);
    spawn_task("late", [](std::shared_ptr<int>) -> Task<void> {
      late_ran = true;
      co_return;
    }(frame_holds));
    EXPECT_EQ(frame_holds.use_count(), 1) << "the late task was kept to run";
    EXPECT_FALSE(late_ran);
  });
}

// A task that cannot end in time (its blocking step waits for the test) does not
// hold the exit beyond its bound; it is named in one WARN line.
TEST(RuntimeExit, ATaskStillRunningAfterTheBoundIsNamed) {
  in_own_process([] {
    static std::promise<void> release;
    static std::atomic<int> begun{0};
    static std::shared_future<void> released = release.get_future().share();
    spawn_task("quick", []() -> Task<void> { co_await sleep_for(std::chrono::hours(1)); }());
    spawn_task("stuck", []() -> Task<void> {
      co_await on_blocking([] {
        ++begun;
        released.wait();
      });
    }());
    wait_for_count(begun, 1, "the stuck task begun");
    auto still_running = end_spawned_tasks(std::chrono::milliseconds(200));
    EXPECT_EQ(still_running, std::vector<std::string>{"stuck"});
    auto last = log_snapshot(1);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].level, "WARN");
    EXPECT_NE(last[0].msg.find("1 个后台任务"), std::string::npos) << last[0].msg;
    EXPECT_NE(last[0].msg.find("：stuck"), std::string::npos) << last[0].msg;
    release.set_value();
  });
}
