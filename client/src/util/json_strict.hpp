// A JSON reader for outside input that must not be ambiguous: a key given twice in
// one object is an error (the library alone would silently keep the last one).
// Pure, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velto {

// The deepest nesting of arrays and objects taken from outside. Copying, comparing
// and printing a value recurse once per level, so a bound keeps them well inside
// the stack; no record or argument of ours comes near it.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Whether no array or object in `text` is nested deeper than `max_depth`. Linear and
// recursion-free; it reads brackets outside strings the way a JSON parser does, so on
// text that is not JSON it answers for the part a parser would read before failing.
bool json_depth_within(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// Parses `text` in time linear in its size; fails with a Parse error on invalid JSON,
// a duplicate key or nesting deeper than kMaxJsonDepth.
Result<nlohmann::json> parse_json_unique_keys(std::string_view text);

// The library's own reader, which keeps the last of a repeated key, behind the same
// depth bound: a discarded value for text that is not JSON or nests too deep.
nlohmann::json parse_json_lenient(std::string_view text);

// A JSON integer (no fraction or exponent) of the range, or nothing: other types,
// null included, and numbers out of range give nothing.
std::optional<std::uint64_t> json_unsigned(const nlohmann::json& v,
                                           std::uint64_t max = std::numeric_limits<std::uint64_t>::max());
std::optional<std::int64_t> json_signed(const nlohmann::json& v);

// Reads the members of one JSON object into a record, strict about types and about
// the keys a record cannot do without: each call names a key, where its value goes
// and whether the key must be there. A missing optional key leaves the target as it
// is (its default); a missing required key, a value of another type (null included)
// or an object that is not one is the reader's failure. The first failure is kept and
// later calls do nothing; keys nobody asks for are ignored. One reader per object,
// used by one thread.
class JsonFields {
 public:
  enum Presence { Required, Optional };

  explicit JsonFields(const nlohmann::json& object);

  JsonFields& text(std::string_view key, std::string& out, Presence p = Required);
  JsonFields& flag(std::string_view key, bool& out, Presence p = Required);
  JsonFields& u32(std::string_view key, std::uint32_t& out, Presence p = Required);
  JsonFields& u64(std::string_view key, std::uint64_t& out, Presence p = Required);
  JsonFields& i64(std::string_view key, std::int64_t& out, Presence p = Required);

  // Success, or the first failure (kind Parse) naming its key.
  Status status() const;

 private:
  // The member to read, or nullptr when it is absent or a failure is already kept.
  const nlohmann::json* member(std::string_view key, Presence p);
  void wrong_type(std::string_view key, std::string_view expected);

  const nlohmann::json& object_;
  std::optional<Error> failed_;
};

}  // namespace velto
