// A JSON reader for outside input that must not be ambiguous: a key given twice in
// one object is an error (the library alone would silently keep the last one).
// Pure, thread-safe.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace velto {

// Parses `text`; fails with a Parse error on invalid JSON or a duplicate key.
Result<nlohmann::json> parse_json_unique_keys(std::string_view text);

}  // namespace velto
