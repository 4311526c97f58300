/*
 * Starts child processes, connects their standard streams to asio pipes and collects how they
 * ended. Child::spawn prepares streams, environment and arguments, then hands pid, pipes and pidfd
 * to an Impl. Waiting and signalling both go through try_reap, which notes the exit but leaves the
 * zombie in place; the Impl's destructor collects it, so the pid stays reserved while the handle
 * lives. run_process drives one child from start to end and returns its output, and
 * reap_in_background takes a child whose result nobody needs.
 */
#include "util/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <cstring>
#include <map>

#include "util/clock.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/page_text.hpp"

extern char** environ;

namespace velto {

namespace {

struct PipePair {
  UniqueFd read, write;
};

Result<PipePair> make_pipe() {
  int p[2];
  // Close-on-exec matters: a stray write end in another process would keep the reader from ever
  // seeing end of file.
  if (::pipe2(p, O_CLOEXEC) != 0) return fail_errno(errno);
  return PipePair{UniqueFd(p[0]), UniqueFd(p[1])};
}

// The map holds the values and `order` the position at which each name was first seen. An
// overridden variable keeps its place with the new value; a removed one stays in `order` and is
// skipped when the list is written out.
std::vector<std::string> build_env(const ProcessSpec& spec) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    std::string k(kv.substr(0, eq));
    // If a name occurs twice in the inherited environment, the first value wins.
    if (vars.emplace(k, std::string(kv.substr(eq + 1))).second) order.push_back(k);
  }
  for (const auto& [k, v] : spec.env) {
    if (v) {
      if (vars.insert_or_assign(k, *v).second) order.push_back(k);
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& k : order)
    if (auto it = vars.find(k); it != vars.end()) out.push_back(k + "=" + it->second);
  return out;
}

Task<std::string> read_to_end(asio::posix::stream_descriptor& pipe) {
  std::string out;
  char buf[16384];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    out.append(buf, n);
    // End of file and a read error both end the loop, and what has arrived so far is the result.
    if (ec) break;
  }
  co_return out;
}

// The data is taken by value so that the buffer outlives the write. A write error is dropped, as a
// child may close its input early; closing the pipe is what gives the child end of file.
Task<void> write_all_and_close(asio::posix::stream_descriptor& pipe, std::string data) {
  boost::system::error_code ec;
  co_await asio::async_write(pipe, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  pipe.close(ec);
}

}  // namespace

std::string ExitStatus::describe() const {
  if (signal) return "killed by signal " + std::to_string(signal);
  return "exit status " + std::to_string(code);
}

namespace {

PageText cannot_start(const ProcessSpec& spec) {
  return page_text("be.proc.cannot_start", "无法启动 {what}", {{"what", describe(spec)}});
}

}  // namespace

std::string describe(const ProcessSpec& spec) {
  std::string out = spec.program;
  for (const auto& a : spec.args) {
    out += ' ';
    out += a.secret ? std::string(kHiddenMark) : a.text;
  }
  // Secret arguments are already replaced; this pass catches the same values inside the program
  // name or a plain argument, and registered secrets.
  return mask_for(spec, out);
}

std::string mask_for(const ProcessSpec& spec, std::string_view text) {
  std::string out(text);
  for (const auto& a : spec.args) {
    // An empty text matches at every position, so the loop below would never end.
    if (!a.secret || a.text.empty()) continue;
    for (std::size_t pos = 0; (pos = out.find(a.text, pos)) != std::string::npos;) {
      out.replace(pos, a.text.size(), kHiddenMark);
      // Continues after the mark, so that a secret which is itself part of the mark is not
      // replaced again and again.
      pos += kHiddenMark.size();
    }
  }
  return mask_secrets(out);
}

// An ended child stays a zombie until its handle goes: its process id, and with it
// the id of the group it leads, cannot be given to another process meanwhile, so
// kill() may still signal what is left of the group after the leader has exited.
struct Child::Impl {
  ProcessSpec spec;
  pid_t pid = -1;
  std::optional<ExitStatus> status;
  bool collected = false;  // waited for, by us or (SIGCHLD ignored) by the system: the id is free again
  std::optional<Pipe> in, out, err;
  std::optional<Pipe> pidfd;

  ~Impl() {
    // After a failed spawn the pid is still -1, and kill(-1) would signal every process this user
    // may signal.
    if (pid <= 0 || collected) return;
    if (!status) ::kill(spec.own_process_group ? -pid : pid, SIGKILL);
    int st = 0;
    // Collects the zombie. If the exit was noted before, this returns at once; otherwise it blocks
    // until the kill above has taken effect.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }

  // Notes the exit without blocking and without collecting the zombie; true when
  // the child has ended.
  bool try_reap() {
    if (status) return true;
    siginfo_t info{};
    int r;
    // WNOWAIT leaves the zombie uncollected. With WNOHANG the call also returns 0 when nothing has
    // ended, and then si_pid stays 0, hence the zeroed struct and the pid check below.
    while ((r = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 && errno == EINTR) {
    }
    if (r == 0 && info.si_pid == pid) {
      // si_status holds the exit code or the signal number, depending on si_code: exit 3 gives {3,
      // 0}, death by SIGKILL gives {-1, 9}.
      status = info.si_code == CLD_EXITED ? ExitStatus{info.si_status, 0} : ExitStatus{-1, info.si_status};
      return true;
    }
    // There is nothing left to wait for, so the real exit code is lost and a default status stands
    // in for it.
    if (r < 0 && errno == ECHILD) {
      status = ExitStatus{};
      collected = true;
      return true;
    }
    return false;
  }
};

// The special members are defined here because Impl is an incomplete type outside this file.
Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

// These accessors need a live impl_, so they must not be called on a moved-from Child; kill()
// alone checks for that.
pid_t Child::pid() const { return impl_->pid; }
// Reports what was last noted without looking again: an ended child counts as running until
// try_wait, wait or kill has seen the exit.
bool Child::running() const { return !impl_->status; }
// The pipes live in the heap-allocated Impl, so these pointers stay valid when the Child is moved.
Child::Pipe* Child::stdin_pipe() { return impl_->in ? &*impl_->in : nullptr; }
Child::Pipe* Child::stdout_pipe() { return impl_->out ? &*impl_->out : nullptr; }
Child::Pipe* Child::stderr_pipe() { return impl_->err ? &*impl_->err : nullptr; }
const ProcessSpec& Child::spec() const { return impl_->spec; }

void Child::close_stdin() {
  if (impl_->in) {
    boost::system::error_code ec;
    // The closed pipe object stays, so stdin_pipe() still returns non-null afterwards.
    impl_->in->close(ec);
  }
}

// Leaves the slot empty: stderr_pipe() is null from then on, and the caller owns the pipe.
std::optional<Child::Pipe> Child::take_stderr() { return std::exchange(impl_->err, std::nullopt); }

Result<Child> Child::spawn(ProcessSpec spec) {
  auto impl = std::make_unique<Impl>();
  auto& ex = Runtime::get().io();

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  // Children start with default signal handling and an empty signal mask.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored signals and the blocked mask survive exec, so without these two calls the child would
  // inherit ours.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (spec.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child lead a new group whose id equals its pid, which signalling -pid
    // relies on.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  UniqueFd child_ends[3];
  UniqueFd parent_ends[3];
  // An input text forces a pipe whatever stdin_mode says. Writing the text into it is left to the
  // caller.
  Stdio modes[3] = {spec.input ? Stdio::Pipe : spec.stdin_mode, spec.stdout_mode, spec.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Inherit:
        break;
      case Stdio::Pipe: {
        auto p = make_pipe();
        if (!p) return fail(std::move(p.error()).wrap(cannot_start(spec)));
        if (i == 0) {
          child_ends[i] = std::move(p->read);
          parent_ends[i] = std::move(p->write);
        } else {
          child_ends[i] = std::move(p->write);
          parent_ends[i] = std::move(p->read);
        }
        // The copy made by dup2 does not carry close-on-exec, so it survives while the original
        // end does not.
        posix_spawn_file_actions_adddup2(&fa, child_ends[i].get(), i);
        break;
      }
    }
  }
  // Only the three standard streams go to the child. Sockets and files opened
  // without close-on-exec (asio's and libcurl's are) would otherwise stay open in
  // it: a child that outlives this process, as the updater script and the client
  // it starts do, would hold our listening ports and our peers' connections open.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // The directory changes before exec, so a relative program path containing a slash is resolved
  // against cwd.
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd->c_str());

  std::vector<std::string> env = build_env(spec);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s;
  argv_s.push_back(spec.program);
  for (const auto& a : spec.args) argv_s.push_back(a.text);
  // The pointers are taken only once argv_s is complete, since growing the vector could move its
  // strings. The same holds for env above.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // A name without a slash is searched in this process's PATH, not in one set through spec.env.
  int rc = spec.program.find('/') == std::string::npos
               ? posix_spawnp(&pid, spec.program.c_str(), &fa, &attr, argv.data(), envp.data())
               : posix_spawn(&pid, spec.program.c_str(), &fa, &attr, argv.data(), envp.data());
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) return fail(Error::io_errno(rc).wrap(cannot_start(spec)));
  impl->pid = pid;

  // Our copies of the child's ends must go, or our own open write end would keep stdout and stderr
  // from reaching end of file.
  for (auto& c : child_ends) c.reset();
  if (parent_ends[0].valid()) impl->in.emplace(ex, parent_ends[0].release());
  if (parent_ends[1].valid()) impl->out.emplace(ex, parent_ends[1].release());
  if (parent_ends[2].valid()) impl->err.emplace(ex, parent_ends[2].release());
  // A pidfd becomes readable when the process ends. If it cannot be opened, wait() falls back to
  // polling.
  int pfd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) impl->pidfd.emplace(ex, pfd);
  impl->spec = std::move(spec);
  return Child(std::move(impl));
}

std::optional<ExitStatus> Child::try_wait() {
  if (!impl_->try_reap()) return std::nullopt;
  return impl_->status;
}

Task<ExitStatus> Child::wait() {
  auto& d = *impl_;
  while (!d.try_reap()) {
    if (d.pidfd) {
      boost::system::error_code ec;
      co_await d.pidfd->async_wait(asio::posix::stream_descriptor::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
      // Cancellation has to leave the loop, or with_timeout could not end the wait. After other
      // outcomes try_reap decides again.
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    } else {
      // No pidfd on this kernel: poll.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
    }
  }
  co_return *d.status;
}

void Child::kill(int sig) {
  if (!impl_ || impl_->pid <= 0) return;
  const bool ended = impl_->try_reap();
  // Once collected, the id may already belong to an unrelated process, so nothing is signalled.
  if (impl_->collected) return;
  // A group outlives its leader while any member lives: a member that ignored the
  // signal that ended the leader is still reached.
  if (impl_->spec.own_process_group)
    ::kill(-impl_->pid, sig);
  else if (!ended)
    ::kill(impl_->pid, sig);
}

// Asks with SIGTERM first and sends SIGKILL only if the child has not ended within `grace`; the
// second wait has no time limit.
Task<ExitStatus> Child::terminate(std::chrono::milliseconds grace) {
  kill(SIGTERM);
  auto st = co_await with_timeout(wait(), grace);
  if (st) co_return *st;
  kill(SIGKILL);
  co_return co_await wait();
}

Task<Result<ProcessOutput>> run_process(ProcessSpec spec) {
  using namespace asio::experimental::awaitable_operators;
  // Inherited output becomes a pipe so that it can be captured; a stream set to Null stays so and
  // yields an empty text.
  if (spec.stdout_mode == Stdio::Inherit) spec.stdout_mode = Stdio::Pipe;
  if (spec.stderr_mode == Stdio::Inherit) spec.stderr_mode = Stdio::Pipe;
  std::optional<std::string> input = std::move(spec.input);
  // The input now belongs to this frame, so the pipe has to be requested through stdin_mode.
  spec.input.reset();
  if (input) spec.stdin_mode = Stdio::Pipe;
  auto child = Child::spawn(std::move(spec));
  if (!child) co_return fail(std::move(child.error()));

  auto writer = [&]() -> Task<void> {
    if (child->stdin_pipe()) co_await write_all_and_close(*child->stdin_pipe(), input.value_or(""));
  };
  auto reader = [](Child::Pipe* p) -> Task<std::string> {
    if (!p) co_return std::string();
    co_return co_await read_to_end(*p);
  };
  // All three must run together: reading one stream after the other would deadlock once the child
  // blocks on a full pipe that nobody drains. A descendant that keeps stdout or stderr open also
  // delays this line, even after the child has ended.
  auto [out, err] = co_await (reader(child->stdout_pipe()) && (reader(child->stderr_pipe()) && writer()));
  ProcessOutput po;
  po.status = co_await child->wait();
  po.out = std::move(out);
  // Only stderr is masked; stdout goes back exactly as captured.
  po.err = mask_for(child->spec(), err);
  co_return po;
}

namespace {
// The frame owns the Child, so its destructor collects the zombie once the wait is over.
Task<void> reap(Child child) { co_await child.wait(); }
}  // namespace

void reap_in_background(std::string name, Child child) {
  spawn_task(std::move(name), reap(std::move(child)), AtExit::Outlive);
}

}  // namespace velto
