/*
 * Finds the data folder and does the client's file work: checked opens, capped reads, atomic
 * replacement, digests and handing paths to the desktop. Reads pass through open_regular, which
 * judges the opened descriptor, and read_file adds the size limit. Writes go to a temporary
 * sibling that is renamed over the target; its name carries the writer's pid, which
 * remove_stale_temporaries later parses and checks with process_running. The coroutine versions
 * run the same work through on_blocking and turn an exception into an ordinary error. A Sha256
 * takes its additions in order and ends with finish.
 */
#include "util/files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/sysctl.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "util/fd.hpp"
#include "util/http.hpp"
#include "util/page_text.hpp"
#include "util/process.hpp"
#include "util/process_wide.hpp"

namespace velto {

namespace {

// The folder that holds per-user application data on this platform.
fs::path platform_data_dir() {
  // Without HOME the folder goes under the system's temporary directory, and under /tmp when even
  // that lookup fails, so a path always comes back.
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
  // A variable that is set but empty counts as unset; joined as it is, it would give the relative
  // path "VELTO", which depends on the working directory.
  if (xdg && *xdg) return fs::path(xdg) / "VELTO";
  return fs::path(home) / ".local" / "share" / "VELTO";
#endif
}

Error task_failed() { return Error(page_text("be.files.task_failed", "后台任务未能完成"), ErrorKind::Io); }

// Shared by temp_sibling and temporary_owner. Changing it makes the sweep overlook temporaries
// left under the earlier mark.
constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::string_view kNotRegular = "不是普通文件，不予打开";
// The data folder keeps its persisted files at most this many folders down.
constexpr int kTemporarySweepDepth = 4;

// A refusal of open_regular/read_file: an I/O error under `code` whose text names the file.
Error refused(const fs::path& file, int code, std::string_view why) {
  return Error::io(std::error_code(code, std::generic_category()), "「" + file.string() + "」" + std::string(why));
}

// A name for the temporary sibling of `file` that no other writer picks:
// ".<name>.tmp-<pid>-<counter>-<random>", so a later start can tell whose it was.
fs::path temp_sibling(const fs::path& file) {
  // The counter separates calls within this process, even if two threads draw the same random
  // number. The random part helps when a leftover file carries a pid that has since been reused.
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return file.parent_path() /
         ("." + file.filename().string() + std::string(kTemporaryMark) + std::to_string(::getpid()) + "-" +
          std::to_string(counter++) + "-" + std::to_string(rng() % 1000000));
}

// The process that made `name` when it is a temp_sibling name, else none.
std::optional<pid_t> temporary_owner(std::string_view name) {
  // The last mark counts, since the file's own name may contain one. In
  // ".state.json.tmp-812-0-4711" it is at index 11, the tail is "812-0-4711" and the owner is 812.
  // Requiring an index of at least 2 leaves room for a name after the leading dot.
  auto mark = name.rfind(kTemporaryMark);
  if (!name.starts_with('.') || mark == std::string_view::npos || mark < 2) return std::nullopt;
  auto tail = name.substr(mark + kTemporaryMark.size());
  if (tail.empty() || std::ranges::count(tail, '-') != 2 ||
      !std::ranges::all_of(tail, [](char c) { return c == '-' || (c >= '0' && c <= '9'); }))
    return std::nullopt;
  // The upper bound keeps the cast to pid_t from changing the value.
  auto pid = parse_unsigned(tail.substr(0, tail.find('-')), std::uint64_t(std::numeric_limits<pid_t>::max()));
  if (!pid || *pid == 0) return std::nullopt;
  return pid_t(*pid);
}

// The desktop's opener of folders: the Mac's own, or the freedesktop one elsewhere.
#ifdef __APPLE__
constexpr const char* kFolderOpener = "open";
#else
constexpr const char* kFolderOpener = "xdg-open";
#endif

// Starts an opener (the system's `open` unless named) without waiting for it; it is
// reaped in the background.
Status start_opener(std::string name, std::vector<Arg> args, const char* program = "open") {
  // Only a failed spawn is reported; the tool's output and exit status do not reach the caller.
  // Handing the child to reap_in_background keeps it from staying a zombie after it exits.
  ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.stdout_mode = Stdio::Null;
  spec.stderr_mode = Stdio::Null;
  auto child = Child::spawn(std::move(spec));
  if (!child) return fail(std::move(child.error()));
  reap_in_background(std::move(name), std::move(*child));
  return {};
}

}  // namespace

fs::path default_data_dir() {
  // The member initialiser works out the path when the object is made, so a later change of HOME
  // does not move the folder during a run.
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

bool path_within(const fs::path& path, const fs::path& root) {
  // True when the comparison runs out of root's components first. For root "/a/b", "/a/b/c"
  // matches but "/a/bc" does not, as "b" and "bc" differ whole. A trailing slash on root adds an
  // empty last component, so "/a/b/" does not contain "/a/b/c".
  return std::ranges::mismatch(root, path).in1 == root.end();
}

Status ensure_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::io(ec));
  // The absence of an error above is not taken as proof of a folder, so the type is checked
  // separately. A status query that fails here is also reported as ENOTDIR.
  if (!fs::is_directory(dir, ec)) return fail(Error::io_errno(ENOTDIR));
  return {};
}

Task<Status> ensure_dir_async(fs::path dir) {
  // An exception from the pool or the work becomes an error value, so callers have one way of
  // failing to handle. The path is taken by value because it must outlive the suspension.
  try {
    co_return co_await on_blocking([dir = std::move(dir)] { return ensure_dir(dir); });
  } catch (...) {
    co_return fail(task_failed());
  }
}

Result<UniqueFd> open_regular(const fs::path& file, int flags, mode_t mode, Links links) {
  // O_NONBLOCK keeps the open itself from waiting on a FIFO; it is taken off again
  // once the file is known to be regular.
  int refuse_link = links == Links::Refuse ? O_NOFOLLOW : 0;
  // O_NOFOLLOW concerns the last component only; links among the parent folders are still
  // followed.
  auto fd = UniqueFd::open(file, flags | O_NONBLOCK | refuse_link, mode);
  if (!fd) {
    auto code = fd.error().system_code();
    struct stat st{};
    // ELOOP can also come from a loop among the parent folders, so lstat confirms that the file
    // itself is a link before the message says so.
    if (refuse_link && code == std::errc::too_many_symbolic_link_levels && ::lstat(file.c_str(), &st) == 0 &&
        S_ISLNK(st.st_mode))
      return fail(refused(file, ELOOP, "是符号链接，不予打开"));
    // A write-only, non-blocking open of a FIFO without a reader gives ENXIO. Mapping it to EINVAL
    // lets is_unusable_file recognise it like the other non-regular files.
    if (code == std::errc::no_such_device_or_address) return fail(refused(file, EINVAL, kNotRegular));
    return fail(std::move(fd.error()));
  }
  struct stat st{};
  // Asking the descriptor rather than the path means the answer concerns the file actually opened,
  // even if the name has been given to another one meanwhile.
  if (::fstat(fd->get(), &st) != 0) return fail_errno(errno);
  if (!S_ISREG(st.st_mode)) return fail(refused(file, EINVAL, kNotRegular));
  if (!(flags & O_NONBLOCK)) {
    // The current flags are read first so that clearing O_NONBLOCK keeps the others, such as
    // O_APPEND.
    int now = ::fcntl(fd->get(), F_GETFL);
    if (now < 0 || ::fcntl(fd->get(), F_SETFL, now & ~O_NONBLOCK) != 0) return fail_errno(errno);
  }
  return fd;
}

Result<UniqueFd> create_fresh(const fs::path& file, int flags, mode_t mode) {
  // A missing file is fine, but a folder at this path makes unlink fail and ends the call. If
  // something new takes the name before the open, O_EXCL makes that open fail instead of reusing
  // it.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return fail_errno(errno);
  return open_regular(file, flags | O_CREAT | O_EXCL, mode);
}

Result<std::string> read_file(const fs::path& file, std::uint64_t max_bytes, Links links) {
  auto fd = open_regular(file, O_RDONLY, 0, links);
  if (!fd) return fail(std::move(fd.error()));
  auto too_large = [&] { return fail(refused(file, EFBIG, "超过 " + std::to_string(max_bytes) + " 字节，不予读取")); };
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return fail_errno(errno);
  // Checked before the reserve, so a huge file is refused without allocating memory for it.
  if (std::uint64_t(st.st_size) > max_bytes) return too_large();
  std::string out;
  out.reserve(std::size_t(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) return out;
    // out never exceeds max_bytes, so the subtraction cannot wrap. With a limit of 100 and 90
    // bytes held, a read of 10 is accepted and one of 11 refused.
    if (std::uint64_t(n) > max_bytes - out.size()) return too_large();  // it grew while being read
    out.append(buf, std::size_t(n));
  }
}

Task<Result<std::string>> read_file_async(fs::path file, std::uint64_t max_bytes) {
  try {
    co_return co_await on_blocking([file = std::move(file), max_bytes] { return read_file(file, max_bytes); });
  } catch (...) {
    co_return fail(task_failed());
  }
}

bool is_unusable_file(const Error& e) {
  auto code = e.system_code();
  // These are the codes open_regular and read_file put on their refusals: ELOOP, EINVAL and EFBIG.
  // A missing file gives ENOENT and so returns false.
  return e.kind() == ErrorKind::Io && (code == std::errc::too_many_symbolic_link_levels ||
                                       code == std::errc::invalid_argument || code == std::errc::file_too_large);
}

namespace {

// Whether `pid` has ended and only waits for its parent to collect it. A killed
// process whose parent is gone stays so until the system's first process gets to
// it, and kill(pid, 0) still finds it meanwhile.
bool process_is_zombie(pid_t pid) {
#ifdef __APPLE__
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  struct kinfo_proc info{};
  size_t size = sizeof info;
  // For a pid that no longer exists sysctl can succeed with a size of 0, so the size is checked
  // before info is used.
  if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size < sizeof info) return false;
  return info.kp_proc.p_stat == SZOMB;
#else
  UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return false;
  // "pid (name) S ...": the name may hold spaces and parentheses, the state follows the last ')'.
  std::string_view stat(buf, std::size_t(n));
  auto close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return false;
  // In "812 (my app) Z 1" the last ')' is at index 11, a space follows, and the state 'Z' is at
  // 13.
  const char state = stat[close + 2];
  return state == 'Z' || state == 'X';
#endif
}

}  // namespace

bool process_running(std::int64_t pid) {
  // kill treats 0 and negative ids as process groups, and a larger id would be altered by the
  // cast, so these are turned away first.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (pid == ::getpid()) return true;
  // Only ESRCH proves absence; EPERM means the process exists under another user. When the zombie
  // check cannot read the state it says no, so a doubtful process counts as running and its
  // temporaries stay.
  if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH) return false;
  return !process_is_zombie(pid_t(pid));
}

void remove_stale_temporaries(const fs::path& dir) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // Entries directly in dir have depth 0, so files up to four folders down are still examined
    // and only deeper folders are skipped.
    if (it.depth() >= kTemporarySweepDepth) it.disable_recursion_pending();
    auto pid = temporary_owner(it->path().filename().string());
    if (!pid || process_running(*pid)) continue;
    std::error_code gone;
    // symlink_status keeps a link with a matching name from being removed as if it were a file.
    // The separate error code lets the walk go on after a failed removal, since an error in ec
    // ends the loop.
    if (fs::is_regular_file(it->symlink_status(gone))) fs::remove(it->path(), gone);
  }
}

std::optional<fs::path> set_aside_bad_file(const fs::path& file) {
  std::string base = file.filename().string() + ".bad-" + std::to_string(std::time(nullptr));
  std::error_code ec;
  for (int n = 0; n < 1000; ++n) {
    fs::path target = file.parent_path() / (n == 0 ? base : base + "-" + std::to_string(n));
    // rename would silently replace an existing file, so a free name is sought first: the base,
    // then "-1" up to "-999". symlink_status makes a dangling link count as taken.
    if (fs::exists(fs::symlink_status(target, ec))) continue;
    fs::rename(file, target, ec);
    if (ec) return std::nullopt;
    return target;
  }
  return std::nullopt;
}

Status write_file_atomic(const fs::path& file, std::string_view content) {
  mode_t mode = 0666;
  struct stat old{};
  // stat follows a link, so the permission bits come from its target, while the rename below
  // replaces the link itself.
  bool keep_mode = ::stat(file.c_str(), &old) == 0;
  fs::path tmp = temp_sibling(file);
  auto fd = UniqueFd::open(tmp, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!fd) return fail(std::move(fd.error()));
  // Every failure from here on removes the temporary file. Callers build the Error as the
  // argument, so errno is captured before unlink can change it.
  auto give_up = [&](Error e) {
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  // The umask has already trimmed the mode given to open, so the old bits are set explicitly. With
  // umask 022 the open yields 0644, and a file that was 0640 gets 0640 back.
  if (keep_mode && ::fchmod(fd->get(), old.st_mode & 07777) != 0) return give_up(Error::io_errno(errno));
  if (auto st = write_all(fd->get(), content); !st) return give_up(std::move(st.error()));
  // Must come before the rename; otherwise a crash could leave the final name pointing at content
  // that never reached the disk.
  if (::fsync(fd->get()) != 0) return give_up(Error::io_errno(errno));
  // Closing before the rename lets a late write error still leave the old file in place.
  if (auto st = fd->close(); !st) return give_up(std::move(st.error()));
  if (::rename(tmp.c_str(), file.c_str()) != 0) return give_up(Error::io_errno(errno));
  // The rename itself must reach the disk too, or a crash can bring the old name back.
  fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  // The result of this flush is not reported, because the new content already stands under its
  // final name.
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
  // The unsigned parameter matters: as signed values, UTF-8 bytes from 0x80 up would be negative
  // and fail the test, refusing paths with Chinese names.
  if (target.empty() || std::ranges::any_of(target, [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
    return false;
  if (target.front() == '/') return true;
  auto url = parse_url(target);
  return (url.scheme == "http" || url.scheme == "https") && !url.host.empty();
}

Status open_path(std::string_view target) {
  if (!openable_target(target))
    return fail(
        page_text("be.files.not_openable", "无法打开「{target}」：只能打开网址或完整路径", {{"target", target}}));
  return start_opener("open_path", {Arg(std::string(target))});
}

Status show_folder(const fs::path& dir) {
  const std::string text = dir.string();
  // Only an absolute path reaches the tool, so it can never be read as an option.
  if (!dir.is_absolute() || !openable_target(text))
    return fail(page_text("be.files.not_openable", "无法打开「{target}」：只能打开网址或完整路径", {{"target", text}}));
  std::error_code ec;
  // Follows links, and a status error counts as not being a folder.
  if (!fs::is_directory(dir, ec))
    return fail(page_text("be.files.not_folder", "「{path}」不是文件夹，打不开", {{"path", text}}));
  return start_opener("show_folder", {Arg(text)}, kFolderOpener);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free), buf_(1 << 20) {
  // A constructor has no Status to return, so a failed set-up leaves ctx_ empty and the add and
  // finish calls report it.
  if (ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) ctx_.reset();
}

Result<std::uint64_t> Sha256::add_file_range(int fd, std::uint64_t offset, std::uint64_t length) {
  if (!ctx_) return fail("无法计算 SHA-256");
  std::uint64_t added = 0;
  while (added < length) {
    std::size_t want = std::size_t(std::min<std::uint64_t>(buf_.size(), length - added));
    // pread leaves the descriptor's file position alone, so a writer sharing it is not disturbed.
    // After a read error the bytes already hashed stay in the digest, so the same range cannot
    // simply be added again.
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

Status Sha256::add(std::string_view bytes) {
  if (!ctx_ || EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) return fail("无法计算 SHA-256");
  return {};
}

bool is_disk_full(const Error& e) {
  auto code = e.system_code();
  // std::errc has no name for EDQUOT, so the quota case is compared as a raw code.
  return e.kind() == ErrorKind::Io &&
         (code == std::errc::no_space_on_device || code == std::error_code(EDQUOT, std::generic_category()));
}

std::uint64_t FullDiskLosses::note(const Status& written, std::uint64_t records) {
  // exchange reads and clears in one step, so two writes succeeding together cannot both report
  // the same losses. After failures of 3 and 2 records the next success returns 5 and the one
  // after it 0. Failures for other reasons leave the count unchanged.
  if (written) return lost_.exchange(0);
  if (is_disk_full(written.error())) lost_ += records;
  return 0;
}

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

Result<std::string> Sha256::finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) return fail("无法计算 SHA-256");
  // Dropping the context makes any later add or finish fail instead of touching a finished digest.
  ctx_.reset();
  return hex_lower(md, len);
}

Task<Result<std::string>> sha256_file(fs::path file) {
  auto digest = [file = std::move(file)]() -> Result<std::string> {
    auto fd = open_regular(file, O_RDONLY, 0, Links::Follow);
    if (!fd) return fail(std::move(fd.error()));
    Sha256 sha;
    // The maximal length means "until the end of the file", where add_file_range stops by itself.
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
  // Hashes in one call without a Sha256 object, which would allocate its 1 MiB buffer even for a
  // short text.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return hex_lower(md, len);
}

}  // namespace velto
