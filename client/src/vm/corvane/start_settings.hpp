// The hypervisor settings a start brings into shape before a stopped VM runs: the
// VM window's display and geometry, host facts for the agent, the host key, time
// synchronisation, CPU count and resources, the shared folder and the SSH port
// forward, cleared agent status; then the start itself. After a start (and for a
// VM that already ran) the shared folders' sidebar entry moves to their common root.
//
// Every step but the start is best effort: it logs its failure and the next step
// runs. The steps read the machine's settings, extra data and guest properties once,
// skip what is already in place (a value already written, a stale key that is not
// there, a forward rule that is already the one wanted). A list whose order the
// hypervisor or the agent relies on (the window reset, the display mode's extra data,
// the host facts with the time-sync settings, the cleared agent status) goes one run
// after another in its order; such lists, and runs that depend on nothing, go side by
// side. Changes of the machine's settings go one after another, in one run where the
// tool takes them together. The start pipeline calls these while it holds the
// one-operation guard; they re-read state.json and write back only the fields they
// own through update_state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"
#include "vm/corvane/guest_props.hpp"
#include "vm/corvane/vm_ops.hpp"

namespace velto {

inline constexpr std::uint16_t kFirstSshPort = 2222;
inline constexpr std::uint16_t kSshPortCount = 200;

// The first port of the SSH forwards' range: kFirstSshPort, or in test builds
// VELTO_TEST_FIRST_SSH_PORT, so that clients of tests running side by side, each
// knowing only its own VMs, take their forwards from ranges of their own.
std::uint16_t first_ssh_port();

struct PreparedVm {
  bool ssh_ready = false;      // the NAT rule "ssh" is set
  std::uint16_t ssh_port = 0;  // its host port when set
};

// What the steps read of the machine, once: its settings (showvminfo), its extra
// data and its guest properties. A start reads them while other work goes on and
// hands them over; a fact left out (or whose read failed) is read by the steps
// themselves.
struct MachineFacts {
  std::optional<std::string> info;
  std::optional<ExtraData> extra;
  std::optional<GuestProps> props;
};

// Reads the facts not there yet, side by side.
Task<void> complete_machine_facts(const std::string& tool, const std::string& machine, MachineFacts& facts);

// Steps before the start for the VM `id` of state.json (none: nothing is
// done and the result says SSH is not ready).
Task<PreparedVm> prepare_hypervisor_settings(std::string tool, std::string id, MachineFacts facts = {});

// Starts the VM with its window; when the client's main window was in front, keeps
// it there while the VM window opens (wait_main_window). The start's error ends it.
Task<Status> start_with_window(App& app, std::string tool, std::string machine);

// Up to 40 rounds 200 ms apart: gives the focus back to the main window while the VM
// window takes it, at most twice; stops when the main window is gone or hidden.
Task<void> wait_main_window(App& app);

// While the shared root is not pinned: removes the old per-VM sidebar entries and
// pins $HOME/VELTO-Shared as "VELTO-Shared".
Task<void> pin_shared_root();

}  // namespace velto
