// Monitor 0 of an open GDK display, for the readers of platform/screen.hpp: the
// window shell's (on its main thread) and the connection of one's own. Nothing when
// the display library cannot be loaded.
#pragma once

#include <optional>

#include "platform/screen.hpp"

typedef struct _GdkDisplay GdkDisplay;

namespace velto::platform {

std::optional<Monitor0> monitor0_of(GdkDisplay* display);

}  // namespace velto::platform
