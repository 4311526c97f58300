// The route and latency commands' pure parts (the gateway's samples, the cap), the
// outage records the VM list shows, and the records of started cores that let a
// restore end a crashed run's leftover cores and nothing else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "network/hostcore/core_records.hpp"
#include "network/hostcore/routes.hpp"
#include "network/netwatch.hpp"
#include "platform/processes.hpp"
#include "test_support.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Checks the answer made from a gateway's samples, the capping of durations, the outage texts and
// notices, and which recorded processes a clean-up may end. The first suites pass fixed input to
// plain functions. The record tests use real processes: Spawned runs a copy of sleep under a
// chosen name, record() writes a JSON file about it, and end_leftover_cores() compares such files
// with the facts of the running processes. Process ids get reused, so a record identifies a
// process by its id together with its start time.
json answer_of(std::string_view reply) { return gateway_latency_answer(nlohmann::json::parse(reply)); }

// A sample needs a whole "t" of zero or more, or it is dropped. A bad duration only becomes null:
// 12000 is capped to 9999, while -3 and 2.5 give null. "supported" must be the boolean true; the
// text "true" does not count.
TEST(GatewayLatency, SamplesAreCheckedCappedAndKeptInOrder) {
  struct Case {
    std::string reply;
    std::string answer;
  };
  for (
      const auto& c : std::vector<Case>{
          {R"({"supported":true,"samples":[{"t":5,"gateway_exit_ms":12000,"exit_target_ms":-3},{"gateway_exit_ms":1}]})",
           R"({"samples":[{"exit_target_ms":null,"gateway_exit_ms":9999,"t":5}],"supported":true})"},
          {R"({"supported":true,"samples":[{"t":0,"gateway_exit_ms":40,"exit_target_ms":2.5},"x",{"t":-1},{"t":"9"},
               {"t":7,"exit_target_ms":9999,"gateway_exit_ms":null}]})",
           R"({"samples":[{"exit_target_ms":null,"gateway_exit_ms":40,"t":0},)"
           R"({"exit_target_ms":9999,"gateway_exit_ms":null,"t":7}],"supported":true})"},
          {R"({"supported":true})", R"({"samples":[],"supported":true})"},
          {R"({"supported":true,"samples":{"t":1}})", R"({"samples":[],"supported":true})"},
          {R"({"supported":"true","samples":[{"t":1}]})", R"({"supported":false})"},
          {R"({"samples":[{"t":1}]})", R"({"supported":false})"},
          {R"([{"t":1}])", R"({"supported":false})"},
          {"null", R"({"supported":false})"},
      }) {
    // Compared as text, so a null member and an absent one are different answers.
    EXPECT_EQ(answer_of(c.reply).dump(), c.answer) << c.reply;
  }
}

TEST(GatewayLatency, OnlyTheFirst200SamplesCount) {
  nlohmann::json reply{{"supported", true}, {"samples", nlohmann::json::array()}};
  for (int i = 0; i < 250; ++i) reply["samples"].push_back({{"t", i}, {"gateway_exit_ms", i}});
  // The bad entry sits among the first 200 and uses up a place: 199 samples remain and the last
  // has t 199. Counting only good samples would let t 200 in.
  reply["samples"][10] = "not a sample";
  auto answer = gateway_latency_answer(reply);
  ASSERT_EQ(answer["samples"].size(), 199u);
  EXPECT_EQ(answer["samples"].back()["t"], 199);
}

TEST(GatewayLatency, DurationsAreWholeMillisecondsUpToTheCap) {
  // Part of a millisecond is dropped, not rounded: 1999 microseconds give 1.
  EXPECT_EQ(capped_ms(std::chrono::microseconds(1999)), 1u);
  EXPECT_EQ(capped_ms(std::chrono::milliseconds(9999)), 9999u);
  EXPECT_EQ(capped_ms(std::chrono::seconds(12)), 9999u);
}

TEST(OutageRecords, TextsByExactCode) {
  EXPECT_EQ(outage_text("gw_dns"), "网关域名解析失败");
  EXPECT_EQ(outage_text("route_airport"), "机场探测不通");
  EXPECT_EQ(outage_text("relay"), "出口直连中转连不上");
  // Another letter case or a trailing space is already an unknown code, and unknown codes share
  // one text.
  for (auto other : {"vpn_down", "GW_DNS", "gw_dns ", ""}) EXPECT_EQ(outage_text(other), "VPN 断开") << other;
}

TEST(OutageRecords, TheListShowsAFreshUndismissedNotice) {
  // Taken once, so the ages below are exact and do not depend on how long the test takes.
  const Instant now = project_now();
  OutageRecord rec;
  EXPECT_TRUE(shown_notice(rec, now).is_null());
  // At 899 seconds the notice still shows; one second more hides it, so the limit itself is
  // already too old.
  rec.notice = UnstableNotice{.at = now - std::chrono::seconds(899), .reason = "gw_timeout", .count = 3, .mins = 2};
  EXPECT_EQ(shown_notice(rec, now).dump(), R"({"reason":"gw_timeout","count":3,"mins":2})");
  // The optional members appear in the text only once they are set; the answer before had neither.
  rec.notice->seg = "host";
  rec.notice->proxy = "ClashX";
  EXPECT_EQ(shown_notice(rec, now).dump(),
            R"({"reason":"gw_timeout","count":3,"mins":2,"seg":"host","proxy":"ClashX"})");
  EXPECT_TRUE(shown_notice(rec, now + std::chrono::seconds(1)).is_null());  // 900 s old
  // Hides a notice that is still fresh enough to show.
  rec.dismissed = true;
  EXPECT_TRUE(shown_notice(rec, now).is_null());
}

// A process that the core records may describe: a copy of sleep under `name`, run
// with `arg`; killed and reaped when the test ends.
class Spawned {
 public:
  Spawned(const fs::path& folder, std::string_view name, const char* arg) {
    fs::path copy = folder / name;
    // Processes with the same name share one copy, which is not written again while an earlier one
    // runs from it.
    if (!fs::exists(copy)) fs::copy_file("/bin/sleep", copy);
    pid_ = ::fork();
    // If exec fails, _exit ends the child without running the test program's exit handlers or
    // writing out its copied buffers.
    if (pid_ == 0) {
      ::execl(copy.c_str(), copy.c_str(), arg, nullptr);
      ::_exit(127);
    }
    // The name changes at exec; wait for it so the facts describe the program.
    for (int i = 0; i < 2500 && facts().name != name; ++i) ::usleep(2000);
  }
  // The child is not reaped before this point, so its id cannot have passed to another process,
  // and the kill does no harm if it has already ended.
  ~Spawned() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // Without facts the name is empty, so the constructor's loop simply keeps waiting.
  platform::ProcessFacts facts() const { return platform::process_facts(pid_).value_or(platform::ProcessFacts{}); }
  // Whether it still runs (it is our child: a killed one stays a zombie until reaped).
  bool running() const {
    // A killed child still has facts until it is reaped, so their presence alone does not mean
    // that it runs.
    auto f = platform::process_facts(pid_);
    return f && !f->ended;
  }

 private:
  pid_t pid_ = -1;
};

// The child is reaped before its id is returned, so the id no longer belongs to a process.
pid_t ended_process() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

class CoreRecordsTest : public ::testing::Test {
 protected:
  // Writes the file by hand so that a test can record a wrong start time or a run that has ended.
  void record(pid_t pid, std::uint64_t started, pid_t run_pid, std::uint64_t run_started) {
    fs::create_directories(core_records_dir());
    std::ofstream(core_records_dir() / (std::to_string(pid) + ".json"))
        << nlohmann::json{{"pid", pid}, {"started", started}, {"run_pid", run_pid}, {"run_started", run_started}};
  }
  std::uint64_t own_start() { return platform::process_facts(::getpid())->started; }

  TempDir data_;
  ScopedEnv data_env_{"VELTO_DATA_DIR", data_.path().string()};
  TempDir bin_;
};

TEST_F(CoreRecordsTest, FactsOfThisProcess) {
  auto facts = platform::process_facts(::getpid());
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->owner, ::getuid());
  EXPECT_FALSE(facts->ended);
  EXPECT_GT(facts->started, 0u);
  // A reaped process has no facts at all, unlike a zombie, whose facts say that it ended.
  EXPECT_FALSE(platform::process_facts(ended_process()));
}

TEST_F(CoreRecordsTest, ALeftoverOfAnEndedRunIsEndedOnlyWhenItIsStillTheRecordedCore) {
  // Only this one meets every condition: its recorded run is gone, and its name and start time
  // both match.
  Spawned leftover(bin_.path(), "velto-core", "600");
  Spawned reused(bin_.path(), "velto-core", "601");  // its id was recorded with another start time
  Spawned stranger(bin_.path(), "sleep", "602");     // another program under a recorded id
  Spawned own(bin_.path(), "velto-core", "603");     // recorded by a run that still runs
  // The name has to be in place before the records are written, or the leftover would be spared
  // for the wrong reason.
  ASSERT_EQ(leftover.facts().name, "velto-core");
  const pid_t gone_run = ended_process();

  record(leftover.pid(), leftover.facts().started, gone_run, 12345);
  // One more than the real start time stands for an id that now belongs to another process.
  record(reused.pid(), reused.facts().started + 1, gone_run, 12345);
  record(stranger.pid(), stranger.facts().started, gone_run, 12345);
  // The recorded run is this test program, which is still running, so its core must be left alone.
  record(own.pid(), own.facts().started, ::getpid(), own_start());
  // Text that does not parse must not stop the clean-up, and the file is removed like the other
  // stale ones.
  std::ofstream(core_records_dir() / "garbage.json") << "{";

  EXPECT_EQ(end_leftover_cores(), 1);
  // Checked right after the call, so the leftover must have ended by the time the function
  // returns.
  EXPECT_FALSE(leftover.running());
  EXPECT_TRUE(reused.running());
  EXPECT_TRUE(stranger.running());
  EXPECT_TRUE(own.running());
  // Only the running run's record stays.
  std::vector<std::string> left;
  for (const auto& item : fs::directory_iterator(core_records_dir())) left.push_back(item.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{std::to_string(own.pid()) + ".json"});
}

TEST_F(CoreRecordsTest, ARecordLastsAsLongAsItsHandle) {
  Spawned core(bin_.path(), "velto-core", "600");
  const fs::path file = core_records_dir() / (std::to_string(core.pid()) + ".json");
  {
    auto rec = CoreRecord::write(core.pid());
    // Both handles live to the end of the block. The file must outlast the move and go only when
    // the block ends.
    auto moved = std::move(rec);
    ASSERT_TRUE(fs::exists(file));
    auto doc = nlohmann::json::parse(std::ifstream(file));
    EXPECT_EQ(doc["pid"], core.pid());
    EXPECT_EQ(doc["run_pid"], ::getpid());
    // The record has to hold the start time process_facts reports, since the clean-up compares the
    // two.
    EXPECT_EQ(doc["started"], core.facts().started);
    // This run still runs: its own core is not a leftover.
    EXPECT_EQ(end_leftover_cores(), 0);
    EXPECT_TRUE(core.running());
  }
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace velto
