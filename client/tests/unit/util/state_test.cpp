// The persisted state: exact layout, strict reading, set-aside of bad files,
// serialised load-change-save, crash safety, find/clone and the install ID.
#include "util/state.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "test_support.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

using namespace velto;
using velto::test::DataDirTest;
using velto::test::ScopedEnv;

namespace {

// Binary mode keeps the bytes exactly as given. The temporary stream closes at the end of the
// statement, so the content is on disk before the next line loads it. An existing file is
// truncated, and a symbolic link at the path would be followed.
void write(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

// Fills the record with recognisable values so that a field lost or mixed up on the way to text
// and back shows in the equality check. Just id and machine depend on the argument; two records
// are otherwise equal until a test changes one.
VmEntry full_vm(const std::string& id) {
  VmEntry v;
  v.id = id;
  v.name = "虚拟机 \"1\"";
  v.machine = "VELTO-" + id;
  v.device_id = "dev";
  v.plan_id = "plan";
  v.subscription_id = "sub";
  v.exit_country = "JP";
  v.exit_city = "Tokyo";
  v.exit_ip = "203.0.113.9";
  // 65535 is the highest port the reader accepts, so the round trip also covers the upper limit.
  v.fwd_port = 65535;
  v.fwd_upstreams = {"gw1:443", "gw2:443#b"};
  v.gw_sni = "sni";
  v.gw_region = "ap";
  v.core_port = 1;
  v.core_aead = true;
  v.gw_pbk = "pbk";
  v.gw_sid = "sid";
  v.gw_flow = "flow";
  v.gw_fp = "chrome";
  v.alt_upstreams = {"alt:1"};
  v.alt_key = "k";
  v.relay_upstream = "relay:2";
  v.relay_user = "u";
  v.route_pref = "direct";
  v.core_routes = {"direct", "relay"};
  v.fwd_ready = true;
  v.share_dir = "/Users/a/共享";
  v.share_pinned = true;
  v.image_version = "1.2.3";
  v.data_disk = "/d.img";
  // This is 2^32 - 1, the largest value res_cpus may hold; one more is refused in the rejection
  // test.
  v.res_cpus = 4294967295u;
  v.res_mem_mb = 8192;
  v.ssh_port = 2222;
  v.lan = {LanService{"l1", "nas", "192.168.1.2", 445, 4445, true}};
  // A missing "enabled" reads back as true, so false is the value that proves the key is really
  // written and read.
  v.hostx = HostxCfg{false, "/Users/a", "zsh"};
  v.display = Prefs{125, 150, true};
  return v;
}

// ordered_json iterates in the order the keys stand in the text. Plain nlohmann::json sorts its
// keys, which would hide a change of layout.
std::vector<std::string> keys_of(const nlohmann::ordered_json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Compared byte for byte: two-space indent, an empty list as [] on one line, no newline after the
// last brace, and no "creating" key while there are no such notes.
const char* kDefaultText =
    "{\n"
    "  \"server_url\": \"\",\n"
    "  \"email\": \"\",\n"
    "  \"image_version\": \"\",\n"
    "  \"image_sha256\": \"\",\n"
    "  \"template_ready\": false,\n"
    "  \"vms\": [],\n"
    "  \"selected\": \"\",\n"
    "  \"share_root_pinned\": false,\n"
    "  \"hostx_cli\": \"\"\n"
    "}";

// Holds just the three keys a VM record must have; dropping any one of them makes parse_state
// refuse the file.
const char* kMinimalVm = R"({"id":"0a1b2c3d","name":"n","machine":"VELTO-0a1b2c3d"})";

// Pastes the VM text in unparsed, so callers can pass broken records. The required server_url and
// email are supplied here, which leaves the VM as the cause of a refusal.
std::string with_vm(const std::string& vm) { return R"({"server_url":"s","email":"e","vms":[)" + vm + "]}"; }

}  // namespace

TEST(StateFormat, DefaultLayoutIsExact) { EXPECT_EQ(state_to_json_text(State{}), kDefaultText); }

// Compares whole key lists, so a missing, extra or moved key fails, then reads the text back and
// expects an equal State.
TEST(StateFormat, FullRecordKeepsKeyOrderAndRoundTrips) {
  State s;
  s.server_url = "https://api.example";
  s.email = "a@b";
  s.vms = {full_vm("0a1b2c3d"), full_vm("deadbeef")};
  // reset_window is written only when true. With false here, the second VM's display must have two
  // keys where the first has three.
  s.vms[1].display.reset_window = false;
  s.selected = "deadbeef";
  std::string text = state_to_json_text(s);
  auto j = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(keys_of(j["vms"][0]), (std::vector<std::string>{"id",
                                                            "name",
                                                            "machine",
                                                            "device_id",
                                                            "plan_id",
                                                            "subscription_id",
                                                            "exit_country",
                                                            "exit_city",
                                                            "exit_ip",
                                                            "fwd_port",
                                                            "fwd_upstreams",
                                                            "gw_sni",
                                                            "gw_region",
                                                            "core_port",
                                                            "core_aead",
                                                            "gw_pbk",
                                                            "gw_sid",
                                                            "gw_flow",
                                                            "gw_fp",
                                                            "alt_upstreams",
                                                            "alt_key",
                                                            "relay_upstream",
                                                            "relay_user",
                                                            "route_pref",
                                                            "core_routes",
                                                            "fwd_ready",
                                                            "share_dir",
                                                            "share_pinned",
                                                            "image_version",
                                                            "data_disk",
                                                            "res_cpus",
                                                            "res_mem_mb",
                                                            "ssh_port",
                                                            "lan",
                                                            "hostx",
                                                            "display"}));
  EXPECT_EQ(keys_of(j["vms"][0]["lan"][0]),
            (std::vector<std::string>{"id", "name", "host", "port", "vm_port", "enabled"}));
  EXPECT_EQ(keys_of(j["vms"][0]["hostx"]), (std::vector<std::string>{"enabled", "dir", "cmd"}));
  EXPECT_EQ(keys_of(j["vms"][0]["display"]), (std::vector<std::string>{"vm_zoom", "fusion_zoom", "reset_window"}));
  EXPECT_EQ(keys_of(j["vms"][1]["display"]), (std::vector<std::string>{"vm_zoom", "fusion_zoom"}));
  // Parsing discards whitespace, so the raw text is searched to pin the layout: a filled array
  // puts one element on each line, indented two spaces deeper than its key.
  EXPECT_NE(text.find("\n      \"fwd_upstreams\": [\n        \"gw1:443\",\n        \"gw2:443#b\"\n      ],"),
            std::string::npos);
  auto back = parse_state(text);
  ASSERT_TRUE(back) << back.error().full_text();
  EXPECT_EQ(*back, s);
}

TEST(StateFormat, StringEscapes) {
  State s;
  // Mixes characters that have a short escape, control characters that have none, and ones needing
  // no escape. The space after \x1f matters, because a C++ hex escape swallows all hex digits that
  // follow it.
  s.email = "q\" b\\ \b\t\n\f\r \x01\x1f / é 中";
  std::string text = state_to_json_text(s);
  EXPECT_NE(text.find(R"("q\" b\\ \b\t\n\f\r \u0001\u001f / é 中")"), std::string::npos) << text;
}

TEST(StateFormat, CreationNotesAreWrittenOnlyWhileThereAreAny) {
  State s;
  s.creating = {Creating{"0a1b2c3d", "VELTO-0a1b2c3d", 4242}};
  const std::string text = state_to_json_text(s);
  auto j = nlohmann::ordered_json::parse(text);
  // The key comes after all the others, so the rest of the layout is the same with or without
  // notes.
  EXPECT_EQ(keys_of(j).back(), "creating");
  EXPECT_EQ(keys_of(j["creating"][0]), (std::vector<std::string>{"id", "machine", "pid"}));
  auto back = parse_state(text);
  ASSERT_TRUE(back) << back.error().full_text();
  EXPECT_EQ(*back, s);
  // A file from before the notes existed reads as having none.
  auto old = parse_state(kDefaultText);
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->creating.empty());
  // The list itself may be missing, but a note inside it must be complete: without pid the whole
  // file is refused, and a negative pid is refused too.
  EXPECT_FALSE(parse_state(R"({"server_url":"","email":"","creating":[{"id":"a","machine":"m"}]})"));
  EXPECT_FALSE(parse_state(R"({"server_url":"","email":"","creating":[{"id":"a","machine":"m","pid":-1}]})"));
}

TEST(StateRead, MissingOptionalKeysTakeTheirDefaults) {
  auto s = parse_state(with_vm(kMinimalVm));
  ASSERT_TRUE(s) << s.error().full_text();
  const VmEntry& v = s->vms.at(0);
  // The default is true, not the false of a zeroed struct, so a record without "hostx" has it
  // switched on.
  EXPECT_TRUE(v.hostx.enabled);
  EXPECT_EQ(v.hostx.dir, "");
  EXPECT_EQ(v.display, Prefs{});
  EXPECT_EQ(v.ssh_port, 0);
  // Unknown keys anywhere are accepted (and dropped by the next save).
  auto u = parse_state(R"({"server_url":"s","email":"e","extra":{"a":[1,2]},"vms":[)"
                       R"({"id":"i","name":"n","machine":"m","zzz":null,"hostx":{"x":1}}]})");
  ASSERT_TRUE(u) << u.error().full_text();
  // Unknown keys are not carried in State, so writing it again cannot bring them back.
  EXPECT_EQ(state_to_json_text(*u).find("zzz"), std::string::npos);
}

TEST(StateRead, RejectsTheWholeFileOnAnyFault) {
  const std::string lan_ok = R"({"id":"l","name":"n","host":"h","port":1,"vm_port":2,"enabled":true})";
  // Left open on purpose, with a trailing comma: each case adds its one faulty field and the
  // closing brace, so nothing else can be the reason for the refusal.
  const std::string vm_with = R"({"id":"i","name":"n","machine":"m",)";
  // Numbers must be written as integers: 80.0 and 8e1 both equal 80 and are still refused.
  // 4294967296 is 2^32 and 18446744073709551616 is 2^64, each one past an unsigned type's limit. A
  // key repeated within one object, null for a typed field, text after the document and the byte
  // 0xff, which is never valid UTF-8, also fail.
  const std::string cases[] = {
      R"({"server_url":"s"})",                   // no email
      R"({"email":"e"})",                        // no server_url
      with_vm(R"({"name":"n","machine":"m"})"),  // VM without id
      with_vm(R"({"id":"i","machine":"m"})"),    // without name
      with_vm(R"({"id":"i","name":"n"})"),       // without machine
      with_vm(vm_with + R"("ssh_port":70000})"),
      with_vm(vm_with + R"("fwd_port":-1})"),
      with_vm(vm_with + R"("fwd_port":80.0})"),
      with_vm(vm_with + R"("fwd_port":8e1})"),
      with_vm(vm_with + R"("res_cpus":4294967296})"),
      with_vm(vm_with + R"("res_mem_mb":18446744073709551616})"),
      with_vm(vm_with + R"("device_id":null})"),
      with_vm(vm_with + R"("core_aead":1})"),
      with_vm(vm_with + R"("fwd_upstreams":"a"})"),
      with_vm(vm_with + R"("fwd_upstreams":["a",1]})"),
      with_vm(vm_with + R"("lan":[{"id":"l","name":"n","host":"h","port":1,"vm_port":2}]})"),
      with_vm(vm_with + R"("display":{"vm_zoom":100,"reset_window":null}})"),
      with_vm(vm_with + R"("hostx":[]})"),
      with_vm(vm_with + R"("lan":[)" + lan_ok + "," +
              R"({"id":"l","id":"l2","name":"n","host":"h","port":1,"vm_port":2,"enabled":true}]})"),
      R"({"server_url":"s","email":"e","email":"f"})",
      R"({"server_url":"s","email":"e"} x)",
      R"({"server_url":"s","email":"e")",
      R"([])",
      R"({"server_url":"s","email":"e","vms":null})",
      "{\"server_url\":\"s\",\"email\":\"\xff\"}",
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_state(text)) << text;
  // The limits themselves and the same keys in different objects are fine.
  EXPECT_TRUE(parse_state(
      with_vm(vm_with + R"("ssh_port":65535,"res_cpus":4294967295,"lan":[)" + lan_ok + "," + lan_ok + "]}")));
  // Whitespace around the document is allowed, unlike the stray "x" after it in the cases above.
  EXPECT_TRUE(parse_state(" \n" + with_vm(kMinimalVm) + " \n\t"));
}

TEST(StateLookup, FindFirstByIdAndDeepClone) {
  // The first and third records share an ID, so the address check below shows that the earlier one
  // wins.
  std::vector<VmEntry> vms = {full_vm("aaaaaaaa"), full_vm("bbbbbbbb"), full_vm("aaaaaaaa")};
  vms[2].name = "second";
  // Gives the first record a name equal to the second one's ID; a lookup that also matched names
  // would stop too early.
  vms[0].name = "bbbbbbbb";
  EXPECT_EQ(find_vm(vms, "aaaaaaaa"), &vms[0]);
  EXPECT_EQ(find_vm(vms, "bbbbbbbb"), &vms[1]);  // names never match
  EXPECT_EQ(find_vm(vms, "AAAAAAAA"), nullptr);
  // The copy is taken before the original's nested list is changed, so a clone sharing that list
  // would show "changed".
  auto copy = clone_vm_entry(find_vm(vms, "bbbbbbbb"));
  vms[1].lan[0].name = "changed";
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->lan[0].name, "nas");
  // A failed lookup can be passed straight on: null gives an empty result.
  EXPECT_FALSE(clone_vm_entry(nullptr));
}

class StateFile : public DataDirTest {
 protected:
  fs::path file() { return dir_.path() / "state.json"; }
  // Directory order is unspecified, so callers compare the count, or the path when there is
  // exactly one.
  std::vector<fs::path> set_aside_files() {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename().string().starts_with("state.json.bad-")) out.push_back(e.path());
    return out;
  }
};

TEST_F(StateFile, MissingFileGivesDefaultsAndSaveWritesThem) {
  EXPECT_EQ(load_state(), State{});
  // Loading must not create the file; the defaults exist in memory until something saves them.
  EXPECT_FALSE(fs::exists(file()));
  ASSERT_TRUE(save_state(State{}));
  EXPECT_EQ(*read_file(file()), kDefaultText);
}

TEST_F(StateFile, SaveCreatesDataFolderAndReportsErrors) {
  {
    // The braces limit the override to this block, so the last part of the test saves to the
    // fixture's own folder again. Neither "a" nor "a/b" exists yet, so the save has to create both
    // levels.
    ScopedEnv nested("VELTO_DATA_DIR", (dir_.path() / "a/b").string());
    ASSERT_TRUE(save_state(State{}));
    EXPECT_TRUE(fs::exists(dir_.path() / "a/b/state.json"));
  }
  write(dir_.path() / "plain", "x");
  {
    // "plain" is a regular file, so no folder can be made beneath it and the save fails before it
    // reaches the state file.
    ScopedEnv blocked("VELTO_DATA_DIR", (dir_.path() / "plain/sub").string());
    auto st = save_state(State{});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), ErrorKind::Io);
    EXPECT_TRUE(st.error().causes().empty());  // the folder's own I/O error
  }
  fs::create_directory(file());  // a folder where the file should be
  auto st = save_state(State{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "写入状态文件失败");
  // Here the folder is fine and writing the file fails, so the error has a general message with
  // the underlying error as its one cause. The folder failure above has no cause beneath it.
  EXPECT_EQ(st.error().causes().size(), 1u);
}

TEST_F(StateFile, BadFileIsSetAsideLoggedAndNotOverwritten) {
  // Well-formed JSON with one value out of range: 70000 is above 65535. The file is therefore
  // refused for its content, not its syntax.
  const std::string bad = with_vm(R"({"id":"i","name":"n","machine":"m","ssh_port":70000})");
  write(file(), bad);
  auto load = load_state_report();
  EXPECT_EQ(load.state, State{});
  ASSERT_TRUE(load.problem);
  ASSERT_TRUE(load.set_aside);
  // The set-aside copy keeps the original bytes, so the user's data can still be recovered by
  // hand.
  EXPECT_EQ(*read_file(*load.set_aside), bad);
  EXPECT_FALSE(fs::exists(file()));  // nothing written until a caller saves
  EXPECT_EQ(set_aside_files(), std::vector<fs::path>{*load.set_aside});
  // Reads the newest log entry, so nothing else may be logged between the load and this line.
  auto last = log_snapshot(1).at(0);
  EXPECT_EQ(last.level, "ERROR");
  EXPECT_NE(last.msg.find("state.json.bad-"), std::string::npos) << last.msg;

  // A second bad file in the same second does not replace the first one.
  write(file(), "{");
  EXPECT_EQ(load_state(), State{});
  EXPECT_EQ(set_aside_files().size(), 2u);
}

TEST_F(StateFile, WhatIsNotARegularFileIsSetAsideNeverFollowed) {
  write(dir_.path() / "victim", "keep me");
  struct Case {
    const char* what;
    // Returns void because ASSERT_* may only be used in such functions. A failed ASSERT inside
    // leaves just the lambda, not the test.
    std::function<void()> plant;
  };
  // Following the first link would read without end, and opening a FIFO for reading normally
  // blocks until a writer appears. The oversized file is valid JSON plus 17 << 20 = 17825792
  // spaces, which the parser would accept, so its size is what gets it refused.
  const Case cases[] = {
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file()); }},
      {"link to a file", [&] { fs::create_symlink(dir_.path() / "victim", file()); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }},
      {"oversized",
       [&] { write(file(), with_vm(R"({"id":"i","name":"n","machine":"m"})") + std::string(17 << 20, ' ')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left, so the count of one below belongs to this case alone.
    for (const auto& f : set_aside_files()) fs::remove(f);
    c.plant();
    auto load = load_state_report();
    EXPECT_EQ(load.state, State{});
    ASSERT_TRUE(load.problem);
    EXPECT_NE(load.problem->find("state.json 无法读取"), std::string::npos) << *load.problem;
    ASSERT_TRUE(load.set_aside) << "moved out of the way, not left for a save to replace";
    EXPECT_EQ(set_aside_files().size(), 1u);
    ASSERT_TRUE(save_state(State{}));
    EXPECT_EQ(*read_file(file()), kDefaultText);
    // The next plant needs a free path: symlink and mkfifo fail if something is already there.
    fs::remove(file());
  }
  // Checked after all loads and saves, so it shows that neither reading nor writing went through
  // the link.
  EXPECT_EQ(*read_file(dir_.path() / "victim"), "keep me");
}

TEST_F(StateFile, UpdateReloadsAppliesAndSkipsSaveOnError) {
  State s;
  s.server_url = "u";
  s.email = "e";
  s.vms = {full_vm("0a1b2c3d")};
  ASSERT_TRUE(save_state(s));
  // The callback may return nothing, as here, or a Status, as below; a callback without a result
  // counts as success.
  auto r = update_state([](State& st) { st.vms[0].ssh_port = 2200; });
  ASSERT_TRUE(r);
  EXPECT_EQ(load_state().vms[0].ssh_port, 2200);
  EXPECT_EQ(load_state().vms[0].name, s.vms[0].name);

  auto before = *read_file(file());
  // The change is made to the loaded state before the error is returned. The error must reach the
  // caller unchanged, and the file must keep its old bytes.
  auto failed = update_state([](State& st) -> Status {
    st.email = "lost";
    return fail("找不到这台虚拟机");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "找不到这台虚拟机");
  EXPECT_EQ(*read_file(file()), before);
}

// Concurrent load-change-save cycles lose no change.
TEST_F(StateFile, ConcurrentUpdatesAreSerialised) {
  ASSERT_TRUE(save_state(State{}));
  std::vector<std::thread> threads;
  // 8 threads with 15 updates each make 120 VMs, with IDs such as "3-7" that never repeat. If two
  // cycles overlapped, the later save would drop the other's VM and the final count would fall
  // short.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 15; ++i) {
        auto r = update_state([&](State& s) {
          VmEntry v;
          v.id = std::to_string(t) + "-" + std::to_string(i);
          v.name = v.machine = v.id;
          s.vms.push_back(v);
        });
        EXPECT_TRUE(r);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(load_state().vms.size(), 120u);
}

// Writers in different processes (the client and velto-dev) lose no change either:
// each load-change-save holds the lock beside the file.
TEST_F(StateFile, UpdatesFromSeveralProcessesAreSerialised) {
  ASSERT_TRUE(save_state(State{}));
  std::vector<pid_t> children;
  // 4 processes with 25 updates each make 100 VMs. A mutex inside one process would not be enough
  // here, since a forked child has its own copy of it.
  for (int p = 0; p < 4; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must leave through _exit: a return would run the rest of the test and its teardown
    // in a second process. The exit code carries the result, as the parent cannot see a failed
    // expectation in the child.
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < 25; ++i)
        ok = ok && update_state([&](State& s) {
                     VmEntry v;
                     v.id = v.name = v.machine = std::to_string(p) + "-" + std::to_string(i);
                     s.vms.push_back(v);
                   }).has_value();
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The exit code has a meaning only after a normal exit, so WIFEXITED comes first; a child
    // killed by a signal also fails here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(load_state().vms.size(), 100u);
}

TEST_F(StateFile, TheLockFileIsNeverFollowed) {
  write(dir_.path() / "victim", "keep me");
  // Plants a link where the lock file belongs. The update must still succeed, leave the link's
  // target untouched and no longer have a link at that path.
  fs::create_symlink(dir_.path() / "victim", dir_.path() / "state.json.lock");
  ASSERT_TRUE(update_state([](State& s) { s.email = "e"; }));
  EXPECT_EQ(load_state().email, "e");
  EXPECT_EQ(*read_file(dir_.path() / "victim"), "keep me");
  EXPECT_FALSE(fs::is_symlink(dir_.path() / "state.json.lock"));
}

// A writer killed at any moment leaves either the old or the new state, never a
// file that reads as the defaults.
TEST_F(StateFile, KilledSaveNeverLosesTheVmList) {
  State a, b;
  a.server_url = b.server_url = "u";
  // The lists differ in length, 40 against 60, so the count alone tells which save the file holds.
  for (int i = 0; i < 40; ++i) a.vms.push_back(full_vm("a" + std::to_string(i)));
  for (int i = 0; i < 60; ++i) b.vms.push_back(full_vm("b" + std::to_string(i)));
  // A complete file must exist before the first kill; otherwise a child stopped early could
  // rightly leave none.
  ASSERT_TRUE(save_state(a));
  // The fixed seed gives the same series of delays on each run, though where a kill lands in a
  // save still depends on scheduling.
  std::mt19937 rng(42);
  for (int round = 0; round < 25; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Never ends by itself: the child alternates b, a, b and so on until SIGKILL, which it
      // cannot catch, so no cleanup code runs. The parent waits for it to be gone before loading.
      for (int i = 0;; ++i) (void)save_state(i % 2 ? a : b);
    }
    ::usleep(std::uniform_int_distribution<useconds_t>(200, 20000)(rng));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    auto load = load_state_report();
    ASSERT_FALSE(load.problem) << *load.problem;
    auto n = load.state.vms.size();
    // A vanished file would load as defaults without a problem, so the check above would miss it;
    // its count of 0 fails here.
    ASSERT_TRUE(n == 40 || n == 60) << n;
  }
}

TEST_F(StateFile, InstallIdIsKeptCheckedAndRenewed) {
  const fs::path f = dir_.path() / "diag/install";
  std::string id = install_id_value();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*read_file(f), id);
  // The second call must return the stored value instead of making a new one.
  EXPECT_EQ(install_id_value(), id);

  // One trailing newline is tolerated and is not part of the returned ID.
  write(f, "0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(install_id_value(), "0123456789abcdef0123456789abcdef");
  // Right length but uppercase, which is not the accepted form, so a new ID is made and replaces
  // it in the file.
  write(f, "0123456789ABCDEF0123456789ABCDEF");
  std::string renewed = install_id_value();
  EXPECT_NE(renewed, "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(*read_file(f), renewed);

  // A diagnostics folder that cannot be written gives a new ID at every call.
  fs::remove_all(dir_.path() / "diag");
  write(dir_.path() / "diag", "not a folder");
  // With a plain file in the folder's place nothing can be stored, so the two calls have no shared
  // value to return.
  EXPECT_NE(install_id_value(), install_id_value());
}
