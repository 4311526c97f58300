// Start-up rules: the helper-mode command line and the clean-up of the proxy
// variables that point at the client's own host proxy.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "hostproxy/hostproxy.hpp"
#include "shell/lib/panic.hpp"
#include "shell/lib/run.hpp"
#include "test_support.hpp"

using namespace velto;

namespace {

class Startup : public velto::test::DataDirTest {
 protected:
  // Creates a file with the name the path rules expect and returns its absolute path. It is not
  // made executable, so the accepted case below shows that the execute bit is not needed.
  std::string core() {
    auto path = dir_.path() / "velto-core";
    std::ofstream(path) << "#!/bin/sh\n";
    return path.string();
  }
  // The exit status the command line asks for, -1 for helper mode, -2 for the client.
  int mode(std::vector<std::string> args) {
    // The program name goes in front, as in argv, so the tests list only what follows it.
    args.insert(args.begin(), "velto-client");
    auto m = read_start_mode(args);
    if (auto* code = std::get_if<int>(&m)) return *code;
    return std::holds_alternative<HelperArgs>(m) ? -1 : -2;
  }
};

}  // namespace

// The accepted range is that of a 16-bit port, 0 included. Signs other than one plus, spaces and
// trailing letters are refused, and so is a number too long for any integer type.
TEST(HelperPort, DigitsWithOneOptionalPlus) {
  EXPECT_EQ(parse_helper_port("8080"), 8080);
  EXPECT_EQ(parse_helper_port("+8080"), 8080);
  EXPECT_EQ(parse_helper_port("0"), 0);
  EXPECT_EQ(parse_helper_port("65535"), 65535);
  for (const char* bad : {"65536", "+", "-", "-1", "80a", "", "++80", " 80", "99999999999999999999"})
    EXPECT_EQ(parse_helper_port(bad), std::nullopt) << bad;
}

// Two failures are kept apart by exit status: 2 for a missing or malformed argument, 1 for a core
// path that is relative, names a folder or has the wrong file name.
TEST_F(Startup, HelperArgumentErrorsAndCorePathRules) {
  auto good = core();
  EXPECT_EQ(mode({}), -2);
  EXPECT_EQ(mode({"--tun-helper"}), 2);
  EXPECT_EQ(mode({"--tun-helper", "65536", "t", good}), 2);
  EXPECT_EQ(mode({"--tun-helper", "-1", "t", good}), 2);
  EXPECT_EQ(mode({"--tun-helper", "8080", "t"}), 2);
  EXPECT_EQ(mode({"--tun-helper", "+8080", "t", "rel/velto-core"}), 1);
  EXPECT_EQ(mode({"--tun-helper", "+8080", "t", dir_.path().string()}), 1);              // a folder
  EXPECT_EQ(mode({"--tun-helper", "+8080", "t", (dir_.path() / "other").string()}), 1);  // wrong name
  EXPECT_EQ(mode({"--tun-helper", "+8080", "t", good}), -1);
  EXPECT_EQ(mode({"x", "--tun-helper", "8080", "t", good}), -2);  // only the first argument counts
  auto helper = std::get<HelperArgs>(read_start_mode({"c", "--tun-helper", "+8080", "tok", good}));
  EXPECT_EQ(helper.port, 8080);
  EXPECT_EQ(helper.token_file, "tok");
}

// Trailing slashes are the only difference allowed; the rest is compared as text. Port 78990 shows
// that beginning with the proxy's address is not enough, and localhost is not treated as the same
// host.
TEST(NamesOwnProxy, OnlyTheExactLoopbackAddress) {
  const std::string own = "http://127.0.0.1:7899";
  for (const char* yes : {"http://127.0.0.1:7899", "http://127.0.0.1:7899/", "http://127.0.0.1:7899///"})
    EXPECT_TRUE(names_own_proxy(yes, own)) << yes;
  for (const char* no :
       {"http://localhost:7899", "HTTP://127.0.0.1:7899", "http://127.0.0.1:7899/x", "socks5://127.0.0.1:7899",
        "http://127.0.0.1:7898", "http://127.0.0.1:78990", "http://127.0.0.1:7899\xff"})
    EXPECT_FALSE(names_own_proxy(no, own)) << no;
}

TEST_F(Startup, CleansOnlyVariablesNamingTheConfiguredPort) {
  const char* names[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"};
  // The settings move the proxy to port 8123, so a variable with the default port 7899 no longer
  // names it and has to survive.
  std::ofstream(dir_.path() / "hostproxy.json") << R"({"port": 8123})";
  ::setenv("HTTP_PROXY", "http://127.0.0.1:8123/", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:7899", 1);
  ::setenv("ALL_PROXY", "http://LOCALHOST:8123", 1);
  ::setenv("http_proxy", "http://127.0.0.1:8123", 1);
  ::setenv("https_proxy", "https://127.0.0.1:8123", 1);
  ::setenv("all_proxy", "http://127.0.0.1:8123//", 1);
  clean_proxy_env();
  EXPECT_EQ(::getenv("HTTP_PROXY"), nullptr);
  EXPECT_STREQ(::getenv("HTTPS_PROXY"), "http://127.0.0.1:7899");
  EXPECT_STREQ(::getenv("ALL_PROXY"), "http://LOCALHOST:8123");
  EXPECT_EQ(::getenv("http_proxy"), nullptr);
  EXPECT_STREQ(::getenv("https_proxy"), "https://127.0.0.1:8123");
  EXPECT_EQ(::getenv("all_proxy"), nullptr);
  // The environment belongs to the process, so the variables that were kept would otherwise reach
  // later tests.
  for (const char* n : names) ::unsetenv(n);
}

// There is no hostproxy.json here, so the address to match falls back to port 7899.
TEST_F(Startup, WithoutSettingsTheDefaultPortIsCleaned) {
  ::setenv("HTTP_PROXY", "http://127.0.0.1:7899/", 1);
  clean_proxy_env();
  EXPECT_EQ(::getenv("HTTP_PROXY"), nullptr);
}

// The last-resort hooks write the internal-error line to the log before the process
// ends the usual way.
class PanicHook : public velto::test::DataDirTest {
 protected:
  // The log folder is made before the fork, so the dying child writes to the place this process
  // reads afterwards.
  void SetUp() override {
    // The default death-test style forks this process, which keeps the data folder;
    // nothing in this test program starts threads.
    std::filesystem::create_directories(dir_.path() / "logs");
  }
  // Reads the whole log; a file that cannot be opened gives an empty string, which makes the
  // searches below fail.
  std::string log() {
    std::ifstream f(dir_.path() / "logs" / "velto.log");
    return {std::istreambuf_iterator<char>(f), {}};
  }
};

// The exception leaves a thread function, which no caller can catch, so the process terminates.
// EXPECT_DEATH matches "boom" in the child's stderr; the log is checked here in the parent.
TEST_F(PanicHook, UncaughtExceptionIsLoggedOnce) {
  EXPECT_DEATH(
      {
        install_panic_hook();
        std::thread([] { throw std::runtime_error("boom"); }).join();
      },
      "boom");
  auto text = log();
  EXPECT_NE(text.find("ERROR app    程序内部错误（panic）："), std::string::npos) << text;
  // Searches again just after the first "panic"; a second hit would mean that two hooks reported
  // the same end.
  EXPECT_EQ(text.find("panic", text.find("panic") + 1), std::string::npos) << "logged twice: " << text;
}

TEST_F(PanicHook, FatalSignalIsLogged) {
  EXPECT_DEATH(
      {
        install_panic_hook();
        std::raise(SIGSEGV);
      },
      "收到致命信号 SEGV");
  // The newline in the pattern shows that the log line ends right after the signal name.
  EXPECT_NE(log().find("ERROR app    程序内部错误（panic）：收到致命信号 SEGV\n"), std::string::npos) << log();
}
