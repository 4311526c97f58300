// The system upgrade of a VM: upgrade_vm makes the template current, clones a fresh
// machine from it, moves the VM's data disk over, maps the shared folder, takes the
// "factory" snapshot, deletes the old machine and records the new one. A VM without
// a data disk first has one made, and its agent moves the user's files onto it
// during one headless boot of the old machine (the migration). The migration and
// the swap each undo their own steps when one of them fails.
//
// The command holds the one-operation guard from start to reply and reads the
// cancel flag in the migration wait (and, through the template step, in the image
// download). state.json is written only through update_state, each time with the
// fields this command owns (the data disk after the migration; machine, version,
// data disk and forwarder flag at the end), so changes that other commands save
// while the upgrade runs stay. Thread-safe.
#pragma once

#include <string>

#include "util/handler.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

// Whole seconds since 1970-01-01 UTC in decimal; "0" before that.
std::string unix_time_text();

Task<Result<json>> upgrade_vm_command(App& app, const CommandArgs& args);

}  // namespace velto
