// The machine facts the pre-flight checks measure: memory, logical CPUs, free space
// of a folder's volume and the system's name.
//
// The Mac gives them through its tools (`sysctl -n`, `df -k`), which the checks run
// themselves; mac_fact_tools() says whether that is the way here. Elsewhere
// native_facts() asks the system directly. Thread-safe; native_facts() blocks and
// belongs on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace velto::platform {

// True on the Mac. Test builds on Linux take the Mac's way when VELTO_TEST_MAC_FACTS
// is "1" (stand-ins of the tools then come first on PATH).
bool mac_fact_tools();

struct NativeFacts {
  std::string os_label;  // the system's own name for itself
  double memory_bytes = 0;
  std::uint32_t logical_cpus = 1;
  double free_bytes = 0;  // 0 when the volume cannot be asked
};

// Fails only when the memory size cannot be read.
Result<NativeFacts> native_facts(const std::filesystem::path& folder);

}  // namespace velto::platform
