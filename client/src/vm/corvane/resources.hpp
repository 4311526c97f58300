// A VM's CPU count and memory size: automatic (sized from the Mac) or the user's
// choice, kept in VmEntry as res_cpus and res_mem_mb (0 = automatic). vm_resources
// tells the page the current values, the automatic ones and the limits;
// set_vm_resources stores a choice and applies it to the powered-off VM.
//
// vm_resources takes no lock and changes nothing. set_vm_resources holds the
// one-operation guard and writes only the two fields through update_state.
// resource_limits is pure. Thread-safe.
#pragma once

#include <cstdint>

#include "util/handler.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"
#include "vm/precheck.hpp"

namespace velto {

struct ResourceLimits {
  std::uint32_t auto_cpus = 0;
  std::uint32_t auto_mem_mb = 0;
  std::uint32_t max_cpus = 0;
  std::uint32_t min_mem_mb = 0;
  std::uint32_t max_mem_mb = 0;
  bool operator==(const ResourceLimits&) const = default;
};

// The automatic values and the limits on a Mac with these facts.
ResourceLimits resource_limits(const SystemInfo& info);

// The refusal of a choice (0 = automatic always passes), or nothing.
Status check_resources(const ResourceLimits& limits, std::uint32_t cpus, std::uint32_t mem_mb);

Task<Result<json>> vm_resources_command(App& app, const CommandArgs& args);
Task<Result<json>> set_vm_resources_command(App& app, const CommandArgs& args);

}  // namespace velto
