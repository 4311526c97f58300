/*
 * Answers every question about other bases with nothing and returns without any request.
 */
#include "bootstrap.hpp"

namespace velto {

std::vector<std::string> candidate_bases() { return {}; }

Task<std::optional<std::string>> failover_base(ApiSession&, std::string) { co_return std::nullopt; }

Task<void> fetch_public_boot(HttpClient, std::string) { co_return; }

}  // namespace velto
