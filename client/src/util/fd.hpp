// Owned file descriptors, complete writes and the process's descriptor limit.
//
// A UniqueFd closes the descriptor it holds when it is destroyed or given another
// one; close() closes at once and reports a failed close, which for a written file
// can be the first report of a failed write. A UniqueFd is owned by one thread at a
// time; write_all may be called from any thread on any descriptor.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace velto {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // open(2) with O_CLOEXEC added; the system's error when it fails.
  static Result<UniqueFd> open(const std::filesystem::path& path, int flags, mode_t mode = 0666);

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and takes `fd`.
  void reset(int fd = -1);
  // Closes now; the error of a failed close.
  Status close();

 private:
  int fd_ = -1;
};

// Writes all of `data`, retrying short and interrupted writes: at the file position
// (or the end, for a file opened to append), or at `offset` when one is given.
Status write_all(int fd, std::string_view data, std::optional<std::uint64_t> offset = std::nullopt);

// Reads up to `n` bytes at `offset` into `buf`, retrying short and interrupted reads;
// the count read is below `n` only at the end of the file.
Result<std::size_t> read_at(int fd, char* buf, std::size_t n, std::uint64_t offset);

// Raises the soft limit of open descriptors towards the hard limit (at most to
// 65,536), as far as the system allows: a shell's default (256 on macOS, 1,024 here) is far below what
// forwarders that each take a thousand connections, with an upstream for each,
// need. Called once at start-up, before any thread runs. Returns the soft limit in
// force afterwards.
std::uint64_t raise_descriptor_limit();

// The soft limit of open descriptors in force now.
std::uint64_t descriptor_limit();

}  // namespace velto
