/*
 * Turns a device's NetConfig into the key and value pairs for the VM's agent, and into the
 * upstream lists and route names for the forwarders and the core. entrance_upstreams decides
 * whether the VM goes through a forwarder on the Mac, and both push_net_config and
 * alt_route_upstreams rest on its answer. push_host_core_config works on the finished end-to-end
 * list, so push_net_config has to succeed first. Optional settings that fail their check are left
 * out of the list, while a wrong protocol, no gateways or a missing forwarder fails it as a whole.
 */
#include "vm/corvane/net_config.hpp"

#include <algorithm>
#include <cstdlib>

#include "app/app_state.hpp"
#include "network/forward.hpp"
#include "network/hostcore/registry.hpp"
#include "util/base64.hpp"
#include "util/errors.hpp"
#include "util/page_text.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

// Used in both directions: as a gateway's host in the configuration it marks the Mac itself, and
// in the lists built here it is the address the agent is told to connect to.
constexpr std::string_view kMacFromVm = "10.0.2.2";

bool all_of_chars(std::string_view text, std::string_view allowed) {
  return std::ranges::all_of(text, [&](char c) { return allowed.find(c) != std::string_view::npos; });
}

bool valid_dns_word(std::string_view dns) {
  return !dns.empty() && dns.size() <= 16 && all_of_chars(dns, "0123456789abcdefghijklmnopqrstuvwxyz");
}

// Upper-case hex digits are rejected, and the caller does not trim, so a seed with a space around
// it is dropped too.
bool valid_profile_seed(std::string_view seed) { return seed.size() == 64 && all_of_chars(seed, "0123456789abcdef"); }

// Compares ranges instead of calling isalpha, which depends on the locale and is undefined for
// negative char values.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The pair of a key given as it is when its trimmed form is not empty.
void add_if_set(ConfigList& list, std::string_view key, const std::optional<std::string>& value) {
  if (value && !trim_space(*value).empty()) list.emplace_back(key, *value);
}

// The notice the agent shows: personal before not personal, then "warning" before
// any other level, then the earliest.
const Announcement* choose_vm_notice(const std::vector<Announcement>& notices) {
  const Announcement* best = nullptr;
  // Lower wins. Personal weighs more than level: a personal warning is 0, another personal notice
  // 1, a general warning 2 and the rest 3.
  auto rank = [](const Announcement& a) { return (a.personal ? 0 : 2) + (a.level == "warning" ? 0 : 1); };
  for (const auto& a : notices)
    if (a.audience == "vm" && (!best || rank(a) < rank(*best))) best = &a;
  return best;
}

}  // namespace

bool host_core_disabled() {
  const char* value = std::getenv("VELTO_HOST_CORE");
  if (!value) return false;
  std::string text = utf8_lossy(value);
  // Bytes that are not valid UTF-8 are replaced in text, which then differs from value, so such a
  // setting never counts as "off". A value like " Off " does.
  return text == value && ascii_iequals(trim_space(text), "off");
}

bool valid_https_url(std::string_view text) {
  if (!text.starts_with("https://") || text.size() < 9 || text.size() > 500) return false;
  return std::ranges::all_of(text, [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c >= 33 && c <= 126 && std::string_view("\"'<>\\`").find(ch) == std::string_view::npos;
  });
}

std::string cut_text(std::string_view text, std::size_t limit, std::string_view suffix) {
  if (text.size() <= limit) return std::string(text);
  // text[end] is the first byte to be dropped. While it is a UTF-8 continuation byte the cut lies
  // inside a character, so end moves back to that character's first byte. For "a中" (4 bytes) with
  // limit 2, end goes from 2 to 1 and "a" plus the suffix remains. The suffix is not counted in
  // the limit.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + std::string(suffix);
}

std::optional<std::vector<Upstream>> entrance_upstreams(const NetConfig& config) {
  // Only the first gateway decides whether the forwarder is bypassed; a Mac address further down
  // the list does not.
  if (config.servers.empty() || trim_space(config.servers.front().host) == kMacFromVm) return std::nullopt;
  std::vector<Upstream> upstreams;
  for (const auto& gw : config.servers)
    if (gateway_usable(gw)) upstreams.push_back(upstream_from(gw.host, gw.port, gw.ip));
  if (upstreams.empty()) return std::nullopt;
  return upstreams;
}

Result<ConfigList> push_net_config(const NetConfig& config, std::string_view credential, bool forwarder_running,
                                   std::uint16_t forwarder_port) {
  if (config.protocol != "vless-reality")
    return fail(code_error(
        "CLIENT_TOO_OLD",
        page_text("be.net.new_protocol", "服务器使用了新的线路协议（{p}），请更新客户端", {{"p", config.protocol}})));
  if (config.servers.empty()) return fail(code_error("DEVICE", page_text("be.net.no_routes", "服务器没有返回线路")));
  const Gateway& first = config.servers.front();
  std::string host = first.host;
  std::uint16_t port = first.port;
  if (entrance_upstreams(config)) {
    if (!forwarder_running || forwarder_port == 0)
      return fail(code_error("FORWARDER", page_text("be.net.no_forwarder", "入口转发器没有启动，没有下发线路")));
    host = kMacFromVm;
    port = forwarder_port;
  }
  // These pairs are sent even when a gateway field is empty. The optional ones after them are
  // added only when they have a usable value.
  ConfigList list = {
      {std::string(prop::kNetProtocol), "vless-reality"},
      {std::string(prop::kNetHost), host},
      {std::string(prop::kNetPort), std::to_string(port)},
      {std::string(prop::kNetUuid), std::string(credential)},
      {std::string(prop::kNetFlow), first.flow},
      {std::string(prop::kNetSni), first.sni},
      {std::string(prop::kNetPublicKey), first.public_key},
      {std::string(prop::kNetShortId), first.short_id},
      {std::string(prop::kNetFingerprint), first.fingerprint},
      {std::string(prop::kNetKillSwitch), "1"},
  };
  add_if_set(list, prop::kNetTimezone, config.exit.timezone);
  add_if_set(list, prop::kNetLocale, config.exit.locale);
  if (config.exit.dns) {
    auto dns = trim_space(*config.exit.dns);
    if (valid_dns_word(dns)) list.emplace_back(prop::kNetDns, dns);
  }
  if (config.profile_seed && valid_profile_seed(*config.profile_seed))
    list.emplace_back(prop::kNetProfileSeed, *config.profile_seed);
  if (config.wallpaper_url) {
    auto url = trim_space(*config.wallpaper_url);
    if (valid_https_url(url)) list.emplace_back(prop::kNetWallpaperUrl, url);
  }
  if (config.sso_url) {
    auto url = trim_space(*config.sso_url);
    // The sign-in address is sent as Base64, unlike the wallpaper address above, so the two must
    // be read differently on the agent's side.
    if (valid_https_url(url)) list.emplace_back(prop::kNetSsoUrl, base64_encode(url));
  }
  // When root is off the key is absent; no "0" is sent.
  if (config.root_enabled) list.emplace_back(prop::kNetRoot, "1");
  return list;
}

ConfigList push_host_core_config(const ConfigList& end_to_end, std::uint16_t core_port, std::string_view core_key,
                                 std::string_view method) {
  ConfigList list = {
      {std::string(prop::kNetProtocol), "ss-host"},
      {std::string(prop::kNetHost), std::string(kMacFromVm)},
      {std::string(prop::kNetPort), std::to_string(core_port)},
      {std::string(prop::kNetSsMethod), std::string(method)},
      {std::string(prop::kNetSsKey), std::string(core_key)},
  };
  // A key written above that also occurs in the end-to-end list must be in kEndToEndOnly, or the
  // agent would get it twice with different values.
  for (const auto& pair : end_to_end)
    if (std::ranges::find(prop::kEndToEndOnly, pair.first) == prop::kEndToEndOnly.end()) list.push_back(pair);
  return list;
}

ConfigList push_exit_notice(std::string_view exit_country, const std::vector<Announcement>& notices) {
  ConfigList list;
  if (exit_country.size() == 2 && is_ascii_letter(exit_country[0]) && is_ascii_letter(exit_country[1])) {
    std::string upper(exit_country);
    // Clearing bit 0x20 turns 'u' (0x75) into 'U' (0x55) and leaves upper-case letters alone. It
    // is right only for ASCII letters, which the condition above ensures.
    for (auto& c : upper) c = char(c & ~0x20);
    list.emplace_back(prop::kNetExitCountry, upper);
  }
  const Announcement* notice = choose_vm_notice(notices);
  if (!notice) return list;
  auto title = trim_space(notice->title);
  // No other notice is tried when the chosen one has a blank title; the list then ends with the
  // country, if there was one.
  if (title.empty()) return list;
  // The limits apply before encoding. A 150-byte title becomes 200 Base64 characters. A cut body
  // can reach 630 bytes, as the suffix adds 30, and so 840 characters.
  list.emplace_back(prop::kNetNoticeTitle, base64_encode(cut_text(title, 150, "")));
  list.emplace_back(prop::kNetNoticeBody, base64_encode(cut_text(trim_space(notice->body), 600, "……完整内容见客户端")));
  return list;
}

Task<Result<bool>> fetch_sso_done(ApiSession& session, std::string device_id) {
  auto reply = co_await api_call(session, "GET", "/api/devices/" + path_segment(device_id) + "/sso");
  if (!reply) co_return fail(std::move(reply.error()));
  if (!reply->is_object()) co_return false;
  auto done = reply->find("done");
  // Only the JSON value true counts; a string "true" or a number 1 reads as not done.
  co_return done != reply->end() && *done == true;
}

Task<bool> sso_login_pending(ApiSession& session, const NetConfig& config, std::string device_id) {
  // The same test push_net_config applies before sending the address, so the gate is not requested
  // for an address the agent never got. It also saves the service request.
  if (!config.sso_url || !valid_https_url(trim_space(*config.sso_url))) co_return false;
  auto done = co_await fetch_sso_done(session, std::move(device_id));
  // done is a Result<bool>: the first test is whether the query worked, the second its answer. A
  // service failure therefore does not hold up the start.
  co_return done && !*done;
}

Upstream upstream_from(std::string_view host, std::uint16_t port, std::optional<std::string_view> ip) {
  std::string hint;
  // Anything but a dotted IPv4 address, an IPv6 one for example, leaves the hint empty, and the
  // upstream carries just its host and port.
  if (ip && is_dotted_ipv4(trim_space(*ip))) hint = trim_space(*ip);
  return Upstream{std::string(trim_space(host)), std::move(hint), port};
}

Upstream plain_upstream(std::string_view host, std::uint16_t port) { return upstream_from(host, port, std::nullopt); }

std::optional<std::vector<Upstream>> alt_route_upstreams(const NetConfig& config) {
  // A configuration that bypasses the entrance forwarder gets no alternative route, even when one
  // is listed with a key.
  if (!entrance_upstreams(config) || !config.alt || config.alt->key.empty()) return std::nullopt;
  std::vector<Upstream> upstreams;
  for (const auto& server : config.alt->servers) {
    auto host = trim_space(server.host);
    if (!host.empty() && host != kMacFromVm && server.port != 0)
      upstreams.push_back(upstream_from(server.host, server.port, server.ip));
  }
  if (upstreams.empty()) return std::nullopt;
  return upstreams;
}

std::optional<std::vector<Upstream>> relay_route_upstreams(const NetConfig& config) {
  if (!config.exit_relay) return std::nullopt;
  return std::vector<Upstream>{plain_upstream(config.exit_relay->host, config.exit_relay->port)};
}

std::vector<AirportNode> copy_airport_nodes(const NetConfig& config) {
  // Wrapped in an object with "nodes" because parse_airport_nodes takes that form. Its rules alone
  // decide which elements are dropped.
  return parse_airport_nodes(nlohmann::json{{"nodes", config.airport}});
}

std::vector<std::string> net_route_kinds(const NetConfig& config) {
  std::vector<std::string> kinds = {"reality"};
  // Reading config.alt is valid here because alt_route_upstreams returns a list only when it is
  // set. The method is checked only here, so upstreams can exist for a route that is not offered.
  if (alt_route_upstreams(config) && config.alt->method == kSsMethod2022) kinds.emplace_back("reality-alt");
  if (!copy_airport_nodes(config).empty()) kinds.emplace_back("airport");
  if (config.exit_relay) kinds.emplace_back("exit-relay");
  return kinds;
}

std::vector<std::string> upstream_texts(const std::vector<Upstream>& upstreams) {
  std::vector<std::string> texts;
  for (const auto& u : upstreams) texts.push_back(format_upstream(u));
  return texts;
}

void record_forwarder_state(State& state, std::string_view id, std::uint16_t port,
                            const std::vector<Upstream>& upstreams, bool ready) {
  VmEntry* it = find_vm(state.vms, id);
  // The VM may no longer be in the state; then nothing is recorded and the caller is not told.
  if (!it) return;
  it->fwd_port = port;
  it->fwd_upstreams = upstream_texts(upstreams);
  it->fwd_ready = ready;
}

std::optional<std::string> gateway_sni(const Gateway* gateway) {
  // No gateway gives no value, while a gateway with a blank sni gives an empty string, so callers
  // can tell the two apart.
  if (!gateway) return std::nullopt;
  return std::string(trim_space(gateway->sni));
}

std::optional<std::string> gateway_host(const Gateway* gateway) {
  if (!gateway) return std::nullopt;
  return std::string(trim_space(gateway->host));
}

std::string short_region(const std::optional<std::string>& region) {
  // Counted in characters, whereas cut_text counts bytes.
  return region ? take_chars(trim_space(*region), 32) : std::string();
}

Task<void> stop_vm_core(AppState& state, std::string id) {
  // The core goes first, then the forwarders of its extra routes, each awaited before the next.
  // The suffixes must stay the same as the names these forwarders were started under, or they
  // would keep running.
  co_await stop_core(state.cores, id);
  co_await stop_forwarder(state.forwarders, id + "#alt");
  co_await stop_forwarder(state.forwarders, id + "#relay");
}

}  // namespace velto
