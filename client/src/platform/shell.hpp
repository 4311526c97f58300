// The seam to the desktop shell: what the backend needs from whatever hosts the
// page. The desktop client's host is the window shell (platform/linux/); velto-dev
// and the tests use a HeadlessHost (platform/headless.hpp), which has no windows.
//
// Threads: the shell's event loop runs on the process's main thread, which is the
// only thread that may touch windows. emit(), post() and exit() are safe from any
// thread; window() and every Window method are main-thread only. Code running in a
// task reaches a window by posting a function to the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bridge.hpp"
#include "platform/pasteboard.hpp"
#include "util/result.hpp"

namespace velto::platform {

// A size in physical pixels.
struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// The usable part of a monitor (without panels and docks) in physical pixels, and
// its scale factor (physical pixels per logical pixel).
struct MonitorArea {
  Size work_area;
  double scale = 1;
};

// One window of the shell. Main thread only; failures of these calls are ignored
// by design (a window that is going away simply does nothing).
class Window {
 public:
  virtual ~Window() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  // Asks the window manager to raise and focus the window.
  virtual void set_focus() = 0;
  virtual bool is_minimized() = 0;
  virtual bool is_visible() = 0;
  // Whether the window has the keyboard focus.
  virtual bool is_focused() = 0;
  virtual void set_title(std::string_view title) = 0;
  // The monitor the window is on, else the primary monitor; none without either.
  virtual std::optional<MonitorArea> monitor() = 0;
  // With and without the window manager's frame; none when unknown.
  virtual std::optional<Size> outer_size() = 0;
  virtual std::optional<Size> inner_size() = 0;
  virtual void set_inner_size(Size size) = 0;
  // Centres the window on its monitor's work area, taking a size set just before
  // into account.
  virtual void center() = 0;
  // The window's id in the window system, for a dialog of another program that is to
  // sit on it; none when there is no such id (or no window system).
  virtual std::optional<std::uint64_t> native_id() { return std::nullopt; }
};

// Menus of the application and of the tray item. A custom item carries its own id,
// which reaches the matching handler when it is chosen; a standard item is one of
// the system's own actions with the system's label and shortcut.
enum class StandardItem { Hide, HideOthers, ShowAll, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, CloseWindow };

struct MenuItem {
  enum class Kind { Custom, Separator, Standard };
  Kind kind = Kind::Custom;
  std::string id;
  std::string text;
  std::string accelerator;  // "CmdOrCtrl+Q" style, or empty
  StandardItem standard = StandardItem::Hide;

  static MenuItem custom(std::string id, std::string text, std::string accelerator = {}) {
    return {Kind::Custom, std::move(id), std::move(text), std::move(accelerator)};
  }
  static MenuItem separator() { return {.kind = Kind::Separator}; }
  static MenuItem system(StandardItem item) { return {.kind = Kind::Standard, .standard = item}; }
  bool operator==(const MenuItem&) const = default;
};

// How this system writes a menu shortcut given in the "CmdOrCtrl+Q" style, for texts
// people read: "Cmd+Q" on the Mac, "Ctrl+Q" elsewhere.
std::string shortcut_label(std::string_view accelerator);

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};

// The status item in the desktop's tray. Its menu's items reach the tray menu
// handler; its icon is the application's icon.
struct TraySpec {
  std::string id;
  std::string tooltip;
  std::vector<MenuItem> menu;
};

// A click on the tray icon itself, where the desktop reports one.
struct TrayIconEvent {
  enum class Button { Left, Right, Middle, Other };
  Button button = Button::Left;
  bool released = false;  // false: the button went down
};

// What happens to a window, for the window-event handler.
enum class WindowEvent { CloseRequested, Focused, Unfocused };

// What happens to the application as a whole, for the run-event handler. An exit
// request carries the program's own exit code, or none when it comes from outside
// (a termination signal, the end of the desktop session).
struct RunEvent {
  enum class Kind { ExitRequested, Exit };
  Kind kind = Kind::Exit;
  std::optional<int> code;
};

// A window that shows a page from outside (a sign-in page of another service). It
// is no window of the app: its web view has a web context of its own, and no page in
// it reaches the bridge (no message handler, no injected script, no app scheme).
// Sizes are logical pixels; the window stays above its parent while both are shown.
struct OutsidePage {
  std::string label;
  std::string url;
  std::string title;
  Size size;
  Size min_size;
  std::string parent;  // label of the window it belongs to; none when that is missing
};

// What an outside page does, reported on the main thread. `navigation` is asked for
// every navigation the page starts, server redirects included, and answers true to
// cancel it; `load` hears each address that starts or finishes loading; `destroyed`
// is called once when the window is gone, whoever closed it.
struct OutsidePageHandlers {
  std::function<bool(std::string_view address)> navigation;
  std::function<void(std::string_view address)> load;
  std::function<void()> destroyed;
};

class Host {
 public:
  virtual ~Host() = default;
  // Sends a page event (payload null for events without one) to every page that
  // runs the bridge. Events are delivered in the order of the calls.
  virtual void emit(std::string_view event, const json& payload) = 0;
  // Runs `fn` later on the main thread, in the order of the calls.
  virtual void post(std::function<void()> fn) = 0;
  // Asks the event loop to end: the run-event handler sees an exit request with
  // `code`, and the process then exits with it.
  virtual void exit(int code) = 0;
  // The window with this label ("main" is the main window), or null.
  virtual Window* window(std::string_view label) = 0;
  // Sets the application menu; main thread only.
  virtual Status set_app_menu(const std::vector<Submenu>& menu) = 0;
  // Creates the tray item; main thread only.
  virtual Status add_tray(const TraySpec& tray) = 0;
  // Calls `fn` on the main thread each time the application becomes active (one of
  // its windows gets the focus while none had it); main thread only.
  virtual void add_activation_observer(std::function<void()> fn) = 0;
  // Replaces the menu of the tray item `id`; main thread only. An item that is not
  // there, or a menu that cannot be made, is the error, and the old menu stays.
  virtual Status set_tray_menu(std::string_view id, const std::vector<MenuItem>& menu);
  // Sets the tray item's tooltip (and the title that indicator hosts show for it);
  // main thread only. Nothing without such an item.
  virtual void set_tray_tooltip(std::string_view, std::string_view) {}
  // Shows `count` on the application's icon in the dock, or nothing for 0; main
  // thread only. Nothing on systems without a dock badge.
  virtual void set_badge(std::uint32_t) {}
  // Opens an outside page in a window of its own; main thread only. A host without a
  // desktop opens none and says so.
  virtual Status open_outside_page(const OutsidePage& page, OutsidePageHandlers handlers);
  // Closes the window with this label when there is one; main thread only.
  virtual void close_window(std::string_view) {}
  // Opens the system's general pasteboard; any thread. A host without a desktop has
  // none and says so.
  virtual Result<std::unique_ptr<Pasteboard>> open_pasteboard();
};

// Fixed settings of the desktop application.
struct ShellConfig {
  std::string app_id;         // reverse-DNS identifier, the single-instance key on the session bus
  std::string title;          // main window title
  int width = 0, height = 0;  // main window size in logical pixels
  int min_width = 0, min_height = 0;
  std::filesystem::path ui_dir;  // the page's files
  std::string page;              // the page the main window opens, relative to ui_dir
  std::filesystem::path icon;    // the application's icon (windows and tray), if any
  // Where the web view keeps the page's own storage (none: the desktop's default).
  std::filesystem::path web_data_dir;
  // Where the main window keeps the theme the page last set, so that the next start
  // opens the window in it (none: nothing is kept).
  std::filesystem::path theme_file;
  // What the main window shows until the page paints: the page's own background
  // in the light and the dark theme (CSS colours).
  std::string background_light, background_dark;
};

// The backend's handlers, all called on the main thread. The window and run handlers
// answer whether the shell's default (closing the window, ending the event loop)
// is to be prevented; they are asked only for CloseRequested and ExitRequested.
struct ShellHandlers {
  std::function<void()> setup;            // once, after the main window exists
  std::function<void()> single_instance;  // a second start handed over to this process
  // The dispatcher: takes the message and answers it, or returns false for a name
  // it does not know (the shell then rejects with unknown_command_text).
  std::function<bool(InvokeMessage&)> invoke;
  std::function<void(std::string_view id)> menu;  // an application-menu item was chosen
  std::function<bool(std::string_view label, WindowEvent event)> window_event;
  std::function<bool(const RunEvent& event)> run_event;
  std::function<void(std::string_view id)> tray_menu;  // a tray-menu item was chosen
  std::function<void(const TrayIconEvent& event)> tray_icon;
  // Files dragged onto the main window: "enter", "leave" or "drop", with their paths.
  std::function<void(std::string_view type, std::vector<std::string> paths)> file_drop;
};

// The desktop shell keeps running while no window is shown: only an exit request
// that the run-event handler lets through ends the event loop. A termination signal (SIGTERM) and the end of the
// desktop session are exit requests without a code. RunEvent::Exit is delivered
// once, while the loop ends, for the clean-up.
class DesktopShell : public Host {
 public:
  // Enters the event loop and returns the exit code when it ends. A second start
  // of the application hands over to the running one and returns 0 at once.
  virtual int run(ShellHandlers handlers) = 0;
};

using ShellFactory = std::unique_ptr<DesktopShell> (*)(const ShellConfig&);

}  // namespace velto::platform
