// Host-side fetch: a VM asks this machine to download a file into its shared
// folder ("velto-fetch <URL> <sha256> <size>" on a host-exec channel).
//
// Runs on the connection's strand like every channel request (see
// hostexec/session.hpp).
#pragma once

#include <memory>
#include <string>

#include "hostexec/context.hpp"
#include "hostexec/session.hpp"
#include "util/runtime.hpp"

namespace velto {

// Handles one fetch request to its end: progress and failures on standard error,
// exit status 0 when the file is in place and 1 otherwise, then the close.
Task<void> host_fetch(std::shared_ptr<HostChannel> channel, HostExecContext ctx, std::string request);

}  // namespace velto
