// The IPC bridge between the page and the backend, independent of its transport.
//
// A page call arrives as an InvokeMessage: the command name, the payload and a Reply.
// The transport (the desktop web view's script message handler, or velto-dev's
// loopback HTTP bridge) builds the message, hands it to the dispatcher on the main
// thread and delivers the one answer back to the page's promise. Events travel the
// other way through Host::emit (platform/shell.hpp).
//
// The page side of every transport is the same small script, served by the host at
// kBridgeScriptPath. It defines window.__VELTO_IPC__ with
//   invoke(cmd, args = {}) -> Promise   resolves with the result, rejects with the error
//                                       text; with an Error whose message is that text and
//                                       whose i18n holds the text's parts for the page's
//                                       language when the backend gave them
//   listen(event, callback) -> unlisten  callback({event, payload}) for every emitted event
//   window(op, args = {}) -> Promise    a window call (below), answered like invoke
// The page loads it with <script src="/__velto/ipc.js"></script> before its own scripts.
//
// Reply is thread-safe: resolve/reject may be called from any thread, the first
// answer wins and later ones are ignored. A Reply dropped without an answer rejects
// so that no page promise waits forever.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/result.hpp"

namespace velto::platform {

using json = nlohmann::ordered_json;  // records keep their field order

// The arguments of a page call: a JSON value, or raw bytes that are not JSON.
struct RawBytes {
  std::string bytes;
  bool too_deep = false;  // JSON nested deeper than the readers take
};
using Payload = std::variant<json, RawBytes>;

// One answer to a page call.
struct Answer {
  bool ok = false;
  std::string text;  // the result's compact JSON text, or the rejection text
  json i18n;         // a rejection's parts for the page's language (util/page_text.hpp), or null
};

class Reply {
 public:
  // Receives the answer once.
  using Sink = std::function<void(Answer)>;

  Reply() = default;
  explicit Reply(Sink sink);
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;
  ~Reply();

  void resolve(const json& value);
  void reject(std::string text, json i18n = nullptr);
  bool answered() const;

 private:
  void answer(Answer a);
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

struct InvokeMessage {
  std::string name;
  Payload payload;
  Reply reply;
};

// The payload of a call whose arguments arrived as text: the JSON value, or the raw
// bytes when the text is not JSON or nests too deep to take in.
Payload payload_from_text(std::string_view text);

// The host's own rejection for a command name the dispatcher does not know.
std::string unknown_command_text(std::string_view name);

// Compact JSON text; invalid UTF-8 inside strings is replaced, never thrown on.
std::string to_json_text(const json& value);

// The answer as the page scripts read it: {"ok": value}, or {"err": "text"} with
// "i18n" beside it when the rejection has parts for the page's language.
std::string reply_envelope(const Answer& a);
std::string reply_envelope(bool ok, const std::string& text);

// A page event as one JSON object text: {"event": name, "payload": value}.
std::string event_json_text(std::string_view event, const json& payload);

inline constexpr std::string_view kBridgeScriptPath = "/__velto/ipc.js";

// The page's window calls: the shell's own calls on the window that shows the page,
// answered by the host rather than by the dispatcher. A host without windows
// rejects them all with kNoWindowText.
//   "set_theme"  {"theme": "dark" | "light" | null}   the window's appearance; null (or
//                                                      no theme) follows the system
//   "set_zoom"   {"factor": number}                    the web view's zoom factor, 1 = none
enum class Theme { Light, Dark };
struct SetTheme {
  std::optional<Theme> theme;  // none: the system's
  bool operator==(const SetTheme&) const = default;
};
struct SetZoom {
  double factor = 1;
  bool operator==(const SetZoom&) const = default;
};
using WindowCall = std::variant<SetTheme, SetZoom>;

// The window call `op` with the page's arguments; an unknown name or bad arguments
// fail with the text the page's promise is rejected with.
Result<WindowCall> parse_window_call(std::string_view op, const Payload& args);

inline constexpr std::string_view kNoWindowText = "no window shows the page here";

// The page side of the bridge for each transport.
std::string_view webview_bridge_script();
std::string_view http_bridge_script();

}  // namespace velto::platform
