/*
 * Converts between JSON values and the text that crosses between page and backend, and supplies
 * each transport's page script. Arguments come in through payload_from_text, and those of window
 * calls go on to parse_window_call. Answers leave through Reply, whose one shared state is the
 * sink: once it is taken, the call is answered. reply_envelope and event_json_text build the
 * outgoing text; values that hold verbatim JSON go through a writer of their own, and the rest
 * through the library's dump.
 */
#include "platform/bridge.hpp"

#include <cmath>
#include <mutex>

#include "util/json_strict.hpp"
#include "util/json_verbatim.hpp"

namespace velto::platform {

// mu guards sink, and an empty sink means the answer has been given.
struct Reply::Shared {
  std::mutex mu;
  Sink sink;
};

Reply::Reply(Sink sink) : shared_(std::make_shared<Shared>()) { shared_->sink = std::move(sink); }

Reply::~Reply() {
  // A moved-from Reply has no shared state, so only the object that ended up owning the call can
  // reject here.
  if (shared_ && !answered()) reject("the command ended without an answer");
}

bool Reply::answered() const {
  // A default-constructed or moved-from Reply has nobody to answer and counts as answered.
  if (!shared_) return true;
  std::lock_guard lk(shared_->mu);
  return !shared_->sink;
}

void Reply::resolve(const json& value) { answer({true, to_json_text(value), nullptr}); }
void Reply::reject(std::string text, json i18n) { answer({false, std::move(text), std::move(i18n)}); }

void Reply::answer(Answer a) {
  if (!shared_) return;
  Sink sink;
  {
    std::lock_guard lk(shared_->mu);
    // Taking the sink out under the lock decides a race: one caller gets it, later ones find it
    // empty. It is called after the lock is released, because a sink that asks answered() would
    // otherwise block on the same mutex.
    sink = std::exchange(shared_->sink, nullptr);
  }
  if (sink) sink(std::move(a));
}

Payload payload_from_text(std::string_view text) {
  // Checked before parsing, so text nested too deep never reaches the parser. The flag tells this
  // case from text that is not JSON.
  if (!json_depth_within(text)) return RawBytes{std::string(text), /*too_deep=*/true};
  // With exceptions off, a syntax error yields a discarded value instead of a throw.
  auto parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return RawBytes{std::string(text)};
  return parsed;
}

std::string unknown_command_text(std::string_view name) { return "command " + std::string(name) + " not found"; }

namespace {

// Three outcomes: an error, a theme, or success with no theme when the argument is missing or
// null. The error quotes the value as JSON, so 5 gives "unknown theme 5".
Result<std::optional<Theme>> theme_arg(const json& args) {
  auto it = args.find("theme");
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (*it == "dark") return Theme::Dark;
  if (*it == "light") return Theme::Light;
  return fail("unknown theme " + to_json_text(*it));
}

Result<double> zoom_arg(const json& args) {
  auto it = args.find("factor");
  if (it == args.end() || !it->is_number()) return fail("the zoom factor must be a number");
  double factor = it->get<double>();
  // Zero, negative and non-finite factors are refused; no upper limit is set here.
  if (!std::isfinite(factor) || factor <= 0) return fail("the zoom factor must be above 0");
  return factor;
}

}  // namespace

Result<WindowCall> parse_window_call(std::string_view op, const Payload& payload) {
  const auto* args = std::get_if<json>(&payload);
  // Arguments are checked before the name, so an unknown call with a non-object payload fails with
  // this text and not with "not found".
  if (!args || !args->is_object()) return fail("window call " + std::string(op) + " takes an object of arguments");
  if (op == "set_theme") {
    auto theme = theme_arg(*args);
    if (!theme) return fail(std::move(theme.error()));
    // *theme is itself optional; an empty one is passed on and means the system's appearance.
    return SetTheme{*theme};
  }
  if (op == "set_zoom") {
    auto factor = zoom_arg(*args);
    if (!factor) return fail(std::move(factor.error()));
    return SetZoom{*factor};
  }
  return fail("window call " + std::string(op) + " not found");
}

namespace {

// Compact, with non-ASCII characters left as they are. The library's default error handler would
// throw on invalid UTF-8.
std::string dump_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

bool holds_verbatim(const json& value) {
  // Verbatim values travel as binary values; a binary without verbatim text is left to the
  // library's dump.
  if (value.is_binary()) return verbatim_text(value).has_value();
  if (!value.is_structured()) return false;
  for (const auto& item : value)
    if (holds_verbatim(item)) return true;
  return false;
}

// The size of the value's text, exact but for escapes in strings and for the smaller
// scalars: a text of megabytes is then written without being moved as it grows.
std::size_t text_size(const json& value) {
  if (auto text = verbatim_text(value)) return text->size();
  if (value.is_string()) return value.get_ref<const std::string&>().size() + 2;
  std::size_t n = 2;
  // The 4 covers two quotes, a colon and a comma. {"a":"xy"} comes to 2 + 1 + 4 + 4 = 11 for a
  // text of 10 bytes, as the last item has no comma.
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) n += key.size() + 4 + text_size(item);
  } else if (value.is_array()) {
    for (const auto& item : value) n += 1 + text_size(item);
  } else {
    // A flat guess for numbers, booleans and null; if it falls short, the string merely grows.
    n = 8;
  }
  return n;
}

// As the library's dump, but a verbatim value (util/json_verbatim.hpp) is written as
// its own text.
void write_with_verbatim(const json& value, std::string& out) {
  // Must come first: a verbatim value is binary to the library and would otherwise reach the dump
  // at the end.
  if (auto text = verbatim_text(value)) {
    out.append(*text);
  } else if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      if (!std::exchange(first, false)) out += ',';
      // Going through json(key) gives the key its quotes and escapes.
      out += dump_text(json(key));
      out += ':';
      write_with_verbatim(item, out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!std::exchange(first, false)) out += ',';
      write_with_verbatim(item, out);
    }
    out += ']';
  } else {
    out += dump_text(value);
  }
}

// Appends the value's text to `out`, leaving room for `tail` more bytes.
void append_json_text(const json& value, std::string& out, std::size_t tail) {
  if (!holds_verbatim(value)) {
    out += dump_text(value);
    return;
  }
  // One reservation covers what is already in out, the new text and the caller's tail.
  out.reserve(out.size() + text_size(value) + tail);
  write_with_verbatim(value, out);
}

}  // namespace

std::string to_json_text(const json& value) {
  // The plain case returns the dump itself instead of appending it to a second string.
  if (!holds_verbatim(value)) return dump_text(value);
  std::string out;
  append_json_text(value, out, 0);
  return out;
}

std::string reply_envelope(const Answer& a) {
  // A result's text is already JSON and goes in unquoted: {"n":1} becomes {"ok":{"n":1}}. A
  // rejection is plain text, so it goes through a JSON object that escapes it.
  if (a.ok) return "{\"ok\":" + a.text + "}";
  json env{{"err", a.text}};
  if (!a.i18n.is_null()) env["i18n"] = a.i18n;
  return to_json_text(env);
}

std::string reply_envelope(bool ok, const std::string& text) { return reply_envelope(Answer{ok, text, nullptr}); }

std::string event_json_text(std::string_view event, const json& payload) {
  // Written around the payload's own text: a chat replay's events hold megabytes that
  // a wrapping object would copy once more.
  std::string out = "{\"event\":" + dump_text(json(event)) + ",\"payload\":";
  // The tail of 1 is room for the closing brace.
  append_json_text(payload, out, 1);
  out += '}';
  return out;
}

namespace {

// Shared by both transports: the listener table and the promise unwrapping. The
// transport part defines send(cmd, args) and sendWindow(op, args), both
// -> Promise<envelope object>.
constexpr std::string_view kBridgeCommon = R"JS(
  const listeners = new Map();
  const emit = (event, payload) => {
    for (const cb of [...(listeners.get(event) || [])]) {
      try { cb({ event, payload }); } catch (e) { console.error(e); }
    }
  };
  const listen = (event, cb) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(cb);
    return () => listeners.get(event).delete(cb);
  };
  const unwrap = (env) => {
    if ('ok' in env) return env.ok;
    return Promise.reject(env.i18n ? Object.assign(new Error(env.err), { i18n: env.i18n }) : env.err);
  };
  const invoke = (cmd, args = {}) => send(String(cmd), args).then(unwrap);
  const windowCall = (op, args = {}) => sendWindow(String(op), args).then(unwrap);
  Object.defineProperty(window, '__VELTO_IPC__', {
    value: Object.freeze({ invoke, listen, emit, window: windowCall }),
    writable: false,
    configurable: false,
  });
})();
)JS";

// Opens the function that kBridgeCommon closes, so this part must come first in the script. The
// host's answer arrives as envelope text and is parsed here.
constexpr std::string_view kWebviewSend = R"JS((() => {
  'use strict';
  const post = (message) => window.webkit.messageHandlers.velto.postMessage(message).then((text) => JSON.parse(text));
  const send = (cmd, args) => post({ cmd, args });
  const sendWindow = (op, args) => post({ window: op, args });
)JS";

// Also left open for kBridgeCommon. onmessage uses emit, which is defined only in that later part;
// this works because events are delivered after the whole script has run. encodeURIComponent keeps
// a name with a slash within one path segment.
constexpr std::string_view kHttpSend = R"JS((() => {
  'use strict';
  const post = (path, args) =>
    fetch(path, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    }).then((r) => r.json());
  const send = (cmd, args) => post('/__velto/invoke/' + encodeURIComponent(cmd), args);
  const sendWindow = (op, args) => post('/__velto/window/' + encodeURIComponent(op), args);
  const source = new EventSource('/__velto/events');
  source.onmessage = (m) => {
    const ev = JSON.parse(m.data);
    emit(ev.event, ev.payload);
  };
)JS";

}  // namespace

std::string_view webview_bridge_script() {
  // Built on the first call and kept until the process ends, so the returned view stays valid.
  static const std::string script = std::string(kWebviewSend) + std::string(kBridgeCommon);
  return script;
}

std::string_view http_bridge_script() {
  static const std::string script = std::string(kHttpSend) + std::string(kBridgeCommon);
  return script;
}

}  // namespace velto::platform
