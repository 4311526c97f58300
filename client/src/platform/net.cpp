/*
 * Walks the trimmed lines in order and answers from the first one with the flags mark, so "en0 :
 * flags" gives "en0" and later interfaces are not considered.
 */
#include "platform/net.hpp"

#include "util/text.hpp"

namespace velto::platform {

std::optional<std::string> nwi_primary_interface(std::string_view nwi_text) {
  for (std::string_view line : split_lines(nwi_text)) {
    line = trim_space(line);
    if (line.find(" : flags") == std::string_view::npos) continue;
    auto words = split_words(line);
    if (words.empty()) return std::nullopt;
    return std::string(words.front());
  }
  return std::nullopt;
}

}  // namespace velto::platform
