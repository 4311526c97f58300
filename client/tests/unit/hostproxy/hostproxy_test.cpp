// hostproxy.json: the strict reader, the defaults for every kind of bad file (set
// aside, never overwritten), the writer's exact layout, and writers that change
// only their own keys.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include "hostproxy/settings.hpp"
#include "test_support.hpp"
#include "util/files.hpp"
#include "util/random.hpp"

using namespace velto;

namespace {

class HostProxyFile : public velto::test::DataDirTest {
 protected:
  void write(const std::string& text) { std::ofstream(dir_.path() / "hostproxy.json") << text; }
  std::string text() { return read_file(dir_.path() / "hostproxy.json").value_or("<missing>"); }
};

}  // namespace

TEST_F(HostProxyFile, MissingFileGivesTheDefaults) {
  auto s = load_hostproxy_settings();
  EXPECT_EQ(s, HostProxySettings{});
  EXPECT_EQ(s.effective_port(), 7899);
  EXPECT_FALSE(s.saved);
}

TEST_F(HostProxyFile, AnyFaultDiscardsTheWholeFile) {
  const char* bad[] = {
      R"({"on": true, "port": 70000})",
      R"({"on": "yes"})",
      R"({"on": true, "rules": [{"domain": "a.com"}]})",
      R"({"on": true, "saved": {"mac": [{"name": "Wi-Fi", "kinds": [["web", true, "h"]], "bypass": []}]}})",
      R"({"on": true, "on": false})",
      R"({"on": true} x)",
      R"({"on": true, "port": 80.0})",
      R"({"on": true, "mode": null})",
      R"([])",
  };
  for (const char* text : bad) {
    write(text);
    EXPECT_EQ(load_hostproxy_settings(), HostProxySettings{}) << text;
    EXPECT_EQ(this->text(), "<missing>") << text;
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename().string().starts_with("hostproxy.json.bad-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u) << text;
    EXPECT_EQ(read_file(aside[0]).value_or(""), text) << "the user's file is kept whole";
    fs::remove(aside[0]);
  }
}

TEST_F(HostProxyFile, AWriterChangesOnlyItsOwnKeysOfTheFileAsItIsNow) {
  HostProxySettings s;
  s.port = 8123;
  s.saved = Saved{};
  save_hostproxy_settings(s);
  // Two writers at once, each with its own key, many times over: none undoes the other.
  std::thread a([] {
    for (int i = 0; i < 50; ++i) update_hostproxy_settings([&](HostProxySettings& s) { s.pick = std::to_string(i); });
  });
  std::thread b([] {
    for (int i = 0; i < 50; ++i)
      update_hostproxy_settings([&](HostProxySettings& s) { s.close = i % 2 ? "tray" : "quit"; });
  });
  a.join();
  b.join();
  auto now = load_hostproxy_settings();
  EXPECT_EQ(now.pick, "49");
  EXPECT_EQ(now.close, "tray");
  EXPECT_EQ(now.port, 8123);
  EXPECT_TRUE(now.saved);

  fs::remove(dir_.path() / "hostproxy.json");
  update_hostproxy_settings([](HostProxySettings&) { return false; });
  EXPECT_EQ(text(), "<missing>") << "a change that declines writes nothing";
}

TEST(HostProxyHelpers, ModeWordsAndSecrets) {
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"global", "global"},
                                                                         {"direct", "direct"},
                                                                         {"rule", "rule"},
                                                                         {"", "rule"},
                                                                         {"Global", "rule"},
                                                                         {"x", "rule"}})
    EXPECT_EQ(normalize_mode(in), out) << in;
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto s = random_hex_secret();
    EXPECT_EQ(s.size(), 32u);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST_F(HostProxyFile, ALinkOrFifoGivesTheDefaultsAtOnce) {
  const fs::path file = dir_.path() / "hostproxy.json";
  fs::create_symlink("/dev/zero", file);
  EXPECT_EQ(load_hostproxy_settings(), HostProxySettings{});
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(load_hostproxy_settings(), HostProxySettings{}) << "and no wait for a writer";
  HostProxySettings s;
  s.close = "tray";
  save_hostproxy_settings(s);
  EXPECT_EQ(load_hostproxy_settings().close, "tray") << "a save replaces the FIFO with a file";
}

TEST_F(HostProxyFile, ReadsKnownMembersAndSkipsUnknownOnes) {
  write("{\"on\": true, \"mode\": \"Global\", \"port\": 8123, \"extra\": {\"x\": [1]}, \"saved\": {}}\n\n");
  auto s = load_hostproxy_settings();
  EXPECT_TRUE(s.on);
  EXPECT_EQ(s.mode, "Global");
  EXPECT_EQ(s.effective_port(), 8123);
  ASSERT_TRUE(s.saved);
  EXPECT_EQ(*s.saved, Saved{});
  save_hostproxy_settings(s);
  EXPECT_EQ(text().find("extra"), std::string::npos);
  EXPECT_NE(text().find("\"saved\": {\n    \"enable\": null,\n    \"server\": null,\n    \"bypass\": null,\n"
                        "    \"pac\": null,\n    \"mac\": []\n  }"),
            std::string::npos)
      << text();
}

TEST_F(HostProxyFile, SavesEveryKeyInOrderAndReadsItBack) {
  HostProxySettings s;
  s.on = true;
  s.pick = "12";
  s.close = "tray";
  s.take = "tun";
  s.rules = {{"example.com", "direct"}};
  s.saved = Saved{1,
                  "127.0.0.1:7899",
                  std::nullopt,
                  std::nullopt,
                  {MacSvc{"Wi-Fi", {{"web", true, "127.0.0.1", "7899"}}, {"*.local"}}}};
  save_hostproxy_settings(s);
  EXPECT_EQ(load_hostproxy_settings(), s);
  const char* expected = R"({
  "on": true,
  "mode": "",
  "pick": "12",
  "port": 0,
  "cli_env": false,
  "intro_done": false,
  "close": "tray",
  "saved": {
    "enable": 1,
    "server": "127.0.0.1:7899",
    "bypass": null,
    "pac": null,
    "mac": [
      {
        "name": "Wi-Fi",
        "kinds": [
          [
            "web",
            true,
            "127.0.0.1",
            "7899"
          ]
        ],
        "bypass": [
          "*.local"
        ]
      }
    ]
  },
  "env_set": false,
  "rules": [
    {
      "domain": "example.com",
      "out": "direct"
    }
  ],
  "no_builtin": false,
  "take": "tun"
})";
  EXPECT_EQ(text(), expected);
}

TEST_F(HostProxyFile, AFailedSaveIsLoggedNotReported) {
  std::filesystem::create_directory(dir_.path() / "hostproxy.json");  // a folder where the file should be
  save_hostproxy_settings(HostProxySettings{});
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "hostproxy.json"));
}
