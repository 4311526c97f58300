// The shared folder's file work: path keys, what a move carries
// over and what it leaves (same-name entries, links, FIFOs), copies that refuse
// anything but folders and regular files without blocking, and the write probe's
// name, which a planted link cannot redirect.
#include "vm/sharefolder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.hpp"
#include "util/files.hpp"

using namespace velto;
namespace fs = std::filesystem;

namespace {

TEST(ShareFolder, Keys) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "a" / "b");
  fs::create_directory_symlink(dir.path() / "a", dir.path() / "link");
  const std::string a = share_path_key(dir.path() / "a");
  EXPECT_EQ(share_path_key(dir.path() / "link" / "b" / ".."), a);
  EXPECT_EQ(share_path_key(dir.path() / "a/"), a);
  EXPECT_EQ(share_path_key("/"), "/");
  EXPECT_EQ(share_path_key(""), "");
  EXPECT_EQ(share_path_key("/no/such/x/"), "/no/such/x");
}

TEST(ShareFolder, CountSkipsTheClipboardAndProbes) {
  test::TempDir dir;
  for (const char* n : {"a", ".hidden", ".clipboard", ".velto-write-test-1-2", "sub"}) {
    if (std::string_view(n) == "sub" || std::string_view(n) == ".clipboard")
      fs::create_directory(dir.path() / n);
    else
      ASSERT_TRUE(write_file_atomic(dir.path() / n, "x"));
  }
  EXPECT_EQ(count_share_entries(dir.path()), 3u);
  EXPECT_EQ(count_share_entries(dir.path() / "missing"), 0u);
}

TEST(ShareFolder, CopyTakesFoldersAndFilesOnly) {
  test::TempDir dir;
  const fs::path src = dir.path() / "src";
  fs::create_directories(src / "deep" / "er");
  ASSERT_TRUE(write_file_atomic(src / "deep" / "er" / "f", std::string(300000, 'z')));
  ::chmod((src / "deep" / "er" / "f").c_str(), 0640);
  ASSERT_TRUE(copy_tree(src, dir.path() / "copy"));
  EXPECT_EQ(*read_file(dir.path() / "copy" / "deep" / "er" / "f"), std::string(300000, 'z'));
  EXPECT_EQ(fs::status(dir.path() / "copy" / "deep" / "er" / "f").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_FALSE(copy_tree(src, dir.path() / "copy"));  // the destination exists

  // A link or a FIFO anywhere fails the copy, without following or blocking on it.
  fs::create_symlink("/etc/passwd", src / "deep" / "link");
  EXPECT_EQ(copy_tree(src, dir.path() / "c2").error().message(), "symlink");
  fs::remove(src / "deep" / "link");
  ASSERT_EQ(::mkfifo((src / "deep" / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(copy_tree(src, dir.path() / "c3").error().message(), "不是普通文件");
  EXPECT_EQ(copy_tree(src / "deep" / "fifo", dir.path() / "fifo-copy").error().message(), "不是普通文件");
}

TEST(ShareFolder, MoveWithinAVolume) {
  test::TempDir dir;
  const fs::path from = dir.path() / "old", to = dir.path() / "new";
  fs::create_directories(from / "folder" / "in");
  fs::create_directories(from / ".clipboard");
  fs::create_directories(to);
  ASSERT_TRUE(write_file_atomic(from / "folder" / "in" / "f", "deep"));
  ASSERT_TRUE(write_file_atomic(from / "same", "old"));
  ASSERT_TRUE(write_file_atomic(to / "same", "new"));
  ASSERT_TRUE(write_file_atomic(from / ".velto-write-test-9-9", "ok"));
  fs::create_symlink(to / "nowhere", from / "dangling");
  fs::create_symlink("nowhere", to / "taken");  // a dangling link counts as taken
  ASSERT_TRUE(write_file_atomic(from / "taken", "mine"));

  const MoveResult r = move_share_files(from, to);
  EXPECT_EQ(r.moved, 2u);  // the folder, and the link itself
  std::vector<std::string> conflicts = r.conflicts;
  std::ranges::sort(conflicts);
  EXPECT_EQ(conflicts, (std::vector<std::string>{"same", "taken"}));
  EXPECT_TRUE(r.failed.empty());
  EXPECT_EQ(*read_file(to / "folder" / "in" / "f"), "deep");
  EXPECT_EQ(*read_file(to / "same"), "new");
  EXPECT_EQ(*read_file(from / "same"), "old");
  EXPECT_TRUE(fs::is_symlink(to / "dangling"));
  // Something stayed behind: the clipboard folder stays too.
  EXPECT_TRUE(fs::exists(from / ".clipboard"));

  fs::remove(from / "same");
  fs::remove(from / "taken");
  EXPECT_EQ(move_share_files(from, to).moved, 0u);
  EXPECT_FALSE(fs::exists(from / ".clipboard"));
  EXPECT_TRUE(fs::exists(from));
}

}  // namespace
