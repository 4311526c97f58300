// A recording stand-in for the desktop shell: one main window whose answers the
// test sets, the page events and exit requests it receives, and posted functions
// that run when the test asks (or at once, for tasks that wait for the answer).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell.hpp"

namespace velto::test {

using platform::Size;

struct FakeWindow final : platform::Window {
  std::vector<std::string> calls;
  bool minimized = false;
  bool visible = true;
  bool focused = false;
  std::optional<platform::MonitorArea> area = platform::MonitorArea{{2880, 1800}, 2};
  Size outer{2160, 1744}, inner{2160, 1680};

  void show() override { calls.push_back("show"); }
  void hide() override { calls.push_back("hide"); }
  void unminimize() override { calls.push_back("unminimize"); }
  void set_focus() override { calls.push_back("focus"); }
  bool is_minimized() override { return minimized; }
  bool is_visible() override { return visible; }
  bool is_focused() override { return focused; }
  void set_title(std::string_view t) override { calls.push_back("title " + std::string(t)); }
  std::optional<platform::MonitorArea> monitor() override { return area; }
  std::optional<Size> outer_size() override { return outer; }
  std::optional<Size> inner_size() override { return inner; }
  void set_inner_size(Size s) override {
    calls.push_back("size " + std::to_string(s.width) + "x" + std::to_string(s.height));
  }
  void center() override { calls.push_back("center"); }
};

// Records events and exits; posted functions run when the test asks.
struct FakeHost final : platform::Host {
  FakeWindow main;
  bool has_main = true;
  std::vector<std::pair<std::string, json>> events;
  std::vector<int> exits;
  std::vector<std::function<void()>> posted;
  bool run_posts_at_once = false;  // for tasks on the runtime that ask the main thread

  void emit(std::string_view e, const json& p) override { events.emplace_back(std::string(e), p); }
  void post(std::function<void()> fn) override {
    if (run_posts_at_once)
      fn();
    else
      posted.push_back(std::move(fn));
  }
  void exit(int code) override { exits.push_back(code); }
  platform::Window* window(std::string_view label) override { return label == "main" && has_main ? &main : nullptr; }
  Status set_app_menu(const std::vector<platform::Submenu>&) override { return {}; }
  Status add_tray(const platform::TraySpec&) override { return {}; }
  void add_activation_observer(std::function<void()>) override {}
  // What the tray item and the dock badge were set to, in order.
  std::vector<std::vector<platform::MenuItem>> tray_menus;
  std::vector<std::string> tray_tooltips;
  std::vector<std::uint32_t> badges;
  Status set_tray_menu(std::string_view, const std::vector<platform::MenuItem>& menu) override {
    tray_menus.push_back(menu);
    return {};
  }
  void set_tray_tooltip(std::string_view, std::string_view tooltip) override { tray_tooltips.emplace_back(tooltip); }
  void set_badge(std::uint32_t count) override { badges.push_back(count); }

  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events)
      if (name != "log") out.push_back(name);
    return out;
  }
  void run_posted() {
    for (auto& fn : std::exchange(posted, {})) fn();
  }
};

}  // namespace velto::test
