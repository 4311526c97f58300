#include "desktop/fusion_exec.hpp"

#include "util/page_text.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

constexpr Duration kOpenLimit = 30s;

Task<Result<ExecResult>> collect(VmSsh& session, std::string command, std::optional<std::string> input,
                                 Duration deadline, OutputSink on_output) {
  auto channel = co_await session.open_exec(std::move(command), std::min(deadline, kOpenLimit));
  if (!channel) co_return fail(std::move(channel.error()));
  Status wrote;
  if (input && !input->empty()) {
    // The deadline around the whole run bounds this write too.
    wrote = co_await (*channel)->write(std::move(*input), deadline);
  }
  // A command that ends before it read all its input fails the write: its output and
  // exit status, which still come, tell why.
  if (wrote) (*channel)->send_eof();
  std::string out;
  std::optional<std::uint32_t> status;
  for (;;) {
    auto m = co_await (*channel)->next();
    if (!m) break;
    using Kind = ExecChannel::Message::Kind;
    if (m->kind == Kind::Out || m->kind == Kind::Err) {
      append_keeping_tail(out, m->bytes, kVmCommandOutputKept);
      if (on_output) on_output(m->bytes);
    } else if (m->kind == Kind::Exit) {
      status = m->exit_code;
    } else if (m->kind == Kind::Eof && status) {
      break;
    }
  }
  (*channel)->close();
  if (!wrote && !status) co_return fail(std::move(wrote.error()));
  if (out.size() > kVmCommandOutputKept) out.erase(0, out.size() - kVmCommandOutputKept);
  co_return ExecResult{status.value_or(255), utf8_lossy(out)};
}

}  // namespace

void append_keeping_tail(std::string& kept, std::string_view piece, std::size_t limit) {
  if (piece.size() >= limit) {
    kept.assign(piece.substr(piece.size() - limit));
    return;
  }
  kept.append(piece);
  // Trimmed only once twice the limit is reached: each byte is moved at most once more.
  if (kept.size() >= 2 * limit) kept.erase(0, kept.size() - limit);
}

Task<Result<ExecResult>> run_vm_command(VmSsh& session, std::string command, std::optional<std::string> input,
                                        Duration deadline, OutputSink on_output) {
  std::string shown = command;
  auto r = co_await with_timeout(collect(session, std::move(command), std::move(input), deadline, std::move(on_output)),
                                 deadline);
  if (!r)
    co_return fail(page_text("be.ssh.exec_timeout", "虚拟机里的命令超时（{cmd}）", {{"cmd", shown}}),
                   ErrorKind::Timeout);
  co_return std::move(*r);
}

}  // namespace velto
