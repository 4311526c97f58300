// Host-side fetch: a VM asks this machine to download a file into its shared
// folder ("velto-fetch <URL> <sha256> <size>" on a host-exec channel), because the
// VM's own network may be slow. Only files below the coding assistant's release
// address are fetched, and only into the folder ".velto-dl" of the shared folder,
// which the VM can write too: it is opened without following links and every
// file in it is created or replaced there, never through a name the VM chose.
//
// host_fetch runs on the connection's strand like every channel request (see
// hostexec/session.hpp); the download itself runs on a strand of its own and its
// reads and writes on the blocking pool. The other functions are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "hostlink/hostexec/context.hpp"
#include "hostlink/hostexec/session.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

// The coding assistant's release address, ending in "/": the only place a fetch
// may download from (a build setting). The VM fetches from it on its own after every
// set-up, so test builds take only VELTO_TEST_CLAUDE_RELEASE_BASE, and without it ""
// (no fetch is allowed, the VM's scripts download nothing).
std::string claude_release_base();
// Where the VM image keeps the vendor's release-signing key (ASCII armour; a build
// setting; test builds take VELTO_TEST_CLAUDE_RELEASE_KEY).
std::string claude_release_key_path();

inline constexpr std::uint64_t kFetchMaxSize = 1ull << 30;

struct FetchRequest {
  std::string url;
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t size = 0;
};

// The request line read and checked against `prefix`, or the refusal's text.
Result<FetchRequest> parse_fetch_request(std::string_view request, std::string_view prefix);

// Progress of a download as the line the VM reads ("<done> / <total> MB\n").
using FetchProgress = std::function<void(std::string line)>;

// Downloads the request's file into <share_dir>/.velto-dl/<sha256>, reusing a file
// already there with the right size and digest. `stop` ends it without a result
// the caller will use. Returns whether the file was reused.
Task<Result<bool>> fetch_into_share(FetchRequest req, std::string share_dir, FetchProgress progress,
                                    std::shared_ptr<std::atomic<bool>> stop);

// Handles one fetch request to its end: progress and failures on standard error,
// exit status 0 when the file is in place and 1 otherwise, then the close.
Task<void> host_fetch(std::shared_ptr<HostChannel> channel, HostExecContext ctx, std::string request);

}  // namespace velto
