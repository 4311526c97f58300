#include "platform/linux/gtk/shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "platform/ui_assets.hpp"
#include "util/runtime.hpp"

namespace velto::platform {

namespace {

constexpr const char* kScheme = "velto";
constexpr const char* kHandlerName = "velto";
constexpr const char* kMenuAction = "menu";
constexpr std::string_view kAppPrefix = "velto://app/";

// C callbacks must not let an exception through their C frames.
template <class F>
void guarded(const char* where, F&& f) noexcept {
  try {
    f();
  } catch (...) {
    report_panic(where, std::current_exception());
  }
}

// Queues `fn` on the default main context; safe from any thread.
void run_on_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        guarded("main thread", [p] { (*static_cast<std::function<void()>*>(p))(); });
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void finish_with(WebKitURISchemeRequest* req, std::string_view body, std::string_view type) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(resp, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(type).c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(content_security_policy()).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish_not_found(WebKitURISchemeRequest* req, const std::string& why) {
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
  webkit_uri_scheme_request_finish_error(req, err);
  g_error_free(err);
}

std::string take_gchar(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// The page's call as a payload: JSON, or the raw text when it does not parse.
Payload payload_of(JSCValue* args) {
  if (!args || jsc_value_is_undefined(args)) return json(nullptr);
  return payload_from_text(take_gchar(jsc_value_to_json(args, 0)));
}

// Answers the page's promise on the main thread with the envelope the bridge reads.
Reply reply_to_page(WebKitScriptMessageReply* reply, JSCContext* ctx) {
  webkit_script_message_reply_ref(reply);
  g_object_ref(ctx);
  return Reply([reply, ctx](bool ok, std::string text) {
    run_on_main([reply, ctx, envelope = reply_envelope(ok, text)] {
      JSCValue* v = jsc_value_new_string(ctx, envelope.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  });
}

class GtkWindowHandle final : public Window {
 public:
  explicit GtkWindowHandle(GtkWindow* w) : w_(w) {}
  void show() override { gtk_widget_show(GTK_WIDGET(w_)); }
  void hide() override { gtk_widget_hide(GTK_WIDGET(w_)); }
  void unminimize() override { gtk_window_deiconify(w_); }
  void set_focus() override { gtk_window_present(w_); }

 private:
  GtkWindow* w_;
};

class GtkShell final : public DesktopShell {
 public:
  explicit GtkShell(ShellConfig config) : config_(std::move(config)) {
    app_ = gtk_application_new(config_.app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  }
  ~GtkShell() override { g_object_unref(app_); }

  int run(ShellHandlers handlers) override {
    handlers_ = std::move(handlers);
    g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
    GSimpleAction* menu = g_simple_action_new(kMenuAction, G_VARIANT_TYPE_STRING);
    g_signal_connect(menu, "activate", G_CALLBACK(on_menu_action), this);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(menu));
    g_object_unref(menu);
    int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
    return exit_code_.value_or(status);
  }

  void emit(std::string_view event, const json& payload) override {
    auto script = "window.__VELTO_IPC__&&window.__VELTO_IPC__.emit(" + to_json_text(json(event)) + "," +
                  to_json_text(payload) + ")";
    run_on_main([this, script = std::move(script)] {
      if (view_ && page_is_ours())
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    });
  }

  void post(std::function<void()> fn) override { run_on_main(std::move(fn)); }

  void exit(int code) override {
    run_on_main([this, code] {
      exit_code_ = code;
      g_application_quit(G_APPLICATION(app_));
    });
  }

  Window* window(std::string_view label) override { return label == "main" ? main_handle_.get() : nullptr; }

 private:
  static void on_activate(GtkApplication*, gpointer self) {
    guarded("activate", [self] {
      auto* shell = static_cast<GtkShell*>(self);
      if (shell->started_) {
        if (shell->handlers_.single_instance) shell->handlers_.single_instance();
        return;
      }
      shell->started_ = true;
      shell->create_main_window();
      if (shell->handlers_.setup) shell->handlers_.setup();
    });
  }

  static void on_menu_action(GSimpleAction*, GVariant* id, gpointer self) {
    guarded("menu", [id, self] {
      auto* shell = static_cast<GtkShell*>(self);
      if (shell->handlers_.menu) shell->handlers_.menu(g_variant_get_string(id, nullptr));
    });
  }

  void create_main_window() {
    WebKitWebContext* ctx = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(ctx, kScheme, on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::velto", G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);

    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(ctx);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#ifdef VELTO_TESTING
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);  // page errors reach the test log
#endif
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), nullptr);

    main_ = GTK_WINDOW(gtk_application_window_new(app_));
    gtk_window_set_title(main_, config_.title.c_str());
    gtk_window_set_default_size(main_, config_.width, config_.height);
    GdkGeometry min{};
    min.min_width = config_.min_width;
    min.min_height = config_.min_height;
    gtk_window_set_geometry_hints(main_, nullptr, &min, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(main_), GTK_WIDGET(view_));
    g_signal_connect(main_, "destroy", G_CALLBACK(on_main_destroyed), this);
    main_handle_ = std::make_unique<GtkWindowHandle>(main_);

    webkit_web_view_load_uri(view_, (std::string(kAppPrefix) + config_.page).c_str());
    gtk_widget_show_all(GTK_WIDGET(main_));
  }

  static void on_main_destroyed(GtkWidget*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    shell->main_handle_.reset();
    shell->main_ = nullptr;
    shell->view_ = nullptr;
  }

  bool page_is_ours() const {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri && std::string_view(uri).starts_with(kAppPrefix);
  }

  static void on_scheme_request(WebKitURISchemeRequest* req, gpointer self) {
    guarded("page request", [req, self] {
      auto* shell = static_cast<GtkShell*>(self);
      GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(req), G_URI_FLAGS_NONE, nullptr);
      std::string host = uri && g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
      std::string path = uri ? g_uri_get_path(uri) : "";
      if (uri) g_uri_unref(uri);
      if (host != "app") return finish_not_found(req, "unknown host");
      if (path == kBridgeScriptPath) return finish_with(req, webview_bridge_script(), "text/javascript; charset=utf-8");
      auto file = read_ui_file(shell->config_.ui_dir, path);
      if (!file) return finish_not_found(req, file.error().full_text());
      finish_with(req, file->body, file->content_type);
    });
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) {
    guarded("IPC message", [value, reply, self] {
      auto* shell = static_cast<GtkShell*>(self);
      auto answer = reply_to_page(reply, jsc_value_get_context(value));
      if (!shell->view_ || !shell->page_is_ours()) return answer.reject("IPC is only accepted from the app's own page");
      if (!jsc_value_is_object(value)) return answer.reject("malformed IPC message");
      JSCValue* cmd = jsc_value_object_get_property(value, "cmd");
      JSCValue* args = jsc_value_object_get_property(value, "args");
      bool named = jsc_value_is_string(cmd);
      InvokeMessage msg{named ? take_gchar(jsc_value_to_string(cmd)) : "", payload_of(args), std::move(answer)};
      g_object_unref(cmd);
      g_object_unref(args);
      if (!named) return msg.reply.reject("malformed IPC message");
      if (!shell->handlers_.invoke || !shell->handlers_.invoke(msg)) msg.reply.reject(unknown_command_text(msg.name));
    });
    return TRUE;
  }

  // Only the app's own pages load in the main view; no window is ever opened from it.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    bool ours = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
                std::string_view(uri).starts_with(kAppPrefix);
    if (ours)
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  ShellConfig config_;
  ShellHandlers handlers_;
  GtkApplication* app_ = nullptr;
  GtkWindow* main_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<GtkWindowHandle> main_handle_;
  bool started_ = false;
  std::optional<int> exit_code_;
};

}  // namespace

std::unique_ptr<DesktopShell> make_gtk_shell(const ShellConfig& config) {
  return std::make_unique<GtkShell>(config);
}

}  // namespace velto::platform
