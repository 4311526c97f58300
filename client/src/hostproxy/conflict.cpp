#include "hostproxy/conflict.hpp"

#include "app/app_state.hpp"
#include "hostproxy/settings.hpp"
#include "hostproxy/state.hpp"
#include "hostproxy/status.hpp"
#include "hostproxy/sysproxy.hpp"
#include "hostproxy/tun_client.hpp"
#include "network/netprobe.hpp"
#include "platform/net.hpp"
#include "util/errors.hpp"
#include "util/page_text.hpp"

namespace velto {

namespace {

json item(std::string_view kind, const std::string& app, const std::string& detail) {
  return json{{"kind", kind}, {"app", app}, {"detail", detail}};
}

}  // namespace

Task<Result<json>> hp_check_command(App&, const CommandArgs&) {
  const auto settings = co_await on_blocking([] { return load_hostproxy_settings(); });
  const std::string app = known_proxy_app(co_await list_process_names());
  json out = json::array();
  if (!app.empty()) out.push_back(item("app", app, ""));

  const SysProxy current = co_await spawn_read_system_proxy();
  if (current.on && !system_proxy_is_ours(current, settings.effective_port()))
    out.push_back(item("sys", app, current.text));

  if (auto tun = co_await tun_route_taken()) out.push_back(item("tun", app, *tun));
  co_return out;
}

Task<Result<json>> hp_retake_command(App& app, const CommandArgs&) {
  auto& hp = app.state.host_proxy;
  std::uint16_t port = 0;
  {
    auto lock = co_await hp.service_lock.lock();
    if (!hp.service) co_return fail(code_error("HP_NOT_ON", page_text("be.proxy.not_on", "代理服务没有开")));
    port = hp.service->port;
  }
  // A second click, or a banner older than the last retake, finds the system proxy
  // already ours: a snapshot now would store the service itself as the settings to
  // put back, so the one kept stays.
  const SysProxy current = co_await spawn_read_system_proxy();
  if (!system_proxy_is_ours(current, port)) {
    auto saved = co_await on_blocking([] { return snapshot_system_proxy(); });
    co_await on_blocking([&] { update_hostproxy_settings([&](HostProxySettings& s) { s.saved = saved; }); });
  }
  auto applied = co_await on_blocking([port] { return platform::apply_system_proxy(port); });
  if (!applied) co_return fail(std::move(applied.error()));
  co_return co_await host_proxy_status(app);
}

}  // namespace velto
