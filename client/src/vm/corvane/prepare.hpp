// Preparing a VM from the Mac's side before it starts: the host screen and zoom the
// VM is told, the user's CPU and memory choice within limits the Mac allows, the
// VM's shared folder, SSH port candidates, the VM window's geometry, and the start
// itself with App Nap switched off for the hypervisor's applications.
//
// The readers and rules are pure and thread-safe. query_host_screen() measures once
// per process behind its own lock; every other operation keeps no state, runs its
// child processes on the runtime (those that do not depend on one another side by
// side) and its blocking probes on the blocking pool. Serialising the operations on one VM is the caller's business
// (the one-operation guard).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"
#include "util/state.hpp"

namespace velto {

// ---- Host screen ----

// Physical pixels and the backing scale factor.
struct HostScreen {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float scale = 1;
  bool operator==(const HostScreen&) const = default;
};

inline constexpr std::pair<std::uint32_t, std::uint32_t> kDefaultScreenSize{1920, 1080};

// The measurement as the VM may use it: itself when valid, else its integer halves
// at half the scale when the scale is at least 2 and those are valid, else nothing.
std::optional<HostScreen> usable_host_screen(HostScreen measured);
// The Mac's screen reader prints "<W>x<H>@<S>"; the usable screen it names, or nothing.
std::optional<HostScreen> parse_host_screen(std::string_view output);

// The main screen, measured once per process; concurrent first callers wait for the
// one measurement. Nothing when there is no screen or it is not usable.
Task<std::optional<HostScreen>> query_host_screen();
// (W, H) of query_host_screen(), or 1920 x 1080 when it is unknown.
Task<std::pair<std::uint32_t, std::uint32_t>> host_screen_size();

// "<W>x<H>@<S>" with S in at most two decimals and no trailing zeros or point.
std::string screen_value(std::uint32_t width, std::uint32_t height, double scale);
// The scale the VM uses: scale x zoom / 100 (a zoom that is no zoom step counts as
// 100), kept within 0.5 to 4 and rounded to two decimals.
double zoomed_scale(double scale, std::uint16_t vm_zoom);

// Writes /velto/host/screen for the VM (its zoom from state.json), or deletes it when
// the screen is unknown. Logs the outcome; never fails. `current`, when the caller
// has read the property: its value then ("" when it is not set), and a value already
// so is not written (or removed) again.
Task<void> apply_host_screen(std::string tool, std::string machine, std::string id,
                             std::optional<std::string> current = std::nullopt);

// ---- Resources ----

struct MemoryLimits {
  std::uint32_t min_mb = 0;
  std::uint32_t max_mb = 0;
  bool operator==(const MemoryLimits&) const = default;
};
// The memory a VM may get on a Mac with `ram_gb` GiB.
MemoryLimits memory_limits(double ram_gb);
// The CPU count applied for the user's choice (not 0) on a Mac with `host_cpus`.
std::uint32_t user_cpu_target(std::uint32_t host_cpus, std::uint32_t user_cpus);
// The CPU count a 1-CPU VM gets when the user left the count to the client.
std::uint32_t automatic_cpu_target(std::uint32_t logical_cpus);

// Applies the user's CPU count and memory (0: automatic, left alone) within the
// Mac's limits, changing only what differs. Logs the outcome; never fails.
Task<void> apply_vm_resources(std::string tool, std::string machine, std::uint32_t user_cpus,
                              std::uint32_t user_mem_mb);

// ---- Shared folder ----

// $HOME/VELTO-Shared, or <data>/VELTO-Shared without HOME.
std::filesystem::path share_base_dir();
// The VM name as a folder name: ASCII letters and digits kept, runs of anything
// else one "-", none leading or trailing, at most 20 characters.
std::string share_slug(std::string_view vm_name);
// Whether the folder is taken: in use by a VM, or (unless `ignore_disk`) something
// other than a missing or empty folder.
bool share_folder_taken(const std::filesystem::path& path, const std::vector<std::string>& in_use, bool ignore_disk);
// A free folder under share_base_dir() named after the VM.
std::filesystem::path default_share_dir(std::string_view vm_name, const std::vector<std::string>& in_use,
                                        bool ignore_disk);
// Creates the VM's default shared folder and registers it with the hypervisor as
// "velto-share" unless it has one; the folder path. `known_names`: the machine's
// shared-folder names when the caller has read them (else they are read here).
Task<Result<std::string>> ensure_shared_folder(std::string tool, std::string machine, std::string vm_name,
                                               std::optional<std::vector<std::string>> known_names = std::nullopt);

// ---- SSH port ----

// True when a listener on 127.0.0.1:<port> can be opened now.
bool port_free(std::uint16_t port);
// The non-zero ssh_port of every VM except `id`.
std::vector<std::uint16_t> other_ssh_ports(const State& state, std::string_view id);

// ---- VM window geometry ----

// Every maximal run of decimal digits that fits a signed 32-bit number, in order.
std::vector<std::int32_t> integers_in(std::string_view text);
// The main display's size from `system_profiler SPDisplaysDataType` output.
std::optional<std::pair<std::int32_t, std::int32_t>> display_size_from_profiler(std::string_view output);
// "<x>,<y>,<w>,<h>" of a window centred on a usable area, ",max" added below 1200.
std::string window_geometry(std::int32_t width, std::int32_t height);
// The main display's size for the window geometry, or nothing.
Task<std::optional<std::pair<std::int32_t, std::int32_t>>> main_display_size();

// ---- Start ----

// Whether the main window is shown, not minimised and focused. Main thread only.
bool main_window_in_front(platform::Host& host);

// Switches App Nap off for the hypervisor's two applications (failures are WARNs),
// then starts the VM with its window or headless; the tool's error on failure.
Task<Status> boot_vm(std::string tool, std::string machine, bool window);

}  // namespace velto
