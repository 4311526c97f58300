// The IPC command table and the dispatcher between the page and the backend.
//
// invoke_handler() is called by the host once per page call, on the main thread.
// It matches the name exactly against the table of commands. A command answered
// at once runs there and then; every other command is moved into a detached task
// on the async runtime, so the dispatcher never waits. Before a handler runs, its
// arguments are checked against its row of the table, in row order; the first bad
// argument rejects the call and the handler does not run.
//
// Providing a handler (areas do this from their own files):
//   1. Declare the handler in the area's header with one of the two signatures of
//      util/handler.hpp (which is all an area includes; never this header). An Error
//      rejects with its page_text ("CODE|" when coded, message, each cause after ": ").
//   2. In commands.cpp, replace the row's `not_built` with the function. The row
//      already lists the argument keys and types; read them with the CommandArgs
//      getter of the row's type (args.text("id"), args.opt_u32("n"), ...).
// Rows without a handler reject with "NOT_AVAILABLE|…not available yet", naming the
// command. Task handlers run on runtime threads: anything that touches a window
// goes through app.host.post(). Exceptions never leave a handler: one that
// escapes is logged as an internal error and rejects the call.
//
// The table and the dispatcher keep no state; both are safe to use from any thread,
// though the host calls invoke_handler on the main thread only.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bridge.hpp"
#include "util/handler.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

// Checks the payload against the row; the first failing argument gives the error.
Result<CommandArgs> take_args(std::string_view command, std::span<const ArgSpec> spec,
                              const platform::Payload& payload);

// The handler of every task row whose owner is not built yet: it rejects with
// not_available_text() once the arguments have passed their checks.
Task<Result<json>> not_built(App& app, const CommandArgs& args);

struct Command {
  std::string_view name;
  std::vector<ArgSpec> args;
  int owner;  // owning subsystem, 1 to 9
  CommandHandler handler;
};

// The whole table, in the documented order.
std::span<const Command> command_table();
const Command* find_command(std::string_view name);

// The dispatcher: true when the name is a command (the message is then answered),
// false for an unknown name (the message is left untouched).
bool invoke_handler(App& app, platform::InvokeMessage& msg);

// The rejection of a row that has no handler yet.
std::string not_available_text(std::string_view command);

}  // namespace velto
