#include "netwatch.hpp"

#include "app_state.hpp"

namespace velto {

OutageRecord* find_unstable_entry(std::map<std::string, OutageRecord, std::less<>>& by_vm, std::string_view id) {
  auto it = by_vm.find(id);
  return it == by_vm.end() ? nullptr : &it->second;
}

Task<void> net_watch_task(App&) { co_return; }

Result<json> dismiss_unstable_command(App& app, const CommandArgs& args) {
  auto id = args.text("id");
  auto& reg = app.state.unstable;
  std::lock_guard lk(reg.mu);
  if (auto* rec = find_unstable_entry(reg.by_vm, id)) rec->dismissed = true;
  return json(nullptr);
}

}  // namespace velto
