// The sidebar entries in the GTK bookmarks file: added once, removed exactly, other
// lines kept as they were.
#include "desktop/sidebar.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "util/files.hpp"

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

}  // namespace
