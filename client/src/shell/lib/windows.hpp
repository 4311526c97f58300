// The main window, the tray item, the quit confirmation and the exit: how the
// window is brought forward, what a close of the main window, a quit from the menu
// or the tray and an exit request from outside do, and the clean-up at exit.
//
// Quit and close requests share one rule: a request asks the page first, and a
// second one no more than 7 whole seconds after the first goes through. The main
// window is never destroyed: a close that goes through hides it, so the tray item
// and a second start can always bring it back.
//
// The handlers run on the main thread (the shell delivers window, tray, menu and
// run events there) and read no file there. They keep the last quit request and the activity counter in
// ProcessFlags (app/app_state.hpp).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell.hpp"
#include "util/runtime.hpp"

namespace velto {

struct App;

// The shortcut of the application menu's quit item.
inline constexpr std::string_view kQuitShortcut = "CmdOrCtrl+Q";

// Show, unminimise and focus the window "main"; nothing when it does not exist.
void focus_main_window(App& app);

// A quit request that needs confirmation: a second one within 7 seconds exits at
// once (code 0); otherwise the page is asked with "confirm-quit".
void confirm_quit(App& app);

// The application-menu handler; only "quit-confirm" does anything.
void on_menu_event(App& app, std::string_view id);

// A close request of the main window: reads the close action off the main thread,
// then hides the window or asks the page ("confirm-close"/"confirm-quit") on the
// main thread, through host.post. on_window_event starts it as a task.
Task<void> handle_main_close(App& app);

// The window-event handler: true when the shell must not close the window.
bool on_window_event(App& app, std::string_view label, platform::WindowEvent event);

// The run-event handler: true when the shell must not end the event loop. The Exit
// event ends the client's tasks, restores the system proxy and ends the client's
// cores before it returns; its line "客户端退出" is the last the log file gets.
bool on_run_event(App& app, const platform::RunEvent& event);

// The tray item's menu handler ("tray-show", "tray-quit", "chat:<key>") and its
// icon handler (a released left click brings the window forward).
void on_tray_menu(App& app, std::string_view id);
void on_tray_icon(App& app, const platform::TrayIconEvent& event);

// The tray menu for the chat sessions that wait or answer, as [key, label] pairs: one
// "chat:<key>" item for each of the first six, a separator after them, "打开 VELTO"
// and "退出".
std::vector<platform::MenuItem> update_tray_menu(std::span<const std::pair<std::string, std::string>> sessions);

}  // namespace velto
