/*
 * Checks, repairs, splits and cuts UTF-8 text, and converts decimals and hex, without shared
 * state. utf8_sequence judges one sequence at a time and utf8_lossy builds its repair on it;
 * next_char then decodes by the lead byte alone, so the walkers behind splitting, trimming and
 * cutting count on text that is already valid. Splitters and trimmers return views into the
 * caller's text, which must outlive them, while the replacing, joining and converting functions
 * return new strings.
 */
#include "util/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "util/utf8.hpp"

namespace velto {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

// Takes the length from the lead byte, then checks the bytes after it; `i` must be below s.size().
// `bad` is written only when the result is 0. For E2 82 41 the third byte fails at k = 2, so `bad`
// is 2 and the caller resumes at 41.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // Below E0 A0 the character would fit in two bytes, an overlong form; above ED 9F lie the
    // surrogates U+D800 to U+DFFF, which UTF-8 may not encode.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    // F0 needs 90 or more, else three bytes would do; F4 stops at 8F because U+10FFFF is the last
    // code point.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0, C1 and F5 upward can start no sequence, so just this one byte
    // is replaced.
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      // Cut off by the end of the text: the k bytes seen so far count as one broken piece.
      bad = k;
      return 0;
    }
    auto b = static_cast<unsigned char>(s[i + k]);
    bool ok = k == 1 ? (b >= lo && b <= hi) : is_cont(b);
    if (!ok) {
      bad = k;
      return 0;
    }
  }
  return len;
}

namespace {

// Decodes the valid UTF-8 character at s[i] and advances i.
char32_t next_char(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  // Keeps a truncated last character from reading past the view; `i` still moves by at least one,
  // so the calling loops end.
  if (i + len > s.size()) len = s.size() - i;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  // Each continuation byte adds six bits: C3 A9 starts with 3, then 3 << 6 | 0x29 gives 0xE9.
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  // Valid runs are copied whole; ASCII is skipped eight bytes at a time. Long texts
  // (a chat replay's lines) are almost all valid, and mostly ASCII.
  std::string out;
  out.reserve(bytes.size());
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  // `run` is the start of the valid bytes not copied yet, `i` the scan position.
  std::size_t run = 0, i = 0;
  while (i < n) {
    std::uint64_t word;
    while (i + 8 <= n) {
      std::memcpy(&word, p + i, 8);
      // A set top bit in one of the eight bytes means non-ASCII, whatever the byte order of the
      // machine. The byte loop below then finds the exact place.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(p[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    if (std::size_t len = utf8_sequence(bytes, i, bad)) {
      i += len;
      continue;
    }
    // Flushes the valid run before the broken bytes and starts a new one after them. `bad` is at
    // least 1 here, so the scan advances.
    out.append(bytes.substr(run, i - run));
    out.append(kReplacement);
    i += bad;
    run = i;
  }
  out.append(bytes.substr(run));
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool has_space_or_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_char(text, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_unicode_space(c)) return true;
  }
  return false;
}

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // Bytes 80 to 9F also occur inside ordinary characters, so they count only right after C2.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

bool has_bidi_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_char(text, i);
    if (c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
      return true;
  }
  return false;
}

std::vector<std::string_view> split_words(std::string_view text, std::string_view extra_separators) {
  std::vector<std::string_view> words;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    char32_t c = next_char(text, i);
    // Testing c < 0x80 first keeps the narrowing to char from turning a larger code point into a
    // separator.
    bool sep = is_unicode_space(c) || (c < 0x80 && extra_separators.find(char(c)) != std::string_view::npos);
    if (!sep) continue;
    // Adjacent separators leave at == start, so they bring no empty word.
    if (at > start) words.push_back(text.substr(start, at - start));
    start = i;
  }
  if (start < text.size()) words.push_back(text.substr(start));
  return words;
}

std::string_view trim_space(std::string_view text) {
  // `begin` at text.size() means that only blanks were seen so far. For "  ab " it becomes 2 and
  // `end` 4; all-blank text leaves `end` at 0 and gives an empty view.
  std::size_t i = 0, begin = text.size(), end = 0;
  while (i < text.size()) {
    std::size_t at = i;
    if (is_unicode_space(next_char(text, i))) continue;
    if (begin == text.size()) begin = at;
    end = i;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    // A last line without "\n" keeps a trailing "\r".
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string take_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < text.size(); ++count) next_char(text, i);
  return std::string(text.substr(0, i));
}

std::optional<std::pair<std::string_view, std::string_view>> split_colon_pair(std::string_view line) {
  auto sep = line.find(" : ");
  if (sep == std::string_view::npos) return std::nullopt;
  // Later separators stay in the second part: "a : b : c" gives "a" and "b : c".
  return std::pair(line.substr(0, sep), line.substr(sep + 3));
}

std::string replace_controls(std::string_view text, std::string_view with, std::string_view also) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // In UTF-8 the C1 controls (128 to 159) are the two bytes C2 80 to C2 9F.
    const bool c1 = b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (b < 32 || b == 127 || c1 || (b < 128 && also.find(char(b)) != std::string_view::npos)) {
      out += with;
      // Steps over the second byte of a C1 pair, so that the pair yields one replacement.
      i += c1 ? 1 : 0;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string join_texts(const std::vector<std::string>& texts, std::string_view sep) {
  std::string out;
  for (const auto& t : texts) {
    // Looks at the output, not the index: "", "a", "", "b" joined with "," give "a,,b".
    if (!out.empty()) out += sep;
    out += t;
  }
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view with) {
  std::string out;
  for (std::size_t pos = 0;;) {
    const auto hit = text.find(from, pos);
    // Without a further hit substr clamps the count and takes the rest. Inserted text is not
    // searched again. An empty `from` would keep `pos` from advancing.
    out.append(text.substr(pos, hit - pos));
    if (hit == std::string_view::npos) return out;
    out.append(with);
    pos = hit + from.size();
  }
}

std::string replace_char(std::string_view text, char c, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == c)
      out.append(with);
    else
      out.push_back(ch);
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = std::uint64_t(c - '0');
    // Tested before multiplying, since the product could wrap. With max 255 and value 25, digit 5
    // passes because 250 / 10 is 25, while digit 6 fails because 249 / 10 is 24.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool is_uuid_shaped(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    char c = text[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash ? c != '-' : !hex) return false;
  }
  return true;
}

std::string hex_lower(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::optional<std::string> decode_hex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "4a" gives 4 and 10, so 4 << 4 | 10 is the byte 0x4A.
    out[i] = char(hi << 4 | lo);
  }
  return out;
}

std::string fixed_decimals(double value, int decimals) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  // snprintf returns the full length without the terminator, so 64 or more means the text was cut;
  // then std::to_string formats the value in its own way.
  return n > 0 && std::size_t(n) < sizeof buf ? std::string(buf, std::size_t(n)) : std::to_string(value);
}

}  // namespace velto
