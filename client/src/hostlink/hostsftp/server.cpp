#include "hostlink/hostsftp/server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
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
using namespace asio::experimental::awaitable_operators;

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
// Requests of one session at work on the pool at once, and replies waiting for the
// peer's window: beyond either, no further request is read, so a client that sends
// without reading is held back by the channel's window.
constexpr std::size_t kMaxInFlight = 64;
constexpr std::size_t kMaxOutbox = 4u << 20;
// Writes to a file on a local disk are made at once on the strand, as the cache
// takes them without waiting for the disk; a file whose write took longer than
// kSlowWrite (the disk is holding the cache back), or one on any other file system,
// sends its writes above kInlineWrite to the blocking pool.
constexpr std::size_t kInlineWrite = 16u << 10;
// Room offered to each read of the channel: enough for what the connection takes
// from the socket in one round, so that it seldom has to be read twice.
constexpr std::size_t kReadRoom = 256u << 10;
constexpr Duration kSlowWrite = 20ms;

// The largest file offset the host knows: reads beyond it find nothing, as they
// would at the end of any disk, and writes or sizes beyond it are too large. Offsets
// come from the client as unsigned 64-bit numbers, and one above this would turn
// negative on its way to the system (where -1 means "the current position").
constexpr std::uint64_t kLargestOffset = std::uint64_t(std::numeric_limits<off_t>::max());

// How many of the bytes [begin, begin + length) lie short of the largest offset.
std::uint64_t length_within(std::uint64_t begin, std::uint64_t length) {
  return begin >= kLargestOffset ? 0 : std::min(length, kLargestOffset - begin);
}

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
  auto& lanes = process_wide<PoolLanes>().lanes;
  auto permit = lanes.try_permit();
  if (!permit) permit = co_await with_timeout(lanes.permit(), kLaneWait);
  if (!permit) co_return fail_errno(EAGAIN);
  co_return co_await on_blocking(std::move(f));
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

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

// The file lives on a local disk's file system, whose cache takes a write without
// a round trip elsewhere (not a network or user-space file system).
bool on_local_disk(int fd) {
  struct statfs fs{};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<std::uint32_t>(fs.f_type)) {
    case 0xEF53:      // ext2/3/4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0xF2F52010:  // f2fs
    case 0x01021994:  // tmpfs
    case 0x794C7630:  // overlay
      return true;
    default:
      return false;
  }
}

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
    if (*a.size > kLargestOffset) return fail_errno(EFBIG);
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

struct Folder {
  std::string path;
  std::unique_ptr<DIR, DirCloser> dir;
  HandleTicket ticket;
  bool dots_sent = false;
  bool done = false;
  std::optional<NameEntry> held{};  // read but did not fit in the last batch
};

// The next batch of a folder's listing: "." and ".." first, then the entries as the
// host gives them, each with its own attributes (none when they cannot be read).
Result<std::vector<NameEntry>> read_listing(Folder& f) {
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
}

// An open file, shared by its handle and by the requests on it still at work on the
// blocking pool: the descriptor is closed when the last of them lets go.
struct OpenFile {
  UniqueFd fd;
  HandleTicket ticket;
  bool append = false;
  // The file system answers reads from its cache without waiting; cleared when it
  // says it cannot.
  bool cached_reads = true;
  // Writes go to the cache without waiting; cleared when one had to wait.
  bool cached_writes = false;
};

using Entry = std::variant<std::shared_ptr<OpenFile>, std::shared_ptr<Folder>>;

// One SFTP session. Requests are read and started in the order they arrive; reads
// that have to wait for the disk, writes larger than a small file, listings and
// fsync run on the blocking pool while the next requests are read, and every other
// request is answered at once on the connection's strand. Replies go out in the order they are
// ready, which the protocol allows since each carries its request's id. A request
// is held back only by the requests still at work that it could see or change:
//  - a read by writes on the same file over the same bytes; a write by any request
//    on the same file over the same bytes (any at all for a file opened to append);
//  - any other request on a handle by every request at work on that handle;
//  - a request by path by every write at work, and one that cuts a file short by
//    every request at work.
// While one is held back no further request is read, so the order a client sees is
// the order it sent. Runs on the connection's strand; the pool's jobs touch only
// what they were given.
class SftpSession : public std::enable_shared_from_this<SftpSession> {
 public:
  SftpSession(std::shared_ptr<HostChannel> channel, std::string base)
      : channel_(std::move(channel)), base_(std::move(base)) {}

  Task<void> run();

 private:
  // A request at work on the pool, as far as the order of requests needs it: what
  // it works on and, for reads and writes, the bytes it covers.
  struct Flight {
    std::uint64_t seq = 0;
    const void* target = nullptr;
    std::uint64_t begin = 0, end = 0;
    bool write = false;
  };

  Task<void> read_requests();
  Task<void> write_replies();
  Task<void> watch_channel();
  Task<void> dispatch(std::string_view body);
  bool must_wait(const Request& q) const;
  // Starts the request on the pool, or answers it from the cache; false when it is
  // to be answered by answer().
  bool start_on_pool(Request& q);
  std::string answer(const Request& q);

  template <class Work, class Finish>
  void launch(Flight flight, Work work, Finish finish);
  template <class Work, class Finish>
  static Task<void> fly(std::shared_ptr<SftpSession> self, std::uint64_t seq, Work work, Finish finish);

  void reply(std::string_view packet) {
    if (peer_gone_) return;
    outbox_ += packet;
    changed_.wake();
  }
  std::string resolve(std::string_view p) const { return resolve_sftp_path(base_, p); }
  static std::string status(std::uint32_t id, std::uint32_t code) {
    return encode_status(id, code, default_status_text(code));
  }
  static std::string failure(std::uint32_t id, const Error& e) {
    auto s = sftp_log_error(e);
    return encode_status(id, s.code, s.message);
  }
  static std::string done(std::uint32_t id, const Status& s) { return s ? status(id, kOk) : failure(id, s.error()); }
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
  std::shared_ptr<OpenFile> file(const std::string& h) const {
    auto it = handles_.find(h);
    if (it == handles_.end()) return nullptr;
    auto* f = std::get_if<std::shared_ptr<OpenFile>>(&it->second);
    return f ? *f : nullptr;
  }
  std::shared_ptr<Folder> folder(const std::string& h) const {
    auto it = handles_.find(h);
    if (it == handles_.end()) return nullptr;
    auto* f = std::get_if<std::shared_ptr<Folder>>(&it->second);
    return f ? *f : nullptr;
  }
  // What a handle names, for the order of requests; null for an unknown handle.
  const void* target_of(const std::string& h) const {
    auto it = handles_.find(h);
    if (it == handles_.end()) return nullptr;
    return std::visit([](const auto& p) -> const void* { return p.get(); }, it->second);
  }

  std::string open(const Request& q);
  std::string opendir(const Request& q);
  std::string close(const Request& q);
  std::string extended(const Request& q);
  void start_read(Request& q, std::shared_ptr<OpenFile> f);

  std::shared_ptr<HostChannel> channel_;
  std::string base_;
  std::map<std::string, Entry> handles_;
  std::uint64_t next_handle_ = 0;
  std::vector<Flight> flights_;
  std::uint64_t next_flight_ = 0;
  std::string outbox_;         // replies ready, not yet handed to the channel
  bool input_done_ = false;    // no request is left to answer
  bool peer_gone_ = false;     // the channel went away: nothing more is sent
  bool end_of_input_ = false;  // the client ended its input in order
  Wakeup changed_;             // a request landed, replies went out, or the peer went
};

bool SftpSession::must_wait(const Request& q) const {
  if (flights_.size() >= kMaxInFlight || outbox_.size() >= kMaxOutbox) return true;
  if (flights_.empty()) return false;
  auto any = [&](auto pred) { return std::ranges::any_of(flights_, pred); };
  auto on = [&](const void* t) { return any([t](const Flight& f) { return f.target == t; }); };
  auto writes = [&] { return any([](const Flight& f) { return f.write; }); };
  switch (q.type) {
    case kInit:
      return false;
    case kRead:
    case kWrite: {
      const void* t = target_of(q.path);
      if (!t) return false;
      const bool write = q.type == kWrite;
      const std::uint64_t begin = q.offset;
      // Bytes past the largest offset are never touched.
      const std::uint64_t end = begin + length_within(begin, write ? q.data.size() : std::min(q.length, kMaxData));
      auto f = file(q.path);
      const bool append = write && f && f->append;
      return any([&](const Flight& x) {
        return x.target == t && (append || ((write || x.write) && x.begin < end && begin < x.end));
      });
    }
    case kClose:
    case kFstat:
    case kFsetstat:
    case kReaddir:
      return on(target_of(q.path));
    case kExtended:
      if (q.extension == kFsync || q.extension == kFstatvfs) return on(target_of(q.path));
      if (q.extension == kPosixRename || q.extension == kHardlink || q.extension == kStatvfs) return writes();
      return false;
    case kSetstat:
      return q.attrs.size ? true : writes();
    case kOpen:
      return (q.pflags & kFlagTrunc) ? true : writes();
    default:
      return writes();
  }
}

template <class Work, class Finish>
void SftpSession::launch(Flight flight, Work work, Finish finish) {
  flight.seq = ++next_flight_;
  flights_.push_back(flight);
  asio::co_spawn(channel_->executor(), fly(shared_from_this(), flight.seq, std::move(work), std::move(finish)),
                 [](std::exception_ptr ep) {
                   if (ep) report_panic("hostx sftp", ep);
                 });
}

template <class Work, class Finish>
Task<void> SftpSession::fly(std::shared_ptr<SftpSession> self, std::uint64_t seq, Work work, Finish finish) {
  // The flight lands whatever happens, so that nothing waits for it for ever.
  struct Landing {
    SftpSession& s;
    std::uint64_t seq;
    ~Landing() {
      std::erase_if(s.flights_, [this](const Flight& f) { return f.seq == seq; });
      s.changed_.wake();
    }
  } landing{*self, seq};
  auto result = co_await on_sftp_lane(std::move(work));
  self->reply(finish(std::move(result)));
}

void SftpSession::start_read(Request& q, std::shared_ptr<OpenFile> f) {
  const int fd = f->fd.get();
  // Nothing lies at or past the largest offset.
  std::string buf(length_within(q.offset, std::min(q.length, kMaxData)), '\0');
  std::size_t have = 0;
  // What the cache holds is read at once; only what has to come from the disk goes
  // to the pool.
  while (f->cached_reads && have < buf.size()) {
    iovec v{buf.data() + have, buf.size() - have};
    const ssize_t n = ::preadv2(fd, &v, 1, off_t(q.offset + have), RWF_NOWAIT);
    if (n > 0) {
      have += std::size_t(n);
      continue;
    }
    if (n == 0) {
      buf.resize(have);
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EOPNOTSUPP) f->cached_reads = false;
    break;  // the pool reads the rest, and gives any failure its answer
  }
  const std::uint32_t id = q.id;
  if (have == buf.size()) {
    reply(have == 0 ? status(id, kEof) : encode_data(id, buf));
    return;
  }
  const std::uint64_t at = q.offset;
  const std::size_t want = buf.size();
  launch(
      Flight{0, f.get(), at, at + want, false},
      [f, buf = std::move(buf), have, at]() mutable -> Result<std::string> {
        auto n = read_at(f->fd.get(), buf.data() + have, buf.size() - have, at + have);
        if (!n) return fail(std::move(n.error()));
        buf.resize(have + *n);
        return std::move(buf);
      },
      [id](Result<std::string> data) {
        if (!data) return failure(id, data.error());
        return data->empty() ? status(id, kEof) : encode_data(id, *data);
      });
}

bool SftpSession::start_on_pool(Request& q) {
  const std::uint32_t id = q.id;
  switch (q.type) {
    case kRead: {
      auto f = file(q.path);
      if (!f) return false;
      start_read(q, std::move(f));
      return true;
    }
    case kWrite: {
      auto f = file(q.path);
      if (!f) return false;
      // A file opened to append takes every write at its end, whatever the offset;
      // any other write must end within the largest offset.
      const std::uint64_t offset = f->append ? 0 : q.offset;
      if (offset > kLargestOffset || length_within(offset, q.data.size()) != q.data.size()) {
        reply(failure(id, Error::io_errno(EFBIG)));
        return true;
      }
      // A write to a local disk goes to the cache at once, unless the disk has made
      // this file's writes wait; otherwise only small ones do, larger ones go to the pool.
      if (f->cached_writes || q.data.size() <= kInlineWrite) {
        const auto start = std::chrono::steady_clock::now();
        reply(done(id, write_all(f->fd.get(), q.data, offset)));
        if (std::chrono::steady_clock::now() - start > kSlowWrite) f->cached_writes = false;
        return true;
      }
      const std::uint64_t at = offset;
      const std::size_t size = q.data.size();
      launch(
          Flight{0, f.get(), at, at + size, true},
          [f, data = std::string(q.data), at] { return write_all(f->fd.get(), data, at); },
          [id](Status s) { return done(id, s); });
      return true;
    }
    case kReaddir: {
      auto d = folder(q.path);
      if (!d) return false;
      if (d->done) {
        reply(status(id, kEof));
        return true;
      }
      launch(
          Flight{0, d.get()}, [d] { return read_listing(*d); },
          [id, d](Result<std::vector<NameEntry>> batch) {
            if (!batch) {
              d->done = true;
              return failure(id, batch.error());
            }
            return batch->empty() ? status(id, kEof) : encode_names(id, *batch);
          });
      return true;
    }
    case kExtended: {
      if (q.extension != kFsync) return false;
      auto f = file(q.path);
      if (!f) return false;
      launch(
          Flight{0, f.get()}, [f] { return sys_status(::fsync(f->fd.get())); }, [id](Status s) { return done(id, s); });
      return true;
    }
    default:
      return false;
  }
}

std::string SftpSession::open(const Request& q) {
  const std::uint32_t f = q.pflags;
  const bool write = f & (kFlagWrite | kFlagAppend);
  const bool read = (f & kFlagRead) || !write;
  const bool excl = (f & kFlagCreat) && (f & kFlagExcl);
  // Exclusive creation ignores TRUNC; otherwise truncating needs WRITE and excludes APPEND.
  if ((f & kFlagTrunc) && !excl && (!write || (f & kFlagAppend))) return failure(q.id, Error::io_errno(EINVAL));
  int flags = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  if (f & kFlagAppend) flags |= O_APPEND;
  if (excl)
    flags |= O_CREAT | O_EXCL;
  else if (f & kFlagCreat)
    flags |= O_CREAT;
  if ((f & kFlagTrunc) && !excl) flags |= O_TRUNC;
  const mode_t mode = q.attrs.permissions ? (*q.attrs.permissions & 07777) : 0666;
  auto ticket = take_handle();
  if (!ticket) return encode_status(q.id, kFailure, kTooManyHandles);
  auto fd = open_plain(resolve(q.path), flags, mode);
  if (!fd) return failure(q.id, fd.error());
  auto entry = std::make_shared<OpenFile>(OpenFile{std::move(*fd), std::move(*ticket), (f & kFlagAppend) != 0});
  if (write) entry->cached_writes = on_local_disk(entry->fd.get());
  return encode_handle(q.id, add(std::move(entry)));
}

std::string SftpSession::opendir(const Request& q) {
  auto ticket = take_handle();
  if (!ticket) return encode_status(q.id, kFailure, kTooManyHandles);
  const std::string path = resolve(q.path);
  auto fd = open_plain(path, O_RDONLY | O_DIRECTORY, 0);
  if (!fd && fd.error().system_code().value() == ENOTDIR) return encode_status(q.id, kFailure, "not a directory");
  if (!fd) return failure(q.id, fd.error());
  DIR* dir = ::fdopendir(fd->get());
  if (!dir) return failure(q.id, Error::io_errno(errno));
  fd->release();
  auto entry = std::make_shared<Folder>(Folder{path, std::unique_ptr<DIR, DirCloser>(dir), std::move(*ticket)});
  return encode_handle(q.id, add(std::move(entry)));
}

std::string SftpSession::close(const Request& q) {
  auto it = handles_.find(q.path);
  if (it == handles_.end()) return status(q.id, kNoSuchFile);
  Entry e = std::move(it->second);
  handles_.erase(it);
  // Nothing is at work on the handle any more (see must_wait), so this is the last
  // holder of the file.
  if (auto* f = std::get_if<std::shared_ptr<OpenFile>>(&e); f && f->use_count() == 1)
    return done(q.id, (*f)->fd.close());
  return status(q.id, kOk);
}

std::string SftpSession::extended(const Request& q) {
  const std::string_view x = q.extension;
  if (x == kPosixRename || x == kHardlink) {
    const bool link = x == kHardlink;
    auto r = with_places(resolve(q.path), resolve(q.path2), [&](const Place& a, const Place& b) {
      return sys_status(link ? ::linkat(a.dir.get(), a.name.c_str(), b.dir.get(), b.name.c_str(), 0)
                             : ::renameat(a.dir.get(), a.name.c_str(), b.dir.get(), b.name.c_str()));
    });
    return done(q.id, r);
  }
  if (x == kStatvfs || x == kFstatvfs) {
    struct statvfs v{};
    Status r;
    if (x == kStatvfs) {
      const std::string path = resolve(q.path);
      r = path.find('\0') != std::string::npos ? fail_errno(EINVAL) : sys_status(::statvfs(path.c_str(), &v));
    } else {
      auto f = file(q.path);
      if (!f) return status(q.id, kFailure);
      r = sys_status(::fstatvfs(f->fd.get(), &v));
    }
    return r ? encode_numbers(q.id, statvfs_numbers(v)) : failure(q.id, r.error());
  }
  if (x == kFsync) return status(q.id, kFailure);  // not a file handle
  if (x == kLimits) return encode_numbers(q.id, {kMaxPacket, kMaxData, kMaxData, kMaxHandles});
  return status(q.id, kOpUnsupported);
}

std::string SftpSession::answer(const Request& q) {
  const std::uint32_t id = q.id;
  switch (q.type) {
    case kInit:
      return encode_version();
    case kOpen:
      return open(q);
    case kClose:
      return close(q);
    case kRead:
    case kWrite:
    case kReaddir:  // the handle is unknown or of the other kind
      return status(id, kFailure);
    case kLstat:
    case kStat: {
      auto a = stat_at(resolve(q.path), q.type == kStat);
      return a ? encode_attrs(id, *a) : failure(id, a.error());
    }
    case kFstat: {
      auto f = file(q.path);
      if (!f) return status(id, kFailure);
      struct stat st{};
      auto r = sys_status(::fstat(f->fd.get(), &st));
      return r ? encode_attrs(id, attrs_from_stat(st)) : failure(id, r.error());
    }
    case kSetstat: {
      auto p = place_of(resolve(q.path));
      return done(id, p ? apply_attrs(q.attrs, -1, &*p) : Status(fail(std::move(p.error()))));
    }
    case kFsetstat: {
      auto f = file(q.path);
      if (!f) return status(id, kFailure);
      return done(id, apply_attrs(q.attrs, f->fd.get(), nullptr));
    }
    case kOpendir:
      return opendir(q);
    case kRemove:
    case kRmdir:
    case kMkdir: {
      auto p = place_of(resolve(q.path));
      if (!p) return failure(id, p.error());
      // The host's file-creation mask applies to the mode, as for any new folder.
      const mode_t mode = q.attrs.permissions ? (*q.attrs.permissions & 07777) : 0777;
      if (q.type == kMkdir) return done(id, sys_status(::mkdirat(p->dir.get(), p->name.c_str(), mode)));
      return done(id, sys_status(::unlinkat(p->dir.get(), p->name.c_str(), q.type == kRmdir ? AT_REMOVEDIR : 0)));
    }
    case kRealpath: {
      auto canon = canonical_path(resolve(q.path));
      if (!canon) return failure(id, canon.error());
      return encode_names(id, {dummy_entry(utf8_lossy(*canon))});
    }
    case kRename:
      // A plain rename replaces nothing; a client that wants to replace asks for posix-rename.
      return done(id, with_places(resolve(q.path), resolve(q.path2), rename_no_replace));
    case kReadlink: {
      auto p = place_of(resolve(q.path));
      if (!p) return failure(id, p.error());
      std::string buf(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(p->dir.get(), p->name.c_str(), buf.data(), buf.size());
      if (n < 0) return failure(id, Error::io_errno(errno));
      buf.resize(std::size_t(n));
      return encode_names(id, {dummy_entry(utf8_lossy(buf))});
    }
    case kSymlink: {
      if (q.path.find('\0') != std::string::npos) return failure(id, Error::io_errno(EINVAL));
      auto p = place_of(resolve(q.path2));
      if (!p) return failure(id, p.error());
      return done(id, sys_status(::symlinkat(q.path.c_str(), p->dir.get(), p->name.c_str())));
    }
    case kExtended:
      return extended(q);
    default:
      return encode_status(0, kBadMessage, default_status_text(kBadMessage));
  }
}

Task<void> SftpSession::dispatch(std::string_view body) {
  auto decoded = decode_request(body);
  if (!decoded) {
    reply(encode_status(0, kBadMessage, default_status_text(kBadMessage)));
    co_return;
  }
  Request& q = *decoded;
  while (!peer_gone_ && must_wait(q)) co_await changed_.wait();
  if (peer_gone_) co_return;
  if (!start_on_pool(q)) reply(answer(q));
}

Task<void> SftpSession::read_requests() {
  PacketFramer framer;
  for (;;) {
    // A body, and a write's bytes inside it, stay in the framer's buffer, which is
    // given nothing more until the request has been dispatched.
    while (auto body = framer.next()) {
      co_await dispatch(*body);
      if (peer_gone_) break;
    }
    if (peer_gone_) break;
    if (framer.oversize()) {
      // The stream's framing cannot be trusted after a length beyond the limit.
      reply(encode_status(0, kBadMessage, default_status_text(kBadMessage)));
      break;
    }
    // What the channel holds is read straight into the framer when it fits.
    const std::size_t n = co_await channel_->read(framer.space(std::max(framer.wanted(), kReadRoom)));
    if (n == 0) {
      if (channel_->gone())
        peer_gone_ = true;
      else
        end_of_input_ = true;
      break;
    }
    framer.commit(n);
  }
  // The requests still at work are answered before the session ends; a peer that
  // has gone waits for nothing.
  while (!peer_gone_ && !flights_.empty()) co_await changed_.wait();
  input_done_ = true;
  changed_.wake();
  channel_->wake();
}

// Tells the others when the channel goes, whatever they wait for.
Task<void> SftpSession::watch_channel() {
  while (!input_done_) {
    if (channel_->gone()) {
      peer_gone_ = true;
      changed_.wake();
      co_return;
    }
    co_await channel_->wait_event();
  }
}

Task<void> SftpSession::write_replies() {
  std::string batch;
  for (;;) {
    if (outbox_.empty()) {
      if (input_done_ || peer_gone_) co_return;
      co_await changed_.wait();
      continue;
    }
    batch.clear();
    std::swap(batch, outbox_);
    if (!co_await channel_->write(batch)) {
      peer_gone_ = true;
      outbox_.clear();
      changed_.wake();
      co_return;
    }
    changed_.wake();  // room in the outbox
  }
}

Task<void> SftpSession::run() {
  co_await (read_requests() && write_replies() && watch_channel());
  // The client's end of input ends the session: its replies, exit status 0, and
  // then the open handles go.
  if (end_of_input_ && !peer_gone_ && !channel_->gone()) channel_->send_exit_status(0);
  channel_->close();
}

Task<void> run_session(std::shared_ptr<SftpSession> session) { co_await session->run(); }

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
  auto session = std::make_shared<SftpSession>(std::move(channel), std::move(base));
  asio::co_spawn(ex, run_session(std::move(session)), [](std::exception_ptr ep) {
    if (ep) report_panic("hostx sftp", ep);
  });
}

}  // namespace velto
