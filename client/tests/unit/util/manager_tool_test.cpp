// The manager tool runner against the CorvManage stand-in, and the tool lookup.
#include "util/manager_tool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "test_support.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

using namespace velto;
using velto::test::ScopedEnv;
using velto::test::TempDir;

namespace {

// The temporary stream closes at the end of its statement, so the content is complete on disk
// before the mode changes or a tool runs it. An existing file is overwritten.
void write(const fs::path& p, const std::string& content, bool exec = false) {
  std::ofstream(p, std::ios::binary) << content;
  if (exec) fs::permissions(p, fs::perms::owner_all);
}

const std::string H = std::string(kHiddenMark);

class Runner : public ::testing::Test {
 protected:
  TempDir home_;
  ScopedEnv env_{"SIM_CORVANE_HOME", home_.path().string()};
  std::string tool_ = std::string(std::getenv("VELTO_SIM_DIR")) + "/corvane/CorvManage";

  Result<std::string> run(std::vector<Arg> args) { return block_on(run_manager_tool(tool_, std::move(args))); }
  // Replaces the whole rule file, so rules from an earlier call in the same test are gone.
  void fault(const nlohmann::json& rules) { write(home_ / "faults.json", rules.dump()); }
  // The assertion returns from this helper only; the calling test goes on with a failure recorded.
  void add_vm(const std::string& name, bool running) {
    std::vector<Arg> args = {"_sim", "addvm", name};
    if (running) args.emplace_back("--running");
    ASSERT_TRUE(run(std::move(args)));
  }
};

}  // namespace

TEST_F(Runner, FailureTextIsFirstArgumentAndTrimmedStderr) {
  fault({{{"args", {"startvm"}}, {"stderr", "  boom \n"}, {"stdout", "ignored"}, {"exit", 1}}});
  auto r = run({"startvm", "X"});
  ASSERT_FALSE(r);
  // Standard output does not enter the text, and the blanks and newline around "boom" are trimmed.
  EXPECT_EQ(r.error().full_text(), "CorvManage startvm 失败：boom");

  // "\udcff" makes the stand-in write the raw byte 0xff.
  write(home_ / "faults.json", R"([{"args": [], "stderr": "\udcff oops\u3000", "exit": 3}])");
  // Without arguments the command name is empty, hence the two blanks. The invalid byte becomes
  // U+FFFD, and the trailing ideographic space is trimmed like an ordinary one.
  EXPECT_EQ(run({}).error().full_text(), "CorvManage  失败：\xEF\xBF\xBD oops");
}

TEST_F(Runner, SuccessReturnsStdoutUntrimmed) {
  // Written as raw text because the JSON library cannot hold the lone surrogate in a string of its
  // own.
  write(home_ / "faults.json", R"([{"args": ["list", "vms"], "stdout": "  a\r\n\udcff\n", "exit": 0}])");
  EXPECT_EQ(*run({"list", "vms"}), "  a\r\n\xEF\xBF\xBD\n");
}

TEST_F(Runner, KilledByASignalAndStartFailureAreErrors) {
  // The script kills itself after writing to both streams. The run has no exit code, yet its
  // trimmed standard error still supplies the reason.
  write(home_ / "dies", "#!/bin/sh\necho partial\necho ' gone ' >&2\nkill -KILL $$\n", true);
  auto r = block_on(run_manager_tool((home_ / "dies").string(), {"controlvm", "x"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "CorvManage controlvm 失败：gone");

  // A tool that cannot be started keeps its system error code, so callers can tell it from a tool
  // that ran and failed.
  auto missing = block_on(run_manager_tool((home_ / "nope").string(), {"list", "vms"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().system_code(), std::errc::no_such_file_or_directory);
}

TEST_F(Runner, SecretsNeverReachTheErrorText) {
  register_secret("registered-secret-value");
  fault({{{"args", {"*"}}, {"stderr", "bad pw hunter2-pass and registered-secret-value\n"}}});
  // Two ways of masking meet here: "hunter2-pass" is hidden because it was passed as a secret
  // argument, the other value because it was registered. The first argument is secret too, so the
  // mark stands where the command name would.
  auto r = run({secret_arg("first-is-secret"), "vm", secret_arg("hunter2-pass")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(), "CorvManage " + H + " 失败：bad pw " + H + " and " + H);

  auto set = run({"guestproperty", "set", "nosuchvm", "/velto/net/key", secret_arg("relay-password-1")});
  ASSERT_FALSE(set);
  // Only the absence of the value is checked, which leaves the wording of this error free.
  EXPECT_EQ(set.error().full_text().find("relay-password-1"), std::string::npos);
}

TEST_F(Runner, ReadersAgainstTheStandIn) {
  add_vm("VELTO-0a1b2c3d", true);
  add_vm("stopped", false);
  add_vm("with \"quote", true);
  // The stopped machine is left out. A name ends at the next quote, so the one with a quote inside
  // comes back as "with ".
  EXPECT_EQ(*block_on(list_machines(tool_)), (std::vector<std::string>{"VELTO-0a1b2c3d", "with "}));

  ASSERT_TRUE(run({"guestproperty", "set", "stopped", "/velto/status/image_version", "1.2.3"}));
  // Properties can be read from a stopped machine. An unset property and an unknown machine both
  // give nullopt, so this call cannot tell them apart.
  EXPECT_EQ(block_on(get_guest_property(tool_, "stopped", "/velto/status/image_version")), "1.2.3");
  EXPECT_EQ(block_on(get_guest_property(tool_, "stopped", "/velto/status/unset")), std::nullopt);
  EXPECT_EQ(block_on(get_guest_property(tool_, "missing-vm", "/velto/status/image_version")), std::nullopt);

  auto v = block_on(manager_tool_version(tool_));
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->empty());
  EXPECT_EQ(v->find('\n'), std::string::npos);

  fault({{{"args", {"list", "runningvms"}}, {"stdout", "\"a b\" {1}\r\nno quote\n\"open\n"}, {"exit", 0}},
         {{"args", {"--version"}}, {"stderr", "broken"}}});
  // The line without a quote is skipped, and the unterminated name runs to the end of its line.
  EXPECT_EQ(*block_on(list_machines(tool_)), (std::vector<std::string>{"a b", "open"}));
  EXPECT_EQ(block_on(manager_tool_version(tool_)).error().full_text(), "CorvManage --version 失败：broken");
}

// A tool that never answers can be abandoned by a caller's time-out: the run ends
// and its child is killed rather than left holding the pipes.
TEST_F(Runner, HangingToolIsEndedByTheCallersTimeout) {
  fault({{{"args", {"startvm"}}, {"hang", true}}});
  auto r = block_on(with_timeout(run_manager_tool(tool_, {"startvm", "X"}), std::chrono::milliseconds(300)));
  EXPECT_FALSE(r);
  // With the rules cleared, the next run must answer normally after the abandoned one.
  fault(nlohmann::json::array());
  EXPECT_TRUE(block_on(manager_tool_version(tool_)));
}

// Independent runs go side by side, never more than the limit at once, each outcome
// at its own index.
TEST_F(Runner, RunsSideBySideWithinTheLimit) {
  // Each run notes how many runs are under way as it begins, then waits (3 s at
  // most) until it is not alone; "fail" fails.
  write(home_ / "tool", R"sh(#!/bin/sh
d="$SIM_CORVANE_HOME/running"
mkdir -p "$d"
touch "$d/$$"
ls "$d" | wc -l >> "$SIM_CORVANE_HOME/seen"
i=0
while [ "$(ls "$d" | wc -l)" -lt 2 ] && [ $i -lt 30 ]; do sleep 0.1; i=$((i+1)); done
rm "$d/$$"
[ "$1" = fail ] && { echo " no $2 " >&2; exit 1; }
exit 0
)sh",
        true);
  std::vector<std::vector<Arg>> runs;
  // Runs 1, 5 and 9 fail. Each carries its index as second argument, so an outcome stored at the
  // wrong place shows in the error text.
  for (int i = 0; i < 10; ++i) runs.push_back({i % 4 == 1 ? "fail" : "ok", std::to_string(i)});
  auto done = block_on(run_manager_tool_each((home_ / "tool").string(), runs));
  ASSERT_EQ(done.size(), runs.size());
  for (std::size_t i = 0; i < done.size(); ++i) {
    EXPECT_EQ(bool(done[i]), i % 4 != 1) << i;
    if (!done[i]) EXPECT_EQ(done[i].error().full_text(), "CorvManage fail 失败：no " + std::to_string(i));
  }
  std::ifstream seen(home_ / "seen");
  std::vector<int> counts;
  for (int n; seen >> n;) counts.push_back(n);
  ASSERT_EQ(counts.size(), runs.size());
  // Each count includes the run that wrote it, so a strictly serial runner would give only ones.
  // The tool's wait for company makes an overlap likely to be seen.
  EXPECT_GE(std::ranges::max(counts), 2);
  EXPECT_LE(std::ranges::max(counts), int(kToolRunsSideBySide));
  EXPECT_TRUE(block_on(run_manager_tool_each((home_ / "tool").string(), {})).empty());
}

TEST(ManagerToolText, QuotedField) {
  EXPECT_EQ(quoted_field("\"VELTO-1\" {uuid}"), "VELTO-1");
  EXPECT_EQ(quoted_field("\"unterminated"), "unterminated");
  EXPECT_EQ(quoted_field("\"\""), "");
  // The quote must be the very first character; a leading blank gives nullopt, whereas empty
  // quotes give an empty string.
  EXPECT_EQ(quoted_field(" \"x\""), std::nullopt);
}

TEST(FindManagerTool, CandidatesAndWrapperScripts) {
  TempDir t;
  const std::string first = (t / "first").string(), second = (t / "second").string();
  const std::vector<std::string> both = {first, second};
  const std::string real = (t / "bin/CorvManage").string();
  fs::create_directories(t / "bin");

  EXPECT_EQ(find_manager_tool_among(both), std::nullopt);
  // The literal is split because a hex escape takes in every hex digit that follows, and the "E"
  // would become part of it. The file has no execute permission and is still found.
  write(second,
        "\x7f"
        "ELF binary");
  EXPECT_EQ(find_manager_tool_among(both), second);
  fs::create_directory(first);
  EXPECT_EQ(find_manager_tool_among(both), second);  // a folder is skipped
  fs::remove(first);
  fs::create_symlink(t / "dangling", first);
  EXPECT_EQ(find_manager_tool_among(both), second);  // so is a broken link
  fs::remove(first);

  // The second candidate stays valid throughout, so a refused wrapper shows as a fall-through to
  // it rather than as nullopt.
  struct Case {
    std::string script;
    bool accepted;
  } cases[] = {
      {"#!/bin/sh\nexec " + real + " \"$@\"\n", false},  // names a missing tool
      {"#!/bin/sh\nexec \"" + real + "\" \"$@\"\n", false},
      {"#!/bin/sh\nX='" + real + ".exe';exec $X\n", false},
      {"#!/bin/sh\nexec " + first + " \"$@\"\n", true},                // only itself
      {"#!/bin/sh\necho nothing to see\n", true},                      // names no tool
      {"#!/bin/sh\n# exec " + real + "\nexec /usr/bin/true\n", true},  // commented out
      {"#!/bin/sh\nexec " + real + "Helper\n", true},                  // another file name
      {"#!", true},
  };
  for (const auto& c : cases) {
    write(first, c.script, true);
    EXPECT_EQ(find_manager_tool_among(both), c.accepted ? first : second) << c.script;
  }

  // Once the wrapped tool exists, the wrapper is accepted; the wrapper's own path
  // is returned, never the one inside it.
  write(first, "#!/bin/sh\nexec " + real + ";\n", true);
  // Creating the wrapped tool is the only change needed to turn the refusal into acceptance.
  write(real, "x", true);
  EXPECT_EQ(find_manager_tool_among(both), first);
  fs::remove(second);
  fs::remove(real);
  // The wrapper is still there, but its target is gone again and no other candidate is left.
  EXPECT_EQ(find_manager_tool_among(both), std::nullopt);

  ScopedEnv env("VELTO_TEST_CORVMANAGE", second);
  // The file must be made anew, since it was removed above and the variable only names its path.
  write(second, "tool");
  EXPECT_EQ(find_manager_tool(), second);
}
