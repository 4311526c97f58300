// The seam to the desktop shell: what the backend needs from whatever hosts the
// page. The desktop client's host is the window shell (platform/linux/); velto-dev
// and the tests use a HeadlessHost (platform/headless.hpp), which has no windows.
//
// Threads: the shell's event loop runs on the process's main thread, which is the
// only thread that may touch windows. emit(), post() and exit() are safe from any
// thread; window() and every Window method are main-thread only. Code running in a
// task reaches a window by posting a function to the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/bridge.hpp"

namespace velto::platform {

// One window of the shell. Main thread only; failures of these calls are ignored
// by design (a window that is going away simply does nothing).
class Window {
 public:
  virtual ~Window() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  virtual void set_focus() = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  // Sends a page event (payload null for events without one) to every page that
  // runs the bridge. Events are delivered in the order of the calls.
  virtual void emit(std::string_view event, const json& payload) = 0;
  // Runs `fn` later on the main thread, in the order of the calls.
  virtual void post(std::function<void()> fn) = 0;
  // Asks the event loop to end; the process then exits with `code`.
  virtual void exit(int code) = 0;
  // The window with this label ("main" is the main window), or null.
  virtual Window* window(std::string_view label) = 0;
};

// Fixed settings of the desktop application.
struct ShellConfig {
  std::string app_id;         // reverse-DNS identifier, the single-instance key on the session bus
  std::string title;          // main window title
  int width = 0, height = 0;  // main window size in logical pixels
  int min_width = 0, min_height = 0;
  std::filesystem::path ui_dir;  // the page's files
  std::string page;              // the page the main window opens, relative to ui_dir
};

// The backend's handlers, all called on the main thread.
struct ShellHandlers {
  std::function<void()> setup;            // once, after the main window exists
  std::function<void()> single_instance;  // a second start handed over to this process
  // The dispatcher: takes the message and answers it, or returns false for a name
  // it does not know (the shell then rejects with unknown_command_text).
  std::function<bool(InvokeMessage&)> invoke;
  std::function<void(std::string_view id)> menu;  // an application-menu item was chosen
};

class DesktopShell : public Host {
 public:
  // Enters the event loop and returns the exit code when it ends. A second start
  // of the application hands over to the running one and returns 0 at once.
  virtual int run(ShellHandlers handlers) = 0;
};

using ShellFactory = std::unique_ptr<DesktopShell> (*)(const ShellConfig&);

}  // namespace velto::platform
