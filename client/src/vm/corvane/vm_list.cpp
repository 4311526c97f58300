/*
 * Merges the saved state with live data from the hypervisor, guest agents, keychain and link
 * registries into one JSON reply. Each VM starts as an object of defaults; stored values, SSH, LAN
 * and host link data are laid over it, and the machine's run state then decides whether agent and
 * route values follow. If the manager tool is not found, the VMs go out with their defaults alone.
 * Image versions that differ from the stored ones are gathered during the loop and saved in one
 * update after it.
 */
#include "vm/corvane/vm_list.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "app/app_state.hpp"
#include "desktop/lantunnel.hpp"
#include "hostlink/hostcli.hpp"
#include "hostlink/hostx/host_keys.hpp"
#include "hostlink/hostx/scripts.hpp"
#include "hostlink/hostx/status.hpp"
#include "network/hostcore/registry.hpp"
#include "network/netwatch.hpp"
#include "service/api/device_reply.hpp"
#include "service/diag.hpp"
#include "service/keys.hpp"
#include "updates/autoupdate/image_store.hpp"
#include "util/files.hpp"
#include "util/manager_tool.hpp"
#include "util/net.hpp"
#include "util/state.hpp"
#include "util/text.hpp"
#include "vm/corvane/create.hpp"
#include "vm/corvane/device.hpp"
#include "vm/corvane/guest_props.hpp"
#include "vm/corvane/prepare.hpp"
#include "vm/corvane/vm_ops.hpp"

namespace velto {

namespace {

// Digits are joined across whatever stands between them, so "10-rc2" counts as 102 and "beta" as
// 0.
std::uint32_t version_piece(std::string_view piece) {
  std::string digits;
  for (char c : piece)
    if (c >= '0' && c <= '9') digits += c;
  return std::uint32_t(parse_unsigned(digits, UINT32_MAX).value_or(0));
}

// Stored texts that do not parse as a route kind are dropped; the rest keep their order.
std::vector<std::string> known_routes(const std::vector<std::string>& texts) {
  std::vector<std::string> kinds;
  for (const auto& text : texts)
    if (auto kind = parse_route_kind(text)) kinds.push_back(std::move(*kind));
  return kinds;
}

// A stored preference that no longer parses reads as no pin, the same as an empty one.
std::string pinned_route(const VmEntry& vm) { return parse_route_kind(vm.route_pref).value_or(""); }

// Holds every top-level key of a VM's object, so later steps only overwrite and the page finds the
// same keys in each run state. A new field needs its default here too, because this object is the
// whole answer for a VM when the tool is not found. "missing" stays for a machine that is in
// neither hypervisor list.
json vm_defaults(const VmEntry& vm) {
  return {{"id", vm.id},
          {"name", vm.name},
          {"state", "missing"},
          {"vpn", ""},
          {"exit_ip", ""},
          {"exit_country", ""},
          {"exit_city", ""},
          {"assigned_ip", ""},
          {"last_error", ""},
          {"last_error_text", ""},
          {"last_error_text_i18n", {{"text", ""}}},
          {"hostname", ""},
          {"share_dir", ""},
          {"share_custom", false},
          {"image_version", ""},
          {"has_data_disk", false},
          {"device_id", vm.device_id},
          {"ssh_cmd", ""},
          {"ssh_pass", ""},
          {"lan", json::array()},
          {"hostx",
           {{"enabled", false},
            {"dir", ""},
            {"cmd", ""},
            {"cli", json::array()},
            {"status", ""},
            {"why", ""},
            {"port", 0},
            {"mount", ""},
            {"active", 0}}},
          {"routes", json::array()},
          {"route", ""},
          {"route_pin", ""},
          {"route_ok", nullptr},
          {"route_ms", nullptr},
          {"route_node", ""},
          {"unstable", nullptr},
          {"airport_gone", false}};
}

// "assigned_ip" takes the stored exit address, while "exit_ip" is left for what a running agent
// reports, so the two can differ in one reply.
void fill_stored(json& out, const VmEntry& vm) {
  out["exit_country"] = vm.exit_country;
  out["exit_city"] = vm.exit_city;
  out["assigned_ip"] = vm.exit_ip;
  out["share_dir"] = vm.share_dir;
  // An empty folder is not custom; a set one is custom only when it lies outside the shared base
  // folder.
  out["share_custom"] = !vm.share_dir.empty() && !path_within(vm.share_dir, share_base_dir());
  out["image_version"] = vm.image_version;
  out["has_data_disk"] = !vm.data_disk.empty();
}

// The SSH command and password, for an image new enough to take the password and a
// device credential in the keychain. The command accepts only the host key the link
// pinned for the VM. The keychain is read on the blocking pool.
Task<void> fill_ssh(json& out, const VmEntry& vm, std::string_view email) {
  auto version = trim_space(vm.image_version);
  // Pieces compare as numbers: "2026.9.30" is older than "2026.10.25" because 9 < 10, though as
  // plain text it would sort later. Returning here leaves both SSH fields empty.
  if (vm.ssh_port == 0 || version.empty() || compare_image_versions(version, kSshImageVersion) < 0) co_return;
  // The entry name is built before the hand-over and owned by the lambda, so the pool thread holds
  // no reference to the VM.
  auto credential = co_await on_blocking([entry = credential_entry(email, vm.id)] { return cred_get(entry); });
  // A missing entry or one that is not a version 4 UUID yields no password, and then no command
  // either.
  if (!credential || !is_uuid_v4(*credential)) co_return;
  out["ssh_pass"] = derive_vm_password(*credential);
  // The known-hosts path is quoted because the command is one line of shell text and the path may
  // hold spaces.
  out["ssh_cmd"] = "ssh -p " + std::to_string(vm.ssh_port) +
                   " -o UserKnownHostsFile=" + shell_quote(utf8_lossy(link_known_hosts_path().string())) +
                   " -o StrictHostKeyChecking=yes -o LogLevel=ERROR vmuser@127.0.0.1";
}

json lan_json(const VmEntry& vm) {
  json list = json::array();
  for (const auto& service : vm.lan) {
    // A disabled service keeps "off" without a look at the status table.
    LanState shown{"off", PageText()};
    if (service.enabled) {
      // The entry is copied out under the lock, which ends with this block, before the JSON is
      // built. An enabled service with no entry yet shows as "waiting".
      auto locked = lock_lan_status();
      auto it = locked->find(lan_status_key(vm.id, service.id));
      shown = it != locked->end() ? it->second : LanState{"waiting", lan_waiting_text()};
    }
    list.push_back({{"id", service.id},
                    {"name", service.name},
                    {"target", format_host_port(service.host, service.port)},
                    {"vm_port", service.vm_port},
                    {"enabled", service.enabled},
                    {"status", std::move(shown.status)},
                    {"why", shown.why.text},
                    {"why_i18n", page_text_json(shown.why)}});
  }
  return list;
}

// A disabled link reports "off" whatever the registry holds; an enabled one without a status
// counts as still connecting. The active count is read from the link's shared counter, or is 0
// when there is none.
json hostx_json(const VmEntry& vm, const std::vector<std::string>& cli) {
  HostxStatus link{.state = "off"};
  if (vm.hostx.enabled)
    link = hostx_status(vm.id).value_or(
        HostxStatus{.state = "waiting", .text = page_text("be.hx.connecting", "正在连接虚拟机")});
  return {{"enabled", vm.hostx.enabled},
          {"dir", vm.hostx.dir},
          {"cmd", vm.hostx.cmd},
          {"cli", cli},
          {"status", link.state},
          {"why", link.text.text},
          {"why_i18n", page_text_json(link.text)},
          {"port", link.port},
          {"mount", link.mount},
          {"active", link.active ? link.active->load() : 0u}};
}

// The core's routes while it is alive, else the routes stored for the VM.
Task<void> fill_routes(App& app, json& out, const VmEntry& vm) {
  auto core = co_await get_core_status(app.state.cores, vm.id);
  // A core with a recorded failure is treated like no core: the stored routes are listed and the
  // current route, its result and its delay keep their defaults.
  if (core && !core->failure) {
    out["routes"] = core->kinds;
    out["route"] = core->route;
    // Null means no result yet, which the page can tell from a false one.
    out["route_ok"] = core->route_ok ? json(*core->route_ok) : json(nullptr);
    out["route_ms"] = core->route_ms ? json(*core->route_ms) : json(nullptr);
    out["route_node"] = core->route_node.value_or("");
  } else {
    out["routes"] = known_routes(vm.core_routes);
  }
}

json unstable_json(App& app, std::string_view id) {
  auto& reg = app.state.unstable;
  // The record points into the guarded map, so the notice is built before the lock is released.
  std::lock_guard lk(reg.mu);
  auto* record = find_unstable_entry(reg.by_vm, id);
  return record ? json(shown_notice(*record, project_now())) : json(nullptr);
}

bool airport_gone(App& app, std::string_view id) {
  auto& gone = app.state.stale_airport;
  std::lock_guard lk(gone.mu);
  return gone.vms.contains(id);
}

// The registered machines; a failed run lists none.
Task<std::vector<std::string>> registered_or_none(std::string tool) {
  co_return (co_await registered_machines(std::move(tool))).value_or(std::vector<std::string>{});
}

// A failed run counts as nothing running, so registered machines show as powered off in that
// reply.
Task<std::vector<std::string>> running_machines(std::string tool) {
  co_return (co_await list_machines(std::move(tool))).value_or(std::vector<std::string>{});
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// A reported version held back until the loop ends, so that several changes cost one save.
struct NotedVersion {
  std::string id;
  std::string version;
};

// What a running VM's agent says, with its routes and warnings; the image version
// it reports when that differs from the stored one.
Task<std::optional<NotedVersion>> fill_running(App& app, json& out, const std::string& tool, const VmEntry& vm) {
  auto props = co_await enumerate_status_props(tool, vm.machine);
  auto last_error = status_value(props, prop::kLastError);
  out["vpn"] = status_value(props, prop::kVpn);
  out["exit_ip"] = status_value(props, prop::kExitIp);
  // The text is made from the raw error first, because the raw value is moved into the reply
  // below.
  const auto why = vpn_error_text(last_error);
  out["last_error_text"] = why.text;
  out["last_error_text_i18n"] = page_text_json(why);
  out["last_error"] = std::move(last_error);
  out["hostname"] = status_value(props, prop::kHostname);
  co_await fill_routes(app, out, vm);
  out["unstable"] = unstable_json(app, vm.id);
  out["airport_gone"] = airport_gone(app, vm.id);
  auto reported = version_core(status_value(props, prop::kImageVersion));
  // An empty report never replaces the stored version, and an equal one needs no save.
  if (reported.empty() || reported == vm.image_version) co_return std::nullopt;
  out["image_version"] = reported;
  co_return NotedVersion{vm.id, std::move(reported)};
}

// VMs are looked up again by id in the state being updated, so one deleted during the listing is
// skipped. The outcome of the save is dropped: while the stored version stays old, the next
// listing notes the difference again.
void write_back_versions(const std::vector<NotedVersion>& noted) {
  if (noted.empty()) return;
  (void)update_state([&](State& state) {
    for (const auto& [id, version] : noted)
      if (VmEntry* vm = find_vm(state.vms, id)) vm->image_version = version;
  });
}

}  // namespace

int compare_image_versions(std::string_view a, std::string_view b) {
  auto pieces = [](std::string_view text) {
    std::vector<std::uint32_t> out;
    for (std::size_t start = 0;;) {
      auto dot = text.find('.', start);
      // For the last piece the length is computed from npos, which substr cuts to the rest of the
      // text. An empty text gives one piece, 0.
      out.push_back(version_piece(text.substr(start, dot - start)));
      if (dot == std::string_view::npos) return out;
      start = dot + 1;
    }
  };
  auto pa = pieces(a), pb = pieces(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    // The shorter version is padded with zeros, so "2026.10" equals "2026.10.0" and is below
    // "2026.10.1".
    auto x = i < pa.size() ? pa[i] : 0u, y = i < pb.size() ? pb[i] : 0u;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

Task<Result<json>> list_vms_command(App& app, const CommandArgs&) {
  using namespace asio::experimental::awaitable_operators;
  // One copy serves the whole call; changes saved during the awaits below appear in the next
  // listing.
  auto state = load_state();
  json vms = json::array();
  int running = 0;
  auto tool = find_manager_tool();
  if (!tool) {
    for (const auto& vm : state.vms) vms.push_back(vm_defaults(vm));
  } else {
    // Both lists are fetched at the same time, and neither fails the command, since each wrapper
    // turns an error into an empty list.
    auto [up, registered] = co_await (running_machines(*tool) && registered_or_none(*tool));
    auto cli = host_command_names();
    std::vector<NotedVersion> noted;
    for (const auto& vm : state.vms) {
      json out = vm_defaults(vm);
      fill_stored(out, vm);
      co_await fill_ssh(out, vm, state.email);
      out["lan"] = lan_json(vm);
      out["hostx"] = hostx_json(vm, cli);
      // Running is tested first, because a running machine is also a registered one.
      if (contains(up, vm.machine)) {
        out["state"] = "running";
        out["route_pin"] = pinned_route(vm);
        // Counts running VMs of the saved state only, not other machines on the same hypervisor.
        ++running;
        if (auto version = co_await fill_running(app, out, *tool, vm)) noted.push_back(std::move(*version));
      } else if (contains(registered, vm.machine)) {
        out["state"] = "poweroff";
        out["routes"] = known_routes(vm.core_routes);
        out["route_pin"] = pinned_route(vm);
      }
      vms.push_back(std::move(out));
    }
    write_back_versions(noted);
    // A selection that names no stored VM falls back to the first VM, or to none, in this reply
    // alone; it is not saved.
    if (!state.selected.empty() && !find_vm(state.vms, state.selected))
      state.selected = state.vms.empty() ? std::string() : state.vms.front().id;
  }
  co_return json{{"vms", std::move(vms)},
                 {"selected", state.selected},
                 {"running", running},
                 {"max_running", kMaxRunningVms},
                 {"corvane_found", tool.has_value()},
                 {"template_ready", state.template_ready},
                 {"image_version", state.image_version}};
}

}  // namespace velto
