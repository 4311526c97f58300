// The client update's state: the in-memory state the page shows, the status file
// update-status.json that survives an install's restart, and the install at quit.
//
// Built so far: what the shell reads and writes (the state snapshot and its one
// editor, the status file, the cache clean-up, the bundle write test) and the two
// commands answered at once. The update checks and the updater itself join later;
// until then apply_update refuses, update_check_loop and idle_update_task do
// nothing, and the state stays "idle" apart from the start-up report.
//
// The state lives in one process-wide slot behind a plain mutex; every function
// here is thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "handler.hpp"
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

// <data>/cache/VELTO-update-<version>.dmg
std::filesystem::path update_dmg_path(std::string_view version);

// Removes the downloaded updates from the cache folder, except the one of `keep`.
// Errors are ignored.
void cleanup_update_cache(std::optional<std::string_view> keep);

// True when the folder that holds the application bundle accepts a new file.
bool can_replace_app();

// Starts the updater for a downloaded release. Mode 2 is the silent install at quit.
Status apply_update(const std::filesystem::path& file, std::string_view version, int mode);

// The update check loop, started once by the setup hook; runs until the process ends.
Task<void> update_check_loop(App& app);

// Started at each focus loss while an update is ready: installs it when no focus
// change has happened for a while (`activity` is the activity counter at the loss).
Task<void> idle_update_task(App& app, std::uint64_t activity);

// IPC commands answered at once.
Result<json> client_update_status_command(App& app, const CommandArgs& args);
Result<json> use_local_image_command(App& app, const CommandArgs& args);

}  // namespace velto
