// The chat page's session commands: each runs one sub-command of the agent in the
// VM and answers with what it printed. The argument `id` is the VM's id.
#pragma once

#include "app/app_state.hpp"
#include "util/handler.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

Task<Result<json>> chat_start_command(App& app, const CommandArgs& args);
Task<Result<json>> chat_stop_command(App& app, const CommandArgs& args);
Task<Result<json>> chat_delete_command(App& app, const CommandArgs& args);
Task<Result<json>> chat_meta_command(App& app, const CommandArgs& args);
Task<Result<json>> chat_search_command(App& app, const CommandArgs& args);
Task<Result<json>> chat_x_command(App& app, const CommandArgs& args);
Task<Result<json>> chat_history_command(App& app, const CommandArgs& args);
Task<Result<json>> chat_list_command(App& app, const CommandArgs& args);
Task<Result<json>> chat_status_command(App& app, const CommandArgs& args);
Task<Result<json>> chat_dirs_command(App& app, const CommandArgs& args);
Task<Result<json>> chat_revert_command(App& app, const CommandArgs& args);

// Whether a history leaf has the form of a message id: 1 to 80 of A-Z, a-z, 0-9, "-".
bool valid_leaf(std::string_view leaf);

}  // namespace velto
