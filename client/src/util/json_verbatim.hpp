// JSON text carried inside a value and written out as it is. A chat session's output
// is lines of JSON; escaping each one into a string of the page event, for the page
// to parse again, costs more than everything else a replay does. A line that passes
// the check below is placed into the event as its own text instead.
//
// The check is strict and linear, without building anything: one JSON value in valid
// UTF-8 (surrogate escapes paired), nested no deeper than kMaxJsonDepth, and text that
// reads the same as a script literal as through a JSON parser (the window passes events
// to its page as script): blanks outside strings are spaces and tabs only, and no
// object key is `__proto__` or written with escapes. Anything else is refused, and its
// caller sends it the old way, as a string. Pure, thread-safe.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velto {

bool verbatim_json_ok(std::string_view text);

// A value holding `text` to be written verbatim by platform::to_json_text, or nothing
// when the check refuses it. It is a binary value of its own subtype, which no parser
// produces, so nothing read from outside can pass for one. Other writers (the
// library's dump) write it as the binary value it is.
std::optional<nlohmann::ordered_json> verbatim_json(std::string_view text);

// The text of a value made by verbatim_json, or nothing for any other value.
std::optional<std::string_view> verbatim_text(const nlohmann::ordered_json& value);

}  // namespace velto
