// Host command execution: the session channel task that waits for what a channel
// is for, and the run of a command, script or shell through the user's login shell
// with its output, exit status and signals carried over the channel.
//
// Runs on the connection's strand (see session.hpp). The process is owned by the
// request: when the VM goes away its whole process group is ended.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "hostlink/hostexec/context.hpp"
#include "hostlink/hostexec/session.hpp"
#include "util/process.hpp"
#include "util/runtime.hpp"

namespace velto {

// Serves one session channel: collects VELTO_HOST_CWD, then hands the channel to
// the first exec, shell or "sftp" subsystem request.
Task<void> host_channel_task(std::shared_ptr<HostChannel> channel, HostExecContext ctx);

// Handles one exec request (a command text) or shell request (none) to its end.
Task<void> run_host_exec_request(std::shared_ptr<HostChannel> channel, HostExecContext ctx,
                                 std::optional<std::string> command);

// SHELL when it is an absolute path naming an existing regular file, else /bin/zsh.
std::string login_shell();

// The process: `program` in `cwd` (the home folder when that is no directory now),
// the inherited environment with VELTO_HOSTX=1, three pipes, a group of its own.
ProcessSpec host_exec_env(std::string program, const std::string& cwd);

// SIGTERM to the group, 0.3 s, SIGKILL to the group (and to the process itself
// when it is still not reaped). Signals to a group that is gone are ignored.
Task<void> terminate_child_group(Child& child);

}  // namespace velto
