// The host proxy's settings file, hostproxy.json in the data directory, and the
// host proxy's place in AppState.
//
// There is no in-memory copy of the settings: every reader loads the whole file and
// every writer loads it, changes its own keys and saves the whole record. A missing
// or malformed file reads as the defaults and is left alone until the next save.
// Load and save may run on any thread; there is no lock around the file, so of two
// overlapping writers the later save wins.
//
// The service itself (its core or TUN helper, the cached node information), its
// supervisor and the system proxy restore are not built yet: HostProxyShared fixes
// its locks in AppState and holds the notice for the proxy page, proxy_watch_task and
// restore_system_proxy are placeholders that do nothing, and enable_proxy_service
// answers NOT_AVAILABLE.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/runtime.hpp"
#include "util/sync.hpp"

namespace velto {

struct App;
struct ApiSession;

// The proxy settings of one macOS network service as read before the change.
struct MacSvc {
  struct Kind {
    std::string kind;
    bool enabled = false;
    std::string server;
    std::string port;  // kept as text, as the system tool prints it
    bool operator==(const Kind&) const = default;
  };
  std::string name;
  std::vector<Kind> kinds;
  std::vector<std::string> bypass;
  bool operator==(const MacSvc&) const = default;
};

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
  std::string mode;
  std::string pick;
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

// The settings on disk, or the defaults when the file is missing, unreadable or
// malformed in any way (then nothing is logged and the file stays as it is).
HostProxySettings load_hostproxy_settings();

// Writes the whole record as indented JSON. A failure is logged (WARN, proxy) and
// not reported to the caller.
void save_hostproxy_settings(const HostProxySettings& settings);

// The file's text for a record, and the strict reader of that text.
std::string hostproxy_settings_text(const HostProxySettings& settings);
std::optional<HostProxySettings> parse_hostproxy_settings(std::string_view text);

// The host proxy's shared state in AppState: the lock of the running service and the
// lock of the information the proxy commands remember between calls.
struct HostProxyShared {
  AsyncMutex service_lock;
  std::mutex info_mu;
  std::string status_text;  // under info_mu: a notice code the proxy page shows
};

// Sets the notice code the proxy page shows ("HP_TUN_RESUME": the global mode was
// not switched on again by itself).
void set_proxy_status_text(HostProxyShared& hp, std::string text);

// Starts the host proxy service with the session and the bundle's resources. Not
// available until the service is built: fails with NOT_AVAILABLE.
Task<Status> enable_proxy_service(App& app, ApiSession& session, std::optional<std::filesystem::path> resources);

// The proxy supervisor, started once by the setup hook; runs until the process ends.
Task<void> proxy_watch_task(App& app);

// Puts the system proxy settings saved before the service took it over back, when
// the system proxy still points at the service. Blocking; run at start on the
// blocking pool and at exit on the main thread.
void restore_system_proxy();

}  // namespace velto
