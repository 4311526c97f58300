// The main window's appearance on GTK: the theme the page asks for (dark, light or
// the system's), the colour the window shows before the page has painted, and the
// theme kept in a file for the next start. The page keeps its own choice in its
// storage, which only the running page can read; the window reads the file before
// it is first shown, so a dark window never opens as a light rectangle.
//
// A theme asked for sets GTK's dark-variant preference, which the window frame,
// scroll bars, context menus and the web view's colour-scheme media query follow;
// with none, the preference the desktop gave at start comes back.
//
// Main thread only (GTK).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/bridge.hpp"

// GTK's and WebKit's types as they declare them, so that this header compiles
// without their include folders.
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkCssProvider GtkCssProvider;
typedef struct _WebKitWebView WebKitWebView;

namespace velto::platform {

// The theme kept in `file`: "dark" or "light"; anything else (or no file) is the
// system's.
std::optional<Theme> load_theme(const std::filesystem::path& file);
// Keeps `theme` in `file` (its folder is created); the system's removes the file.
Status save_theme(const std::filesystem::path& file, std::optional<Theme> theme);

class WindowAppearance {
 public:
  struct Backgrounds {
    std::string light, dark;  // CSS colours
  };

  // Reads the theme kept in `file`; an empty path keeps nothing.
  WindowAppearance(std::filesystem::path file, Backgrounds backgrounds);
  ~WindowAppearance();
  WindowAppearance(const WindowAppearance&) = delete;
  WindowAppearance& operator=(const WindowAppearance&) = delete;

  // Gives the window and its view the current theme; before they are first shown.
  void attach(GtkWindow* window, WebKitWebView* view);
  // The page's choice for the window that shows `view`: applied at once and kept
  // for the next start. Fails when it could not be kept; it applies all the same.
  Status set_theme(std::optional<Theme> theme, WebKitWebView* view);

 private:
  void apply(WebKitWebView* view);
  bool system_is_dark() const;

  std::filesystem::path file_;
  Backgrounds backgrounds_;
  std::optional<Theme> theme_;
  bool system_prefers_dark_ = false;  // the desktop's preference at start
  GtkCssProvider* css_ = nullptr;     // the window's background
};

}  // namespace velto::platform
