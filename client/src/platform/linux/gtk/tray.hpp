// The tray item on Linux: a StatusNotifierItem with a D-Bus menu
// (libayatana-appindicator3), shown by desktops that host such items. Where no
// such host runs, the item falls back to an XEmbed tray icon, which also reports
// clicks on the icon itself; StatusNotifierItem hosts open the menu on a click
// and report nothing else.
//
// Main thread only (GTK).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/shell.hpp"

namespace velto::platform {

class GtkTray {
 public:
  using MenuHandler = std::function<void(std::string_view id)>;
  using IconHandler = std::function<void(const TrayIconEvent&)>;

  // The item with its menu (custom items and separators; standard items have no
  // meaning in a tray menu and are refused). `icon` is a PNG file; without one the
  // desktop's generic application icon is shown.
  static Result<std::unique_ptr<GtkTray>> create(const TraySpec& spec, const std::filesystem::path& icon,
                                                 MenuHandler on_menu, IconHandler on_icon);
  ~GtkTray();

  // Replaces the menu; on failure the old one stays.
  Status set_menu(const std::vector<MenuItem>& items);
  // The title that indicator hosts show for the item (its tooltip where they show one).
  void set_tooltip(std::string_view tooltip);
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

  struct Impl;

 private:
  explicit GtkTray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::platform
