// The VM manager: VMs in the hypervisor and their records in state.json.
//
// Built so far: the display preferences reply and the default name of a new VM,
// with the two commands the shell answers at once. The VM operations join later.
// All functions re-read state.json; they are thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "handler.hpp"
#include "util/state.hpp"

namespace velto {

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

// The first "虚拟机 <n>" (n = 1, 2, ...) that no VM is named, ignoring letter case.
std::string default_vm_name(const std::vector<VmEntry>& vms);

// IPC commands answered at once.
Result<json> display_prefs_command(App& app, const CommandArgs& args);
Result<json> default_vm_name_command(App& app, const CommandArgs& args);

}  // namespace velto
