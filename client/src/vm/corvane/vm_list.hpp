// The VM list the page shows: every VM of state.json with its run state in the
// hypervisor, what the agent of a running VM reports, its core's routes, network
// warnings, LAN services, host-exec link and SSH command, and for the whole list the
// selection, the running count and whether the hypervisor and template are there.
//
// list_vms keeps nothing between calls and takes no operation guard, so it runs
// beside VM operations and beside itself; its one lasting effect is writing back the
// image version a running VM reports. The registries it reads are each locked for
// one lookup at a time. The readers are pure.
#pragma once

#include <string_view>

#include "util/handler.hpp"
#include "util/runtime.hpp"

namespace velto {

// The oldest image whose VMs can be reached over SSH from the Mac.
inline constexpr std::string_view kSshImageVersion = "2026.10.25";

// Compares two image versions piece by piece at ".": each piece counts by its
// ASCII digits only (none, or more than 32 bits, is 0; a missing piece is 0).
// Negative, zero or positive as in strcmp.
int compare_image_versions(std::string_view a, std::string_view b);

// IPC command, run as a task.
Task<Result<json>> list_vms_command(App& app, const CommandArgs& args);

}  // namespace velto
