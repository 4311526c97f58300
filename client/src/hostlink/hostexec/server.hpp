// The host-exec SSH server: serves one connection from a VM program (its hostx
// command, ssh through the link's aliases, scp, sftp, sshfs) on a connected
// stream socket until the SSH session ends.
//
// A connection has to log in within the grace of the server's login gate, and
// makes room for a newer one when too many wait for their login (LoginGate).
// Only the run's client key may log in; session channels become channel tasks
// (commands, scripts, shells, SFTP); port forwarding and agent forwarding are
// refused. serve_host_exec runs on the executor it is started on, which must be
// a strand (spawn_task gives each task its own): every libssh call of the
// connection is made there.
#pragma once

#include <memory>

#include "hostlink/hostexec/context.hpp"
#include "util/fd.hpp"
#include "util/runtime.hpp"

namespace velto {

// Runs the SSH server on `socket` until the session ends; the socket is closed then.
// Returns after every session channel task of the connection has ended.
Task<void> serve_host_exec(HostExecContext ctx, std::shared_ptr<const HostExecServerConfig> config, UniqueFd socket);

}  // namespace velto
