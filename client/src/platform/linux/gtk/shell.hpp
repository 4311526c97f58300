// The desktop window shell on Linux: a GtkApplication (single instance over the
// session bus) with one main window holding a WebKitGTK web view.
//
// The page is served from the bundle's ui folder through the custom URI scheme
// "velto" (origin velto://app), with the content security policy as a header.
// The page calls commands through a script message handler with reply, registered
// on the main view's own content manager only: the dispatcher accepts a message
// only while that view shows a page of the app origin, and navigation away from
// the origin is refused. Any other web view the client opens must be built with a
// content manager of its own and gets no message handler at all.
//
// Menu and tray items activate the application action "menu" (app.menu) with the
// item's id as its string parameter; the shell hands the id to the menu handler.
//
// GTK is single-threaded: everything here runs on the main thread, and the
// thread-safe Host calls (emit, post, exit) only queue work for it.
#pragma once

#include <memory>

#include "platform/shell.hpp"

namespace velto::platform {

std::unique_ptr<DesktopShell> make_gtk_shell(const ShellConfig& config);

}  // namespace velto::platform
