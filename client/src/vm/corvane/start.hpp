// Bringing a VM online: the start/connect pipeline and the two page commands that
// run it. The pipeline registers the VM as a device, starts its entrance forwarder,
// builds the agent's configuration, checks that the gateway can be reached from the
// Mac, prepares and starts the VM when it is not running, waits for its agent and
// ends with the VPN phase (vpn_phase.hpp). A VM that already runs goes through the
// same stages without being prepared or started again.
//
// Reports go out as "progress" events, never in a command's result. The pipeline
// runs in its caller's task, only while the caller holds the one-operation guard, so
// at most one runs at a time; its waits read the process-wide cancel flag. A failure
// leaves the forwarder, the core and the VM as they are.
#pragma once

#include <string>

#include "service/api/core.hpp"
#include "util/handler.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"
#include "vm/corvane/start_settings.hpp"

namespace velto {

// Runs the pipeline for the VM `id`; success once its VPN is up. `facts`: what the
// caller has read of the machine already (the rest is read by the pipeline).
Task<Status> start_connect_vm(App& app, ApiSessionPtr session, std::string tool, std::string id,
                              MachineFacts facts = {});

// IPC commands, run as tasks.
Task<Result<json>> start_vm_command(App& app, const CommandArgs& args);
Task<Result<json>> reconnect_vm_command(App& app, const CommandArgs& args);

}  // namespace velto
