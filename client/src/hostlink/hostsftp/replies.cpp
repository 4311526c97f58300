/*
 * Turns what the host reports into values that the session encodes as SFTP replies. A stat result
 * becomes Attrs, and a name with its Attrs becomes a NameEntry whose long name is built here.
 * Status codes get their default text, while an Error gets a code and a message of its own. No
 * state is kept between calls.
 */
#include "hostlink/hostsftp/replies.hpp"

#include <ctime>

#include "util/log.hpp"

namespace velto::sftp {

Attrs attrs_from_stat(const struct stat& st) {
  Attrs a;
  a.size = std::uint64_t(st.st_size);
  a.uid = st.st_uid;
  a.gid = st.st_gid;
  // The two masks keep the rwx, set-id and sticky bits and the file type: a regular file with mode
  // 0644 gives 0100644.
  a.permissions = std::uint32_t((st.st_mode & 07777) | (st.st_mode & S_IFMT));
  // Times modulo 2^32: a time before 1970 wraps around.
  a.atime = std::uint32_t(std::int64_t(st.st_atim.tv_sec));
  a.mtime = std::uint32_t(std::int64_t(st.st_mtim.tv_sec));
  return a;
}

// 040777 is the folder type bit plus rwx for everyone.
Attrs dummy_attrs() { return Attrs{.size = 0, .uid = 0, .gid = 0, .permissions = 040777, .atime = 0, .mtime = 0}; }

NameEntry dummy_entry(std::string name) { return NameEntry{std::move(name), std::string(), dummy_attrs()}; }

std::string long_name(std::string_view name, const std::optional<Attrs>& attrs) {
  // Missing attributes and missing permissions end up alike: the mode column is then ten dashes.
  const std::optional<std::uint32_t> perm = attrs ? attrs->permissions : std::nullopt;
  std::string out;
  // Only a folder shows "d": with real type bits a socket (0o140000) shares the folder's bit.
  out += perm && (*perm & S_IFMT) == S_IFDIR ? 'd' : '-';
  static constexpr char kRwx[] = "rwxrwxrwx";
  // The mask moves from the owner's read bit (0400) down to the others' execute bit (0001), so
  // 0640 gives "rw-r-----". Set-id and sticky bits are not shown.
  for (int i = 0; i < 9; ++i) out += perm && (*perm & (0400u >> i)) ? kRwx[i] : '-';
  auto num = [](std::optional<std::uint64_t> v) { return std::to_string(v.value_or(0)); };
  out += " 0 ";
  out += num(attrs ? attrs->uid : std::nullopt) + " ";
  out += num(attrs ? attrs->gid : std::nullopt) + " ";
  out += num(attrs ? attrs->size : std::nullopt) + " ";
  // The date in English whatever the process's locale: the long name is read by programs.
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Without a time the date reads "Jan 01 1970 00:00".
  std::time_t t = std::time_t(attrs && attrs->mtime ? *attrs->mtime : 0);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char date[32];
  std::snprintf(date, sizeof date, "%s %02d %04d %02d:%02d", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min);
  out += date;
  out += ' ';
  out += name;
  return out;
}

NameEntry listing_entry(std::string name, std::optional<Attrs> attrs) {
  // Built before the return statement, which moves both `name` and `attrs` away.
  std::string ln = long_name(name, attrs);
  return NameEntry{std::move(name), std::move(ln), std::move(attrs)};
}

std::string_view default_status_text(std::uint32_t code) {
  switch (code) {
    case kOk:
      return "Ok";
    case kEof:
      return "Eof";
    case kNoSuchFile:
      return "No such file";
    case kPermissionDenied:
      return "Permission denied";
    case kBadMessage:
      return "Bad message";
    case kNoConnection:
      return "No connection";
    case kConnectionLost:
      return "Connection lost";
    case kOpUnsupported:
      return "Operation unsupported";
    // kFailure has no case of its own and lands here with the unknown codes.
    default:
      return "Failure";
  }
}

std::vector<std::uint64_t> statvfs_numbers(const struct statvfs& v) {
  // Other mount flags are dropped: a read-only, noexec mount gives 1.
  const std::uint64_t flags = ((v.f_flag & ST_RDONLY) ? 1 : 0) | ((v.f_flag & ST_NOSUID) ? 2 : 0);
  return {v.f_bsize, v.f_frsize, v.f_blocks, v.f_bfree, v.f_bavail, v.f_files,
          v.f_ffree, v.f_favail, v.f_fsid,   flags,     v.f_namemax};
}

StatusReply status_of(std::uint32_t code) { return StatusReply{code, std::string(default_status_text(code))}; }

StatusReply sftp_log_error(const Error& failure) {
  StatusReply s;
  const std::error_code sys = failure.system_code();
  if (sys) {
    // Errors such as ENOSPC or EEXIST become kFailure, so only the message tells them apart.
    const int n = sys.value();
    // A component that is no folder means the path names nothing, as for a missing one.
    s.code = (n == ENOENT || n == ENOTDIR) ? kNoSuchFile : (n == EACCES || n == EPERM) ? kPermissionDenied : kFailure;
    s.message = sys.message() + " (os error " + std::to_string(n) + ")";
  } else {
    s.code = kFailure;
    s.message = failure.full_text();
  }
  // ENOTDIR stays out of the log too, as it shares the code of a missing file.
  if (s.code != kNoSuchFile) app_log("WARN", "hostx", "本机执行 sftp：宿主上的文件操作失败：" + s.message);
  return s;
}

}  // namespace velto::sftp
