/*
 * Turns the node list, the user's settings and the controller's port and secret into the JSON
 * document the proxy core starts from. build_proxy_config writes the outbounds, then the two
 * groups that refer to them by tag, then the routing rules, where the first match wins, and last
 * the DNS servers gathered while the nodes were walked. add_tun_mode_config edits that finished
 * document in place and counts on its rule order, so it has to run afterwards and once per
 * document.
 */
#include "hostproxy/config.hpp"

#include <charconv>

#include "network/hostcore/config.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"

namespace velto {

using nlohmann::json;

// The size stands here and in the header, so a new entry means changing both; with fewer than 64
// initialisers the rest would be empty strings. Entries are matched as suffixes, so "baidu.com"
// covers its subdomains too.
const std::array<std::string_view, 64> builtin_direct_domains = {
    "cn",
    "baidu.com",
    "bdstatic.com",
    "bdimg.com",
    "bcebos.com",
    "qq.com",
    "gtimg.com",
    "tencent.com",
    "qcloud.com",
    "myqcloud.com",
    "taobao.com",
    "tmall.com",
    "alipay.com",
    "alibaba.com",
    "aliyun.com",
    "alicdn.com",
    "jd.com",
    "360buyimg.com",
    "bilibili.com",
    "hdslb.com",
    "weibo.com",
    "sina.com",
    "sohu.com",
    "163.com",
    "126.com",
    "netease.com",
    "douyin.com",
    "bytedance.com",
    "toutiao.com",
    "pstatp.com",
    "zhihu.com",
    "zhimg.com",
    "xiaohongshu.com",
    "meituan.com",
    "dianping.com",
    "pinduoduo.com",
    "yangkeduo.com",
    "ctrip.com",
    "iqiyi.com",
    "youku.com",
    "kuaishou.com",
    "huawei.com",
    "huaweicloud.com",
    "xiaomi.com",
    "mi.com",
    "amap.com",
    "autonavi.com",
    "csdn.net",
    "cnblogs.com",
    "douban.com",
    "ifeng.com",
    "xinhuanet.com",
    "dingtalk.com",
    "gitee.com",
    "mgtv.com",
    "ximalaya.com",
    "kugou.com",
    "58.com",
    "zhipin.com",
    "vip.com",
    "suning.com",
    "sogou.com",
    "so.com",
    VELTO_SERVICE_DOMAIN,
};

std::string hp_doh_server() { return build_setting("VELTO_TEST_HP_DOH", VELTO_HP_DOH); }

namespace {

// The selector's default: the node the pick names, else the automatic group.
std::string selector_default(const std::vector<AirportNode>& nodes, std::string_view pick) {
  if (pick.empty() || pick == "auto") return "auto";
  // std::from_chars reads a minus sign but no plus, so one leading plus is taken off first: "+7"
  // is read as 7 and can give "n-7".
  std::string_view digits = pick.starts_with('+') ? pick.substr(1) : pick;
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The whole text has to be one number that fits 64 bits. "7x" stops before the end, "++7" still
  // holds a plus and an overflow sets ec; all three fall back to "auto".
  if (digits.empty() || digits.starts_with('+') || ec != std::errc() || end != digits.data() + digits.size())
    return "auto";
  // The default has to be a member of the selector, so the id must belong to a node that gets an
  // outbound. A pick whose node has left the list falls back to "auto".
  for (const auto& node : nodes)
    if (node.outbound.is_object() && node.id == id) return "n-" + std::to_string(id);
  return "auto";
}

std::vector<std::string> rule_domains(const HostProxySettings& settings, std::string_view out) {
  std::vector<std::string> domains;
  for (const auto& rule : settings.rules)
    if (rule.out == out) domains.push_back(rule.domain);
  return domains;
}

std::vector<std::string> builtin_list() { return {builtin_direct_domains.begin(), builtin_direct_domains.end()}; }

}  // namespace

json build_proxy_config(const std::vector<AirportNode>& nodes, std::uint16_t listen_port,
                        const CoreController& controller, const std::optional<std::string>& bind_interface,
                        const std::vector<std::string>& block_domains, const HostProxySettings& settings) {
  const std::string mode = normalize_mode(settings.mode);

  json outbounds = json::array();
  outbounds.push_back(
      put_bind_interface({{"type", "direct"}, {"tag", "direct"}, {"domain_resolver", "local"}}, bind_interface));
  DnsServerList node_servers;
  std::vector<std::string> names;
  FirstNodeOfEachId first_of_id;
  for (const auto& node : nodes) {
    // The object test comes first, so an entry without a usable outbound does not claim its id and
    // a later node with the same id can still be taken.
    if (!node.outbound.is_object() || !first_of_id.take(node.id)) continue;
    json out = node.outbound;
    const std::string tag = "n-" + std::to_string(node.id);
    out["tag"] = tag;
    // A detour names another outbound by tag, which this document need not contain.
    out.erase("detour");
    // Servers for a node's own resolver collect in node_servers, which is emptied into the DNS
    // section further down, so the loop has to finish before that. Without such a resolver the
    // node's address is looked up through "local".
    auto resolver = dns_server_entries(out, node_servers, bind_interface);
    out["domain_resolver"] = resolver.value_or("local");
    names.push_back(tag);
    outbounds.push_back(put_bind_interface(out, bind_interface));
    // The twin is the same node with its address resolved by "local" instead. Node 7 with its own
    // resolver gives "n-7" and "n-7-pub", without one just "n-7". Both names join the groups, so
    // the latency test can choose between the two ways of resolving.
    if (resolver) {
      names.push_back(tag + "-pub");
      outbounds.push_back(put_bind_interface(node_outbound_entry(out, "local"), bind_interface));
    }
  }
  first_of_id.report("proxy");
  outbounds.push_back({{"type", "urltest"},
                       {"tag", "auto"},
                       {"outbounds", json_array_of(names)},
                       {"url", core_check_url()},
                       {"interval", "5m"},
                       {"tolerance", 50},
                       {"interrupt_exist_connections", false}});
  std::vector<std::string> selectable{"auto"};
  selectable.insert(selectable.end(), names.begin(), names.end());
  // A change of pick cuts the connections still open through the old choice, while "auto" above
  // lets them finish when it moves to a faster node.
  outbounds.push_back({{"type", "selector"},
                       {"tag", "proxy"},
                       {"outbounds", json_array_of(selectable)},
                       {"default", selector_default(nodes, settings.pick)},
                       {"interrupt_exist_connections", true}});

  // Sniffing has to come first: it recovers the host name from the traffic, which the domain rules
  // below need when a connection arrives with a bare address.
  json rules = json::array();
  rules.push_back({{"action", "sniff"}});
  std::vector<std::string> blocked;
  for (const auto& d : block_domains)
    if (auto t = trim_space(d); !t.empty()) blocked.emplace_back(t);
  if (!blocked.empty()) rules.push_back({{"domain_suffix", json_array_of(blocked)}, {"action", "reject"}});
  // Standing before the mode rules, this keeps the local network direct even in Global mode, just
  // as the reject rule above holds in each mode.
  rules.push_back({{"ip_is_private", true}, {"outbound", "direct"}});
  rules.push_back({{"clash_mode", "Direct"}, {"outbound", "direct"}});
  rules.push_back({{"clash_mode", "Global"}, {"outbound", "proxy"}});
  if (auto direct = rule_domains(settings, "direct"); !direct.empty())
    rules.push_back({{"domain_suffix", json_array_of(direct)}, {"outbound", "direct"}});
  if (auto proxied = rule_domains(settings, "proxy"); !proxied.empty())
    rules.push_back({{"domain_suffix", json_array_of(proxied)}, {"outbound", "proxy"}});
  // The built-in list comes after the user's rules, so a user rule sending "zhihu.com" to the
  // proxy beats the built-in direct entry. What matches nothing goes to the route's final
  // outbound, "proxy".
  if (!settings.no_builtin) rules.push_back({{"domain_suffix", json_array_of(builtin_list())}, {"outbound", "direct"}});

  json servers = json::array({typed_udp_entry(bind_interface, "local", air_dns_server()),
                              typed_udp_entry(bind_interface, "local2", air_dns2_server())});
  for (auto& s : node_servers.take()) servers.push_back(std::move(s));

  json config = json::object();
  config["log"] = {{"level", "warn"}, {"timestamp", false}};
  config["dns"] = {{"servers", std::move(servers)}, {"strategy", "ipv4_only"}};
  config["inbounds"] =
      json::array({{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", listen_port}}});
  config["outbounds"] = std::move(outbounds);
  config["route"] = {{"rules", std::move(rules)}, {"final", "proxy"}, {"default_domain_resolver", "local"}};
  // The label given as default_mode has to be spelled like the clash_mode values in the rules, or
  // those rules would not match.
  config["experimental"] = {{"clash_api",
                             {{"external_controller", "127.0.0.1:" + std::to_string(controller.port)},
                              {"secret", controller.secret},
                              {"default_mode", clash_mode_label(mode)}}}};
  return config;
}

// Expects the document as build_proxy_config left it, with the sniff rule at index 0. A second
// call would add the inbound, the rules and the "remote" server again.
void add_tun_mode_config(json& config, const std::vector<std::string>& process_names,
                         const std::vector<std::string>& local_hosts, const HostProxySettings& settings, bool ipv6) {
  json address = ipv6 ? json::array({"198.18.0.1/30", "fdfe:dcba:9876::1/126"}) : json::array({"198.18.0.1/30"});
  // The excluded ranges (private, shared, link-local, multicast and broadcast) stay on the
  // system's own routes and do not enter the tunnel.
  config["inbounds"].push_back({{"type", "tun"},
                                {"tag", "tun"},
                                {"address", std::move(address)},
                                {"mtu", 9000},
                                {"auto_route", true},
                                {"strict_route", false},
                                {"stack", "mixed"},
                                {"route_exclude_address",
                                 {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "169.254.0.0/16",
                                  "224.0.0.0/4", "255.255.255.255/32", "fc00::/7", "fe80::/10", "ff00::/8"}}});

  auto& rules = config["route"]["rules"];
  // The two inserts give the order sniff, process names, DNS, then the rest. The named processes
  // go direct before the hijack rule can catch their lookups, and the hijack rule needs the
  // protocol that sniffing found.
  rules.insert(rules.begin() + 1, json{{"process_name", json_array_of(process_names)}, {"outbound", "direct"}});
  rules.insert(rules.begin() + 2, json{{"protocol", "dns"}, {"action", "hijack-dns"}});
  config["route"]["auto_detect_interface"] = true;
  config["route"]["find_process"] = true;

  // The user's direct domains and the built-in ones share one list here, so the proxied domains
  // have to be tested before it in the DNS rules; otherwise a built-in entry would override the
  // user's choice of "proxy".
  auto direct = rule_domains(settings, "direct");
  if (!settings.no_builtin) direct.insert(direct.end(), builtin_direct_domains.begin(), builtin_direct_domains.end());
  auto proxied = rule_domains(settings, "proxy");

  json dns_rules = json::array();
  // These hosts match by full name, not by suffix, and come before the mode rules, so they are
  // resolved locally in Global mode too.
  if (!local_hosts.empty()) dns_rules.push_back({{"domain", json_array_of(local_hosts)}, {"server", "local"}});
  dns_rules.push_back({{"clash_mode", "Direct"}, {"server", "local"}});
  dns_rules.push_back({{"clash_mode", "Global"}, {"server", "remote"}});
  if (!proxied.empty()) dns_rules.push_back({{"domain_suffix", json_array_of(proxied)}, {"server", "remote"}});
  if (!direct.empty()) dns_rules.push_back({{"domain_suffix", json_array_of(direct)}, {"server", "local"}});

  // Lookups sent to "remote" travel through the selected node. The server is an IPv4 literal, so
  // reaching it needs no lookup of its own.
  config["dns"]["servers"].push_back(
      {{"type", "https"}, {"tag", "remote"}, {"server", hp_doh_server()}, {"detour", "proxy"}});
  config["dns"]["rules"] = std::move(dns_rules);
  config["dns"]["final"] = "remote";
}

}  // namespace velto
