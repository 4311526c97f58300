// The user's routing rules: a domain and an outcome ("proxy" or "direct") each,
// which the core configuration puts before the routing mode's own lists. hp_rules
// replaces the whole list at once, saves it and restarts a running service so its
// core takes the new rules. Pure helpers and one command; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hostproxy/settings.hpp"
#include "util/handler.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

inline constexpr std::size_t kMaxUserRules = 500;
inline constexpr std::size_t kMaxRuleDomain = 253;

// The host name a user typed as a rule's domain: trimmed, ASCII lower-cased, any
// scheme, path, query, fragment and numeric (or bare) port taken off, leading
// "*." pairs and leading and trailing dots removed. Nothing when what is left is
// not 1 to 253 characters of letters, digits, "-" and "." without "..".
std::optional<std::string> normalize_rule_domain(std::string_view domain);

// The list to store for rules as sent ([domain, out] in the user's order): each
// domain normalised, any `out` but exactly "proxy" made "direct", a later rule for
// an already listed domain dropped, and at most kMaxUserRules kept. The first
// invalid domain fails the whole list with "HP_BAD_DOMAIN|<domain as sent>".
Result<std::vector<UserRule>> normalize_user_rules(const std::vector<std::pair<std::string, std::string>>& rules);

// The page's command: `rules` and `noBuiltin` replace the stored ones.
Task<Result<json>> hp_rules_command(App& app, const CommandArgs& args);

}  // namespace velto
