/*
 * Checks the window's GDK backend before asking for its XID, so null and Wayland windows give
 * nullopt.
 */
#include "platform/linux/gtk/x11_id.hpp"

#include <gdk/gdkx.h>

namespace velto::platform {

std::optional<std::uint64_t> x11_window_id(GdkWindow* window) {
  if (!window || !GDK_IS_X11_WINDOW(window)) return std::nullopt;
  return std::uint64_t(gdk_x11_window_get_xid(window));
}

}  // namespace velto::platform
