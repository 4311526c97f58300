"""The page's own storage, written the way the page writes it: a WebKit web view of
this machine's WebKitGTK, in the client's web data folder, runs a script at the
page's origin (velto://app) that sets local-storage items. Run as a program on the
test's display:

    python3 webview_storage.py WEB_DATA_DIR '{"velto.theme": "dark"}'

It prints the origin's local storage afterwards as JSON."""
import json
import subprocess
import sys


def seed(env, web_data_dir, items):
    """Sets `items` in the page's local storage kept in `web_data_dir`; returns it all."""
    done = subprocess.run([sys.executable, __file__, str(web_data_dir), json.dumps(items)], env=env,
                          capture_output=True, text=True, timeout=120, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main(web_data_dir, items):
    import gi
    gi.require_version("Gtk", "3.0")
    gi.require_version("WebKit2", "4.1")
    from gi.repository import Gio, GLib, Gtk, WebKit2

    script = (f"for (const [k, v] of Object.entries({json.dumps(items)})) localStorage.setItem(k, v);"
              "window.webkit.messageHandlers.done.postMessage(JSON.stringify(Object.assign({}, localStorage)));")
    page = f"<!doctype html><script>{script}</script>".encode()

    def serve(request):
        request.finish(Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(page)), len(page), "text/html")

    context = WebKit2.WebContext.new_with_website_data_manager(
        WebKit2.WebsiteDataManager(base_data_directory=web_data_dir))
    context.register_uri_scheme("velto", serve)
    context.get_security_manager().register_uri_scheme_as_secure("velto")
    context.get_security_manager().register_uri_scheme_as_cors_enabled("velto")
    content = WebKit2.UserContentManager()
    stored = []

    def finished(_, message):
        stored.append(message.get_js_value().to_string())
        Gtk.main_quit()

    content.connect("script-message-received::done", finished)
    content.register_script_message_handler("done")
    view = WebKit2.WebView(web_context=context, user_content_manager=content)
    window = Gtk.OffscreenWindow()
    window.add(view)
    window.show_all()
    view.load_uri("velto://app/seed.html")
    GLib.timeout_add_seconds(60, Gtk.main_quit)
    Gtk.main()
    window.destroy()
    if not stored:
        sys.exit("the page's storage was not written")
    print(stored[0])


if __name__ == "__main__":
    main(sys.argv[1], json.loads(sys.argv[2]))
