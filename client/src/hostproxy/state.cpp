/*
 * Turns the backend's reply into a checked state and keeps the last good one, with the status
 * message, in the shared info. Access to that info here goes through info_mu, held only for short
 * copies and assignments, and readers get a copy they can keep across suspensions.
 */
#include "hostproxy/state.hpp"

#include <nlohmann/json.hpp>

#include "service/api/core.hpp"
#include "util/log.hpp"
#include "util/page_text.hpp"

namespace velto {

using nlohmann::json;

namespace {

Error bad_reply(std::string_view member) {
  return Error(
      page_text("be.proxy.bad_reply", "后台返回的代理服务信息不对：{member} 的类型不对", {{"member", member}}));
}

}  // namespace

// Absent members keep their defaults, while one of the wrong type, null included, rejects the
// whole reply with an error naming it. A single block_domains entry that is not a string is
// enough.
Result<HostProxyState> read_host_proxy_state(const json& reply) {
  if (!reply.is_object()) return fail(bad_reply("reply"));
  HostProxyState out;
  if (auto it = reply.find("allowed"); it != reply.end()) {
    if (!it->is_boolean()) return fail(bad_reply("allowed"));
    out.allowed = it->get<bool>();
  }
  if (auto it = reply.find("reason"); it != reply.end()) {
    if (!it->is_string()) return fail(bad_reply("reason"));
    out.reason = it->get<std::string>();
  }
  if (auto it = reply.find("block_domains"); it != reply.end()) {
    if (!it->is_array()) return fail(bad_reply("block_domains"));
    for (const auto& d : *it) {
      if (!d.is_string()) return fail(bad_reply("block_domains"));
      out.block_domains.push_back(d.get<std::string>());
    }
  }
  // The host proxy names nodes by unsigned ids; a negative one names no node.
  for (auto& node : parse_airport_nodes(reply))
    if (node.id >= 0) out.nodes.push_back(std::move(node));
  return out;
}

Task<Result<HostProxyState>> fetch_host_proxy_state(ApiSession& session, HostProxyShared& hp) {
  auto reply = co_await api_call(session, "GET", "/api/host-proxy");
  Result<HostProxyState> state =
      reply ? read_host_proxy_state(*reply) : Result<HostProxyState>(fail(std::move(reply.error())));
  // Locked only after the request has been awaited, so the mutex is not held across a suspension.
  std::lock_guard lk(hp.info_mu);
  if (!state) {
    // With an earlier state at hand, a failed fetch leaves both it and the status message alone;
    // the caller still gets the error.
    if (!hp.info.state) {
      if (state.error().http_status() == 404) {
        hp.info.status_text = "HP_OLD|后台还不支持代理服务";
        hp.info.status_i18n = nullptr;
      } else {
        hp.info.status_text = mask_secrets(state.error().page_text());
        hp.info.status_i18n = error_i18n(state.error(), mask_secrets);
      }
    }
    co_return state;
  }
  hp.info.state = *state;
  hp.info.fetched_at = project_now();
  co_return state;
}

void set_proxy_status_text(HostProxyShared& hp, std::string text) {
  std::lock_guard lk(hp.info_mu);
  hp.info.status_text = std::move(text);
  // Cleared together with the text, or the translation data of an earlier error would stay beside
  // the new message.
  hp.info.status_i18n = nullptr;
}

void set_proxy_status_error(HostProxyShared& hp, const Error& error) {
  auto i18n = error_i18n(error, mask_secrets);
  std::lock_guard lk(hp.info_mu);
  hp.info.status_text = mask_secrets(error.page_text());
  hp.info.status_i18n = std::move(i18n);
}

HostProxyInfo host_proxy_info(HostProxyShared& hp) {
  std::lock_guard lk(hp.info_mu);
  return hp.info;
}

std::vector<std::uint64_t> node_ids(const std::vector<AirportNode>& nodes) {
  std::vector<std::uint64_t> ids;
  ids.reserve(nodes.size());
  // The cast relies on read_host_proxy_state having dropped negative ids: -1 would become
  // 18446744073709551615.
  for (const auto& n : nodes) ids.push_back(std::uint64_t(n.id));
  return ids;
}

}  // namespace velto
