#include "platform/linux/screen_gdk.hpp"

#include <gdk/gdk.h>

#include <mutex>

namespace velto::platform {

namespace {

// Guards the reader, and the display library while a connection of our own is open:
// its display manager is process-wide and not thread-safe.
std::mutex screen_lock;
Monitor0Reader shell_reader;

std::optional<Monitor0> read_monitor0() {
  std::unique_lock lock(screen_lock);
  if (shell_reader) {
    auto reader = shell_reader;
    lock.unlock();
    return reader();
  }
  GdkDisplay* display = gdk_display_open(nullptr);
  if (!display) return std::nullopt;
  auto out = monitor0_of(display);
  gdk_display_close(display);
  return out;
}

}  // namespace

std::optional<Monitor0> monitor0_of(GdkDisplay* display) {
  GdkMonitor* monitor = display ? gdk_display_get_monitor(display, 0) : nullptr;
  if (!monitor) return std::nullopt;
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  return Monitor0{{geometry.width, geometry.height}, gdk_monitor_get_scale_factor(monitor)};
}

void set_monitor0_reader(Monitor0Reader reader) {
  std::lock_guard lock(screen_lock);
  shell_reader = std::move(reader);
}

std::optional<ScreenMeasure> measure_main_screen() {
  auto m = read_monitor0();
  if (!m) return std::nullopt;
  return ScreenMeasure{{m->logical.width * m->scale, m->logical.height * m->scale}, double(m->scale)};
}

std::optional<Size> main_screen_logical_size() {
  auto m = read_monitor0();
  if (!m) return std::nullopt;
  return m->logical;
}

}  // namespace velto::platform
