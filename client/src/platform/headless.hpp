// A host without windows, for velto-dev and the tests. The thread that calls
// run() plays the shell's main thread: it runs posted functions in order until
// stop() is called. Events go to the sink given at construction, which must be
// safe to call from any thread.
//
// emit(), post(), exit() and stop() are thread-safe; window() always answers null.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/shell.hpp"

namespace velto::platform {

class HeadlessHost final : public Host {
 public:
  using EventSink = std::function<void(std::string_view event, const json& payload)>;
  explicit HeadlessHost(EventSink sink) : sink_(std::move(sink)) {}

  void emit(std::string_view event, const json& payload) override { sink_(event, payload); }
  void post(std::function<void()> fn) override;
  // Records the code and stops run().
  void exit(int code) override;
  Window* window(std::string_view) override { return nullptr; }
  // Without a desktop there is nothing to show: menus and the tray are accepted and
  // ignored, and the application never becomes active.
  Status set_app_menu(const std::vector<Submenu>&) override { return {}; }
  Status add_tray(const TraySpec&) override { return {}; }
  void add_activation_observer(std::function<void()>) override {}

  // Runs posted functions on the calling thread until stop() or exit().
  void run();
  void stop();
  std::optional<int> exit_code() const;

 private:
  EventSink sink_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;
  std::optional<int> exit_code_;
};

}  // namespace velto::platform
