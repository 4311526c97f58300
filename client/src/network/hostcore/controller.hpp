// The client side of a proxy core's controller: a small HTTP API on 127.0.0.1 that
// every running core serves behind a bearer secret. The readiness probe of a core
// start, the per-VM watchdog, the route and latency commands and the host proxy
// talk to their cores through it.
//
// Each call builds its own HTTP client that ignores every proxy setting, gives a
// request 12 s in all and opens a fresh connection, so calls for different cores
// or routes may run concurrently from any task; nothing here keeps state, logs or
// retries.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/http.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

// Where one core's controller listens and the secret it wants.
struct CoreController {
  std::uint16_t port = 0;
  std::string secret;
  bool operator==(const CoreController&) const = default;
};

// A fresh client for one controller call.
HttpClient controller_client();

// Adds "Authorization: Bearer <secret>" to the request.
HttpRequest with_bearer(HttpRequest req, const std::string& secret);

// GET of `path` (beginning with "/"): the JSON body of a 2xx answer; the HTTP
// client's error, an error whose text is the status ("401 Unauthorized"), or the
// decode failure otherwise.
Task<Result<nlohmann::json>> controller_get(CoreController ctl, std::string path);

// Switches the selector "pick" to the outbound `tag`.
Task<Status> core_select_node(CoreController ctl, std::string tag);

// The delay the core measures for outbound `tag` fetching `test_url` (6 s probe
// limit of its own), or none when it does not answer with a whole number of
// milliseconds.
Task<std::optional<std::uint32_t>> core_delay(CoreController ctl, std::string tag, std::string test_url);

// The test URL as it goes into the delay query: ":" and "/" escaped, nothing else.
std::string escape_delay_url(std::string_view url);

// The delay of a controller reply body, when it is {"delay": <non-negative integer>}.
std::optional<std::uint32_t> read_delay_reply(const nlohmann::json& body);

}  // namespace velto
