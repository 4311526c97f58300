// The system proxy on Linux: the Mac's tools when a `networksetup` is on PATH,
// GNOME's proxy settings through `gsettings` otherwise (see platform/system_proxy.hpp).
#include "platform/system_proxy.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "platform/net.hpp"
#include "util/page_text.hpp"
#include "util/process.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"

namespace velto::platform {

namespace {

namespace fs = std::filesystem;

// Runs a tool to its end; none when it could not be started or did not exit 0
// (`any_status`: whatever its exit status).
std::optional<std::string> run_tool(std::string program, std::vector<Arg> args, bool any_status = false) {
  // Waits on the calling thread until the tool has ended, so nothing built on this may run on a
  // runtime thread.
  auto out = block_on(run_process(ProcessSpec{.program = std::move(program), .args = std::move(args)}));
  if (!out || (!any_status && !out->status.success())) return std::nullopt;
  return utf8_lossy(out->out);
}

bool on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  for (auto dir : split_words(path, ":")) {
    auto file = fs::path(dir) / program;
    // With an error code, a directory that is missing or unreadable counts as no match instead of
    // throwing.
    std::error_code ec;
    if (fs::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0) return true;
  }
  return false;
}

// ---- the Mac's way: networksetup for each service, scutil for the effect ----

std::optional<std::string> run_networksetup(std::vector<Arg> args) { return run_tool("networksetup", std::move(args)); }

// Joins a networksetup flag from its parts: option("set", kind, "state") gives "-set", the kind
// and "state" as one word.
std::string option(std::string_view verb, std::string_view kind, std::string_view suffix = {}) {
  return "-" + std::string(verb) + std::string(kind) + std::string(suffix);
}

std::vector<std::string> list_network_services() {
  std::vector<std::string> names;
  auto report = run_networksetup({"-listallnetworkservices"}).value_or("");
  auto lines = split_lines(report);
  for (std::size_t i = 1; i < lines.size(); ++i) {  // the first line is the tool's heading
    auto name = trim_space(lines[i]);
    // networksetup marks a disabled service with a leading "*"; those are left out, so neither the
    // snapshot nor the change touches them.
    if (!name.empty() && !name.starts_with('*')) names.emplace_back(name);
  }
  return names;
}

MacSvc read_service_proxy(const std::string& name) {
  MacSvc svc{.name = name};
  for (auto kind : kProxyKinds) {
    auto report = run_networksetup({option("get", kind), name}).value_or("");
    svc.kinds.push_back({std::string(kind), line_value(report, "Enabled:") == "Yes", line_value(report, "Server:"),
                         line_value(report, "Port:")});
  }
  auto report = run_networksetup({"-getproxybypassdomains", name}).value_or("");
  for (auto line : split_lines(report)) {
    auto entry = trim_space(line);
    // For an empty list the tool prints a sentence in place of domains; it must not be saved as an
    // entry.
    if (!entry.empty() && entry.find("There aren't any") == std::string_view::npos) svc.bypass.emplace_back(entry);
  }
  return svc;
}

ProxySnapshot mac_snapshot() {
  ProxySnapshot out;
  for (const auto& name : list_network_services()) out.mac.push_back(read_service_proxy(name));
  return out;
}

Status mac_apply(std::uint16_t port) {
  const std::string port_text = std::to_string(port);
  bool any = false;
  for (const auto& name : list_network_services()) {
    for (auto kind : kProxyKinds)
      if (run_networksetup({option("set", kind), name, "127.0.0.1", port_text})) any = true;
    std::vector<Arg> bypass{"-setproxybypassdomains", name};
    for (auto entry : kProxyBypass) bypass.emplace_back(std::string(entry));
    (void)run_networksetup(std::move(bypass));
  }
  if (any) return {};
  return fail(Error(page_text("be.proxy.sys_denied", "改不了系统代理设置（networksetup 失败，可能需要管理员账户）")));
}

void mac_put_back(const ProxySnapshot& saved) {
  for (const auto& svc : saved.mac) {
    for (const auto& k : svc.kinds) {
      // Order matters: setting a server also switches that proxy on, so the saved on or off state
      // has to follow. A kind saved without a server only gets its state back; a missing port is
      // sent as "0".
      if (!k.server.empty())
        (void)run_networksetup({option("set", k.kind), svc.name, k.server, k.port.empty() ? "0" : k.port});
      (void)run_networksetup({option("set", k.kind, "state"), svc.name, k.enabled ? "on" : "off"});
    }
    std::vector<Arg> bypass{"-setproxybypassdomains", svc.name};
    for (const auto& entry : svc.bypass) bypass.emplace_back(entry);
    // "Empty" is the tool's word for clearing the list; without it the command would have no
    // domain to set.
    if (svc.bypass.empty()) bypass.emplace_back("Empty");
    (void)run_networksetup(std::move(bypass));
  }
}

// ---- GNOME's way: org.gnome.system.proxy through gsettings ----

constexpr std::string_view kSchema = "org.gnome.system.proxy";
// The service name a GNOME snapshot is stored under; gnome_put_back() finds its entry by it and
// does nothing when there is none.
constexpr std::string_view kGnomeService = "GNOME";

// GNOME's sub-schema of each kind, in kProxyKinds order.
constexpr std::string_view kGnomeKinds[] = {"http", "https", "socks"};

// kProxyBypass in the forms GNOME matches: address patterns as prefixes. "172.2*"
// stands for 172.20 to 172.29, which no single prefix covers; the private block
// 172.16.0.0/12 around it takes its place.
constexpr std::string_view kGnomeBypass[] = {
    "localhost",     "127.0.0.0/8",   "10.0.0.0/8",    "172.16.0.0/16", "172.17.0.0/16",  "172.18.0.0/16",
    "172.19.0.0/16", "172.16.0.0/12", "172.30.0.0/16", "172.31.0.0/16", "192.168.0.0/16", "*.local",
};
// Compares only the number of entries, so a pattern added to one list needs its counterpart in the
// other.
static_assert(std::size(kGnomeBypass) == std::size(kProxyBypass));

// A GVariant text string: quoted, with backslash escapes.
std::string gvariant_string(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      static const char hex[] = "0123456789abcdef";
      out += "\\u00";
      out += hex[(c >> 4) & 0xf];
      out += hex[c & 0xf];
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string gvariant_strings(const std::vector<std::string>& texts) {
  if (texts.empty()) return "@as []";
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + gvariant_string(texts[i]);
  return out + "]";
}

// Reads one quoted string at `pos` (either quote), moving past it; none when there is none.
std::optional<std::string> read_gvariant_string(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && text[pos] == ' ') ++pos;
  if (pos >= text.size() || (text[pos] != '\'' && text[pos] != '"')) return std::nullopt;
  const char quote = text[pos++];
  std::string out;
  while (pos < text.size() && text[pos] != quote) {
    char c = text[pos++];
    if (c == '\\' && pos < text.size()) {
      char e = text[pos++];
      if (e == 'n')
        c = '\n';
      else if (e == 't')
        c = '\t';
      else if (e == 'u' && pos + 4 <= text.size()) {
        auto code = std::strtoul(std::string(text.substr(pos, 4)).c_str(), nullptr, 16);
        pos += 4;
        c = code < 0x80 ? char(code) : '?';
      } else
        c = e;
    }
    out += c;
  }
  if (pos >= text.size()) return std::nullopt;
  ++pos;
  return out;
}

std::string gvariant_text(std::string_view value) {
  std::size_t pos = 0;
  return read_gvariant_string(value, pos).value_or("");
}

std::vector<std::string> gvariant_text_list(std::string_view value) {
  std::vector<std::string> out;
  auto open = value.find('[');
  if (open == std::string_view::npos) return out;
  std::size_t pos = open + 1;
  // Ends at the first thing that is no quoted string, normally the "]", so "@as []" gives an empty
  // list and "['a', 'b']" gives a and b.
  while (auto item = read_gvariant_string(value, pos)) {
    out.push_back(std::move(*item));
    while (pos < value.size() && (value[pos] == ',' || value[pos] == ' ')) ++pos;
  }
  return out;
}

// Every key of the proxy schemas, "<schema> <key>" -> value text; empty when
// gsettings fails.
std::map<std::string, std::string> gnome_settings() {
  std::map<std::string, std::string> out;
  auto report = run_tool("gsettings", {"list-recursively", std::string(kSchema)});
  if (!report) return out;
  for (auto line : split_lines(*report)) {
    auto schema_end = line.find(' ');
    if (schema_end == std::string_view::npos) continue;
    auto key_end = line.find(' ', schema_end + 1);
    if (key_end == std::string_view::npos) continue;
    // The line "org.gnome.system.proxy.http port 8080" is stored as "org.gnome.system.proxy.http
    // port" -> "8080". The cut is at the second space only, so a list keeps the spaces between its
    // items.
    out[std::string(line.substr(0, key_end))] = std::string(trim_space(line.substr(key_end + 1)));
  }
  return out;
}

struct GnomeProxy {
  std::string mode;  // "none", "manual" or "auto"
  std::string pac_url;
  struct Kind {
    std::string host;
    std::string port;
  } kinds[3];
  std::vector<std::string> bypass;

  // One mode covers all three kinds, so a kind is on only in manual mode and with a host; a host
  // left over from earlier does not count in "none" or "auto".
  bool kind_enabled(const Kind& k) const { return mode == "manual" && !k.host.empty(); }
};

// Takes all keys from one gsettings run and picks them out of the map. A missing key, or a failed
// run, leaves its field empty, and an empty mode enables nothing.
GnomeProxy read_gnome() {
  auto s = gnome_settings();
  auto value = [&](std::string_view schema, std::string_view key) {
    auto it = s.find(std::string(schema) + " " + std::string(key));
    return it == s.end() ? std::string() : it->second;
  };
  GnomeProxy p;
  p.mode = gvariant_text(value(kSchema, "mode"));
  p.pac_url = gvariant_text(value(kSchema, "autoconfig-url"));
  p.bypass = gvariant_text_list(value(kSchema, "ignore-hosts"));
  for (std::size_t i = 0; i < 3; ++i) {
    std::string sub = std::string(kSchema) + "." + std::string(kGnomeKinds[i]);
    p.kinds[i] = {gvariant_text(value(sub, "host")), value(sub, "port")};
  }
  return p;
}

// The settings as `scutil --proxy` reports them.
std::string gnome_report() {
  auto p = read_gnome();
  std::string out = "<dictionary> {\n";
  // The key prefixes scutil uses, in the order of kGnomeKinds: an enabled first kind on port 8080
  // gives "HTTPEnable : 1" and "HTTPPort : 8080".
  constexpr std::string_view scutil_kinds[] = {"HTTP", "HTTPS", "SOCKS"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& k = p.kinds[i];
    if (!p.kind_enabled(k)) continue;
    std::string name(scutil_kinds[i]);
    out += "  " + name + "Enable : 1\n  " + name + "Port : " + k.port + "\n  " + name + "Proxy : " + k.host + "\n";
  }
  if (p.mode == "auto") out += "  ProxyAutoConfigEnable : 1\n  ProxyAutoConfigURLString : " + p.pac_url + "\n";
  return out + "}\n";
}

bool gsettings_set(std::string_view schema, std::string_view key, std::string value) {
  return run_tool("gsettings", {"set", std::string(schema), std::string(key), std::move(value)}).has_value();
}

ProxySnapshot gnome_snapshot() {
  auto p = read_gnome();
  // Shapes GNOME's settings as a single service so that both ways share one snapshot type. The
  // bypass entries stay in GNOME's own forms and go back as they were read.
  MacSvc svc{.name = std::string(kGnomeService), .bypass = p.bypass};
  for (std::size_t i = 0; i < 3; ++i)
    svc.kinds.push_back({std::string(kProxyKinds[i]), p.kind_enabled(p.kinds[i]), p.kinds[i].host, p.kinds[i].port});
  ProxySnapshot out;
  out.mac.push_back(std::move(svc));
  // The script address is kept only when it was in force; its presence is what makes
  // gnome_put_back() choose "auto".
  if (p.mode == "auto") out.pac = p.pac_url;
  return out;
}

// Sets one kind's host and port; true when both were taken.
bool gnome_set_kind(std::size_t i, const std::string& host, std::uint16_t port) {
  std::string sub = std::string(kSchema) + "." + std::string(kGnomeKinds[i]);
  bool host_ok = gsettings_set(sub, "host", gvariant_string(host));
  // The port's call stands first in this expression, so it is attempted even after the host was
  // refused.
  return gsettings_set(sub, "port", std::to_string(port)) && host_ok;
}

Status gnome_apply(std::uint16_t port) {
  bool ok = true;
  for (std::size_t i = 0; i < 3; ++i) ok = gnome_set_kind(i, "127.0.0.1", port) && ok;
  std::vector<std::string> bypass(std::begin(kGnomeBypass), std::end(kGnomeBypass));
  ok = gsettings_set(kSchema, "ignore-hosts", gvariant_strings(bypass)) && ok;
  // The mode goes last and only once all the rest was taken: it is what puts the hosts and ports
  // into effect, and after an earlier failure it stays as it was.
  ok = ok && gsettings_set(kSchema, "mode", gvariant_string("manual"));
  if (ok) return {};
  return fail(Error(page_text("be.proxy.sys_gnome_denied", "改不了系统代理设置（gsettings 失败）")));
}

void gnome_put_back(const ProxySnapshot& saved) {
  const MacSvc* svc = nullptr;
  for (const auto& s : saved.mac)
    if (s.name == kGnomeService) svc = &s;
  if (!svc) return;
  bool any_enabled = false;
  for (const auto& k : svc->kinds) {
    // Turns the kind's name back into its index in kProxyKinds, which also picks GNOME's
    // sub-schema; a name not found there is skipped.
    std::size_t i = 0;
    while (i < 3 && kProxyKinds[i] != k.kind) ++i;
    if (i == 3) continue;
    auto port = parse_unsigned(k.port, 65535).value_or(0);
    (void)gnome_set_kind(i, k.server, std::uint16_t(port));
    // Hosts are restored even for kinds that were off, so the mode decides what is in use: without
    // a saved script address, "manual" if some kind was on with a server, otherwise "none".
    any_enabled = any_enabled || (k.enabled && !k.server.empty());
  }
  (void)gsettings_set(kSchema, "ignore-hosts", gvariant_strings(svc->bypass));
  if (saved.pac) {
    (void)gsettings_set(kSchema, "autoconfig-url", gvariant_string(*saved.pac));
    (void)gsettings_set(kSchema, "mode", gvariant_string("auto"));
  } else {
    (void)gsettings_set(kSchema, "mode", gvariant_string(any_enabled ? "manual" : "none"));
  }
}

bool gnome_available() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus || !on_path("gsettings")) return false;
  return run_tool("gsettings", {"list-keys", std::string(kSchema)}).has_value();
}

}  // namespace

ProxyWay system_proxy_way() {
  if (on_path("networksetup")) return ProxyWay::Networksetup;
  if (gnome_available()) return ProxyWay::Gnome;
  return ProxyWay::None;
}

std::optional<std::string> system_proxy_report() {
  switch (system_proxy_way()) {
    case ProxyWay::Networksetup:
      // The exit status says nothing here; a tool that cannot start reports nothing.
      return run_tool("scutil", {"--proxy"}, true).value_or("");
    case ProxyWay::Gnome:
      return gnome_report();
    case ProxyWay::None:
      break;
  }
  // None means there is no way to read the settings; a way whose tool gave nothing still yields a
  // text.
  return std::nullopt;
}

SysProxy read_system_proxy() { return parse_system_proxy(system_proxy_report().value_or("")); }

ProxySnapshot snapshot_system_proxy() {
  switch (system_proxy_way()) {
    case ProxyWay::Networksetup:
      return mac_snapshot();
    case ProxyWay::Gnome:
      return gnome_snapshot();
    case ProxyWay::None:
      break;
  }
  // Putting back an empty snapshot changes nothing, as both restore functions work from its list
  // of services.
  return {};
}

// Overwrites the current settings and keeps no copy, so a caller that wants them back has to take
// snapshot_system_proxy() before this.
Status apply_system_proxy(std::uint16_t port) {
  switch (system_proxy_way()) {
    case ProxyWay::Networksetup:
      return mac_apply(port);
    case ProxyWay::Gnome:
      return gnome_apply(port);
    case ProxyWay::None:
      break;
  }
  return fail(Error(page_text("be.proxy.sys_none", "改不了系统代理设置（这台电脑上没有可改的系统代理设置）")));
}

void put_back_system_proxy(const ProxySnapshot& saved) {
  switch (system_proxy_way()) {
    case ProxyWay::Networksetup:
      return mac_put_back(saved);
    case ProxyWay::Gnome:
      return gnome_put_back(saved);
    case ProxyWay::None:
      break;
  }
}

// The report waits for child processes, so it runs on the blocking pool and the awaiting task
// holds no runtime thread meanwhile.
Task<std::optional<std::string>> system_proxy_text() { co_return co_await on_blocking(system_proxy_report); }

}  // namespace velto::platform
