// The small commands that change one VM's record in state.json without touching its
// machine: its name, which VM the page shows, and its display preferences (the zoom
// inside the VM and in fusion windows, and the reset of the window state the
// hypervisor remembered); with the default name of a new VM and the folder for
// hand-placed images.
//
// Every command runs as a task and takes no operation guard. state.json is read and
// written on the blocking pool, and every write goes through update_state and
// changes only the fields the command owns, so a long operation that runs meanwhile
// (and writes its own fields the same way) loses nothing of these changes, nor
// these of its own. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>

#include "util/handler.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

// The check of a zoom a page sends: a zoom step, else "不支持的大小：<value>%".
Status check_zoom(std::uint16_t zoom);

Task<Result<json>> rename_vm_command(App& app, const CommandArgs& args);
Task<Result<json>> select_vm_command(App& app, const CommandArgs& args);
Task<Result<json>> display_prefs_command(App& app, const CommandArgs& args);
Task<Result<json>> set_display_prefs_command(App& app, const CommandArgs& args);
Task<Result<json>> reset_display_prefs_command(App& app, const CommandArgs& args);
Task<Result<json>> default_vm_name_command(App& app, const CommandArgs& args);
Task<Result<json>> open_image_dir_command(App& app, const CommandArgs& args);

}  // namespace velto
