// The main window's close, quit and exit rules, the tray handlers and menu, and the
// setup hook's window fit, update report and re-activation, against a recording
// host. Also what the exit ends: the client's tasks and its own core processes.
#include "shell/lib/windows.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "app/app_state.hpp"
#include "fake_host.hpp"
#include "hostproxy/hostproxy.hpp"
#include "network/hostcore/registry.hpp"
#include "shell/lib/setup.hpp"
#include "test_support.hpp"
#include "updates/autoupdate/status.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "vm/corvane/prepare.hpp"
#include "vm/corvane/start_settings.hpp"

using namespace velto;
using platform::Size;
using velto::test::FakeHost;
using velto::test::in_own_process;

namespace {

// Each test gets its own data folder from DataDirTest, whose members are built first, so the App
// below already sees the new VELTO_DATA_DIR. The host is declared before the app that is handed
// it, so it also outlives the app.
class Windows : public velto::test::DataDirTest {
 protected:
  // The request time is process-wide. A value left by an earlier test could count as a request
  // within the seven seconds and turn a test's first request into a second one.
  void SetUp() override { process_flags().last_quit_request.store(0); }
  // Loads the stored settings and changes one field, so the others are written back as they were.
  void set_close_action(std::string action) {
    auto s = load_hostproxy_settings();
    s.close = std::move(action);
    save_hostproxy_settings(s);
  }
  // A close request of the main window as the handler's task runs it: the close
  // action is read off the main thread, and nothing happens to the window until
  // the posted decision runs there.
  void close_main() {
    block_on(handle_main_close(app));
    EXPECT_TRUE(host.main.calls.empty());
    EXPECT_TRUE(host.event_names().empty());
    host.run_posted();
  }
  // The newest entry's text, or an empty text when nothing has been logged, so a comparison fails
  // cleanly instead of reading the back of an empty list.
  std::string last_log() {
    auto entries = log_snapshot(1);
    return entries.empty() ? "" : entries.back().msg;
  }
  FakeHost host;
  App app{host};
};

// The calls that bring the main window to the front. Tests compare the whole list, so the order
// and the absence of extra calls are checked too.
const std::vector<std::string> kFocus{"show", "unminimize", "focus"};

// The messages of the log file's lines.
std::vector<std::string> file_messages() {
  std::ifstream in(log_file_path());
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    // Time, level and tag, each followed by a blank: the message is the rest.
    std::size_t at = 0;
    // Each pass jumps over one word and the blanks behind it, so four passes leave `at` on the
    // message and blanks inside the message survive. For `a b c d e f` it goes 0, 2, 4, 6, 8 and
    // the result is `e f`.
    for (int field = 0; field < 4 && at != std::string::npos; ++field)
      at = line.find_first_not_of(' ', line.find(' ', at));
    // A line with too few words leaves `at` at npos, where substr would throw. It becomes an empty
    // text, so the list still has one entry for each line.
    out.push_back(at == std::string::npos ? "" : line.substr(at));
  }
  return out;
}

}  // namespace

// A close either hides the window or asks the page through one event, never both in these cases.
// The request time decides which for actions other than tray, so each row checks the events, the
// window calls and the time left behind.
TEST_F(Windows, CloseOfTheMainWindowFollowsTheCloseActionAndTheSevenSecondRule) {
  struct Case {
    const char* action;
    std::int64_t last_ago;  // seconds since the previous request; -1 for none
    std::vector<std::string> events;
    bool hidden;
    std::int64_t last_after_ago;  // -1: reset to 0; -2: unchanged
  };
  // With tray the window hides whatever the time says, and the time stays. Otherwise a first
  // request asks and is stamped with the current time, which is what 0 in the last column means. A
  // repeat hides the window and clears the stamp. Seven seconds still count as a repeat and eight
  // do not. An unknown action asks the same question as quit.
  const Case cases[] = {
      {"tray", -1, {}, true, -2},
      {"tray", 3, {}, true, -2},
      {"", -1, {"confirm-close"}, false, 0},
      {"quit", -1, {"confirm-quit"}, false, 0},
      {"", 5, {}, true, -1},
      {"", 7, {}, true, -1},
      {"", 8, {"confirm-close"}, false, 0},
      {"quit", -100, {}, true, -1},  // a clock that went backwards counts as within
      {"bogus", -1, {"confirm-quit"}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + std::to_string(c.last_ago));
    set_close_action(c.action);
    // One host serves all the rows, so what the previous row recorded has to go first.
    host.events.clear();
    host.main.calls.clear();
    auto now = now_unix_secs();
    // A row's age becomes an absolute time: with now at 1000, an age of 8 stores 992 and an age of
    // -100 stores 1100, which lies in the future. An age of -1 stores 0, meaning no earlier
    // request.
    auto before = c.last_ago == -1 ? 0 : now - c.last_ago;
    process_flags().last_quit_request.store(before);

    close_main();
    EXPECT_EQ(host.event_names(), c.events);
    EXPECT_EQ(host.main.calls, c.hidden ? std::vector<std::string>{"hide"} : std::vector<std::string>{});
    auto after = process_flags().last_quit_request.load();
    if (c.last_after_ago == -2) EXPECT_EQ(after, before);
    if (c.last_after_ago == -1) EXPECT_EQ(after, 0);
    // The handler reads the clock itself, possibly a second later than this test did, hence the
    // tolerance of one.
    if (c.last_after_ago == 0) EXPECT_NEAR(after, now, 1);
  }
  EXPECT_EQ(last_log(), "窗口「main」收到关闭请求（点了关闭按钮或按了 Cmd/Ctrl+W）");
}

// False lets the close go ahead. A window with another label gets that answer, and so does the
// label main when the host has no such window. Running the close task without a main window must
// then ask nothing.
TEST_F(Windows, OtherWindowsCloseNormally) {
  EXPECT_FALSE(on_window_event(app, "feishu", platform::WindowEvent::CloseRequested));
  host.has_main = false;
  EXPECT_FALSE(on_window_event(app, "main", platform::WindowEvent::CloseRequested));
  close_main();
  EXPECT_TRUE(host.events.empty());
}

TEST_F(Windows, EveryFocusChangeCountsAsActivity) {
  // The counter belongs to the process, so only its growth is compared. Gaining and losing the
  // focus each add one, whichever window it is.
  auto before = process_flags().activity_counter.load();
  on_window_event(app, "main", platform::WindowEvent::Focused);
  on_window_event(app, "other", platform::WindowEvent::Unfocused);
  EXPECT_EQ(process_flags().activity_counter.load(), before + 2);
}

// The exit code tells the two kinds apart: without one the request came from outside, with one the
// client made it. True holds the exit back, false lets it go on.
TEST_F(Windows, ExitRequestsFromOutsideAskFirstAndProgramExitsGoThrough) {
  platform::RunEvent outside{platform::RunEvent::Kind::ExitRequested, std::nullopt};
  EXPECT_TRUE(on_run_event(app, outside));
  EXPECT_EQ(last_log(), "收到退出请求（来自系统或桌面，不是客户端自己要求的）");
  EXPECT_EQ(host.event_names(), std::vector<std::string>{"confirm-quit"});
  auto first = process_flags().last_quit_request.load();
  EXPECT_FALSE(on_run_event(app, outside)) << "a second request within 7 s goes through";
  EXPECT_EQ(process_flags().last_quit_request.load(), first) << "and leaves the timestamp";

  // A request 60 seconds old is outside the seven seconds, so the repeat rule cannot be what lets
  // the next exit through. The exit code alone does.
  process_flags().last_quit_request.store(now_unix_secs() - 60);
  EXPECT_FALSE(on_run_event(app, {platform::RunEvent::Kind::ExitRequested, 0}));
  EXPECT_EQ(last_log(), "收到退出请求（客户端自己要求退出，退出码 0）");
  // The events were not cleared since the first request, so a single entry means the later two
  // requests asked nothing.
  EXPECT_EQ(host.event_names(), std::vector<std::string>{"confirm-quit"});
}

TEST_F(Windows, TheMenusQuitNamesThisSystemsShortcutAndAsksFirst) {
  process_flags().last_quit_request.store(now_unix_secs() - 60);
  on_menu_event(app, "quit-confirm");
  EXPECT_EQ(last_log(), "菜单：退出（Ctrl+Q）");
  EXPECT_EQ(host.event_names(), std::vector<std::string>{"confirm-quit"});
}

// The exit ends the tasks the client started, whose last words come before its own
// last line; nothing reaches the log file after that line.
TEST_F(Windows, ExitEndsTheTasksThenWritesTheLastLine) {
  // Assertions inside the body end only the body. The child process turns a failure into exit code
  // 1, which is how it reaches this test.
  in_own_process([this] {
    rotate_log_file();
    // Static, so the lambda below needs no capture. The lambda object is gone at the end of its
    // statement while its coroutine runs on, and captures would be read from the dead object.
    // Atomic, because the task sets it while this thread polls.
    static std::atomic<bool> begun{false};
    spawn_task("start-up work", []() -> Task<void> {
      begun = true;
      try {
        // An hour is far beyond the test's length, so only a cancellation can end this wait. It
        // arrives as a system_error.
        co_await sleep_for(std::chrono::hours(1));
      } catch (const boost::system::system_error&) {
        app_log("INFO", "app", "start-up work stopped");
        // Passed on after the log line, so the task still ends as cancelled and not as finished.
        throw;
      }
    }());
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The task has to be running before the exit. If it were stopped before entering its try
    // block, it would not log the line looked for below. The limit keeps a task that never starts
    // from hanging the test.
    while (!begun && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(begun);

    EXPECT_FALSE(on_run_event(app, {platform::RunEvent::Kind::Exit, std::nullopt}));
    EXPECT_EQ(last_log(), "客户端退出");
    app_log("INFO", "app", "a line after the end");
    auto lines = file_messages();
    // Two lines are needed at least, the task's last words and the closing line, and the check
    // also guards the call to back().
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "客户端退出");
    // The closing line was just found at the very end, so finding the task's line anywhere else
    // puts it before the exit's last word.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "start-up work stopped"), lines.end());
  });
}

// SetUp cleared the request time, so the first click brings the window up and asks. The second
// follows at once, falls within the seven seconds and exits with code 0.
TEST_F(Windows, TrayQuitAsksThenExitsOnTheSecondRequest) {
  on_tray_menu(app, "tray-quit");
  EXPECT_EQ(host.main.calls, kFocus);
  EXPECT_EQ(host.event_names(), std::vector<std::string>{"confirm-quit"});
  EXPECT_TRUE(host.exits.empty());
  on_tray_menu(app, "tray-quit");
  EXPECT_EQ(host.exits, std::vector<int>{0});
  EXPECT_EQ(last_log(), "短时间内再次要求退出，直接退出");
}

TEST_F(Windows, TrayMenuItemsAndIconClicks) {
  struct Case {
    const char* id;
    std::vector<std::string> calls;
    std::optional<json> chat_open;
  };
  // Everything after the `chat:` prefix is handed on whole, so `chat:vm1:abc` gives `vm1:abc` with
  // its inner colon, and a bare prefix gives an empty text. Matching is case-sensitive, and
  // unknown ids do nothing.
  const Case cases[] = {
      {"tray-show", kFocus, std::nullopt},
      {"chat:vm1:abc", kFocus, json("vm1:abc")},
      {"chat:", kFocus, json("")},
      {"Tray-show", {}, std::nullopt},
      {"", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    host.events.clear();
    host.main.calls.clear();
    on_tray_menu(app, c.id);
    EXPECT_EQ(host.main.calls, c.calls);
    if (c.chat_open) {
      ASSERT_EQ(host.events.size(), 1u);
      EXPECT_EQ(host.events[0], (std::pair<std::string, json>{"chat-open", *c.chat_open}));
    } else {
      EXPECT_TRUE(host.events.empty());
    }
  }

  using B = platform::TrayIconEvent::Button;
  // Only the release of the left button acts. A click made of a press and a release therefore
  // focuses the window once, not twice.
  for (auto [button, released, focuses] :
       {std::tuple{B::Left, true, true}, {B::Left, false, false}, {B::Right, true, false}, {B::Middle, true, false}}) {
    host.main.calls.clear();
    on_tray_icon(app, {button, released});
    EXPECT_EQ(host.main.calls, focuses ? kFocus : std::vector<std::string>{});
  }
  // Without a main window both handlers simply have to return; there is nothing left to record, so
  // no check follows.
  host.has_main = false;
  on_tray_menu(app, "tray-show");
  on_tray_icon(app, {B::Left, true});
}

// Each condition is broken by itself while the others hold, so every false answer points at one
// condition.
TEST_F(Windows, MainWindowInFrontOnlyWhenShownNotMinimisedAndFocused) {
  host.main.focused = true;
  EXPECT_TRUE(main_window_in_front(host));
  host.main.minimized = true;
  EXPECT_FALSE(main_window_in_front(host));
  host.main.minimized = false;
  host.main.visible = false;
  EXPECT_FALSE(main_window_in_front(host));
  host.main.visible = true;
  host.main.focused = false;
  EXPECT_FALSE(main_window_in_front(host));
  host.has_main = false;
  EXPECT_FALSE(main_window_in_front(host));
}

TEST_F(Windows, WhileTheVmWindowOpensTheMainWindowAsksForTheFocusTwiceAtMost) {
  // block_on returns only when the whole wait is over. Work left in the queue could not run
  // between the two attempts, so the host runs each post straight away.
  host.run_posts_at_once = true;
  block_on(wait_main_window(app));
  EXPECT_EQ(host.main.calls, (std::vector<std::string>{"focus", "focus"}));

  host.main.calls.clear();
  host.main.minimized = true;  // the user put it away: left alone
  block_on(wait_main_window(app));
  EXPECT_TRUE(host.main.calls.empty());
}

TEST(TrayMenu, TheFirstSixSessionsThenShowAndQuit) {
  using platform::MenuItem;
  const auto show = MenuItem::custom("tray-show", "打开 VELTO");
  const auto quit = MenuItem::custom("tray-quit", "退出");
  EXPECT_EQ(update_tray_menu({}), (std::vector{show, quit})) << "no separator without sessions";

  // Eight sessions, two more than the menu takes. The first six appear in the given order, and
  // each id gets the `chat:` prefix that on_tray_menu strips again.
  std::vector<std::pair<std::string, std::string>> sessions;
  for (int i = 1; i <= 8; ++i) sessions.emplace_back("vm1:s" + std::to_string(i), "会话_" + std::to_string(i));
  std::vector<MenuItem> expected;
  for (int i = 0; i < 6; ++i) expected.push_back(MenuItem::custom("chat:" + sessions[i].first, sessions[i].second));
  expected.push_back(MenuItem::separator());
  expected.push_back(show);
  expected.push_back(quit);
  EXPECT_EQ(update_tray_menu(sessions), expected);
  // One session is enough to bring in the separator.
  EXPECT_EQ(update_tray_menu(std::span(sessions).first(1)),
            (std::vector{MenuItem::custom("chat:vm1:s1", "会话_1"), MenuItem::separator(), show, quit}));
}

TEST(WindowFit, ShrinksToNinetyFivePercentOfTheWorkAreaButNotBelowTheMinimum) {
  // The arguments are the outer size, the inner size and the work area. At scale 2 the width limit
  // is 2736, so a width of 2160 stays. The minimum is 1720 x 1360 physical pixels, so in the
  // second check 1370 - 34 = 1336 is raised to 1360.
  platform::MonitorArea retina{{2880, 1800}, 2};
  // Height limit 1710, outer height 1744: the inner height loses the 34 excess pixels.
  EXPECT_EQ(fitted_inner_size({2160, 1744}, {2160, 1680}, retina), (Size{2160, 1646}));
  // Near the minimum the inner size stops at 860 x 680 logical pixels.
  EXPECT_EQ(fitted_inner_size({2160, 1744}, {2160, 1370}, retina), (Size{2160, 1360}));
  // The limits are 855 x 570, both under the minimum of 860 x 680, so the minimum wins even though
  // the window then exceeds the limit.
  EXPECT_EQ(fitted_inner_size({1080, 840}, {1080, 840}, {{900, 600}, 1}), (Size{860, 680}));
  // 1280 x 720 at scale 1: 684 pixels high at most.
  EXPECT_EQ(fitted_inner_size({1080, 840}, {1080, 840}, {{1280, 720}, 1}), (Size{1080, 684}));
  EXPECT_EQ(fitted_inner_size({1080, 840}, {1080, 840}, {{1280, 1024}, 1}), std::nullopt);
  // 1137 x 0.95 is 1080.15 and 885 x 0.95 is 840.75, so 1080 x 840 just fits. No value means the
  // size is left alone.
  EXPECT_EQ(fitted_inner_size({1080, 840}, {1080, 840}, {{1137, 885}, 1}), std::nullopt) << "exactly at the limit";
}

// The title is set in each case. The resize comes before the centring, as the position depends on
// the new size. A large enough work area, or none known, leaves size and position untouched.
TEST_F(Windows, FitSetsTheTitleResizesAndCentresOnlyWhenTooLarge) {
  fit_main_window(app);
  EXPECT_EQ(host.main.calls, (std::vector<std::string>{"title VELTO", "size 2160x1646", "center"}));
  host.main.calls.clear();
  host.main.area = platform::MonitorArea{{3840, 2160}, 2};
  fit_main_window(app);
  EXPECT_EQ(host.main.calls, std::vector<std::string>{"title VELTO"});
  host.main.calls.clear();
  host.main.area.reset();
  fit_main_window(app);
  EXPECT_EQ(host.main.calls, std::vector<std::string>{"title VELTO"});
}

TEST_F(Windows, ReactivationRestoresOnlyAMinimisedWindow) {
  // The task only posts its window work, so run_posted has to follow before the calls can be
  // judged.
  block_on(reactivate_task(app));
  host.run_posted();
  EXPECT_TRUE(host.main.calls.empty());
  host.main.minimized = true;
  block_on(reactivate_task(app));
  host.run_posted();
  EXPECT_EQ(host.main.calls, kFocus);
  EXPECT_EQ(last_log(), "切回客户端：还原最小化的主窗口");
}

namespace {

// Adds the status file that carries an install's outcome from one run of the client to the next.
class UpdateReport : public Windows {
 protected:
  fs::path status_file() { return dir_.path() / "update-status.json"; }
  void write_status(const std::string& text) { std::ofstream(status_file()) << text; }
  // The marker keeps an absent file apart from an empty one.
  std::string read_status() { return read_file(status_file()).value_or("<missing>"); }
  std::vector<json> update_events() {
    std::vector<json> out;
    for (const auto& [name, payload] : host.events)
      if (name == "client-update") out.push_back(payload);
    return out;
  }
};

}  // namespace

TEST_F(UpdateReport, AnInstallThatDidNotTakeEffectIsReportedAndRemembered) {
  // Pending holds the old version, the new version and whether the install was silent. The running
  // client is not 0.2.48, so that install did not take. As it was silent, 0.2.48 moves to
  // silent_failed, and the cleared pending entry keeps the next start from reporting it again.
  write_status(R"({"pending": ["0.2.46", "0.2.48", true], "silent_failed": ""})");
  report_last_update(app);
  EXPECT_EQ(read_status(), "{\n  \"pending\": null,\n  \"silent_failed\": \"0.2.48\"\n}");
  EXPECT_EQ(last_log(), "上次从 0.2.46 更新到 0.2.48 没有成功（现在还是 " VELTO_CLIENT_VERSION "）");
  EXPECT_EQ(update_state_snapshot().last_failed, "0.2.48");
  EXPECT_EQ(update_state_snapshot().just_updated, "");
  ASSERT_EQ(update_events().size(), 1u);
  EXPECT_EQ(update_events()[0]["last_failed"], "0.2.48");
}

TEST_F(UpdateReport, AnInstallThatTookEffectClearsTheDownloads) {
  ASSERT_TRUE(ensure_dir(dir_.path() / "cache"));
  // The finished image and the partial download must both go, whatever their version, while the
  // .ova file is no client update and has to stay.
  std::ofstream(dir_.path() / "cache" / "VELTO-update-" VELTO_CLIENT_VERSION ".dmg") << "x";
  std::ofstream(dir_.path() / "cache" / "VELTO-update-0.2.40.dmg.part") << "x";
  std::ofstream(dir_.path() / "cache" / "velto-0.3.ova") << "x";
  // The version macro is a string literal, so it joins the raw strings around it into one text.
  // The failed mark 0.2.46 is older than the running client and is cleared.
  write_status(R"({"pending": ["0.2.46", ")" VELTO_CLIENT_VERSION R"(", false], "silent_failed": "0.2.46"})");
  report_last_update(app);
  EXPECT_EQ(read_status(), "{\n  \"pending\": null,\n  \"silent_failed\": \"\"\n}");
  EXPECT_EQ(last_log(), "已更新到 " VELTO_CLIENT_VERSION);
  EXPECT_EQ(update_state_snapshot().just_updated, VELTO_CLIENT_VERSION);
  EXPECT_EQ(update_state_snapshot().last_failed, "");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_.path() / "cache")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"velto-0.3.ova"});
}

// An install that took effect says nothing about a newer version whose silent
// install failed: that one stays marked, so it is never tried silently again.
TEST_F(UpdateReport, ANewerVersionThatFailedSilentlyStaysMarkedAfterAnotherInstall) {
  // The mark 9.0.0 is newer than the running client, unlike the 0.2.46 of the test above, and that
  // is why it survives.
  write_status(R"({"pending": ["0.2.46", ")" VELTO_CLIENT_VERSION R"(", false], "silent_failed": "9.0.0"})");
  report_last_update(app);
  EXPECT_EQ(read_status(), "{\n  \"pending\": null,\n  \"silent_failed\": \"9.0.0\"\n}");
  EXPECT_EQ(update_state_snapshot().just_updated, VELTO_CLIENT_VERSION);
  EXPECT_EQ(update_state_snapshot().last_failed, "");
}

TEST_F(UpdateReport, WithoutAPendingInstallTheFileStaysAsItIs) {
  // Puts the state back to empty texts first; unchanged state emits nothing.
  report_last_update(app);
  host.events.clear();
  // Written on one line, unlike the layout the client writes, so even a rewrite with equal values
  // would show in the comparison.
  const std::string text = R"({"pending": null, "silent_failed": "0.2.40"})";
  write_status(text);
  auto logged = log_snapshot(500).size();
  report_last_update(app);
  EXPECT_EQ(read_status(), text);
  EXPECT_EQ(log_snapshot(500).size(), logged);
  EXPECT_TRUE(update_events().empty());
}

TEST(UpdateStatusText, PendingIsAnArrayOfThreeOnTheirOwnLines) {
  EXPECT_EQ(update_status_text({PendingUpdate{"0.2.47", "0.2.48", true}, ""}),
            "{\n  \"pending\": [\n    \"0.2.47\",\n    \"0.2.48\",\n    true\n  ],\n  \"silent_failed\": \"\"\n}");
}

namespace {

// A copy of `sleep` named like the core, so the process name matches.
fs::path fake_core(const velto::test::TempDir& dir) {
  auto path = dir.path() / "velto-core";
  fs::copy_file("/bin/sleep", path);
  return path;
}

// Signal 0 delivers nothing and only asks whether the process can be signalled. A child that ended
// but was not yet waited for still counts as alive.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Three processes run here: a direct child, a process that is no child, and one registered through
// ensure_core. The exit may end only the last, so it has to go by the registry and not by process
// name or parentage.
void exit_ends_the_registered_cores() {
  velto::test::TempDir dir;
  auto core = fake_core(dir);
  // Our own child by the core's name (as the host proxy's core is), and one that
  // is not our child: started by a shell that exits at once.
  auto own = Child::spawn({.program = core.string(), .args = {"60"}});
  ASSERT_TRUE(own);
  // The path is passed as $0, so blanks in it need no extra quoting. The redirection keeps the
  // background process off the shell's output pipe, which could otherwise stay open for 60
  // seconds. The shell prints the new process id and ends.
  auto shell =
      block_on(run_process({.program = "sh", .args = {"-c", "\"$0\" 60 >/dev/null 2>&1 & echo $!", core.string()}}));
  ASSERT_TRUE(shell);
  pid_t foreign = std::stoi(shell->out);
  ASSERT_TRUE(alive(foreign));

  FakeHost host;
  App app{host};
  CoreSpec spec;
  spec.password = "inbound-pw-4411";
  spec.uuid = "0b6f8d2e-52a4-4c1b-9a0e-5d9f6c1e2a3b";
  spec.entry_port = *pick_free_port();
  // VELTO_SIM_DIR has to be set, since the path of the core to start is built from it.
  auto port = block_on(
      ensure_core(app.state.cores, "a1b2c3d4", fs::path(std::getenv("VELTO_SIM_DIR")) / "core" / "velto-core", spec));
  ASSERT_TRUE(port) << port.error().full_text();
  // A copy, because the exit empties the map and a reference into it would dangle.
  const CoreController ctl = app.state.cores.entries.at("a1b2c3d4").controller;
  // The core must answer before the exit, or its silence afterwards would prove nothing.
  ASSERT_TRUE(block_on(controller_get(ctl, "/version")));

  EXPECT_FALSE(on_run_event(app, {platform::RunEvent::Kind::Exit, std::nullopt}));
  EXPECT_FALSE(block_on(controller_get(ctl, "/version")));
  EXPECT_TRUE(app.state.cores.entries.empty());
  EXPECT_TRUE(own->running());
  EXPECT_TRUE(alive(foreign));
  ::kill(foreign, SIGKILL);
  // The exit rightly leaves both sleeping processes running, so the test ends them itself.
  own->kill(SIGKILL);
}

}  // namespace

// In a process of its own, as the exit closes the log for the rest of the process.
TEST(CoreProcesses, ExitEndsTheRegisteredCoresAndNoOtherProcessOfThatName) {
  in_own_process([] { exit_ends_the_registered_cores(); });
}
