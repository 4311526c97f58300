// velto-dev subcommands of the host proxy: the core configuration an input file
// gives (hp-config), the system proxy as the host proxy reads, snapshots, takes
// and restores it (sysproxy), and the service's answer on the host proxy
// (hp-fetch) with the status text it leaves.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "dev_command.hpp"
#include "hostproxy/config.hpp"
#include "hostproxy/hostproxy.hpp"
#include "network/hostcore/config.hpp"
#include "platform/headless.hpp"
#include "service/api/core.hpp"
#include "util/files.hpp"
#include "util/json_strict.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velto::dev {
namespace {

using nlohmann::json;

// Drives the host proxy's building blocks from the command line and prints their outcome as JSON
// lines on standard output, errors included. For hp-config, the input file is parsed,
// read_config_input turns it into a ConfigInput, build_proxy_config makes the configuration from
// that, and the optional tun part is added last. The sysproxy forms act directly on the system's
// proxy settings, so apply and restore change the machine they run on. hp-fetch builds a headless
// App, asks the service and reads the status text from the same host proxy state the fetch was
// given.
int print_error(const std::string& text) {
  print_line(json{{"error", text}}.dump());
  return 1;
}

// ---- hp-config ----

struct ConfigInput {
  std::vector<AirportNode> nodes;
  // Stays 0 when the input gives no port.
  std::uint16_t port = 0;
  CoreController controller;
  std::optional<std::string> bind_interface;
  std::vector<std::string> block_domains;
  HostProxySettings settings;
  // Kept as raw JSON, checked here only to be an object; hp_config_cmd checks its fields when it
  // uses them. Empty when the input has no tun or has null.
  std::optional<json> tun;
};

// Takes all or nothing: one element that is not text fails the whole list, and an empty array is a
// valid empty list. `what` names the field in the error message.
Result<std::vector<std::string>> texts_of(const json& v, const char* what) {
  std::vector<std::string> out;
  if (!v.is_array()) return fail(std::string(what) + " 应为文本数组");
  for (const auto& t : v) {
    if (!t.is_string()) return fail(std::string(what) + " 应为文本数组");
    out.push_back(t.get<std::string>());
  }
  return out;
}

// Missing fields fall back to defaults, so {} gets past the checks made here; a field of the wrong
// type ends the reading with an error that names it.
Result<ConfigInput> read_config_input(const json& doc) {
  if (!doc.is_object()) return fail("输入应为 JSON 对象");
  ConfigInput in;
  // The nodes are wrapped in an object of their own so that the host proxy's state reader can
  // parse them; only its nodes are used afterwards.
  auto state = read_host_proxy_state(json{{"nodes", doc.value("nodes", json::array())}});
  if (!state) return fail(std::move(state.error()));
  in.nodes = std::move(state->nodes);
  // The limit of 65535 is what makes the narrowing to 16 bits below lossless.
  auto port = json_unsigned(doc.value("port", json(0)), 65535);
  if (!port) return fail("port 应为 0 到 65535 的整数");
  in.port = std::uint16_t(*port);
  if (auto c = doc.find("controller"); c != doc.end()) {
    // A controller that is not an object becomes nullopt here, and the || below then stops before
    // c->value, which throws on anything but an object.
    auto cport = c->is_object() ? json_unsigned(c->value("port", json(0)), 65535) : std::nullopt;
    if (!cport || !c->value("secret", json("")).is_string()) return fail("controller 应为 {\"port\", \"secret\"}");
    in.controller = {std::uint16_t(*cport), c->value("secret", "")};
  }
  if (auto b = doc.find("bind_interface"); b != doc.end() && !b->is_null()) {
    if (!b->is_string()) return fail("bind_interface 应为文本");
    in.bind_interface = b->get<std::string>();
  }
  if (auto b = doc.find("block_domains"); b != doc.end()) {
    auto list = texts_of(*b, "block_domains");
    if (!list) return fail(std::move(list.error()));
    in.block_domains = std::move(*list);
  }
  // The parser takes text, so the settings object is turned back into JSON text; without settings
  // it gets "{}".
  auto settings = parse_hostproxy_settings(doc.value("settings", json::object()).dump());
  if (!settings) return fail("settings 不是有效的 hostproxy.json 内容");
  in.settings = std::move(*settings);
  if (auto t = doc.find("tun"); t != doc.end() && !t->is_null()) {
    if (!t->is_object()) return fail("tun 应为 null 或对象");
    in.tun = *t;
  }
  return in;
}

int hp_config_cmd(Args a) {
  if (a.size() != 1) return usage_error("hp-config INPUT.json");
  auto text = read_file(a[0], kOwnFileMaxBytes, Links::Follow);
  if (!text) return print_error(text.error().full_text());
  auto doc = parse_json_unique_keys(*text);
  if (!doc) return print_error(doc.error().full_text());
  auto in = read_config_input(*doc);
  if (!in) return print_error(in.error().full_text());
  // The base configuration has to exist first, because add_tun_mode_config edits it in place.
  auto config =
      build_proxy_config(in->nodes, in->port, in->controller, in->bind_interface, in->block_domains, in->settings);
  if (in->tun) {
    auto names = texts_of(in->tun->value("process_names", json::array()), "tun.process_names");
    auto hosts = texts_of(in->tun->value("hosts", json::array()), "tun.hosts");
    // Fetched as json rather than bool so that a wrong type reaches the check below and gives an
    // error message instead of an exception. Left out, it counts as true.
    auto ipv6 = in->tun->value("ipv6", json(true));
    if (!names) return print_error(names.error().full_text());
    if (!hosts) return print_error(hosts.error().full_text());
    if (!ipv6.is_boolean()) return print_error("tun.ipv6 应为 true 或 false");
    add_tun_mode_config(config, *names, *hosts, in->settings, ipv6.get<bool>());
  }
  print_line(core_config_text(config));
  return 0;
}

// ---- sysproxy ----

int sysproxy_cmd(Args a) {
  constexpr std::string_view usage = "sysproxy read | snapshot | apply PORT | restore";
  (void)ensure_dir(fs::path(log_file_path()).parent_path());
  if (a.size() == 1 && a[0] == "read") {
    auto p = platform::read_system_proxy();
    print_line(json{{"text", p.text}, {"on", p.on}, {"pac", p.pac}}.dump());
    return 0;
  }
  if (a.size() == 1 && a[0] == "snapshot") {
    print_line(saved_to_json(snapshot_system_proxy()).dump());
    return 0;
  }
  if (a.size() == 2 && a[0] == "apply") {
    // Bounded at 65535 so that the cast below cannot wrap: 65536 would otherwise turn into port 0.
    auto port = parse_unsigned(a[1], 65535);
    if (!port) return usage_error(usage);
    auto st = platform::apply_system_proxy(std::uint16_t(*port));
    if (!st) return print_error(st.error().page_text());
    // Success without a value is printed as JSON null, so a reader of the output still gets one
    // valid line.
    print_line("null");
    return 0;
  }
  if (a.size() == 1 && a[0] == "restore") {
    restore_system_proxy();
    print_line("null");
    return 0;
  }
  return usage_error(usage);
}

// ---- hp-fetch ----

json state_json(const HostProxyState& s) {
  // Starts as an array because a default json value is null, and a state without nodes would then
  // print null instead of [].
  json nodes = json::array();
  for (const auto& n : s.nodes)
    nodes.push_back({{"id", n.id}, {"name", n.name}, {"region", n.region}, {"outbound", n.outbound}, {"dns", n.dns}});
  return {{"allowed", s.allowed}, {"reason", s.reason}, {"block_domains", s.block_domains}, {"nodes", nodes}};
}

int hp_fetch_cmd(Args a) {
  if (!a.empty()) return usage_error("hp-fetch");
  (void)ensure_dir(fs::path(log_file_path()).parent_path());
  // Events are dropped, which keeps them out of the JSON output. The host is declared before the
  // App and so outlives it.
  platform::HeadlessHost host([](std::string_view, const json&) {});
  App app(host);
  // The closure is a temporary that the coroutine refers to; that holds because block_on returns
  // only once the coroutine has finished, within the same expression.
  return block_on([&]() -> Task<int> {
    auto session = co_await api_session(app.state.session);
    // Without a session nothing is fetched; the session error takes the place of the status text,
    // so both outcomes print the same two keys.
    if (!session) {
      print_line(json{{"state", nullptr}, {"status_text", session.error().page_text()}}.dump());
      co_return 1;
    }
    auto state = co_await fetch_host_proxy_state(**session, app.state.host_proxy);
    // Read after the fetch has been awaited, since the text should reflect what the fetch left in
    // app.state.host_proxy. It is printed on failure too, next to a null state and with status 1.
    auto info = host_proxy_info(app.state.host_proxy);
    print_line(json{{"state", state ? state_json(*state) : json(nullptr)}, {"status_text", info.status_text}}.dump());
    co_return state ? 0 : 1;
  }());
}

const DevRegistrar hp_config_reg{
    {"hp-config", "hp-config INPUT.json  the host proxy's core configuration of an input file", hp_config_cmd}};
const DevRegistrar sysproxy_reg{
    {"sysproxy", "sysproxy read | snapshot | apply PORT | restore  the system proxy as the host proxy sees it",
     sysproxy_cmd}};
const DevRegistrar hp_fetch_reg{{"hp-fetch", "hp-fetch  the service's answer on the host proxy", hp_fetch_cmd}};

}  // namespace
}  // namespace velto::dev
