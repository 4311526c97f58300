// The fusion launch: `fusion_launch` makes one application of a running VM ready in
// its own xpra session inside the VM and opens a viewer window for it on this
// machine, reporting each stage to the page as "fusion-progress". Its pieces run in
// a fixed order on one SSH session: the fusion script deployed and asked what the VM
// has, the application installed when it may be, the viewer prepared (one
// preparation at a time, process-wide), the session ensured with a fresh password,
// the viewer session started (fusion_session.hpp) and the first window waited for.
//
// The parsers and rules below are pure and thread-safe; a launch is one task and
// keeps nothing between launches but what it leaves running.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/fusion_session.hpp"
#include "desktop/fusion_viewer.hpp"
#include "util/handler.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

struct FusionApp {
  std::string_view key;
  std::uint32_t index;
  std::string_view title;
  std::string_view package;  // empty: cannot be installed
};

// The application of that key (exact bytes), or nothing.
const FusionApp* find_fusion_app(std::string_view which);

// The answer of the script's `check`: key=value lines, both trimmed, later ones win.
using CheckMap = std::map<std::string, std::string, std::less<>>;
CheckMap parse_check_map(std::string_view output);
// Whether the comma-separated "opts" value holds `word`.
bool check_opts_has(const CheckMap& check, std::string_view word);

// The port of the last "port=" line of `ensure`'s output (lines shorter than 5 bytes
// skipped): decimal digits, one '+' allowed first, 1024 to 65535; nothing otherwise.
std::optional<std::uint16_t> parse_port_line(std::string_view output);
// Whether a line, trimmed, is "windows=1".
bool has_windows_line(std::string_view output);
// The size passed to `ensure`: two decimals, no trailing zeros or point.
std::string fusion_size_text(float size);
// The integer pixel scale from a backing scale factor (halves away from zero, 1 to
// 3); 1 when it is unknown.
std::uint32_t fusion_scale(std::optional<double> factor);
// The size for a `fusion_zoom` percentage: a zoom step over 100, else 1.
float fusion_size(std::uint16_t fusion_zoom);
// Whether the viewer's log shows a window: a "running, <n> window(s)" line with
// n > 0, or (when the session said windows=1) "Attached to".
bool viewer_log_shows_window(std::string_view log, bool windows_flag);
// 32 characters of the session password's alphabet, from the system's random source.
std::string make_session_password();

// Prepares the viewer of this machine. When mac_viewer_wanted(), the Mac's viewer
// package (ensure_viewer with the launch's progress, the VM's session and shared
// folder; FusionViewer::app is then set). Otherwise xpra from the system's packages,
// found on PATH, whose version decides the attach options; "这台电脑没有装 xpra，打不开
// 融合模式窗口" when there is none. Callers hold the viewer lock.
Task<Result<FusionViewer>> ensure_fusion_viewer(FusionProgress progress, VmSsh* session, std::string share_dir);

// The IPC command: {id, which} → the launch's reply text.
Task<Result<json>> fusion_launch_command(App& app, const CommandArgs& args);

}  // namespace velto
