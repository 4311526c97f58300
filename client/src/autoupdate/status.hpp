// The client update's state: the in-memory state the page shows, the status file
// update-status.json that survives an install's restart, and the install at quit.
//
// Built so far: what the shell's commands read (the state snapshot, the status
// file reader, the bundle write test) and the two commands answered at once. The
// update checks and the updater itself join later; until then apply_update refuses
// and the state stays "idle".
//
// The state lives in one process-wide slot behind a plain mutex; every function
// here is thread-safe.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands.hpp"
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

// Set while an updater has been started; the install at quit is skipped then.
extern std::atomic<bool> g_update_installing;

// <data>/cache/VELTO-update-<version>.dmg
std::filesystem::path update_dmg_path(std::string_view version);

// True when the folder that holds the application bundle accepts a new file.
bool can_replace_app();

// Starts the updater for a downloaded release. Mode 2 is the silent install at quit.
Status apply_update(const std::filesystem::path& file, std::string_view version, int mode);

// IPC commands answered at once.
Result<json> client_update_status_command(App& app, const CommandArgs& args);
Result<json> use_local_image_command(App& app, const CommandArgs& args);

}  // namespace velto
