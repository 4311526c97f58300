// The X window id behind a GDK window, kept in a file of its own: the X headers
// define macros (Status, Bool, None) that clash with the rest of the shell.
// Main thread only, as every GDK call.
#pragma once

#include <cstdint>
#include <optional>

typedef struct _GdkWindow GdkWindow;

namespace velto::platform {

// None for a window that is not (yet) on an X display.
std::optional<std::uint64_t> x11_window_id(GdkWindow* window);

}  // namespace velto::platform
