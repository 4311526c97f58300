/*
 * Cleans the domains a user typed, stores them as the new rule list and brings a running service
 * up to date. The command checks the list before it writes anything, so one bad domain leaves the
 * stored rules as they were. The restart comes after the save because start_proxy_service reads
 * the settings again from storage.
 */
#include "hostproxy/rules.hpp"

#include <unordered_set>

#include "app/app_state.hpp"
#include "hostproxy/service.hpp"
#include "hostproxy/status.hpp"
#include "network/hostcore/core_process.hpp"
#include "platform/ui_assets.hpp"
#include "util/errors.hpp"
#include "util/log.hpp"

namespace velto {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_domain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

std::optional<std::string> normalize_rule_domain(std::string_view domain) {
  while (!domain.empty() && is_space(domain.front())) domain.remove_prefix(1);
  while (!domain.empty() && is_space(domain.back())) domain.remove_suffix(1);
  std::string d(domain);
  for (char& c : d)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');

  if (auto at = d.find("://"); at != std::string::npos) d.erase(0, at + 3);
  if (auto at = d.find_first_of("/?#"); at != std::string::npos) d.resize(at);
  if (auto colon = d.rfind(':'); colon != std::string::npos) {
    // Stays true when nothing follows the colon, so "example.com:" loses it as well. Any other
    // text after a colon is kept and fails the character check below.
    bool digits = true;
    for (std::size_t i = colon + 1; i < d.size(); ++i) digits = digits && d[i] >= '0' && d[i] <= '9';
    if (digits) d.resize(colon);
  }
  std::string_view v = d;
  while (v.starts_with("*.")) v.remove_prefix(2);
  while (v.starts_with('.')) v.remove_prefix(1);
  while (v.ends_with('.')) v.remove_suffix(1);

  if (v.empty() || v.size() > kMaxRuleDomain || v.find("..") != std::string_view::npos) return std::nullopt;
  for (char c : v)
    if (!is_domain_char(c)) return std::nullopt;
  return std::string(v);
}

Result<std::vector<UserRule>> normalize_user_rules(const std::vector<std::pair<std::string, std::string>>& rules) {
  std::vector<UserRule> out;
  std::unordered_set<std::string> seen;
  for (const auto& [domain, how] : rules) {
    auto d = normalize_rule_domain(domain);
    if (!d) return fail(code_error_owned("HP_BAD_DOMAIN", domain));
    if (!seen.insert(*d).second) continue;
    out.push_back(UserRule{std::move(*d), how == "proxy" ? "proxy" : "direct"});
  }
  // Cut after the loop, so duplicates do not count towards the limit, and an invalid domain beyond
  // it still fails the list.
  if (out.size() > kMaxUserRules) out.resize(kMaxUserRules);
  return out;
}

Task<Result<json>> hp_rules_command(App& app, const CommandArgs& args) {
  auto rules = normalize_user_rules(args.pairs("rules"));
  if (!rules) co_return fail(std::move(rules.error()));
  const bool no_builtin = args.flag("noBuiltin");
  co_await on_blocking([&] {
    update_hostproxy_settings([&](HostProxySettings& s) {
      s.rules = *rules;
      s.no_builtin = no_builtin;
    });
  });

  auto& hp = app.state.host_proxy;
  if (co_await proxy_service_running(hp)) {
    // The restart uses the last answer kept in memory, without a new request. If there is none, or
    // no core is found, the running service keeps its old rules until its next start.
    auto state = host_proxy_info(hp).state;
    std::optional<std::filesystem::path> core;
    if (state) core = co_await find_builtin_core(platform::resource_dir());
    if (state && core) {
      if (auto st = co_await start_proxy_service(app, std::move(*state), std::move(*core)); !st)
        co_return fail(std::move(st.error()));
    }
  }
  co_return co_await host_proxy_status(app);
}

}  // namespace velto
