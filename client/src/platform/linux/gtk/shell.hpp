// The desktop window shell on Linux: a GtkApplication (single instance over the
// session bus) with one main window holding a WebKitGTK web view.
//
// The page is served from the bundle's ui folder through the custom URI scheme
// "velto" (origin velto://app), with the content security policy as a header; its
// own storage is kept in the configured web data folder. The page calls commands
// through a script message handler with reply, registered on the main view's own
// content manager only: the dispatcher accepts a message only while that view shows
// a page of the app origin, and navigation away from the origin is refused. The
// same handler takes the page's window calls (theme and zoom, bridge.hpp), which
// the shell answers itself. Any other web view the client opens must be built with
// a content manager of its own and gets no message handler at all.
//
// The main window opens in the theme the page last set (appearance.hpp), so a dark
// window is dark before the page has painted. The page is painted without
// compositing, so that every part of the window GTK draws again is the page's own.
//
// Application-menu items activate the application action "menu" (app.menu) with
// the item's id as its string parameter; the shell hands the id to the menu
// handler. The system's standard items use the action "std". Tray-menu items go to
// the tray handlers (tray.hpp).
//
// The main window's close button asks the window-event handler, which may keep the
// window. The application is held, so it runs on with no window shown; SIGTERM and
// the session manager's end-of-session query are exit requests without a code, and
// only a request that the run-event handler lets through ends the event loop.
//
// GTK is single-threaded: everything here runs on the main thread, and the
// thread-safe Host calls (emit, post, exit) only queue work for it.
#pragma once

#include <memory>

#include "platform/shell.hpp"

namespace velto::platform {

std::unique_ptr<DesktopShell> make_gtk_shell(const ShellConfig& config);

}  // namespace velto::platform
