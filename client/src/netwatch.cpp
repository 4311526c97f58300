/*
 * Reads and updates per-VM outage records: finds a record, turns an outage code into user text,
 * decides whether a notice is still shown, and lets the page dismiss it. The record pointer points
 * into the map, so the registry's lock must stay held while it is used.
 */
#include "netwatch.hpp"

#include "app_state.hpp"

namespace velto {

OutageRecord* find_unstable_entry(std::map<std::string, OutageRecord, std::less<>>& by_vm, std::string_view id) {
  auto it = by_vm.find(id);
  return it == by_vm.end() ? nullptr : &it->second;
}

std::string_view outage_text(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
      {"gateway_unreachable", "虚拟机连不上网关"},
      {"exit_unreachable", "虚拟机连不上出口"},
      {"config_incomplete", "VPN 配置不完整"},
      {"singbox_failed", "虚拟机里的 VPN 程序出错"},
      {"route_reality", "主线路探测不通"},
      {"route_alt", "备用协议探测不通"},
      {"route_relay", "出口直连探测不通"},
      {"route_airport", "机场探测不通"},
      {"relay", "出口直连中转连不上"},
      {"gw_unreachable", "本机网络不通"},
      {"gw_timeout", "连网关超时"},
      {"gw_refused", "网关拒绝连接"},
      {"gw_reset", "到网关的连接被重置"},
      {"gw_dns", "网关域名解析失败"},
      {"gw_denied", "连接被本机安全软件拦截"},
      {"gw_proxy", "借道本机代理也连不上"},
      {"gw_other", "连不上网关"},
  };
  for (const auto& [known, text] : kTexts)
    if (known == code) return text;
  return "VPN 断开";
}

json shown_notice(const OutageRecord& record, Instant now) {
  if (!record.notice || record.dismissed) return nullptr;
  const UnstableNotice& n = *record.notice;
  // The cast drops fractions, so a notice aged 899.9 s counts as 899 and is still shown; at 900 s
  // it disappears.
  if (std::chrono::duration_cast<std::chrono::seconds>(now - n.at).count() > kNoticeShownSecs) return nullptr;
  json out{{"reason", n.reason}, {"count", n.count}, {"mins", n.mins}};
  if (!n.seg.empty()) out["seg"] = n.seg;
  if (!n.proxy.empty()) out["proxy"] = n.proxy;
  return out;
}

Task<void> net_watch_task(App&) { co_return; }

Result<json> dismiss_unstable_command(App& app, const CommandArgs& args) {
  auto id = args.text("id");
  auto& reg = app.state.unstable;
  std::lock_guard lk(reg.mu);
  // An id without a record changes nothing and still succeeds; a lookup does not create an entry.
  if (auto* rec = find_unstable_entry(reg.by_vm, id)) rec->dismissed = true;
  return json(nullptr);
}

}  // namespace velto
