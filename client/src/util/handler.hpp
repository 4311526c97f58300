// The vocabulary of an IPC command handler: the argument types of a command's row,
// the checked arguments a handler reads, and the two handler signatures.
//
// Areas declare their handlers with these types; the command table (commands.hpp)
// binds them to rows and checks each call's arguments before a handler runs, so an
// area never needs the table itself:
//   Result<json> name_command(App&, const CommandArgs&);        // answered at once
//   Task<Result<json>> name_command(App&, const CommandArgs&);  // runs as a task
// A handler without a value resolves with json(nullptr).
//
// CommandArgs is a value read by one handler at a time; its getters do not change it.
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

using ImmediateHandler = Result<json> (*)(App&, const CommandArgs&);
using TaskHandler = Task<Result<json>> (*)(App&, const CommandArgs&);

using CommandHandler = std::variant<ImmediateHandler, TaskHandler>;

}  // namespace velto
