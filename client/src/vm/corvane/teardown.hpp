// Ending a VM's session or its life: stop_vm shuts it down, reset_vm returns it to
// the factory snapshot with a new empty data disk, delete_vm removes it from the Mac
// and releases its network authorisation at the service. They share the stop
// sequence (stop_guest), the network clean-up on the Mac (stop_vm_network) and the
// end of the VM's host-key pin (forget_host_key), which the system upgrade uses too.
//
// The commands hold the one-operation guard from start to reply. stop_guest and
// stop_vm_network take no lock of their own; callers hold the guard. The fusion
// session map is locked only while one VM's entries are taken out.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "util/handler.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

// Shuts the VM down when it runs: asks the agent (/velto/ctl/shutdown), presses the
// power button, polls the state 22 times 2 s apart, then powers it off. The error
// of the power-off when the VM still runs after it; a failed first state read.
Task<Status> stop_guest(std::string tool, std::string machine);

// Ends the VM's core and its entrance forwarders on the Mac. Never fails.
Task<void> stop_vm_network(AppState& state, std::string id);

// Forgets the host key pinned for the VM, on the blocking pool: its system was
// replaced or removed, and with it the key. The next session pins the key it meets.
Task<void> forget_host_key(std::string id);

// Takes the VM's viewer sessions out of the fusion session map and sends SIGTERM to
// each viewer process (none for a session without one).
void end_fusion_viewers(std::string_view id);

// The media a forced clean-up may delete, read from `showvminfo --machinereadable`:
// the disks in the storage slots that lie inside the machine's own "VELTO-" folder
// (the settings file's folder) or are its data disk, in output order. Optical images
// (".iso" in any letter case), empty drives, other machines' disks and the user's
// files elsewhere are never among them.
struct OwnMedia {
  std::filesystem::path settings_file;  // empty when the output has none
  std::vector<std::filesystem::path> disks;
};
OwnMedia read_own_media(std::string_view info, std::string_view data_disk);

// IPC commands, run as tasks.
Task<Result<json>> stop_vm_command(App& app, const CommandArgs& args);
Task<Result<json>> reset_vm_command(App& app, const CommandArgs& args);
Task<Result<json>> delete_vm_command(App& app, const CommandArgs& args);

}  // namespace velto
