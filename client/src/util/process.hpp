// Child processes: a one-shot runner that collects output, and an owned handle for
// long-running children.
//
// Programs are started directly (no shell). Arguments can be marked secret: every
// text this module produces (describe(), start errors, the captured standard error)
// shows "[已隐藏]" in their place, and values registered with register_secret() are
// masked in captured standard error as well. A Child kills and reaps its process
// when it is destroyed, so no child outlives the handle that owns it; an ended
// child is reaped only then, which keeps its id (and its group's) from being reused
// while the handle may still signal it.
//
// run_process() may be called from any task concurrently. A Child is owned by one
// task at a time; wait() and kill() must not race with its destruction.
#pragma once

#include <sys/types.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

struct Arg {
  Arg(std::string t) : text(std::move(t)) {}
  Arg(const char* t) : text(t) {}
  Arg(std::string t, bool s) : text(std::move(t)), secret(s) {}
  std::string text;
  bool secret = false;
};
inline Arg secret_arg(std::string text) { return Arg(std::move(text), true); }

enum class Stdio { Null, Pipe, Inherit };

struct ProcessSpec {
  std::string program;  // a path, or a name looked up in PATH
  std::vector<Arg> args;
  std::optional<std::string> cwd;
  // Changes to the inherited environment: a value sets the variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // For run_process: text written to standard input, which is then closed. Without
  // it standard input is /dev/null. For Child::spawn: Pipe gives a writable stdin.
  std::optional<std::string> input;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
  bool own_process_group = false;  // kill() then signals the whole group
};

struct ExitStatus {
  int code = -1;   // exit code, or -1 when ended by a signal
  int signal = 0;  // terminating signal, or 0
  bool success() const { return signal == 0 && code == 0; }
  std::string describe() const;  // "exit status 3" / "killed by signal 9"
};

struct ProcessOutput {
  ExitStatus status;
  std::string out;  // as produced
  std::string err;  // with secret arguments and registered secrets masked
};

// "program arg arg ..." with secret arguments masked; for logs and error texts.
std::string describe(const ProcessSpec& spec);

// Masks the values of the process's secret arguments and every registered secret.
std::string mask_for(const ProcessSpec& spec, std::string_view text);

// Starts the program, feeds `input`, collects both outputs to end of file and waits
// for the exit. Fails only when the process cannot be started or waited for.
Task<Result<ProcessOutput>> run_process(ProcessSpec spec);

class Child {
 public:
  using Pipe = asio::posix::stream_descriptor;

  static Result<Child> spawn(ProcessSpec spec);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // kills (SIGKILL) and reaps a child that is still running

  pid_t pid() const;
  bool running() const;
  // Pipes exist only for the streams asked as Stdio::Pipe.
  Pipe* stdin_pipe();
  Pipe* stdout_pipe();
  Pipe* stderr_pipe();
  void close_stdin();
  // Hands the standard-error pipe to the caller, for a reader that may outlive
  // the handle; none when there is no such pipe or it was taken already.
  std::optional<Pipe> take_stderr();

  // The exit status when the child has ended, without waiting.
  std::optional<ExitStatus> try_wait();
  // Waits for the exit without blocking a runtime thread; later calls return the
  // same status at once.
  Task<ExitStatus> wait();
  // Sends a signal. With own_process_group it goes to the group, also after the
  // child itself has ended (to members still in it); otherwise it is a no-op once
  // the child has ended.
  void kill(int sig);
  // SIGTERM, then SIGKILL when it has not ended after `grace`.
  Task<ExitStatus> terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

  const ProcessSpec& spec() const;

 private:
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Waits for the child in a task of its own, for a program that is started and not
// waited for (an opener, the updater script). `name` appears in the log if the task fails.
void reap_in_background(std::string name, Child child);

}  // namespace velto
