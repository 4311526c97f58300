/*
 * Keeps the client's update state and its record on disk. In memory, change_update_state edits the
 * single slot and tells the page about real changes, while update_state_snapshot hands out copies.
 * On disk, read_update_status and update_status_text must agree on the same JSON shape, because
 * one reads what the other wrote. The remaining functions look after the cache folder, test the
 * bundle's folder and answer two commands.
 */
#include "autoupdate/status.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "app_state.hpp"
#include "logbuf.hpp"
#include "platform/ui_assets.hpp"
#include "util/errors.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/json_strict.hpp"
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

bool update_state_differs(const ClientUpdateState& a, const ClientUpdateState& b) {
  // Every field of the state has to be compared here; a change in a field left out would not reach
  // the page.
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
    // The edit runs with the plain mutex held, so it must not call update_state_snapshot or
    // change_update_state, which would lock the same mutex again.
    edit(state);
    after = state;
  }
  if (update_state_differs(before, after)) emit_update_state(app, after);
}

void emit_update_state(App& app, const ClientUpdateState& state) {
  emit_event(app, "client-update", ser_update_state(state));
}

void emit_update_progress(App& app, std::uint64_t done, std::uint64_t total) {
  // An unknown total of 0 gives 0 percent instead of a division by zero; 50 of 200 bytes gives 25.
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
  // A null is accepted like a missing key, because update_status_text writes null when no update
  // is pending.
  if (auto it = j->find("pending"); it != j->end() && !it->is_null()) {
    const auto& p = *it;
    // The update is stored as an array in the order from, to, silent, for example ["1.0", "1.1",
    // true]. Any other shape discards the whole record, not just this key.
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
  // Three plain values in braces become a JSON array, which is the shape read_update_status checks
  // for.
  if (file.pending) pending = {file.pending->from, file.pending->to, file.pending->silent};
  return nlohmann::ordered_json{{"pending", pending}, {"silent_failed", file.silent_failed}}.dump(2);
}

void write_update_status(const UpdateStatusFile& file) {
  auto dir = data_dir();
  (void)ensure_dir(dir);
  if (auto r = write_file_atomic(dir / "update-status.json", update_status_text(file)); !r)
    app_log("WARN", "update", "写更新记录失败：" + r.error().full_text());
}

fs::path update_dmg_path(std::string_view version) {
  return data_dir() / "cache" / ("VELTO-update-" + std::string(version) + ".dmg");
}

void cleanup_update_cache(std::optional<std::string_view> keep) {
  // Without a version to keep, this is an empty path that equals no file name, so every file with
  // the prefix goes.
  auto kept = keep ? update_dmg_path(*keep).filename() : fs::path();
  // The loop stops on ec, which is also set when the folder is missing. Removal errors go to rm,
  // so one file that can't be deleted doesn't end the clean-up.
  std::error_code ec, rm;
  for (fs::directory_iterator it(data_dir() / "cache", ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename();
    if (name.string().starts_with("VELTO-update-") && name != kept) fs::remove_all(it->path(), rm);
  }
}

bool can_replace_app() {
  auto res = platform::resource_dir();
  if (!res) return false;
  // Resources -> Contents -> VELTO.app -> the folder the bundle sits in.
  auto probe = res->parent_path().parent_path().parent_path() / ".velto-write-probe";
  // O_EXCL lets the open succeed only if it created the file, so the unlink below removes nothing
  // that was there before.
  if (!UniqueFd::open(probe, O_WRONLY | O_CREAT | O_EXCL, 0600)) return false;
  ::unlink(probe.c_str());
  return true;
}

Status apply_update(const fs::path&, std::string_view, int) {
  return fail(code_error("UPDATE_UNAVAILABLE", "客户端自动更新尚未提供（not available yet）"));
}

Task<void> update_check_loop(App&) { co_return; }

Task<void> idle_update_task(App&, std::uint64_t) { co_return; }

Result<json> client_update_status_command(App&, const CommandArgs&) {
  return json(ser_update_state(update_state_snapshot()));
}

Result<json> use_local_image_command(App&, const CommandArgs&) {
  process_flags().use_local_image.store(true, std::memory_order_release);
  return json(nullptr);
}

}  // namespace velto
