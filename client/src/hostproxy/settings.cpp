/*
 * Reads and writes the host proxy settings as one JSON record, checked strictly on the way in. A
 * load takes the file's text through parse_json_unique_keys and then the overloaded read
 * functions, where one wrong member fails the whole record. A save turns the record into ordered
 * JSON and replaces the file. Loading, changing and saving run under one process-wide mutex, so
 * the functions ending in _locked need it held already.
 */
#include "hostproxy/settings.hpp"

#include <cstdlib>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/json_strict.hpp"
#include "util/log.hpp"
#include "util/process_wide.hpp"
#include "util/text.hpp"

namespace velto {

using nlohmann::json;
using nlohmann::ordered_json;

// Resolved on use, not on load, so a save writes the stored 0 back instead of fixing the default
// in the file: 0 gives 7899, 8080 gives 8080.
std::uint16_t HostProxySettings::effective_port() const { return port == 0 ? kDefaultHostProxyPort : port; }

namespace {

fs::path settings_path() { return data_dir() / "hostproxy.json"; }

template <class T>
ordered_json opt(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

ordered_json to_json(const MacSvc& m) {
  ordered_json kinds = ordered_json::array();
  // A kind is a bare array of four values without names, so this order must stay the same as in
  // the MacSvc::Kind reader.
  for (const auto& k : m.kinds) kinds.push_back(ordered_json::array({k.kind, k.enabled, k.server, k.port}));
  return {{"name", m.name}, {"kinds", kinds}, {"bypass", m.bypass}};
}

}  // namespace

ordered_json saved_to_json(const Saved& s) {
  ordered_json mac = ordered_json::array();
  for (const auto& m : s.mac) mac.push_back(to_json(m));
  return {{"enable", opt(s.enable)},
          {"server", opt(s.server)},
          {"bypass", opt(s.bypass)},
          {"pac", opt(s.pac)},
          {"mac", mac}};
}

namespace {

// ---- strict reading: every present member must have its type; any fault drops the file ----

const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Declared ahead because the helper templates below call read unqualified: for plain types such as
// bool or std::string, argument-dependent lookup would not find an overload declared after the
// template.
bool read(const json& v, bool& out);
bool read(const json& v, std::string& out);
template <class Int>
  requires std::is_unsigned_v<Int>
bool read(const json& v, Int& out);
template <class T>
bool read(const json& v, std::vector<T>& out);
bool read(const json& v, MacSvc::Kind& k);
bool read(const json& v, MacSvc& m);
bool read(const json& v, Saved& s);
bool read(const json& v, UserRule& r);

bool read(const json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool read(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

template <class Int>
  requires std::is_unsigned_v<Int>
bool read(const json& v, Int& out) {
  // Negative numbers and fractions are not unsigned in the parsed JSON, and the range is checked
  // before the cast: for a 16-bit port 65535 passes, while 65536 fails the file instead of
  // wrapping to 0.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<Int>::max()) return false;
  out = static_cast<Int>(v.get<std::uint64_t>());
  return true;
}

// Absent members keep their default.
template <class T>
bool read_opt(const json& obj, const char* key, T& out) {
  const auto* v = member(obj, key);
  return !v || read(*v, out);
}

template <class T>
bool read_required(const json& obj, const char* key, T& out) {
  const auto* v = member(obj, key);
  return v && read(*v, out);
}

// Absent and null members are none.
template <class T>
bool read_nullable(const json& obj, const char* key, std::optional<T>& out) {
  const auto* v = member(obj, key);
  if (!v || v->is_null()) return true;
  T value{};
  if (!read(*v, value)) return false;
  out = std::move(value);
  return true;
}

template <class T>
bool read(const json& v, std::vector<T>& out) {
  if (!v.is_array()) return false;
  // Elements are appended, so the target must start out empty. A failure can leave some of them
  // behind; parse_hostproxy_settings then discards the whole record.
  for (const auto& e : v)
    if (!read(e, out.emplace_back())) return false;
  return true;
}

bool read(const json& v, MacSvc::Kind& k) {
  return v.is_array() && v.size() == 4 && read(v[0], k.kind) && read(v[1], k.enabled) && read(v[2], k.server) &&
         read(v[3], k.port);
}

bool read(const json& v, MacSvc& m) {
  return v.is_object() && read_required(v, "name", m.name) && read_required(v, "kinds", m.kinds) &&
         read_required(v, "bypass", m.bypass);
}

bool read(const json& v, Saved& s) {
  return v.is_object() && read_nullable(v, "enable", s.enable) && read_nullable(v, "server", s.server) &&
         read_nullable(v, "bypass", s.bypass) && read_nullable(v, "pac", s.pac) && read_opt(v, "mac", s.mac);
}

bool read(const json& v, UserRule& r) {
  return v.is_object() && read_required(v, "domain", r.domain) && read_required(v, "out", r.out);
}

// No member is required here, so an empty object gives the defaults. A member present as null
// fails the record, except saved, where null means no snapshot. Unknown keys are ignored and
// disappear with the next save.
bool read(const json& v, HostProxySettings& s) {
  return v.is_object() && read_opt(v, "on", s.on) && read_opt(v, "mode", s.mode) && read_opt(v, "pick", s.pick) &&
         read_opt(v, "port", s.port) && read_opt(v, "cli_env", s.cli_env) && read_opt(v, "intro_done", s.intro_done) &&
         read_opt(v, "close", s.close) && read_nullable(v, "saved", s.saved) && read_opt(v, "env_set", s.env_set) &&
         read_opt(v, "rules", s.rules) && read_opt(v, "no_builtin", s.no_builtin) && read_opt(v, "take", s.take);
}

}  // namespace

std::string hostproxy_settings_text(const HostProxySettings& s) {
  ordered_json rules = ordered_json::array();
  for (const auto& r : s.rules) rules.push_back({{"domain", r.domain}, {"out", r.out}});
  ordered_json j = {
      {"on", s.on},
      {"mode", s.mode},
      {"pick", s.pick},
      {"port", s.port},
      {"cli_env", s.cli_env},
      {"intro_done", s.intro_done},
      {"close", s.close},
      {"saved", s.saved ? saved_to_json(*s.saved) : ordered_json(nullptr)},
      {"env_set", s.env_set},
      {"rules", rules},
      {"no_builtin", s.no_builtin},
      {"take", s.take},
  };
  // Invalid UTF-8 in a string is written as the replacement character; the library's default
  // handler would throw here and nothing would be saved.
  return j.dump(2, ' ', false, json::error_handler_t::replace);
}

std::optional<HostProxySettings> parse_hostproxy_settings(std::string_view text) {
  auto parsed = parse_json_unique_keys(text);
  HostProxySettings s;
  if (!parsed || !read(*parsed, s)) return std::nullopt;
  return s;
}

namespace {

// Serialises load-change-save within the process; recursive so that a change
// function that itself reads the settings cannot deadlock.
struct SettingsLock {
  std::recursive_mutex mu;
};

std::recursive_mutex& settings_mutex() { return process_wide<SettingsLock>().mu; }

HostProxySettings load_locked() {
  const fs::path file = settings_path();
  auto text = read_file(file);
  // A read error that does not mark the file itself as unusable gives the defaults and leaves the
  // path alone, without a warning.
  if (!text && !is_unusable_file(text.error())) return {};
  if (text)
    if (auto parsed = parse_hostproxy_settings(*text)) return *parsed;
  // A malformed file, or a link or FIFO in its place: moved aside so that the
  // next save neither loses the user's settings nor writes through it.
  if (auto aside = set_aside_bad_file(file))
    app_log("WARN", "proxy", "hostproxy.json 无法读取，已移到 " + aside->string() + "，改用默认设置");
  else
    app_log("WARN", "proxy", "hostproxy.json 无法读取，也无法移开，改用默认设置");
  return {};
}

void save_locked(const HostProxySettings& settings) {
  (void)ensure_dir(data_dir());
  if (auto st = write_file_atomic(settings_path(), hostproxy_settings_text(settings)); !st)
    app_log("WARN", "proxy", "保存代理服务设置失败：" + st.error().full_text());
}

}  // namespace

HostProxySettings load_hostproxy_settings() {
  std::lock_guard lk(settings_mutex());
  return load_locked();
}

// The change runs with the mutex held and after the load. It may read the settings, but an update
// nested in it would be overwritten by the outer save. When it returns false nothing is written,
// yet the returned record still carries whatever it altered.
HostProxySettings update_hostproxy_settings_with(const std::function<bool(HostProxySettings&)>& change) {
  std::lock_guard lk(settings_mutex());
  auto settings = load_locked();
  if (change(settings)) save_locked(settings);
  return settings;
}

void save_hostproxy_settings(const HostProxySettings& settings) {
  std::lock_guard lk(settings_mutex());
  save_locked(settings);
}

// An empty mode, as in a fresh record, therefore reads as "rule".
std::string normalize_mode(std::string_view mode) {
  if (mode == "global" || mode == "direct") return std::string(mode);
  return "rule";
}

}  // namespace velto
