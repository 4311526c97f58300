#include "hostlink/hostexec/exec.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdlib>

#include "hostlink/hostdl.hpp"
#include "hostlink/hostsftp/server.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/state.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr Duration kTermGrace = 300ms;
constexpr Duration kOutputDrain = 2s;
constexpr std::size_t kPumpPiece = 8192;
constexpr std::size_t kLastPass = 256 * 1024;

bool is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The system's description of why a start failed, without the command line.
std::string start_error_text(const Error& e) { return e.system_code() ? e.system_code().message() : e.full_text(); }

// What the output pumps share: once the process has ended and its pipes stay open past
// the drain time (a background job holds them), the pumps stop waiting for more.
struct OutputPumps {
  int running = 0;
  bool last_pass = false;
  Wakeup ended;
  asio::cancellation_signal cancel[2];

  Task<void> all_ended() {
    while (running > 0) co_await ended.wait();
  }

  void stop_waiting() {
    last_pass = true;
    for (auto& c : cancel) c.emit(asio::cancellation_type::terminal);
  }
};

// Copies one output pipe of the process to the channel until the pipe ends. Told to
// stop waiting, it still sends on what it has read and what the pipe holds at that
// moment: output the process wrote before it ended is never dropped, however slowly
// the VM's side reads it.
Task<void> pump_output(Child::Pipe& pipe, std::shared_ptr<HostChannel> channel, bool to_stderr,
                       std::shared_ptr<OutputPumps> pumps, int index) {
  std::array<char, kPumpPiece> buf;
  while (!pumps->last_pass) {
    boost::system::error_code ec;
    // Only the wait for the pipe can be called off, never a write to the channel.
    std::size_t n = co_await pipe.async_read_some(
        asio::buffer(buf),
        asio::bind_cancellation_slot(pumps->cancel[index].slot(), asio::redirect_error(asio::use_awaitable, ec)));
    if (n > 0 && !co_await channel->write(std::string_view(buf.data(), n), to_stderr)) co_return;
    if (ec && ec != asio::error::operation_aborted) co_return;
  }
  // What the pipe holds now, at most a few pipe buffers' worth: a job still writing
  // is not followed.
  boost::system::error_code ec;
  pipe.non_blocking(true, ec);
  for (std::size_t sent = 0; !ec && sent < kLastPass;) {
    const std::size_t n = pipe.read_some(asio::buffer(buf), ec);
    if (n == 0 || !co_await channel->write(std::string_view(buf.data(), n), to_stderr)) co_return;
    sent += n;
  }
}

// The VM's data to the process's standard input; end of data closes it. Data after
// a failed write is dropped. Never returns: the caller stops it.
Task<void> pump_input(Child& child, std::shared_ptr<HostChannel> channel) {
  std::array<char, 32768> buf;
  bool open = true;
  for (;;) {
    std::size_t n = co_await channel->read(buf);
    if (n == 0) break;
    if (!open || !child.stdin_pipe()) continue;
    boost::system::error_code ec;
    co_await asio::async_write(*child.stdin_pipe(), asio::buffer(buf.data(), n),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      child.close_stdin();
      open = false;
    }
  }
  child.close_stdin();
  Signal never;
  co_await never.wait();
}

}  // namespace

VmLogName VmLogName::of_vm(std::string id, std::string name_now) {
  VmLogName n(std::move(name_now));
  n.id_ = std::move(id);
  return n;
}

std::string VmLogName::text() const { return id_.empty() ? name_ : vm_name_now(id_, name_); }

std::string home_dir() {
  const char* h = std::getenv("HOME");
  return h ? std::string(h) : std::string(".");
}

std::string login_shell() {
  const char* sh = std::getenv("SHELL");
  struct stat st{};
  if (sh && sh[0] == '/' && ::stat(sh, &st) == 0 && S_ISREG(st.st_mode)) return sh;
  return "/bin/zsh";
}

ProcessSpec host_exec_env(std::string program, const std::string& cwd) {
  ProcessSpec spec;
  spec.program = std::move(program);
  spec.cwd = is_directory(cwd) ? cwd : home_dir();
  spec.env.emplace_back("VELTO_HOSTX", "1");
  spec.stdin_mode = Stdio::Pipe;
  spec.stdout_mode = Stdio::Pipe;
  spec.stderr_mode = Stdio::Pipe;
  spec.own_process_group = true;
  return spec;
}

Task<void> terminate_child_group(Child& child) {
  child.kill(SIGTERM);
  co_await sleep_for(kTermGrace);
  child.kill(SIGKILL);
  if (child.running()) ::kill(child.pid(), SIGKILL);
}

Task<void> run_host_exec_request(std::shared_ptr<HostChannel> channel, HostExecContext ctx,
                                 std::optional<std::string> command) {
  if (command) {
    auto words = split_words(*command);
    if (!words.empty() && words.front() == "velto-fetch") {
      co_await host_fetch(std::move(channel), std::move(ctx), std::move(*command));
      co_return;
    }
  }
  const Instant start = project_now();
  const std::string what = !command ? "shell" : trim_space(*command) == "velto-script" ? "脚本" : "命令";

  if (ctx.rejected_cwd) {
    co_await channel->write(
        "VELTO [宿主·工作目录] 这台电脑上没有这个文件夹：" + *ctx.rejected_cwd + "（VELTO_HOST_CWD）。命令没有执行。\n",
        true);
    channel->send_exit_status(1);
    channel->close();
    app_log("WARN", "hostx",
            ctx.vm_name.text() + "：本机执行" + what + "没有执行：宿主工作目录不存在（" + *ctx.rejected_cwd + "）");
    co_return;
  }

  ProcessSpec spec = host_exec_env(login_shell(), ctx.cwd);
  spec.args = {Arg("-l")};
  if (command && what == "命令") {
    spec.args.emplace_back("-c");
    spec.args.emplace_back(*command);
  } else {
    spec.args.emplace_back("-s");
  }
  auto child = Child::spawn(std::move(spec));
  if (!child) {
    const std::string err = start_error_text(child.error());
    co_await channel->write("VELTO [宿主·启动] 在这台电脑上启动" + what + "失败：" + err + "\n", true);
    channel->send_exit_status(127);
    channel->close();
    app_log("WARN", "hostx", ctx.vm_name.text() + "：本机执行" + what + "启动失败：" + err);
    co_return;
  }

  ctx.active->fetch_add(1);
  auto ex = co_await asio::this_coro::executor;
  auto pumps = std::make_shared<OutputPumps>();
  Child::Pipe* pipes[2] = {child->stdout_pipe(), child->stderr_pipe()};
  for (int i = 0; i < 2; ++i) {
    ++pumps->running;
    asio::co_spawn(ex, pump_output(*pipes[i], channel, i == 1, pumps, i), [pumps](std::exception_ptr) {
      --pumps->running;
      pumps->ended.wake();
    });
  }

  bool vm_gone = false;
  auto watch = [&]() -> Task<void> {
    for (;;) {
      if (channel->gone()) {
        vm_gone = true;
        co_await terminate_child_group(*child);
        co_await child->wait();
        co_return;
      }
      if (channel->take_signal()) co_await terminate_child_group(*child);
      if (!child->running()) co_return;
      co_await (child->wait() || channel->wait_event());
    }
  };
  co_await (watch() || pump_input(*child, channel));
  const ExitStatus status = co_await child->wait();

  child->close_stdin();
  if (!co_await with_timeout(pumps->all_ended(), kOutputDrain)) {
    // The pipes are still open (a background job holds them) or the VM's side has not
    // read everything yet: no more waiting for the pipes, but what is there goes on.
    pumps->stop_waiting();
    co_await pumps->all_ended();
  }
  ctx.active->fetch_sub(1);

  const std::uint32_t code = status.signal || status.code < 0 ? (vm_gone ? 130u : 255u) : std::uint32_t(status.code);
  if (!channel->gone()) channel->send_exit_status(code);
  channel->close();
  app_log("INFO", "hostx",
          ctx.vm_name.text() + "：本机执行" + what + "结束，退出码 " + std::to_string(code) + "，用时 " +
              seconds_text(project_now() - start) + " 秒" + (vm_gone ? "（虚拟机那边断开了）" : ""));
}

Task<void> host_channel_task(std::shared_ptr<HostChannel> channel, HostExecContext ctx) {
  while (auto request = co_await channel->next_request()) {
    switch (request->kind) {
      case HostChannel::Request::Env:
        if (request->name == "VELTO_HOST_CWD") {
          const std::string trimmed(trim_space(utf8_lossy(request->value)));
          if (!trimmed.empty() && trimmed.front() == '/' && is_directory(trimmed))
            ctx.cwd = trimmed;
          else
            ctx.rejected_cwd = request->value;
        }
        break;
      case HostChannel::Request::Exec:
        channel->stop_requests();
        co_await run_host_exec_request(std::move(channel), std::move(ctx), utf8_lossy(request->name));
        co_return;
      case HostChannel::Request::Shell:
        channel->stop_requests();
        co_await run_host_exec_request(std::move(channel), std::move(ctx), std::nullopt);
        co_return;
      case HostChannel::Request::Subsystem:
        if (request->name == "sftp") {
          channel->stop_requests();
          start_host_sftp(std::move(channel), ctx.cwd, ctx.rejected_cwd, ctx.vm_name.text());
          co_return;
        }
        break;
      case HostChannel::Request::Other:
        break;
    }
  }
  channel->close();
}

}  // namespace velto
