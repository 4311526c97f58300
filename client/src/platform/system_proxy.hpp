// The machine's system proxy settings, as the host proxy reads them, takes a
// snapshot of them, points them at its own listener and puts them back.
//
// The Mac's way runs `scutil --proxy` to read the effective proxy and
// `networksetup` for each network service to list, read and change the web, secure
// web and SOCKS proxies and the bypass list. Linux takes that same way when a
// `networksetup` is on PATH (the stand-ins of tests and the demo); otherwise it
// uses GNOME's proxy settings through `gsettings` (org.gnome.system.proxy), seen as
// one network service "GNOME" whose automatic configuration is kept apart as the
// snapshot's `pac`; without either there is nothing to change. The report of the
// settings has `scutil --proxy`'s form on every way.
//
// The functions that run tools block until the tools have ended: call them on the
// blocking pool, or on a thread outside the runtime (the exit path). Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace velto::platform {

// The effective system proxy. `text`: the automatic configuration's URL, or the
// host and port of the first enabled manual kind in the order HTTPS, HTTP, SOCKS,
// or empty; `on`: an automatic configuration or a manual kind is enabled; `pac`:
// the automatic configuration is enabled.
struct SysProxy {
  std::string text;
  bool on = false;
  bool pac = false;
  bool operator==(const SysProxy&) const = default;
};

// The proxy settings of one network service as read before a change.
struct MacSvc {
  struct Kind {
    std::string kind;  // "webproxy", "securewebproxy" or "socksfirewallproxy"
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

// What a snapshot holds: every listed service, and the automatic configuration's
// URL where the way keeps it apart (GNOME's; the Mac's way leaves it none).
struct ProxySnapshot {
  std::vector<MacSvc> mac;
  std::optional<std::string> pac;
};

// The three proxy kinds, in the order every operation walks them.
inline constexpr std::string_view kProxyKinds[] = {"webproxy", "securewebproxy", "socksfirewallproxy"};

// The bypass list written into every service while the host proxy holds it.
inline constexpr std::string_view kProxyBypass[] = {
    "localhost", "127.*",  "10.*",     "172.16.*", "172.17.*",  "172.18.*",
    "172.19.*",  "172.2*", "172.30.*", "172.31.*", "192.168.*", "*.local",
};

enum class ProxyWay { Networksetup, Gnome, None };

// The way this machine's settings are reached (see the header comment). Blocking.
ProxyWay system_proxy_way();

// The settings in the form of `scutil --proxy`; none when there is no way to read
// them. Blocking.
std::optional<std::string> system_proxy_report();

// The effective system proxy; empty when it cannot be read. Blocking.
SysProxy read_system_proxy();

// Every service's settings. Tool failures leave texts empty and never fail it.
ProxySnapshot snapshot_system_proxy();

// Points every service's web, secure web and SOCKS proxies at 127.0.0.1:`port`
// with kProxyBypass as its bypass list. Fails when no service could be changed.
Status apply_system_proxy(std::uint16_t port);

// Puts a snapshot's settings back, service by service; results are ignored.
void put_back_system_proxy(const ProxySnapshot& saved);

// ---- pieces of the Mac's way, pure ----

// The rest of the first line whose trimmed form begins with `prefix`, trimmed;
// empty when no line does.
std::string line_value(std::string_view text, std::string_view prefix);

// line_value with the prefix "<key> :".
std::string scutil_value(std::string_view report, std::string_view key);

// The effective proxy of a `scutil --proxy` report.
SysProxy parse_system_proxy(std::string_view report);

}  // namespace velto::platform
