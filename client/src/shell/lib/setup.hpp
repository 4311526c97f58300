// The setup hook: what the client does once, right after the shell has created the
// main window and before the event loop handles events. It opens the log, builds
// the application menu and the tray item, fits the main window to its screen,
// reports the previous self-update and starts every background activity, the
// clipboard image bridge among them.
//
// setup() runs once on the main thread; no step's failure stops the next. The
// tasks it starts run on the async runtime until the process ends and are never
// joined. The pure helpers (app_menu, fitted_inner_size) are exposed for the tests.
#pragma once

#include <optional>
#include <vector>

#include "platform/shell.hpp"
#include "util/runtime.hpp"

namespace velto {

struct App;

void setup(App& app);

// The application menu: "VELTO" (hide, hide others, show all, "退出 VELTO" with
// CmdOrCtrl+Q), "编辑" (undo to select all) and "窗口" (minimise, close).
std::vector<platform::Submenu> app_menu();

// The main window's new inner size when its outer size exceeds 95 % of the work
// area in either direction, never below the minimum size; none when it fits.
std::optional<platform::Size> fitted_inner_size(platform::Size outer, platform::Size inner,
                                                const platform::MonitorArea& monitor);

// Sets the window "main" to fit its monitor's work area and centres it when it had
// to shrink. Every failure silently ends the step.
void fit_main_window(App& app);

// Reads update-status.json: reports an install of the previous run that did not
// take effect (and remembers a failed silent one), or one that did (and clears the
// downloaded updates), and puts both into the client update state.
void report_last_update(App& app);

// Restores the main window when the application becomes active while it is
// minimised.
Task<void> reactivate_task(App& app);

// Emits "poll-tick" every 600 s, the first one 600 s after start.
Task<void> poll_tick_task(App& app);

// Puts the system proxy back, then restores the network path of the VMs that
// still run.
Task<void> startup_restore_task(App& app);

}  // namespace velto
