// Creating a VM: create_vm turns one unit of the user's quota into a running VM. It
// checks the name, the quota and the Mac, installs the hypervisor when allowed,
// makes the template current, clones it with a data disk and a "factory" snapshot,
// records the VM in state.json and brings it online through the start pipeline. A
// failure after the clone and before the VM is recorded removes the half-made
// machine again; one that killed the process is cleaned up at the next start
// (sweep_unfinished_creations). Each run ends with a diagnostics event and a
// background upload.
//
// create_vm runs as a task under the one-operation guard. The name, error and
// diagnostics helpers are pure and thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/diag.hpp"
#include "util/handler.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"
#include "util/state.hpp"
#include "vm/precheck.hpp"

namespace velto {

inline constexpr std::size_t kMaxVmNameChars = 20;
inline constexpr std::size_t kMaxRunningVms = 3;

// The trimmed name, or the rule it breaks (a plain message): empty, longer than 20
// characters, a control character, or the name of another VM in any letter case.
// `leave_out` is the id of a VM being renamed.
Result<std::string> validate_vm_name(const std::vector<VmEntry>& vms, std::optional<std::string_view> leave_out,
                                     std::string_view name);

// A short category of a failure text ("timeout", "reset", "dns", "tls", "refused",
// "unreachable", "network", "nospace"), or "".
std::string classify_error(std::string_view text);

// "<label>：<detail>" of every failed check, in order.
std::vector<PageText> failing_check_lines(const std::vector<CheckItem>& checks);

// The task step as a diagnostics stage: its letters a-z and "-", at most 24.
std::string diag_stage(std::string_view step);

// The diagnostics code of a failed creation, or none when the failure is one the
// user caused or expects (quota, name, cancel, ...), which gets no event.
std::optional<std::string> create_failure_code(std::string_view text, std::string_view stage);

// The installer's exit number in a failure text, when one is given in range.
std::optional<std::int64_t> installer_exit_number(std::string_view text);

// Adds the image download's size to the event, queues it and starts the upload.
void record_create_event(App& app, Event event);
// Sends the diagnostics queue in the background; ends quietly when not signed in.
void upload_diag_task(App& app);

// IPC command. The VM is noted in state.json ("creating", with this process's id)
// before its machine is cloned, and the note goes in the save that records the VM.
Task<Result<json>> create_vm_command(App& app, const CommandArgs& args);

// What a creation that did not finish left in the hypervisor and state.json.
struct Leftover {
  std::string id;
  std::string machine;
  bool registered = false;  // the hypervisor lists the machine: it goes, with its own files
  bool noted = false;       // a "creating" note whose process is gone: it goes afterwards
  bool remove = true;       // false: the note names a VM that state.json knows; only the note goes
};

// The leftovers among the registered `machines`: every "creating" note whose
// process is not `running`, and, when `state_read` (state.json was read from its
// file), every machine named like a created one ("VELTO-" and 8 lower-case hex
// digits) that no VM entry and no note owns. A machine or id that a VM entry names
// is never a leftover to remove.
std::vector<Leftover> find_leftovers(const State& state, bool state_read, const std::vector<std::string>& machines,
                                     const std::function<bool(std::uint32_t)>& running);

// At start-up (and after a sign-in): removes the leftovers of creations that were
// killed halfway, each with a log line, under the one-operation guard (skipped
// while another operation holds it). Never fails; problems go to the log.
Task<void> sweep_unfinished_creations(App& app);

}  // namespace velto
