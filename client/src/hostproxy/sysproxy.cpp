/*
 * Recognises the service's own entry in the system proxy and puts the earlier settings back in its
 * place, working from the snapshot in the settings file.
 */
#include "hostproxy/sysproxy.hpp"

#include <string>

#include "util/log.hpp"

namespace velto {

bool system_proxy_is_ours(const SysProxy& proxy, std::uint16_t port) {
  return proxy.on && !proxy.pac && proxy.text == "127.0.0.1:" + std::to_string(port);
}

Saved snapshot_system_proxy() {
  auto snap = platform::snapshot_system_proxy();
  return Saved{.pac = std::move(snap.pac), .mac = std::move(snap.mac)};
}

void restore_system_proxy() {
  const auto settings = load_hostproxy_settings();
  // The put-back comes before the snapshot is cleared, so an interruption between the two leaves
  // it for the next call. A proxy that was changed to something else meanwhile is kept.
  if (settings.saved && system_proxy_is_ours(platform::read_system_proxy(), settings.effective_port())) {
    platform::put_back_system_proxy({settings.saved->mac, settings.saved->pac});
    app_log("INFO", "proxy", "系统代理已改回开启前的设置");
  }
  if (!settings.saved && !settings.env_set) return;
  update_hostproxy_settings([&](HostProxySettings& s) {
    // A start that stored a new snapshot meanwhile keeps it.
    if (s.saved == settings.saved) s.saved.reset();
    s.env_set = false;
  });
}

Task<SysProxy> spawn_read_system_proxy() { co_return co_await on_blocking(platform::read_system_proxy); }

Task<void> spawn_restore_system_proxy() { co_await on_blocking(restore_system_proxy); }

}  // namespace velto
