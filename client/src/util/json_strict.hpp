// A JSON reader for outside input that must not be ambiguous: a key given twice in
// one object is an error (the library alone would silently keep the last one).
// Pure, thread-safe.
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "util/result.hpp"

namespace velto {

// Parses `text`; fails with a Parse error on invalid JSON or a duplicate key.
Result<nlohmann::json> parse_json_unique_keys(std::string_view text);

// A JSON integer (no fraction or exponent) of the range, or nothing: other types,
// null included, and numbers out of range give nothing.
std::optional<std::uint64_t> json_unsigned(const nlohmann::json& v,
                                           std::uint64_t max = std::numeric_limits<std::uint64_t>::max());
std::optional<std::int64_t> json_signed(const nlohmann::json& v);

}  // namespace velto
