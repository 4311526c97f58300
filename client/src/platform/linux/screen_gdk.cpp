#include "platform/linux/screen_gdk.hpp"

#include <dlfcn.h>

#include <mutex>

namespace velto::platform {

namespace {

// The display library is loaded where it is first needed rather than linked, so that
// programs without a window (velto-dev, the tests) start without it and the toolkit
// libraries it brings. The window shell links it; loading it there finds the copy
// already in the process. Only these five functions are used, with the types of
// their declarations in the library's headers.
typedef struct _GdkMonitor GdkMonitor;
struct GdkRectangle {
  int x, y, width, height;
};

struct DisplayLibrary {
  GdkDisplay* (*display_open)(const char* name) = nullptr;
  void (*display_close)(GdkDisplay* display) = nullptr;
  GdkMonitor* (*display_get_monitor)(GdkDisplay* display, int number) = nullptr;
  void (*monitor_get_geometry)(GdkMonitor* monitor, GdkRectangle* geometry) = nullptr;
  int (*monitor_get_scale_factor)(GdkMonitor* monitor) = nullptr;
};

template <typename Fn>
bool bind(void* library, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(::dlsym(library, name));
  return fn != nullptr;
}

// Nothing when the library or one of its functions is missing: as no display. Loaded
// once and kept until the process ends (the library cannot be unloaded safely).
const DisplayLibrary* display_library() {
  static const std::optional<DisplayLibrary> loaded = []() -> std::optional<DisplayLibrary> {
    void* library = ::dlopen("libgdk-3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library) return std::nullopt;
    DisplayLibrary gdk;
    if (!bind(library, "gdk_display_open", gdk.display_open) ||
        !bind(library, "gdk_display_close", gdk.display_close) ||
        !bind(library, "gdk_display_get_monitor", gdk.display_get_monitor) ||
        !bind(library, "gdk_monitor_get_geometry", gdk.monitor_get_geometry) ||
        !bind(library, "gdk_monitor_get_scale_factor", gdk.monitor_get_scale_factor))
      return std::nullopt;
    return gdk;
  }();
  return loaded ? &*loaded : nullptr;
}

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
  const auto* gdk = display_library();
  if (!gdk) return std::nullopt;
  GdkDisplay* display = gdk->display_open(nullptr);
  if (!display) return std::nullopt;
  auto out = monitor0_of(display);
  gdk->display_close(display);
  return out;
}

}  // namespace

std::optional<Monitor0> monitor0_of(GdkDisplay* display) {
  const auto* gdk = display_library();
  GdkMonitor* monitor = gdk && display ? gdk->display_get_monitor(display, 0) : nullptr;
  if (!monitor) return std::nullopt;
  GdkRectangle geometry{};
  gdk->monitor_get_geometry(monitor, &geometry);
  return Monitor0{{geometry.width, geometry.height}, gdk->monitor_get_scale_factor(monitor)};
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
