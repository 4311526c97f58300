/*
 * Wraps the host link's SSH session for the chat. A caller fetches the login, opens a session with
 * its port and password, then runs commands on that session. Lookup and connect failures are
 * reworded for the page, while a failed exec passes its error on unchanged.
 */
#include "chat/vm_connect.hpp"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <vector>

#include "util/page_text.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

// The host link's connect errors in the chat's words, by kind; others (a changed
// host key, the library's own words during the login) stand as they are.
Error chat_connect_error(Error e) {
  switch (e.kind()) {
    case ErrorKind::Timeout:
      return Error(page_text("be.chat.connect_timeout", "连接虚拟机超时"), ErrorKind::Timeout);
    case ErrorKind::Denied:
      return Error(page_text("be.chat.login_refused", "虚拟机没让登录，可能刚开机还没准备好，请稍后再试"),
                   ErrorKind::Denied);
    case ErrorKind::Connect: {
      // The link's text carries the library's words as its argument.
      auto args = nlohmann::ordered_json::parse(e.message_text().args, nullptr, false);
      // Only the link's `err` argument goes into the new sentence, so the link's own sentence is
      // not nested inside it. Parsing runs without exceptions: malformed args give a discarded
      // value, which is not an object, and the whole message is used instead.
      nlohmann::ordered_json cause =
          args.is_object() && args.contains("err") ? args["err"] : nlohmann::ordered_json(e.message());
      return Error(page_text("be.chat.unreachable", "连不上虚拟机：{err}", {{"err", cause}}), ErrorKind::Connect);
    }
    default:
      return e;
  }
}

}  // namespace

Task<Result<VmLogin>> vm_login_password(std::string vm) {
  auto target = co_await hostx_vm_password(std::move(vm));
  if (!target) co_return fail(page_text("be.chat.no_vm", "找不到这台虚拟机"));
  co_return VmLogin{target->name, target->machine, std::move(target->password), target->share_dir, target->ssh_port};
}

Task<Result<std::shared_ptr<VmSsh>>> connect_vm(std::string vm, std::uint16_t ssh_port, std::string password) {
  auto session = co_await open_vm_session(std::move(vm), ssh_port, "vmuser", std::move(password), nullptr);
  if (!session) co_return fail(chat_connect_error(std::move(session.error())));
  co_return std::move(*session);
}

Task<Result<ExecOutcome>> exec_in_vm(VmSsh& session, std::string command, std::optional<std::string> stdin_bytes,
                                     Duration limit) {
  auto r = co_await session.exec(std::move(command), std::move(stdin_bytes), limit);
  if (!r) co_return fail(std::move(r.error()));
  // A command that ran and exited non-zero still counts as success here, so callers have to look
  // at `code` themselves.
  co_return ExecOutcome{r->exit_status, std::move(r->output)};
}

std::string tail_lines(std::string_view text, std::size_t n) {
  std::vector<std::string_view> kept;
  // The unsigned char parameter matters: a UTF-8 byte above 127 passed to isspace as a negative
  // value would be undefined behaviour.
  for (std::string_view line : split_lines(text))
    if (std::ranges::any_of(line, [](unsigned char c) { return !std::isspace(c); })) kept.push_back(line);
  std::string out;
  // The sizes are compared before subtracting because the unsigned difference would wrap. With 5
  // kept lines and n = 2 the loop starts at index 3; n = 0 gives an empty string.
  for (std::size_t i = kept.size() > n ? kept.size() - n : 0; i < kept.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += kept[i];
  }
  return out;
}

}  // namespace velto
