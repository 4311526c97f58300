// The desktop's main screen as the VM manager measures it: monitor 0's size in
// physical pixels with its scale factor, and its size in logical pixels.
//
// Each call opens its own connection to the display and closes it again, so it needs
// no event loop and shares nothing with the window shell. Both block and belong on
// the blocking pool; callers must not run two at once (the display library keeps
// process-wide state), which the VM manager's one measurement per process ensures.
#pragma once

#include <optional>

#include "platform/shell.hpp"

namespace velto::platform {

struct ScreenMeasure {
  Size physical;
  double scale = 1;
};

// Nothing when there is no display.
std::optional<ScreenMeasure> measure_main_screen();
std::optional<Size> main_screen_logical_size();

}  // namespace velto::platform
