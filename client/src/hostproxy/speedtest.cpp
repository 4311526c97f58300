/*
 * Measures node delays through a core's controller and stores them for the status reply. The
 * command asks the running service's core if there is one, else it starts a temporary core from
 * the cached or freshly fetched node list. Both ways meet in speed_test_nodes, which queues two
 * outbound names per node, lets a limited group of coroutines work through them and combines the
 * outcomes. Results go into the shared info under info_mu, and those from a running core only if
 * the same service is still there.
 */
#include "hostproxy/speedtest.hpp"

#include <boost/asio/experimental/parallel_group.hpp>

#include "app/app_state.hpp"
#include "hostproxy/config.hpp"
#include "hostproxy/service.hpp"
#include "hostproxy/settings.hpp"
#include "hostproxy/state.hpp"
#include "hostproxy/status.hpp"
#include "network/hostcore/config.hpp"
#include "network/hostcore/core_process.hpp"
#include "network/hostcore/registry.hpp"
#include "network/netprobe.hpp"
#include "platform/ui_assets.hpp"
#include "service/api/core.hpp"
#include "util/errors.hpp"
#include "util/http.hpp"
#include "util/json_strict.hpp"
#include "util/log.hpp"
#include "util/page_text.hpp"
#include "util/random.hpp"

namespace velto {

namespace {

constexpr std::size_t kInFlight = 32;
// Longer than the 5000 ms probe, so the core can report a probe timeout itself before the HTTP
// request is given up.
constexpr Duration kRequestLimit = 10s;
constexpr const char* kProbeMs = "5000";

// Only a 404 counts as an unknown outbound. A failed request, or an answer without a readable
// delay, gives a present outbound with delay 0, so it is counted as not working. The name goes
// into the URL unescaped, which suits the "n-12" and "n-12-pub" forms built here.
Task<DelayOutcome> ask_delay(CoreController ctl, std::string name, std::string escaped_url) {
  HttpRequest req{.url = "http://127.0.0.1:" + std::to_string(ctl.port) + "/proxies/" + name +
                         "/delay?timeout=" + kProbeMs + "&url=" + escaped_url,
                  .timeout = kRequestLimit};
  auto resp = co_await controller_client().send(with_bearer(std::move(req), ctl.secret));
  if (!resp) co_return DelayOutcome{true, 0};
  if (resp->status == 404) co_return DelayOutcome{false, 0};
  auto body = response_json(*resp);
  co_return DelayOutcome{true, body ? read_delay_reply(*body).value_or(0) : 0};
}

// Shared by reference among the runners, so it must outlive them all, and names must not change
// while they run. There is no mutex: the runners share a strand.
struct DelayRuns {
  CoreController ctl;
  std::string escaped_url;
  std::vector<std::string> names;
  std::map<std::string, DelayOutcome> out;
  std::size_t next = 0;
};

// Takes the next name until none is left; the runners share one strand.
Task<void> delay_runner(DelayRuns& all) {
  while (all.next < all.names.size()) {
    // Nothing suspends between the check of next and its increment, so two runners cannot take the
    // same name.
    const std::string& name = all.names[all.next++];
    all.out[name] = co_await ask_delay(all.ctl, name, all.escaped_url);
  }
}

std::string tag_of(std::uint64_t id) { return "n-" + std::to_string(id); }

void store_results(HostProxyShared& hp, SpeedTestResult r) {
  std::lock_guard lk(hp.info_mu);
  hp.info.node_ms = std::move(r.node_ms);
  hp.info.pub_better = std::move(r.pub_better);
}

// The temporary core's test when the service is off; the core ends before this returns.
Task<Result<SpeedTestResult>> test_with_temporary_core(App& app, ApiSession* session,
                                                       std::optional<std::filesystem::path> resources) {
  auto& hp = app.state.host_proxy;
  auto state = host_proxy_info(hp).state;
  if (!state) {
    if (!session) co_return fail(code_error("HP_NOT_ON", page_text("be.proxy.not_fetched", "还没取到节点")));
    auto fetched = co_await fetch_host_proxy_state(*session, hp);
    if (!fetched) co_return fail(std::move(fetched.error()));
    state = std::move(*fetched);
  }
  // Permission and nodes are checked before the core is looked up, so a refused or empty state
  // starts no process.
  if (!state->allowed) co_return fail(proxy_not_allowed_error(state->reason));
  if (state->nodes.empty()) co_return fail(code_error("HP_NO_NODES", page_text("be.proxy.no_nodes", "还没有节点")));
  auto core = co_await find_builtin_core(std::move(resources));
  if (!core) co_return fail(code_error("HP_NOCORE", no_core_text()));
  auto listen = pick_free_port();
  if (!listen) co_return fail(std::move(listen.error()));
  // The first port is handed to the second pick because the proxy listener and the controller need
  // separate ports.
  auto ctl_port = pick_free_port({*listen});
  if (!ctl_port) co_return fail(std::move(ctl_port.error()));
  CoreController ctl{*ctl_port, random_hex_secret()};
  auto bind_if = co_await physical_if_name();
  auto settings = co_await on_blocking([] { return load_hostproxy_settings(); });
  auto config = build_proxy_config(state->nodes, *listen, ctl, bind_if, state->block_domains, settings);
  auto child = co_await start_core(std::move(*core), ctl, std::move(config));
  if (!child) co_return fail(std::move(child.error()));
  auto result = co_await speed_test_nodes(ctl, node_ids(state->nodes));
  {
    Child ended = std::move(*child);
  }  // the temporary core ends here, before the reply
  co_return result;
}

}  // namespace

// Takes the smaller working delay per node. With ids 7 and 9, "n-7" at 120, "n-7-pub" at 80 and
// "n-9" at 200, node 7 gets 80 and enters pub_better, node 9 gets 200, and the summary counts two
// working nodes, one of them with a twin.
SpeedTestResult combine_speed_outcomes(const std::vector<std::uint64_t>& ids,
                                       const std::map<std::string, DelayOutcome>& outcomes) {
  auto outcome_of = [&](const std::string& name) {
    auto it = outcomes.find(name);
    return it == outcomes.end() ? DelayOutcome{} : it->second;
  };
  SpeedTestResult r;
  std::size_t working = 0, own_dns = 0, only_public = 0, only_own = 0;
  for (auto id : ids) {
    const auto main = outcome_of(tag_of(id));
    const auto twin = outcome_of(tag_of(id) + "-pub");
    const bool main_works = main.present && main.ms > 0;
    const bool twin_works = twin.present && twin.ms > 0;
    std::uint32_t ms = 0;
    if (twin_works && (!main_works || twin.ms < main.ms)) {
      ms = twin.ms;
      r.pub_better.insert(id);
    } else if (main_works) {
      ms = main.ms;
    }
    r.node_ms[id] = ms;
    working += ms > 0;
    // Nodes without a twin stay out of these counts, as there is nothing to compare. A main delay
    // of 0 with a twin at 90 adds to only_public; 90 and 0 adds to only_own.
    if (twin.present) {
      ++own_dns;
      only_public += !main_works && twin_works;
      only_own += main_works && twin.ms == 0;
    }
  }
  r.summary = "测速：" + std::to_string(ids.size()) + " 个节点通 " + std::to_string(working) + " 个；有机场 DNS 的 " +
              std::to_string(own_dns) + " 个里，只有公共 DNS 解析的通 " + std::to_string(only_public) +
              " 个，只有机场 DNS 解析的通 " + std::to_string(only_own) + " 个";
  return r;
}

Task<SpeedTestResult> speed_test_nodes(CoreController ctl, std::vector<std::uint64_t> ids) {
  DelayRuns all{std::move(ctl), escape_delay_url(core_check_url()), {}, {}, 0};
  for (auto id : ids) {
    all.names.push_back(tag_of(id));
    all.names.push_back(tag_of(id) + "-pub");
  }
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, delay_runner(all), asio::deferred));
  std::vector<Op> runners;
  // Ten nodes make 20 names and 20 runners; forty make 80 names but only 32 runners. The deferred
  // operations start when the group is awaited.
  for (std::size_t i = 0; i < std::min(all.names.size(), kInFlight); ++i)
    runners.push_back(asio::co_spawn(ex, delay_runner(all), asio::deferred));
  // Waiting for all runners keeps the shared record alive until the last one has finished with it.
  // Without ids there is nothing to wait for, and the result is empty.
  if (!runners.empty())
    (void)co_await asio::experimental::make_parallel_group(std::move(runners))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto result = combine_speed_outcomes(ids, all.out);
  app_log("INFO", "proxy", result.summary);
  co_return result;
}

Task<Result<json>> hp_test_command(App& app, const CommandArgs&) {
  auto& hp = app.state.host_proxy;
  // A failed session is no error yet: it is passed on as null and matters only when the service is
  // off and no state is cached.
  auto session = co_await api_session(app.state.session);
  auto resources = platform::resource_dir();
  // The running service's core is asked without holding the service lock: a test of
  // dead nodes takes many seconds, in which the status, the settings and the supervisor
  // must not wait. Its results count only for the service it asked.
  std::optional<std::pair<CoreController, std::vector<std::uint64_t>>> running;
  {
    auto lock = co_await hp.service_lock.lock();
    if (hp.service) running.emplace(hp.service->controller, hp.service->node_id_list);
  }
  if (running) {
    auto result = co_await speed_test_nodes(running->first, running->second);
    {
      auto lock = co_await hp.service_lock.lock();
      // If the service was stopped or replaced during the test, the results are dropped and the
      // reply is just the current status.
      if (hp.service && hp.service->controller == running->first && hp.service->node_id_list == running->second)
        store_results(hp, std::move(result));
    }
    co_return co_await host_proxy_status(app);
  }
  auto result = co_await test_with_temporary_core(app, session ? session->get() : nullptr, std::move(resources));
  if (!result) co_return fail(std::move(result.error()));
  // A service started meanwhile has results of its own to come.
  if (!co_await proxy_service_running(hp)) store_results(hp, std::move(*result));
  co_return co_await host_proxy_status(app);
}

}  // namespace velto
