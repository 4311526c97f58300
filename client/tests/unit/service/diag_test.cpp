// Diagnostics: the event's line form and its reader, the queue's pruning, the
// sanitiser, the upload's gzip form and pause rule, the daily counters with their
// roll-over, and the failure sentences.
#include "service/diag.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "shell/diag_report.hpp"
#include "test_support.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

namespace velto {
namespace {

using test::DataDirTest;

Event event_at(std::int64_t t, std::string code = "C") {
  // new_diag_event fills in the fields the tests leave alone, such as app, os and arch. The time
  // is then overwritten so that results do not depend on the clock.
  Event e = new_diag_event("vpn_fail", std::move(code));
  e.t = t;
  return e;
}

TEST(DiagEvent, EmptyOptionalKeysAreLeftOutAndTheRestKeepsItsOrder) {
  Event e = event_at(7);
  EXPECT_EQ(diag_event_json(e).dump(),
            R"({"t":7,"kind":"vpn_fail","code":"C","agent_err":"","stage":"","app":"0.2.47","os":"macos",)"
            R"("arch":"arm64","image":"","engine":"","cpus":0,"tun":"","bypass":false,"fwd_failed":0,"secs":0,)"
            R"("timing":{}})");

  e.fwd_errors = {{"reset", 2}, {"dns", 1}};
  e.gw_kind = "g";
  e.proxy_app = "p";
  e.sys_proxy = "s";
  e.fake_ip = true;
  e.proxy_ports = {7890, 1080};
  // The two keys differ only in case. In byte order B (0x42) comes before b (0x62), whatever order
  // they were added in.
  e.hops = {{"b", "ok"}, {"B", "x"}};
  e.stuck = "st";
  e.fwd_path = {{"proxy", 1}};
  e.seg = "gw";
  e.timing = {{"z", -1}, {"a", 2}};
  auto j = diag_event_json(e);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Optional keys take fixed places in the middle, not the end: fwd_errors follows fwd_failed, and
  // secs and timing stay last. Items are walked in stored order, so a moved key fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "t",          "kind",     "code",      "agent_err", "stage",   "app",         "os",
                      "arch",       "image",    "engine",    "cpus",      "tun",     "bypass",      "fwd_failed",
                      "fwd_errors", "gw_kind",  "proxy_app", "sys_proxy", "fake_ip", "proxy_ports", "hops",
                      "stuck",      "fwd_path", "seg",       "secs",      "timing"}));
  EXPECT_EQ(j["hops"].dump(), R"({"B":"x","b":"ok"})");  // byte order
  EXPECT_EQ(j["timing"].dump(), R"({"a":2,"z":-1})");

  // The written form has to read back to an equal event, including the negative timing value.
  auto back = parse_diag_event(j.dump());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
}

TEST(DiagEvent, LinesThatAreNotExactlyAnEventAreRefused) {
  // The braces are left off so that a case can append one more key to a valid line and test that
  // key alone.
  const std::string base = R"("t":1,"kind":"k","code":"c","app":"a","os":"o","arch":"x")";
  struct Case {
    const char* name;
    std::string line;
    bool ok;
  };
  // Unknown keys and any order are accepted, but a known key must have exactly its type and range.
  // 4294967296 is 2^32, one more than cpus can hold, and 65536 is one more than the highest port.
  // A missing required key or a repeated one refuses the line.
  const std::vector<Case> cases = {
      {"the six required keys", "{" + base + "}", true},
      {"in another order, unknown key", R"({"zz":[1],"arch":"x","os":"o","app":"a","code":"c","kind":"k","t":1})",
       true},
      {"white space after the object", "{" + base + "}  ", true},
      {"missing arch", R"({"t":1,"kind":"k","code":"c","app":"a","os":"o"})", false},
      {"empty object", "{}", false},
      {"empty line", "", false},
      {"not an object", "[1]", false},
      {"duplicate key", "{" + base + R"(,"t":2})", false},
      {"text for a number", "{" + base + R"(,"secs":"5"})", false},
      {"negative unsigned", "{" + base + R"(,"fwd_failed":-1})", false},
      {"cpus past 32 bits", "{" + base + R"(,"cpus":4294967296})", false},
      {"fraction", "{" + base + R"(,"secs":1.5})", false},
      {"port past 16 bits", "{" + base + R"(,"proxy_ports":[65536]})", false},
      {"map of the wrong values", "{" + base + R"(,"hops":{"a":1}})", false},
      {"number for a boolean", "{" + base + R"(,"bypass":1})", false},
      {"text after the object", "{" + base + "}x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_diag_event(c.line).has_value(), c.ok) << c.name;
}

TEST(DiagQueue, PrunesByAgeThenCountThenSize) {
  // A fixed moment makes the edges exact: seven days are 7 * 86,400 = 604,800 seconds.
  const std::int64_t now = 2'000'000'000;
  auto codes = [](const std::vector<Event>& q) {
    std::vector<std::string> out;
    for (const auto& e : q) out.push_back(e.code);
    return out;
  };
  // Age: exactly seven days stays, one second more goes, the future stays.
  auto q = prune_diag_queue(
      {event_at(now - 604'801, "old"), event_at(now - 604'800, "edge"), event_at(now + 99, "new")}, now);
  EXPECT_EQ(codes(q), (std::vector<std::string>{"edge", "new"}));

  // Count: 61 fresh events keep the newest 50.
  std::vector<Event> many;
  // The events share one time, so age plays no part and position decides. 61 - 50 = 11 go from the
  // front, which leaves "11" first.
  for (int i = 0; i < 61; ++i) many.push_back(event_at(now, std::to_string(i)));
  q = prune_diag_queue(many, now);
  ASSERT_EQ(q.size(), 50u);
  EXPECT_EQ(q.front().code, "11");

  // Size: the oldest go while the lines exceed 64 KiB; one event alone always stays.
  Event big = event_at(now, "big");
  // Two lines of a little over 30,000 bytes fit in 65,536, three do not, so one of the three goes.
  big.stuck = std::string(30'000, 'x');
  q = prune_diag_queue({big, big, big}, now);
  EXPECT_EQ(q.size(), 2u);
  // Now a single line is already over the limit. Without the rule that the last one stays, a large
  // event could never be queued.
  big.stuck = std::string(70'000, 'x');
  q = prune_diag_queue({big, big}, now);
  EXPECT_EQ(q.size(), 1u);
}

class DiagFiles : public DataDirTest {
 protected:
  std::string queue_text() { return read_file(diag_dir() / "queue.jsonl").value_or("<none>"); }
};

TEST_F(DiagFiles, RecordingSkipsBadLinesAndStopsWhenReportingIsOff) {
  ASSERT_TRUE(ensure_dir(diag_dir()));
  // A current time keeps the event inside the seven-day limit, so that only the bad lines can be
  // missing afterwards.
  const std::string kept = diag_event_json(event_at(now_unix_secs(), "kept")).dump();
  // The first line lacks arch, then come an empty object and an empty line. The good line ends in
  // CR LF, so the reader has to cope with the CR.
  ASSERT_TRUE(write_file_atomic(diag_dir() / "queue.jsonl", R"({"t":1,"kind":"k","code":"c","app":"a","os":"o"})"
                                                            "\n{}\n\n" +
                                                                kept + "\r\n"));
  record_diag_event(event_at(now_unix_secs(), "new"));
  auto q = load_diag_queue();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].code, "kept");
  EXPECT_EQ(q[1].code, "new");
  // Recording writes the whole queue anew: the kept line has moved to the front of the file and
  // now ends in a plain newline.
  EXPECT_EQ(queue_text().substr(0, kept.size() + 1), kept + "\n");

  // A file named "off" in the diagnostics folder switches reporting off. From then on neither the
  // queue nor the daily record may change on disk.
  ASSERT_TRUE(write_file_atomic(diag_dir() / "off", "1"));
  EXPECT_FALSE(diag_enabled());
  const std::string before = queue_text();
  record_diag_event(event_at(now_unix_secs(), "dropped"));
  EXPECT_EQ(queue_text(), before);
  EXPECT_FALSE(record_daily(DailyCount::ok));
  EXPECT_FALSE(fs::exists(diag_dir() / "daily.json"));
}

// A full disk: log lines and queued events that could not be written are counted
// and told once, when a write works again. The data folder is a small file system
// of its own, in a child process with a mount namespace of its own (root only).
TEST_F(DiagFiles, WhatAFullDiskKeptOutIsCountedAndToldOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a file system of its own";
  const fs::path data = dir_.path();
  // The mount below must not touch the test process or the machine, so the work is done in a
  // child. The child has to leave through _exit: returning would run the rest of the test program
  // a second time.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A gtest failure recorded in the child would stay in its own memory. The child reports
    // through stderr and its exit status instead, which the parent reads.
    auto check = [](bool ok, const char* what) {
      if (!ok) {
        std::fprintf(stderr, "failed: %s\n", what);
        ::_exit(1);
      }
    };
    // The mounts are made private before the tmpfs is added, or it could spread back to the
    // parent's namespace. Status 77 means that the system does not allow this, which the parent
    // turns into a skip, not a failure.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=256k") != 0)
      ::_exit(77);
    // The folders are made after the mount because the new file system hides whatever the path
    // held before.
    check(ensure_dir(data / "logs") && ensure_dir(diag_dir()), "folders");
    record_diag_event(event_at(now_unix_secs(), "before"));
    {
      // Blocks of 4 KiB are written until the stream fails, after roughly 64 of them for 256 KiB.
      // The inner scope closes the file, so its last buffered bytes are out before the lost writes
      // are tried.
      std::ofstream filler(data / "filler", std::ios::binary);
      const std::string block(4096, 'x');
      while (filler.write(block.data(), block.size())) {
      }
    }
    // Three log lines and then two events fail to be written. The two are counted apart, so the
    // notices checked below must say 3 and 2.
    for (int i = 0; i < 3; ++i) app_log("INFO", "task", "lost line " + std::to_string(i));
    record_diag_event(event_at(now_unix_secs(), "lost 1"));
    record_diag_event(event_at(now_unix_secs(), "lost 2"));
    fs::remove(data / "filler");
    // The first line that gets through brings the notice after it, and the second shows that it is
    // not repeated. The events recorded next follow the same pattern.
    app_log("INFO", "task", "space again");
    app_log("INFO", "task", "and once more");
    record_diag_event(event_at(now_unix_secs(), "after"));
    record_diag_event(event_at(now_unix_secs(), "after 2"));

    auto log = read_file(log_file_path()).value_or("");
    check(log.find("lost line") == std::string::npos, "the lost lines are not in the file");
    const std::string told = "磁盘空间不足，有 3 条日志没能写进日志文件";
    auto at = log.find(told);
    // If "space again" were missing, find would return npos, the largest value, and the comparison
    // would fail as it should.
    check(at != std::string::npos && at > log.find("space again"), "told after the first line that was written");
    check(log.find(told, at + 1) == std::string::npos, "told once");
    const std::string events_told = "磁盘空间不足，有 2 条诊断记录没能保存";
    auto events_at = log.find(events_told);
    check(events_at != std::string::npos && log.find(events_told, events_at + 1) == std::string::npos,
          "lost events told once");
    std::vector<std::string> codes;
    for (const auto& e : load_diag_queue()) codes.push_back(e.code);
    // "before" is still there, so the failed writes did not damage the queue already on disk.
    check(codes == std::vector<std::string>{"before", "after", "after 2"}, "the queue");
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status, so this is checked before the status is used.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DiagText, SanitizeKeepsShortAsciiWords) {
  // Characters outside the allowed set are removed, not replaced: "a/b:c_d.e" becomes "abc_d.e".
  // In the last case 31 letters, a space and b make 33 characters; the cut at 32 leaves the space
  // at the end, and the trim after it takes the space away.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  utun3 (wg)  ", "utun3 (wg)"},
      {"虚拟网卡-utun4", "-utun4"},
      {std::string(40, 'a'), std::string(32, 'a')},
      {"a/b:c_d.e", "abc_d.e"},
      {"\t\n", ""},
      {std::string(31, 'a') + " b", std::string(31, 'a')},  // cut at 32, then trimmed
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_diag_text(in), out) << in;
}

TEST(DiagText, VpnErrorSentences) {
  // The code is the part before the colon, trimmed and compared with its case, so
  // "config_incomplete :x" is known and "SINGBOX_FAILED" is not. An unknown text is quoted whole
  // inside the general sentence, detail included. Blank input gives no sentence at all.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"   singbox_failed: exit 1  ", "虚拟机里的网络服务没能启动"},
      {"exit_unreachable", "已连上网关服务器，但出口线路不通，我们会尽快处理"},
      {"config_incomplete :x", "下发的网络配置不完整，重试一次；仍然不行请导出诊断信息"},
      {"gateway_unreachable", "连不上网关服务器，可能是本机网络不通，或线路暂时被干扰"},
      {" dns_broken: no answer ", "网络出现未知错误（dns_broken: no answer）"},
      {"SINGBOX_FAILED", "网络出现未知错误（SINGBOX_FAILED）"},
      {"   ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(vpn_error_text(in).text, out) << in;
}

TEST(DiagUpload, GzipHasTheFixedHeaderAndInflatesBack) {
  const std::string text = R"({"events":[],"install":"abc"})";
  auto gz = gzip_diag_body(text);
  // Ten bytes of header and eight of checksum and length are the least a gzip file can have.
  ASSERT_GE(gz.size(), 18u);
  // The time and extra flags are zero and the system byte is ff, "unknown", so the header does not
  // vary with the clock or the machine.
  EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));

  z_stream zs{};
  // Adding 16 makes zlib accept the gzip wrapper only, and 15 is the largest window.
  ASSERT_EQ(inflateInit2(&zs, 16 + 15), Z_OK);
  std::string out(256, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(gz.data());
  zs.avail_in = uInt(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  // With Z_FINISH the whole text must come out in one call, so the output buffer has to be larger
  // than the text. Reaching the stream's end also means that the gzip checksum matched.
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  EXPECT_EQ(out, text);
}

TEST(DiagUpload, PausedForOneDayFromTheStoredMoment) {
  const std::int64_t now = 1'800'000'000;
  // The pause ends exactly at 86,400 seconds; one second less still holds. White space around the
  // number and one plus sign are accepted. Text that is not a single number, or is too large for
  // 64 bits, means no pause, so a damaged file cannot stop uploads for good.
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::to_string(now - 86'399), true},
      {std::to_string(now - 86'400), false},
      {" " + std::to_string(now - 5) + "\n", true},
      {"+" + std::to_string(now), true},
      {"-5", false},
      {"+-5", false},
      {"soon", false},
      {"", false},
      {"12 34", false},
      {"99999999999999999999", false},
  };
  for (const auto& [text, paused] : cases) EXPECT_EQ(diag_upload_paused(text, now), paused) << text;
}

class DiagDaily : public DataDirTest {
 protected:
  void store(const std::string& day, std::int64_t ok, std::int64_t fail, std::int64_t drops, std::int64_t up) {
    ASSERT_TRUE(ensure_dir(diag_dir()));
    // The ordered form keeps the keys in the order written here, the same as in the records the
    // tests compare as text.
    nlohmann::ordered_json j{{"day", day}, {"ok", ok}, {"fail", fail}, {"drops", drops}, {"up_sec", up}};
    ASSERT_TRUE(write_file_atomic(diag_dir() / "daily.json", j.dump()));
  }
  std::string daily() { return read_file(diag_dir() / "daily.json").value_or("<none>"); }
  // Days are counted by the local calendar, so the expected date is taken from local time as well.
  std::string today() { return local_time_text("%Y-%m-%d"); }
};

TEST_F(DiagDaily, FirstCountOfADayStartsItsRecord) {
  // The result tells whether an earlier day was turned into an event, not whether the count was
  // stored, so it is false here. One "up" count stands for 15 seconds.
  EXPECT_FALSE(record_daily(DailyCount::up));
  EXPECT_EQ(daily(), R"({"day":")" + today() + R"(","ok":0,"fail":0,"drops":0,"up_sec":15})");
  EXPECT_TRUE(load_diag_queue().empty());
  EXPECT_FALSE(record_daily(DailyCount::drops));
  EXPECT_FALSE(record_daily(DailyCount::ok));
  EXPECT_EQ(daily(), R"({"day":")" + today() + R"(","ok":1,"fail":0,"drops":1,"up_sec":15})");
}

TEST_F(DiagDaily, AnEarlierDayBecomesOneEvent) {
  struct Case {
    const char* name;
    std::int64_t ok, fail, drops, up;
    std::optional<std::map<std::string, std::int64_t>> timing;  // none: no event
  };
  // Seconds become whole minutes: 7,260 / 60 = 121. Values are then held in range: 200,000 seconds
  // would be 3,333 minutes and become 1,440, the minutes of a day; 9,000,000 becomes 3,600,000 and
  // -4 becomes 0. A day with nothing but zeros makes no event.
  const std::vector<Case> cases = {
      {"counts", 3, 0, 0, 7'260,
       std::map<std::string, std::int64_t>{{"ok", 3}, {"fail", 0}, {"drops", 0}, {"up_min", 121}}},
      {"all zero", 0, 0, 0, 0, std::nullopt},
      {"up time past a day", 0, 0, 0, 200'000,
       std::map<std::string, std::int64_t>{{"ok", 0}, {"fail", 0}, {"drops", 0}, {"up_min", 1'440}}},
      {"counts past the limit", 9'000'000, -4, 1, 0,
       std::map<std::string, std::int64_t>{{"ok", 3'600'000}, {"fail", 0}, {"drops", 1}, {"up_min", 0}}},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // The queue file outlives a case, so it is removed first; otherwise the events of earlier
    // cases would be counted too.
    fs::remove(diag_dir() / "queue.jsonl", ec);
    store("2001-01-01", c.ok, c.fail, c.drops, c.up);
    // The failure belongs to today: the old day's event keeps its stored counts, and the new
    // record starts with fail at 1 and nothing carried over.
    EXPECT_EQ(record_daily(DailyCount::fail), c.timing.has_value()) << c.name;
    EXPECT_EQ(daily(), R"({"day":")" + today() + R"(","ok":0,"fail":1,"drops":0,"up_sec":0})") << c.name;
    auto q = load_diag_queue();
    ASSERT_EQ(q.size(), c.timing ? 1u : 0u) << c.name;
    if (!c.timing) continue;
    EXPECT_EQ(q[0].kind, "daily");
    EXPECT_EQ(q[0].code, "DAILY");
    EXPECT_EQ(q[0].timing, *c.timing) << c.name;
  }
}

TEST_F(DiagDaily, AnInvalidRecordStartsAfreshWithoutAnEvent) {
  ASSERT_TRUE(ensure_dir(diag_dir()));
  // A missing key, a repeated key, text in place of a number, and something that is not JSON. The
  // old count of 3 must not reach today's record, so the result shows ok at 1 each time.
  for (std::string bad : {R"({"day":"2001-01-01","ok":3,"fail":0,"drops":0})",
                          R"({"day":"2001-01-01","ok":3,"ok":3,"fail":0,"drops":0,"up_sec":0})",
                          R"({"day":"2001-01-01","ok":"3","fail":0,"drops":0,"up_sec":0})", "garbage"}) {
    ASSERT_TRUE(write_file_atomic(diag_dir() / "daily.json", bad));
    EXPECT_FALSE(record_daily(DailyCount::ok)) << bad;
    EXPECT_EQ(daily(), R"({"day":")" + today() + R"(","ok":1,"fail":0,"drops":0,"up_sec":0})");
  }
  EXPECT_TRUE(load_diag_queue().empty());
}

TEST(DiagReport, EngineOfALogFoundAcrossReadBoundaries) {
  test::TempDir dir;
  // One MiB is a multiple of the usual read sizes, so a marker that starts 10 bytes before it is
  // split for any of them. Finding it requires keeping the tail of one read for the next.
  const std::string filler(1 << 20, 'x');
  const std::string vtx = "ENGINE: hardware assist VT-x";
  struct Case {
    const char* name;
    std::string text;
    std::string engine;
  };
  // The rank of the engine decides, not its place in the log: a native marker beats VT-x, and VT-x
  // beats AMD-V even when AMD-V comes first on the same line. Bytes that are not UTF-8 must not
  // stop the search.
  const std::vector<Case> cases = {
      {"native beats VT-x", "ENGINE: hardware assist VT-x\nENGINE: falling back to native\n", "native"},
      {"slow interpreter", "a\nENGINE: slow interpreter mode", "native"},
      {"VT-x beats AMD-V", "ENGINE: hardware assist AMD-V ENGINE: hardware assist VT-x", "VT-x"},
      {"AMD-V alone", "ENGINE: hardware assist AMD-V", "AMD-V"},
      {"no marker", "ENGINE: something else", "unknown"},
      {"empty", "", "unknown"},
      // The marker's first half ends one read, its second half starts the next.
      {"across two reads", filler.substr(0, filler.size() - 10) + vtx, "VT-x"},
      {"at the end of a long log", filler + filler + "\xff\xfe" + "ENGINE: native partition ready\n", "native"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_file_atomic(dir / "Corv.log", c.text));
    EXPECT_EQ(log_engine(dir / "Corv.log"), c.engine) << c.name;
  }
  // "-" means that the log could not be read, while "unknown" means that it was read and held no
  // known marker.
  EXPECT_EQ(log_engine(dir / "missing.log"), "-");
  EXPECT_EQ(log_engine(dir.path()), "-");  // a folder cannot be read
}

}  // namespace
}  // namespace velto
