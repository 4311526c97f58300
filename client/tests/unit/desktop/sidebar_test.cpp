// The sidebar entries in the GTK bookmarks file: added once, removed exactly, other
// lines kept as they were.
#include "desktop/sidebar.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "util/files.hpp"
#include "util/runtime.hpp"
#include "util/state.hpp"
#include "vm/corvane/start_settings.hpp"

using namespace velto;

namespace {

TEST(Sidebar, PinOnceUnpinExactly) {
  test::TempDir config;
  test::ScopedEnv env("XDG_CONFIG_HOME", config.path().string());
  auto file = config.path() / "gtk-3.0" / "bookmarks";
  EXPECT_EQ(sidebar_bookmarks_file(), file);

  std::filesystem::path share = "/home/u/VELTO-Shared", odd = "/home/u/我的 共享%";
  EXPECT_EQ(sidebar_line(odd, "x"), "file:///home/u/%E6%88%91%E7%9A%84%20%E5%85%B1%E4%BA%AB%25 x");

  ASSERT_TRUE(pin_sidebar_task(share, "VELTO-Shared"));  // creates the file and its folder
  ASSERT_TRUE(pin_sidebar_task(share, "VELTO-Shared"));
  EXPECT_EQ(*read_file(file), "file:///home/u/VELTO-Shared VELTO-Shared\n");

  ASSERT_TRUE(write_file_atomic(
      file, "file:///srv/a a\nfile:///home/u/VELTO-Shared-2\n" + sidebar_line(odd, "odd") + "\nsftp://host/x\n"));
  ASSERT_TRUE(pin_sidebar_task(share, "VELTO-Shared"));
  ASSERT_TRUE(unpin_sidebar_task(odd));
  ASSERT_TRUE(unpin_sidebar_task("/not/there"));
  EXPECT_EQ(
      *read_file(file),
      "file:///srv/a a\nfile:///home/u/VELTO-Shared-2\nsftp://host/x\nfile:///home/u/VELTO-Shared VELTO-Shared\n");
}

TEST(Sidebar, DefaultPlaceUnderHome) {
  test::TempDir home;
  test::ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
  test::ScopedEnv env("HOME", home.path().string());
  EXPECT_EQ(sidebar_bookmarks_file(), home.path() / ".config" / "gtk-3.0" / "bookmarks");
}

// The start pins the root once; older per-VM pins are taken off, and a VM pinned
// without a folder only loses its flag.
TEST(Sidebar, TheRootIsPinnedOnceAndOldPinsGo) {
  test::TempDir dir;
  test::ScopedEnv data("VELTO_DATA_DIR", (dir.path() / "data").string());
  test::ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());
  test::ScopedEnv home("HOME", (dir.path() / "home").string());
  const auto old = dir.path() / "old";
  ASSERT_TRUE(pin_sidebar_task(old, "old"));
  State state;
  state.vms.resize(2);
  state.vms[0].id = "a";
  state.vms[0].share_dir = old.string();
  state.vms[0].share_pinned = true;
  state.vms[1].id = "b";
  state.vms[1].share_pinned = true;
  ASSERT_TRUE(save_state(state));

  block_on(pin_shared_root());
  state = load_state();
  EXPECT_TRUE(state.share_root_pinned);
  EXPECT_FALSE(state.vms[0].share_pinned);
  EXPECT_FALSE(state.vms[1].share_pinned);
  const auto root = dir.path() / "home" / "VELTO-Shared";
  EXPECT_TRUE(std::filesystem::is_directory(root));
  const auto file = dir.path() / "config" / "gtk-3.0" / "bookmarks";
  EXPECT_EQ(*read_file(file), sidebar_line(root, "VELTO-Shared") + "\n");

  // Pinned once: a later start leaves the sidebar alone.
  ASSERT_TRUE(write_file_atomic(file, ""));
  block_on(pin_shared_root());
  EXPECT_EQ(*read_file(file), "");
}

}  // namespace
