// The client's self-update: the page's check and install commands, the background
// check that downloads a newer release, the silent install when nobody is looking,
// its two triggers (the ten-minute loop and a quiet minute after the main window
// lost the focus), and the install while the user quits.
//
// Coordination, process-wide: one lock for the release download (the interactive
// install waits for it, the background check only tries it), the flag with which a
// waiting interactive install stops the background download, and the flag that
// keeps background checks from overlapping. The OperationGuard keeps a silent
// install away from a running VM operation. Everything runs as runtime tasks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "updates/autoupdate/manifest.hpp"
#include "util/handler.hpp"
#include "util/runtime.hpp"

namespace velto {

struct App;

// A client release newer than the running client, as the page is told of it.
struct UpdateInfo {
  std::string version;
  std::string notes;
  std::uint64_t size = 0;
  std::string current;  // the running client's version
  Asset asset;
};

// The manifest's client release when it is newer than the running client and its
// version can name a file; none otherwise.
std::optional<UpdateInfo> newer_client_update(const Manifest& manifest);
// {version, notes, size, current}.
nlohmann::ordered_json ser_update_info(const UpdateInfo& info);

// One background check: fetches the (cached) manifest, downloads a newer release
// and tries to install it silently. Returns at once while another check runs or
// once an install was started. Failures are logged and kept in the update state.
Task<void> auto_update_check(App& app);

// One attempt at installing the ready release silently. Records why not in the
// state's "blocked" (logged when the reason changes); on success the client exits.
Task<void> install_ready_update(App& app, bool skip_focus_test);

// True while the main window is visible, not minimised and focused. Asks the main
// thread; false without a window or when the main thread does not answer in time.
Task<bool> is_main_window_watched(App& app);

// Started once by the setup hook: a first check after 20 s, then one every 600 s.
Task<void> update_check_loop(App& app);

// Started at each focus loss while an update is ready: after a minute without any
// focus change (`activity` is the counter right after this loss) and with the main
// window not watched, installs the ready release.
Task<void> idle_update_task(App& app, std::uint64_t activity);

// The quit command's install: starts the updater for a ready release (installed
// once the client has ended, nothing reopened) when it may be installed silently.
Task<void> install_update_at_quit(App& app);

Task<Result<json>> check_client_update_command(App& app, const CommandArgs& args);
Task<Result<json>> install_client_update_command(App& app, const CommandArgs& args);

}  // namespace velto
