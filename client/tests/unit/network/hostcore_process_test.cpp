// Core processes against the stand-in core of sim/ (the file the build pins): start,
// readiness, the controller client, failure texts, the digest check before every
// spawn, the output pump and the masking of a configuration's secrets.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "network/hostcore/config.hpp"
#include "network/hostcore/controller.hpp"
#include "network/hostcore/core_process.hpp"
#include "network/hostcore/pieces.hpp"
#include "test_support.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScopedEnv;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Starts real core processes and compares their answers, errors and log lines with fixed texts;
// the suites at the end call the digest and output functions directly. In the fixture, switches()
// writes a JSON file into the folder named by SIM_CORE_HOME, then start() turns a spec into a
// configuration and blocks until start_core has succeeded or failed, so the switches must be
// written first. The Child inside the returned Result holds the process: assigning an error over
// it ends the core. VELTO_SIM_DIR must be set before the tests run.
fs::path sim_core() { return fs::path(std::getenv("VELTO_SIM_DIR")) / "core" / "velto-core"; }

// The system picks the port. The listener closes again on return, which leaves the number for the
// core to bind.
std::uint16_t free_port() {
  auto listener = bind_any_loopback_port();
  EXPECT_TRUE(listener.has_value());
  return listener->local_endpoint().port();
}

// Each call asks for new ports, so a test that later compares configurations must keep the spec it
// started with.
CoreSpec relay_spec(std::string password = "inbound-pw-4411") {
  CoreSpec s;
  s.password = std::move(password);
  s.uuid = "0b6f8d2e-52a4-4c1b-9a0e-5d9f6c1e2a3b";
  s.flow = "xtls-rprx-vision";
  s.port = free_port();
  s.entry_port = free_port();
  s.relay = CoreRelay{"relay-user", free_port(), "relay-pw-5522"};
  return s;
}

// Finds the text anywhere inside a message, so a prefix before the core's own words does not
// matter.
bool log_has(std::string_view needle) {
  for (const auto& e : log_snapshot(500))
    if (e.msg.find(needle) != std::string::npos) return true;
  return false;
}

// A core in its own switch folder; `switches` is written before each start.
class CoreTest : public ::testing::Test {
 protected:
  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // core can read it.
  void switches(const json& sw) { std::ofstream(home_ / "switches.json") << sw.dump(); }

  Result<Child> start(const CoreSpec& spec, const CoreController& ctl, fs::path core = sim_core()) {
    // block_on needs a result type that can be made empty, which a Child cannot.
    auto started = [](fs::path core, CoreController ctl, json config) -> Task<std::optional<Result<Child>>> {
      // The lambda captures nothing and takes its arguments by value, so they live in the
      // coroutine's frame until start_core has finished.
      co_return co_await start_core(std::move(core), std::move(ctl), std::move(config));
    };
    // The coroutine returns a filled optional on success and on failure alike, so it is
    // dereferenced without a check.
    return std::move(*block_on(started(core, ctl, build_core_config(spec, ctl))));
  }

  // The order of these members matters: each folder exists before the variable that names it is
  // set, and is destroyed after that variable's guard.
  test::TempDir data_;
  ScopedEnv data_env_{"VELTO_DATA_DIR", data_.path().string()};
  TempDir home_;
  ScopedEnv home_env_{"SIM_CORE_HOME", home_.path().string()};
  // One port and secret per test, so cores started one after another in a test share the
  // controller address and an earlier one must have let go of it.
  CoreController ctl_{free_port(), "controller-secret-6633"};
};

TEST_F(CoreTest, ReadyCoreAnswersItsControllerAndDiesWithItsHandle) {
  switches({{"delays", {{"reality", 42}}}});
  CoreSpec spec = relay_spec();
  auto child = start(spec, ctl_);
  ASSERT_TRUE(child) << child.error().full_text();

  auto version = block_on(controller_get(ctl_, "/version"));
  ASSERT_TRUE(version) << version.error().full_text();
  EXPECT_TRUE(version->is_object());

  // The same port with another secret: the answer must be an error that carries the HTTP status,
  // not just a failed connection.
  auto refused = block_on(controller_get({ctl_.port, "wrong"}, "/version"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full_text(), "401 Unauthorized");
  EXPECT_EQ(refused.error().http_status(), 401);

  // The spec has a relay and no airport, so "exit-relay" can be chosen while "airport" gets a 400.
  EXPECT_TRUE(block_on(core_select_node(ctl_, "exit-relay")));
  auto pick = block_on(controller_get(ctl_, "/proxies/pick"));
  ASSERT_TRUE(pick);
  EXPECT_EQ((*pick)["now"], "exit-relay");
  auto bad_pick = block_on(core_select_node(ctl_, "airport"));
  ASSERT_FALSE(bad_pick);
  EXPECT_EQ(bad_pick.error().full_text(), "400 Bad Request");

  // The 42 comes from the switches, not from the address. A tag without a set delay gives no
  // value, whether the core knows the tag or not.
  EXPECT_EQ(block_on(core_delay(ctl_, "reality", "http://127.0.0.1:1/generate_204")), 42u);
  EXPECT_EQ(block_on(core_delay(ctl_, "no-such-tag", "http://127.0.0.1:1/")), std::nullopt);
  EXPECT_EQ(block_on(core_delay(ctl_, "exit-relay", "http://127.0.0.1:1/")), std::nullopt);

  // The configuration went in as compact text with sorted keys.
  auto handed = read_file(home_.path() / "stdin.json");
  ASSERT_TRUE(handed);
  // The configuration is built a second time here, so this also needs equal input to give the same
  // text byte for byte.
  EXPECT_EQ(*handed, core_config_text(build_core_config(spec, ctl_)));

  // The pid is read first because the next line destroys the Child. Signal 0 sends nothing and
  // only asks whether the process exists; a zombie would still count, so -1 means it was also
  // reaped.
  pid_t pid = child->pid();
  child = fail("released");
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_FALSE(block_on(controller_get(ctl_, "/version")));
}

TEST_F(CoreTest, ExitAtStartCarriesTheLastFiveLines) {
  // Six lines are written and the error carries five, so "l1" drops out.
  switches({{"start_stderr", {"l1", "l2", "l3", "l4", "l5", "l6"}}, {"exit", 3}});
  auto child = start(relay_spec(), ctl_);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().full_text(), "内核退出了（exit status: 3）：l2 | l3 | l4 | l5 | l6");

  // Without any stderr lines the text ends after the status, with no colon.
  switches({{"exit", 2}});
  child = start(relay_spec(), ctl_);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().full_text(), "内核退出了（exit status: 2）");
}

TEST_F(CoreTest, ConfigurationTheCoreRejectsEndsTheStart) {
  switches(json::object());
  CoreSpec spec = relay_spec();
  // The node's JSON is handed on as it is, so the core itself finds the unknown member and exits
  // with status 1. Its words after the colon are only searched for the member's name.
  spec.airport = CoreAirport{.gateway_host = "127.0.0.1",
                             .nodes = {CoreNode{"n", 7, {{"type", "direct"}, {"bogus_member", 1}}}},
                             .gateway_port = 1};
  auto child = start(spec, ctl_);
  ASSERT_FALSE(child);
  EXPECT_THAT(child.error().full_text(), StartsWith("内核退出了（exit status: 1）："));
  EXPECT_THAT(child.error().full_text(), HasSubstr("bogus_member"));
}

TEST_F(CoreTest, DigestIsCheckedAgainBeforeEverySpawn) {
  switches(json::object());
  // The test changes the core file, so it works on a copy.
  TempDir bundle;
  fs::path core = bundle / "velto-core";
  fs::copy_file(sim_core(), core);
  auto first = start(relay_spec(), ctl_, core);
  ASSERT_TRUE(first) << first.error().full_text();
  first = fail("released");

  // One more byte changes the digest while the path stays the same. A check result remembered for
  // the path would let this second start through.
  std::ofstream(core, std::ios::app) << "#";
  auto second = start(relay_spec(), ctl_, core);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().full_text(), "内置内核的校验值不对，不使用：" + core.string());
  EXPECT_TRUE(log_has("内置内核的校验值不对，不使用：" + core.string()));
}

TEST_F(CoreTest, SpawnFailureNamesTheCore) {
  TempDir bundle;
  fs::path core = bundle / "velto-core";
  fs::copy_file(sim_core(), core);
  // The content is unchanged, so the digest check still passes; the missing execute permission
  // makes the spawn itself fail.
  fs::permissions(core, fs::perms::owner_read);
  auto child = start(relay_spec(), ctl_, core);
  ASSERT_FALSE(child);
  EXPECT_THAT(child.error().full_text(), StartsWith("启动内核失败（" + core.string() + "）: "));
}

TEST_F(CoreTest, SecretsOfTheConfigurationNeverReachTheLogOrAnError) {
  CoreSpec spec = relay_spec("inbound-pw-7744");
  // These lines come from a core that does get ready, unlike "start_stderr" together with "exit"
  // further down.
  switches({{"stderr",
             {"inbound " + spec.password, "relay " + spec.relay->password + " for " + spec.uuid,
              "controller " + ctl_.secret, "bad timestamp from 192.0.2.1: diff -93s"}}});
  auto child = start(spec, ctl_);
  ASSERT_TRUE(child) << child.error().full_text();
  // The lines arrive after the start has returned. Waiting for the last of them means the earlier
  // ones are in the log too; the loop gives up after 500 waits of 10 ms.
  for (int i = 0; i < 500 && !log_has("bad timestamp"); ++i) block_on(sleep_for(10ms));
  std::string all;
  for (const auto& e : log_snapshot(500)) all += e.msg + "\n";
  EXPECT_THAT(all, HasSubstr("inbound [已隐藏]"));
  EXPECT_THAT(all, HasSubstr("for [uuid]"));
  for (const auto& secret : {spec.password, spec.relay->password, ctl_.secret})
    EXPECT_THAT(all, Not(HasSubstr(secret)));
  auto locked = lock_core_log();
  ASSERT_TRUE(locked.skew);
  // The number is read up to the first character that is not a digit, so "-93s" gives -93.
  EXPECT_EQ(locked.skew->diff, -93);

  child = fail("released");
  // The error of a failed start quotes stderr, so the masking has to cover that path as well as
  // the log.
  switches({{"start_stderr", {"password " + spec.password}}, {"exit", 1}});
  auto failed = start(spec, ctl_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full_text(), "内核退出了（exit status: 1）：password [已隐藏]");
}

TEST(CoreDigest, CaseOfTheHexDigitsDoesNotMatter) {
  const std::string lower(64, 'a');
  const std::string upper(64, 'A');
  EXPECT_TRUE(core_digest_matches(lower, upper));
  EXPECT_TRUE(core_digest_matches(upper, lower));
  // Two equal texts of 63 digits still do not match: the length has to be right too.
  EXPECT_FALSE(core_digest_matches(lower.substr(1), upper.substr(1)));
  EXPECT_FALSE(core_digest_matches(lower, std::string(63, 'a') + "b"));
  EXPECT_EQ(pinned_core_digest().size(), 64u);
}

TEST(CoreOutput, LinesAreCleanedAndSkewIsRead) {
  // Either letter case is accepted, and the UUID needs no word boundary: the "x" on both sides
  // stays.
  EXPECT_EQ(clean_core_line("user 0B6F8D2E-52a4-4c1b-9a0e-5d9f6c1e2a3b and x0b6f8d2e-52a4-4c1b-9a0e-5d9f6c1e2a3bx"),
            "user [uuid] and x[uuid]x");
  // An underscore in place of the first hyphen is enough to leave the text alone.
  EXPECT_EQ(clean_core_line("no 0b6f8d2e_52a4-4c1b-9a0e-5d9f6c1e2a3b"), "no 0b6f8d2e_52a4-4c1b-9a0e-5d9f6c1e2a3b");
  // A byte that is not valid UTF-8 becomes U+FFFD, which takes three bytes.
  EXPECT_EQ(clean_core_line("bad \xff byte"), "bad \xef\xbf\xbd byte");
  // Cut to 300 characters after the UUIDs are replaced; a character is never split.
  EXPECT_EQ(clean_core_line(std::string(1000, 'x')), std::string(300, 'x'));
  // This character takes three bytes in UTF-8, so 300 characters are 900 bytes; a limit counted in
  // bytes would fail here.
  std::string wide;
  for (int i = 0; i < 400; ++i) wide += "中";
  EXPECT_EQ(clean_core_line(wide).size(), 300u * 3);
  // 290 letters and the 6 characters of "[uuid]" make 296, which leaves room for 4 of the 20 "b".
  // Cutting first would leave part of the UUID unmasked.
  EXPECT_EQ(clean_core_line(std::string(290, 'a') + "0b6f8d2e-52a4-4c1b-9a0e-5d9f6c1e2a3b" + std::string(20, 'b')),
            std::string(290, 'a') + "[uuid]" + std::string(4, 'b'));

  struct Case {
    const char* line;
    std::optional<std::int64_t> diff;
  };
  // Only a "diff" after "bad timestamp" counts, and one without a number is passed over for the
  // next. A number too large for 64 bits gives no value.
  const Case cases[] = {
      {"vless: bad timestamp: diff -93", -93},     {"bad timestamp, diff 120 seconds", 120},
      {"diff 5 then bad timestamp", std::nullopt}, {"bad timestamp diff x diff 7", 7},
      {"bad timestamp diff -", std::nullopt},      {"bad timestamp diff 99999999999999999999", std::nullopt},
      {"timestamp diff 4", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(clock_skew_in(c.line), c.diff) << c.line;
}

TEST(CoreOutput, PumpKeepsTheLastFiveLinesAndEndsWithTheStream) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd writer(fds[1]);
  auto lines = std::make_shared<RecentLines>();
  Child::Pipe reader(Runtime::get().io(), fds[0]);
  // Seven lines, the third one empty. The last five begin with that empty line, which is why the
  // joined text starts with a separator.
  std::string text = "one\r\ntwo\n\nfour\nfive\nsix\nlast without end";
  ASSERT_TRUE(write_all(writer.get(), text));
  // The pump ends when the stream does, so the write end must be closed first or block_on would
  // never return. The short text fits in the pipe's buffer, so writing it before anyone reads does
  // not block.
  writer.reset();
  block_on(pump_core_output(std::move(reader), lines));
  EXPECT_TRUE(lines->ended.is_set());
  EXPECT_EQ(lines->joined(), " | four | five | six | last without end");
  EXPECT_TRUE(log_has("last without end"));
}

}  // namespace
}  // namespace velto
