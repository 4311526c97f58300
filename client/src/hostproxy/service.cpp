/*
 * Starts, replaces and stops the one running proxy service, and talks to its core over the local
 * controller. Enabling fetches the service's answer, checks that it is allowed and that no other
 * TUN holds the route, finds the core and hands over to start_proxy_service, which builds the
 * configuration and records the result in hp.service. service_lock guards that record and info_mu
 * the shared status beside it. start_proxy_service holds service_lock from beginning to end, so a
 * caller must not hold it already.
 */
#include "hostproxy/service.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <charconv>

#include "app/app_state.hpp"
#include "hostproxy/config.hpp"
#include "hostproxy/settings.hpp"
#include "hostproxy/status.hpp"
#include "hostproxy/sysproxy.hpp"
#include "hostproxy/tun_client.hpp"
#include "network/hostcore/core_process.hpp"
#include "network/hostcore/registry.hpp"
#include "network/netprobe.hpp"
#include "platform/ui_assets.hpp"
#include "service/api/core.hpp"
#include "util/errors.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace velto {

namespace fs = std::filesystem;

namespace {

constexpr Duration kRestartPause = 200ms;

void log_proxy(std::string_view level, std::string_view msg) { app_log(level, "proxy", msg); }

// The node id of a pick: a decimal integer with an optional sign, within 64 bits.
std::optional<std::int64_t> pick_id(std::string_view pick) {
  // std::from_chars refuses a plus sign, so one is dropped here; "auto", an empty pick and "12a"
  // all give no id.
  if (pick.starts_with('+')) pick.remove_prefix(1);
  if (pick.empty()) return std::nullopt;
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(pick.data(), pick.data() + pick.size(), id);
  if (ec != std::errc() || end != pick.data() + pick.size()) return std::nullopt;
  return id;
}

// The sign is tested before the cast, as a negative id would turn into a huge unsigned key. Takes
// info_mu itself, so the caller must not hold it.
bool in_pub_better(HostProxyShared& hp, std::int64_t id) {
  std::lock_guard lk(hp.info_mu);
  return id >= 0 && hp.info.pub_better.contains(std::uint64_t(id));
}

Task<Status> controller_send(std::string method, CoreController ctl, std::string path, json body) {
  // Invalid UTF-8 in the body is written as replacement characters; with the default handler dump
  // would throw.
  HttpRequest req{.method = std::move(method),
                  .url = "http://127.0.0.1:" + std::to_string(ctl.port) + path,
                  .headers = {{"Content-Type", "application/json"}},
                  .body = body.dump(-1, ' ', false, json::error_handler_t::replace)};
  auto resp = co_await controller_client().send(with_bearer(std::move(req), ctl.secret));
  if (!resp) co_return fail(std::move(resp.error()));
  if (resp->status < 200 || resp->status > 299)
    co_return fail(Error(http_status_text(resp->status)).with_http_status(resp->status));
  co_return Status{};
}

bool helper_alive(const ProxyService& service) {
  const auto* helper = std::get_if<TunHelper>(&service.core);
  return helper && tun_helper_alive(*helper);
}

// A fresh configuration already selects the picked node's plain outbound, so a request is needed
// just where the "-pub" twin is known to do better. The result is ignored: if the request fails,
// the selector stays on its default.
Task<void> apply_pick(HostProxyShared& hp, CoreController ctl, std::string pick) {
  auto id = pick_id(pick);
  if (!id || !in_pub_better(hp, *id)) co_return;
  auto tag = co_await pick_outbound_tag(hp, ctl, pick);
  (void)co_await controller_put(ctl, "/proxies/proxy", json{{"name", tag}});
}

// In global mode, another program's TUN device that carries the route out; none while
// this service's own helper runs.
Task<std::optional<std::string>> tun_taken_by_another(HostProxyShared& hp) {
  if (co_await on_blocking([] { return load_hostproxy_settings().take; }) != "tun") co_return std::nullopt;
  {
    auto lock = co_await hp.service_lock.lock();
    if (hp.service && helper_alive(*hp.service)) co_return std::nullopt;
  }
  // Probed after the lock is released, so a slow probe does not hold up other users of the
  // service.
  co_return co_await tun_route_taken();
}

// Points the system proxy at `port` unless it already is the service's and a
// snapshot is kept; a new snapshot replaces the settings' `saved`.
Task<void> take_system_proxy(HostProxySettings& settings, std::uint16_t port) {
  auto current = co_await spawn_read_system_proxy();
  const bool ours = system_proxy_is_ours(current, port);
  if (settings.saved && ours) co_return;
  // A snapshot taken while the system proxy is already ours would later be restored as if it were
  // the user's own. The new one goes into the caller's settings, and start_proxy_service writes it
  // to storage.
  if (!ours) settings.saved = co_await on_blocking([] { return snapshot_system_proxy(); });
  auto applied = co_await on_blocking([port] { return platform::apply_system_proxy(port); });
  // A failure here is logged and nothing more; the core keeps running on its port.
  if (!applied) log_proxy("WARN", applied.error().full_text());
}

}  // namespace

// Upper-cases ASCII letters and turns other characters, digits included, into underscores:
// "no-plan" gives "HP_NO_PLAN" and "tier2" gives "HP_TIER_".
std::string reason_code(std::string_view reason) {
  std::string code = "HP_";
  for (char c : reason) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    code += (c >= 'A' && c <= 'Z') || c == '_' ? c : '_';
  }
  return code;
}

Error proxy_not_allowed_error(const std::string& reason) {
  return code_error_owned(reason_code(reason), "代理服务现在不能用（" + reason + "）");
}

Task<Status> controller_put(CoreController ctl, std::string path, json body) {
  return controller_send("PUT", std::move(ctl), std::move(path), std::move(body));
}

Task<Status> controller_patch(CoreController ctl, std::string path, json body) {
  return controller_send("PATCH", std::move(ctl), std::move(path), std::move(body));
}

// The answer can be out of date once the lock is released, so code that acts on the service has to
// take the lock and look again.
Task<bool> proxy_service_running(HostProxyShared& hp) {
  auto lock = co_await hp.service_lock.lock();
  co_return hp.service.has_value();
}

// Chooses between a node's plain outbound and its twin by their last measured delays. With 120 for
// "n-7" and 80 for "n-7-pub" the twin wins; a tie, or a twin without a positive delay, keeps the
// plain one. If just the twin has a positive delay, it is used. With no figure for either, as
// right after a start, the remembered pub_better set decides.
Task<std::string> pick_outbound_tag(HostProxyShared& hp, CoreController ctl, std::string pick) {
  auto id = pick_id(pick);
  if (!id) co_return "auto";
  const std::string tag = "n-" + std::to_string(*id);
  const std::string pub = tag + "-pub";
  std::optional<bool> prefer;
  if (auto body = co_await controller_get(ctl, "/proxies")) {
    auto proxies = body->find("proxies");
    if (proxies != body->end() && proxies->is_object() && proxies->contains(pub)) {
      auto a = proxy_last_delay(proxies->contains(tag) ? &(*proxies)[tag] : nullptr);
      auto b = proxy_last_delay(&(*proxies)[pub]);
      if (a && *a > 0)
        prefer = b && *b > 0 && *b < *a;
      else if (b && *b > 0)
        prefer = true;
    }
  }
  if (!prefer) prefer = in_pub_better(hp, *id);
  if (!*prefer) co_return tag;
  // The remembered set may name a node whose twin is not in the running core, so the controller is
  // asked first; any failure gives the plain tag.
  co_return (co_await controller_get(ctl, "/proxies/" + pub)) ? pub : tag;
}

Task<Status> start_proxy_service(App& app, HostProxyState state, fs::path core) {
  auto& hp = app.state.host_proxy;
  auto lock = co_await hp.service_lock.lock();
  auto settings = co_await on_blocking([] { return load_hostproxy_settings(); });
  const bool tun = settings.take == "tun";
  // A live helper of global mode is kept, with its ports: no new password dialog.
  std::optional<ProxyService> reused;
  if (hp.service && tun && helper_alive(*hp.service)) {
    reused = std::move(hp.service);
    // A moved-from optional still counts as holding a value, so it is reset to show that no
    // service is recorded while the new one starts.
    hp.service.reset();
  } else if (hp.service) {
    hp.service.reset();
    // Gives the old core a moment to let go of its port, so that the check below can find it free
    // and the port stays the same.
    co_await sleep_for(kRestartPause);
  }

  std::uint16_t port = reused ? reused->port : settings.effective_port();
  // A reused port is not tested, because the live helper's core is the one listening on it.
  // Otherwise a busy port is swapped for a free one, which is stored after a successful start.
  if (!reused && !take_port_if_free(port)) {
    auto free = pick_free_port();
    if (!free) co_return fail(std::move(free.error()));
    port = *free;
  }
  CoreController ctl;
  if (reused) {
    // The controller's port is kept but its secret is new: until the helper has
    // replaced the running core, that core answers the new secret with 401, so the
    // wait for the new core cannot take the old one's answer for it.
    ctl = CoreController{reused->controller.port, random_hex_secret()};
  } else {
    // The proxy port is passed along because nothing listens on it yet, and it could otherwise be
    // handed out a second time.
    auto ctl_port = pick_free_port({port});
    if (!ctl_port) co_return fail(std::move(ctl_port.error()));
    ctl = CoreController{*ctl_port, random_hex_secret()};
  }

  auto bind_if = co_await physical_if_name();
  auto config = build_proxy_config(state.nodes, port, ctl, bind_if, state.block_domains, settings);
  std::optional<std::variant<Child, TunHelper>> running;
  if (tun) {
    std::optional<TunHelper> helper;
    // The helper moves out of the old record, which then goes away; its two port numbers were
    // copied above for that reason.
    if (reused) helper.emplace(std::move(std::get<TunHelper>(reused->core)));
    reused.reset();
    auto started =
        co_await start_tun_core(TunStart{std::move(config), ctl, std::move(core), settings}, std::move(helper));
    // On failure hp.service stays empty and the stored port is untouched, so the service counts as
    // off, even if one ran before the call.
    if (!started) {
      set_proxy_status_error(hp, started.error());
      co_return fail(std::move(started.error()));
    }
    running.emplace(std::in_place_type<TunHelper>, std::move(*started));
    update_hostproxy_settings([&](HostProxySettings& s) { s.port = port; });
    log_proxy("INFO", "代理服务已开启（全局 TUN），" + std::to_string(state.nodes.size()) + " 个节点，模式 " +
                          normalize_mode(settings.mode));
  } else {
    auto child = co_await start_core(std::move(core), ctl, std::move(config));
    if (!child) {
      set_proxy_status_error(hp, child.error());
      co_return fail(std::move(child.error()));
    }
    running.emplace(std::in_place_type<Child>, std::move(*child));
    // The system proxy is switched after the core has started, so a failed start does not leave
    // the system pointing at a port where nothing answers. Global mode does not come through here.
    co_await take_system_proxy(settings, port);
    update_hostproxy_settings([&](HostProxySettings& s) {
      s.port = port;
      s.saved = settings.saved;
    });
    log_proxy("INFO", "代理服务已开启：127.0.0.1:" + std::to_string(port) + "，" + std::to_string(state.nodes.size()) +
                          " 个节点，模式 " + normalize_mode(settings.mode));
  }
  co_await apply_pick(hp, ctl, settings.pick);
  // The node ids are kept so that the supervisor can compare them with a later answer and restart
  // when they differ.
  hp.service.emplace(ProxyService{std::move(*running), node_ids(state.nodes), ctl, port, tun});
  {
    std::lock_guard lk(hp.info_mu);
    hp.info.status_text.clear();
    hp.info.status_i18n = nullptr;
    hp.info.node_ms.clear();
  }
  co_return Status{};
}

// The restore runs even when no service was recorded, which also clears up a system proxy left
// behind. With persist false the stored switch keeps its value, so a stop the user did not ask for
// does not count as switching off.
Task<void> stop_proxy_service(App& app, bool persist) {
  auto& hp = app.state.host_proxy;
  {
    auto lock = co_await hp.service_lock.lock();
    if (hp.service) {
      hp.service.reset();
      log_proxy("INFO", "代理服务已关闭");
    }
  }
  co_await spawn_restore_system_proxy();
  if (persist) co_await on_blocking([] { update_hostproxy_settings([](HostProxySettings& s) { s.on = false; }); });
}

// Ends the core alone; the system proxy and the stored settings stay as they are.
Task<void> end_proxy_core(App& app) {
  auto& hp = app.state.host_proxy;
  auto lock = co_await hp.service_lock.lock();
  hp.service.reset();
}

Task<Status> enable_proxy_service(App& app, ApiSession& session, std::optional<fs::path> resources) {
  auto& hp = app.state.host_proxy;
  auto state = co_await fetch_host_proxy_state(session, hp);
  if (!state) {
    // A 404 means the backend does not know this request at all, so it gets its own code instead
    // of the plain HTTP error.
    if (state.error().http_status() == 404) co_return fail(code_error("HP_OLD", "后台还不支持代理服务"));
    co_return fail(std::move(state.error()));
  }
  if (!state->allowed) co_return fail(proxy_not_allowed_error(state->reason));
  if (auto taken = co_await tun_taken_by_another(hp)) co_return fail(code_error_owned("HP_TUN_TAKEN", *taken));
  auto core = co_await find_builtin_core(std::move(resources));
  if (!core) co_return fail(code_error("HP_NOCORE", no_core_text()));
  if (auto st = co_await start_proxy_service(app, std::move(*state), std::move(*core)); !st) co_return st;
  // Stored after the start has succeeded, so a failed attempt does not mark the service as on.
  co_await on_blocking([] { update_hostproxy_settings([](HostProxySettings& s) { s.on = true; }); });
  co_return Status{};
}

Task<Result<json>> hp_enable_command(App& app, const CommandArgs& args) {
  if (args.flag("on")) {
    auto session = co_await api_session(app.state.session);
    if (!session) co_return fail(std::move(session.error()));
    if (auto st = co_await enable_proxy_service(app, **session, platform::resource_dir()); !st)
      co_return fail(std::move(st.error()));
  } else {
    co_await stop_proxy_service(app, true);
  }
  // Reached after a successful start or a stop; a failed start returns earlier, without the event.
  emit_app_event(app, "hp-changed");
  co_return co_await host_proxy_status(app);
}

}  // namespace velto
