// Failure diagnostics: the on/off switch and the lock around the diagnostics files.
//
// Built so far: the switch (the marker file "off" in the diagnostics folder) and
// its two commands. Events, the queue and the upload join later and take the same
// lock. diag_lock() is a plain process-wide mutex, never held across a wait.
#pragma once

#include <mutex>

#include "handler.hpp"

namespace velto {

std::mutex& diag_lock();

// True unless an entry named "off" exists in the diagnostics folder.
bool diag_enabled();

// IPC commands answered at once.
Result<json> diag_enabled_command(App& app, const CommandArgs& args);
Result<json> set_diag_enabled_command(App& app, const CommandArgs& args);

}  // namespace velto
