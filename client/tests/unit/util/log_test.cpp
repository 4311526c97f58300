// The application log: redaction, the ring, the file line, rotation, secrets, sink,
// and the last line.
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "test_support.hpp"
#include "util/files.hpp"

using namespace velto;
using velto::test::DataDirTest;

namespace {

const std::string H = std::string(kHiddenMark);
const std::string hex64(64, 'a');
const std::string uuid = "123e4567-e89b-42d3-a456-426614174000";
const std::string key44 = "q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq8M=";  // 44 chars, ends in "="

std::string last_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line, last;
  while (std::getline(in, line)) last = line;
  return last;
}

}  // namespace

TEST(Redaction, WordRuleAndWhiteSpace) {
  ASSERT_EQ(key44.size(), 44u);
  struct Case {
    std::string in, out;
  } cases[] = {
      {hex64, H},
      {"g" + hex64 + "z", "g" + H + "z"},
      {std::string(63, 'F'), std::string(63, 'F')},
      {"token=" + std::string(70, '0') + "," + std::string(10, 'b'), "token=" + H + "," + std::string(10, 'b')},
      {"\"" + key44 + "\",", "\"" + H + "\","},
      {"\"" + key44.substr(0, 43) + "\",", "\"" + key44.substr(0, 43) + "\","},  // no final "="
      {"x" + key44, "x" + key44},                                                // core of 45
      {"id=" + uuid, "id=" + H},
      {"id=123E4567-E89B-42D3-A456-426614174000", "id=" + H},
      {"id=123e4567e89b-42d3-a456-426614174000", "id=123e4567e89b-42d3-a456-426614174000"},
      {uuid + "," + "00000000-0000-4000-8000-000000000000", H + "," + H},
      {"(" + uuid + ")", "(" + H + ")"},
      {"中" + uuid, "中" + H},
      {"  a\tb\n\nc \r\n", "a b c"},
      {"a\u3000b\u00a0c\u2028d\u0085e", "a b c d e"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_message(c.in), c.out) << c.in;
}

TEST(Redaction, RegisteredSecretsAreMaskedWholeEvenWithBlanks) {
  register_secret("pa ss wo rd");
  register_secret("s3cr3t-value");
  register_secret("s3cr3t-value-long");
  EXPECT_EQ(mask_secrets("x pa ss wo rd y"), "x " + H + " y");
  EXPECT_EQ(mask_secrets("k=s3cr3t-value-long;"), "k=" + H + ";");

  app_log("WARN", "pa ss wo rd", "login with pa ss wo rd and s3cr3t-value");
  auto e = log_snapshot(1).at(0);
  EXPECT_EQ(e.msg, "login with " + H + " and " + H);
  EXPECT_EQ(e.tag, "pa ss wo rd");  // tags are never masked
}

TEST(Redaction, ShortSecretsAreMaskedWhereTheyStandWhole) {
  // Values of 1 to 3 bytes that no other test of this program logs.
  register_secret("q7");
  register_secret("Zx9");
  register_secret("§");
  register_secret("j=");
  // Secrets that share bytes with each other: neither leaves a part in clear.
  register_secret("over-lap-one");
  register_secret("lap-one-two!");
  struct Case {
    std::string in, out;
  } cases[] = {
      {"q7", H},
      {"密码错误：q7", "密码错误：" + H},
      {"password 'q7' refused", "password '" + H + "' refused"},
      {"user=x,pw=q7;", "user=x,pw=" + H + ";"},
      {"q7q7", "q7q7"},                // inside a longer run of letters and digits
      {"aq7 q7b q7_", "aq7 q7b q7_"},  // "_" continues a word too
      {"Zx9\nZx9", H + "\n" + H},
      {"zx9 ZX9", "zx9 ZX9"},     // exact bytes only
      {"100§", "100" + H},        // no letter or digit to continue it
      {"x j=b", "x " + H + "b"},  // the "=" ends the value on its own side
      {"xover-lap-one-two!y", "x" + H + "y"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.in), c.out) << c.in;

  app_log("ERROR", "auth", "登录失败：密码 q7 不对");
  EXPECT_EQ(log_snapshot(1).at(0).msg, "登录失败：密码 " + H + " 不对");
}

TEST(Ring, KeepsNewest500InOrder) {
  for (int i = 1; i <= 501; ++i) app_log("INFO", "task", "entry " + std::to_string(i));
  auto all = log_snapshot(1000);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().msg, "entry 2");
  EXPECT_EQ(all.back().msg, "entry 501");
  auto last = log_snapshot(200);
  ASSERT_EQ(last.size(), 200u);
  EXPECT_EQ(last.front().msg, "entry 302");
  EXPECT_EQ(last.back().msg, "entry 501");
  EXPECT_TRUE(log_snapshot(0).empty());
}

TEST(LogEntry, SerialisesCompactWithKeysInOrder) {
  LogEntry e{"01:02:03", "INFO", "app", "a \"b\""};
  EXPECT_EQ(e.to_json().dump(), R"({"ts":"01:02:03","level":"INFO","tag":"app","msg":"a \"b\""})");
}

class LogFile : public DataDirTest {};

TEST_F(LogFile, LineFormatWithPadding) {
  rotate_log_file();  // creates the folder
  const fs::path file = log_file_path();
  EXPECT_EQ(file, dir_.path() / "logs" / "velto.log");
  struct Case {
    std::string level, tag, msg, tail;
  } cases[] = {
      {"INFO", "app", "key=" + hex64 + " id=" + uuid, "INFO  app    key=" + H + " id=" + H},
      {"ERROR", "update", "x\ny", "ERROR update x y"},
      {"WARN", "netcheck", "", "WARN  netcheck "},
      {"DEBUG", "diag", "d", "DEBUG diag   d"},
  };
  const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& c : cases) {
    app_log(c.level, c.tag, c.msg);
    std::string line = last_line(file);
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    EXPECT_EQ(line.substr(20), c.tail);
  }
  auto e = log_snapshot(1).at(0);
  EXPECT_TRUE(std::regex_match(e.ts, std::regex(R"(\d{2}:\d{2}:\d{2})"))) << e.ts;
}

TEST_F(LogFile, WithoutFolderOnlyTheRingGetsTheEntry) {
  app_log("INFO", "app", "no folder yet");
  EXPECT_FALSE(fs::exists(dir_.path() / "logs"));
  EXPECT_EQ(log_snapshot(1).at(0).msg, "no folder yet");
}

TEST_F(LogFile, RotatesOnlyAbove2MiBAndReplacesOldFile) {
  const fs::path logs = dir_.path() / "logs";
  fs::create_directories(logs);
  std::ofstream(logs / "velto.old") << "older";
  std::ofstream(logs / "velto.log").close();
  fs::resize_file(logs / "velto.log", 2'097'152);
  rotate_log_file();
  EXPECT_EQ(fs::file_size(logs / "velto.log"), 2'097'152u);
  EXPECT_EQ(fs::file_size(logs / "velto.old"), 5u);

  fs::resize_file(logs / "velto.log", 2'097'153);
  rotate_log_file();
  EXPECT_FALSE(fs::exists(logs / "velto.log"));
  EXPECT_EQ(fs::file_size(logs / "velto.old"), 2'097'153u);
  app_log("INFO", "app", "fresh");
  EXPECT_EQ(last_line(logs / "velto.log").substr(20), "INFO  app    fresh");
}

TEST_F(LogFile, NeverAppendsThroughALinkAndReplacesItAtStart) {
  const fs::path logs = dir_.path() / "logs";
  fs::create_directories(logs);
  std::ofstream(dir_.path() / "victim") << "keep me\n";
  for (const fs::path& target : {dir_.path() / "victim", fs::path("/dev/null")}) {
    SCOPED_TRACE(target.string());
    fs::create_symlink(target, logs / "velto.log");
    app_log("INFO", "app", "through the link");
    EXPECT_TRUE(fs::is_symlink(logs / "velto.log"));
    rotate_log_file();
    EXPECT_FALSE(fs::is_symlink(logs / "velto.log"));
    EXPECT_NE(last_line(logs / "velto.log").find("不是普通文件，已移除"), std::string::npos);
    app_log("INFO", "app", "fresh");
    EXPECT_EQ(last_line(logs / "velto.log").substr(20), "INFO  app    fresh");
    fs::remove(logs / "velto.log");
  }
  EXPECT_EQ(last_line(dir_.path() / "victim"), "keep me");
}

// A line that takes the log past 2 MiB while the client runs is the file's last:
// the file becomes velto.old (replacing an earlier one) and the next line starts a
// new velto.log. A line that only reaches 2 MiB leaves it in place.
TEST_F(LogFile, ALineThatTakesTheFilePast2MiBSetsItAside) {
  const fs::path logs = dir_.path() / "logs";
  const std::string tail = "INFO  app    x";  // a line of 20 + 14 + 1 bytes
  const std::uintmax_t line = 20 + tail.size() + 1;
  struct Case {
    std::uintmax_t before;
    bool set_aside;
  } cases[] = {{2'097'152 - line, false}, {2'097'152 - line + 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    fs::remove_all(logs);
    fs::create_directories(logs);
    std::ofstream(logs / "velto.old") << "older";
    std::ofstream(logs / "velto.log").close();
    fs::resize_file(logs / "velto.log", c.before);
    app_log("INFO", "app", "x");
    if (!c.set_aside) {
      EXPECT_EQ(fs::file_size(logs / "velto.log"), 2'097'152u);
      EXPECT_EQ(fs::file_size(logs / "velto.old"), 5u);
      continue;
    }
    EXPECT_FALSE(fs::exists(logs / "velto.log"));
    EXPECT_EQ(fs::file_size(logs / "velto.old"), 2'097'153u);
    std::ifstream old(logs / "velto.old");
    old.seekg(-std::streamoff(tail.size() + 1), std::ios::end);
    std::string end(tail.size() + 1, '\0');
    old.read(end.data(), std::streamsize(end.size()));
    EXPECT_EQ(end, tail + "\n") << "the line that took it past 2 MiB ends velto.old";
    app_log("INFO", "app", "next");
    EXPECT_EQ(fs::file_size(logs / "velto.log"), 20 + 17u + 1) << "a new file with the next line alone";
  }
}

// The last line closes the file, also for lines logged at the same moment on other
// threads: none reaches the file after it. Standard error still gets its report.
// In a process of its own, as the file stays closed for the rest of the process.
TEST_F(LogFile, NothingFollowsTheLastLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        rotate_log_file();
        std::atomic<bool> stop{false};
        std::vector<std::thread> writers;
        for (int i = 0; i < 4; ++i)
          writers.emplace_back([&stop, i] {
            for (int n = 0; !stop; ++n)
              app_log("INFO", "task", "writer " + std::to_string(i) + " line " + std::to_string(n));
          });
        // Each writer has reached the file before the last line is written.
        while (log_snapshot(500).size() < 100) std::this_thread::yield();
        EXPECT_FALSE(log_file_closed());
        app_log_last("INFO", "app", "the end");
        EXPECT_TRUE(log_file_closed());
        stop = true;
        for (auto& w : writers) w.join();
        app_log_and_stderr("ERROR", "app", "after the end");
        app_log("INFO", "app", "after the end too");
        EXPECT_EQ(last_line(log_file_path()).substr(20), "INFO  app    the end");
        EXPECT_EQ(log_snapshot(1).at(0).msg, "after the end too") << "the ring still takes entries";
        std::fflush(stdout);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "ERROR app    after the end\n");
}

TEST(Sink, GetsEntriesOnlyWhileInstalled) {
  std::vector<std::string> seen;
  app_log("INFO", "app", "before");
  set_log_sink([&](const LogEntry& e) { seen.push_back(e.msg); });
  app_log("INFO", "app", "during " + uuid);
  set_log_sink(nullptr);
  app_log("INFO", "app", "after");
  EXPECT_EQ(seen, std::vector<std::string>{"during " + H});
}
