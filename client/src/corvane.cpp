/*
 * Reads the stored state anew for each request to answer two IPC commands: a VM's zooms, with
 * values outside kZoomSteps replaced by 100, and a default name that is still free.
 */
#include "corvane.hpp"

#include <algorithm>

namespace velto {

namespace {

std::uint16_t zoom_or_default(std::uint16_t zoom) {
  return std::ranges::find(kZoomSteps, zoom) != kZoomSteps.end() ? zoom : 100;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: UTF-8 bytes above 127 may be negative as char, which
  // std::tolower must not get.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

DisplayPrefs make_display_prefs(std::uint16_t vm_zoom, std::uint16_t fusion_zoom) {
  return {zoom_or_default(vm_zoom), zoom_or_default(fusion_zoom)};
}

nlohmann::ordered_json display_prefs_json(const DisplayPrefs& prefs) {
  return {{"vm_zoom", prefs.vm_zoom}, {"fusion_zoom", prefs.fusion_zoom}, {"zooms", kZoomSteps}};
}

std::optional<Prefs> load_display_prefs(std::string_view id) {
  auto state = load_state();
  const auto* vm = find_vm(state.vms, id);
  if (!vm) return std::nullopt;
  return vm->display;
}

// The candidate names hold no cased letters, so lower-casing the ASCII letters of
// the stored names is the whole case-insensitive comparison.
std::string default_vm_name(const std::vector<VmEntry>& vms) {
  // Gaps are filled first: with 1 and 3 taken, the result ends in 2. At most vms.size() + 1 rounds
  // are needed.
  for (unsigned n = 1;; ++n) {
    auto name = "虚拟机 " + std::to_string(n);
    if (std::ranges::none_of(vms, [&](const VmEntry& vm) { return ascii_lower(vm.name) == name; })) return name;
  }
}

Result<json> display_prefs_command(App&, const CommandArgs& args) {
  // An unknown id is no error; it gets the values of a default Prefs.
  auto prefs = load_display_prefs(args.text("id")).value_or(Prefs{});
  return json(display_prefs_json(make_display_prefs(prefs.vm_zoom, prefs.fusion_zoom)));
}

Result<json> default_vm_name_command(App&, const CommandArgs&) { return json(default_vm_name(load_state().vms)); }

}  // namespace velto
