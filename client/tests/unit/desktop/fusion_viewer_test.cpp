// The viewer package's pure rules: the mirror address, the search for the viewer in
// an expanded package, and the icon the VM's answer carries.
#include "desktop/fusion_viewer.hpp"

#include <gtest/gtest.h>

#include "desktop/fusion_wrapper.hpp"
#include "test_support.hpp"
#include "util/base64.hpp"
#include "util/files.hpp"
#include "util/process.hpp"

using namespace velto;

namespace {

// The mirror's address is its base plus whatever follows the last slash of the original address;
// the original stays second as the fallback.
TEST(FusionViewer, MirrorFirstThenTheAddressItself) {
  test::ScopedEnv mirror("VELTO_TEST_FUSION_MIRROR_BASE", "https://m.test/fusion/");
  const std::string url = "https://up.test/dists/MacOS/arm64/Xpra-arm64-6.5.5-r0.pkg";
  EXPECT_EQ(fusion_base_url(url), (std::array<std::string, 2>{"https://m.test/fusion/Xpra-arm64-6.5.5-r0.pkg", url}));
  // Without a slash there is no file name to take over, so the mirror base stands alone.
  EXPECT_EQ(fusion_base_url("no-slash")[0], "https://m.test/fusion/");
}

TEST(FusionViewer, TheAppIsFoundSevenLevelsDownButNotEight) {
  test::TempDir dir;
  std::filesystem::path deep = dir.path() / "x";
  // Builds x/d1/…/d6, which puts Xpra.app on level 7; the second tree has one folder more and puts
  // it on level 8.
  for (int level = 1; level <= 6; ++level) deep /= "d" + std::to_string(level);
  std::filesystem::create_directories(deep / "Xpra.app");
  EXPECT_EQ(find_app_in_tree(dir.path() / "x"), deep / "Xpra.app");  // 7 levels below the root

  // A tree of its own, so that the bundle found above cannot answer this search too.
  test::TempDir too_deep;
  std::filesystem::path eight = too_deep.path() / "x";
  for (int level = 1; level <= 7; ++level) eight /= "d" + std::to_string(level);
  std::filesystem::create_directories(eight / "Xpra.app");
  EXPECT_EQ(find_app_in_tree(too_deep.path() / "x"), std::nullopt);

  // A link to a folder is not followed.
  test::TempDir linked;
  std::filesystem::create_directories(linked.path() / "elsewhere" / "Xpra.app");
  std::filesystem::create_directories(linked.path() / "x");
  std::filesystem::create_directory_symlink(linked.path() / "elsewhere", linked.path() / "x" / "link");
  // The bundle would be only two levels down if the link were followed, so depth is not what hides
  // it.
  EXPECT_EQ(find_app_in_tree(linked.path() / "x"), std::nullopt);
}

// The VM can write its shared folder: what it fetched is taken only as a regular
// file reached without a link, with the pinned size and digest.
TEST(FusionViewer, TheVmsDownloadIsCheckedWithoutFollowingLinks) {
  test::TempDir share, data;
  const std::string bytes = "the viewer package";
  // The digest and size are those of the good bytes, so each refusal below comes from what is
  // changed in the shared folder.
  const FusionComponent c{"6.5.5", "https://up.test/x.pkg", sha256_hex(bytes), bytes.size()};
  const auto fetched = share.path() / ".velto-dl" / (c.sha256 + ".vm");
  const auto target = data.path() / c.sha256;
  const std::string share_dir = share.path().string();
  std::filesystem::create_directories(fetched.parent_path());

  // Only the last letter differs and the length is right, so the size alone cannot tell: the
  // digest has to.
  ASSERT_TRUE(write_file_atomic(fetched, "the viewer packagE"));
  EXPECT_EQ(check_vm_download_digest(share_dir, c, target).error().message(), "虚拟机下载的融合模式组件校验不符");
  // One byte too many, refused with the same message as a wrong digest.
  ASSERT_TRUE(write_file_atomic(fetched, bytes + "!"));
  EXPECT_EQ(check_vm_download_digest(share_dir, c, target).error().message(), "虚拟机下载的融合模式组件校验不符");
  EXPECT_FALSE(std::filesystem::exists(target));

  // A link to a good copy elsewhere, and a folder link in the folder's place.
  test::TempDir elsewhere;
  // The content behind both links matches the pinned size and digest, so the link itself is the
  // only reason left to refuse.
  ASSERT_TRUE(write_file_atomic(elsewhere.path() / "good", bytes));
  std::filesystem::remove(fetched);
  std::filesystem::create_symlink(elsewhere.path() / "good", fetched);
  EXPECT_FALSE(check_vm_download_digest(share_dir, c, target));
  // The folder has to go first, because the link created below takes its name.
  std::filesystem::remove_all(fetched.parent_path());
  std::filesystem::create_directories(elsewhere.path() / "dl");
  ASSERT_TRUE(write_file_atomic(elsewhere.path() / "dl" / (c.sha256 + ".vm"), bytes));
  std::filesystem::create_directory_symlink(elsewhere.path() / "dl", fetched.parent_path());
  EXPECT_FALSE(check_vm_download_digest(share_dir, c, target));
  EXPECT_FALSE(std::filesystem::exists(target));

  // This removes the link, not the folder it points to; a real folder then takes its place for the
  // accepted case.
  std::filesystem::remove(fetched.parent_path());
  std::filesystem::create_directories(fetched.parent_path());
  ASSERT_TRUE(write_file_atomic(fetched, bytes));
  ASSERT_TRUE(check_vm_download_digest(share_dir, c, target));
  EXPECT_EQ(*read_file(target), bytes);
  // Exactly one entry: neither the refused attempts nor the accepted one leaves a temporary file
  // beside the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data.path()), {}), 1);
}

// The addresses reach curl as they are, whatever quotes or shell words they hold.
TEST(FusionViewer, TheVmsDownloadCommandQuotesItsAddresses) {
  test::TempDir home;
  test::ScopedEnv mirror("VELTO_TEST_FUSION_MIRROR_BASE", "https://m.test/fusion/");
  // The quote would end a single-quoted shell word, and what follows would then run as commands.
  // Nothing after the host's slash contains another slash, so the mirror address carries the same
  // tail.
  const std::string url = "https://up.test/a'; touch pwned; echo '$(touch pwned2).pkg";
  const FusionComponent c{"6.5.5", url, std::string(64, 'a'), 1};
  std::filesystem::create_directories(home.path() / "bin");
  // A replacement for curl that appends each argument on a line of its own to $HOME/calls and then
  // fails, so the command has to try both addresses.
  ASSERT_TRUE(write_file_atomic(home.path() / "bin" / "curl",
                                "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$HOME/calls\"\nexit 22\n"));
  std::filesystem::permissions(home.path() / "bin" / "curl", std::filesystem::perms::owner_all);
  ProcessSpec spec{.program = "sh", .args = {"-c", vm_download_command(c)}, .cwd = home.path().string()};
  // The replacement's folder comes first in PATH and is found before any real curl, while the rest
  // stays for the other tools the command needs. HOME points into the temporary folder, so nothing
  // touches the real one.
  spec.env = {{"HOME", home.path().string()}, {"PATH", (home.path() / "bin").string() + ":" + std::getenv("PATH")}};
  auto ran = block_on(run_process(std::move(spec)));
  ASSERT_TRUE(ran);
  EXPECT_FALSE(ran->status.success());  // both fetches failed: nothing to move into place
  const auto calls = *read_file(home.path() / "calls");
  // The newlines on both sides show that the address arrived as one whole argument, neither split
  // nor shortened.
  EXPECT_NE(calls.find("\nhttps://m.test/fusion/a'; touch pwned; echo '$(touch pwned2).pkg\n"), std::string::npos);
  EXPECT_NE(calls.find("\n" + url + "\n"), std::string::npos);
  // The command's working folder is home, so a touch that had run would have left its file here.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "pwned"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "pwned2"));
  // The download folder is made under HOME even though neither fetch succeeded.
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / "Shared" / ".velto-dl"));
}

TEST(FusionWrapper, IconAnswers) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  // Line ends and spaces around the base64 text are ignored.
  EXPECT_EQ(icon_from_answer(base64_encode(png) + "\n"), png);
  EXPECT_EQ(icon_from_answer(" " + base64_encode(png) + "\r\n"), png);
  EXPECT_EQ(icon_from_answer(""), std::nullopt);
  EXPECT_EQ(icon_from_answer("\n"), std::nullopt);
  // Valid base64 is not enough: the decoded bytes must begin with the PNG signature, which neither
  // a JPEG nor three bytes of one do.
  EXPECT_EQ(icon_from_answer(base64_encode("\xff\xd8\xff\xe0 jpeg")), std::nullopt);
  EXPECT_EQ(icon_from_answer(base64_encode("\x89PN")), std::nullopt);
  EXPECT_EQ(icon_from_answer("not base64!"), std::nullopt);
  // The script sends at most 2,000,000 bytes; a longer answer is no icon.
  const std::string near = png + std::string(2'000'000 - png.size(), 'a');
  // Decodes to exactly 2,000,000 bytes, the largest answer that still counts. The next one decodes
  // to 2,030,012.
  EXPECT_EQ(icon_from_answer(base64_encode(near)), near);
  EXPECT_EQ(icon_from_answer(base64_encode(png + std::string(2'030'000, 'a'))), std::nullopt);
}

TEST(FusionWrapper, NamesAndIdentifiers) {
  EXPECT_EQ(wrapper_app_name("claude"), "Claude (VM)");
  EXPECT_EQ(wrapper_app_name("terminal"), "终端 (VM)");
  // An identifier that is not known gets the terminal's name instead of an error.
  EXPECT_EQ(wrapper_app_name("other"), "终端 (VM)");
  EXPECT_TRUE(wrapper_app_identifier("terminal").ends_with(".terminal"));
}

}  // namespace
