// The image store: version and arch texts, the hand-placement name, the seed's
// all-or-nothing rule and the search of the hand-placement folder.
#include "updates/autoupdate/image_store.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "platform/headless.hpp"
#include "test_support.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

namespace velto {
namespace {

// A build part from the plus sign on is cut before the spaces are trimmed: "  3.2.1 + 44 " becomes
// "3.2.1", without the space that stood before the plus.
TEST(ImageStore, VersionCoreAndArch) {
  const std::vector<std::pair<std::string, std::string>> versions = {
      {"2026.10.25+b7", "2026.10.25"}, {"  3.2.1 + 44 ", "3.2.1"}, {" 1.0 ", "1.0"}, {"+x", ""}, {"", ""}};
  for (const auto& [in, out] : versions) EXPECT_EQ(version_core(in), out) << in;

  // A blank arch counts as acceptable, and both spellings of 64-bit ARM match in any letter case.
  // Plain "arm" is refused, so a shared prefix is not enough.
  const std::vector<std::pair<std::string, bool>> arches = {
      {"", true},     {"   ", true},     {" AArch64 ", true}, {"ARM64", true}, {"arm64", true},
      {"x64", false}, {"x86_64", false}, {"amd64", false},    {"arm", false},  {"riscv64", false},
  };
  for (const auto& [in, ok] : arches) EXPECT_EQ(image_arch(in), ok) << in;
  EXPECT_EQ(normalize_arch(" AMD64 "), "x86_64");
  EXPECT_EQ(normalize_arch("MIPS"), "mips");
}

TEST(ImageStore, ManualImageFile) {
  struct Case {
    std::string url, version, name;
  };
  // Query and fragment must go before the last slash is searched: the first row would otherwise
  // yield "2.ova". The suffix match is case-sensitive, and a last segment without ".ova" falls
  // back to "velto-" plus the version core, so 3.2.1+44 gives velto-3.2.1.ova.
  const std::vector<Case> cases = {
      {"https://cdn.invalid/a/b/image-7.ova?sig=1/2.ova", "1", "image-7.ova"},
      {"https://cdn.invalid/a/b/image-7.ova#frag", "1", "image-7.ova"},
      {"https://cdn.invalid/download", "3.2.1+44", "velto-3.2.1.ova"},
      {"https://cdn.invalid/x/.ova", "2", ".ova"},  // four bytes are enough
      {"https://cdn.invalid/x/IMAGE.OVA", "2", "velto-2.ova"},
      {"https://cdn.invalid/x/", "2", "velto-2.ova"},
  };
  for (const auto& c : cases) {
    Asset a;
    a.url = c.url;
    a.version = c.version;
    EXPECT_EQ(manual_image_file(a), c.name) << c.url;
  }
  Asset a;
  a.url = "https://cdn.invalid/download";
  a.version = "3.2.1+44";
  EXPECT_EQ(manual_image_hint(a, "/data/images").text,
            "也可以向客服索取系统文件 velto-3.2.1.ova，放到 /data/images 里再安装，就不用下载了。");
}

// The temporary stream closes at the end of the statement, so the bytes are readable on the next
// line.
void write(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

class SeedTest : public test::DataDirTest {};

TEST_F(SeedTest, OnlyAWholeSeedCounts) {
  const fs::path seed = seed_dir();
  ASSERT_TRUE(ensure_dir(seed));
  // One chunk covers all 512 bytes. Both digests are filler that the image does not hash to, so
  // the cases below turn on length and manifest shape, not on content.
  const std::string manifest = R"({"v":1,"algo":"sha256","size":512,"sha256":")" + std::string(64, 'a') +
                               R"(","chunks":[[512,")" + std::string(64, 'b') + R"("]]})";
  write(seed / "image.chunks.json", manifest);
  write(seed / "image.ova", std::string(511, 'x'));
  EXPECT_FALSE(load_seed(seed)) << "one byte short";
  EXPECT_EQ(seed_image_size(), 0u);
  write(seed / "image.ova", std::string(512, 'x'));
  ASSERT_TRUE(load_seed(seed));
  EXPECT_EQ(seed_image_size(), 512u);
  // The image is still whole here, so only the manifest can cause the refusal.
  write(seed / "image.chunks.json", "{}");
  EXPECT_FALSE(load_seed(seed)) << "bad manifest";
  clear_seed(seed);
  EXPECT_FALSE(fs::exists(seed / "image.ova"));
  EXPECT_FALSE(fs::exists(seed / "image.chunks.json"));
}

struct Recorder {
  std::mutex mu;
  std::vector<std::string> messages;
};

class FindLocalImageTest : public test::DataDirTest {
 protected:
  Recorder rec_;
  // The callback uses rec_, so rec_ must stay declared before host_: members are destroyed in
  // reverse order.
  platform::HeadlessHost host_{[this](std::string_view event, const json& payload) {
    std::lock_guard lk(rec_.mu);
    if (event == "progress") rec_.messages.push_back(payload.value("msg", ""));
  }};
  App app_{host_};

  std::string log_text() { return read_file(log_file_path()).value_or(""); }
};

TEST_F(FindLocalImageTest, MatchesByDigestNotByNameOrLink) {
  const fs::path dir = images_dir();
  ASSERT_TRUE(ensure_dir(fs::path(log_file_path()).parent_path()));
  EXPECT_FALSE(block_on(find_local_image(app_, dir, Asset{}))) << "a missing folder is no image";
  ASSERT_TRUE(ensure_dir(dir));

  // Both texts are nine bytes long, so size cannot tell the files apart and the digest has to
  // decide.
  const std::string good = "the image", bad = "the other";
  write(dir / "Image-7.OVA", good);
  Asset a;
  a.url = "https://cdn.invalid/i/image-7.ova";
  a.version = "2026.10.25+b7";
  a.sha256 = block_on(sha256_file(dir / "Image-7.OVA")).value();
  for (auto& ch : a.sha256) ch = char(std::toupper(static_cast<unsigned char>(ch)));  // case is ignored
  a.size = good.size();
  // The two names differ only in letter case, so they are separate files only on a case-sensitive
  // file system.
  write(dir / "image-7.ova", bad);  // the expected name with another digest: tried first
  write(dir / "notes.txt", good);
  fs::create_symlink(dir / "Image-7.OVA", dir / "link.ova");
  write(dir / "short.ova", "x");

  auto found = block_on(find_local_image(app_, dir, a));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->filename(), "Image-7.OVA");
  {
    // The lock must end with this block, because the next search reports progress through a
    // callback that takes the same mutex. Two messages mean that the text file, the link and the
    // one-byte image were passed over without a check being announced.
    std::lock_guard lk(rec_.mu);
    EXPECT_EQ(rec_.messages,
              (std::vector<std::string>{"正在校验本地系统文件 image-7.ova…", "正在校验本地系统文件 Image-7.OVA…"}));
  }
  auto log = log_text();
  EXPECT_NE(log.find("image-7.ova 和服务端当前的系统版本 2026.10.25+b7 不一致，跳过"), std::string::npos);
  EXPECT_NE(log.find("使用手动放置的系统文件 Image-7.OVA，不用下载"), std::string::npos);

  fs::remove(dir / "Image-7.OVA");
  fs::copy_file(dir / "image-7.ova", dir / "Image-7.OVA");
  EXPECT_FALSE(block_on(find_local_image(app_, dir, a))) << "the link is never followed";
}

}  // namespace
}  // namespace velto
