/*
 * Turns the service's node list into AirportNode values and their resolvers into DNS server
 * objects for a core configuration. The two halves meet in a private member of each outbound:
 * parse_airport_nodes stores the node's resolver list there, and dns_server_entries takes it out
 * again, adds the server to a DnsServerList and returns the tag that node_outbound_entry puts into
 * the twin. That extraction has to happen before the outbound goes into a configuration.
 * FirstNodeOfEachId works beside this as a filter: take for each id, then report once.
 */
#include "network/hostcore/pieces.hpp"

#include <boost/asio/ip/address_v6.hpp>
#include <utility>

#include "util/json_strict.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velto {

using nlohmann::json;

namespace {

constexpr std::string_view kDnsMember = "_velto_dns";

// How many repeated node ids the warning names.
constexpr std::size_t kRepeatsNamed = 10;

// The members of a node in the order of its array form.
constexpr std::string_view kNodeKeys[] = {"id", "name", "region", "outbound", "dns"};

bool read_text(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// May leave some texts in `out` when a later item is no string; read_node then drops the whole
// node, so the partial list is not used.
bool read_texts(const json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  for (const auto& item : v) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

// Reads one member by its position in kNodeKeys; false when its value has the wrong type.
bool read_member(std::size_t which, const json& v, AirportNode& node) {
  switch (which) {
    case 0: {
      auto id = json_signed(v);
      if (!id) return false;
      node.id = *id;
      return true;
    }
    case 1:
      return read_text(v, node.name);
    case 2:
      return read_text(v, node.region);
    case 3:
      // Any JSON type is accepted here; parse_airport_nodes drops the node when this is not an
      // object.
      node.outbound = v;
      return true;
    default:
      return read_texts(v, node.dns);
  }
}

// The array form needs exactly five items, while the object form may leave members out. Example:
// an object with only "id" and "outbound" is kept with empty name, region and dns, but one without
// "outbound" is refused by the test on has[3].
std::optional<AirportNode> read_node(const json& v) {
  AirportNode node;
  bool has[5] = {};
  if (v.is_array()) {
    if (v.size() != 5) return std::nullopt;
    for (std::size_t i = 0; i < 5; ++i) {
      if (!read_member(i, v[i], node)) return std::nullopt;
      has[i] = true;
    }
  } else if (v.is_object()) {
    for (std::size_t i = 0; i < 5; ++i) {
      auto it = v.find(kNodeKeys[i]);
      if (it == v.end()) continue;
      if (!read_member(i, *it, node)) return std::nullopt;
      has[i] = true;
    }
  } else {
    return std::nullopt;
  }
  if (!has[0] || !has[3]) return std::nullopt;
  return node;
}

struct ResolverAddress {
  std::string address;  // dotted IPv4, or IPv6 in its shortest form without brackets
  std::uint16_t port = 0;
};

// A literal socket address: "a.b.c.d:port" or "[v6]:port"; host names are refused.
std::optional<ResolverAddress> parse_socket_address(std::string_view text) {
  // The last colon splits off the port, since an IPv6 address has colons of its own:
  // "[2001:db8::1]:853" gives host "[2001:db8::1]" and port "853".
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  // Only one to five digits get through, so signs and spaces are refused before the number is
  // parsed.
  if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  auto port = parse_unsigned(port_text, 65535);
  if (!port) return std::nullopt;
  if (is_dotted_ipv4(host)) return ResolverAddress{std::string(host), std::uint16_t(*port)};
  // Three characters are the least that leave something between the brackets. A bare IPv6 address
  // without them is refused.
  if (host.size() < 3 || host.front() != '[' || host.back() != ']') return std::nullopt;
  boost::system::error_code ec;
  auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
  // An address with a zone, such as "fe80::1%1", is refused.
  if (ec || v6.scope_id() != 0) return std::nullopt;
  // Printing the parsed address gives different spellings of one address the same text, and so the
  // same server tag later on.
  return ResolverAddress{v6.to_string(), std::uint16_t(*port)};
}

struct Resolver {
  std::string scheme;
  ResolverAddress at;
};

std::optional<Resolver> parse_resolver(const json& item) {
  if (!item.is_string()) return std::nullopt;
  std::string_view text = trim_space(item.get_ref<const std::string&>());
  // Requiring the separator at position 3 fixes the scheme at three characters, which is why the
  // address can be cut off at position 6.
  if (text.find("://") != 3) return std::nullopt;
  std::string_view scheme = text.substr(0, 3);
  if (scheme != "udp" && scheme != "tcp" && scheme != "tls") return std::nullopt;
  auto at = parse_socket_address(text.substr(6));
  if (!at) return std::nullopt;
  return Resolver{std::string(scheme), std::move(*at)};
}

}  // namespace

std::vector<AirportNode> parse_airport_nodes(const json& reply) {
  std::vector<AirportNode> out;
  if (!reply.is_object()) return out;
  auto nodes = reply.find("nodes");
  if (nodes == reply.end() || !nodes->is_array()) return out;
  for (const auto& item : *nodes) {
    auto node = read_node(item);
    if (!node || !node->outbound.is_object()) continue;
    // Must come after the object test above, because indexing by key throws on a JSON value such
    // as a string or an array.
    if (!node->dns.empty()) node->outbound[kDnsMember] = json_array_of(node->dns);
    out.push_back(std::move(*node));
  }
  return out;
}

// The flag in the map makes each repeated id count once, while every later node counts as left
// out. Offering 7, 7, 7 returns true, false, false and ends with one repeated id and two nodes
// left out.
bool FirstNodeOfEachId::take(std::int64_t id) {
  auto [it, fresh] = seen_.try_emplace(id, false);
  if (fresh) return true;
  if (!it->second) {
    it->second = true;
    if (repeated_.size() < kRepeatsNamed) repeated_.push_back(id);
    ++repeated_ids_;
  }
  ++left_out_;
  return false;
}

void FirstNodeOfEachId::report(std::string_view log_tag) const {
  if (left_out_ == 0) return;
  std::string ids;
  for (auto id : repeated_) ids += (ids.empty() ? "" : "、") + std::to_string(id);
  // Only when more ids were repeated than are named: with twelve, ten are listed and the total 12
  // follows.
  if (repeated_ids_ > repeated_.size()) ids += " 等 " + std::to_string(repeated_ids_) + " 个";
  app_log(
      "WARN", log_tag,
      "服务给的节点里 id 有重复（" + ids + "）：同一 id 只用第一个节点，其余 " + std::to_string(left_out_) + " 个不用");
}

DnsServerList::DnsServerList(json servers) {
  if (!servers.is_array()) return;
  for (auto& server : servers) push_back(std::move(server));
}

// An object without a text tag is still stored but cannot be found by contains. The tag is copied
// before the object is moved away.
void DnsServerList::push_back(json server) {
  if (server.is_object())
    if (auto t = server.find("tag"); t != server.end() && t->is_string()) tags_.insert(t->get<std::string>());
  servers_.push_back(std::move(server));
}

json DnsServerList::take() {
  // The index has to go with the array; otherwise contains would still report servers that were
  // handed out.
  tags_.clear();
  return std::exchange(servers_, json::array());
}

std::optional<std::string> dns_server_entries(json& outbound, DnsServerList& servers,
                                              const std::optional<std::string>& bind_interface) {
  if (!outbound.is_object()) return std::nullopt;
  auto it = outbound.find(kDnsMember);
  if (it == outbound.end()) return std::nullopt;
  json list = std::move(*it);
  // Removed before anything is checked, so that no return below leaves this private member in the
  // outbound.
  outbound.erase(it);
  if (!list.is_array()) return std::nullopt;

  std::optional<Resolver> chosen;
  // The first entry that parses wins; entries in another form are skipped without a message.
  for (const auto& item : list)
    if ((chosen = parse_resolver(item))) break;
  if (!chosen) return std::nullopt;

  std::string tag = "air-pdns-" + replace_char(replace_char(chosen->at.address, '.', "-"), ':', "-");
  // The tag holds neither scheme nor port, so nodes naming the same address share the server that
  // was added first.
  if (servers.contains(tag)) return tag;

  json server = {
      {"type", chosen->scheme}, {"tag", tag}, {"server", chosen->at.address}, {"server_port", chosen->at.port}};
  // The resolvers nodes name are public ones with certificates for their addresses;
  // one that fails verification only costs that node's own variant.
  if (chosen->scheme == "tls") server["tls"] = {{"enabled", true}};
  servers.push_back(put_bind_interface(std::move(server), bind_interface));
  return tag;
}

json node_outbound_entry(const json& outbound, std::string_view resolver_tag) {
  json twin = outbound;
  auto tag = outbound.find("tag");
  std::string base = tag != outbound.end() && tag->is_string() ? tag->get<std::string>() : std::string();
  // look_up_node in registry.cpp cuts this suffix off to find the node again, so the two must stay
  // alike.
  twin["tag"] = base + "-pub";
  twin["domain_resolver"] = resolver_tag;
  return twin;
}

json typed_udp_entry(const std::optional<std::string>& bind_interface, std::string_view tag, std::string_view server) {
  return put_bind_interface({{"type", "udp"}, {"tag", tag}, {"server", server}}, bind_interface);
}

json put_bind_interface(json object, const std::optional<std::string>& bind_interface) {
  if (bind_interface) object["bind_interface"] = *bind_interface;
  return object;
}

std::string clash_mode_label(std::string_view mode) {
  if (mode == "global") return "Global";
  if (mode == "direct") return "Direct";
  return "Rule";
}

json json_array_of(const std::vector<std::string>& texts) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  json out = json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

Result<tcp::acceptor> bind_any_loopback_port() { return listen_on_free_port(); }

}  // namespace velto
