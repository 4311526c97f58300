// SSH sessions from this machine into a VM, through the hypervisor's NAT forward on
// 127.0.0.1 to the VM's sshd: the link session that holds the reverse forward of
// the host-exec server, and the short sessions that run one script (the teardown).
// Other areas that talk SSH to a VM open their sessions with open_vm_session too
// (or open_forward_session, for sessions whose remote forwards reach this machine),
// so every session checks the VM's pinned host key before it sends the password,
// and every session has the same SSH settings: re-keying after 1 GiB or an hour,
// our order of key exchanges, host-key types, ciphers and MACs, no compression, and
// a keep-alive after 30 s without a word from the VM (three unanswered end it).
//
// Each VmSsh owns its libssh session and one thread that makes every libssh call
// of the session: it connects, runs the operations that tasks post to it, and pumps
// the forwarded connections of the link between their channels and the socket
// pairs that the host-exec server tasks serve, or between their channels and the
// sockets that a forward session's opener connected, each within its channel window
// (a connection whose reader stalls stops being read, nothing piles up). Tasks await
// the operations without blocking a runtime thread. A VmSsh may be used from any
// task; its destruction stops the thread and drops the session without a goodbye.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "hostlink/hostexec/context.hpp"
#include "util/clock.hpp"
#include "util/fd.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

// One VM as a round of its link sees it, loaded afresh from state.json.
struct LinkTarget {
  std::string id;
  std::string machine;
  std::string name;
  std::string password;  // the VM user's SSH password; empty when there is no usable credential
  std::string dir;
  std::string cmd;
  bool enabled = false;
  std::string share_dir;
  std::uint16_t ssh_port = 0;
};

// The VM's target, or nothing when state.json has no VM of that id.
Task<std::optional<LinkTarget>> hostx_vm_password(std::string id);

// The VM user's SSH password, worked out from the VM's credential in the keychain;
// empty when there is no usable credential.
Task<std::string> vm_login_password(std::string email, std::string vm_id);

// Whether the hypervisor lists the machine as running; false when it cannot tell.
Task<bool> hostx_vm_running(std::string machine);

// How many times this client has asked the machine's guest to shut down. A link reads
// it before it connects: a stop asked for since then explains a lost session even
// when the VM is already running again by the time the loss is seen.
std::uint64_t vm_stops_asked(std::string_view machine);
void note_vm_stop_asked(std::string_view machine);

// Whether the VM is going away, or went away since `stops_before` was read: the client
// has asked its guest to shut down, or the hypervisor no longer lists it as running.
Task<bool> hostx_vm_going_down(std::string machine, std::uint64_t stops_before);

// The port the link's reverse forward is being bound to: forwarded connections to
// any other port are closed unserved.
class BoundPort {
 public:
  void set(std::uint32_t port) {
    std::lock_guard lock(mu_);
    port_ = port;
  }
  std::uint32_t get() const {
    std::lock_guard lock(mu_);
    return port_;
  }

 private:
  mutable std::mutex mu_;
  std::uint32_t port_ = 0;
};

// What the link session does with a forwarded connection to the bound port: it
// becomes one host-exec server task with a copy of the context.
struct LinkHandler {
  HostExecContext ctx;
  std::shared_ptr<const HostExecServerConfig> config;
  std::shared_ptr<BoundPort> bound_port = std::make_shared<BoundPort>();
};

// What a forward session does with a connection the VM forwards to one of the ports
// it listens on for the session. Called on the session's thread with the port the
// VM's program connected to, and must not block: nothing has the channel closed;
// otherwise the task (run on the runtime) yields the stream socket that the channel
// is bridged with, and its failure closes the channel. Each end's end of data is
// passed on to the other; the bridge ends when both ends have ended, or when either
// breaks.
using ForwardOpener = std::function<std::optional<Task<Result<UniqueFd>>>(std::uint32_t port)>;

struct ScriptResult {
  std::uint32_t exit_status = 255;  // 255 when the VM sent none
  std::string output;               // standard output and error in arrival order, lossy UTF-8
};

class VmSsh;

// A command on a channel of its own that stays open for as long as both sides like:
// the caller writes its input when it has some and ends it when it wants, and takes
// the command's output as it arrives. The session's thread moves the bytes; what the
// caller has not taken yet is held here up to a bound, beyond which the VM's window
// is left closed until the caller catches up. One task reads at a time; writes may
// come from any task. Dropping the last handle closes the channel.
class ExecChannel {
 public:
  struct Message {
    enum class Kind { Out, Err, Exit, Eof };
    Kind kind = Kind::Out;
    std::string bytes;            // Out and Err
    std::uint32_t exit_code = 0;  // Exit
  };
  struct Shared;
  ExecChannel(std::shared_ptr<VmSsh> session, std::shared_ptr<Shared> shared);
  ~ExecChannel();
  ExecChannel(const ExecChannel&) = delete;
  ExecChannel& operator=(const ExecChannel&) = delete;

  // The next message; nothing once the channel has ended (closed by either side, or
  // the session gone).
  Task<std::optional<Message>> next();
  // Done once next() has a message or the end to give, taking none: safe to cancel
  // (a timeout around next() could lose the message it took as it was cancelled).
  Task<void> wait_readable();
  // Hands `bytes` to the command's input; done when the VM's window has taken them
  // all. Fails when the channel has ended, or with "写入虚拟机里的命令超时" after `limit`.
  Task<Status> write(std::string bytes, Duration limit);
  // Ends the command's input.
  void send_eof();
  // Ends the channel; the reader sees its end.
  void close();

 private:
  std::shared_ptr<VmSsh> session_;
  std::shared_ptr<Shared> shared_;
};

class VmSsh {
 public:
  struct Impl;
  explicit VmSsh(std::unique_ptr<Impl> impl);
  ~VmSsh();
  VmSsh(const VmSsh&) = delete;
  VmSsh& operator=(const VmSsh&) = delete;

  // "bash -s" with `script` as its input: the output and exit status, within 30 s
  // from the end of the script's input ("在虚拟机里配置超时" after that).
  Task<Result<ScriptResult>> run_script(std::string script);
  // Runs `command` on a channel of its own with `input` (when given) as its standard
  // input, then its end: output and error output in arrival order and the exit
  // status. `limit` covers the whole call, the input included ("虚拟机里的命令超时
  // （<command>）" after it); output beyond 64 MiB ends the call with an error.
  Task<Result<ScriptResult>> exec(std::string command, std::optional<std::string> input,
                                  std::chrono::steady_clock::duration limit);
  // Starts `command` on a channel of its own and leaves it open (see ExecChannel).
  // `limit` covers opening the channel and starting the command ("虚拟机里的命令超时
  // （<command>）" after it).
  Task<Result<std::shared_ptr<ExecChannel>>> open_exec(std::string command, Duration limit);
  // Opens a "direct-tcpip" channel to `host`:`port` as the VM sees them and bridges
  // it with `sock`, a connected stream socket of this machine, on the session's
  // thread: each end's end of data is passed on to the other, and the bridge ends
  // when both have ended or either breaks. Fails with the SSH layer's words when the
  // VM refuses the channel, or when it has not answered within 10 s.
  Task<Status> open_direct(std::string host, std::uint16_t port, UniqueFd sock);
  // Asks the VM to listen on 127.0.0.1:`port` and forward what connects; false when
  // refused or the session ended first.
  Task<bool> listen_forward(std::uint16_t port);
  // The same, with the reason of a refusal: the server's or the library's words.
  Task<Status> request_forward(std::uint16_t port);
  // Asks the VM to stop listening on 127.0.0.1:`port`; waits for its answer, which
  // says nothing the caller needs.
  Task<void> cancel_forward(std::uint16_t port);
  // Says goodbye (by application) and closes the connection.
  Task<void> disconnect();
  // The session has ended: closed by either side, broken, or given up after three
  // unanswered keep-alives.
  bool closed() const;

 private:
  friend class ExecChannel;
  std::unique_ptr<Impl> impl_;
};

// Connects to 127.0.0.1:`port` (at most 10 s up to the encrypted session), checks
// the server's host key against the VM's pin (pinning it the first time), and logs
// in as `user` with the password. `handler` serves the forwarded connections of a
// link session; sessions without one close any that arrive.
Task<Result<std::shared_ptr<VmSsh>>> open_vm_session(std::string vm_id, std::uint16_t port, std::string user,
                                                     std::string password, std::shared_ptr<LinkHandler> handler);

// A session whose forwarded connections `opener` serves; otherwise as open_vm_session.
Task<Result<std::shared_ptr<VmSsh>>> open_forward_session(std::string vm_id, std::uint16_t port, std::string user,
                                                          std::string password, ForwardOpener opener);

// Pins the VM's host key from a key exchange alone, without a login, unless a key is
// pinned already; a server that does not answer yet is asked again each second for
// `limit`. Lets OpenSSH on this machine reach a VM that no session has met yet.
Task<Status> learn_vm_host_key(std::string vm_id, std::uint16_t port, Duration limit);

// The link's sessions: as vmuser to the target's SSH port.
Task<Result<std::shared_ptr<VmSsh>>> open_link_session(const LinkTarget& target, std::shared_ptr<LinkHandler> handler);
Task<Result<ScriptResult>> run_vm_script(VmSsh& session, std::string script);

Error err_vm_ssh_unreachable(std::string_view ssh_error);
Error err_ssh_text(std::string_view ssh_error);
Error err_link_key(Error key_error);

}  // namespace velto
