// One command in a VM for the fusion windows (and the viewer's preparation inside
// the VM): run on an exec channel of its own on the launch's SSH session, with
// optional input followed by its end, output collected in arrival order and also
// handed to the caller piece by piece as it arrives, the exit status, and one
// deadline over the whole run. The VM is a peer like any other: only the last
// 8 MiB of output are kept, which holds every answer the feature reads (port line,
// last lines, the icon).
//
// Tasks may run commands on one session at the same time. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "hostlink/hostx/vm_ssh.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

inline constexpr std::size_t kVmCommandOutputKept = 8u << 20;

struct ExecResult {
  std::uint32_t code = 255;  // 255 when the VM sent no exit status
  std::string output;        // standard output and error in arrival order (the last 8 MiB), lossy UTF-8
};

// Called with each piece of output (standard output or error) as it arrives.
using OutputSink = std::function<void(std::string_view)>;

// Runs `command` through the VM user's shell. Errors: the SSH layer's words when the
// channel cannot be opened or the command started, "虚拟机里的命令超时（<command>）"
// when `deadline` passes first (the channel is then closed).
Task<Result<ExecResult>> run_vm_command(VmSsh& session, std::string command, std::optional<std::string> input,
                                        Duration deadline, OutputSink on_output = {});

// Appends `piece` to `kept`, keeping no more than the last `limit` bytes (trimmed in
// steps, so a long run stays linear).
void append_keeping_tail(std::string& kept, std::string_view piece, std::size_t limit);

// Cuts a stream of output into lines: a '\n' or a '\r' ends one, empty lines are
// skipped, an unfinished last line waits for more.
class LineCutter {
 public:
  template <class F>
  void feed(std::string_view bytes, F&& on_line) {
    for (char c : bytes) {
      if (c == '\n' || c == '\r') {
        if (!line_.empty()) on_line(std::string_view(line_));
        line_.clear();
      } else if (line_.size() < kLineMax) {
        line_ += c;
      }
    }
  }

 private:
  static constexpr std::size_t kLineMax = 64u << 10;
  std::string line_;
};

}  // namespace velto
