// The data directory, its fixed paths, and the small file and text helpers that
// every area shares: folder creation, whole-file reads, the atomic writer used for
// every persisted JSON file and file digests. The text helpers (take_chars,
// replace_char, ...) live in util/text.hpp, included here.
//
// Path helpers only compute paths; nothing is created on disk until a writer asks.
// Everything here may be called from any thread; the *_async and digest functions
// do their blocking work on the runtime's blocking pool, never on a runtime thread.
#pragma once

#include <openssl/types.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/fd.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"  // take_chars, replace_char and the other text helpers

namespace velto {

namespace fs = std::filesystem;

// VELTO_DATA_DIR when set and not empty (read at every call, taken as given);
// otherwise the platform's application-support folder joined with "VELTO",
// worked out once per process.
fs::path data_dir();
// The platform's folder alone, as data_dir() gives it without VELTO_DATA_DIR.
fs::path default_data_dir();
fs::path state_path();  // <data>/state.json
fs::path diag_dir();    // <data>/diag

// Whether `path` is `root` or lies below it, compared component by component as
// written (no normalising, no links followed).
bool path_within(const fs::path& path, const fs::path& root);

// Creates the folder and its missing parents (0777 before the umask). An existing
// folder is no error; anything else, a file in the way included, is the I/O error.
Status ensure_dir(const fs::path& dir);
Task<Status> ensure_dir_async(fs::path dir);

// The most the client reads of one of its own small files (state, settings,
// records, part maps): a larger file is refused whole, never read in part.
inline constexpr std::uint64_t kOwnFileMaxBytes = std::uint64_t(16) << 20;

// How an open treats a final symbolic link. The client's own folders hold no links
// it made, so one found there is refused: followed, it could make a read take a
// device or a write land outside the folder. Resources of the bundle and files a
// user names may be links.
enum class Links { Refuse, Follow };

// open(2) (O_CLOEXEC added) that hands back only regular files: a FIFO, socket,
// device or folder is refused without blocking on it, and with Links::Refuse so is
// a final symbolic link. Such refusals are I/O errors whose text names the file;
// is_unusable_file() tells them from a missing file or a failing disk.
Result<UniqueFd> open_regular(const fs::path& file, int flags, mode_t mode = 0666, Links links = Links::Refuse);

// Removes whatever is at `file` (a link itself, never its target) and creates an
// empty regular file there exclusively, opened with `flags` (O_CREAT | O_EXCL added).
Result<UniqueFd> create_fresh(const fs::path& file, int flags, mode_t mode = 0666);

// Reads a whole regular file of at most `max_bytes` bytes, opened as open_regular
// does; a larger file is an I/O error that names the file and the limit.
Result<std::string> read_file(const fs::path& file, std::uint64_t max_bytes = kOwnFileMaxBytes,
                              Links links = Links::Refuse);
Task<Result<std::string>> read_file_async(fs::path file, std::uint64_t max_bytes = kOwnFileMaxBytes);

// True for the refusals above: the path holds a link, a non-regular file or a file
// over the limit, so it exists but is not one to read.
bool is_unusable_file(const Error& e);

// Whether a process with this id exists (this process included); false for an id
// that can be no process. Records that name their writer's process use it to tell
// a writer that was killed from one still at work.
bool process_running(std::int64_t pid);

// Removes the temporary files that write_file_atomic leaves when its process is
// killed midway, in `dir` and its folders down to a few levels (links not
// followed). Temporaries of processes that still run are left alone. Blocking.
void remove_stale_temporaries(const fs::path& dir);

// Moves a file that cannot be used out of the way, as `<name>.bad-<Unix seconds>`
// (with "-<n>" added when that name is taken), so that no later save overwrites
// it; the new path, or none when it could not be moved. Blocking.
std::optional<fs::path> set_aside_bad_file(const fs::path& file);

// Replaces `file` with exactly `content`: writes a temporary file in the same
// folder, flushes it to disk, renames it over `file` and flushes the folder, so a
// crash leaves either the old or the new content, never a mix. The folder must
// exist. A replaced file keeps its permission bits; a new one gets 0666 before
// the umask.
Status write_file_atomic(const fs::path& file, std::string_view content);

// Shows the item selected in a file-manager window ("open -R <absolute path>").
// Does not wait for the tool; fails only when it cannot be started.
Status reveal_in_finder(const fs::path& item);

// Hands a web address or a file to the system ("open <target>"): the page's links,
// payment pages, download pages and folders. Only http(s) URLs with a host and
// absolute paths are passed on, so a text from outside can never reach the tool as
// an option; anything else fails without starting it. Does not wait for the tool.
Status open_path(std::string_view target);
bool openable_target(std::string_view target);

// Shows the folder `dir` in the desktop's file manager: `open <dir>` on the Mac,
// `xdg-open <dir>` on Linux, the path as one argument. Fails without starting the
// tool unless `dir` is an absolute path of an existing folder (a link to one will do).
// Does not wait for the tool.
Status show_folder(const fs::path& dir);

// A SHA-256 digest fed from file ranges, for digests that follow a file while it is
// being written. Blocking; one instance is not for concurrent use.
class Sha256 {
 public:
  Sha256();
  // Adds up to `length` bytes of the open file `fd` from `offset`, in 1 MiB reads,
  // stopping early at the end of the file. Returns the number of bytes added.
  Result<std::uint64_t> add_file_range(int fd, std::uint64_t offset, std::uint64_t length);
  // Adds bytes in memory.
  Status add(std::string_view bytes);
  // The digest of everything added, as 64 lower-case hex digits. Ends the digest.
  Result<std::string> finish();

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
  std::vector<unsigned char> buf_;
};

// SHA-256 of the file's bytes as 64 lower-case hex digits, read in 1 MiB chunks on
// the blocking pool; memory use stays at one buffer whatever the file size.
Task<Result<std::string>> sha256_file(fs::path file);

// True for a write that failed because the disk (or the user's quota) is full.
bool is_disk_full(const Error& e);

// Counts records that a full disk kept from being written (log lines, queued
// events), so that the first write that works again can say how many were lost,
// once. Thread-safe.
class FullDiskLosses {
 public:
  // Notes one write's outcome: a failure for want of space counts `records` as
  // lost. After a success, the number lost before it, reported once; 0 otherwise.
  std::uint64_t note(const Status& written, std::uint64_t records = 1);

 private:
  std::atomic<std::uint64_t> lost_{0};
};

// A random value from OpenSSL's generator, for names no other writer picks.
std::uint64_t random_u64();

// SHA-256 of bytes in memory as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace velto
