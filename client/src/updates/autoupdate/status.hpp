// The client update's state: the in-memory state the page shows, its editors, and
// the status file update-status.json that survives an install's restart.
//
// The state lives in one process-wide slot behind a plain mutex; every function
// here is thread-safe. Events are emitted after the lock is released.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/handler.hpp"
#include "util/result.hpp"

namespace velto {

struct ClientUpdateState {
  std::string phase = "idle";  // "idle", "downloading", "ready" or "failed"
  std::string version;
  double pct = 0;
  std::string blocked;
  std::string err;
  std::string just_updated;
  std::string last_failed;
  // The SHA-256 the download verified, kept while the phase is "ready" so that the
  // file is checked again right before it is installed. Not shown to the page.
  std::string sha256;
};

// A copy of the current state; the default when nothing has set it.
ClientUpdateState update_state_snapshot();
nlohmann::ordered_json ser_update_state(const ClientUpdateState& state);
bool update_state_differs(const ClientUpdateState& a, const ClientUpdateState& b);

// The interactive update's progress report: the page event "progress" with
// {done, msg "下载新版本 N%", pct, stage "download", step "update", total}.
void emit_update_progress(App& app, std::uint64_t done, std::uint64_t total);

// The one way the state changes: applies `edit` under the lock and, when the state
// differs afterwards, emits "client-update" with it once the lock is released.
void change_update_state(App& app, const std::function<void(ClientUpdateState&)>& edit);
void emit_update_state(App& app, const ClientUpdateState& state);
// "client-update-applying" with the version as a JSON string.
void emit_update_applying(App& app, std::string_view version);

// The edits of the state, each through change_update_state.
// Phase "ready" for `version` with its verified digest, pct 100, err "".
void set_update_ready(App& app, std::string_view version, std::string_view sha256);
// Phase "downloading" for `version`, pct 0, blocked and err "".
void set_update_downloading(App& app, std::string_view version);
// pct = `pct` rounded down.
void set_update_pct(App& app, double pct);
// Phase "ready" with the verified digest, pct 100.
void mark_update_ready(App& app, std::string_view sha256);
// Phase "idle"; the rest stays (the digest goes, as there is nothing ready).
void set_update_idle_phase(App& app);
// The default state, keeping just_updated and last_failed.
void reset_update_idle(App& app);
// err = the error's full text; a download under way becomes "failed".
void set_update_failure(App& app, const Error& error);
void set_update_blocked(App& app, std::string_view reason);
// blocked "silent_failed", err = the error's full text.
void record_silent_failure(App& app, const Error& error);

// The record of update-status.json.
struct PendingUpdate {
  std::string from;
  std::string to;
  bool silent = false;
};
struct UpdateStatusFile {
  std::optional<PendingUpdate> pending;
  std::string silent_failed;
};

// The file's record; the default when it is missing, unreadable or invalid.
UpdateStatusFile read_update_status();

// Replaces the file with the record (two-space indented JSON, keys "pending" and
// "silent_failed"). A failure is logged (WARN, update) and not reported.
void write_update_status(const UpdateStatusFile& file);
std::string update_status_text(const UpdateStatusFile& file);

// IPC commands answered at once.
Result<json> client_update_status_command(App& app, const CommandArgs& args);
Result<json> use_local_image_command(App& app, const CommandArgs& args);

}  // namespace velto
