/*
 * Reads a registration reply from the outside in: read_device_reply parses the body and hands its
 * config member to read_config, which gives each nested object to a reader of its own. The strict
 * readers fill a local record and pass the first error up with a dotted path, so a caller gets a
 * whole reply or one located error. The readers for alt, exit_relay and airport turn a fault into
 * an absent or empty value instead. Beside this stand a test for gateways worth using and a maker
 * and a checker of version-4 UUIDs. Nothing is kept between calls.
 */
#include "service/api/device_reply.hpp"

#include <array>
#include <cctype>
#include <initializer_list>

#include "util/json_strict.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

namespace velto {

using nlohmann::json;

namespace {

Error bad(const std::string& where, std::string_view what) {
  return Error(where + ": " + std::string(what), ErrorKind::Parse);
}

// Every step in the braces has already run, left to right, when this is called, so later members
// are read even after an earlier one failed. The result only picks which error to report; the
// callers then drop the half-filled record.
Status first_error(std::initializer_list<Status> steps) {
  for (const auto& st : steps)
    if (!st) return st;
  return {};
}

// An empty `where` means the top level: ("", "device_id") gives "device_id", while ("config",
// "protocol") gives "config.protocol".
std::string member(const std::string& where, std::string_view key) {
  return where.empty() ? std::string(key) : where + "." + std::string(key);
}

// A string member: required, or left as it is when missing; any other type
// (null included) is an error.
Status read_text(const json& o, const std::string& where, std::string_view key, std::string& out, bool required) {
  auto it = o.find(key);
  if (it == o.end()) return required ? fail(bad(member(where, key), "missing")) : Status{};
  if (!it->is_string()) return fail(bad(member(where, key), "expected a string"));
  out = it->get<std::string>();
  return {};
}

// An integer from 0 to 65535; required, or left as it is when missing.
Status read_port(const json& o, const std::string& where, std::string_view key, std::uint16_t& out, bool required) {
  auto it = o.find(key);
  if (it == o.end()) return required ? fail(bad(member(where, key), "missing")) : Status{};
  // Zero passes here. A gateway with port 0 therefore still parses and is left to
  // gateway_usable(), while read_exit_relay() turns a zero port into no relay.
  auto n = json_unsigned(*it, 65535);
  if (!n) return fail(bad(member(where, key), "expected an integer from 0 to 65535"));
  out = std::uint16_t(*n);
  return {};
}

// A string, or null or missing for none; any other type is an error.
Status read_optional_text(const json& o, const std::string& where, std::string_view key,
                          std::optional<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(bad(member(where, key), "expected a string or null"));
  out = it->get<std::string>();
  return {};
}

// Any value; only a string gives a text.
std::optional<std::string> lenient_text(const json& o, std::string_view key) {
  auto it = o.find(key);
  // The type test must come before get(), which throws on a value of another type.
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Any value; only exactly true is true.
bool lenient_flag(const json& o, std::string_view key) {
  auto it = o.find(key);
  // Numbers and texts do not count: 1 and "true" both give false, and so does a missing member.
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// find() on a value that is not an object just returns end(). Without this check an array given as
// the exit would pass as an exit with every member missing, and one given as a gateway would be
// reported as a missing host.
Status need_object(const json& v, const std::string& where) {
  return v.is_object() ? Status{} : fail(bad(where, "expected an object"));
}

Result<Gateway> read_gateway(const json& v, const std::string& where) {
  Gateway g;
  if (auto st = need_object(v, where); !st) return fail(std::move(st.error()));
  // All seven members must be present as strings or a port, but an empty string is accepted. The
  // three hints below are read after this and cannot fail the gateway.
  auto st = first_error({read_text(v, where, "host", g.host, true), read_port(v, where, "port", g.port, true),
                         read_text(v, where, "flow", g.flow, true), read_text(v, where, "sni", g.sni, true),
                         read_text(v, where, "public_key", g.public_key, true),
                         read_text(v, where, "short_id", g.short_id, true),
                         read_text(v, where, "fingerprint", g.fingerprint, true)});
  if (!st) return fail(std::move(st.error()));
  g.region = lenient_text(v, "region");
  g.ip = lenient_text(v, "ip");
  g.label = lenient_text(v, "label");
  return g;
}

Result<Exit> read_exit(const json& v, const std::string& where) {
  Exit e;
  if (auto st = need_object(v, where); !st) return fail(std::move(st.error()));
  // Country and city may be missing but not null, while ip, locale and timezone take null as
  // missing. A wrong type in any of the five rejects the exit, and with it the reply; a wrong type
  // in dns only leaves dns unset.
  auto st = first_error({read_text(v, where, "country", e.country, false), read_text(v, where, "city", e.city, false),
                         read_optional_text(v, where, "ip", e.ip), read_optional_text(v, where, "locale", e.locale),
                         read_optional_text(v, where, "timezone", e.timezone)});
  if (!st) return fail(std::move(st.error()));
  e.dns = lenient_text(v, "dns");
  return e;
}

// Lenient records: any failure only means "none".
std::optional<ExitRelay> read_exit_relay(const json& o) {
  auto it = o.find("exit_relay");
  if (it == o.end() || !it->is_object()) return std::nullopt;
  ExitRelay r;
  const std::string where = "exit_relay";
  auto st = first_error({read_text(*it, where, "host", r.host, true), read_port(*it, where, "port", r.port, true),
                         read_text(*it, where, "username", r.username, true),
                         read_text(*it, where, "password", r.password, true)});
  // Blanks are trimmed only for the test, so a host of blanks counts as none while an accepted
  // host keeps its text as sent. User name and password must be strings but may be empty.
  if (!st || trim_space(r.host).empty() || r.port == 0) return std::nullopt;
  return r;
}

std::optional<AltConfig> read_alt(const json& o) {
  auto it = o.find("alt");
  if (it == o.end() || !it->is_object()) return std::nullopt;
  const json& v = *it;
  const std::string where = "alt";
  AltConfig alt;
  if (!first_error({read_text(v, where, "method", alt.method, false), read_text(v, where, "key", alt.key, false)}))
    return std::nullopt;
  // A missing list gives a route without servers. One bad entry drops the whole route, not just
  // that entry; an entry that merely lacks its host or port is kept with "" or 0.
  if (auto servers = v.find("servers"); servers != v.end()) {
    if (!servers->is_array()) return std::nullopt;
    for (const auto& s : *servers) {
      AltServer a;
      if (!s.is_object() ||
          !first_error({read_text(s, where, "host", a.host, false), read_port(s, where, "port", a.port, false)}))
        return std::nullopt;
      a.ip = lenient_text(s, "ip");
      a.label = lenient_text(s, "label");
      alt.servers.push_back(std::move(a));
    }
  }
  return alt;
}

std::vector<json> read_airport(const json& o) {
  auto it = o.find("airport");
  if (it == o.end() || !it->is_object()) return {};
  auto nodes = it->find("nodes");
  if (nodes == it->end() || !nodes->is_array()) return {};
  // The elements are copied without a look at their content, because the parsed document they sit
  // in ends with read_device_reply().
  return std::vector<json>(nodes->begin(), nodes->end());
}

Result<NetConfig> read_config(const json& v) {
  const std::string where = "config";
  NetConfig c;
  if (auto st = need_object(v, where); !st) return fail(std::move(st.error()));
  if (auto st = read_text(v, where, "protocol", c.protocol, true); !st) return fail(std::move(st.error()));
  auto servers = v.find("servers");
  if (servers == v.end()) return fail(bad(where + ".servers", "missing"));
  if (!servers->is_array()) return fail(bad(where + ".servers", "expected an array"));
  // An empty list is accepted. The index goes into the path, so a bad port in the third gateway is
  // reported as config.servers[2].port, and that one gateway rejects the whole reply.
  for (std::size_t i = 0; i < servers->size(); ++i) {
    auto g = read_gateway((*servers)[i], where + ".servers[" + std::to_string(i) + "]");
    if (!g) return fail(std::move(g.error()));
    c.servers.push_back(std::move(*g));
  }
  // A missing exit leaves the default one, whereas an exit of null is rejected by need_object().
  if (auto exit = v.find("exit"); exit != v.end()) {
    auto e = read_exit(*exit, where + ".exit");
    if (!e) return fail(std::move(e.error()));
    c.exit = std::move(*e);
  }
  // From here on nothing can fail the reply: each of these readers returns none, false or an empty
  // list for a value it cannot use.
  c.sso_url = lenient_text(v, "sso_url");
  c.wallpaper_url = lenient_text(v, "wallpaper_url");
  c.profile_seed = lenient_text(v, "profile_seed");
  c.host_core = lenient_flag(v, "host_core");
  c.root_enabled = lenient_flag(v, "root_enabled");
  c.alt = read_alt(v);
  c.exit_relay = read_exit_relay(v);
  c.airport = read_airport(v);
  return c;
}

}  // namespace

Result<DeviceReply> read_device_reply(std::string_view body) {
  auto parsed = parse_json_unique_keys(body);
  if (!parsed) return fail(std::move(parsed.error()));
  const json& v = *parsed;
  DeviceReply r;
  if (auto st = need_object(v, "reply"); !st) return fail(std::move(st.error()));
  if (auto st = read_text(v, "", "device_id", r.device_id, true); !st) return fail(std::move(st.error()));
  auto config = v.find("config");
  if (config == v.end()) return fail(bad("config", "missing"));
  // Only the presence of config is checked here; read_config() checks that it is an object, so
  // null is reported as a wrong type and not as missing.
  auto c = read_config(*config);
  if (!c) return fail(std::move(c.error()));
  r.config = std::move(*c);
  return r;
}

bool gateway_usable(const Gateway& gw) { return trim_space(gw.host) != "10.0.2.2" && gw.port != 0; }

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  random_bytes(b);
  // These two lines set the version and variant bits and leave the other bits random. For example
  // 0xA7 becomes 0x07 and then 0x47, and 0xF3 becomes 0x33 and then 0xB3, so the digits they start
  // with are 4 and one of 8, 9, a, b.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  auto hex = hex_lower(b.data(), b.size());
  // The 32 digits are cut 8-4-4-4-12. Byte 6 starts at digit 12 and byte 8 at digit 16; with the
  // dashes before them they land at positions 14 and 19, where is_uuid_v4() looks.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

bool is_uuid_v4(std::string_view t) {
  // The length check comes first because the fixed positions read at the end rely on it.
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // isxdigit() is undefined for negative values, so a char above 0x7F has to be cast first.
    if (dash ? t[i] != '-' : !std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
  }
  return t[14] == '4' && std::string_view("89abAB").find(t[19]) != std::string_view::npos;
}

}  // namespace velto
