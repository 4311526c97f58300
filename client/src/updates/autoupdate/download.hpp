// download_file: the client's one downloader of large files (client updates, the
// VM image, the hypervisor package). Files of 32 MiB and more are fetched in
// 8 MiB ranged parts by up to six workers when the server honours ranges, anything
// else as one resumable stream; the result is checked against its SHA-256 before it
// is moved into place.
//
// Progress survives a kill: the bytes go to "<dest stem>.part" beside the
// destination, and each finished part of a parallel download is appended to the part
// map "<dest stem>.pmap", so the next call fetches only what is missing. Memory use
// does not grow with the file: bytes are written to disk as they arrive.
//
// download_file runs on the runtime; requests and writes run on the blocking pool.
// `on_progress` and `should_stop` may be called from runtime and blocking-pool
// threads, but never from two threads at once. Other functions are pure.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/http.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kDownloadPartSize = 8ull << 20;
inline constexpr std::uint64_t kDownloadParallelMin = 32ull << 20;  // smaller files use one stream
inline constexpr std::uint64_t kDownloadMaxWorkers = 6;
// The largest file taken when the caller knows no size: far above any image we ship.
inline constexpr std::uint64_t kDownloadMaxSize = 128ull << 30;

// Progress report: bytes done and the total (0 when the server declared none).
using DownloadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;
// Stop test: true asks the download to end with download_cancelled().
using DownloadStop = std::function<bool()>;

// The error of a download stopped on request ("下载已停止"). It is returned as is,
// never as the cause of another error, so callers can tell a stop from a failure:
// it is the one Cancelled error without causes (a transfer the HTTP layer ended
// carries the request's address as its outer message).
Error download_cancelled();
bool is_download_cancelled(const Error& e);

// Downloads `url` to `dest` and checks it against `expected_sha256` (hex, compared
// ignoring letter case). `expected_size` is the file's size when the caller knows it
// (0: unknown); a size the server announces that differs from it, or passes
// kDownloadMaxSize when it is unknown, ends the download before the part file grows. Returns the verified digest in
// lower case, for the caller to keep with the file and re-check right before the file is used. A `dest` that already
// has the digest is accepted without any request.
Task<Result<std::string>> download_file(std::string url, fs::path dest, std::string expected_sha256,
                                        std::uint64_t expected_size, DownloadProgress on_progress,
                                        DownloadStop should_stop);

// The refusal of a file size a server announces (see download_file), of kind Parse;
// none when the size is acceptable.
std::optional<Error> announced_size_error(std::uint64_t announced, std::uint64_t expected_size);

// "image.ova" -> "image.part" and "image.pmap"; a name without extension gets one.
fs::path download_part_path(const fs::path& dest);
fs::path download_map_path(const fs::path& dest);

// The finished parts a part map lists: one flag per part. Lines are trimmed; empty
// lines, lines that are no decimal number (a leading "+" is allowed), numbers that
// overflow and numbers not below `part_count` are ignored.
std::vector<bool> parse_part_map(std::string_view text, std::uint64_t part_count);

// The total size of a "content-range" value ("bytes 0-0/12345"), or 0 when it is
// absent, unknown ("*") or malformed.
std::uint64_t content_range_total(std::string_view value);

// Equal hex digests, ignoring ASCII letter case; texts of different length differ.
bool sha256_equal(std::string_view a, std::string_view b);

// The HTTP client of large downloads: 10 s to connect, no overall time-out.
HttpClient download_client();

// One ranged GET of `length` bytes from `start` (at least one byte). Each body piece
// goes to `sink` with its position in the range; a piece that would pass the range
// ends the request, so a sink never sees more than `length` bytes. The pieces are
// added to `progress` as they arrive and taken off again when the request fails.
// Fails when the status is not 206, when no byte arrives for 30 s ("数据流停住"),
// when `stop` turns true ("已停止"), or when the body is short ("数据不完整").
Task<Status> fetch_range_into(const HttpClient& client, const std::string& url, std::uint64_t start,
                              std::uint64_t length, std::function<bool()> stop, std::atomic<std::uint64_t>& progress,
                              std::function<Status(std::string_view piece, std::uint64_t at)> sink);

}  // namespace velto
