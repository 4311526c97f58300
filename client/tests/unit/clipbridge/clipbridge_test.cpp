// The clipboard bridge's pieces: the digest's layout, the PNG encoder's limits and
// output, the opacity rule, the writer against what a VM can plant in its shared
// folder, and the share lookup's refusals before the hypervisor is asked.
#include "clipbridge/clipbridge.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/headless.hpp"
#include "test_support.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/state.hpp"

using namespace velto;
namespace fs = std::filesystem;

namespace {

// Pixels lie row after row without padding, four bytes each, so rgba holds width * height * 4
// bytes.
struct Decoded {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// Reads a PNG back through libpng's simplified API, so the encoder is judged by a separate reader.
// Data that libpng cannot read gives nullopt at either of the two steps.
std::optional<Decoded> decode(const std::string& png) {
  png_image image{};
  // libpng refuses an image structure whose version was not filled in beforehand.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  // Checked before the next line overwrites the format: at this point it still describes the file.
  // Asking for RGBA would add an alpha channel to an opaque PNG and hide that it had none.
  EXPECT_EQ(image.format & PNG_FORMAT_FLAG_ALPHA, PNG_FORMAT_FLAG_ALPHA);
  image.format = PNG_FORMAT_RGBA;
  // PNG_IMAGE_SIZE depends on the format, so the buffer can be sized only after RGBA has been
  // chosen.
  Decoded d{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  // A row stride of 0 means tightly packed rows, the same layout that encode_png is given.
  if (!png_image_finish_read(&image, nullptr, d.rgba.data(), 0, nullptr)) return std::nullopt;
  return d;
}

// Byte i is i * 7 + i / 4, cut to eight bits: the first pixel is 0, 7, 14, 21 and the second 29,
// 36, 43, 50. Swapped channels or shifted rows therefore change the result.
std::vector<std::uint8_t> pattern(std::uint64_t w, std::uint64_t h) {
  std::vector<std::uint8_t> px(w * h * 4);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7 + i / 4);
  return px;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(ClipDigest, CoversSizeAsLittleEndianThenPixels) {
  platform::PasteboardImage image{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
  // The length is given because the literal holds zero bytes and would otherwise end after the
  // first one. It is 8 bytes of width, 8 of height and 2 * 1 * 4 of pixels.
  std::string bytes("\x02\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0\x01\x02\x03\x04\x05\x06\x07\x08", 24);
  auto digest = image_digest(image);
  std::string hex;
  for (auto b : digest) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  EXPECT_EQ(hex, sha256_hex(bytes));
  // The same pixels laid out as 1x2 are another image.
  EXPECT_NE(image_digest({1, 2, image.rgba}), digest);
}

// The 8193 cases carry exactly the bytes their size asks for, so only the side can be the reason
// for refusal. A 3x3 image needs 36 bytes, and both 35 and 37 are refused.
TEST(ClipPng, RefusesSidesOutsideTheLimitsAndPixelsOfTheWrongLength) {
  struct Case {
    std::uint64_t w, h;
    std::size_t bytes;
  };
  for (auto c : {Case{0, 1, 0}, Case{1, 0, 0}, Case{8193, 10, 8193 * 10 * 4}, Case{10, 8193, 8193 * 10 * 4},
                 Case{3, 3, 35}, Case{3, 3, 37}}) {
    std::vector<std::uint8_t> px(c.bytes);
    EXPECT_FALSE(encode_png(c.w, c.h, px)) << c.w << "x" << c.h << " with " << c.bytes << " bytes";
  }
}

TEST(ClipPng, EncodesEveryPixelAsRgbaUpToTheLargestSide) {
  for (auto [w, h] : {std::pair<std::uint64_t, std::uint64_t>{1, 1}, {5, 3}, {8192, 2}}) {
    auto px = pattern(w, h);
    auto png = encode_png(w, h, px);
    ASSERT_TRUE(png) << w << "x" << h;
    auto back = decode(*png);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, w);
    EXPECT_EQ(back->height, h);
    // Alpha of pixel k is 29k + 21 modulo 256, so the 8192x2 image runs through all 256 values.
    // Colours under a fully transparent pixel must survive as well.
    EXPECT_EQ(back->rgba, px);
  }
}

// Alpha is every fourth byte. Only when all of them are 0 do they become 255, with the colours
// kept; a single alpha of 1 leaves the whole image as it was.
TEST(ClipPng, OnlyAWhollyTransparentImageIsMadeOpaque) {
  std::vector<std::uint8_t> clear{9, 8, 7, 0, 1, 2, 3, 0};
  make_opaque_if_invisible(clear);
  EXPECT_EQ(clear, (std::vector<std::uint8_t>{9, 8, 7, 255, 1, 2, 3, 255}));
  std::vector<std::uint8_t> partly{9, 8, 7, 0, 1, 2, 3, 1};
  auto before = partly;
  make_opaque_if_invisible(partly);
  EXPECT_EQ(partly, before);
  std::vector<std::uint8_t> none;
  make_opaque_if_invisible(none);
  EXPECT_TRUE(none.empty());
}

TEST(ClipWrite, WritesClipPngAndLeavesNothingElse) {
  test::TempDir dir;
  auto share = dir / "share";
  ASSERT_TRUE(write_clip_png(share, "first"));
  // The first call had to create the share and .clipboard; this one finds both, along with a
  // clip.png to replace.
  ASSERT_TRUE(write_clip_png(share, "second"));
  EXPECT_EQ(slurp(share / ".clipboard" / "clip.png"), "second");
  // The whole folder is listed, so a temporary file left by either write would fail the
  // comparison.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(share / ".clipboard")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"clip.png"});
}

// The same .clipboard name is planted three ways in turn, and each plant is removed before the
// next one takes its place.
TEST(ClipWrite, NeverWritesThroughWhatTheVmPlanted) {
  test::TempDir dir;
  auto share = dir / "share", elsewhere = dir / "elsewhere";
  fs::create_directories(share);
  fs::create_directories(elsewhere);

  // .clipboard a link to another folder: refused, nothing lands there.
  fs::create_directory_symlink(elsewhere, share / ".clipboard");
  auto refused = write_clip_png(share, "png");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().full_text().find(".clipboard"), std::string::npos) << refused.error().full_text();
  // The refusal has to come before anything is created: even an empty file behind the link would
  // fail here.
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // .clipboard a file: refused too.
  fs::remove(share / ".clipboard");
  std::ofstream(share / ".clipboard") << "x";
  EXPECT_FALSE(write_clip_png(share, "png"));
  fs::remove(share / ".clipboard");

  // A FIFO at the old temporary name and clip.png a link out of the folder: the
  // write goes to a fresh name and replaces the link itself.
  auto clip_dir = share / ".clipboard";
  fs::create_directory(clip_dir);
  // Opening a FIFO for writing normally waits for a reader, so a writer that used this fixed name
  // could hang instead of failing.
  ASSERT_EQ(::mkfifo((clip_dir / "clip.png.tmp").c_str(), 0666), 0);
  std::ofstream(elsewhere / "victim") << "keep";
  fs::create_symlink(elsewhere / "victim", clip_dir / "clip.png");
  ASSERT_TRUE(write_clip_png(share, "png"));
  EXPECT_FALSE(fs::is_symlink(clip_dir / "clip.png"));
  EXPECT_EQ(slurp(clip_dir / "clip.png"), "png");
  EXPECT_EQ(slurp(elsewhere / "victim"), "keep");
  // symlink_status looks at the entry itself. The FIFO must be left in place, neither written to
  // nor cleaned up.
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(clip_dir / "clip.png.tmp")));
}

TEST(ClipWrite, AFolderThatCannotBeWrittenIsTheError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  test::TempDir dir;
  auto clip_dir = dir / "share" / ".clipboard";
  fs::create_directories(clip_dir);
  // Without the write bit the folder can still be opened and listed, but no file can be created in
  // it.
  fs::permissions(clip_dir, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(write_clip_png(dir / "share", "png"));
  fs::permissions(clip_dir, fs::perms::owner_all);
}

class ClipShare : public test::DataDirTest {
 protected:
  // The base class is built before this member, so dir_ is ready here. The path names no existing
  // tool, so a lookup that gets as far as the hypervisor stops with an error of its own.
  test::ScopedEnv tool_{"VELTO_TEST_CORVMANAGE", (dir_.path() / "no-such-tool").string()};

  // Saves the given VMs as the state on disk, runs the lookup to its end and returns the error
  // text. An unexpected success comes back as "ok: " and the folder, which matches none of the
  // expected errors.
  std::string lookup_error(std::vector<VmEntry> vms, std::string selected) {
    State state;
    state.vms = std::move(vms);
    state.selected = std::move(selected);
    EXPECT_TRUE(save_state(state));
    auto got = block_on(clip_share_dir());
    return got ? "ok: " + *got : got.error().full_text();
  }
};

TEST_F(ClipShare, RefusesBeforeAskingTheHypervisor) {
  VmEntry shared{.id = "0000aaaa", .machine = "VELTO-0000aaaa"};
  shared.share_dir = "/srv/share";
  VmEntry bare{.id = "0000bbbb", .machine = "VELTO-0000bbbb"};
  EXPECT_EQ(lookup_error({}, ""), "还没有虚拟机");
  EXPECT_EQ(lookup_error({bare, shared}, "0000bbbb"), "选中的虚拟机没有共享文件夹");
  // A selection that names no VM falls back to the first one.
  EXPECT_EQ(lookup_error({bare, shared}, "ffffffff"), "选中的虚拟机没有共享文件夹");
  // This VM has a shared folder, so the lookup goes on to the missing tool. The different error
  // shows that the refusals above came earlier.
  EXPECT_EQ(lookup_error({bare, shared}, "0000aaaa"), "找不到 CorvManage");
}

TEST_F(ClipShare, WithoutADesktopTheWatcherSaysSoAndEnds) {
  platform::HeadlessHost host([](std::string_view, const nlohmann::json&) {});
  clip_watch(host);
  // The log is read straight after the call, so the warning has to be written by the time
  // clip_watch returns.
  auto last = log_snapshot(1);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].level, "WARN");
  EXPECT_EQ(last[0].tag, "clip");
  EXPECT_EQ(last[0].msg, "打不开系统剪贴板，图片不会转给虚拟机：没有桌面窗口，读不到系统剪贴板");
}
