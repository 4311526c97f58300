// The host SFTP server: serves SFTP version 3 on a host-exec session channel so
// that the VM's sftp, scp and sshfs reach this machine's files, with OpenSSH's
// extensions for a replacing rename, hard links, file system figures, fsync and the
// server's limits, so that a mount behaves like a disk.
//
// A session is one task on the connection's strand. It keeps reading requests while
// earlier ones are at work, so that the many a client keeps in flight are served
// side by side, and answers each when it is done: replies may leave in another order
// than their requests, as the protocol allows, but a request never overtakes one
// whose effect it could see. Small file system work is done at once on the strand;
// reads that must wait for the disk, larger writes, listings and fsync run on the
// blocking pool, in a share of its threads that all sessions together keep to. Nothing
// waits on what a path names: only regular files and folders are opened, without
// blocking. A session holds at most 256 handles, and all sessions together a
// quarter of the process's descriptors; an open beyond either fails. Paths are
// taken exactly as the client sent them, and an operation on a path's last
// component acts through a descriptor of the parent folder opened once, so a link
// swapped in between is not followed by surprise.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hostlink/hostexec/session.hpp"

namespace velto {

// Starts the SFTP session on `channel` as a task of its own and returns at once.
void start_host_sftp(std::shared_ptr<HostChannel> channel, std::string cwd, std::optional<std::string> rejected_cwd,
                     std::string vm_name);

// The host path of a request path: "" and "." are `base`; an absolute path is taken
// as it is; anything else is joined to `base`. "." and ".." stay for the file system
// to resolve, after the symbolic links before them, as it does for any program.
std::string resolve_sftp_path(std::string_view base, std::string_view path);

}  // namespace velto
