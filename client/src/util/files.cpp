#include "util/files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "util/fd.hpp"
#include "util/http.hpp"
#include "util/process.hpp"
#include "util/process_wide.hpp"

namespace velto {

namespace {

// The folder that holds per-user application data on this platform.
fs::path platform_data_dir() {
  const char* home = std::getenv("HOME");
  if (!home) {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    return (ec ? fs::path("/tmp") : tmp) / "VELTO";
  }
#ifdef __APPLE__
  return fs::path(home) / "Library" / "Application Support" / "VELTO";
#else
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg) return fs::path(xdg) / "VELTO";
  return fs::path(home) / ".local" / "share" / "VELTO";
#endif
}

Error task_failed() { return Error("后台任务未能完成", ErrorKind::Io); }

// A name for the temporary sibling of `file` that no other writer picks.
fs::path temp_sibling(const fs::path& file) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return file.parent_path() / ("." + file.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                               std::to_string(counter++) + "-" + std::to_string(rng() % 1000000));
}

Task<void> reap_detached(Child child) { co_await child.wait(); }

// Starts the system's opener without waiting for it; it is reaped in the background.
Status start_opener(std::string name, std::vector<Arg> args) {
  ProcessSpec spec;
  spec.program = "open";
  spec.args = std::move(args);
  spec.stdout_mode = Stdio::Null;
  spec.stderr_mode = Stdio::Null;
  auto child = Child::spawn(std::move(spec));
  if (!child) return fail(std::move(child.error()));
  spawn_task(std::move(name), reap_detached(std::move(*child)));
  return {};
}

}  // namespace

fs::path default_data_dir() {
  struct Fallback {
    const fs::path dir = platform_data_dir();
  };
  return process_wide<Fallback>().dir;
}

fs::path data_dir() {
  const char* env = std::getenv("VELTO_DATA_DIR");
  if (env && *env) return fs::path(env);
  return default_data_dir();
}

fs::path state_path() { return data_dir() / "state.json"; }
fs::path diag_dir() { return data_dir() / "diag"; }

Status ensure_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::io(ec));
  if (!fs::is_directory(dir, ec)) return fail(Error::io_errno(ENOTDIR));
  return {};
}

Task<Status> ensure_dir_async(fs::path dir) {
  try {
    co_return co_await on_blocking([dir = std::move(dir)] { return ensure_dir(dir); });
  } catch (...) {
    co_return fail(task_failed());
  }
}

Result<std::string> read_file(const fs::path& file) {
  auto fd = UniqueFd::open(file, O_RDONLY);
  if (!fd) return fail(std::move(fd.error()));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) return out;
    out.append(buf, std::size_t(n));
  }
}

Task<Result<std::string>> read_file_async(fs::path file) {
  try {
    co_return co_await on_blocking([file = std::move(file)] { return read_file(file); });
  } catch (...) {
    co_return fail(task_failed());
  }
}

Status write_file_atomic(const fs::path& file, std::string_view content) {
  mode_t mode = 0666;
  struct stat old{};
  bool keep_mode = ::stat(file.c_str(), &old) == 0;
  fs::path tmp = temp_sibling(file);
  auto fd = UniqueFd::open(tmp, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!fd) return fail(std::move(fd.error()));
  auto give_up = [&](Error e) {
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (keep_mode && ::fchmod(fd->get(), old.st_mode & 07777) != 0) return give_up(Error::io_errno(errno));
  if (auto st = write_all(fd->get(), content); !st) return give_up(std::move(st.error()));
  if (::fsync(fd->get()) != 0) return give_up(Error::io_errno(errno));
  if (auto st = fd->close(); !st) return give_up(std::move(st.error()));
  if (::rename(tmp.c_str(), file.c_str()) != 0) return give_up(Error::io_errno(errno));
  // The rename itself must reach the disk too, or a crash can bring the old name back.
  fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  if (auto dfd = UniqueFd::open(dir, O_RDONLY | O_DIRECTORY)) ::fsync(dfd->get());
  return {};
}

Status reveal_in_finder(const fs::path& item) {
  // An absolute path always starts with "/", so the tool can never read it as an option.
  std::error_code ec;
  fs::path abs = fs::absolute(item, ec);
  if (ec) return fail(Error::io(ec));
  return start_opener("reveal_in_finder", {Arg("-R"), Arg(abs.string())});
}

bool openable_target(std::string_view target) {
  if (target.empty() || std::ranges::any_of(target, [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
    return false;
  if (target.front() == '/') return true;
  auto url = parse_url(target);
  return (url.scheme == "http" || url.scheme == "https") && !url.host.empty();
}

Status open_path(std::string_view target) {
  if (!openable_target(target)) return fail("无法打开「" + std::string(target) + "」：只能打开网址或完整路径");
  return start_opener("open_path", {Arg(std::string(target))});
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free), buf_(1 << 20) {
  if (ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) ctx_.reset();
}

Result<std::uint64_t> Sha256::add_file_range(int fd, std::uint64_t offset, std::uint64_t length) {
  if (!ctx_) return fail("无法计算 SHA-256");
  std::uint64_t added = 0;
  while (added < length) {
    std::size_t want = std::size_t(std::min<std::uint64_t>(buf_.size(), length - added));
    ssize_t n = ::pread(fd, buf_.data(), want, off_t(offset + added));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx_.get(), buf_.data(), std::size_t(n));
    added += std::uint64_t(n);
  }
  return added;
}

Result<std::string> Sha256::finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) return fail("无法计算 SHA-256");
  ctx_.reset();
  return hex_lower(md, len);
}

Task<Result<std::string>> sha256_file(fs::path file) {
  auto digest = [file = std::move(file)]() -> Result<std::string> {
    auto fd = UniqueFd::open(file, O_RDONLY);
    if (!fd) return fail(std::move(fd.error()));
    Sha256 sha;
    if (auto added = sha.add_file_range(fd->get(), 0, UINT64_MAX); !added) return fail(std::move(added.error()));
    return sha.finish();
  };
  try {
    co_return co_await on_blocking(std::move(digest));
  } catch (...) {
    co_return fail(task_failed());
  }
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return hex_lower(md, len);
}

}  // namespace velto
