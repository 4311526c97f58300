/*
 * Opens web pages in top-level GTK windows and passes their navigations and loads to the caller's
 * handlers. open() makes one heap-allocated record per window, hands it to the signal callbacks as
 * their data and files it in open_ under its label. Closing by label, by the page itself or by the
 * destructor ends in gtk_widget_destroy(), which brings control to on_destroy(). That callback
 * takes the record out of the map, tells the caller and frees it, so no code may touch a record
 * once its window is destroyed.
 */
#include "platform/linux/gtk/outside_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <optional>

#include "platform/linux/gtk/guarded.hpp"
#include "util/page_text.hpp"

namespace velto::platform {

// Belongs to its window: open() allocates it and on_destroy() deletes it. The window and view
// pointers are borrowed from GTK, and the map in the owner only refers to the record.
struct OutsideWindows::Entry {
  OutsideWindows* owner;
  std::string label;
  OutsidePageHandlers handlers;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
};

namespace {

using Entry = OutsideWindows::Entry;

std::string view_uri(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // FALSE leaves the decision on a response to WebKit's default handling; only navigations and new
  // windows go to the caller.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* entry = static_cast<Entry*>(data);
  bool cancel = false;
  guarded("outside page navigation", [&] {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    // A true result from the handler cancels the navigation. Without a handler nothing is
    // cancelled, and a request without a URI is put to the handler as an empty string.
    cancel = entry->handlers.navigation && entry->handlers.navigation(uri ? uri : "");
    // A page that asks for a window of its own gets its page in this one.
    if (!cancel && type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && uri) {
      // The address is loaded here and the request itself is then ignored, since using the
      // decision would go on to ask for a second window.
      webkit_web_view_load_uri(view, uri);
      cancel = true;
    }
  });
  if (cancel)
    webkit_policy_decision_ignore(decision);
  else
    webkit_policy_decision_use(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // The committed stage is left out, so the handler hears of the start, each redirect and the end,
  // with the view's address at that moment.
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_REDIRECTED && event != WEBKIT_LOAD_FINISHED) return;
  auto* entry = static_cast<Entry*>(data);
  guarded("outside page load", [&] {
    if (entry->handlers.load) entry->handlers.load(view_uri(view));
  });
}

// Test builds: the stand-in service's certificate chains to the test CA.
gboolean on_tls_errors(WebKitWebView* view, gchar* failing_uri, GTlsCertificate* cert, GTlsCertificateFlags, gpointer) {
#ifdef VELTO_TESTING
  const char* ca = std::getenv("VELTO_TEST_CA_FILE");
  if (!ca || !*ca || !failing_uri || !cert) return FALSE;
  // Stays FALSE on each early return below, which leaves the failure to WebKit's own error
  // handling.
  gboolean handled = FALSE;
  guarded("outside page certificate", [&] {
    GUri* uri = g_uri_parse(failing_uri, G_URI_FLAGS_NONE, nullptr);
    std::string host = uri && g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    int port = uri ? g_uri_get_port(uri) : -1;
    if (uri) g_uri_unref(uri);
    if (host.empty()) return;
    GTlsCertificate* anchor = g_tls_certificate_new_from_file(ca, nullptr);
    if (!anchor) return;
    GSocketConnectable* identity = g_network_address_new(host.c_str(), port > 0 ? port : 443);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GTlsCertificateFlags flags = g_tls_certificate_verify(cert, identity, anchor);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(identity);
    g_object_unref(anchor);
    if (flags != 0) return;
    // The exception must be in place before the load is tried again, or the same certificate would
    // fail once more.
    webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), cert, host.c_str());
    webkit_web_view_load_uri(view, failing_uri);
    handled = TRUE;
  });
  return handled;
#else
  (void)view, (void)failing_uri, (void)cert;
  return FALSE;
#endif
}

// Null tells WebKit that no new web view is provided.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The page closed its window (window.close()): it goes as if its close button was clicked.
void on_close(WebKitWebView*, gpointer data) {
  auto* entry = static_cast<Entry*>(data);
  guarded("outside page closed itself", [&] { gtk_widget_destroy(GTK_WIDGET(entry->window)); });
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* entry = static_cast<Entry*>(data);
  guarded("outside window closed", [&] {
    // The view may emit further signals while the window is taken down, and these would reach a
    // freed record. The record leaves the map before the caller's handler runs, so a lookup from
    // there no longer finds it.
    g_signal_handlers_disconnect_by_data(entry->view, entry);
    entry->owner->forget(entry);
    if (entry->handlers.destroyed) entry->handlers.destroyed();
  });
  delete entry;
}

}  // namespace

// Each destroy runs on_destroy() at once, which erases the entry through forget(). The loop
// therefore takes begin() afresh each time and ends when the map is empty.
OutsideWindows::~OutsideWindows() {
  while (!open_.empty()) gtk_widget_destroy(GTK_WIDGET(open_.begin()->second->window));
}

Status OutsideWindows::open(const OutsidePage& page, GtkWindow* parent, OutsidePageHandlers handlers) {
  close(page.label);
  WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
  if (!ctx) return fail(page_text("be.shell.no_web_view", "无法创建网页视图"));
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, nullptr));
  g_object_unref(ctx);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  auto* entry = new Entry{this, page.label, std::move(handlers)};
  entry->view = view;
  entry->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_application_add_window(app_, entry->window);
  // The window owns this copy of the label, so it can still be read after the record is gone.
  g_object_set_data_full(G_OBJECT(entry->window), label_key_, g_strdup(page.label.c_str()), g_free);
  gtk_window_set_title(entry->window, page.title.c_str());
  gtk_window_set_default_size(entry->window, page.size.width, page.size.height);
  GdkGeometry min{};
  min.min_width = page.min_size.width;
  min.min_height = page.min_size.height;
  gtk_window_set_geometry_hints(entry->window, nullptr, &min, GDK_HINT_MIN_SIZE);
  if (parent) {
    gtk_window_set_transient_for(entry->window, parent);
    gtk_window_set_position(entry->window, GTK_WIN_POS_CENTER_ON_PARENT);
  }
  // The new view has only a floating reference until the container takes it over.
  gtk_container_add(GTK_CONTAINER(entry->window), GTK_WIDGET(view));
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), entry);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), entry);
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), entry);
  g_signal_connect(view, "create", G_CALLBACK(on_create), entry);
  g_signal_connect(view, "close", G_CALLBACK(on_close), entry);
  g_signal_connect(entry->window, "destroy", G_CALLBACK(on_destroy), entry);
  open_[page.label] = entry;

  webkit_web_view_load_uri(view, page.url.c_str());
  gtk_widget_show_all(GTK_WIDGET(entry->window));
  gtk_window_present(entry->window);
  return {};
}

void OutsideWindows::forget(const Entry* entry) {
  // The pointer is compared too, so that a record cannot remove another one filed under the same
  // label.
  if (auto it = open_.find(entry->label); it != open_.end() && it->second == entry) open_.erase(it);
}

void OutsideWindows::close(std::string_view label) {
  auto it = open_.find(label);
  if (it != open_.end()) gtk_widget_destroy(GTK_WIDGET(it->second->window));
}

}  // namespace velto::platform
