#include "util/fd.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velto {

Result<UniqueFd> UniqueFd::open(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return fail_errno(errno);
  return UniqueFd(fd);
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::close() {
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return fail_errno(errno);
  return {};
}

Status write_all(int fd, std::string_view data, std::optional<std::uint64_t> offset) {
  while (!data.empty()) {
    ssize_t n = offset ? ::pwrite(fd, data.data(), data.size(), off_t(*offset)) : ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    data.remove_prefix(std::size_t(n));
    if (offset) *offset += std::uint64_t(n);
  }
  return {};
}

Result<std::size_t> read_at(int fd, char* buf, std::size_t n, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, off_t(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (r == 0) break;
    got += std::size_t(r);
  }
  return got;
}

std::uint64_t raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  // Child processes inherit the limit, and some of them walk every possible
  // descriptor, so a hard limit in the millions is not taken in full. One the
  // kernel does not grant (unlimited on macOS, above its per-process ceiling) is
  // approached by halving the distance.
  constexpr rlim_t kEnough = 65536;
  for (rlim_t want = std::min(lim.rlim_max, kEnough); want > lim.rlim_cur;
       want = lim.rlim_cur + (want - lim.rlim_cur) / 2) {
    rlimit raised{want, lim.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return std::uint64_t(want);
  }
  return std::uint64_t(lim.rlim_cur);
}

std::uint64_t descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  return std::uint64_t(lim.rlim_cur);
}

}  // namespace velto
