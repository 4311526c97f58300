/*
 * Bridges a chat session in a VM to the page. run_chat_attach opens the agent's output stream,
 * stores it in the key's slot and spawns pump_chat_output, which feeds the bytes to ChatLineReader
 * and emits finished lines in batches. Resume points sit in a map of their own, so they outlive an
 * attach and tell the next one where to read from. Sending uses the channel held in the slot and
 * attaches anew once if that is dead or fails. The pump takes the slot's lock only at its end, to
 * clear its own entry.
 */
#include "chat/attach.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <utility>

#include "chat/agent.hpp"
#include "util/clock.hpp"
#include "util/json_strict.hpp"
#include "util/json_verbatim.hpp"
#include "util/log.hpp"
#include "util/page_text.hpp"
#include "util/sync.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

constexpr Duration kAttachLimit = 20s;
constexpr Duration kWriteLimit = 20s;
constexpr Duration kBatchEvery = 30ms;
constexpr std::size_t kBatchMax = 400;

using Key = std::pair<std::string, std::string>;  // VM id, session id

struct ChatAttach {
  std::shared_ptr<ExecChannel> input;
  std::shared_ptr<std::atomic<bool>> alive;
  std::uint64_t generation = 0;
};

// One slot per key: its lock is held through an attach's set-up and a write, so the
// guarantees (one attach, writes in order) hold per session without one session's
// slow VM holding up another's.
struct Slot {
  AsyncMutex mu;
  std::optional<ChatAttach> attach;  // under mu
};

struct Attaches {
  std::mutex mu;  // guards the map only, never held across a wait
  std::map<Key, std::shared_ptr<Slot>> slots;
  std::atomic<std::uint64_t> next_generation{0};

  std::shared_ptr<Slot> slot(const Key& key) {
    std::lock_guard lock(mu);
    auto& s = slots[key];
    if (!s) s = std::make_shared<Slot>();
    return s;
  }
};

Attaches& attaches() {
  static auto* a = new Attaches;
  return *a;
}

struct ResumePoints {
  std::mutex mu;
  std::map<Key, ResumePoint> by_key;
};

ResumePoints& resume_points() {
  static auto* r = new ResumePoints;
  return *r;
}

bool blank(std::string_view s) {
  return std::ranges::all_of(s, [](unsigned char c) { return std::isspace(c); });
}

// The run id was read from the session's output and goes unquoted into a shell command, so only
// letters and digits stay: "a1-b2" becomes "a1b2", and an empty result becomes "none".
std::string clean_run(std::string_view run) {
  std::string out;
  for (char c : run)
    if (std::isalnum(static_cast<unsigned char>(c))) out += c;
  return out.empty() ? "none" : out;
}

Task<void> pump_chat_output(ChatEmitter emit, Key key, std::shared_ptr<ExecChannel> channel,
                            std::shared_ptr<std::atomic<bool>> alive, std::uint64_t generation) {
  ChatLineReader reader;
  std::vector<json> pending;
  // Set one interval back, so the first line goes out at once instead of waiting 30 ms.
  Instant last_emit = project_now() - kBatchEvery;
  auto flush = [&] {
    if (pending.empty()) return;
    (*emit)(chat_event(key.first, key.second, std::exchange(pending, {}), false));
    last_emit = project_now();
  };
  auto warn = [&](std::uint64_t) {
    app_log("WARN", "chat", "会话输出里有一行超过 64 MiB，没有转给页面（" + key.second + "）");
  };
  for (;;) {
    std::optional<ExecChannel::Message> m;
    if (pending.empty()) {
      m = co_await channel->next();
    } else {
      // With lines pending the wait ends 30 ms after the last emit: if that was 10 ms ago, 20 ms
      // are left.
      const Duration left = last_emit + kBatchEvery - project_now();
      if (left <= Duration::zero()) {
        flush();
        continue;
      }
      // Only the wait is timed: a message is taken once it is there.
      if (!co_await with_timeout(channel->wait_readable(), left)) {
        flush();
        continue;
      }
      m = co_await channel->next();
    }
    if (!m || m->kind == ExecChannel::Message::Kind::Eof) break;
    if (m->kind != ExecChannel::Message::Kind::Out) continue;
    {
      auto& rp = resume_points();
      std::lock_guard lock(rp.mu);
      reader.feed(m->bytes, rp.by_key[key], pending, warn);
    }
    if (pending.size() > kBatchMax) flush();
  }
  // Marked dead before the last event goes out, so a page that answers it with a new attach is not
  // told that one is still live.
  alive->store(false);
  (*emit)(chat_event(key.first, key.second, std::exchange(pending, {}), true));
  channel.reset();
  auto slot = attaches().slot(key);
  auto lock = co_await slot->mu.lock();
  // By the time the lock is granted a newer attach may sit in the slot; clearing without comparing
  // generations would drop it while its pump runs.
  if (slot->attach && slot->attach->generation == generation) slot->attach.reset();
}

Task<Result<std::shared_ptr<ExecChannel>>> open_attach(std::string vm, std::string command) {
  auto session = co_await ensure_chat_session(vm);
  if (!session) co_return fail(std::move(session.error()));
  co_return co_await (*session)->open_exec(std::move(command), kAttachLimit);
}

PageText connect_timeout_text() { return page_text("be.chat.connect_timeout", "连接虚拟机超时"); }

}  // namespace

json chat_event(const std::string& vm, const std::string& sid, std::vector<json> lines, bool end) {
  json ev = json::object();
  ev["vm"] = vm;
  ev["sid"] = sid;
  // The lines are moved in, not copied: a replay's batch can be megabytes.
  json list = json::array();
  list.get_ref<json::array_t&>() = std::move(lines);
  ev["lines"] = std::move(list);
  ev["end"] = end;
  return ev;
}

// Counts the line's raw bytes plus its newline, whatever is then sent to the page: "abc" moves the
// offset by 4. The count uses buf_ rather than the converted text because replacing invalid UTF-8
// can change the length.
void ChatLineReader::complete(ResumePoint& at, std::vector<json>& out) {
  const std::uint64_t n = buf_.size() + dropped_;
  if (overlong_) {
    at.offset += n + 1;
  } else {
    // The page reads a string as a line to parse and any other value as the line
    // parsed, so only objects go verbatim.
    std::optional<json> verbatim;
    if (const auto first = buf_.find_first_not_of(" \t"); first != std::string::npos && buf_[first] == '{')
      verbatim = verbatim_json(buf_);
    std::string lossy = verbatim ? std::string() : utf8_lossy(buf_);
    const std::string_view text = verbatim ? std::string_view(buf_) : std::string_view(lossy);
    // The substring search is a cheap filter that spares other lines a second parse. A run line
    // sets the offset to 0 and is then counted below, so one of 50 bytes leaves it at 51.
    if (text.find("\"event\": \"run\"") != std::string_view::npos) {
      auto v = parse_json_unique_keys(text);
      if (v && v->is_object())
        if (auto it = v->find("run"); it != v->end() && it->is_string()) {
          at.run = it->get<std::string>();
          at.offset = 0;
        }
    }
    // The detached line is neither counted nor sent; counting it would put the offset past output
    // not yet read. Blank lines are counted but not sent.
    if (text.find("\"event\": \"detached\"") == std::string_view::npos) {
      at.offset += n + 1;
      if (verbatim)
        out.push_back(std::move(*verbatim));
      else if (!blank(lossy))
        out.emplace_back(std::move(lossy));
    }
  }
  buf_.clear();
  dropped_ = 0;
  overlong_ = false;
}

// Bytes after the last newline stay in buf_ for the next call and are not in the offset yet, so an
// attach that ends mid-line makes the next one read that line again from its start.
void ChatLineReader::feed(std::string_view bytes, ResumePoint& at, std::vector<json>& out,
                          const std::function<void(std::uint64_t)>& warn) {
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    const std::string_view part = bytes.substr(0, nl);
    if (overlong_) {
      dropped_ += part.size();
    } else if (buf_.size() + part.size() > kChatLineMax) {
      // With 60 MiB held and 5 MiB arriving, dropped_ becomes 65 MiB and buf_ is emptied; later
      // parts only add to dropped_, so the offset still moves by the line's full length.
      dropped_ = buf_.size() + part.size();
      buf_.clear();
      buf_.shrink_to_fit();
      overlong_ = true;
      warn(dropped_);
    } else {
      buf_.append(part);
    }
    if (nl == std::string_view::npos) break;
    complete(at, out);
    bytes.remove_prefix(nl + 1);
  }
}

// The emitter keeps a reference to app and is handed to a pump that runs on after the command
// returns, so app has to outlive the pumps.
ChatEmitter chat_ev_emitter(App& app) {
  return std::make_shared<const std::function<void(const json&)>>(
      [&app](const json& payload) { emit_event(app, "chat-ev", payload); });
}

ResumePoint resume_point(const std::string& vm, const std::string& sid) {
  auto& rp = resume_points();
  std::lock_guard lock(rp.mu);
  auto it = rp.by_key.find({vm, sid});
  return it == rp.by_key.end() ? ResumePoint{} : it->second;
}

void forget_resume_point(const std::string& vm, const std::string& sid) {
  auto& rp = resume_points();
  std::lock_guard lock(rp.mu);
  rp.by_key.erase({vm, sid});
}

Task<Status> run_chat_attach(ChatEmitter emit, std::string vm, std::string sid) {
  // sid goes into the command unquoted, so it is checked before anything else.
  if (auto ok = valid_sid(sid); !ok) co_return ok;
  const Key key{vm, sid};
  auto slot = attaches().slot(key);
  auto lock = co_await slot->mu.lock();
  if (slot->attach) {
    if (slot->attach->alive->load()) co_return Status{};
    slot->attach.reset();
  }
  const ResumePoint from = resume_point(vm, sid);
  const std::string command =
      "~/.velto/chat/velto-chat attach " + sid + " " + clean_run(from.run) + " " + std::to_string(from.offset);
  auto opened = co_await with_timeout(open_attach(vm, command), kAttachLimit);
  // The outer optional is empty on a timeout, while the inner result carries a failure to open.
  // The lock goes first so that other calls for this key do not wait for the drop.
  if (!opened) {
    lock.reset();
    co_await drop_chat_session(vm);
    app_log("WARN", "chat", "连接会话输出超时，换一条新的 ssh 连接");
    co_return fail(connect_timeout_text(), ErrorKind::Timeout);
  }
  if (!*opened) co_return fail(std::move(opened->error()));
  auto channel = std::move(**opened);
  auto alive = std::make_shared<std::atomic<bool>>(true);
  const std::uint64_t generation = attaches().next_generation++;
  slot->attach = ChatAttach{channel, alive, generation};
  lock.reset();
  spawn_task("chat output", pump_chat_output(std::move(emit), key, std::move(channel), alive, generation));
  co_return Status{};
}

Task<void> close_chat_attach(std::string vm, std::string sid) {
  auto slot = attaches().slot({vm, sid});
  auto lock = co_await slot->mu.lock();
  if (!slot->attach) co_return;
  auto gone = std::move(*slot->attach);
  slot->attach.reset();
  gone.input->send_eof();
  gone.input->close();
}

Task<Result<json>> chat_attach_command(App& app, const CommandArgs& args) {
  auto r = co_await run_chat_attach(chat_ev_emitter(app), args.text("id"), args.text("sid"));
  if (!r) co_return fail(std::move(r.error()));
  co_return json(nullptr);
}

Task<Result<json>> chat_send_command(App& app, const CommandArgs& args) {
  auto emit = chat_ev_emitter(app);
  const std::string vm = args.text("id");
  const std::string sid = args.text("sid");
  if (auto ok = valid_sid(sid); !ok) co_return fail(std::move(ok.error()));
  const auto value = parse_json_lenient(args.text("line"));
  if (value.is_discarded()) co_return fail(page_text("be.chat.bad_message", "消息格式不对"));
  // dump escapes newlines inside strings, so the message is exactly one line; invalid UTF-8 is
  // replaced where dump would otherwise throw.
  const std::string bytes = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  auto slot = attaches().slot({vm, sid});
  // The first round uses the attach at hand; if none is alive or the write fails, a new attach is
  // made and the second round tries that.
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      auto lock = co_await slot->mu.lock();
      if (slot->attach && slot->attach->alive->load()) {
        auto input = slot->attach->input;
        auto written = co_await input->write(bytes, kWriteLimit);
        if (written) co_return json(nullptr);
        if (written.error().kind() == ErrorKind::Timeout) {
          lock.reset();
          app_log("WARN", "chat", "给会话发消息超时，换一条新的 ssh 连接");
          co_await drop_chat_session(vm);
        }
      }
    }
    if (attempt == 0) {
      {
        auto lock = co_await slot->mu.lock();
        // After a failed write the attach may still be marked alive, and run_chat_attach would
        // then return without opening a new one. That call takes the same lock, so this block ends
        // first.
        slot->attach.reset();
      }
      if (auto r = co_await run_chat_attach(emit, vm, sid); !r) co_return fail(std::move(r.error()));
    }
  }
  co_return fail(page_text("be.chat.send_lost", "发不出去：和虚拟机的连接断了"));
}

Task<Result<json>> chat_detach_command(App&, const CommandArgs& args) {
  co_await close_chat_attach(args.text("id"), args.text("sid"));
  co_return json(nullptr);
}

Task<Result<json>> chat_reset_command(App&, const CommandArgs& args) {
  co_await close_chat_attach(args.text("id"), args.text("sid"));
  forget_resume_point(args.text("id"), args.text("sid"));
  co_return json(nullptr);
}

}  // namespace velto
