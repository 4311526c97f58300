// The chat's connection into a VM, shared with the fusion windows: the VM user's
// login, one authenticated SSH session over the hypervisor's NAT forward (the host
// link's session, so the VM's pinned host key is checked before the password goes
// out), and one command run on a channel of its own. All functions are tasks that
// may run concurrently; a VmSsh carries any number of commands at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hostlink/hostx/vm_ssh.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

struct VmLogin {
  std::string name;
  std::string machine;
  std::string password;  // empty when the VM has no usable credential; never logged or shown
  std::string share_dir;
  std::uint16_t ssh_port = 0;
};

struct ExecOutcome {
  std::uint32_t code = 255;  // 255 when the VM sent no exit status
  std::string output;        // standard output and error in arrival order, lossy UTF-8, untrimmed
};

// The VM's record from state.json and its user's password ("找不到这台虚拟机" when
// there is no such VM).
Task<Result<VmLogin>> vm_login_password(std::string vm);

// Connects and logs in as vmuser: "连接虚拟机超时" when the handshake or the login
// takes more than 10 s each, "连不上虚拟机：<cause>" when the connection or the
// handshake fails, "虚拟机没让登录，可能刚开机还没准备好，请稍后再试" when the password is
// refused; a changed host key is refused with the host link's words.
Task<Result<std::shared_ptr<VmSsh>>> connect_vm(std::string vm, std::uint16_t ssh_port, std::string password);

// Runs one shell command; `limit` covers sending `stdin_bytes` too.
Task<Result<ExecOutcome>> exec_in_vm(VmSsh& session, std::string command, std::optional<std::string> stdin_bytes,
                                     Duration limit);

// The last `n` lines of `text` that hold more than white space, joined by line feeds
// (a carriage return before a line feed belongs to the line break).
std::string tail_lines(std::string_view text, std::size_t n);

}  // namespace velto
