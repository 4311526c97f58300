#include <gdk/gdk.h>

#include <mutex>

#include "platform/screen.hpp"

namespace velto::platform {

namespace {

// GDK's display manager is process-wide and not thread-safe.
std::mutex gdk_lock;

struct Monitor0 {
  GdkRectangle geometry{};
  int scale = 1;
};

std::optional<Monitor0> read_monitor0() {
  std::lock_guard lock(gdk_lock);
  GdkDisplay* display = gdk_display_open(nullptr);
  if (!display) return std::nullopt;
  std::optional<Monitor0> out;
  if (GdkMonitor* monitor = gdk_display_get_monitor(display, 0)) {
    out.emplace();
    gdk_monitor_get_geometry(monitor, &out->geometry);
    out->scale = gdk_monitor_get_scale_factor(monitor);
  }
  gdk_display_close(display);
  return out;
}

}  // namespace

std::optional<ScreenMeasure> measure_main_screen() {
  auto m = read_monitor0();
  if (!m) return std::nullopt;
  return ScreenMeasure{{m->geometry.width * m->scale, m->geometry.height * m->scale}, double(m->scale)};
}

std::optional<Size> main_screen_logical_size() {
  auto m = read_monitor0();
  if (!m) return std::nullopt;
  return Size{m->geometry.width, m->geometry.height};
}

}  // namespace velto::platform
