// Where the VM image's files and the hypervisor's VMs live on the Mac, and the
// lookup of a VM's first storage controller.
//
// Built so far: the two services the VM operations need (the base folder for new
// machines, the controller lookup). Path helpers only compute paths. Thread-safe;
// the lookup waits for the manager tool on the runtime.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

// <data>/vms when the data folder is not the platform's default one, else nothing
// (the hypervisor's own machine folder is then used).
std::optional<std::filesystem::path> vms_dir();

// The value of "storagecontrollername0" in `showvminfo <vm> --machinereadable`;
// "读不到虚拟机的磁盘控制器" when there is none.
Task<Result<std::string>> storage_controller_name(std::string tool, std::string vm);
Result<std::string> read_storage_controller(std::string_view info);

}  // namespace velto
