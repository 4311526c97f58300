/*
 * Polls the clipboard and carries each new image into the selected VM's shared folder. A round
 * reads the image, compares its digest with the last handled one, looks up the folder, encodes a
 * PNG and writes it. The remembered digest, the last read error and the failure count are locals
 * of the polling loop, so they need no lock. Setting the digest is what ends work on an image, so
 * every path that gives up must set it.
 */
#include "clipbridge/clipbridge.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <png.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <thread>

#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/manager_tool.hpp"
#include "util/state.hpp"

namespace velto {

namespace {

constexpr auto kRound = std::chrono::nanoseconds(700'000'000);
constexpr std::uint64_t kMaxSide = 8192;
constexpr const char* kClipDir = ".clipboard";
constexpr const char* kClipFile = "clip.png";

std::string size_text(const platform::PasteboardImage& image) {
  return std::to_string(image.width) + "x" + std::to_string(image.height);
}

// Emits the low byte first by shifting, so the digest does not depend on the machine's byte order:
// 258 is fed as 2, 1 and six zeros.
void put_le64(EVP_MD_CTX* ctx, std::uint64_t v) {
  std::uint8_t bytes[8];
  for (auto& b : bytes) {
    b = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  EVP_DigestUpdate(ctx, bytes, sizeof bytes);
}

// The selected VM's shared folder, looked up on the runtime while this thread waits.
Result<std::string> clip_lookup() { return block_on(clip_share_dir()); }

// libpng does not allow an error callback to return, so this jumps back to the setjmp in
// encode_png, which frees the structs.
void png_fail(png_structp png, png_const_charp) { std::longjmp(png_jmpbuf(png), 1); }
void png_quiet(png_structp, png_const_charp) {}
void png_append(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}
void png_no_flush(png_structp) {}

// Writes the bytes to a new file at `name` in `dir`; a name already taken is an error.
Status write_new_file(int dir, const std::string& name, std::string_view bytes) {
  UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return fail(Error::io_errno(errno));
  // A write may take only part of the bytes, so the loop goes on with the rest; an interrupted
  // call is simply repeated.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::io_errno(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The result of closing is passed on because some file systems report a failed write only then.
  return fd.close();
}

}  // namespace

ImageDigest image_digest(const platform::PasteboardImage& image) {
  ImageDigest out{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  // The sides are hashed too because pixels alone do not fix the shape: 2x8 and 4x4 images both
  // have 64 bytes and could otherwise share a digest.
  put_le64(ctx.get(), image.width);
  put_le64(ctx.get(), image.height);
  EVP_DigestUpdate(ctx.get(), image.rgba.data(), image.rgba.size());
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), out.data(), &length);
  return out;
}

Task<Result<std::string>> clip_share_dir() {
  State state = co_await on_blocking(load_state);
  // `vm` points into `state`, which lives in the coroutine's frame and so stays valid across the
  // wait for the machine list.
  const VmEntry* vm = find_vm(state.vms, state.selected);
  if (!vm && !state.vms.empty()) vm = &state.vms.front();
  if (!vm) co_return fail("还没有虚拟机");
  if (vm->share_dir.empty()) co_return fail("选中的虚拟机没有共享文件夹");
  auto tool = find_manager_tool();
  if (!tool) co_return fail("找不到 CorvManage");
  auto running = co_await list_machines(*tool);
  if (!running) co_return fail("查询运行中的虚拟机失败");
  if (std::find(running->begin(), running->end(), vm->machine) == running->end())
    co_return fail("选中的虚拟机没在运行");
  co_return vm->share_dir;
}

std::optional<std::string> encode_png(std::uint64_t width, std::uint64_t height, std::span<const std::uint8_t> rgba) {
  // The sides are checked before the product is formed, which keeps it from overflowing: the
  // largest is 8192 * 8192 * 4 = 268435456 bytes. A 2x3 image must bring exactly 24.
  if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide || rgba.size() != width * height * 4)
    return std::nullopt;
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  // Entered when the info struct could not be made, and again by the jump from png_fail for a
  // later encoder error. Neither pointer is changed between setjmp and such a jump, so both can
  // still be used for the cleanup.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return std::nullopt;
  }
  png_set_write_fn(png, &out, png_append, png_no_flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 6);
  png_write_info(png, info);
  // Rows are packed without padding: at width 3, row 2 starts at byte 24.
  for (std::uint64_t y = 0; y < height; ++y) png_write_row(png, rgba.data() + y * width * 4);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

void make_opaque_if_invisible(std::vector<std::uint8_t>& rgba) {
  if (rgba.size() < 4) return;
  // Alpha is the fourth byte of each pixel. A single non-zero alpha leaves the whole image as it
  // is: alphas 0, 0 become 255, 255, but 0, 1 stay.
  for (std::size_t i = 3; i < rgba.size(); i += 4)
    if (rgba[i] != 0) return;
  for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
}

Status write_clip_png(const std::filesystem::path& share, std::string_view png) {
  if (auto made = ensure_dir(share); !made) return made;
  auto clip_dir = share / kClipDir;
  // An existing entry is accepted here whatever its type; opening it below sorts out links and
  // plain files.
  if (::mkdir(clip_dir.c_str(), 0777) != 0 && errno != EEXIST) return fail(Error::io_errno(errno));
  // The VM may have put a link here: the folder is opened only as what it is.
  UniqueFd dir(::open(clip_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    // Saved first, since building the message may change errno.
    int err = errno;
    if (err == ELOOP || err == ENOTDIR)
      return fail(Error::io(std::error_code(err, std::generic_category()), clip_dir.string() + " 不是文件夹"));
    return fail(Error::io_errno(err));
  }
  char suffix[24];
  // The suffix takes 21 characters (a dot, 16 hex digits, ".tmp") and a terminator, which fits the
  // 24 bytes.
  std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(random_u64()));
  std::string temp = std::string(kClipFile) + suffix;
  if (auto written = write_new_file(dir.get(), temp, png); !written) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return written;
  }
  // Renaming within one folder replaces the old image in a single step, so a reader in the VM
  // finds either the previous file or the complete new one.
  if (::renameat(dir.get(), temp.c_str(), dir.get(), kClipFile) != 0) {
    int err = errno;
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return fail(Error::io_errno(err));
  }
  return {};
}

void clip_watch(platform::Host& host) {
  auto opened = host.open_pasteboard();
  if (!opened) {
    app_log("WARN", "clip", "打不开系统剪贴板，图片不会转给虚拟机：" + opened.error().full_text());
    return;
  }
  platform::Pasteboard& board = **opened;
  std::optional<ImageDigest> last;
  // If this read fails, `last` stays empty and the first image read later counts as new.
  if (auto first = board.read_image()) last = image_digest(*first);
  app_log("INFO", "clip", "开始监视剪贴板里的图片");
  std::optional<std::string> last_error;
  int failures = 0;
  for (;;) {
    std::this_thread::sleep_for(kRound);
    auto image = board.read_image();
    if (!image) {
      // `last` is kept while the clipboard holds no image, so copying text and then the same image
      // again does not send it twice.
      if (image.error().is_no_image()) continue;
      auto text = image.error().text();
      // A repeating read error is logged once; a successful read clears the memory, so the same
      // error can be logged again afterwards.
      if (text != last_error) {
        app_log("INFO", "clip", "读不出剪贴板里的图片：" + text);
        last_error = text;
      }
      continue;
    }
    last_error.reset();
    auto digest = image_digest(*image);
    if (digest == last) continue;
    auto share = clip_lookup();
    if (!share) {
      app_log("INFO", "clip", "剪贴板图片 " + size_text(*image) + " 没有转给虚拟机：" + share.error().full_text());
      last = digest;
      continue;
    }
    // The alpha change works on a copy, after the digest was taken from the original pixels, so
    // the next round's digest of the same image still matches.
    auto pixels = image->rgba;
    make_opaque_if_invisible(pixels);
    auto png = encode_png(image->width, image->height, pixels);
    if (!png) {
      app_log("WARN", "clip", "剪贴板图片 " + size_text(*image) + " 太大或无法编码，没有转给虚拟机");
      last = digest;
      continue;
    }
    auto written = write_clip_png(*share, *png);
    if (written) {
      app_log("INFO", "clip",
              "剪贴板图片 " + size_text(*image) + "（" + std::to_string(png->size() / 1024) + " KB）已转给虚拟机");
      last = digest;
      failures = 0;
      continue;
    }
    // The first two failures leave `last` alone, so the next round finds the image new again and
    // repeats lookup, encoding and write. The third sets it and starts the count over.
    if (++failures >= 3) {
      app_log("WARN", "clip",
              "写入共享文件夹失败（试了 " + std::to_string(failures) + " 次）：" + written.error().full_text());
      last = digest;
      failures = 0;
    }
  }
}

void start_clip_bridge(platform::Host& host) {
  static std::atomic<bool> started{false};
  // The exchange returns the earlier value, so even among simultaneous callers just one sees false
  // and starts the thread.
  if (started.exchange(true)) return;
  std::thread([&host] {
    pthread_setname_np(pthread_self(), "clipbridge");
    clip_watch(host);
  }).detach();
}

}  // namespace velto
