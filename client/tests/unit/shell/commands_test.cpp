// The IPC command table, argument checks and the dispatcher, driven through a
// headless host the way the page drives them through the window.
#include "shell/commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>

#include "app/app_state.hpp"
#include "hostproxy/hostproxy.hpp"
#include "network/netwatch.hpp"
#include "platform/headless.hpp"
#include "service/diag.hpp"
#include "test_support.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/state.hpp"

using namespace velto;

namespace {

// The test's own copy of a reply: `text` is the result as JSON when `ok` is true, otherwise the
// error message.
struct Answer {
  bool ok = false;
  std::string text;
};

// Owns a headless host and an App, and turns the asynchronous dispatcher into plain calls that
// return an answer. The member order matters: the host's callback writes to `events`, and `app`
// refers to `host`, so each is declared after what it uses and destroyed before it.
class Dispatcher : public velto::test::DataDirTest {
 protected:
  // Sends one call the way a host does and waits for its answer on this thread,
  // which plays the main thread.
  std::optional<Answer> call(std::string name, platform::Payload payload = json::object()) {
    // Written only by a function posted to the host, which runs inside host.run() on this thread,
    // so it needs no lock. The loop below keeps running the host until it is set, which also keeps
    // `msg` and the other captured locals alive long enough.
    std::optional<Answer> answer;
    platform::InvokeMessage msg{std::move(name), std::move(payload), platform::Reply([&](platform::Answer a) {
                                  // The reply is copied into the posted function because the
                                  // parameter `a` is gone by the time that function runs.
                                  host.post([&, a] {
                                    answer = Answer{a.ok, a.text};
                                    host.stop();
                                  });
                                })};
    bool known = false;
    host.post([&] {
      // The handler returns false for a name it does not know and leaves the reply to the caller.
      // Rejecting it here supplies the answer the loop waits for; without that the test would
      // hang.
      known = invoke_handler(app, msg);
      if (!known) msg.reply.reject(platform::unknown_command_text(msg.name));
    });
    while (!answer) host.run();
    // An empty optional means the name is unknown, which keeps it apart from a known command that
    // failed.
    if (!known) return std::nullopt;
    return answer;
  }
  // Expects success. On failure it records the error and returns an empty answer, so the test goes
  // on without reading an empty optional.
  Answer ok_call(std::string name, json args = json::object()) {
    auto a = call(name, std::move(args));
    EXPECT_TRUE(a && a->ok) << name << ": " << (a ? a->text : "unknown");
    return a.value_or(Answer{});
  }
  std::string error_of(std::string name, platform::Payload payload) {
    auto a = call(name, std::move(payload));
    EXPECT_TRUE(a && !a->ok) << name;
    return a ? a->text : "";
  }

  // Guards `events` while the host's callback appends to it.
  std::mutex events_mu;
  std::vector<std::pair<std::string, json>> events;
  platform::HeadlessHost host{[this](std::string_view e, const json& p) {
    std::lock_guard lk(events_mu);
    events.emplace_back(std::string(e), p);
  }};
  App app{host};
};

}  // namespace

// A change detector for the command table: adding, removing or reassigning a command means
// updating these numbers. The counts per owner add up to the total, 13 + 22 + 5 + 7 + 20 + 3 + 7 +
// 23 + 8 = 108.
TEST(CommandTable, HoldsEveryCommandOnceWithItsOwner) {
  std::map<int, int> per_owner;
  std::vector<std::string_view> names, immediate;
  for (const auto& c : command_table()) {
    names.push_back(c.name);
    ++per_owner[c.owner];
    // The kind of handler stored in the variant decides whether a command is an immediate one;
    // there is no separate flag.
    if (std::holds_alternative<ImmediateHandler>(c.handler)) immediate.push_back(c.name);
  }
  EXPECT_EQ(names.size(), 108u);
  // adjacent_find compares neighbours only, so the names must be sorted for it to find each
  // duplicate.
  std::ranges::sort(names);
  EXPECT_EQ(std::ranges::adjacent_find(names), names.end());
  EXPECT_EQ(per_owner,
            (std::map<int, int>{{1, 13}, {2, 22}, {3, 5}, {4, 7}, {5, 20}, {6, 3}, {7, 7}, {8, 23}, {9, 8}}));
  std::ranges::sort(immediate);
  EXPECT_EQ(immediate, (std::vector<std::string_view>{"builtin_tips", "cancel_task", "client_update_status",
                                                      "diag_enabled", "dismiss_unstable", "get_logs", "hide_to_tray",
                                                      "set_diag_enabled", "use_local_image"}));
}

// Passes one argument `k` through take_args for each row. The limits are tested on both sides,
// such as 65535 and 65536 for U16. Numbers have to be written as integers: 1.0 and 1e0 are refused
// although their value is whole.
TEST(CommandArgs, TypeWordsAcceptExactlyTheirJson) {
  using enum ArgType;
  struct Case {
    ArgType type;
    const char* value;    // the argument's JSON, or nullptr for a missing key
    const char* outcome;  // "ok", "absent", "missing" or "invalid"
  };
  const Case cases[] = {
      {Text, R"("a")", "ok"},
      {Text, "1", "invalid"},
      {Text, "null", "invalid"},
      {Text, nullptr, "missing"},
      {OptText, "null", "absent"},
      {OptText, nullptr, "absent"},
      {OptText, "true", "invalid"},
      {Bool, "false", "ok"},
      {Bool, "0", "invalid"},
      {OptBool, "null", "absent"},
      {U32, "4294967295", "ok"},
      {U32, "4294967296", "invalid"},
      {U32, "-1", "invalid"},
      {U32, "1.0", "invalid"},
      {U32, "1e0", "invalid"},
      {OptU32, "7", "ok"},
      {U16, "65535", "ok"},
      {U16, "65536", "invalid"},
      {OptCount, "0", "ok"},
      {OptCount, "18446744073709551615", "ok"},
      {OptCount, "-1", "invalid"},
      {OptCount, "null", "absent"},
      {Json, "{}", "ok"},
      {Json, "null", "invalid"},
      {Json, nullptr, "missing"},
      {OptJson, "[1]", "ok"},
      {Pairs, "[]", "ok"},
      {Pairs, R"([["a","b"]])", "ok"},
      {Pairs, R"([["a"]])", "invalid"},
      {Pairs, R"([["a","b","c"]])", "invalid"},
      {Pairs, R"([["a",1]])", "invalid"},
      {Pairs, R"(["ab"])", "invalid"},
      {Pairs, "{}", "invalid"},
  };
  for (const auto& c : cases) {
    std::vector<ArgSpec> spec{{"k", c.type}};
    json payload = json::object();
    // A null pointer leaves the key out altogether, while the text "null" puts a JSON null there.
    // Required types tell the two apart, as missing and invalid; optional types take both as
    // absent.
    if (c.value) payload["k"] = json::parse(c.value);
    auto args = take_args("cmd", spec, payload);
    // The outcome is worked out from the error text and the input. Text with "null" fails without
    // the word "missing", so it is "invalid"; OptText with "null" succeeds and is then called
    // "absent" because of what was passed in.
    std::string outcome = "ok";
    if (!args)
      outcome = args.error().message().find("missing") != std::string::npos ? "missing" : "invalid";
    else if (c.value == nullptr || std::string_view(c.value) == "null")
      outcome = "absent";
    EXPECT_EQ(outcome, c.outcome) << "type " << int(c.type) << " value " << (c.value ? c.value : "(missing)");
  }
}

TEST(CommandArgs, ErrorsNameTheCommandAndTheKeyAndStopAtTheFirst) {
  using enum ArgType;
  std::vector<ArgSpec> spec{{"id", Text}, {"n", U32}};
  // Both values are wrong, and the error has to be about `id`, the first in the specification.
  auto bad = take_args("start_vm", spec, json{{"id", 5}, {"n", -1}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("`id`"), std::string::npos);
  EXPECT_NE(bad.error().message().find("start_vm"), std::string::npos);
  EXPECT_NE(bad.error().message().find("expected a string"), std::string::npos) << bad.error().message();

  // A payload that is not an object: optional arguments are absent, required ones missing.
  std::vector<ArgSpec> opt{{"limit", OptCount}};
  EXPECT_TRUE(take_args("get_logs", opt, json::array()));
  auto missing = take_args("start_vm", spec, json::array());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "command start_vm is missing required argument `id`");

  // Raw bytes are refused even though the only argument is optional, unlike the array payload
  // above.
  auto raw = take_args("get_logs", opt, platform::RawBytes{"\x01\x02"});
  ASSERT_FALSE(raw);
  EXPECT_NE(raw.error().message().find("raw bytes"), std::string::npos);
}

// `leaf` is optional and left out of the payload, so its getter gives nullopt instead of failing.
TEST(CommandArgs, GettersReturnTheCheckedValues) {
  using enum ArgType;
  std::vector<ArgSpec> spec{{"id", Text}, {"n", OptU32}, {"leaf", OptText}, {"rules", Pairs}, {"z", U16}};
  auto args = take_args("x", spec,
                        json{{"id", "a"}, {"n", 3}, {"rules", json::array({json::array({"d", "proxy"})})}, {"z", 100}});
  ASSERT_TRUE(args);
  EXPECT_EQ(args->text("id"), "a");
  EXPECT_EQ(args->opt_u32("n"), 3u);
  EXPECT_EQ(args->opt_text("leaf"), std::nullopt);
  EXPECT_EQ(args->pairs("rules"), (std::vector<std::pair<std::string, std::string>>{{"d", "proxy"}}));
  EXPECT_EQ(args->u16("z"), 100);
  // Asking for a name outside the specification, or using a getter of another type, is a
  // programming error and throws instead of returning a Result.
  EXPECT_THROW(args->text("other"), std::logic_error);
  EXPECT_THROW(args->flag("id"), std::logic_error);
}

// Names are compared exactly, so one trailing space is enough to make a name unknown.
TEST_F(Dispatcher, UnknownNamesAreNotHandledAndLettersCaseMatters) {
  EXPECT_FALSE(call("Get_Logs").has_value());
  EXPECT_FALSE(call("get_logs ").has_value());
  EXPECT_TRUE(call("get_logs").has_value());
}

// A bad argument gives the checker's error, which names the key; good arguments let the handler's
// own message through.
TEST_F(Dispatcher, TaskCommandsCheckArgumentsBeforeTheirHandler) {
  EXPECT_EQ(error_of("chat_list", json{{"id", "0000abcd"}}), "找不到这台虚拟机");  // the handler's own answer
  EXPECT_NE(error_of("start_vm", json{{"id", nullptr}}).find("`id`"), std::string::npos);
  EXPECT_EQ(error_of("fusion_launch", json{{"id", "x"}, {"which", "Terminal"}}), "不认识的软件：Terminal");
  // The inner list has one element where a pair needs two, and the message reports the length it
  // found.
  EXPECT_NE(error_of("hp_rules", json::parse(R"({"rules":[["a"]],"noBuiltin":false})")).find("invalid length 1"),
            std::string::npos);
}

TEST_F(Dispatcher, GetLogsGivesTheNewestEntriesOldestFirst) {
  // 230 entries against a default limit of 200: the oldest 30 fall away, so the answer runs from
  // entry 30 to entry 229.
  for (int i = 0; i < 230; ++i) app_log("INFO", "test", "entry " + std::to_string(i));
  auto all = json::parse(ok_call("get_logs").text);
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.back()["msg"], "entry 229");
  EXPECT_EQ(all.front()["msg"], "entry 30");
  EXPECT_EQ(all.back().begin().key(), "ts");  // records keep their field order
  // Zero is a real limit that gives an empty list; it does not stand for the default.
  EXPECT_EQ(ok_call("get_logs", json{{"limit", 0}}).text, "[]");
  EXPECT_EQ(json::parse(ok_call("get_logs", json{{"limit", 2}}).text).size(), 2u);
}

TEST_F(Dispatcher, CancelTaskSetsTheFlagAndLogs) {
  // The flag belongs to the whole process and may be left set by an earlier test, so it is cleared
  // first.
  process_flags().cancel_requested = false;
  EXPECT_EQ(ok_call("cancel_task").text, "null");
  EXPECT_TRUE(process_flags().cancel_requested.load());
  // Asks for the newest entry only, so the cancel message must be the last thing logged.
  auto logs = log_snapshot(1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].tag, "task");
  EXPECT_EQ(logs[0].msg, "用户取消了当前操作");
}

TEST_F(Dispatcher, CloseActionStoresOnlyTrayOrQuit) {
  EXPECT_EQ(ok_call("close_action").text, R"("")");
  ok_call("set_close_action", json{{"action", "tray"}});
  EXPECT_EQ(ok_call("close_action").text, R"("tray")");
  // Case matters, and an unknown word is not ignored: it replaces the stored "tray" with an empty
  // string.
  ok_call("set_close_action", json{{"action", "TRAY"}});
  EXPECT_EQ(ok_call("close_action").text, R"("")");
  ok_call("set_close_action", json{{"action", "quit"}});
  // Read through the settings loader this time, to show that the choice reaches the host proxy
  // settings.
  EXPECT_EQ(load_hostproxy_settings().close, "quit");
}

// Diagnostics are on as long as the file `off` does not exist. Switching them off writes that file
// and also deletes the queued records, so the queue is created first to have something to remove.
TEST_F(Dispatcher, DiagnosticsSwitchWritesAndRemovesTheMarker) {
  ASSERT_TRUE(ensure_dir(diag_dir()));
  std::ofstream(diag_dir() / "queue.jsonl") << "{}\n";
  EXPECT_EQ(ok_call("diag_enabled").text, "true");
  ok_call("set_diag_enabled", json{{"on", false}});
  EXPECT_EQ(read_file(diag_dir() / "off").value_or(""), "1");
  EXPECT_FALSE(std::filesystem::exists(diag_dir() / "queue.jsonl"));
  EXPECT_EQ(ok_call("diag_enabled").text, "false");
  ok_call("set_diag_enabled", json{{"on", true}});
  EXPECT_EQ(ok_call("diag_enabled").text, "true");
  EXPECT_EQ(error_of("set_diag_enabled", json::object()), "command set_diag_enabled is missing required argument `on`");
}

// Saves a state file first, then checks that the commands read it from there.
TEST_F(Dispatcher, DisplayPrefsAndDefaultNameReadTheState) {
  State st;
  VmEntry a;
  a.id = "aaaaaaaa";
  a.name = "虚拟机 1";
  a.machine = "VELTO-aaaaaaaa";
  a.display.vm_zoom = 125;
  // 90 is not among the offered zoom steps, so it is reported as 100, while 125 is one of them and
  // comes back as stored.
  a.display.fusion_zoom = 90;
  VmEntry b = a;
  b.id = "bbbbbbbb";
  b.name = "虚拟机 2";
  b.machine = "VELTO-bbbbbbbb";
  st.vms = {a, b};
  ASSERT_TRUE(save_state(st));
  EXPECT_EQ(ok_call("display_prefs", json{{"id", "aaaaaaaa"}}).text,
            R"({"vm_zoom":125,"fusion_zoom":100,"zooms":[75,100,125,150,175,200]})");
  // An id without a VM gets the default zooms, not an error.
  EXPECT_EQ(ok_call("display_prefs", json{{"id", "nobody"}}).text,
            R"({"vm_zoom":100,"fusion_zoom":100,"zooms":[75,100,125,150,175,200]})");
  // The numbers 1 and 2 are taken by the saved VMs, so 3 is proposed.
  EXPECT_EQ(ok_call("default_vm_name").text, R"("虚拟机 3")");
}

TEST_F(Dispatcher, DismissUnstableMarksOnlyAKnownRecord) {
  app.state.unstable.by_vm["a"] = {};
  ok_call("dismiss_unstable", json{{"id", "a"}});
  // An unknown id is answered as a success but must not create a record. The check uses count()
  // because operator[] would insert the entry itself.
  ok_call("dismiss_unstable", json{{"id", "b"}});
  EXPECT_TRUE(app.state.unstable.by_vm["a"].dismissed);
  EXPECT_EQ(app.state.unstable.by_vm.count("b"), 0u);
}

TEST_F(Dispatcher, QuitAppAsksTheHostToExitWithZero) {
  EXPECT_EQ(ok_call("quit_app").text, "null");
  EXPECT_EQ(host.exit_code(), 0);
}

// Window commands must still answer when the host has no window to act on, and the update status
// must be complete while idle.
TEST_F(Dispatcher, ImmediateAnswersWithoutAWindow) {
  EXPECT_EQ(ok_call("hide_to_tray").text, "null");
  EXPECT_EQ(ok_call("show_main_window").text, "null");
  EXPECT_EQ(ok_call("client_update_status").text,
            R"({"phase":"idle","version":"","pct":0.0,"blocked":"","err":"","just_updated":"","last_failed":""})");
  auto id = ok_call("install_id").text;
  // The answer is JSON text, so the plain id is put through the same conversion before comparing.
  EXPECT_EQ(id, platform::to_json_text(install_id_value()));
}
