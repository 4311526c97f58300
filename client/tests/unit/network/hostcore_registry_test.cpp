// The per-VM core registry and its watchdog against the stand-in core of sim/:
// keeping and replacing cores, route fail-over, pins, restarts and the restart
// limit, stopping. The project clock runs twice as fast; faster, a restarted core
// would not get ready within its scaled budget on a busy machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "network/hostcore/pieces.hpp"
#include "network/hostcore/registry.hpp"
#include "test_support.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScopedEnv;
using test::TempDir;

// Drives the registry's calls and checks them through the status, the log, the core's controller
// and the list of child processes. ensure() starts or keeps the core of one VM; after that the
// watchdog acts by itself, so tests wait for its effects with await_status(). TearDown stops the
// cores while the registry and the folders still exist. The variable is set in this initializer,
// which runs before main and so before the first test; the comma expression only supplies the
// value of the constant.
const bool kFastClock = (::setenv("VELTO_TEST_TIME_SCALE", "0.5", 1), true);

fs::path sim_core() { return fs::path(std::getenv("VELTO_SIM_DIR")) / "core" / "velto-core"; }

// Counts entries, not occurrences. Entries of earlier tests in the same process count too, so an
// exact number needs a text that they do not log.
std::size_t log_count(std::string_view needle) {
  std::size_t n = 0;
  for (const auto& e : log_snapshot(2000))
    if (e.msg.find(needle) != std::string::npos) ++n;
  return n;
}

// The port is left at its default, so the registry picks one and ensure() returns it.
CoreSpec relay_spec() {
  CoreSpec s;
  s.password = "inbound-pw-4411";
  s.uuid = "0b6f8d2e-52a4-4c1b-9a0e-5d9f6c1e2a3b";
  s.flow = "xtls-rprx-vision";
  s.entry_port = *pick_free_port();
  s.relay = CoreRelay{"relay-user", *pick_free_port(), "relay-pw-5522"};
  return s;
}

class RegistryTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion as well, so a broken test leaves no cores for the next one's
  // process count.
  void TearDown() override { block_on(stop_all_cores(reg_)); }

  // A test may rewrite the file while its core runs, as the fail-over test does to make "reality"
  // answer.
  void switches(const json& sw) { std::ofstream(home_.path() / "switches.json") << sw.dump(); }

  Result<std::uint16_t> ensure(const CoreSpec& spec, std::string vm = "a1b2c3d4") {
    return block_on(ensure_core(reg_, vm, sim_core(), spec));
  }

  // A missing VM is recorded as a failure, but the test goes on with a default status instead of
  // reading an empty result.
  CoreStatus status(std::string vm = "a1b2c3d4") {
    auto st = block_on(get_core_status(reg_, vm));
    EXPECT_TRUE(st);
    return st.value_or(CoreStatus{});
  }

  // Polls the status until `ok` holds; the watchdog works on its own clock.
  CoreStatus await_status(const std::function<bool(const CoreStatus&)>& ok) {
    // At most 600 polls, 250 ms of sleep_for apart.
    for (int i = 0; i < 600; ++i) {
      auto st = status();
      if (ok(st)) return st;
      block_on(sleep_for(std::chrono::milliseconds(250)));
    }
    // This does not end the test; the caller's checks still run and show what state the core was
    // in.
    ADD_FAILURE() << "the core never reached the expected state";
    return status();
  }

  CoreController controller(std::string vm = "a1b2c3d4") {
    // The watchdog works on the registry at the same time, so the entry is read under the lock and
    // copied out before it is released. An unknown VM makes at() throw.
    auto lock = block_on(reg_.lock.lock());
    return reg_.entries.at(vm).controller;
  }

  // The core processes this test program started.
  std::vector<pid_t> core_pids() {
    // Lists direct children only, and pgrep leaves itself out. With no match or a failed run the
    // text is empty and so is the result.
    auto out = block_on(run_process({.program = "pgrep", .args = {"-P", std::to_string(::getpid())}}));
    std::vector<pid_t> pids;
    std::istringstream in(out ? out->out : "");
    for (pid_t p; in >> p;) pids.push_back(p);
    return pids;
  }

  TempDir data_;
  ScopedEnv data_env_{"VELTO_DATA_DIR", data_.path().string()};
  TempDir home_;
  ScopedEnv home_env_{"SIM_CORE_HOME", home_.path().string()};
  // Nothing is expected to listen on port 1, so a route without a delay in the switches fails its
  // test.
  ScopedEnv check_url_{"VELTO_TEST_CORE_CHECK_URL", "http://127.0.0.1:1/generate_204"};
  // Declared last and so destroyed first, before the folders and variables its cores use.
  CoreRegistry reg_;
};

TEST(RouteKinds, ParseAndLabel) {
  struct Case {
    std::string text;
    std::optional<std::string> kind;
    std::string label;
  };
  for (const auto& c : std::vector<Case>{
           {"reality", "reality", "直接 Reality"},
           {"reality-alt", "reality-alt", "备用协议（Shadowsocks 2022）"},
           {"airport", "airport", "机场（经订阅节点到网关）"},
           {"exit-relay", "exit-relay", "出口直连中转（不经过网关）"},
           {"Reality", std::nullopt, "直接 Reality"},
           {"auto", std::nullopt, "直接 Reality"},
           {"", std::nullopt, "直接 Reality"},
       }) {
    // Parsing is exact, so "Reality" and "auto" give no kind, while the label of an unknown text
    // falls back to that of "reality".
    EXPECT_EQ(parse_route_kind(c.text), c.kind) << c.text;
    EXPECT_EQ(route_label(c.text), c.label) << c.text;
  }
}

TEST_F(RegistryTest, EqualSpecKeepsTheCoreAndAChangedOneRestartsItOnItsPort) {
  switches({{"delays", {{"reality", 42}}}});
  CoreSpec spec = relay_spec();
  auto port = ensure(spec);
  ASSERT_TRUE(port) << port.error().full_text();
  // The line names the kinds the spec offers; there is no airport in it, so two appear.
  const std::string started =
      "内核已启动：127.0.0.1:" + std::to_string(*port) + "（直接 Reality / 出口直连中转（不经过网关））";
  EXPECT_EQ(log_count(started), 1u);
  auto pids = core_pids();
  ASSERT_EQ(pids.size(), 1u);

  EXPECT_EQ(ensure(spec), *port);
  // Asking for the port the core already has is no change. The same pid below proves that the
  // process was kept, not replaced by an equal one.
  spec.port = *port;
  EXPECT_EQ(ensure(spec), *port);
  EXPECT_EQ(log_count(started), 1u);
  EXPECT_EQ(core_pids(), pids);

  // Port 0 asks for no particular port, so the new core takes over the old one's. The changed
  // password is what forces the restart.
  spec.port = 0;
  spec.relay->password = "relay-pw-changed";
  EXPECT_EQ(ensure(spec), *port);
  EXPECT_EQ(log_count(started), 2u);
  auto now = core_pids();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now, pids);

  // A requested port another program holds gives another port.
  auto held = bind_any_loopback_port();
  // The listener stays open to the end of the test, so the requested port is taken when ensure()
  // tries it.
  ASSERT_TRUE(held);
  spec.port = held->local_endpoint().port();
  auto moved = ensure(spec);
  ASSERT_TRUE(moved) << moved.error().full_text();
  EXPECT_NE(*moved, spec.port);
  EXPECT_EQ(status().port, *moved);

  block_on(stop_core(reg_, "a1b2c3d4"));
  // A stopped core has no status at all, rather than one that says stopped.
  EXPECT_FALSE(block_on(get_core_status(reg_, "a1b2c3d4")));
  EXPECT_TRUE(core_pids().empty());
}

TEST_F(RegistryTest, FailsOverPinsAndReturnsToAutomatic) {
  // "reality" has no fixed answer, so its test goes to a closed port and fails.
  switches({{"delays", {{"exit-relay", 7}}}});
  auto port = ensure(relay_spec());
  ASSERT_TRUE(port) << port.error().full_text();
  // route_ok is empty until a test has finished. By then the failed "reality" has already been
  // replaced, which counts as one switch.
  auto st = await_status([](const CoreStatus& s) { return s.route_ok.has_value(); });
  EXPECT_EQ(st.route, "exit-relay");
  EXPECT_EQ(st.route_ok, true);
  EXPECT_EQ(st.route_ms, 7u);
  EXPECT_EQ(st.switches, 1u);
  EXPECT_EQ(log_count("虚拟机「a1b2c3d4」的外层连接换成 出口直连中转（不经过网关）"), 1u);
  // Asks the core itself, so a switch noted only in the registry would not pass.
  EXPECT_EQ((*block_on(controller_get(controller(), "/proxies/pick")))["now"], "exit-relay");

  // A pin on a dead kind: only that kind is tried.
  ASSERT_TRUE(block_on(pin_core_route(reg_, "a1b2c3d4", "reality")));
  // An empty optional does not equal false, so this waits for a finished and failed test. The
  // manual change counts as the second switch.
  st = await_status([](const CoreStatus& s) { return s.route_ok == false; });
  EXPECT_EQ(st.route, "reality");
  EXPECT_EQ(st.route_pin, "reality");
  EXPECT_EQ(st.switches, 2u);
  EXPECT_EQ(log_count("虚拟机「a1b2c3d4」的线路手动切到 直接 Reality"), 1u);

  // Clearing a pin on the relay steps back to "reality" at once.
  switches({{"delays", {{"reality", 9}, {"exit-relay", 7}}}});
  ASSERT_TRUE(block_on(pin_core_route(reg_, "a1b2c3d4", "exit-relay")));
  st = await_status([](const CoreStatus& s) { return s.route == "exit-relay" && s.route_ok == true; });
  ASSERT_TRUE(block_on(pin_core_route(reg_, "a1b2c3d4", std::nullopt)));
  st = await_status([](const CoreStatus& s) { return s.route == "reality" && s.route_ok == true; });
  EXPECT_EQ(st.route_ms, 9u);
  EXPECT_FALSE(st.route_pin);
  EXPECT_EQ(log_count("虚拟机「a1b2c3d4」改回自动，外层连接先换回 直接 Reality"), 1u);

  // A kind the core does not offer clears the pin.
  EXPECT_TRUE(block_on(pin_core_route(reg_, "a1b2c3d4", "airport")));
  // The call above still succeeds because the VM exists; only an unknown VM makes it fail.
  EXPECT_FALSE(status().route_pin);
  EXPECT_FALSE(block_on(pin_core_route(reg_, "no-such-vm", "reality")));
}

TEST_F(RegistryTest, RestartsOnTheSamePortsUntilTheMinuteLimit) {
  switches({{"delays", {{"reality", 42}}}});
  CoreSpec spec = relay_spec();
  auto port = ensure(spec);
  ASSERT_TRUE(port) << port.error().full_text();
  // Copied before the first kill and used after each restart, so the controller's port and secret
  // must stay the same too.
  const CoreController ctl = controller();

  for (std::uint32_t kill = 1; kill <= 5; ++kill) {
    auto pids = core_pids();
    ASSERT_EQ(pids.size(), 1u);
    ::kill(pids[0], SIGKILL);
    // Waiting for the exact count makes sure the new core is there before the next round kills it.
    auto st = await_status([&](const CoreStatus& s) { return s.restarts == kill; });
    EXPECT_EQ(st.port, *port);
    EXPECT_FALSE(st.failure);
    EXPECT_TRUE(block_on(controller_get(ctl, "/version")));
  }
  EXPECT_EQ(log_count("内核意外退出（signal: 9 (SIGKILL)），重启"), 5u);

  ::kill(core_pids().at(0), SIGKILL);
  // Five restarts are allowed, so the sixth exit within the minute is final. The kills must follow
  // each other fast enough to fall into one minute.
  auto st = await_status([](const CoreStatus& s) { return s.failure.has_value(); });
  EXPECT_EQ(st.failure, "restart_loop");
  EXPECT_EQ(log_count("内核意外退出（signal: 9 (SIGKILL)），一分钟内重启太多次，停止（虚拟机「a1b2c3d4」"
                      "下次连接时退回端到端模式）"),
            1u);
  EXPECT_TRUE(core_pids().empty());

  // The next ensure starts a new core on the old port.
  EXPECT_EQ(ensure(spec), *port);
  EXPECT_FALSE(status().failure);
  EXPECT_EQ(core_pids().size(), 1u);
}

TEST_F(RegistryTest, StopAllEndsEveryCore) {
  switches({{"delays", {{"reality", 42}}}});
  ASSERT_TRUE(ensure(relay_spec(), "vm-a"));
  ASSERT_TRUE(ensure(relay_spec(), "vm-b"));
  EXPECT_EQ(core_pids().size(), 2u);
  // TearDown calls this once more, so it must also accept an empty registry.
  block_on(stop_all_cores(reg_));
  EXPECT_TRUE(core_pids().empty());
  EXPECT_TRUE(reg_.entries.empty());
}

}  // namespace
}  // namespace velto
