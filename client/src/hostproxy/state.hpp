// Whether the service lets this account use the host proxy and through which
// nodes (GET /api/host-proxy), and the host proxy's in-memory record in AppState:
// the last good answer, the status or error text the proxy page shows, and the
// nodes' speed-test results.
//
// fetch_host_proxy_state runs on the runtime from commands and the supervisor;
// several may run at once and the last to finish sets the answer. HostProxyInfo is
// guarded by HostProxyShared::info_mu, held only to copy in or out, never across a
// wait. HostProxyShared::service_lock serialises every operation on the running
// service and may be held across waits.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "hostproxy/tun_client.hpp"
#include "network/hostcore/controller.hpp"
#include "network/hostcore/pieces.hpp"
#include "util/clock.hpp"
#include "util/process.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"
#include "util/sync.hpp"

namespace velto {

struct ApiSession;

struct HostProxyState {
  bool allowed = false;
  std::string reason;  // why not: "off", "no_sub", "no_nodes" or another word of the service
  std::vector<std::string> block_domains;
  std::vector<AirportNode> nodes;  // every id non-negative, in the reply's order
  bool operator==(const HostProxyState&) const = default;
};

struct HostProxyInfo {
  std::string status_text;              // the last status or error text ("CODE|message")
  nlohmann::ordered_json status_i18n;   // an error's words for the page's other languages, or null
  std::optional<HostProxyState> state;  // the last good answer; never cleared
  std::optional<Instant> fetched_at;
  std::optional<Instant> refetched_at;
  std::map<std::uint64_t, std::uint32_t> node_ms;  // last speed test; 0: failed
  std::set<std::uint64_t> pub_better;              // nodes whose "-pub" twin is preferred
};

// The running service: its core, the ids of the nodes its configuration was built
// from, its controller and the port of its listener on 127.0.0.1. Releasing the
// record kills the core, or in global mode stops the helper that runs it.
struct ProxyService {
  std::variant<Child, TunHelper> core;
  std::vector<std::uint64_t> node_id_list;
  CoreController controller;
  std::uint16_t port = 0;
  bool on_tun = false;
};

// The host proxy's shared state in AppState.
struct HostProxyShared {
  AsyncMutex service_lock;
  std::optional<ProxyService> service;  // guarded by service_lock; empty while off
  std::mutex info_mu;
  HostProxyInfo info;  // guarded by info_mu
};

// The record of a reply: `allowed`, `reason` and `block_domains` must have their
// types when present; the nodes are parse_airport_nodes' with negative ids dropped.
Result<HostProxyState> read_host_proxy_state(const nlohmann::json& reply);

// Asks the service. A success replaces the cached state and fetched_at. A failure
// while nothing was ever fetched sets status_text: "HP_OLD|后台还不支持代理服务"
// for a reply with HTTP status 404, the error's own text otherwise; after one good
// answer a failure changes nothing. The error is returned as it came.
Task<Result<HostProxyState>> fetch_host_proxy_state(ApiSession& session, HostProxyShared& hp);

// A status of the proxy's own (a code, or "CODE|message" without words of another
// language), or an error: its text and its masked words for the page's other languages.
void set_proxy_status_text(HostProxyShared& hp, std::string text);
void set_proxy_status_error(HostProxyShared& hp, const Error& error);

// A copy of the record, taken under its lock.
HostProxyInfo host_proxy_info(HostProxyShared& hp);

std::vector<std::uint64_t> node_ids(const std::vector<AirportNode>& nodes);

}  // namespace velto
