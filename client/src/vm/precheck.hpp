// Pre-flight checks: whether this Mac can run a VM (system version, CPU
// virtualization, memory, free disk space, the hypervisor), and `system_info`, the
// client's one measurement of the Mac's memory and logical CPUs.
//
// Nothing is kept: every call measures afresh, running its child processes one
// after another on the runtime. No lock is taken. Thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/handler.hpp"
#include "util/page_text.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

inline constexpr std::uint32_t kMinMacosMajor = 13;

struct SystemInfo {
  std::string os_label;        // "macOS <version>", or the system's own name off the Mac
  std::uint32_t os_major = 0;  // the version's major number, 0 when unreadable
  bool os_by_version = true;   // false off the Mac: the version rule does not apply
  double ram_gb = 0;           // GiB, one decimal
  double disk_free_gb = 0;     // GiB free on the data folder's volume, one decimal
  std::uint32_t logical_cpus = 1;
};

struct CheckItem {
  std::string id;  // "os", "virt", "ram", "disk", "velto"
  PageText label;
  std::string level;  // "ok", "warn", "fail"
  PageText detail;
};

struct PrecheckReport {
  std::vector<CheckItem> checks;  // always the five, in the order above
  bool can_install = false;       // no check failed
  bool velto_installed = false;   // the manager tool was found and told its version
};

// `sysctl -n <key>`, its output trimmed; the exit status is not looked at. Fails only
// when the tool cannot be started.
Task<Result<std::string>> sysctl_value(std::string key);

// Fails when the memory size cannot be read ("读不到内存大小" with the cause) or a
// measuring tool cannot be started.
Task<Result<SystemInfo>> system_info();

// The report for the measured facts and the hypervisor's version (nothing when it is
// missing or did not answer). Pure.
PrecheckReport build_precheck_report(const SystemInfo& info, const std::optional<std::string>& velto_version);

Task<Result<PrecheckReport>> run_prechecks();
nlohmann::ordered_json precheck_report_json(const PrecheckReport& report);

// Pieces of the measurement (pure): one decimal, halves away from zero; the
// shortest decimal text without a trailing ".0"; the fourth field of the second
// line of `df -k` in KiB (0 when there is none); the major number of a version.
double round_one_decimal(double value);
std::string decimal_text(double value);
double df_available_kib(std::string_view df_output);
std::uint32_t os_major_of(std::string_view version);

// IPC command: the report, or the measurement's error.
Task<Result<json>> precheck_command(App& app, const CommandArgs& args);

}  // namespace velto
