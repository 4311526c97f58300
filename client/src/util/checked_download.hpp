// A download of one file whose size and SHA-256 are known beforehand, kept only
// when both match: a plain GET (never resumed), the body written to a part file in
// a folder the caller has open and renamed to `<sha256>` in that folder at the end.
//
// The limits every such download keeps: 10 s to connect, 30 s without body data
// ends it as stalled, and after the first 20 s it must average 150 KB/s. Progress is
// reported at most every 5 s. The failures are the texts people see ("下载卡住了
// （30 秒没有数据）", "这台电脑下载也很慢（N KB/s）", "文件比预期的大", "下载不完整（…）",
// "校验不符", "下载服务器返回 404 Not Found", "连不上下载服务器: …", "下载中断: …").
//
// The body is handled on the blocking pool (the HTTP client's streaming callbacks),
// the stall watch on the runtime. One call owns its transfer; calls are independent.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "util/fd.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

struct CheckedFile {
  std::string url;
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t size = 0;
  bool follow_redirects = false;
};

// Creates the part file in the folder once the server answered with a 2xx status:
// the open file and its name within the folder.
using PartFileMaker = std::function<Result<std::pair<UniqueFd, std::string>>()>;

// Bytes received so far and the expected size, at most every 5 s.
using CountProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Downloads `file` into the folder `dir` (an open descriptor the caller keeps open
// for the call). On success `<dir>/<sha256>` holds the verified file, replacing
// what was there; on failure the part file is gone. `stop` ends the transfer early
// (a Cancelled error); it may be null.
Task<Status> download_checked(CheckedFile file, int dir, PartFileMaker make_part, CountProgress progress,
                              std::shared_ptr<std::atomic<bool>> stop = nullptr);

}  // namespace velto
