// The application shell's own IPC commands. Those that read a file run as tasks and
// read it on the blocking pool, as does show_main_window; the others are answered at
// once on the main thread and take only short locks. Bound to their rows in
// commands.cpp.
#pragma once

#include <string_view>

#include "util/handler.hpp"

namespace velto {

Result<json> builtin_tips_command(App& app, const CommandArgs& args);
Result<json> cancel_task_command(App& app, const CommandArgs& args);
Task<Result<json>> close_action_command(App& app, const CommandArgs& args);
Task<Result<json>> set_close_action_command(App& app, const CommandArgs& args);
Result<json> get_logs_command(App& app, const CommandArgs& args);
Result<json> hide_to_tray_command(App& app, const CommandArgs& args);
Task<Result<json>> install_id_command(App& app, const CommandArgs& args);
Task<Result<json>> quit_app_command(App& app, const CommandArgs& args);
Task<Result<json>> show_main_window_command(App& app, const CommandArgs& args);

// The feature-tips document compiled into the program (the page's tips.md).
std::string_view builtin_tips_text();

}  // namespace velto
