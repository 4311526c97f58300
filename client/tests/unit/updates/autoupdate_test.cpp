// The self-update's pieces that need no service: the updater script of each mode,
// the bundle and cache rules, which releases are offered, the checks apply_update
// makes before it tears anything down, and why a ready release is not installed
// silently. This program is built inside a bundle folder (UpdateTest.app), so the
// folder above it is the one an install would replace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "app/app_state.hpp"
#include "fake_host.hpp"
#include "hostlink/hostx/scripts.hpp"
#include "platform/ui_assets.hpp"
#include "test_support.hpp"
#include "updates/autoupdate/check.hpp"
#include "updates/autoupdate/installer.hpp"
#include "updates/autoupdate/status.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

using namespace velto;
using velto::test::FakeHost;
namespace fs = std::filesystem;

namespace {

// Only pasted into the script text here; the text comparison hashes no file.
constexpr std::string_view kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Both paths arrive already quoted for the shell. Inside single quotes an apostrophe is written by
// closing the quote, adding an escaped apostrophe and opening it again, so the blank and the
// apostrophe in these samples test exactly that.
std::string quoted_script(UpdateMode mode) {
  return updater_script(4242, "'/Users/a b/cache/VELTO-update-0.3.0.dmg'", "'/Applications/it'\\''s/VELTO.app'", mode,
                        kDigest);
}

// The full script expected for one pair of endings. It waits for the old process, checks the
// image, mounts it and copies the app beside the bundle as `.new`. Two renames then swap the copy
// in, and if the second fails the old bundle is put back. The installed app stays untouched until
// the copy is complete. A digest mismatch happens before anything is mounted, so it runs the final
// line and not fail().
std::string script_with(std::string_view fail_action, std::string_view final_line) {
  // Put directly before shasum, hdiutil and ditto, so a folder given here has to end in its own
  // slash.
  const std::string t(update_tool_dir());
  return "while kill -0 4242 2>/dev/null; do sleep 0.5; done\n"
         "DMG='/Users/a b/cache/VELTO-update-0.3.0.dmg'; BUNDLE='/Applications/it'\\''s/VELTO.app'\n"
         "[ -f \"$DMG\" ] && [ ! -L \"$DMG\" ] && SUM=$(" +
         t + "shasum -a 256 < \"$DMG\" 2>/dev/null) && [ \"${SUM%% *}\" = " + std::string(kDigest) + " ] || { " +
         std::string(final_line) +
         "; exit 1; }\n"
         "MNT=$(mktemp -d /tmp/velto-upd.XXXXXX)\n"
         "fail() { " +
         t + "hdiutil detach \"$MNT\" -force >/dev/null 2>&1; " + std::string(fail_action) + "; exit 1; }\n" + t +
         "hdiutil attach -nobrowse -noautoopen -readonly -mountpoint \"$MNT\" \"$DMG\" >/dev/null 2>&1 || fail\n"
         "SRC=$(ls -d \"$MNT\"/*.app 2>/dev/null | head -n 1)\n"
         "[ -n \"$SRC\" ] || fail\n"
         "rm -rf \"$BUNDLE.new\" \"$BUNDLE.old\"\n" +
         t +
         "ditto \"$SRC\" \"$BUNDLE.new\" || fail\n"
         "mv \"$BUNDLE\" \"$BUNDLE.old\" || { rm -rf \"$BUNDLE.new\"; fail; }\n"
         "mv \"$BUNDLE.new\" \"$BUNDLE\" || { mv \"$BUNDLE.old\" \"$BUNDLE\"; fail; }\n"
         "rm -rf \"$BUNDLE.old\"\n" +
         t +
         "hdiutil detach \"$MNT\" -force >/dev/null 2>&1\n"
         "rmdir \"$MNT\" 2>/dev/null\n"
         "rm -f \"$DMG\"; rmdir \"${DMG%/*}\" 2>/dev/null\n" +
         std::string(final_line) + "\n";
}

}  // namespace

// The modes differ only in what runs after success and after failure. Foreground and Interactive
// open the new app, or the image when the install failed. Background starts the app without
// bringing it forward in both cases. OnExit uses the shell's no-op `:` and starts nothing.
TEST(UpdaterScript, EachModeEndsAndFailsItsOwnWay) {
  struct Case {
    UpdateMode mode;
    std::string_view fail_action, final_line;
  };
  const Case cases[] = {
      {UpdateMode::Foreground, R"(open "$DMG")", R"(open "$BUNDLE")"},
      {UpdateMode::Background, R"(open -g "$BUNDLE" --args --after-update)",
       R"(open -g "$BUNDLE" --args --after-update)"},
      {UpdateMode::OnExit, ":", ":"},
      {UpdateMode::Interactive, R"(open "$DMG")", R"(open "$BUNDLE")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quoted_script(c.mode), script_with(c.fail_action, c.final_line)) << update_mode_name(c.mode);
}

// The script's last check for real: /bin/sh runs it for a process that is gone,
// with an hdiutil on PATH that only notes that it was asked to mount.
TEST(UpdaterScript, MountsOnlyTheImageThatStillHasItsDigest) {
  velto::test::TempDir dir;
  const auto tools = dir.path() / "tools";
  fs::create_directory(tools);
  const auto mounted = dir.path() / "mounted";
  // The seventh argument of the script's attach call is the image path, after the subcommand,
  // three switches, -mountpoint and its folder. Exit code 1 makes the script stop there, so no
  // copy or rename follows.
  std::ofstream(tools / "hdiutil") << "#!/bin/sh\n[ \"$1\" = attach ] && echo \"$7\" >> '" << mounted.string()
                                   << "'\nexit 1\n";
  // A file made by ofstream is not executable, and the shell would pass over it.
  fs::permissions(tools / "hdiutil", fs::perms::owner_all);
  const auto image = dir.path() / "private" / "VELTO-update-0.3.0.dmg";
  fs::create_directory(image.parent_path());
  std::ofstream(dir.path() / "release") << "release image";
  // The digest of the intact content serves all four cases, so only what lies at the image path
  // decides.
  const std::string digest = sha256_hex("release image");
  struct Case {
    std::string_view what;
    std::function<void()> prepare;
    bool mounts;
  };
  const Case cases[] = {
      {"the checked image", [&] { fs::copy_file(dir.path() / "release", image); }, true},
      {"another image", [&] { std::ofstream(image) << "another release"; }, false},
      {"a link to the checked image", [&] { fs::create_symlink(dir.path() / "release", image); }, false},
      {"no image", [] {}, false},
  };
  for (const auto& c : cases) {
    // The cases share both paths. Without the removal copy_file and create_symlink would fail on
    // an existing file, and an old note would look like a new mount. Removing a link leaves its
    // target, and an absent file is no error.
    fs::remove(image);
    fs::remove(mounted);
    c.prepare();
    // No process has this id, so the script's waiting loop ends at its first test.
    const auto script = updater_script(999999999, shell_quote(image.string()),
                                       shell_quote((dir.path() / "X.app").string()), UpdateMode::OnExit, digest);
    // Two shells read this line: the one std::system starts and the /bin/sh it runs. The script is
    // therefore quoted once more as a whole. The tools folder stands first in PATH, so the fake
    // hdiutil is found before a real one.
    const std::string command =
        "PATH=" + shell_quote(tools.string()) + ":/usr/bin:/bin /bin/sh -c " + shell_quote(script) + " >/dev/null 2>&1";
    // A refused image and a refused mount both end with a failure code, so the exit code cannot
    // tell the cases apart. The note left by the fake hdiutil does.
    EXPECT_NE(std::system(command.c_str()), 0) << c.what << ": the stand-in refuses every mount";
    EXPECT_EQ(fs::exists(mounted), c.mounts) << c.what;
  }
}

TEST(UpdateModes, NumbersAndNames) {
  EXPECT_EQ(update_mode_from_number(1), UpdateMode::Background);
  // A number that names no mode gives no value instead of being cast to a mode that does not
  // exist.
  EXPECT_EQ(update_mode_from_number(4), std::nullopt);
  EXPECT_EQ(update_mode_name(UpdateMode::OnExit), "OnExit");
}

// The search starts at the path itself and goes upwards, so the innermost bundle wins. The ending
// must be exactly `.app`: capitals do not match, nor does a folder called just `app`. A relative
// path gives a relative answer. The sample paths need not exist.
TEST(FindAppBundle, TheNearestFolderNamedDotApp) {
  EXPECT_EQ(find_app_bundle("/Applications/Some.app/Contents/MacOS/velto-client"), fs::path("/Applications/Some.app"));
  EXPECT_EQ(find_app_bundle("/x/Outer.app/In.app/Contents"), fs::path("/x/Outer.app/In.app"));
  EXPECT_EQ(find_app_bundle("/x/Some.app"), fs::path("/x/Some.app"));
  EXPECT_EQ(find_app_bundle("/Applications/Some.APP/Contents/MacOS/velto-client"), std::nullopt);
  EXPECT_EQ(find_app_bundle("/Applications/app/Contents"), std::nullopt);
  EXPECT_EQ(find_app_bundle("relative/Some.app/Contents"), fs::path("relative/Some.app"));
}

TEST(ReleaseVersions, OnlyTextsThatCanNameAFile) {
  // 64 characters are still accepted and 65 are refused, which the two long texts check from both
  // sides.
  const std::string longest(64, '9');
  // Letters, digits, dots, hyphens, underscores and plus signs pass, and a leading letter is fine.
  for (std::string_view ok : {std::string_view("0.3.0"), std::string_view("1.0.0-beta_2+build.7"),
                              std::string_view("v2"), std::string_view(longest)})
    EXPECT_TRUE(is_release_version_text(ok)) << ok;
  const std::string too_long(65, '9');
  // The version becomes part of a file name, so slashes, backslashes, blanks, line breaks,
  // semicolons and characters outside ASCII are each refused, as is an empty text.
  for (std::string_view bad : {std::string_view(""), std::string_view("0.3.0/../x"), std::string_view("0.3.0 "),
                               std::string_view("a/b"), std::string_view("0.3\n"), std::string_view("0.3.0\\x"),
                               std::string_view("版本1"), std::string_view("0.3.0;rm"), std::string_view(too_long)})
    EXPECT_FALSE(is_release_version_text(bad)) << bad;
}

class UpdateFiles : public velto::test::DataDirTest {};

TEST_F(UpdateFiles, TheDiskImageNameRefusesVersionsThatAreNoFileName) {
  auto path = update_dmg_path("0.3.0");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir_.path() / "cache" / "VELTO-update-0.3.0.dmg");
  // This version would lead out of the cache folder, so there is no path at all rather than a
  // cleaned-up one.
  EXPECT_FALSE(update_dmg_path("../../x"));
  EXPECT_FALSE(update_dmg_path("0.3.0/../x"));
}

TEST_F(UpdateFiles, CleanupKeepsOnlyTheNamedVersionAndTouchesNothingElse) {
  const auto cache = dir_.path() / "cache";
  ASSERT_TRUE(ensure_dir(cache));
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(cache)) out.insert(e.path().filename());
    return out;
  };
  auto make = [&](std::initializer_list<std::string_view> files) {
    for (auto f : files) std::ofstream(cache / std::string(f)) << "x";
  };
  // 1.2.30 begins with 1.2.3 and must still be deleted, so comparing the bare prefix would not do:
  // the version has to end where the extension starts. The last two files lack the update prefix
  // and stay through both cleanups.
  make({"VELTO-update-1.2.3.dmg", "VELTO-update-1.2.3.part", "VELTO-update-1.2.3.pmap", "VELTO-update-1.2.2.dmg",
        "VELTO-update-1.2.30.dmg", "velto-1.0.ova", "other.dmg"});
  // The private copies of installs are folders holding a read-only image.
  for (std::string_view folder : {"VELTO-update-1.2.3.install-a1", "VELTO-update-1.2.2.install-b2"}) {
    // An install folder follows its version like a download does. The cleanup has to remove it
    // with its contents, even though the image inside is read-only.
    fs::create_directory(cache / folder);
    std::ofstream(cache / folder / "VELTO-update-x.dmg") << "x";
    fs::permissions(cache / folder / "VELTO-update-x.dmg", fs::perms::owner_read);
  }
  cleanup_update_cache("1.2.3");
  EXPECT_EQ(names(),
            (std::set<std::string>{"VELTO-update-1.2.3.dmg", "VELTO-update-1.2.3.part", "VELTO-update-1.2.3.pmap",
                                   "VELTO-update-1.2.3.install-a1", "velto-1.0.ova", "other.dmg"}));
  // Without a version to keep, every update file and install folder goes.
  cleanup_update_cache(std::nullopt);
  EXPECT_EQ(names(), (std::set<std::string>{"velto-1.0.ova", "other.dmg"}));
}

TEST_F(UpdateFiles, FolderWritableLeavesNoProbeBehind) {
  // The answer comes from actually writing, so the folder must be empty again afterwards. A folder
  // that does not exist counts as not writable.
  EXPECT_TRUE(folder_writable(dir_.path()));
  EXPECT_TRUE(fs::is_empty(dir_.path()));
  EXPECT_FALSE(folder_writable(dir_.path() / "missing"));
}

// No offer is made for the running version itself, for a version that could not name a file, or
// for a manifest without a client asset.
TEST(NewerClientUpdate, OffersOnlyANewerReleaseWhoseVersionCanNameAFile) {
  auto with = [](std::string version) {
    Manifest m;
    m.client = Asset{.version = std::move(version), .url = "https://x/c.dmg", .sha256 = "ab", .size = 7, .notes = "n"};
    return m;
  };
  auto info = newer_client_update(with("0.3.0"));
  ASSERT_TRUE(info);
  // The text sent to the page carries the running version as `current` and leaves out the download
  // address and the digest. The dump is compared as text, so the order of the keys matters too.
  EXPECT_EQ(ser_update_info(*info).dump(),
            R"({"version":"0.3.0","notes":"n","size":7,"current":")" VELTO_CLIENT_VERSION R"("})");
  EXPECT_FALSE(newer_client_update(with(VELTO_CLIENT_VERSION)));
  EXPECT_FALSE(newer_client_update(with("0.3.0/../x")));
  EXPECT_FALSE(newer_client_update(Manifest{}));
}

namespace {

// A ready release in the data folder, the update state reset before each test.
class ReadyUpdate : public velto::test::DataDirTest {
 protected:
  FakeHost host;
  App app{host};
  fs::path file;
  std::string digest;

  // The install flag and the update state outlive a test, so both are reset before the new release
  // is announced. The file has to exist and be hashed before set_update_ready. Events are cleared
  // last, so tests see only what their own calls emit.
  void SetUp() override {
    // block_on waits for whole tasks, so posted work has to run at once and not wait for a
    // run_posted call.
    host.run_posts_at_once = true;
    process_flags().update_installing.store(false);
    change_update_state(app, [](ClientUpdateState& s) { s = {}; });
    file = *update_dmg_path("0.3.0");
    ASSERT_TRUE(ensure_dir(file.parent_path()));
    std::ofstream(file) << "release image";
    digest = sha256_hex("release image");
    set_update_ready(app, "0.3.0", digest);
    host.events.clear();
  }
  std::vector<std::string> logged(std::string_view prefix) {
    // Messages keep the order of the log, so back() gives the newest match.
    std::vector<std::string> out;
    for (const auto& e : log_snapshot(500))
      if (e.msg.starts_with(prefix)) out.push_back(e.msg);
    return out;
  }
  fs::path status_file() { return dir_.path() / "update-status.json"; }
  // The cache's entries other than the download itself: private copies left behind.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
      if (e.path() != file) out.push_back(e.path().filename());
    return out;
  }
};

}  // namespace

TEST(UpdateTestBundle, ThisProgramLivesInAReplaceableBundle) {
  // What the tests below rely on; a build that moved the program would test nothing.
  auto exe = platform::executable_path();
  ASSERT_TRUE(exe);
  ASSERT_TRUE(find_app_bundle(*exe));
  EXPECT_TRUE(can_replace_app());
}

TEST_F(ReadyUpdate, ASilentInstallIsDeferredForTheFirstReasonAndLogsOnlyChanges) {
  // False asks for a silent install, the kind that may be put off.
  auto attempt = [&] { block_on(install_ready_update(app, false)); };

  // The main window is in use.
  host.main.focused = true;
  attempt();
  // The second attempt meets the same reason, and the count below shows that it adds no further
  // log line.
  attempt();
  EXPECT_EQ(update_state_snapshot().blocked, "focused");
  EXPECT_EQ(logged("新版本 0.3.0 已下好，暂不静默安装：").size(), 1u) << "one line for one reason";
  // Minimised or hidden, it is not watched; another operation holds the guard.
  for (auto change : {+[](FakeHost& h) { h.main.minimized = true; }, +[](FakeHost& h) { h.main.visible = false; }}) {
    host.main = {};
    host.main.focused = true;
    change(host);
    // Holding the guard makes the install meet the reason `busy`. Since the window is still marked
    // as focused, that answer also shows that a minimised or hidden window no longer blocks. The
    // permit lasts to the end of the round, so the next round can take the guard again.
    auto permit = take_operation_guard(app);
    ASSERT_TRUE(permit);
    attempt();
    EXPECT_EQ(update_state_snapshot().blocked, "busy");
  }
  // The status file says this version failed silently before: that comes first.
  write_update_status({std::nullopt, "0.3.0"});
  // Focused again, so two reasons apply at once and the recorded one shows which is looked at
  // first.
  host.main.focused = true;
  attempt();
  EXPECT_EQ(update_state_snapshot().blocked, "silent_failed");
  EXPECT_EQ(logged("新版本 0.3.0 已下好，暂不静默安装：").back(), "新版本 0.3.0 已下好，暂不静默安装：silent_failed");
  EXPECT_TRUE(host.exits.empty());
  EXPECT_FALSE(process_flags().update_installing.load());
}

// The state still says ready while the file is gone. Even an install that is not silent must not
// go on, and the phase returns to idle.
TEST_F(ReadyUpdate, AVanishedFileSendsThePhaseBackToIdle) {
  fs::remove(file);
  block_on(install_ready_update(app, true));
  EXPECT_EQ(update_state_snapshot().phase, "idle");
}

TEST_F(ReadyUpdate, AFileChangedSinceItsCheckIsDeletedBeforeAnythingHappens) {
  // One added byte is enough: `digest` still belongs to the content from before.
  std::ofstream(file, std::ios::app) << "!";
  // Starts from a status without a pending install, so a pending entry found later could only come
  // from the call below.
  write_update_status({std::nullopt, ""});
  auto st = block_on(apply_update(app, file, "0.3.0", UpdateMode::Background, digest));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().full_text(), "更新安装包校验失败（SHA-256 不一致），已删除，请重新下载");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(update_state_snapshot().phase, "idle");
  EXPECT_EQ(logged("更新安装包校验失败").size(), 1u);
  EXPECT_FALSE(process_flags().update_installing.load()) << "another install may follow";
  EXPECT_EQ(read_update_status().pending, std::nullopt);
  EXPECT_TRUE(host.exits.empty());
  EXPECT_EQ(leftovers(), std::vector<std::string>{}) << "the private copy is gone too";
}

TEST_F(ReadyUpdate, AnImageThatIsALinkIsRefusedAndItsTargetLeftAlone) {
  const auto target = dir_.path() / "elsewhere.dmg";
  fs::rename(file, target);
  // The link leads to content whose digest is right, so only the check for a link can refuse it.
  // The file it points to must keep its content.
  fs::create_symlink(target, file);
  auto st = block_on(apply_update(app, file, "0.3.0", UpdateMode::Background, digest));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().full_text().find("是符号链接，不予打开"), std::string::npos) << st.error().full_text();
  EXPECT_EQ(read_file(target).value_or(""), "release image");
  EXPECT_EQ(read_update_status().pending, std::nullopt);
  EXPECT_FALSE(process_flags().update_installing.load());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(ReadyUpdate, ACacheFolderOthersCouldWriteIsTakenBackBeforeTheCopyIsMade) {
  // Write access for group and others is added to whatever the folder had.
  fs::permissions(file.parent_path(), fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
  // A digest that does not match stops the install right after the copy.
  auto st = block_on(apply_update(app, file, "0.3.0", UpdateMode::Background, std::string(64, '0')));
  ASSERT_FALSE(st);
  const auto perms = fs::status(file.parent_path()).permissions();
  // Just the two added bits are compared; the folder's other permissions are not part of this
  // rule.
  EXPECT_EQ(perms & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);
}

TEST_F(ReadyUpdate, AQuitInstallChecksTheFileAgainAndInstallsNothingChanged) {
  std::ofstream(file, std::ios::app) << "!";
  // This call hands back no result, so the refusal shows only in the log, the deleted file and the
  // phase.
  block_on(install_update_at_quit(app));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(update_state_snapshot().phase, "idle");
  EXPECT_EQ(logged("退出时安装更新没能开始：").size(), 1u);
  // The status file may never have been written. Both an absent file and one without a pending
  // install are right.
  EXPECT_FALSE(fs::exists(status_file()) && read_update_status().pending);
}

TEST_F(ReadyUpdate, ASecondInstallInTheSameProcessIsRefusedAndLeavesTheFileAlone) {
  // Stands for an install that is already under way in this process.
  process_flags().update_installing.store(true);
  const std::string text = R"({"pending": null, "silent_failed": "0.2.9"})";
  std::ofstream(status_file()) << text;
  auto st = block_on(apply_update(app, file, "0.3.0", UpdateMode::OnExit, digest));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().full_text(), "已经在安装更新");
  EXPECT_EQ(read_file(status_file()).value_or(""), text);
  // The flag belongs to the first install. A refused second call must not clear it, or a third
  // could start beside the first.
  EXPECT_TRUE(process_flags().update_installing.load());
  // Cleared by hand, as the flag outlives this test and other fixtures do not reset it.
  process_flags().update_installing.store(false);
}
