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
//   1. Declare the handler in the area's header with one of the two signatures
//        Result<json> name_command(App&, const CommandArgs&);        // answered at once
//        Task<Result<json>> name_command(App&, const CommandArgs&);  // runs as a task
//      A handler without a value resolves with json(nullptr); an Error rejects
//      with its command_error_text (message, then each cause after ": ").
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

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/bridge.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

using json = nlohmann::ordered_json;  // records keep their field order
struct App;

// The argument types of the table. A `?` type is optional: a missing key, null, or a
// payload that is not an object gives "absent". Integers are JSON integers only.
enum class ArgType {
  Text,      // string
  OptText,   // string?
  Bool,      // true/false
  OptBool,   // bool?
  U32,       // 0 <= n < 2^32
  OptU32,    // u32?
  U16,       // 0 <= n < 65536
  OptCount,  // count?: any non-negative integer
  Json,      // any value
  OptJson,   // json?
  Pairs,     // array of two-element arrays of strings
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

// The arguments of one call, already checked against the command's row. A getter
// called with a key or type that is not in the row is a programming error: it
// throws std::logic_error, which the dispatcher reports as an internal error.
class CommandArgs {
 public:
  CommandArgs(std::string_view command, std::span<const ArgSpec> spec, json values);

  std::string_view command() const { return command_; }

  std::string text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::optional<bool> opt_flag(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  std::optional<std::uint32_t> opt_u32(std::string_view key) const;
  std::uint16_t u16(std::string_view key) const;
  std::optional<std::uint64_t> opt_count(std::string_view key) const;
  const json& value(std::string_view key) const;
  std::optional<json> opt_value(std::string_view key) const;
  std::vector<std::pair<std::string, std::string>> pairs(std::string_view key) const;

 private:
  const json* lookup(std::string_view key, ArgType type) const;
  std::string_view command_;
  std::span<const ArgSpec> spec_;
  json values_;  // only the keys that are present, each of its checked type
};

// Checks the payload against the row; the first failing argument gives the error.
Result<CommandArgs> take_args(std::string_view command, std::span<const ArgSpec> spec,
                              const platform::Payload& payload);

using ImmediateHandler = Result<json> (*)(App&, const CommandArgs&);
using TaskHandler = Task<Result<json>> (*)(App&, const CommandArgs&);

using CommandHandler = std::variant<ImmediateHandler, TaskHandler>;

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
