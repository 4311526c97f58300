// The desktop's main screen as the VM manager measures it: monitor 0's size in
// physical pixels with its scale factor, and its size in logical pixels.
//
// Without a window shell each call opens its own connection to the display and
// closes it again. The window shell, whose main loop owns the display library, sets
// a reader that asks its main loop instead. Both calls block and belong on the
// blocking pool, never on the main thread.
#pragma once

#include <functional>
#include <optional>

#include "platform/shell.hpp"

namespace velto::platform {

struct ScreenMeasure {
  Size physical;
  double scale = 1;
};

// Monitor 0 as the display library gives it: its size in logical pixels and the
// whole-number scale factor.
struct Monitor0 {
  Size logical;
  int scale = 1;
};

// Answers from the window shell's display (called on a pool thread; nothing when the
// shell is gone). An empty reader returns to the connection of one's own.
using Monitor0Reader = std::function<std::optional<Monitor0>()>;
void set_monitor0_reader(Monitor0Reader reader);

// Nothing when there is no display.
std::optional<ScreenMeasure> measure_main_screen();
std::optional<Size> main_screen_logical_size();

}  // namespace velto::platform
