/*
 * Keeps the chosen theme in a file and applies it to GTK's dark preference, the window's
 * background and the web view's background. The constructor loads the theme, attach() records the
 * desktop's preference and applies the theme for the first time, and set_theme() applies and saves
 * later choices. Both go through apply(), which works from the stored theme and that recorded
 * preference.
 */
#include "platform/linux/gtk/appearance.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <system_error>

#include "util/files.hpp"

namespace velto::platform {

namespace {

constexpr std::string_view kDark = "dark";
constexpr std::string_view kLight = "light";

}  // namespace

// The text must equal one of the two words exactly; a failed read counts as no theme.
std::optional<Theme> load_theme(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (text && *text == kDark) return Theme::Dark;
  if (text && *text == kLight) return Theme::Light;
  return std::nullopt;
}

Status save_theme(const std::filesystem::path& file, std::optional<Theme> theme) {
  if (!theme) {
    std::error_code ec;
    // Removing a file that does not exist sets no error, so asking for the system's theme twice
    // succeeds.
    std::filesystem::remove(file, ec);
    if (ec) return fail(Error::io(ec));
    return {};
  }
  if (auto made = ensure_dir(file.parent_path()); !made) return made;
  return write_file_atomic(file, *theme == Theme::Dark ? kDark : kLight);
}

WindowAppearance::WindowAppearance(std::filesystem::path file, Backgrounds backgrounds)
    : file_(std::move(file)), backgrounds_(std::move(backgrounds)) {
  if (!file_.empty()) theme_ = load_theme(file_);
}

WindowAppearance::~WindowAppearance() {
  if (css_) g_object_unref(css_);
}

void WindowAppearance::attach(GtkWindow* window, WebKitWebView* view) {
  GtkSettings* settings = gtk_settings_get_default();
  // Read once, before apply() first writes this same setting; a later read could return the value
  // set here instead of the desktop's.
  if (!css_) {
    gboolean prefers_dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefers_dark, nullptr);
    system_prefers_dark_ = prefers_dark;
    css_ = gtk_css_provider_new();
  }
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(css_),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  apply(view);
}

Status WindowAppearance::set_theme(std::optional<Theme> theme, WebKitWebView* view) {
  // Compared before `theme_` is overwritten. An unchanged theme is applied again but not written
  // to the file.
  bool changed = theme != theme_;
  theme_ = theme;
  apply(view);
  if (!changed || file_.empty()) return {};
  return save_theme(file_, theme);
}

// The same rule the web view follows for its colour-scheme media query, so that
// the window and a page that follows the system agree.
bool WindowAppearance::system_is_dark() const {
  if (system_prefers_dark_) return true;
  gchar* name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-theme-name", &name, nullptr);
  // Matches names such as "Adwaita-dark"; the GTK_THEME variable marks the variant with a colon
  // instead, as in "Adwaita:dark". `name` is a copy owned here, hence the g_free.
  bool dark = name && g_str_has_suffix(name, "-dark");
  g_free(name);
  const char* forced = g_getenv("GTK_THEME");
  return dark || (forced && g_str_has_suffix(forced, ":dark"));
}

void WindowAppearance::apply(WebKitWebView* view) {
  // Before attach() there is no provider and the desktop's preference is unknown, so the theme
  // just waits in `theme_`.
  if (!css_) return;
  bool dark = theme_ ? *theme_ == Theme::Dark : system_is_dark();
  // Without a chosen theme the recorded preference goes back, not `dark`, which may be true merely
  // because of the theme's name.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
               static_cast<gboolean>(theme_ ? dark : system_prefers_dark_), nullptr);
  const std::string& colour = dark ? backgrounds_.dark : backgrounds_.light;
  auto css = "window { background-color: " + colour + "; }";
  gtk_css_provider_load_from_data(css_, css.c_str(), -1, nullptr);
  GdkRGBA rgba;
  // With no view, or a colour GDK cannot parse, the view's background stays as it was.
  if (view && gdk_rgba_parse(&rgba, colour.c_str())) webkit_web_view_set_background_color(view, &rgba);
}

}  // namespace velto::platform
