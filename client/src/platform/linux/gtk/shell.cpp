/*
 * Runs the client as a GTK application whose main window shows the app's own page in a WebKit
 * view. run() keeps the caller's handlers, connects the application signals and stays in the main
 * loop; the first activation builds the window and then calls setup. The page's messages come in
 * through on_script_message() and are answered by a Reply, while emit() sends events the other way
 * as script. Replies, events and exit requests are queued on the main loop by run_on_main(). Exits
 * go through request_exit(), where the run-event handler may hold them back, and on_shutdown()
 * then reports the end.
 */
#include "platform/linux/gtk/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/gtk/appearance.hpp"
#include "platform/linux/gtk/file_drag.hpp"
#include "platform/linux/gtk/guarded.hpp"
#include "platform/linux/gtk/outside_window.hpp"
#include "platform/linux/gtk/pasteboard.hpp"
#include "platform/linux/gtk/tray.hpp"
#include "platform/linux/gtk/x11_id.hpp"
#include "platform/linux/screen_gdk.hpp"
#include "platform/ui_assets.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"

namespace velto::platform {

namespace {

// The same word begins kAppPrefix, so the two must change together.
constexpr const char* kScheme = "velto";
// Also spelled out as the detail of the script-message signal in create_main_window(); if the two
// differ, no message from the page arrives.
constexpr const char* kHandlerName = "velto";
// build_item() writes this action as "app.menu" and the next one as "app.std", where "app." is
// GTK's prefix for actions of the application. A new name here has to be carried over there.
constexpr const char* kMenuAction = "menu";
constexpr const char* kStandardAction = "std";
// Object-data key for a window's label. The main window gets it here and outside windows get it
// from OutsideWindows, so that on_active_changed() can name either kind.
constexpr const char* kLabelKey = "velto-label";
// How long a logout stays blocked while the page asks whether to quit: as long as
// a second request would go through without asking.
constexpr guint kLogoutHoldSeconds = 7;
constexpr std::string_view kAppPrefix = "velto://app/";

// Queues `fn` on the default main context; safe from any thread.
void run_on_main(std::function<void()> fn) {
  // The function is queued even when the caller is already on the main thread, so it does not run
  // inside the call. Default priority, not idle priority, keeps it from waiting behind redraws,
  // and sources of equal priority run in the order they were added, which keeps events in
  // sequence. The last argument frees the function once the source is gone, whether or not it ran.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        guarded("main thread", [p] { (*static_cast<std::function<void()>*>(p))(); });
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void finish_with(WebKitURISchemeRequest* req, std::string_view body, std::string_view type) {
  // g_bytes_new() copies the body, so the view passed in has to live only as long as this call
  // even though WebKit reads the stream later.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(resp, 200, nullptr);
  // The response takes these headers over when they are set on it, which is why they are not freed
  // below with the other objects.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(type).c_str());
  // Sent with every answer made here, so a page loaded from the scheme is bound by the policy
  // whatever its own markup says.
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(content_security_policy()).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The request ends in a load error, not in a response with a status; the text is for whoever reads
// that error.
void finish_not_found(WebKitURISchemeRequest* req, const std::string& why) {
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
  webkit_uri_scheme_request_finish_error(req, err);
  g_error_free(err);
}

// Takes ownership of a GLib string and frees it. Null becomes an empty string.
std::string take_gchar(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// A web context that keeps the page's storage in `data_dir` (none: the default).
WebKitWebContext* web_context(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return webkit_web_context_new();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the data manager, so only the local one is dropped.
  g_object_unref(data);
  return ctx;
}

// A string property of a page object; none when it is missing or not a string.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  // A property the object does not have comes back as an undefined value, not as null, so the
  // string test covers that case and the reference is released either way.
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (jsc_value_is_string(v)) out = take_gchar(jsc_value_to_string(v));
  g_object_unref(v);
  return out;
}

// The page's call as a payload: JSON, or the raw text when it does not parse.
Payload payload_of(JSCValue* args) {
  // A call without arguments becomes JSON null, so handlers get a payload in either case.
  if (!args || jsc_value_is_undefined(args)) return json(nullptr);
  return payload_from_text(take_gchar(jsc_value_to_json(args, 0)));
}

// Answers the page's promise on the main thread with the envelope the bridge reads.
Reply reply_to_page(WebKitScriptMessageReply* reply, JSCContext* ctx) {
  // The answer may be given long after the message callback has returned, so both objects are kept
  // alive until the queued function below has replied and released them.
  webkit_script_message_reply_ref(reply);
  g_object_ref(ctx);
  return Reply([reply, ctx](Answer a) {
    // The envelope is built on the answering thread, and only the text crosses over. The
    // JavaScript value is made on the main thread, where the page's context lives.
    run_on_main([reply, ctx, envelope = reply_envelope(a)] {
      JSCValue* v = jsc_value_new_string(ctx, envelope.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  });
}

// GTK measures in logical pixels; the seam speaks physical ones.
class GtkWindowHandle final : public Window {
 public:
  explicit GtkWindowHandle(GtkWindow* w) : w_(w) {}
  void show() override { gtk_widget_show(GTK_WIDGET(w_)); }
  void hide() override { gtk_widget_hide(GTK_WIDGET(w_)); }
  void unminimize() override { gtk_window_deiconify(w_); }
  // gtk_window_present() also shows a hidden window and restores a minimized one, so this does
  // more than move the focus.
  void set_focus() override { gtk_window_present(w_); }

  bool is_minimized() override {
    // There is no GdkWindow until the widget is realized; such a window counts as not minimized.
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w_));
    return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED);
  }

  bool is_visible() override { return gtk_widget_get_visible(GTK_WIDGET(w_)); }

  bool is_focused() override { return gtk_window_is_active(w_); }

  void set_title(std::string_view title) override { gtk_window_set_title(w_, std::string(title).c_str()); }

  std::optional<MonitorArea> monitor() override {
    GdkRectangle area;
    GdkMonitor* m = current_monitor();
    if (!m) return std::nullopt;
    // The work area leaves out panels and docks. An area of 1920 by 1040 at scale 2 is reported as
    // 3840 by 2080.
    gdk_monitor_get_workarea(m, &area);
    int scale = gdk_monitor_get_scale_factor(m);
    return MonitorArea{{area.width * scale, area.height * scale}, static_cast<double>(scale)};
  }

  std::optional<Size> outer_size() override {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w_));
    if (!g) return std::nullopt;
    GdkRectangle frame;
    // The frame extents include the title bar and borders the window manager adds, unlike
    // inner_size().
    gdk_window_get_frame_extents(g, &frame);
    return physical(frame.width, frame.height);
  }

  std::optional<Size> inner_size() override {
    int width = 0, height = 0;
    gtk_window_get_size(w_, &width, &height);
    return physical(width, height);
  }

  void set_inner_size(Size size) override {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w_));
    // Whole-number division drops a remainder: 1001 physical pixels at scale 2 become 500 logical
    // ones, which inner_size() later gives as 1000. The value is kept for a center() that follows
    // before the resize is confirmed.
    requested_ = Size{size.width / scale, size.height / scale};
    gtk_window_resize(w_, requested_->width, requested_->height);
  }

  // A resize takes effect only when the window system confirms it, so the size set
  // just before is used together with the frame's current extra width and height.
  void center() override {
    GdkMonitor* m = current_monitor();
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w_));
    if (!m || !g) return;
    GdkRectangle area, frame;
    gdk_monitor_get_workarea(m, &area);
    gdk_window_get_frame_extents(g, &frame);
    int width = 0, height = 0;
    gtk_window_get_size(w_, &width, &height);
    // Without an earlier set_inner_size() the window's current size is used.
    Size inner = requested_.value_or(Size{width, height});
    // For example, a window now 1000 by 700 in a frame of 1010 by 740 has 10 and 40 extra. With
    // 800 by 600 requested, the outer size is 810 by 640, and in a work area of 1920 by 1040 at
    // the origin the window goes to 555, 200.
    int outer_w = inner.width + (frame.width - width), outer_h = inner.height + (frame.height - height);
    gtk_window_move(w_, area.x + (area.width - outer_w) / 2, area.y + (area.height - outer_h) / 2);
  }

  std::optional<std::uint64_t> native_id() override { return x11_window_id(gtk_widget_get_window(GTK_WIDGET(w_))); }

 private:
  GdkMonitor* current_monitor() {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w_));
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w_));
    GdkMonitor* m = g ? gdk_display_get_monitor_at_window(display, g) : nullptr;
    // Before the window is realized the primary monitor stands in. A display may have no primary
    // monitor, so callers must expect null.
    return m ? m : gdk_display_get_primary_monitor(display);
  }

  Size physical(int width, int height) {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w_));
    return Size{width * scale, height * scale};
  }

  // Borrowed: GTK owns the window, and the shell drops this handle in on_main_destroyed().
  GtkWindow* w_;
  std::optional<Size> requested_;  // logical pixels
};

// The system's standard menu items as GTK offers them. Edit items act on the page;
// their shortcuts are only shown, so the page keeps the keys for itself.
struct StandardAction {
  StandardItem item;
  const char* name;   // target of the app.std action
  const char* label;  // GTK's own label where it has one, so it is translated with GTK
  const char* accel;
  bool shortcut_is_shown_only;
};

// The second column is what run_standard() compares against, so a name changed here must change
// there too. Underscores in the labels mark the mnemonic letter and are part of the key for GTK's
// translations.
constexpr StandardAction kStandardActions[] = {
    {StandardItem::Hide, "hide", "Hide", "<Primary>h", false},
    {StandardItem::ShowAll, "show-all", "Show All", "", false},
    {StandardItem::Undo, "undo", "_Undo", "<Primary>z", true},
    {StandardItem::Redo, "redo", "_Redo", "<Primary><Shift>z", true},
    {StandardItem::Cut, "cut", "Cu_t", "<Primary>x", true},
    {StandardItem::Copy, "copy", "_Copy", "<Primary>c", true},
    {StandardItem::Paste, "paste", "_Paste", "<Primary>v", true},
    {StandardItem::SelectAll, "select-all", "Select _All", "<Primary>a", true},
    {StandardItem::Minimize, "minimize", "Minimize", "<Primary>m", false},
    {StandardItem::CloseWindow, "close", "Close Window", "<Primary>w", false},
};

// Hiding other applications has no counterpart on this desktop: no entry.
const StandardAction* standard_action(StandardItem item) {
  for (const auto& a : kStandardActions)
    if (a.item == item) return &a;
  // build_item() passes this null on, and build_submenu() then leaves the item out of the menu.
  return nullptr;
}

// "CmdOrCtrl+Shift+Q" -> "<Primary><Shift>q": every part before the last is a
// modifier, the last one the key.
std::string gtk_accelerator(std::string_view accel) {
  std::string out;
  for (auto plus = accel.find('+'); plus != std::string_view::npos; plus = accel.find('+')) {
    auto modifier = accel.substr(0, plus);
    // These four spellings all mean the desktop's primary modifier; another modifier is put in
    // angle brackets as it stands, so it must already be a name GTK knows.
    bool primary = modifier == "CmdOrCtrl" || modifier == "CommandOrControl" || modifier == "Ctrl" || modifier == "Cmd";
    out += primary ? "<Primary>" : "<" + std::string(modifier) + ">";
    accel.remove_prefix(plus + 1);
  }
  // What is left after the last plus is the key. Empty input skips the loop and gives an empty
  // string, which set_accel() takes as no shortcut.
  out += ascii_lower(accel);
  return out;
}

std::string detailed_action(const char* action, std::string_view target) {
  // A new variant has a floating reference; sinking it makes it ours to release after printing.
  GVariant* value = g_variant_ref_sink(g_variant_new_string(std::string(target).c_str()));
  // The target quit gives app.menu::quit. A target that is not a valid action name, such as one
  // with a space, is printed in the form app.menu('open file') instead, which is why the name is
  // not put together by hand.
  auto name = take_gchar(g_action_print_detailed_name(action, value));
  g_variant_unref(value);
  return name;
}

// Monitor 0 of the shell's own display, read on the main loop for a pool thread. A
// loop that does not answer within a few seconds (it is ending) gives nothing.
std::optional<Monitor0> read_monitor0_on_main() {
  // The promise is shared with the queued function, so a loop that answers after the timeout still
  // writes to a living object.
  auto answer = std::make_shared<std::promise<std::optional<Monitor0>>>();
  auto future = answer->get_future();
  run_on_main([answer] { answer->set_value(monitor0_of(gdk_display_get_default())); });
  // Must not run on the main loop: the queued function would have to wait for this very call, and
  // the full five seconds would pass for nothing.
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
  return future.get();
}

class GtkShell final : public DesktopShell {
 public:
  // appearance_ is built from config_, not from the moved parameter, and this relies on config_
  // being declared before it, since members are initialized in declaration order.
  explicit GtkShell(ShellConfig config)
      : config_(std::move(config)),
        appearance_(config_.theme_file, {config_.background_light, config_.background_dark}) {
    app_ = gtk_application_new(config_.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    // Made here and not in the initializer list because it needs the finished application object.
    outside_.emplace(app_, kLabelKey);
  }
  ~GtkShell() override {
    // The outside windows go first, since they belong to the application released next and their
    // destroy callbacks still use the shell's handlers.
    outside_.reset();
    g_object_unref(app_);
  }

  // Blocks until the loop ends. The handlers are stored before any signal is connected, because
  // the callbacks read them from the shell.
  int run(ShellHandlers handlers) override {
    handlers_ = std::move(handlers);
    // GTK emits query-end only for an application registered with the session manager, so
    // on_query_end() depends on this.
    g_object_set(app_, "register-session", TRUE, nullptr);
    g_signal_connect(app_, "startup", G_CALLBACK(on_startup), this);
    g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
    g_signal_connect(app_, "shutdown", G_CALLBACK(on_shutdown), this);
    g_signal_connect(app_, "query-end", G_CALLBACK(on_query_end), this);
    g_signal_connect(app_, "window-added", G_CALLBACK(on_window_added), this);
    add_string_action(kMenuAction, G_CALLBACK(on_menu_action));
    add_string_action(kStandardAction, G_CALLBACK(on_standard_action));
    // Installed only while the loop is there to answer; after the loop ends, a reader would just
    // run into its timeout.
    set_monitor0_reader(read_monitor0_on_main);
    // No arguments are passed on, so GApplication does not interpret the command line.
    int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
    set_monitor0_reader(nullptr);
    // The code accepted by request_exit() wins over GApplication's own status, which is used when
    // the loop ended without such a request.
    return exit_code_.value_or(status);
  }

  void emit(std::string_view event, const json& payload) override {
    // The name goes through JSON so that it arrives as a quoted and escaped string: the event
    // ready with payload null ends in .emit("ready",null). The test in front makes the script do
    // nothing on a page where the bridge is not there yet.
    auto script = "window.__VELTO_IPC__&&window.__VELTO_IPC__.emit(" + to_json_text(json(event)) + "," +
                  to_json_text(payload) + ")";
    // The test builds' event log is written only when a test asks for it: a chat
    // replay's events are megabytes, not to be written out twice for nothing.
    std::string traced;
#ifdef VELTO_TESTING
    if (std::getenv("VELTO_TEST_EVENT_LOG")) traced = event_json_text(event, payload);
#endif
    run_on_main([this, script = std::move(script), traced = std::move(traced)] {
      if (!traced.empty()) trace_event(traced);
      // Tested when the queued function runs, not when emit() is called: by then the window may be
      // destroyed or the view may show another address, and events go only to the app's own page.
      if (view_ && page_is_ours())
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    });
  }

  void post(std::function<void()> fn) override { run_on_main(std::move(fn)); }

  void exit(int code) override {
    // Only a request: the run-event handler may still refuse it, and the caller has returned by
    // then.
    run_on_main([this, code] { request_exit(code); });
  }

  // Null for any other label, and for "main" before the window is made or after it is destroyed.
  // The pointer stays owned by the shell and ends with the window, so it should not be stored.
  Window* window(std::string_view label) override { return label == "main" ? main_handle_.get() : nullptr; }

  Status open_outside_page(const OutsidePage& page, OutsidePageHandlers handlers) override {
    // A parent other than "main" gives a window without a parent, which is then not centred on
    // one.
    return outside_->open(page, page.parent == "main" ? main_ : nullptr, std::move(handlers));
  }

  void close_window(std::string_view label) override {
    // The main window is not closed this way; its label is passed over without an error.
    if (label != "main") outside_->close(label);
  }

  Result<std::unique_ptr<Pasteboard>> open_pasteboard() override { return open_gtk_pasteboard(*this); }

  Status set_app_menu(const std::vector<Submenu>& menu) override {
    GMenu* bar = g_menu_new();
    for (const auto& submenu : menu) {
      // The menu model takes its own references, so each local one is released as soon as it has
      // been appended. The same holds for the bar below.
      GMenu* items = build_submenu(submenu.items);
      g_menu_append_submenu(bar, submenu.title.c_str(), G_MENU_MODEL(items));
      g_object_unref(items);
    }
    gtk_application_set_menubar(app_, G_MENU_MODEL(bar));
    g_object_unref(bar);
    return {};
  }

  Status add_tray(const TraySpec& spec) override {
    auto tray = GtkTray::create(
        spec, config_.icon,
        [this](std::string_view id) {
          if (handlers_.tray_menu) handlers_.tray_menu(id);
        },
        [this](const TrayIconEvent& e) {
          if (handlers_.tray_icon) handlers_.tray_icon(e);
        });
    if (!tray) return fail(std::move(tray.error()));
    // Reached only when the new item was created, so a failure leaves an earlier tray item and its
    // id in place.
    tray_ = std::move(*tray);
    tray_id_ = spec.id;
    return {};
  }

  Status set_tray_menu(std::string_view id, const std::vector<MenuItem>& menu) override {
    // There is one tray item at most; another id, or a call before add_tray(), is reported as a
    // failure.
    if (!tray_ || id != tray_id_) return fail("no tray item " + std::string(id));
    return tray_->set_menu(menu);
  }

  void set_tray_tooltip(std::string_view id, std::string_view tooltip) override {
    // With no status to return, a tooltip for an unknown id is dropped silently.
    if (tray_ && id == tray_id_) tray_->set_tooltip(tooltip);
  }

  void add_activation_observer(std::function<void()> fn) override { activation_observers_.push_back(std::move(fn)); }

 private:
  void add_string_action(const char* name, GCallback callback) {
    // The string parameter carries which menu item was chosen, so one action serves many items.
    GSimpleAction* action = g_simple_action_new(name, G_VARIANT_TYPE_STRING);
    g_signal_connect(action, "activate", callback, this);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
    g_object_unref(action);
  }

  // Items between separators form the sections of a GTK menu.
  GMenu* build_submenu(const std::vector<MenuItem>& items) {
    GMenu* menu = g_menu_new();
    GMenu* section = g_menu_new();
    // Ends the current section and begins a new one. An empty section is not added, so A, B,
    // separator, separator, C gives the two sections A B and C, and a separator at either end adds
    // nothing.
    auto close_section = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0)
        g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
      g_object_unref(section);
      section = g_menu_new();
    };
    for (const auto& item : items) {
      if (item.kind == MenuItem::Kind::Separator) {
        close_section();
      } else if (GMenuItem* entry = build_item(item)) {
        g_menu_append_item(section, entry);
        g_object_unref(entry);
      }
    }
    close_section();
    // close_section() has just begun one more section that nothing will use.
    g_object_unref(section);
    return menu;
  }

  // Returns a reference the caller must release, or null for a standard item this desktop does not
  // offer. It may also register a shortcut with the application as it goes.
  GMenuItem* build_item(const MenuItem& item) {
    if (item.kind == MenuItem::Kind::Custom) {
      auto action = detailed_action("app.menu", item.id);
      GMenuItem* entry = g_menu_item_new(item.text.c_str(), action.c_str());
      set_accel(action, gtk_accelerator(item.accelerator));
      return entry;
    }
    const auto* standard = standard_action(item.standard);
    if (!standard) return nullptr;
    auto action = detailed_action("app.std", standard->name);
    // The label itself is the lookup key, so a text GTK has no translation for appears as written
    // in the table.
    GMenuItem* entry = g_menu_item_new(g_dgettext("gtk30", standard->label), action.c_str());
    // The attribute only draws the shortcut beside the item. Registering it with the application,
    // as the other branch does, would make GTK act on the keys itself.
    if (standard->shortcut_is_shown_only)
      g_menu_item_set_attribute(entry, "accel", "s", standard->accel);
    else
      set_accel(action, standard->accel);
    return entry;
  }

  void set_accel(const std::string& action, const std::string& accel) {
    // An empty accelerator leaves the action's shortcuts as they are; it does not clear them.
    if (accel.empty()) return;
    // GTK reads the list up to the null at its end.
    const char* accels[] = {accel.c_str(), nullptr};
    gtk_application_set_accels_for_action(app_, action.c_str(), accels);
  }

  // Asks the run-event handler; an exit it lets through ends the event loop. True
  // when the loop is ending.
  bool request_exit(std::optional<int> code) {
    // A true result from the handler holds the exit back. It can tell a request with a code, such
    // as exit(3), from one without, such as SIGTERM or the end of the session; the latter becomes
    // exit code 0 if let through. With no handler the exit goes ahead.
    if (handlers_.run_event && handlers_.run_event(RunEvent{RunEvent::Kind::ExitRequested, code})) return false;
    exit_code_ = code.value_or(0);
    g_application_quit(G_APPLICATION(app_));
    return true;
  }

  // Tests read the page events from a file, because the page may change at any time.
  void trace_event(const std::string& line) {
#ifdef VELTO_TESTING
    // The file is opened to append and closed again for each event, so a finished line can be read
    // at once by the test.
    if (const char* path = std::getenv("VELTO_TEST_EVENT_LOG")) std::ofstream(path, std::ios::app) << line << '\n';
#endif
  }

  static void on_startup(GApplication* app, gpointer self) {
    guarded("startup", [app, self] {
      auto* shell = static_cast<GtkShell*>(self);
      // The client lives on in the tray while no window is shown.
      g_application_hold(app);
      // GLib delivers these signals as ordinary main-loop callbacks, not inside a signal handler,
      // so they may call the handlers and GTK. The ids are kept for on_shutdown().
      shell->sigterm_source_ = g_unix_signal_add(SIGTERM, on_sigterm, self);
      shell->sigint_source_ = g_unix_signal_add(SIGINT, on_sigint, self);
      std::error_code ec;
      // A path that is no regular file, or an error while looking, leaves the default icon unset
      // and startup goes on.
      if (std::filesystem::is_regular_file(shell->config_.icon, ec))
        gtk_window_set_default_icon_from_file(shell->config_.icon.c_str(), nullptr);
    });
  }

  static gboolean on_sigterm(gpointer self) {
    guarded("SIGTERM", [self] { static_cast<GtkShell*>(self)->request_exit(std::nullopt); });
    // Keeping the source means a later SIGTERM is heard too when this one was refused, and the
    // stored id stays valid for on_shutdown() to remove.
    return G_SOURCE_CONTINUE;
  }

  // Ctrl+C in the terminal that started the client: whoever pressed it is there and
  // wants it gone, so it exits at once (cleaning up as any exit does) without asking.
  static gboolean on_sigint(gpointer self) {
    // The explicit 0 is what tells the run-event handler this request from SIGTERM, which carries
    // no code.
    guarded("SIGINT", [self] { static_cast<GtkShell*>(self)->request_exit(0); });
    return G_SOURCE_CONTINUE;
  }

  // The desktop session is ending. While the page asks whether to quit, the logout
  // waits for a few seconds; quitting in that time lets it go on at once.
  static void on_query_end(GtkApplication*, gpointer self) {
    guarded("session end", [self] {
      auto* shell = static_cast<GtkShell*>(self);
      // Nothing to hold when the loop is already ending. A hold that is still in force is not
      // taken twice, so its cookie is not overwritten and no second timer starts.
      if (shell->request_exit(std::nullopt) || shell->logout_hold_) return;
      shell->logout_hold_ =
          gtk_application_inhibit(shell->app_, shell->main_, GTK_APPLICATION_INHIBIT_LOGOUT, "VELTO 正在询问是否退出");
      // The timer runs even if GTK could not inhibit and returned 0; on_logout_hold_over() then
      // finds nothing to release.
      g_timeout_add_seconds(kLogoutHoldSeconds, on_logout_hold_over, self);
    });
  }

  static gboolean on_logout_hold_over(gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (shell->logout_hold_) gtk_application_uninhibit(shell->app_, shell->logout_hold_);
    // Zero means no hold, so the next end of session can be held again.
    shell->logout_hold_ = 0;
    return G_SOURCE_REMOVE;
  }

  static void on_shutdown(GApplication*, gpointer self) {
    guarded("shutdown", [self] {
      auto* shell = static_cast<GtkShell*>(self);
      // The ids are zeroed after removal because GLib may give a removed id to another source.
      for (guint* source : {&shell->sigterm_source_, &shell->sigint_source_}) {
        if (*source) g_source_remove(*source);
        *source = 0;
      }
      // The exit can no longer be refused, so the handler's result is ignored. The tray goes only
      // afterwards and is still there while the handler runs.
      if (shell->handlers_.run_event) shell->handlers_.run_event(RunEvent{RunEvent::Kind::Exit, std::nullopt});
      shell->tray_.reset();
    });
  }

  static void on_window_added(GtkApplication*, GtkWindow* window, gpointer self) {
    // Covers the main window and the outside windows alike, since both are added to the
    // application.
    g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active_changed), self);
  }

  // Every focus change is a window event; the first window of the client to get the
  // focus while none had it makes the application active.
  static void on_active_changed(GtkWindow* window, GParamSpec*, gpointer self) {
    guarded("focus", [window, self] {
      auto* shell = static_cast<GtkShell*>(self);
      // A window without a label is reported with an empty one.
      const auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(window), kLabelKey));
      bool active = gtk_window_is_active(window);
      if (shell->handlers_.window_event)
        shell->handlers_.window_event(label ? label : "", active ? WindowEvent::Focused : WindowEvent::Unfocused);
      // Worked out over all windows, because this one losing the focus says nothing about the
      // others. Observers run only when the value goes from false to true: a window that gets the
      // focus while app_active_ is already true sends its event but does not call them.
      bool was_active = std::exchange(shell->app_active_, shell->any_window_active());
      if (shell->app_active_ && !was_active)
        for (const auto& observer : shell->activation_observers_) observer();
    });
  }

  bool any_window_active() const {
    // The list belongs to the application and must not be freed here.
    for (GList* l = gtk_application_get_windows(app_); l; l = l->next)
      if (gtk_window_is_active(GTK_WINDOW(l->data))) return true;
    return false;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    bool prevent = false;
    guarded("close", [self, &prevent] {
      auto* shell = static_cast<GtkShell*>(self);
      prevent = shell->handlers_.window_event && shell->handlers_.window_event("main", WindowEvent::CloseRequested);
    });
    // TRUE keeps GTK from destroying the window. Without a handler, or when it returns false, the
    // window is destroyed and on_main_destroyed() follows.
    return prevent;
  }

  static void on_standard_action(GSimpleAction*, GVariant* name, gpointer self) {
    guarded("menu", [name, self] { static_cast<GtkShell*>(self)->run_standard(g_variant_get_string(name, nullptr)); });
  }

  void run_standard(std::string_view name) {
    static constexpr std::pair<std::string_view, const char*> kEditing[] = {
        {"undo", WEBKIT_EDITING_COMMAND_UNDO},   {"redo", WEBKIT_EDITING_COMMAND_REDO},
        {"cut", WEBKIT_EDITING_COMMAND_CUT},     {"copy", WEBKIT_EDITING_COMMAND_COPY},
        {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
    // Editing commands go to the main page and end the call. If the view is gone they fall
    // through, and since none of the names below match, nothing happens.
    for (const auto& [command, editing] : kEditing)
      if (name == command && view_) return webkit_web_view_execute_editing_command(view_, editing);
    GtkWindow* active = gtk_application_get_active_window(app_);
    for (GList* l = gtk_application_get_windows(app_); l; l = l->next) {
      // Hide and show-all reach every window of the application, outside pages included; minimize
      // and close act on the active one only.
      if (name == "hide") gtk_widget_hide(GTK_WIDGET(l->data));
      if (name == "show-all") gtk_window_present(GTK_WINDOW(l->data));
    }
    if (name == "minimize" && active) gtk_window_iconify(active);
    // gtk_window_close() sends a delete event as the close button does, so for the main window
    // on_delete() can still prevent it.
    if (name == "close" && active) gtk_window_close(active);
  }
  static void on_activate(GtkApplication*, gpointer self) {
    guarded("activate", [self] {
      auto* shell = static_cast<GtkShell*>(self);
      // Starting the client again with the same application id activates the running instance, so
      // every activation after the first is reported as such a start.
      if (shell->started_) {
        if (shell->handlers_.single_instance) shell->handlers_.single_instance();
        return;
      }
      // Set before the window is made, so that one activation at most gets this far. The window
      // comes before setup, which can therefore already use window("main").
      shell->started_ = true;
      shell->create_main_window();
      if (shell->handlers_.setup) shell->handlers_.setup();
    });
  }

  static void on_menu_action(GSimpleAction*, GVariant* id, gpointer self) {
    guarded("menu", [id, self] {
      auto* shell = static_cast<GtkShell*>(self);
      // The string is the item id that build_item() put into the action's target.
      if (shell->handlers_.menu) shell->handlers_.menu(g_variant_get_string(id, nullptr));
    });
  }

  void create_main_window() {
    WebKitWebContext* ctx = web_context(config_.web_data_dir);
    // The scheme has to be known to the context before the page below is loaded from it. Requests
    // then arrive in on_scheme_request().
    webkit_web_context_register_uri_scheme(ctx, kScheme, on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
    // Without this WebKit would not treat the scheme as a secure origin, and the page would lose
    // features kept for such origins.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Connected before the handler is registered, so no message can arrive with nobody listening.
    g_signal_connect(content, "script-message-with-reply-received::velto", G_CALLBACK(on_script_message), this);
    // The null world is the page's normal one, so the page's own scripts can reach the handler.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);

    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", content, nullptr));
    // The view holds its own references to both objects from here on.
    g_object_unref(content);
    g_object_unref(ctx);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The page is painted without compositing. Composited, a part of the window drawn
    // again while the page had not changed there (uncovered when a tooltip closed) came
    // from a frame that lacked it: strokes of the text under the tooltip went missing.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifdef VELTO_TESTING
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);  // page errors reach the test log
#endif
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), nullptr);
    watch_file_drags(GTK_WIDGET(view_), [this](std::string_view type, std::vector<std::string> paths) {
      if (handlers_.file_drop) handlers_.file_drop(type, std::move(paths));
    });

    main_ = GTK_WINDOW(gtk_application_window_new(app_));
    // A string literal, so unlike an outside window's label it is stored without a function to
    // free it.
    g_object_set_data(G_OBJECT(main_), kLabelKey, const_cast<char*>("main"));
    gtk_window_set_title(main_, config_.title.c_str());
    gtk_window_set_default_size(main_, config_.width, config_.height);
    GdkGeometry min{};
    min.min_width = config_.min_width;
    min.min_height = config_.min_height;
    gtk_window_set_geometry_hints(main_, nullptr, &min, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(main_), GTK_WIDGET(view_));
    appearance_.attach(main_, view_);
    g_signal_connect(main_, "destroy", G_CALLBACK(on_main_destroyed), this);
    g_signal_connect(main_, "delete-event", G_CALLBACK(on_delete), this);
    main_handle_ = std::make_unique<GtkWindowHandle>(main_);

    webkit_web_view_load_uri(view_, (std::string(kAppPrefix) + config_.page).c_str());
    gtk_widget_show_all(GTK_WIDGET(main_));
  }

  static void on_main_destroyed(GtkWidget*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // GTK is taking the window and its view down, so every borrowed pointer is cleared. Queued
    // events and late page messages test view_ and find null.
    shell->main_handle_.reset();
    shell->main_ = nullptr;
    shell->view_ = nullptr;
  }

  bool page_is_ours() const {
    // Callers must make sure that view_ is not null first. A view that has loaded nothing has a
    // null address and does not count as ours.
    const char* uri = webkit_web_view_get_uri(view_);
    return uri && std::string_view(uri).starts_with(kAppPrefix);
  }

  static void on_scheme_request(WebKitURISchemeRequest* req, gpointer self) {
    guarded("page request", [req, self] {
      auto* shell = static_cast<GtkShell*>(self);
      GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(req), G_URI_FLAGS_NONE, nullptr);
      // An address that cannot be parsed leaves the host empty and is turned away below. Host and
      // path are copied out, since the strings end with the GUri.
      std::string host = uri && g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
      std::string path = uri ? g_uri_get_path(uri) : "";
      if (uri) g_uri_unref(uri);
      if (host != "app") return finish_not_found(req, "unknown host");
      // The bridge script comes from memory and is looked up before the UI directory, so a file of
      // the same path there is never served.
      if (path == kBridgeScriptPath) return finish_with(req, webview_bridge_script(), "text/javascript; charset=utf-8");
      auto file = read_ui_file(shell->config_.ui_dir, path);
      if (!file) return finish_not_found(req, file.error().full_text());
      finish_with(req, file->body, file->content_type);
    });
  }

  // A message is {cmd, args} for the dispatcher or {window, args} for the window.
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) {
    guarded("IPC message", [value, reply, self] {
      auto* shell = static_cast<GtkShell*>(self);
      // Made before any check, so that each refusal below also answers the page's promise and none
      // is left waiting.
      auto answer = reply_to_page(reply, jsc_value_get_context(value));
      // The view may have moved to another address since the message was sent, so the address is
      // tested for each message.
      if (!shell->view_ || !shell->page_is_ours()) return answer.reject("IPC is only accepted from the app's own page");
      if (!jsc_value_is_object(value)) return answer.reject("malformed IPC message");
      auto name = string_property(value, "cmd");
      auto window_op = string_property(value, "window");
      JSCValue* args = jsc_value_object_get_property(value, "args");
      Payload payload = payload_of(args);
      g_object_unref(args);
      // A message with both names counts as a window call, and its cmd is ignored.
      if (window_op) return shell->window_call(*window_op, payload, answer);
      if (!name) return answer.reject("malformed IPC message");
      InvokeMessage msg{std::move(*name), std::move(payload), std::move(answer)};
      // The reply now lives in msg, because answer was moved from. A handler that returns false
      // must leave the reply unused, as it is rejected here.
      if (!shell->handlers_.invoke || !shell->handlers_.invoke(msg)) msg.reply.reject(unknown_command_text(msg.name));
    });
    // TRUE tells WebKit the message is taken care of; the answer itself may follow later through
    // the kept reply.
    return TRUE;
  }

  void window_call(std::string_view op, const Payload& args, Reply& reply) {
    auto call = parse_window_call(op, args);
    if (!call) return reply.reject(call.error().page_text());
    // view_ is not tested here, as on_script_message() has already refused messages when it is
    // null.
    if (const auto* zoom = std::get_if<SetZoom>(&*call)) webkit_web_view_set_zoom_level(view_, zoom->factor);
    if (const auto* theme = std::get_if<SetTheme>(&*call)) {
      // A theme that could not be set rejects the call and returns, so the promise is not resolved
      // as well.
      if (auto kept = appearance_.set_theme(theme->theme, view_); !kept) return reply.reject(kept.error().page_text());
    }
    reply.resolve(nullptr);
  }

  // Only the app's own pages load in the main view; no window is ever opened from it.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Both conditions count: a request for a new window is ignored even when its address starts
    // with the app's prefix.
    bool ours =
        type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && std::string_view(uri).starts_with(kAppPrefix);
    if (ours)
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Null gives WebKit no view for a window the page asks for, so none is opened.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  ShellConfig config_;
  ShellHandlers handlers_;
  // The shell's own reference, released in the destructor after the outside windows.
  GtkApplication* app_ = nullptr;
  // This and view_ are borrowed from GTK; they are null before the first activation and again once
  // the window is destroyed.
  GtkWindow* main_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<GtkWindowHandle> main_handle_;
  // Optional only so that it can be made after app_ and destroyed before it.
  std::optional<OutsideWindows> outside_;
  WindowAppearance appearance_;
  std::unique_ptr<GtkTray> tray_;
  std::string tray_id_;
  std::vector<std::function<void()>> activation_observers_;
  // Whether any window of the client had the focus at the last focus change.
  bool app_active_ = false;
  bool started_ = false;
  guint sigterm_source_ = 0;
  guint sigint_source_ = 0;
  guint logout_hold_ = 0;  // the inhibit cookie while a logout waits for the page
  // Empty until request_exit() lets an exit through.
  std::optional<int> exit_code_;
};

}  // namespace

// The shell keeps its own copy of the configuration, so the caller's may go away.
std::unique_ptr<DesktopShell> make_gtk_shell(const ShellConfig& config) { return std::make_unique<GtkShell>(config); }

}  // namespace velto::platform
