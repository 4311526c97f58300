/*
 * Speaks HTTP to a core's controller: controller_get does the reads, core_delay builds on it, and
 * core_select_node sends the one change. Both request paths add the bearer secret and turn
 * transport errors and answers outside 200 to 299 into failures. core_delay reduces each failure
 * to none, so its caller cannot tell an unreachable core from a failed probe.
 */
#include "network/hostcore/controller.hpp"

#include <algorithm>
#include <limits>

#include "util/json_strict.hpp"
#include "util/text.hpp"

namespace velto {

using nlohmann::json;

namespace {

std::string controller_url(const CoreController& ctl, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(ctl.port) + std::string(path);
}

Error status_error(long status) { return Error(http_status_text(status)).with_http_status(status); }

bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace

HttpClient controller_client() {
  // The 12 s leave room for the 6000 ms probe limit in core_delay, so the core can still report
  // its own timeout. Following no redirects keeps the bearer secret at the requested address.
  return HttpClient(HttpClientConfig{
      .total_timeout = std::chrono::seconds(12),
      .max_redirects = 0,
      .use_env_proxy = false,
      .reuse_connections = false,
  });
}

HttpRequest with_bearer(HttpRequest req, const std::string& secret) {
  req.headers.emplace_back("Authorization", "Bearer " + secret);
  return req;
}

Task<Result<json>> controller_get(CoreController ctl, std::string path) {
  auto resp = co_await controller_client().send(with_bearer({.url = controller_url(ctl, path)}, ctl.secret));
  if (!resp) co_return fail(std::move(resp.error()));
  if (!is_success(resp->status)) co_return fail(status_error(resp->status));
  co_return response_json(*resp);
}

Task<Status> core_select_node(CoreController ctl, std::string tag) {
  // The JSON library escapes quotes in the tag, and the replace handler keeps invalid UTF-8 from
  // throwing.
  HttpRequest req{.method = "PUT",
                  .url = controller_url(ctl, "/proxies/pick"),
                  .headers = {{"Content-Type", "application/json"}},
                  .body = json{{"name", tag}}.dump(-1, ' ', false, json::error_handler_t::replace)};
  auto resp = co_await controller_client().send(with_bearer(std::move(req), ctl.secret));
  if (!resp) co_return fail(std::move(resp.error()));
  if (!is_success(resp->status)) co_return fail(status_error(resp->status));
  co_return Status{};
}

// For example, "a:/b" becomes "a%3A%2Fb".
std::string escape_delay_url(std::string_view url) { return replace_char(replace_char(url, ':', "%3A"), '/', "%2F"); }

std::optional<std::uint32_t> read_delay_reply(const json& body) {
  if (!body.is_object()) return std::nullopt;
  auto delay = body.find("delay");
  if (delay == body.end()) return std::nullopt;
  auto ms = json_unsigned(*delay);
  if (!ms) return std::nullopt;
  // Clamped rather than cut to 32 bits: 5,000,000,000 gives 4,294,967,295, where a plain
  // conversion would wrap to 705,032,704.
  return std::uint32_t(std::min<std::uint64_t>(*ms, std::numeric_limits<std::uint32_t>::max()));
}

Task<std::optional<std::uint32_t>> core_delay(CoreController ctl, std::string tag, std::string test_url) {
  std::string path = "/proxies/" + tag + "/delay?timeout=6000&url=" + escape_delay_url(test_url);
  auto body = co_await controller_get(std::move(ctl), std::move(path));
  if (!body) co_return std::nullopt;
  co_return read_delay_reply(*body);
}

}  // namespace velto
