// The hypervisor VM operations of the VM manager (each one or a few CorvManage runs
// with a fixed argument list, and the small readers of the tool's output they need),
// the display preferences reply and the default name of a new VM. The guest-property
// channel, progress reports, device registration and the network configuration live
// beside this file.
//
// The operations keep no state and take no lock; any number may run at once, and
// serialising the ones that change a VM is the callers' business (the one-operation
// guard). They wait for the tool on the runtime. Runner errors pass through
// unchanged unless an operation says otherwise. The readers are pure. Functions that
// read state.json re-read it at every call. Everything here is thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/process.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"
#include "util/state.hpp"

namespace velto {

// ---- Hypervisor VM operations ----
//
// `tool` is the manager tool's path (find_manager_tool), `vm` a machine name
// ("VELTO-<id>", or "VELTO-Template").

inline constexpr std::string_view kShareName = "velto-share";
inline constexpr std::string_view kShareMountPoint = "/home/vmuser/Shared";
inline constexpr std::string_view kTemplateMachine = "VELTO-Template";
inline constexpr std::string_view kFactorySnapshot = "factory";

// The messages of the hypervisor's and the VM list's common refusals: the manager
// tool is not there (NEED_CORVANE), the hypervisor no longer has the VM (VM_MISSING),
// `n` VMs already run (RUN_LIMIT).
PageText no_corvane_text();
PageText vm_missing_text();
PageText run_limit_text(int n);

// CPU count and memory size in MiB; nothing when unreadable (a failed run included).
Task<std::optional<std::uint32_t>> vm_cpus(std::string tool, std::string vm);
Task<std::optional<std::uint32_t>> vm_memory_mb(std::string tool, std::string vm);

// The names of the VM's machine shared folders, in the tool's order.
Task<Result<std::vector<std::string>>> get_shared_folder(std::string tool, std::string vm);
// Adds an auto-mounted machine shared folder.
Task<Status> add_shared_folder(std::string tool, std::string vm, std::string name, std::string host_path,
                               std::string mount_point);

// Whether the hypervisor has the machine registered.
Task<Result<bool>> vm_exists(std::string tool, std::string vm);
// The names of the registered machines ("list vms"), in the tool's order.
Task<Result<std::vector<std::string>>> registered_machines(std::string tool);

// Clones `source` into the registered machine `name`, under vms_dir() when it names
// a folder.
Task<Status> clone_template(std::string tool, std::string source, std::string name);

// <data>/disks/<id>-data.vdi, of this size when the client makes it.
std::filesystem::path data_disk_path(std::string_view id);
inline constexpr std::uint32_t kDataDiskMib = 51200;
// Creates the file's folder, then a new disk of `size_mib`.
Task<Status> create_data_disk(std::string tool, std::filesystem::path file, std::uint32_t size_mib);
// Gives the first storage controller 2 ports and attaches the disk at port 1,
// device 0, write-through. A failure after the port count leaves it set.
Task<Status> attach_data_disk(std::string tool, std::string vm, std::filesystem::path file);
// Empties the data-disk slot.
Task<Status> detach_medium(std::string tool, std::string vm);
// The path of the medium in the data-disk slot, or nothing when the slot is empty.
Task<Result<std::optional<std::string>>> attached_medium(std::string tool, std::string vm);

Task<Status> take_snapshot(std::string tool, std::string vm, std::string name);

// Unregisters the machine and deletes its files: up to 5 attempts, 3 s apart; an
// attempt after the first ends with success when the machine is already gone. The
// error is that of the last attempt.
Task<Status> unregister_vm(std::string tool, std::string vm);

// Closes and deletes a disk medium; when the tool refuses, a file that is gone is
// success and one that is still there is deleted directly.
Task<Status> close_medium(std::string tool, std::filesystem::path file);

// Readers of the tool's output (pure). `info` is the text of
// `showvminfo <vm> --machinereadable` (read_vm_state is beside the manager tool),
// `list` that of `list vms`.
// The first "<key>=" line whose rest is a whole number (white space trimmed, an
// unsigned 32-bit decimal with at most one "+"); key is "cpus" or "memory".
std::optional<std::uint32_t> read_vm_number(std::string_view info, std::string_view key);
std::vector<std::string> read_shared_folder_names(std::string_view info);
// The NAT port-forward rule of that name as the tool shows it ("Forwarding(<n>)="
// lines: "<name>,tcp,<host ip>,<host port>,<guest ip>,<guest port>"), or nothing.
std::optional<std::string> nat_rule(std::string_view info, std::string_view name);
bool has_nat_rule(std::string_view info, std::string_view name);
// The text of the first "<key>=" line, double quotes around it removed; nothing when
// there is no such line.
std::optional<std::string> read_vm_text(std::string_view info, std::string_view key);
// The host path of the named machine shared folder, doubled backslashes undone.
std::optional<std::string> shared_folder_host_path(std::string_view info, std::string_view name);
// The value of the slot line "<controller>-1-0"; nothing when missing, empty or "none".
std::optional<std::string> read_data_slot(std::string_view info, std::string_view controller);
bool listed_in_vms(std::string_view list, std::string_view vm);
// The pairs of `getextradata <vm>|global enumerate` ("Key: <key>, Value: <value>" lines;
// other lines are skipped).
using ExtraData = std::map<std::string, std::string, std::less<>>;
ExtraData read_extra_data(std::string_view list);
// All extra data of a machine or of "global" ("getextradata <target> enumerate"), in
// one run; nothing when the run fails.
Task<std::optional<ExtraData>> enumerate_extra_data(std::string tool, std::string target);

// ---- Display preferences and names ----

inline constexpr std::array<std::uint16_t, 6> kZoomSteps{75, 100, 125, 150, 175, 200};

// The display reply: each zoom kept when it is a zoom step, else 100.
struct DisplayPrefs {
  std::uint16_t vm_zoom = 100;
  std::uint16_t fusion_zoom = 100;
};
DisplayPrefs make_display_prefs(std::uint16_t vm_zoom, std::uint16_t fusion_zoom);
nlohmann::ordered_json display_prefs_json(const DisplayPrefs& prefs);

// The VM's stored display preferences, or none for an id that names no VM.
std::optional<Prefs> load_display_prefs(std::string_view id);

// The first "虚拟机 <n>" (n = 1, 2, ...), or "VM <n>" for `lang` "en", whose n no VM
// has in either language's form, ignoring letter case.
std::string default_vm_name(const std::vector<VmEntry>& vms, std::string_view lang = "zh");

}  // namespace velto
