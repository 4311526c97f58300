// The main window's handling that the dispatcher and start-up need: bringing it
// forward, the quit confirmation with its 7-second rule, and the application menu's
// quit item.
//
// Main thread only (they touch the window or run in shell handlers), except
// now_unix_secs. The last-quit-request timestamp is a process-wide atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace velto {

struct App;

// Show, unminimise and focus the window "main"; nothing when it does not exist.
void focus_main_window(App& app);

// Whole seconds since 1970 (UTC); 0 when the clock reads earlier.
std::int64_t now_unix_secs();

// Unix seconds of the last close or quit request that asked the page; 0 for none.
extern std::atomic<std::int64_t> g_last_quit_request;

// A quit request that needs confirmation: a second one within 7 seconds exits at
// once (code 0); otherwise the page is asked with "confirm-quit".
void confirm_quit(App& app);

// The application-menu handler; only "quit-confirm" does anything.
void on_menu_event(App& app, std::string_view id);

}  // namespace velto
