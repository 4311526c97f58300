// The chat agent runner: every chat command is one sub-command of the agent script
// that the client carries and installs in the VM (~/.velto/chat/velto-chat). A
// process-wide registry keeps one SSH session per VM for the chat; a new session is
// connected, and the agent deployed over it, under the registry's lock, so that two
// first calls for a VM make one connection and one deploy. Sub-commands then run
// concurrently, each on its own channel. All functions are safe from any task.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/vm_connect.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

struct AgentCall {
  std::uint64_t secs = 30;
  std::uint32_t nanos = 0;
  std::string vm;
  std::vector<std::string> args;  // each one shell word: see encode_agent_arg
  std::optional<std::string> stdin_bytes;
};

// The VM's registered chat session, or a new one, connected and with the agent deployed.
Task<Result<std::shared_ptr<VmSsh>>> ensure_chat_session(std::string vm);

// Makes sure the agent in the VM is this client's: writes the script only when the
// tag the VM holds differs, and logs the update.
Task<Status> deploy_chat_agent(VmSsh& session);

// Forgets the VM's chat session and says goodbye on it; the next call connects anew.
Task<void> drop_chat_session(std::string vm);

// Runs one sub-command: its whole output on exit status 0; otherwise the agent's own
// "VELTO …" error line, or the output's last three lines.
Task<Result<std::string>> run_chat_agent(AgentCall call);
Task<Result<std::string>> chat_agent_call(std::uint64_t secs, std::uint32_t nanos, std::string vm,
                                          std::vector<std::string> args);

// "x" + Base64 of the value's compact JSON (keys sorted, UTF-8 unescaped).
std::string encode_agent_arg(const nlohmann::json& value);

// A lower-case UUID text, else "会话编号不对".
Status valid_sid(std::string_view sid);

// The lines of `text` that parse as JSON, in order.
std::vector<nlohmann::json> parse_json_lines(std::string_view text);

// The reply of a command that returns a value: the value, or the error's full text.
std::expected<nlohmann::json, std::string> error_text(Result<nlohmann::json> result);

// The agent script's tag: the first 16 hex digits of its SHA-256.
std::string agent_tag(std::string_view script);

}  // namespace velto
