// A chat session seen live: the agent's `attach` sub-command on an exec channel of
// the VM's chat session that stays open, its output forwarded to the page as
// "chat-ev" events by one pump per attach, and the page's messages written into
// the same channel. One attach per (VM, session); where to resume reading after a
// reconnect is kept per (VM, session) for the life of the process.
//
// Lock order: an attach's key lock, then the chat session registry (inside
// ensure_chat_session); the resume points' lock is taken last and alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "util/handler.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

// Sends one "chat-ev" payload to the page; failures are the shell's and ignored.
using ChatEmitter = std::shared_ptr<const std::function<void(const json&)>>;
ChatEmitter chat_ev_emitter(App& app);

// Where the next attach of a session starts: the daemon run read last ("none"
// before a run line was seen) and the bytes of its output file read so far.
struct ResumePoint {
  std::string run = "none";
  std::uint64_t offset = 0;
};

// A line of the session's output longer than this is dropped (its bytes still count).
constexpr std::size_t kChatLineMax = 64u << 20;

// The pump's reading of the output: splits bytes into lines, keeps the resume point
// in step (a run line restarts the count, the agent's own detached line is not
// counted) and collects the lines the page gets. A line that is a JSON object the
// verbatim check takes (util/json_verbatim.hpp) goes as that value, written into the
// event as it is; any other line as a string, its invalid UTF-8 replaced. Pure; one
// per attach.
class ChatLineReader {
 public:
  // `warn` is told once about each line that is too long.
  void feed(std::string_view bytes, ResumePoint& at, std::vector<json>& out,
            const std::function<void(std::uint64_t)>& warn);

 private:
  void complete(ResumePoint& at, std::vector<json>& out);
  std::string buf_;
  std::uint64_t dropped_ = 0;  // bytes of an overlong line beyond what buf_ holds
  bool overlong_ = false;
};

// The payload of one "chat-ev" event: the session's lines as the reader gave them.
json chat_event(const std::string& vm, const std::string& sid, std::vector<json> lines, bool end);

// Attaches the session (nothing when it has a live attach): the agent's attach from
// the resume point, within 20 s ("连接虚拟机超时" after that, and the VM's chat
// session is dropped), and a pump for it.
Task<Status> run_chat_attach(ChatEmitter emit, std::string vm, std::string sid);

// Ends the session's attach, if any; its pump sends the last event.
Task<void> close_chat_attach(std::string vm, std::string sid);

// Forgets where the session's output was read up to.
void forget_resume_point(const std::string& vm, const std::string& sid);
ResumePoint resume_point(const std::string& vm, const std::string& sid);

Task<Result<json>> chat_attach_command(App& app, const CommandArgs& args);
Task<Result<json>> chat_send_command(App& app, const CommandArgs& args);
Task<Result<json>> chat_detach_command(App& app, const CommandArgs& args);
Task<Result<json>> chat_reset_command(App& app, const CommandArgs& args);

}  // namespace velto
