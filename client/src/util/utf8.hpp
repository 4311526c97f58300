// The one check of a UTF-8 sequence, as a strict decoder makes it: shared by the text
// helpers (util/text.hpp) and the verbatim JSON check (util/json_verbatim.hpp). Pure.
#pragma once

#include <cstddef>
#include <string_view>

namespace velto {

// Length of the valid sequence starting at s[i] (1 for ASCII), or 0 with `bad` set to
// the number of bytes that form the maximal invalid subpart to replace.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad);

}  // namespace velto
