// The one way the client drives the hypervisor: its command-line manager tool
// CorvManage, run as a child process once per operation, plus the small readers on
// top that every area uses (version, running machines, a machine's state, one guest
// property).
//
// Nothing is cached: find_manager_tool() reads the file system at every call (it is
// cheap and blocking, fine to call from a task); the async functions wait for the
// child on the runtime without holding a worker thread. Any number of runs may be
// under way at once; serialising hypervisor operations is the callers' business.
// Each run costs the tool's own start-up, so independent runs are best made side by
// side (run_manager_tool_each); a list whose order its reader relies on (the agent's
// configuration before its ready mark, say) goes one run after another
// (run_manager_tool_in_order), and several such lists may go beside each other.
// Arguments marked secret (util/process.hpp) and registered secrets never appear in
// an error text.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/process.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"
#include "util/state.hpp"

namespace velto {

// The installed tool's path, or nothing. In test builds a non-empty
// VELTO_TEST_CORVMANAGE is the only place looked at.
std::optional<std::string> find_manager_tool();

// The lookup rule on an explicit candidate list, in order (for tests and the above).
std::optional<std::string> find_manager_tool_among(std::span<const std::string> candidates);

// Runs the tool with exactly `args`. Success: standard output as it is (invalid
// UTF-8 replaced). Failure: "CorvManage <first arg> 失败：<trimmed stderr>", or the
// start error when it cannot be started.
Task<Result<std::string>> run_manager_tool(std::string tool, std::vector<Arg> args);

// The same for a run whose output nobody reads.
Task<Status> run_manager_tool_for_effect(std::string tool, std::vector<Arg> args);

// At most this many runs of one run_manager_tool_each are under way at once.
inline constexpr std::size_t kToolRunsSideBySide = 6;

// Makes one run per argument list, up to kToolRunsSideBySide at once, in no fixed
// order; each run's outcome at its list's index. For runs that do not depend on
// one another (the tool may apply them in any order).
Task<std::vector<Status>> run_manager_tool_each(std::string tool, std::vector<std::vector<Arg>> runs);

// What an ordered list does after a run that failed: go on with the next, or make
// no further run.
enum class AfterFailure { GoOn, Stop };

// Makes the runs one after another in list order, each begun only once the one
// before has ended, so the hypervisor applies them, and the VM's agent sees them, in
// that order. Each run's outcome at its list's index; with AfterFailure::Stop the
// result ends with the first failure and the runs after it are not made.
Task<std::vector<Status>> run_manager_tool_in_order(std::string tool, std::vector<std::vector<Arg>> runs,
                                                    AfterFailure after = AfterFailure::GoOn);

// "--version", trimmed.
Task<Result<std::string>> manager_tool_version(std::string tool);

// Names of the running machines ("list runningvms"), in the tool's order.
Task<Result<std::vector<std::string>>> list_machines(std::string tool);

// How many VMs of the account run; a failed list counts none.
Task<std::size_t> count_running_vms(std::string tool, const State& state);

// `showvminfo <vm> --machinereadable`, the text the machine readers take.
Task<Result<std::string>> machine_info(std::string tool, std::string vm);

// The VM's state text ("running", "poweroff", "aborted", ...); "无法读取虚拟机状态"
// when the tool's output has no state line.
Task<Result<std::string>> vm_state(std::string tool, std::string vm);
// The same, read from the text of machine_info (pure).
Result<std::string> read_vm_state(std::string_view info);

// The value of one guest property, or nothing when it is unset or the run failed.
Task<std::optional<std::string>> get_guest_property(std::string tool, std::string vm, std::string key);

// Where the VM's agent reports its status to the client.
inline constexpr std::string_view kStatusPropPrefix = "/velto/status/";

// Set (TRANSIENT) when the client asks the VM's guest to shut down; it goes with the
// power-off.
inline constexpr std::string_view kShutdownRequestProp = "/velto/ctl/shutdown";

// /velto/status/<key>, "" when unset or unreadable.
Task<std::string> get_status_prop(std::string tool, std::string vm, std::string_view key);

// The text inside the line's leading double quotes (to the end of the line when the
// closing one is missing); nothing when the line does not start with a quote.
std::optional<std::string> quoted_field(std::string_view line);

// A machine-readable value with every double quote at its start and at its end
// removed (not only one pair).
std::string_view unquote(std::string_view value);

}  // namespace velto
