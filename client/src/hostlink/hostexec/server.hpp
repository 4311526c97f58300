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

// Runs the SSH server on a connected stream socket until the session ends, and
// returns after every session channel task of the connection has ended.
//
// `socket` and `libssh_copy` are two descriptors of that one socket. libssh gets
// `libssh_copy` and closes it when it likes (as soon as it reads the peer's end);
// `socket` is the one the reactor watches, and stays open until the connection is
// over, when it is closed last: its number cannot pass to a newer connection while
// this one still has it registered.
Task<void> serve_host_exec(HostExecContext ctx, std::shared_ptr<const HostExecServerConfig> config, UniqueFd socket,
                           UniqueFd libssh_copy);

// The same, making the second descriptor here: a connection for which none is left
// ends at once, with a log line.
Task<void> serve_host_exec(HostExecContext ctx, std::shared_ptr<const HostExecServerConfig> config, UniqueFd socket);

}  // namespace velto
