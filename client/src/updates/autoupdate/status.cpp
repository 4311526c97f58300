/*
 * Holds the update state the page shows and the small JSON record kept on disk. The setters differ
 * only in the edit they hand to change_update_state, which compares the state before and after and
 * passes a copy to emit_update_state, so an edit that changes nothing visible stays silent. The
 * progress and applying events go straight to emit_event and leave the state untouched. The disk
 * record is separate: nothing here copies it into the state or back.
 */
#include "updates/autoupdate/status.hpp"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "app/app_state.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/json_strict.hpp"
#include "util/log.hpp"
#include "util/process_wide.hpp"

namespace velto {

namespace {

// The one slot of the state; unset until the first change.
struct UpdateStateSlot {
  std::mutex mu;
  std::optional<ClientUpdateState> state;
};

}  // namespace

ClientUpdateState update_state_snapshot() {
  auto& slot = process_wide<UpdateStateSlot>();
  std::lock_guard lk(slot.mu);
  // Reading does not fill the slot, so until the first change each caller gets a fresh default
  // with phase "idle".
  return slot.state.value_or(ClientUpdateState{});
}

nlohmann::ordered_json ser_update_state(const ClientUpdateState& s) {
  return {{"phase", s.phase},
          {"version", s.version},
          {"pct", s.pct},
          {"blocked", s.blocked},
          {"err", s.err},
          {"just_updated", s.just_updated},
          {"last_failed", s.last_failed}};
}

// Compares the seven fields that ser_update_state sends and skips sha256, so an edit of the digest
// alone emits nothing. A new field for the page has to be added to both functions.
bool update_state_differs(const ClientUpdateState& a, const ClientUpdateState& b) {
  return a.pct != b.pct || a.phase != b.phase || a.version != b.version || a.blocked != b.blocked || a.err != b.err ||
         a.just_updated != b.just_updated || a.last_failed != b.last_failed;
}

void change_update_state(App& app, const std::function<void(ClientUpdateState&)>& edit) {
  ClientUpdateState before, after;
  {
    auto& slot = process_wide<UpdateStateSlot>();
    std::lock_guard lk(slot.mu);
    auto& state = slot.state ? *slot.state : slot.state.emplace();
    before = state;
    // The edit runs with the mutex held and must not call update_state_snapshot or another setter,
    // because std::mutex is not recursive.
    edit(state);
    after = state;
  }
  if (update_state_differs(before, after)) emit_update_state(app, after);
}

void emit_update_state(App& app, const ClientUpdateState& state) {
  emit_event(app, "client-update", ser_update_state(state));
}

void emit_update_applying(App& app, std::string_view version) {
  emit_event(app, "client-update-applying", json(std::string(version)));
}

void set_update_ready(App& app, std::string_view version, std::string_view sha256) {
  change_update_state(app, [&](ClientUpdateState& s) {
    s.phase = "ready";
    s.version = version;
    s.pct = 100;
    s.err.clear();
    s.sha256 = sha256;
  });
}

void set_update_downloading(App& app, std::string_view version) {
  change_update_state(app, [&](ClientUpdateState& s) {
    s.phase = "downloading";
    s.version = version;
    s.pct = 0;
    s.blocked.clear();
    s.err.clear();
    s.sha256.clear();
  });
}

void set_update_pct(App& app, double pct) {
  // Whole percents keep events rare: 41.2 and 41.9 both become 41, so the second call finds no
  // difference and emits nothing.
  change_update_state(app, [&](ClientUpdateState& s) { s.pct = std::floor(pct); });
}

void mark_update_ready(App& app, std::string_view sha256) {
  // Leaves version and err alone, so the version that set_update_downloading stored stays with the
  // finished download.
  change_update_state(app, [&](ClientUpdateState& s) {
    s.phase = "ready";
    s.pct = 100;
    s.sha256 = sha256;
  });
}

void set_update_idle_phase(App& app) {
  change_update_state(app, [](ClientUpdateState& s) {
    s.phase = "idle";
    s.sha256.clear();
  });
}

void reset_update_idle(App& app) {
  change_update_state(app, [](ClientUpdateState& s) {
    // The new value is built completely, taking the two strings out of s, before the assignment
    // overwrites s.
    s = ClientUpdateState{.just_updated = std::move(s.just_updated), .last_failed = std::move(s.last_failed)};
  });
}

void set_update_failure(App& app, const Error& error) {
  change_update_state(app, [&](ClientUpdateState& s) {
    s.err = error.page_text();
    // An error in any other phase only sets the text, so an update that is "ready" stays ready.
    if (s.phase == "downloading") s.phase = "failed";
  });
}

void set_update_blocked(App& app, std::string_view reason) {
  change_update_state(app, [&](ClientUpdateState& s) { s.blocked = reason; });
}

void record_silent_failure(App& app, const Error& error) {
  change_update_state(app, [&](ClientUpdateState& s) {
    s.blocked = "silent_failed";
    s.err = error.page_text();
  });
}

void emit_update_progress(App& app, std::uint64_t done, std::uint64_t total) {
  // A total of 0 reports 0 instead of dividing by zero. The event carries the unrounded number: 1
  // of 3 sends 33.33... with "33%" in the message.
  double pct = total == 0 ? 0.0 : double(done) / double(total) * 100.0;
  char msg[64];
  std::snprintf(msg, sizeof msg, "下载新版本 %.0f%%", pct);
  emit_event(app, "progress",
             {{"done", done}, {"msg", msg}, {"pct", pct}, {"stage", "download"}, {"step", "update"}, {"total", total}});
}

UpdateStatusFile read_update_status() {
  auto text = read_file(data_dir() / "update-status.json");
  if (!text) return {};
  auto j = parse_json_unique_keys(*text);
  if (!j || !j->is_object()) return {};
  UpdateStatusFile out;
  if (auto it = j->find("pending"); it != j->end() && !it->is_null()) {
    const auto& p = *it;
    // The entry is an array of from, to and silent. A wrong shape drops the whole record,
    // silent_failed included.
    if (!p.is_array() || p.size() != 3 || !p[0].is_string() || !p[1].is_string() || !p[2].is_boolean()) return {};
    out.pending = PendingUpdate{p[0].get<std::string>(), p[1].get<std::string>(), p[2].get<bool>()};
  }
  if (auto it = j->find("silent_failed"); it != j->end()) {
    if (!it->is_string()) return {};
    out.silent_failed = it->get<std::string>();
  }
  return out;
}

std::string update_status_text(const UpdateStatusFile& file) {
  nlohmann::ordered_json pending = nullptr;
  // The braces make a JSON array here, not an object, and read_update_status depends on this
  // order.
  if (file.pending) pending = {file.pending->from, file.pending->to, file.pending->silent};
  return nlohmann::ordered_json{{"pending", pending}, {"silent_failed", file.silent_failed}}.dump(2);
}

void write_update_status(const UpdateStatusFile& file) {
  auto dir = data_dir();
  (void)ensure_dir(dir);
  if (auto r = write_file_atomic(dir / "update-status.json", update_status_text(file)); !r)
    app_log("WARN", "update", "写更新记录失败：" + r.error().full_text());
}

Result<json> client_update_status_command(App&, const CommandArgs&) {
  return json(ser_update_state(update_state_snapshot()));
}

Result<json> use_local_image_command(App&, const CommandArgs&) {
  process_flags().use_local_image.store(true, std::memory_order_release);
  return json(nullptr);
}

}  // namespace velto
