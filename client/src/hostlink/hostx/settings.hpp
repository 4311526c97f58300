// The host-exec settings commands of the page: hostx_set (switch a VM's host exec
// on or off, its folder, launch command and the host command names),
// hostx_pick_dir (the folder chooser) and hostx_open_terminal (a new terminal
// window running the host command on a folder; the window stays until a key once
// the session has said how it ended, and its end is told to the page as the event
// "hostx-terminal-end" with the VM's `id`).
//
// Each runs as a task; state.json is changed under the process-wide state lock and
// the link itself is left to the link task. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "util/handler.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

// The folder as the settings keep it: blanks and double quotes around it removed,
// an absolute existing folder without trailing "/" or "\" ("/" for the root), or
// the empty text for the home folder.
Result<std::string> check_host_dir(std::string_view text);

Task<Result<json>> hostx_set_command(App& app, const CommandArgs& args);
Task<Result<json>> hostx_pick_dir_command(App& app, const CommandArgs& args);
Task<Result<json>> hostx_open_terminal_command(App& app, const CommandArgs& args);

}  // namespace velto
