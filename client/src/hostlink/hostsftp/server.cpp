#include "hostlink/hostsftp/server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <variant>
#include <vector>

#include "hostlink/hostexec/context.hpp"
#include "hostlink/hostsftp/replies.hpp"
#include "hostlink/hostsftp/wire.hpp"
#include "util/clock.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/process_wide.hpp"
#include "util/sync.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

using namespace sftp;

// A listing reply holds at most this many entries and bytes: one large reply is
// more than some clients take.
constexpr std::size_t kListBatch = 256;
constexpr std::size_t kListBytes = 64u << 10;
// Open handles of one session, each a descriptor of this process.
constexpr std::size_t kMaxHandles = 256;
// The share of the process's descriptors that all sessions together may hold open,
// so that host commands, downloads and the log always find descriptors left.
constexpr std::uint64_t kHandleShareDivisor = 4;
// File system work of all sessions together takes at most this many threads of the
// blocking pool, whatever a file system does to them; the rest of the client keeps
// the others. A request that finds none free within the wait fails.
constexpr std::size_t kPoolLanes = 8;
constexpr Duration kLaneWait = 30s;

const char kTooManyHandles[] = "too many open handles";
const char kNotRegular[] = "not a regular file or folder";

// The process-wide budget of SFTP handles.
struct HandleBudget {
  std::atomic<std::uint64_t> used{0};
  const std::uint64_t limit = std::max<std::uint64_t>(kMaxHandles, descriptor_limit() / kHandleShareDivisor);
};

// One handle's place in the budget, given back when the handle goes.
class HandleTicket {
 public:
  static std::optional<HandleTicket> take() {
    auto& b = process_wide<HandleBudget>();
    if (b.used.fetch_add(1) >= b.limit) {
      b.used.fetch_sub(1);
      return std::nullopt;
    }
    return HandleTicket(true);
  }
  HandleTicket(HandleTicket&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  HandleTicket& operator=(HandleTicket&&) = delete;
  ~HandleTicket() {
    if (held_) process_wide<HandleBudget>().used.fetch_sub(1);
  }

 private:
  explicit HandleTicket(bool held) : held_(held) {}
  bool held_;
};

struct PoolLanes {
  AsyncSemaphore lanes{kPoolLanes};
};

// Runs `f` on the blocking pool in one of the SFTP lanes; fails with EAGAIN when no
// lane comes free in time.
template <class F>
auto on_sftp_lane(F f) -> Task<std::invoke_result_t<F>> {
  auto permit = co_await with_timeout(process_wide<PoolLanes>().lanes.permit(), kLaneWait);
  if (!permit) co_return fail_errno(EAGAIN);
  co_return co_await on_blocking(std::move(f));
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct FileEntry {
  UniqueFd fd;
  HandleTicket ticket;
};

struct FolderEntry {
  std::string path;
  std::unique_ptr<DIR, DirCloser> dir;
  HandleTicket ticket;
  bool dots_sent = false;
  bool done = false;
  std::optional<NameEntry> held;  // read but did not fit in the last batch
};

using Entry = std::variant<FileEntry, FolderEntry>;

// A path split into an open descriptor of its folder and the last component.
struct Place {
  UniqueFd dir;
  std::string name;
};

// The folder is found by the file system, so ".." after a symbolic link leads where
// it does on a disk. A last component "." or ".." is acted on through the folder it
// names; a trailing slash stays on the name, so that only a folder (or a link to one)
// answers to it.
Result<Place> place_of(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail_errno(EINVAL);
  std::string_view p = path;
  const bool trailing_slash = p.size() > 1 && p.back() == '/';
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  std::string parent, name;
  auto slash = p.find_last_of('/');
  if (slash == std::string_view::npos) {
    parent = ".";
    name = p;
  } else {
    parent = slash == 0 ? "/" : std::string(p.substr(0, slash));
    name = p.substr(slash + 1);
  }
  if (name.empty() || name == "." || name == "..") {
    parent = p.empty() ? "." : std::string(p);
    name = ".";
  } else if (trailing_slash) {
    name += '/';
  }
  auto fd = UniqueFd::open(parent, O_PATH | O_DIRECTORY);
  if (!fd) return fail(std::move(fd.error()));
  return Place{std::move(*fd), std::move(name)};
}

// Runs `op` on the places of two paths (rename, link).
template <class F>
Status with_places(const std::string& from, const std::string& to, F op) {
  auto a = place_of(from);
  if (!a) return fail(std::move(a.error()));
  auto b = place_of(to);
  if (!b) return fail(std::move(b.error()));
  return op(*a, *b);
}

Status sys_status(int rc) { return rc == 0 ? Status{} : fail_errno(errno); }

// Opens the last component of `path` without blocking on what it is (a FIFO with no
// writer, a device) and keeps the descriptor only for a regular file or a folder.
// The descriptor stays non-blocking: a pseudo-file that would wait for data says so.
Result<UniqueFd> open_plain(const Place& p, int flags, mode_t mode) {
  int fd = ::openat(p.dir.get(), p.name.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return fail_errno(errno);
  UniqueFd owned(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail_errno(errno);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail(Error(kNotRegular));
  return owned;
}

Result<UniqueFd> open_plain(const std::string& path, int flags, mode_t mode) {
  auto p = place_of(path);
  if (!p) return fail(std::move(p.error()));
  return open_plain(*p, flags, mode);
}

// Sets what the client asked for, in the order size, permissions, times, owner; the
// first failure stops the rest. Acts on the open file `fd`, or, when `at` is given,
// on that place with symbolic links followed.
Status apply_attrs(const Attrs& a, int fd, const Place* at) {
  if (a.size) {
    UniqueFd opened;
    if (at) {
      auto o = open_plain(*at, O_WRONLY, 0);
      if (!o) return fail(std::move(o.error()));
      opened = std::move(*o);
    }
    if (::ftruncate(at ? opened.get() : fd, off_t(*a.size)) != 0) return fail_errno(errno);
  }
  const int dir = at ? at->dir.get() : -1;
  const char* name = at ? at->name.c_str() : nullptr;
  if (a.permissions) {
    const mode_t mode = *a.permissions & 07777;
    if ((at ? ::fchmodat(dir, name, mode, 0) : ::fchmod(fd, mode)) != 0) return fail_errno(errno);
  }
  if (a.atime && a.mtime) {
    const struct timespec times[2] = {{time_t(*a.atime), 0}, {time_t(*a.mtime), 0}};
    if ((at ? ::utimensat(dir, name, times, 0) : ::futimens(fd, times)) != 0) return fail_errno(errno);
  }
  if (a.uid && a.gid) {
    if ((at ? ::fchownat(dir, name, *a.uid, *a.gid, 0) : ::fchown(fd, *a.uid, *a.gid)) != 0) return fail_errno(errno);
  }
  return {};
}

// Renames without replacing anything: an existing target, the source itself
// included, is refused.
Status rename_no_replace(const Place& a, const Place& b) {
  if (::renameat2(a.dir.get(), a.name.c_str(), b.dir.get(), b.name.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL) return fail_errno(errno);
  // A file system without the flag: look, then rename (which gives its own EINVAL
  // for what it refuses).
  struct stat st{};
  if (::fstatat(b.dir.get(), b.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return fail_errno(EEXIST);
  return sys_status(::renameat(a.dir.get(), a.name.c_str(), b.dir.get(), b.name.c_str()));
}

Result<std::string> real_path(const std::string& path) {
  char* canon = ::realpath(path.c_str(), nullptr);
  if (!canon) return fail_errno(errno);
  std::string out = canon;
  std::free(canon);
  return out;
}

// The canonical form of `path` as the file system resolves it. A missing last
// component is kept after its folder's canonical form, so that a client can name a
// file it is about to make; anything else missing fails.
Result<std::string> canonical_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail_errno(EINVAL);
  auto whole = real_path(path);
  if (whole || whole.error().system_code().value() != ENOENT) return whole;
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return whole;
  const std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return whole;
  auto folder = real_path(slash == 0 ? "/" : path.substr(0, slash));
  if (!folder) return folder;
  return (*folder == "/" ? "" : *folder) + "/" + name;
}

Result<Attrs> stat_at(const std::string& path, bool follow) {
  auto p = place_of(path);
  if (!p) return fail(std::move(p.error()));
  struct stat st{};
  if (::fstatat(p->dir.get(), p->name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return fail_errno(errno);
  return attrs_from_stat(st);
}

class HostSftp {
 public:
  HostSftp(std::string base) : base_(std::move(base)) {}

  // The reply packet for one request packet body.
  Task<std::string> handle(std::string_view body);

 private:
  std::string resolve(std::string_view p) const { return resolve_sftp_path(base_, p); }
  std::string status(std::uint32_t id, std::uint32_t code) const {
    return encode_status(id, code, default_status_text(code));
  }
  std::string failure(std::uint32_t id, const Error& e) const {
    auto s = sftp_log_error(e);
    return encode_status(id, s.code, s.message);
  }
  std::string done(std::uint32_t id, const Status& s) const { return s ? status(id, kOk) : failure(id, s.error()); }
  std::string add(Entry e) {
    std::string h = "h" + std::to_string(++next_handle_);
    handles_.emplace(h, std::move(e));
    return h;
  }
  // A place for one more handle, when the session and the process have one.
  std::optional<HandleTicket> take_handle() {
    if (handles_.size() >= kMaxHandles) return std::nullopt;
    return HandleTicket::take();
  }
  FileEntry* file(const std::string& h) {
    auto it = handles_.find(h);
    return it == handles_.end() ? nullptr : std::get_if<FileEntry>(&it->second);
  }
  FolderEntry* folder(const std::string& h) {
    auto it = handles_.find(h);
    return it == handles_.end() ? nullptr : std::get_if<FolderEntry>(&it->second);
  }

  Task<std::string> open(const Request& q);
  Task<std::string> read(const Request& q);
  Task<std::string> readdir(std::uint32_t id, FolderEntry& f);
  Task<std::string> setstat(const Request& q);
  Task<std::string> extended(const Request& q);

  std::string base_;
  std::map<std::string, Entry> handles_;
  std::uint64_t next_handle_ = 0;
};

Task<std::string> HostSftp::open(const Request& q) {
  const std::uint32_t f = q.pflags;
  const bool write = f & (kFlagWrite | kFlagAppend);
  const bool read = (f & kFlagRead) || !write;
  const bool excl = (f & kFlagCreat) && (f & kFlagExcl);
  // Exclusive creation ignores TRUNC; otherwise truncating needs WRITE and excludes APPEND.
  if ((f & kFlagTrunc) && !excl && (!write || (f & kFlagAppend))) co_return failure(q.id, Error::io_errno(EINVAL));
  int flags = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  if (f & kFlagAppend) flags |= O_APPEND;
  if (excl)
    flags |= O_CREAT | O_EXCL;
  else if (f & kFlagCreat)
    flags |= O_CREAT;
  if ((f & kFlagTrunc) && !excl) flags |= O_TRUNC;
  const mode_t mode = q.attrs.permissions ? (*q.attrs.permissions & 07777) : 0666;
  auto ticket = take_handle();
  if (!ticket) co_return encode_status(q.id, kFailure, kTooManyHandles);
  const std::string path = resolve(q.path);
  auto fd = co_await on_sftp_lane([&] { return open_plain(path, flags, mode); });
  if (!fd) co_return failure(q.id, fd.error());
  co_return encode_handle(q.id, add(FileEntry{std::move(*fd), std::move(*ticket)}));
}

Task<std::string> HostSftp::read(const Request& q) {
  FileEntry* fe = file(q.path);
  if (!fe) co_return status(q.id, kFailure);
  const int fd = fe->fd.get();
  auto data = co_await on_sftp_lane([&]() -> Result<std::string> {
    std::string buf(std::min(q.length, kMaxData), '\0');
    std::size_t have = 0;
    while (have < buf.size()) {
      ssize_t n = ::pread(fd, buf.data() + have, buf.size() - have, off_t(q.offset + have));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail_errno(errno);
      if (n == 0) break;
      have += std::size_t(n);
    }
    buf.resize(have);
    return buf;
  });
  if (!data) co_return failure(q.id, data.error());
  if (data->empty()) co_return status(q.id, kEof);
  co_return encode_data(q.id, *data);
}

Task<std::string> HostSftp::readdir(std::uint32_t id, FolderEntry& f) {
  if (f.done) co_return status(id, kEof);
  auto batch = co_await on_sftp_lane([&]() -> Result<std::vector<NameEntry>> {
    std::vector<NameEntry> out;
    std::size_t bytes = 0;
    auto take = [&](NameEntry e) {
      if (!out.empty() && (out.size() >= kListBatch || bytes + encoded_size(e) > kListBytes)) {
        f.held = std::move(e);
        return false;
      }
      bytes += encoded_size(e);
      out.push_back(std::move(e));
      return true;
    };
    if (!f.dots_sent) {
      f.dots_sent = true;
      take(dummy_entry("."));
      take(dummy_entry(".."));
    }
    if (f.held && !take(*std::exchange(f.held, std::nullopt))) return out;
    for (;;) {
      errno = 0;
      struct dirent* d = ::readdir(f.dir.get());
      if (!d) {
        if (errno != 0) return fail_errno(errno);
        f.done = true;
        return out;
      }
      std::string_view raw = d->d_name;
      if (raw == "." || raw == "..") continue;
      struct stat st{};
      std::optional<Attrs> attrs;
      if (::fstatat(::dirfd(f.dir.get()), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) attrs = attrs_from_stat(st);
      if (!take(listing_entry(utf8_lossy(raw), attrs))) return out;
    }
  });
  if (!batch) {
    f.done = true;
    co_return failure(id, batch.error());
  }
  if (batch->empty()) co_return status(id, kEof);
  co_return encode_names(id, *batch);
}

Task<std::string> HostSftp::setstat(const Request& q) {
  const std::string path = resolve(q.path);
  auto r = co_await on_sftp_lane([&]() -> Status {
    auto p = place_of(path);
    if (!p) return fail(std::move(p.error()));
    return apply_attrs(q.attrs, -1, &*p);
  });
  co_return done(q.id, r);
}

Task<std::string> HostSftp::extended(const Request& q) {
  const std::string_view x = q.extension;
  if (x == kPosixRename || x == kHardlink) {
    const std::string from = resolve(q.path), to = resolve(q.path2);
    const bool link = x == kHardlink;
    auto r = co_await on_sftp_lane([&] {
      return with_places(from, to, [&](const Place& a, const Place& b) {
        return sys_status(link ? ::linkat(a.dir.get(), a.name.c_str(), b.dir.get(), b.name.c_str(), 0)
                               : ::renameat(a.dir.get(), a.name.c_str(), b.dir.get(), b.name.c_str()));
      });
    });
    co_return done(q.id, r);
  }
  if (x == kStatvfs || x == kFstatvfs) {
    struct statvfs v{};
    Status r;
    if (x == kStatvfs) {
      const std::string path = resolve(q.path);
      r = co_await on_sftp_lane([&]() -> Status {
        if (path.find('\0') != std::string::npos) return fail_errno(EINVAL);
        return sys_status(::statvfs(path.c_str(), &v));
      });
    } else {
      FileEntry* fe = file(q.path);
      if (!fe) co_return status(q.id, kFailure);
      const int fd = fe->fd.get();
      r = co_await on_sftp_lane([&] { return sys_status(::fstatvfs(fd, &v)); });
    }
    co_return r ? encode_numbers(q.id, statvfs_numbers(v)) : failure(q.id, r.error());
  }
  if (x == kFsync) {
    FileEntry* fe = file(q.path);
    if (!fe) co_return status(q.id, kFailure);
    const int fd = fe->fd.get();
    co_return done(q.id, co_await on_sftp_lane([&] { return sys_status(::fsync(fd)); }));
  }
  if (x == kLimits) co_return encode_numbers(q.id, {kMaxPacket, kMaxData, kMaxData, kMaxHandles});
  co_return status(q.id, kOpUnsupported);
}

Task<std::string> HostSftp::handle(std::string_view body) {
  auto decoded = decode_request(body);
  if (!decoded) co_return encode_status(0, kBadMessage, default_status_text(kBadMessage));
  const Request& q = *decoded;
  const std::uint32_t id = q.id;
  switch (q.type) {
    case kInit:
      co_return encode_version();
    case kOpen:
      co_return co_await open(q);
    case kClose: {
      auto it = handles_.find(q.path);
      if (it == handles_.end()) co_return status(id, kNoSuchFile);
      Entry e = std::move(it->second);
      handles_.erase(it);
      if (auto* fe = std::get_if<FileEntry>(&e)) {
        auto r = co_await on_sftp_lane([&] { return fe->fd.close(); });
        co_return done(id, r);
      }
      co_return status(id, kOk);
    }
    case kRead:
      co_return co_await read(q);
    case kWrite: {
      FileEntry* fe = file(q.path);
      if (!fe) co_return status(id, kFailure);
      const int fd = fe->fd.get();
      auto r = co_await on_sftp_lane([&] { return write_all(fd, q.data, q.offset); });
      co_return done(id, r);
    }
    case kLstat:
    case kStat: {
      const std::string path = resolve(q.path);
      auto a = co_await on_sftp_lane([&] { return stat_at(path, q.type == kStat); });
      co_return a ? encode_attrs(id, *a) : failure(id, a.error());
    }
    case kFstat: {
      FileEntry* fe = file(q.path);
      if (!fe) co_return status(id, kFailure);
      struct stat st{};
      const int fd = fe->fd.get();
      auto r = co_await on_sftp_lane([&] { return sys_status(::fstat(fd, &st)); });
      co_return r ? encode_attrs(id, attrs_from_stat(st)) : failure(id, r.error());
    }
    case kSetstat:
      co_return co_await setstat(q);
    case kFsetstat: {
      FileEntry* fe = file(q.path);
      if (!fe) co_return status(id, kFailure);
      const int fd = fe->fd.get();
      auto r = co_await on_sftp_lane([&] { return apply_attrs(q.attrs, fd, nullptr); });
      co_return done(id, r);
    }
    case kOpendir: {
      auto ticket = take_handle();
      if (!ticket) co_return encode_status(id, kFailure, kTooManyHandles);
      const std::string path = resolve(q.path);
      auto d = co_await on_sftp_lane([&]() -> Result<std::unique_ptr<DIR, DirCloser>> {
        auto fd = open_plain(path, O_RDONLY | O_DIRECTORY, 0);
        if (!fd) return fail(std::move(fd.error()));
        DIR* dir = ::fdopendir(fd->get());
        if (!dir) return fail_errno(errno);
        fd->release();
        return std::unique_ptr<DIR, DirCloser>(dir);
      });
      if (!d && d.error().system_code().value() == ENOTDIR) co_return encode_status(id, kFailure, "not a directory");
      if (!d) co_return failure(id, d.error());
      co_return encode_handle(id, add(FolderEntry{path, std::move(*d), std::move(*ticket)}));
    }
    case kReaddir: {
      FolderEntry* fe = folder(q.path);
      if (!fe) co_return status(id, kFailure);
      co_return co_await readdir(id, *fe);
    }
    case kRemove:
    case kRmdir:
    case kMkdir: {
      const std::string path = resolve(q.path);
      const PacketType type = q.type;
      // The host's file-creation mask applies to the mode, as for any new folder.
      const mode_t mode = q.attrs.permissions ? (*q.attrs.permissions & 07777) : 0777;
      auto r = co_await on_sftp_lane([&]() -> Status {
        auto p = place_of(path);
        if (!p) return fail(std::move(p.error()));
        if (type == kMkdir) return sys_status(::mkdirat(p->dir.get(), p->name.c_str(), mode));
        return sys_status(::unlinkat(p->dir.get(), p->name.c_str(), type == kRmdir ? AT_REMOVEDIR : 0));
      });
      co_return done(id, r);
    }
    case kRealpath: {
      const std::string path = resolve(q.path);
      auto canon = co_await on_sftp_lane([&] { return canonical_path(path); });
      if (!canon) co_return failure(id, canon.error());
      co_return encode_names(id, {dummy_entry(utf8_lossy(*canon))});
    }
    case kRename: {
      // A plain rename replaces nothing; a client that wants to replace asks for posix-rename.
      const std::string from = resolve(q.path), to = resolve(q.path2);
      auto r = co_await on_sftp_lane([&] { return with_places(from, to, rename_no_replace); });
      co_return done(id, r);
    }
    case kReadlink: {
      const std::string path = resolve(q.path);
      auto target = co_await on_sftp_lane([&]() -> Result<std::string> {
        auto p = place_of(path);
        if (!p) return fail(std::move(p.error()));
        std::string buf(PATH_MAX, '\0');
        ssize_t n = ::readlinkat(p->dir.get(), p->name.c_str(), buf.data(), buf.size());
        if (n < 0) return fail_errno(errno);
        buf.resize(std::size_t(n));
        return buf;
      });
      if (!target) co_return failure(id, target.error());
      co_return encode_names(id, {dummy_entry(utf8_lossy(*target))});
    }
    case kSymlink: {
      const std::string contents = q.path, where = resolve(q.path2);
      auto r = co_await on_sftp_lane([&]() -> Status {
        if (contents.find('\0') != std::string::npos) return fail_errno(EINVAL);
        auto p = place_of(where);
        if (!p) return fail(std::move(p.error()));
        return sys_status(::symlinkat(contents.c_str(), p->dir.get(), p->name.c_str()));
      });
      co_return done(id, r);
    }
    case kExtended:
      co_return co_await extended(q);
    default:
      co_return encode_status(0, kBadMessage, default_status_text(kBadMessage));
  }
}

Task<void> sftp_session(std::shared_ptr<HostChannel> channel, std::string base) {
  HostSftp server(std::move(base));
  PacketFramer framer;
  std::vector<char> buf(64u << 10);
  for (;;) {
    while (auto body = framer.next()) {
      if (!co_await channel->write(co_await server.handle(*body))) break;
    }
    if (framer.oversize()) {
      // The stream's framing cannot be trusted after a length beyond the limit.
      co_await channel->write(encode_status(0, kBadMessage, default_status_text(kBadMessage)));
      break;
    }
    std::size_t n = co_await channel->read(std::span(buf.data(), std::min(buf.size(), framer.wanted() + 65536)));
    if (n == 0) {
      // The client's end of input ends the session: exit status 0 first, then
      // the open handles go.
      if (!channel->gone()) channel->send_exit_status(0);
      break;
    }
    framer.feed(std::string_view(buf.data(), n));
  }
  channel->close();
}

bool is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string resolve_sftp_path(std::string_view base, std::string_view path) {
  if (path.empty() || path == ".") return std::string(base);
  if (path.front() == '/') return std::string(path);
  std::string joined(base);
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += path;
  return joined;
}

void start_host_sftp(std::shared_ptr<HostChannel> channel, std::string cwd, std::optional<std::string> rejected_cwd,
                     std::string vm_name) {
  if (rejected_cwd)
    app_log("WARN", "hostx",
            vm_name + "：本机执行 sftp：虚拟机传来的宿主工作目录不存在（" + utf8_lossy(*rejected_cwd) +
                "），相对路径按 " + utf8_lossy(cwd) + " 算");
  std::string base = is_directory(cwd) ? cwd : home_dir();
  app_log("INFO", "hostx", "本机执行 sftp（scp / 挂载）开始，相对路径从 " + utf8_lossy(base) + " 算");
  auto ex = channel->executor();
  asio::co_spawn(ex, sftp_session(std::move(channel), std::move(base)), [](std::exception_ptr ep) {
    if (ep) report_panic("hostx sftp", ep);
  });
}

}  // namespace velto
