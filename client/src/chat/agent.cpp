/*
 * Runs the chat's sub-commands in a VM over SSH. run_chat_agent gets a session from
 * ensure_chat_session, which reuses an open one or connects and deploys the script before
 * registering it. It then sends one shell line and turns the exit status and output into a result.
 * The registry and its callers share ownership of a session, so dropping it from the map does not
 * free it under a running call. The helpers at the end encode arguments, check session ids and
 * read replies.
 */
#include "chat/agent.hpp"

#include <map>
#include <utility>

#include "platform/ui_assets.hpp"
#include "util/base64.hpp"
#include "util/files.hpp"
#include "util/json_strict.hpp"
#include "util/log.hpp"
#include "util/page_text.hpp"
#include "util/sync.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

constexpr const char* kAgentPath = "~/.velto/chat/velto-chat";
constexpr Duration kDeployLimit = 20s;
constexpr std::uint64_t kScriptMaxBytes = 4u << 20;

struct ChatSessions {
  AsyncMutex mu;  // held through a connect and deploy: one of each per VM
  std::map<std::string, std::shared_ptr<VmSsh>> by_vm;
};

// Allocated once and never deleted, so no destructor takes the registry away from tasks still
// running while the process exits.
ChatSessions& sessions() {
  static auto* s = new ChatSessions;
  return *s;
}

Task<Result<std::string>> agent_script() {
  auto dir = platform::resource_dir();
  if (!dir) co_return fail(page_text("be.chat.no_resources", "找不到客户端的资源目录"));
  co_return co_await read_file_async(*dir / "scripts" / "chat" / "velto-chat", kScriptMaxBytes);
}

}  // namespace

std::string agent_tag(std::string_view script) { return sha256_hex(script).substr(0, 16); }

Task<Status> deploy_chat_agent(VmSsh& session) {
  auto script = co_await agent_script();
  if (!script) co_return fail(std::move(script.error()));
  const std::string tag = agent_tag(*script);
  // The script arrives on standard input. It is written to a temporary file and renamed over the
  // old one, so a reader finds either the old or the new script, never half of one. The tag is
  // written last: a deploy that breaks off earlier leaves the old tag, and the next one installs
  // again. When the tags match, cat still consumes the input before the line ends.
  const std::string line =
      "f=$HOME/.velto/chat/velto-chat; if [ \"$(cat \"$f.sha\" 2>/dev/null)\" != " + tag +
      " ]; then mkdir -p \"$HOME/.velto/chat\" && chmod 700 \"$HOME/.velto/chat\" && cat > \"$f.tmp\" && chmod 755 "
      "\"$f.tmp\" && mv -f \"$f.tmp\" \"$f\" && echo " +
      tag + " > \"$f.sha\" && echo installed; else cat >/dev/null; echo same; fi";
  auto r = co_await exec_in_vm(session, line, std::move(*script), kDeployLimit);
  if (!r) co_return fail(std::move(r.error()));
  if (r->code != 0)
    co_return fail(
        page_text("be.chat.deploy_failed", "没能把对话组件放进虚拟机：{why}", {{"why", tail_lines(r->output, 3)}}));
  // The shell line prints this word only after the tag is stored; a matching tag prints "same" and
  // logs nothing.
  if (r->output.find("installed") != std::string::npos)
    app_log("INFO", "chat", "对话组件已更新到虚拟机（" + tag + "）");
  co_return Status{};
}

Task<Result<std::shared_ptr<VmSsh>>> ensure_chat_session(std::string vm) {
  auto& reg = sessions();
  // One lock serves all VMs and is held until return, so a call for one VM waits while another is
  // being connected.
  auto lock = co_await reg.mu.lock();
  if (auto it = reg.by_vm.find(vm); it != reg.by_vm.end()) {
    // A closed session is removed and the code falls through to a new connection.
    if (!it->second->closed()) co_return it->second;
    reg.by_vm.erase(it);
  }
  auto login = co_await vm_login_password(vm);
  if (!login) co_return fail(std::move(login.error()));
  if (login->password.empty())
    co_return fail(page_text("be.chat.vm_not_ready", "这台虚拟机还没准备好，请先在控制台启动它"));
  auto session = co_await connect_vm(vm, login->ssh_port, std::move(login->password));
  if (!session) co_return fail(std::move(session.error()));
  if (auto deployed = co_await deploy_chat_agent(**session); !deployed) {
    // The session isn't registered yet, so it is ended here and the next call starts from the
    // beginning.
    co_await (*session)->disconnect();
    co_return fail(std::move(deployed.error()));
  }
  // Registered only after the deploy succeeded, so a session found in the map has already had the
  // agent checked.
  reg.by_vm[vm] = *session;
  co_return std::move(*session);
}

Task<void> drop_chat_session(std::string vm) {
  auto& reg = sessions();
  std::shared_ptr<VmSsh> gone;
  {
    auto lock = co_await reg.mu.lock();
    if (auto it = reg.by_vm.find(vm); it != reg.by_vm.end()) {
      // Taken out under the lock but disconnected after its release, so other chat calls need not
      // wait for the goodbye.
      gone = std::move(it->second);
      reg.by_vm.erase(it);
    }
  }
  if (gone) co_await gone->disconnect();
}

Task<Result<std::string>> run_chat_agent(AgentCall call) {
  auto session = co_await ensure_chat_session(call.vm);
  if (!session) co_return fail(std::move(session.error()));
  std::string line = kAgentPath;
  // Arguments are joined with spaces and not quoted, so a space or shell character inside one
  // would change the command.
  for (const auto& a : call.args) line += " " + a;
  // Both parts add up: 1 second and 500000000 nanoseconds give a limit of 1.5 seconds.
  const Duration limit = std::chrono::seconds(call.secs) + std::chrono::nanoseconds(call.nanos);
  auto r = co_await exec_in_vm(**session, std::move(line), std::move(call.stdin_bytes), limit);
  if (!r) co_return fail(std::move(r.error()));
  if (r->code == 0) co_return std::move(r->output);
  // The first line with this prefix becomes the error; the rest of the output is dropped.
  for (std::string_view l : split_lines(r->output))
    if (l.starts_with("VELTO")) co_return fail(std::string(l));
  co_return fail(tail_lines(r->output, 3));
}

Task<Result<std::string>> chat_agent_call(std::uint64_t secs, std::uint32_t nanos, std::string vm,
                                          std::vector<std::string> args) {
  return run_chat_agent(AgentCall{secs, nanos, std::move(vm), std::move(args), std::nullopt});
}

std::string encode_agent_arg(const nlohmann::json& value) {
  // The number 123 becomes "xMTIz". Invalid UTF-8 is replaced during the dump, where the default
  // handler would throw.
  return "x" + base64_encode(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Status valid_sid(std::string_view sid) {
  auto bad = [] { return fail(page_text("be.chat.bad_sid", "会话编号不对")); };
  if (sid.size() != 36) return bad();
  for (std::size_t i = 0; i < sid.size(); ++i) {
    const char c = sid[i];
    // These positions hold the hyphens of the 8-4-4-4-12 grouping. Upper-case hex digits are
    // refused, and the version digit is not checked.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return bad();
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return bad();
    }
  }
  return {};
}

std::vector<nlohmann::json> parse_json_lines(std::string_view text) {
  std::vector<nlohmann::json> values;
  for (std::string_view l : split_lines(text)) {
    auto v = parse_json_lenient(l);
    // Lines that aren't JSON are skipped without an error, so the result can be shorter than the
    // text or empty.
    if (!v.is_discarded()) values.push_back(std::move(v));
  }
  return values;
}

std::expected<nlohmann::json, std::string> error_text(Result<nlohmann::json> result) {
  if (!result) return std::unexpected(result.error().full_text());
  return std::move(*result);
}

}  // namespace velto
