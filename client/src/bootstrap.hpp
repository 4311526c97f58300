// Backend discovery and fail-over: which API bases the client manages, how a
// session moves to another base when its own cannot be reached, and the background
// refresh of the address list.
//
// The request core (api/core.hpp) calls these at its fail-over points. There is no
// discovery cache and no built-in base list yet, so no base is managed: nothing
// fails over and the boot refresh has nothing to fetch. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/http.hpp"
#include "util/runtime.hpp"

namespace velto {

struct ApiSession;

// The managed bases: the discovery cache's list, then the built-in bases.
std::vector<std::string> candidate_bases();

// The base to resend to after the connection to `failed_base` failed, or nothing.
Task<std::optional<std::string>> failover_base(ApiSession& session, std::string failed_base);

// Asks `base` for the current address list with the plain client.
Task<void> fetch_public_boot(HttpClient client, std::string base);

}  // namespace velto
