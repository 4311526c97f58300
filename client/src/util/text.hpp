// Small text helpers over UTF-8: repairing invalid bytes, Unicode white space
// (splitting and trimming), lines, cutting by characters, escaping one character,
// ASCII case, unsigned decimals, hex.
//
// Pure functions, thread-safe. Functions that walk characters expect valid UTF-8;
// run outside input through utf8_lossy() first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto {

// The text with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal
// invalid subpart, as the Unicode standard recommends).
std::string utf8_lossy(std::string_view bytes);

// The Unicode White_Space characters (ASCII blanks, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_space(char32_t c);

// True when a character of the valid UTF-8 `text` is Unicode white space or a
// control character (below U+0020, or U+007F to U+009F).
bool has_space_or_control(std::string_view text);

// True when `text` holds a C0 control, DEL or a C1 control (U+0080-U+009F, encoded
// C2 80 to C2 9F): in a name that shows in the page, its tooltips and the log they
// would break lines or hide text.
bool has_control(std::string_view text);

// True when the valid UTF-8 `text` holds a bidirectional formatting character
// (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069): invisible, they make a
// text read in another order than its characters go, so an address can look like
// another one.
bool has_bidi_control(std::string_view text);

// Non-empty pieces of `text` between runs of Unicode white space and of the ASCII
// characters in `extra_separators`.
std::vector<std::string_view> split_words(std::string_view text, std::string_view extra_separators = {});

// Lines split at "\n", a "\r" before it dropped; a last line without "\n" counts,
// no empty line is produced at the very end.
std::vector<std::string_view> split_lines(std::string_view text);

// `text` without leading and trailing Unicode white space.
std::string_view trim_space(std::string_view text);

// The first `n` characters (Unicode scalar values) of the text, never a broken one.
std::string take_chars(std::string_view text, std::size_t n);

// The text before and after the first " : " (blank, colon, blank), as in the
// key-value lines of `scutil`; nothing when the line has none.
std::optional<std::pair<std::string_view, std::string_view>> split_colon_pair(std::string_view line);

// Every occurrence of the ASCII character `c` replaced by `with`.
std::string replace_char(std::string_view text, char c, std::string_view with);

// The texts with `sep` between them; empty texts at the start bring no separator.
std::string join_texts(const std::vector<std::string>& texts, std::string_view sep);

// Every occurrence of `from` (not empty) replaced by `with`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view with);

// Every control character (code points below 32 and 127 to 159) and every ASCII
// character of `also` replaced by `with`; the text must be valid UTF-8.
std::string replace_controls(std::string_view text, std::string_view with, std::string_view also = {});

// The ASCII letters A-Z lowered; every other byte (UTF-8 included) is kept.
std::string ascii_lower(std::string_view text);

// Equal when only the case of ASCII letters differs; texts of different length differ.
bool ascii_iequals(std::string_view a, std::string_view b);

// An unsigned decimal no larger than `max`: at most one leading "+", then one or
// more ASCII digits, leading zeros allowed ("000080" is 80). Anything else (empty
// text, a lone "+", "-", blanks, other characters, a value above `max`) is none.
std::optional<std::uint64_t> parse_unsigned(std::string_view text,
                                            std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

// Exactly 36 characters shaped as a UUID: hex digits with "-" at 8, 13, 18 and 23.
bool is_uuid_shaped(std::string_view text);

// Lower-case hex, two digits per byte.
std::string hex_lower(const unsigned char* bytes, std::size_t n);

// `value` with exactly `decimals` digits after the point, rounded ("%.*f").
std::string fixed_decimals(double value, int decimals);

// The bytes of a hex text (either letter case, two digits per byte), or nothing
// when the length is odd or a character is no hex digit. The empty text is no bytes.
std::optional<std::string> decode_hex(std::string_view text);

}  // namespace velto
