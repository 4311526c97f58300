// The host proxy's settings file, hostproxy.json in the data directory, and the
// two small helpers every part of the host proxy shares (the mode word, the
// controller secret).
//
// There is no in-memory copy of the settings: every reader loads the whole file.
// Every writer goes through update_hostproxy_settings, which holds one
// process-wide lock around load, change and save and re-reads the file inside it,
// so a writer changes only its own keys and never undoes another writer's. A
// malformed file reads as the defaults after it has been set aside as
// hostproxy.json.bad-<epoch> (logged at WARN), so the user's settings in it are
// never overwritten by the next save. All functions are thread-safe; they do
// small blocking file I/O.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/system_proxy.hpp"

namespace velto {

using platform::MacSvc;

// The system proxy snapshot taken before the service changed it.
struct Saved {
  std::optional<std::uint32_t> enable;
  std::optional<std::string> server;
  std::optional<std::string> bypass;
  std::optional<std::string> pac;
  std::vector<MacSvc> mac;
  bool operator==(const Saved&) const = default;
};

struct UserRule {
  std::string domain;
  std::string out;  // "proxy" or "direct"
  bool operator==(const UserRule&) const = default;
};

struct HostProxySettings {
  bool on = false;
  std::string mode;        // as the page gave it; read it through normalize_mode
  std::string pick;        // "" or "auto" for the automatic group, else a node id
  std::uint16_t port = 0;  // 0 stands for kDefaultHostProxyPort
  bool cli_env = false;
  bool intro_done = false;
  std::string close;  // close action of the main window: "tray", "quit" or ""
  std::optional<Saved> saved;
  bool env_set = false;
  std::vector<UserRule> rules;
  bool no_builtin = false;
  std::string take;  // "tun", anything else means the system proxy
  bool operator==(const HostProxySettings&) const = default;

  std::uint16_t effective_port() const;
};

inline constexpr std::uint16_t kDefaultHostProxyPort = 7899;

// The settings on disk, or the defaults when the file is missing or unreadable,
// or malformed in any way (then it is set aside first).
HostProxySettings load_hostproxy_settings();

// Load, change, save under the settings lock; `change` gets the settings as they
// are on disk right now and returns whether to save them. A failed save is logged
// (WARN, proxy) and not reported. Returns the settings as changed.
HostProxySettings update_hostproxy_settings_with(const std::function<bool(HostProxySettings&)>& change);

// The same for a change that always saves (returns void) or decides (returns bool).
template <class F>
HostProxySettings update_hostproxy_settings(F&& change) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&, HostProxySettings&>>) {
    return update_hostproxy_settings_with([&](HostProxySettings& s) {
      change(s);
      return true;
    });
  } else {
    return update_hostproxy_settings_with(std::forward<F>(change));
  }
}

// Writes the whole record under the settings lock, for a caller that owns every
// key (tests, fixtures); writers of a few keys use update_hostproxy_settings.
void save_hostproxy_settings(const HostProxySettings& settings);

// The file's text for a record (two-space indentation, every key in its order, no
// final newline), and the strict reader of that text.
std::string hostproxy_settings_text(const HostProxySettings& settings);
std::optional<HostProxySettings> parse_hostproxy_settings(std::string_view text);

// A snapshot as the file writes it (keys in their order).
nlohmann::ordered_json saved_to_json(const Saved& saved);

// "global" and "direct" as they are, anything else (case counts) "rule".
std::string normalize_mode(std::string_view mode);

}  // namespace velto
