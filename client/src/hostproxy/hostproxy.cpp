#include "hostproxy/hostproxy.hpp"

#include "app/app_state.hpp"
#include "network/hostcore/core_process.hpp"
#include "platform/ui_assets.hpp"
#include "service/api/core.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace velto {

namespace {

constexpr Duration kRound = 5s;
constexpr Duration kRefetchAfter = 300s;  // a fetch is skipped while fewer whole seconds passed

// What one round found of the running service.
struct Look {
  bool present = false;
  bool restart = false;
  bool helper_gone = false;
};

// Restarts from the last good answer after the core ended while no fresh answer
// can be had; a restart that fails stops the service.
Task<void> restart_from_cache(App& app, const std::optional<std::filesystem::path>& resources) {
  auto cached = host_proxy_info(app.state.host_proxy).state;
  if (!cached) co_return;
  auto core = co_await find_builtin_core(resources);
  if (!core) co_return;
  if (!co_await start_proxy_service(app, std::move(*cached), std::move(*core))) co_await stop_proxy_service(app, false);
}

// One round; false when no service ran at its start (the round then says nothing).
Task<bool> proxy_round(App& app, std::optional<pid_t>& reported) {
  auto& hp = app.state.host_proxy;
  if (!co_await proxy_service_running(hp)) co_return false;
  auto session = co_await api_session(app.state.session);
  auto resources = platform::resource_dir();

  Look look;
  {
    auto lock = co_await hp.service_lock.lock();
    if (hp.service) {
      look.present = true;
      if (auto* helper = std::get_if<TunHelper>(&hp.service->core)) {
        // The core's end under a live helper was logged when its exit text came.
        if (!tun_helper_alive(*helper))
          look.helper_gone = true;
        else if (take_tun_exit(*helper))
          look.restart = true;
      } else if (auto& core = std::get<Child>(hp.service->core); auto st = core.try_wait()) {
        look.restart = true;
        // A core that could not be brought back is reported once, not every round.
        if (reported != core.pid())
          app_log("WARN", "proxy", "代理服务的内核退出了（" + core_exit_text(*st) + "），重新启动");
        reported = core.pid();
      }
    }
  }
  if (!look.present) co_return true;
  if (look.helper_gone) {
    co_await stop_proxy_service(app, false);
    set_proxy_status_text(hp, "HP_TUN_GONE");
    co_return true;
  }
  if (!session) {
    if (look.restart) co_await restart_from_cache(app, resources);
    co_return true;
  }

  {
    std::lock_guard lk(hp.info_mu);
    auto& at = hp.info.refetched_at;
    const auto now = project_now();
    if (at && now - *at < kRefetchAfter && !look.restart) co_return true;
    at = now;
  }
  auto state = co_await fetch_host_proxy_state(**session, hp);
  if (!state) {
    if (look.restart) co_await restart_from_cache(app, resources);
    app_log("WARN", "proxy", "取代理服务状态失败：" + state.error().page_text());
    co_return true;
  }
  if (!state->allowed) {
    app_log("INFO", "proxy", "代理服务停用：" + state->reason);
    co_await stop_proxy_service(app, false);
    set_proxy_status_text(hp, reason_code(state->reason));
    co_return true;
  }
  bool changed = false;
  {
    auto lock = co_await hp.service_lock.lock();
    changed = hp.service && hp.service->node_id_list != node_ids(state->nodes);
  }
  if (!changed && !look.restart) co_return true;
  auto core = co_await find_builtin_core(resources);
  if (!core) co_return true;
  if (auto st = co_await start_proxy_service(app, std::move(*state), std::move(*core)); !st) {
    app_log("WARN", "proxy", "代理服务重启失败：" + st.error().page_text());
    co_await stop_proxy_service(app, false);
  }
  co_return true;
}

}  // namespace

Task<void> proxy_watch_task(App& app) {
  std::optional<pid_t> reported;
  Instant next = project_now();
  for (;;) {
    const auto now = project_now();
    if (next > now) co_await sleep_for(next - now);
    if (co_await proxy_round(app, reported) && !co_await proxy_service_running(app.state.host_proxy))
      emit_app_event(app, "hp-changed");
    // Ticks that fell due during a long round are skipped.
    next += kRound;
    if (const auto after = project_now(); next < after) next += (after - next) / kRound * kRound + kRound;
  }
}

}  // namespace velto
