#include "platform/linux/gtk/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>

#include "platform/linux/gtk/guarded.hpp"

// An indicator whose XEmbed fallback is our own: the library's fallback opens the
// menu on a left click, while the client brings its window forward then and keeps
// the menu on the right button.
struct VeltoIndicator {
  AppIndicator parent;
};
struct VeltoIndicatorClass {
  AppIndicatorClass parent_class;
};
G_DEFINE_TYPE(VeltoIndicator, velto_indicator, APP_INDICATOR_TYPE)

// The fallback icon, named before GTK first shows it: naming a status icon that is
// already on screen makes GTK take it down and put it up again, and a resize still
// pending from the first showing then upsets GDK's count of held window updates
// (a Gdk-CRITICAL on start).
struct VeltoStatusIcon {
  GtkStatusIcon parent;
};
struct VeltoStatusIconClass {
  GtkStatusIconClass parent_class;
};
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
G_DEFINE_TYPE(VeltoStatusIcon, velto_status_icon, GTK_TYPE_STATUS_ICON)
G_GNUC_END_IGNORE_DEPRECATIONS

namespace velto::platform {

namespace {

constexpr const char* kImplKey = "velto-tray";
constexpr const char* kIdKey = "velto-id";
constexpr const char* kGenericIcon = "application-x-executable";

}  // namespace

struct GtkTray::Impl {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;  // owned by the indicator
  std::filesystem::path icon;
  std::string tooltip;
  MenuHandler on_menu;
  IconHandler on_icon;
};

namespace {

GtkTray::Impl* impl_of(gpointer indicator) {
  return static_cast<GtkTray::Impl*>(g_object_get_data(G_OBJECT(indicator), kImplKey));
}

TrayIconEvent::Button button_of(guint button) {
  switch (button) {
    case 1:
      return TrayIconEvent::Button::Left;
    case 2:
      return TrayIconEvent::Button::Middle;
    case 3:
      return TrayIconEvent::Button::Right;
    default:
      return TrayIconEvent::Button::Other;
  }
}

gboolean on_icon_button(GtkStatusIcon*, GdkEventButton* event, gpointer impl) {
  guarded("tray icon", [event, impl] {
    // The second press of a double click comes as its own event type; it is no click.
    if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return;
    auto* tray = static_cast<GtkTray::Impl*>(impl);
    if (tray->on_icon) tray->on_icon({button_of(event->button), event->type == GDK_BUTTON_RELEASE});
  });
  return FALSE;
}

void on_icon_popup(GtkStatusIcon* icon, guint button, guint time, gpointer impl) {
  auto* tray = static_cast<GtkTray::Impl*>(impl);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_menu_popup(GTK_MENU(tray->menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

GtkStatusIcon* make_fallback_icon(AppIndicator* indicator) {
  auto* tray = impl_of(indicator);
  if (!tray) return nullptr;
  const bool generic = tray->icon.empty();
  auto* icon = GTK_STATUS_ICON(g_object_new(velto_status_icon_get_type(), generic ? "icon-name" : "file",
                                            generic ? kGenericIcon : tray->icon.c_str(), "tooltip-text",
                                            tray->tooltip.c_str(), nullptr));
  g_signal_connect(icon, "button-press-event", G_CALLBACK(on_icon_button), tray);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(on_icon_button), tray);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_icon_popup), tray);
  return icon;
}

void drop_fallback_icon(AppIndicator* indicator, GtkStatusIcon* icon) {
  g_signal_handlers_disconnect_by_data(icon, impl_of(indicator));
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_visible(icon, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(icon);
}

void on_item_activated(GtkMenuItem* item, gpointer impl) {
  guarded("tray menu", [item, impl] {
    auto* tray = static_cast<GtkTray::Impl*>(impl);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
    if (id && tray->on_menu) tray->on_menu(id);
  });
}

Result<GtkWidget*> build_menu(const std::vector<MenuItem>& items, GtkTray::Impl* tray) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* w = nullptr;
    if (item.kind == MenuItem::Kind::Separator) {
      w = gtk_separator_menu_item_new();
    } else if (item.kind == MenuItem::Kind::Custom) {
      // A label shows as written: an underscore is doubled, so that neither GTK nor
      // the D-Bus menu that indicator hosts read takes it for a mnemonic.
      std::string label;
      for (char c : item.text) label += c == '_' ? std::string("__") : std::string(1, c);
      w = gtk_menu_item_new_with_mnemonic(label.c_str());
      g_object_set_data_full(G_OBJECT(w), kIdKey, g_strdup(item.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(on_item_activated), tray);
    } else {
      gtk_widget_destroy(menu);
      return fail("a tray menu holds no standard items");
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  return menu;
}

}  // namespace

Result<std::unique_ptr<GtkTray>> GtkTray::create(const TraySpec& spec, const std::filesystem::path& icon,
                                                 MenuHandler on_menu, IconHandler on_icon) {
  auto impl = std::make_unique<Impl>();
  std::error_code ec;
  if (std::filesystem::is_regular_file(icon, ec)) impl->icon = icon;
  impl->tooltip = spec.tooltip;
  impl->on_menu = std::move(on_menu);
  impl->on_icon = std::move(on_icon);
  auto menu = build_menu(spec.menu, impl.get());
  if (!menu) return fail(std::move(menu.error()));

  auto* indicator = APP_INDICATOR(
      g_object_new(velto_indicator_get_type(), "id", spec.id.c_str(), "category", "ApplicationStatus", nullptr));
  g_object_set_data(G_OBJECT(indicator), kImplKey, impl.get());
  impl->indicator = indicator;
  impl->menu = *menu;
  if (impl->icon.empty()) {
    app_indicator_set_icon_full(indicator, kGenericIcon, spec.tooltip.c_str());
  } else {
    app_indicator_set_icon_theme_path(indicator, impl->icon.parent_path().c_str());
    app_indicator_set_icon_full(indicator, impl->icon.stem().c_str(), spec.tooltip.c_str());
  }
  app_indicator_set_title(indicator, spec.tooltip.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(*menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<GtkTray>(new GtkTray(std::move(impl)));
}

GtkTray::GtkTray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Status GtkTray::set_menu(const std::vector<MenuItem>& items) {
  auto menu = build_menu(items, impl_.get());
  if (!menu) return fail(std::move(menu.error()));
  // The indicator takes the new menu and lets go of the old one, which may be its
  // last reference: the old menu is held until it has been destroyed here.
  GtkWidget* old = impl_->menu;
  if (old) g_object_ref(old);
  app_indicator_set_menu(impl_->indicator, GTK_MENU(*menu));
  impl_->menu = *menu;
  if (old) {
    gtk_widget_destroy(old);
    g_object_unref(old);
  }
  return {};
}

void GtkTray::set_tooltip(std::string_view tooltip) {
  impl_->tooltip = std::string(tooltip);
  app_indicator_set_title(impl_->indicator, impl_->tooltip.c_str());
}

GtkTray::~GtkTray() { g_object_unref(impl_->indicator); }

}  // namespace velto::platform

static void velto_indicator_class_init(VeltoIndicatorClass* klass) {
  auto* indicator = reinterpret_cast<AppIndicatorClass*>(klass);
  indicator->fallback = velto::platform::make_fallback_icon;
  indicator->unfallback = velto::platform::drop_fallback_icon;
}

static void velto_indicator_init(VeltoIndicator*) {}

static void velto_status_icon_constructed(GObject* icon) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_name(GTK_STATUS_ICON(icon), "velto-tray");
  G_GNUC_END_IGNORE_DEPRECATIONS
  G_OBJECT_CLASS(velto_status_icon_parent_class)->constructed(icon);
}

static void velto_status_icon_class_init(VeltoStatusIconClass* klass) {
  G_OBJECT_CLASS(klass)->constructed = velto_status_icon_constructed;
}

static void velto_status_icon_init(VeltoStatusIcon*) {}
