/*
 * Relays the agent's state lines from a VM to the page as events. The command claims the VM in a
 * process-wide set, opens the channel and hands it to a reader task, which feeds the arriving
 * bytes to a line splitter and gives up the claim when the channel ends. The claim comes before
 * the first wait, so two overlapping calls cannot both open a watch.
 */
#include "chat/watch.hpp"

#include <mutex>
#include <set>

#include "chat/agent.hpp"
#include "chat/attach.hpp"
#include "util/json_strict.hpp"
#include "util/log.hpp"

namespace velto {

namespace {

struct Watched {
  std::mutex mu;  // never held across a wait
  std::set<std::string> vms;
};

Watched& watched() {
  // Allocated once and never freed, so a task still running while the process exits does not meet
  // a destroyed mutex or set.
  static auto* w = new Watched;
  return *w;
}

void unwatch(const std::string& vm) {
  auto& w = watched();
  std::lock_guard lock(w.mu);
  w.vms.erase(vm);
}

Task<Result<std::shared_ptr<ExecChannel>>> open_watch(const std::string& vm) {
  auto session = co_await ensure_chat_session(vm);
  if (!session) co_return fail(std::move(session.error()));
  // The limit covers opening the channel and starting the command only.
  co_return co_await (*session)->open_exec("~/.velto/chat/velto-chat watch", 30s);
}

Task<void> read_chat_states(App& app, std::string vm, std::shared_ptr<ExecChannel> channel) {
  ChatStatesReader reader;
  auto emit = [&app](const json& payload) { emit_event(app, "chat-states", payload); };
  auto warn = [&vm] { app_log("WARN", "chat", "会话状态里有一行超过 64 MiB，没有转给页面（" + vm + "）"); };
  for (;;) {
    auto m = co_await channel->next();
    if (!m || m->kind == ExecChannel::Message::Kind::Eof) break;
    if (m->kind == ExecChannel::Message::Kind::Out) reader.feed(m->bytes, vm, emit, warn);
  }
  // The channel is let go before the claim, so that a new watch for this VM starts only after this
  // task has dropped its hold.
  channel.reset();
  unwatch(vm);
}

}  // namespace

void ChatStatesReader::feed(std::string_view bytes, const std::string& vm, const std::function<void(const json&)>& emit,
                            const std::function<void()>& warn) {
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    const std::string_view part = bytes.substr(0, nl);
    // The size is tested before appending, so the buffer never grows past the limit even when a
    // line arrives in many pieces. Once a line is overlong, its remaining pieces are skipped up to
    // the line feed, which is why `warn` runs once per line.
    if (!overlong_ && buf_.size() + part.size() > kChatLineMax) {
      overlong_ = true;
      buf_.clear();
      buf_.shrink_to_fit();
      warn();
    }
    if (!overlong_) buf_.append(part);
    // An unfinished line stays in the buffer for the next call: `{"states"` followed later by
    // `:1}` and a line feed is parsed as one line.
    if (nl == std::string_view::npos) break;
    if (!overlong_) {
      if (auto v = parse_json_unique_keys(buf_)) {
        json payload = json::object();
        payload["vm"] = vm;
        // A valid JSON line without `states` still emits, with null in its place.
        payload["states"] = nullptr;
        if (v->is_object())
          if (auto it = v->find("states"); it != v->end()) payload["states"] = json(*it);
        emit(payload);
      }
    }
    buf_.clear();
    overlong_ = false;
    bytes.remove_prefix(nl + 1);
  }
}

Task<Result<json>> chat_watch_command(App& app, const CommandArgs& args) {
  const std::string vm = args.text("id");
  {
    auto& w = watched();
    std::lock_guard lock(w.mu);
    // A second caller gets its answer at once, even while the first is still opening the channel,
    // and does not learn whether that opening fails.
    if (!w.vms.insert(vm).second) co_return json(nullptr);
  }
  auto channel = co_await open_watch(vm);
  if (!channel) {
    unwatch(vm);
    co_return fail(std::move(channel.error()));
  }
  spawn_task("chat states", read_chat_states(app, vm, std::move(*channel)));
  co_return json(nullptr);
}

}  // namespace velto
