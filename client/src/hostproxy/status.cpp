/*
 * Builds the proxy page's status object from the saved settings, the cached service answer, the
 * running core's /proxies reply and the system proxy. Settings and cache are copied first, so the
 * core's figures are laid over one fixed node list, and a stopped service or a failed query still
 * yields a full object. The set command saves each given option before it touches the core, and
 * both commands normally end by building that same status.
 */
#include "hostproxy/status.hpp"

#include "app/app_state.hpp"
#include "hostproxy/config.hpp"
#include "hostproxy/service.hpp"
#include "hostproxy/settings.hpp"
#include "hostproxy/state.hpp"
#include "hostproxy/sysproxy.hpp"
#include "network/hostcore/pieces.hpp"
#include "service/api/core.hpp"
#include "util/json_strict.hpp"
#include "util/log.hpp"

namespace velto {

namespace {

using Ms = std::optional<std::uint64_t>;

json ms_json(const Ms& ms) { return ms ? json(*ms) : json(nullptr); }

const nlohmann::json* member(const nlohmann::json& obj, const std::string& name) {
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// The delay the running core measured for a node: the public twin's when it is
// faster, else the node's own; none when neither has a delay above 0.
Ms core_delay_of(const nlohmann::json& proxies, std::uint64_t id, Ms fallback) {
  // With own 80 and public 60 the result is 60; own 80 and public 0 gives 80, since 0 counts as no
  // measurement. With both 0 or absent the caller's fallback, its last speed-test figure, stays.
  const std::string tag = "n-" + std::to_string(id);
  auto a = proxy_last_delay(member(proxies, tag));
  auto b = proxy_last_delay(member(proxies, tag + "-pub"));
  if (a && *a != 0) return b && *b != 0 && *b < *a ? b : a;
  if (b && *b != 0) return b;
  return fallback;
}

// The node the core uses now: the selector's choice, through the automatic group
// when it is on "auto", without a "-pub" ending.
std::string core_choice(const nlohmann::json& proxies) {
  // Yields an empty string for a missing or malformed entry, which matches no node's tag, so no
  // node is shown as current.
  auto now_of = [&](const char* name) -> std::string {
    auto m = member(proxies, name);
    if (!m || !m->is_object()) return "";
    auto now = m->find("now");
    return now != m->end() && now->is_string() ? now->get<std::string>() : "";
  };
  std::string now = now_of("proxy");
  if (now == "auto") now = now_of("auto");
  // A choice of "n-7-pub" becomes "n-7", so the twin counts as node 7.
  if (now.ends_with("-pub")) now.resize(now.size() - 4);
  return now;
}

json rules_json(const std::vector<UserRule>& rules) {
  json out = json::array();
  for (const auto& r : rules) out.push_back(json{{"domain", r.domain}, {"out", r.out}});
  return out;
}

// Saves a change of the settings and returns them.
Task<HostProxySettings> change_settings(std::function<void(HostProxySettings&)> change) {
  // The callers' lambdas borrow locals by reference while the change runs on a blocking thread.
  // That holds because each caller awaits this task at once, which keeps its frame alive until the
  // change is done.
  co_return co_await on_blocking([change = std::move(change)] { return update_hostproxy_settings(change); });
}

}  // namespace

std::optional<std::uint64_t> proxy_last_delay(const nlohmann::json* outbound) {
  if (!outbound || !outbound->is_object()) return std::nullopt;
  auto history = outbound->find("history");
  if (history == outbound->end() || !history->is_array() || history->empty()) return std::nullopt;
  const auto& last = history->back();
  if (!last.is_object()) return std::nullopt;
  auto delay = last.find("delay");
  if (delay == last.end()) return std::nullopt;
  return json_unsigned(*delay);
}

Task<json> host_proxy_status(App& app) {
  auto& hp = app.state.host_proxy;
  const auto settings = co_await on_blocking([] { return load_hostproxy_settings(); });
  const auto info = host_proxy_info(hp);
  const HostProxyState state = info.state.value_or(HostProxyState{});

  // Runs parallel to state.nodes. An empty entry means no test result is stored, while a stored 0,
  // a failed test, is passed on as 0.
  std::vector<Ms> ms;
  for (const auto& n : state.nodes) {
    auto it = info.node_ms.find(std::uint64_t(n.id));
    ms.push_back(it == info.node_ms.end() ? Ms{} : Ms{it->second});
  }

  bool on = false;
  bool on_tun = false;
  std::uint16_t port = settings.effective_port();
  std::optional<std::size_t> now_index;
  {
    // Holds off other operations on the service while its controller is queried. What the later
    // steps need is copied to on, on_tun, port, ms and now_index before the block releases the
    // lock.
    auto lock = co_await hp.service_lock.lock();
    if (hp.service) {
      on = true;
      on_tun = hp.service->on_tun;
      port = hp.service->port;
      if (auto body = co_await controller_get(hp.service->controller, "/proxies")) {
        // Stands in when the reply has no proxies object: each delay then keeps its fallback and
        // now_index stays empty.
        static const nlohmann::json empty = nlohmann::json::object();
        auto p = body->find("proxies");
        const auto& proxies = p != body->end() && p->is_object() ? *p : empty;
        for (std::size_t i = 0; i < state.nodes.size(); ++i)
          ms[i] = core_delay_of(proxies, std::uint64_t(state.nodes[i].id), ms[i]);
        const std::string now = core_choice(proxies);
        for (std::size_t i = 0; i < state.nodes.size() && !now_index; ++i)
          if ("n-" + std::to_string(state.nodes[i].id) == now) now_index = i;
      }
    }
  }

  // Empty means the system proxy is ours or was not checked, as when the service is off or on TUN;
  // "-" means it is switched off; otherwise this is the text of the proxy found instead.
  std::string taken;
  if (on && !on_tun) {
    auto current = co_await spawn_read_system_proxy();
    if (!system_proxy_is_ours(current, port)) taken = current.on ? current.text : "-";
  }

  json nodes = json::array();
  for (std::size_t i = 0; i < state.nodes.size(); ++i) {
    const auto& n = state.nodes[i];
    nodes.push_back(json{{"id", n.id}, {"name", n.name}, {"region", n.region}, {"ms", ms_json(ms[i])}});
  }
  json builtin = json::array();
  for (auto d : builtin_direct_domains) builtin.push_back(std::string(d));

  json out;
  out["supported"] = true;
  out["cli_supported"] = false;
  out["known"] = info.state.has_value();
  out["allowed"] = state.allowed;
  out["reason"] = state.reason;
  out["on"] = on;
  out["want"] = settings.on;
  out["port"] = port;
  out["mode"] = normalize_mode(settings.mode);
  out["pick"] = settings.pick.empty() ? std::string("auto") : settings.pick;
  out["cli_env"] = settings.cli_env;
  out["intro_done"] = settings.intro_done;
  out["now_id"] = now_index ? json(state.nodes[*now_index].id) : json(nullptr);
  out["now_name"] = now_index ? state.nodes[*now_index].name : std::string();
  out["now_ms"] = now_index ? ms_json(ms[*now_index]) : json(nullptr);
  out["nodes"] = std::move(nodes);
  out["taken"] = taken;
  out["err"] = info.status_text;
  out["err_i18n"] = info.status_i18n;
  out["block"] = state.block_domains;
  out["take"] = settings.take == "tun" ? "tun" : "sys";
  out["tun_supported"] = true;
  out["on_tun"] = on_tun;
  out["rules"] = rules_json(settings.rules);
  out["no_builtin"] = settings.no_builtin;
  out["builtin"] = std::move(builtin);
  co_return out;
}

Task<Result<json>> hp_status_command(App& app, const CommandArgs& args) {
  // A failed refresh is only logged and a missing session skips it; the reply is then built from
  // what is cached.
  if (args.flag("refresh")) {
    if (auto session = co_await api_session(app.state.session)) {
      if (auto state = co_await fetch_host_proxy_state(**session, app.state.host_proxy); !state)
        app_log("WARN", "proxy", "取代理服务状态失败：" + state.error().page_text());
    }
  }
  co_return co_await host_proxy_status(app);
}

Task<Result<json>> hp_set_command(App& app, const CommandArgs& args) {
  auto& hp = app.state.host_proxy;
  // The take-over way is not switched on a running service: the service is stopped, even when the
  // value equals the saved one.
  if (auto take = args.opt_text("take")) {
    co_await change_settings([&](HostProxySettings& s) { s.take = *take == "tun" ? "tun" : "sys"; });
    if (co_await proxy_service_running(hp)) co_await stop_proxy_service(app, false);
    emit_app_event(app, "hp-changed");
  }
  if (auto mode = args.opt_text("mode")) {
    co_await change_settings([&](HostProxySettings& s) { s.mode = *mode; });
    // Held across the request so that the service cannot be replaced midway, and out of scope
    // before host_proxy_status below locks again. On failure the saved mode stays and the later
    // options are not applied.
    auto lock = co_await hp.service_lock.lock();
    if (hp.service) {
      auto label = clash_mode_label(normalize_mode(*mode));
      if (auto st = co_await controller_patch(hp.service->controller, "/configs", json{{"mode", label}}); !st)
        co_return fail(std::move(st.error()));
    }
  }
  if (auto pick = args.opt_text("pick")) {
    co_await change_settings([&](HostProxySettings& s) { s.pick = *pick; });
    auto lock = co_await hp.service_lock.lock();
    if (hp.service) {
      auto ctl = hp.service->controller;
      auto tag = co_await pick_outbound_tag(hp, ctl, *pick);
      if (auto st = co_await controller_put(ctl, "/proxies/proxy", json{{"name", tag}}); !st)
        co_return fail(std::move(st.error()));
    }
  }
  if (auto cli = args.opt_flag("cli")) co_await change_settings([&](HostProxySettings& s) { s.cli_env = *cli; });
  if (auto done = args.opt_flag("introDone"))
    co_await change_settings([&](HostProxySettings& s) { s.intro_done = *done; });
  co_return co_await host_proxy_status(app);
}

}  // namespace velto
