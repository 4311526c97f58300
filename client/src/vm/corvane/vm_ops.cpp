/*
 * Drives the hypervisor's command-line tool for the steps of a VM's life and reads its text
 * output. Coroutines fetch that text and hand it to the pure readers, which can also be used on
 * text a caller already has. The data disk functions share one slot, port 1 device 0 of the VM's
 * storage controller, so a change of slot must reach all of them. The two removal functions accept
 * a target that is already gone as success. Display zoom and default names are worked out from
 * saved state without the tool.
 */
#include "vm/corvane/vm_ops.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "updates/autoupdate/image_store.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/manager_tool.hpp"
#include "util/page_text.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

// A path as the tool takes it: text, invalid UTF-8 replaced.
std::string path_text(const fs::path& p) { return utf8_lossy(p.string()); }

// A zoom outside the known steps becomes 100, so callers get only values the list offers.
std::uint16_t zoom_or_default(std::uint16_t zoom) {
  return std::ranges::find(kZoomSteps, zoom) != kZoomSteps.end() ? zoom : 100;
}

}  // namespace

PageText no_corvane_text() { return page_text("be.vm.no_corvane", "未检测到 Corvane"); }

PageText vm_missing_text() { return page_text("be.vm.missing", "这台虚拟机在 Corvane 里已不存在，可以删除后重新创建"); }

PageText run_limit_text(int n) { return page_text("be.vm.run_limit", "最多同时运行 {n} 台", {{"n", n}}); }

// The "=" must follow the key at once, so "cpus" does not match a longer key that begins with it.
// "memory=4096" read with "memory" gives 4096.
std::optional<std::uint32_t> read_vm_number(std::string_view info, std::string_view key) {
  for (auto line : split_lines(info)) {
    if (!line.starts_with(key) || line.substr(key.size(), 1) != "=") continue;
    // A value that is no number or exceeds 32 bits does not end the search; a later line with the
    // same key can still answer.
    if (auto n = parse_unsigned(trim_space(line.substr(key.size() + 1)), UINT32_MAX)) return std::uint32_t(*n);
  }
  return std::nullopt;
}

// The number that ends each key is ignored, and names come in the order of the listing.
std::vector<std::string> read_shared_folder_names(std::string_view info) {
  std::vector<std::string> names;
  for (auto line : split_lines(info)) {
    if (!line.starts_with("SharedFolderNameMachineMapping")) continue;
    auto eq = line.find('=');
    if (eq != std::string_view::npos) names.emplace_back(unquote(line.substr(eq + 1)));
  }
  return names;
}

std::optional<std::string> nat_rule(std::string_view info, std::string_view name) {
  for (auto line : split_lines(info)) {
    if (!line.starts_with("Forwarding(")) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto rule = unquote(line.substr(eq + 1));
    if (rule.substr(0, rule.find(',')) == name) return std::string(rule);
  }
  return std::nullopt;
}

bool has_nat_rule(std::string_view info, std::string_view name) { return nat_rule(info, name).has_value(); }

// An empty value comes back as an empty string; only an absent key gives nullopt.
std::optional<std::string> read_vm_text(std::string_view info, std::string_view key) {
  for (auto line : split_lines(info))
    if (line.starts_with(key) && line.substr(key.size(), 1) == "=")
      return std::string(unquote(line.substr(key.size() + 1)));
  return std::nullopt;
}

// Nullopt means the tool failed, while an empty map means that it listed no pairs.
Task<std::optional<ExtraData>> enumerate_extra_data(std::string tool, std::string target) {
  auto out = co_await run_manager_tool(std::move(tool), {"getextradata", std::move(target), "enumerate"});
  if (!out) co_return std::nullopt;
  co_return read_extra_data(*out);
}

ExtraData read_extra_data(std::string_view list) {
  constexpr std::string_view kKey = "Key: ", kValue = ", Value: ";
  std::map<std::string, std::string, std::less<>> pairs;
  for (auto line : split_lines(list)) {
    if (!line.starts_with(kKey)) continue;
    // The search starts after the key prefix and takes the first separator, so a value may itself
    // contain ", Value: ".
    auto at = line.find(kValue, kKey.size());
    if (at == std::string_view::npos) continue;
    // If a key is listed twice, the later value wins.
    pairs.insert_or_assign(std::string(line.substr(kKey.size(), at - kKey.size())),
                           std::string(line.substr(at + kValue.size())));
  }
  return pairs;
}

// Works in two steps, since name and path stand on separate lines that share a number.
// SharedFolderNameMachineMapping2="work" gives the ending 2, and the path is then read from
// SharedFolderPathMachineMapping2.
std::optional<std::string> shared_folder_host_path(std::string_view info, std::string_view name) {
  constexpr std::string_view kName = "SharedFolderNameMachineMapping";
  auto lines = split_lines(info);
  for (auto line : lines) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = line.substr(0, eq);
    if (!key.starts_with(kName) || unquote(line.substr(eq + 1)) != name) continue;
    // The "=" belongs to the search text, so that mapping 1 does not pick up the path of mapping
    // 10.
    auto path_key = "SharedFolderPathMachineMapping" + std::string(key.substr(kName.size())) + "=";
    for (auto other : lines)
      if (other.starts_with(path_key)) {
        std::string path(unquote(other.substr(path_key.size())));
        // Turns each doubled backslash into one. Going on at the next position steps over the one
        // just kept, so four in a row become two.
        for (auto at = path.find("\\\\"); at != std::string::npos; at = path.find("\\\\", at + 1)) path.erase(at, 1);
        return path;
      }
    // A matching name without a path line ends the search; later mappings are not tried.
    return std::nullopt;
  }
  return std::nullopt;
}

// The key is quoted as a whole, as in "SATA-1-0"= for a controller named SATA. An empty value and
// "none" both mean that no disk is attached.
std::optional<std::string> read_data_slot(std::string_view info, std::string_view controller) {
  auto key = "\"" + std::string(controller) + "-1-0\"=";
  for (auto line : split_lines(info)) {
    if (!line.starts_with(key)) continue;
    auto value = unquote(line.substr(key.size()));
    if (value.empty() || value == "none") return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

bool listed_in_vms(std::string_view list, std::string_view vm) {
  // The closing quote makes the match exact: "vm1" does not match a line for "vm10".
  auto quoted = "\"" + std::string(vm) + "\"";
  return std::ranges::any_of(split_lines(list), [&](std::string_view line) { return line.starts_with(quoted); });
}

// Nullopt covers both a failed query and a listing without the number, so a caller cannot tell
// them apart.
Task<std::optional<std::uint32_t>> vm_cpus(std::string tool, std::string vm) {
  auto info = co_await machine_info(std::move(tool), std::move(vm));
  if (!info) co_return std::nullopt;
  co_return read_vm_number(*info, "cpus");
}

Task<std::optional<std::uint32_t>> vm_memory_mb(std::string tool, std::string vm) {
  auto info = co_await machine_info(std::move(tool), std::move(vm));
  if (!info) co_return std::nullopt;
  co_return read_vm_number(*info, "memory");
}

Task<Result<std::vector<std::string>>> get_shared_folder(std::string tool, std::string vm) {
  auto info = co_await machine_info(std::move(tool), std::move(vm));
  if (!info) co_return fail(std::move(info.error()));
  co_return read_shared_folder_names(*info);
}

Task<Status> add_shared_folder(std::string tool, std::string vm, std::string name, std::string host_path,
                               std::string mount_point) {
  return run_manager_tool_for_effect(
      std::move(tool), {"sharedfolder", "add", std::move(vm), "--name", std::move(name), "--hostpath",
                        std::move(host_path), "--automount", "--auto-mount-point", std::move(mount_point)});
}

// A failed listing is an error rather than false, so that a tool failure is not taken for a
// deleted machine.
Task<Result<bool>> vm_exists(std::string tool, std::string vm) {
  auto list = co_await run_manager_tool(std::move(tool), {"list", "vms"});
  if (!list) co_return fail(std::move(list.error()));
  co_return listed_in_vms(*list, vm);
}

Task<Result<std::vector<std::string>>> registered_machines(std::string tool) {
  auto out = co_await run_manager_tool(std::move(tool), {"list", "vms"});
  if (!out) co_return fail(std::move(out.error()));
  std::vector<std::string> names;
  // Lines without a quoted name are skipped.
  for (auto line : split_lines(*out))
    if (auto name = quoted_field(line)) names.push_back(std::move(*name));
  co_return names;
}

Task<Status> clone_template(std::string tool, std::string source, std::string name) {
  std::vector<Arg> args = {"clonevm", std::move(source), "--name", std::move(name), "--register", "--mode", "machine"};
  // Without a folder for VMs the option is left out, and the tool picks the place itself.
  if (auto base = vms_dir()) {
    args.emplace_back("--basefolder");
    args.emplace_back(path_text(*base));
  }
  return run_manager_tool_for_effect(std::move(tool), std::move(args));
}

// Depends on the VM's id alone, so the path stays the same when another machine takes the old
// one's place.
fs::path data_disk_path(std::string_view id) { return data_dir() / "disks" / (std::string(id) + "-data.vdi"); }

Task<Status> create_data_disk(std::string tool, fs::path file, std::uint32_t size_mib) {
  // The folder must exist before the tool creates the file in it; if it cannot be made, the tool
  // is not run.
  if (auto made = co_await ensure_dir_async(file.parent_path()); !made) co_return made;
  co_return co_await run_manager_tool_for_effect(
      std::move(tool), {"createmedium", "disk", "--filename", path_text(file), "--size", std::to_string(size_mib),
                        "--variant", "Standard"});
}

Task<Status> attach_data_disk(std::string tool, std::string vm, fs::path file) {
  auto controller = co_await storage_controller_name(tool, vm);
  if (!controller) co_return fail(std::move(controller.error()));
  // Ports count from 0, so the controller needs two of them before port 1 can take the disk. A
  // failure here returns before anything is attached.
  if (auto ports =
          co_await run_manager_tool_for_effect(tool, {"storagectl", vm, "--name", *controller, "--portcount", "2"});
      !ports)
    co_return ports;
  co_return co_await run_manager_tool_for_effect(
      std::move(tool), {"storageattach", std::move(vm), "--storagectl", *controller, "--port", "1", "--device", "0",
                        "--type", "hdd", "--medium", path_text(file), "--mtype", "writethrough"});
}

// Empties the slot that attach_data_disk fills. The disk is not named in the call; deleting it is
// the work of close_medium.
Task<Status> detach_medium(std::string tool, std::string vm) {
  auto controller = co_await storage_controller_name(tool, vm);
  if (!controller) co_return fail(std::move(controller.error()));
  co_return co_await run_manager_tool_for_effect(
      std::move(tool), {"storageattach", std::move(vm), "--storagectl", *controller, "--port", "1", "--device", "0",
                        "--medium", "none"});
}

// Has three outcomes: an error when the VM cannot be queried, an empty optional for a free slot,
// or the attached disk as the listing names it.
Task<Result<std::optional<std::string>>> attached_medium(std::string tool, std::string vm) {
  auto controller = co_await storage_controller_name(tool, vm);
  if (!controller) co_return fail(std::move(controller.error()));
  auto info = co_await machine_info(std::move(tool), std::move(vm));
  if (!info) co_return fail(std::move(info.error()));
  co_return read_data_slot(*info, *controller);
}

Task<Status> take_snapshot(std::string tool, std::string vm, std::string name) {
  return run_manager_tool_for_effect(std::move(tool), {"snapshot", std::move(vm), "take", std::move(name)});
}

// Makes up to five attempts with 3 seconds before each repeat, so at most 12 seconds are spent
// waiting. If all fail, the last error is returned.
Task<Status> unregister_vm(std::string tool, std::string vm) {
  constexpr int kAttempts = 5;
  Error last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) {
      co_await sleep_for(3s);
      // A run that reported failure may still have removed the machine, so a repeat first looks
      // whether it is listed. Only a listing that succeeds counts as proof; if it fails, the
      // removal is tried again.
      if (auto exists = co_await vm_exists(tool, vm); exists && !*exists) co_return Status{};
    }
    auto run = co_await run_manager_tool_for_effect(tool, {"unregistervm", vm, "--delete"});
    if (run) co_return run;
    last = std::move(run.error());
  }
  co_return fail(std::move(last));
}

// When the tool refuses, for example because it does not know the disk, the file itself decides:
// if it is gone the work is done, else it is deleted directly.
Task<Status> close_medium(std::string tool, fs::path file) {
  if (co_await run_manager_tool_for_effect(std::move(tool), {"closemedium", "disk", path_text(file), "--delete"}))
    co_return Status{};
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) co_return Status{};
  std::error_code ec;
  // Remove returns false without an error when the file vanished after the check above, and that
  // counts as success.
  if (!fs::remove(file, ec) && ec) co_return fail(Error::io(ec));
  co_return Status{};
}

// Each zoom is checked by itself, so one bad value does not reset the other.
DisplayPrefs make_display_prefs(std::uint16_t vm_zoom, std::uint16_t fusion_zoom) {
  return {zoom_or_default(vm_zoom), zoom_or_default(fusion_zoom)};
}

// The ordered JSON type keeps the keys as written here, and "zooms" tells the receiver which steps
// are accepted.
nlohmann::ordered_json display_prefs_json(const DisplayPrefs& prefs) {
  return {{"vm_zoom", prefs.vm_zoom}, {"fusion_zoom", prefs.fusion_zoom}, {"zooms", kZoomSteps}};
}

// Nullopt means that no stored VM has this id. The stored values are returned as they are, without
// the zoom check.
std::optional<Prefs> load_display_prefs(std::string_view id) {
  auto state = load_state();
  const auto* vm = find_vm(state.vms, id);
  if (!vm) return std::nullopt;
  return vm->display;
}

// The numbers count in both languages, so "VM 2" follows "虚拟机 1". The candidates
// are lower case, so lower-casing the ASCII letters of the stored names is the whole
// case-insensitive comparison.
std::string default_vm_name(const std::vector<VmEntry>& vms, std::string_view lang) {
  auto taken = [&](const std::string& name) {
    return std::ranges::any_of(vms, [&](const VmEntry& vm) { return ascii_lower(vm.name) == name; });
  };
  // Each stored name can block one number at most, so the loop ends by the number of VMs plus one.
  // Gaps are reused: with "虚拟机 1" and "VM 3" stored, English gets "VM 2".
  for (unsigned n = 1;; ++n) {
    const auto number = std::to_string(n);
    if (taken("虚拟机 " + number) || taken("vm " + number)) continue;
    // A language other than "en" gets the Chinese name.
    return (lang == "en" ? "VM " : "虚拟机 ") + number;
  }
}

}  // namespace velto
