#include "util/json_verbatim.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#include "util/json_strict.hpp"
#include "util/utf8.hpp"

namespace velto {

namespace {

// The subtype that marks a binary value as verbatim JSON text ("JSON" in ASCII).
constexpr std::uint64_t kVerbatimSubtype = 0x4A534F4E;

bool digit(char c) { return c >= '0' && c <= '9'; }

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the text once, building nothing and without recursion: a loop over what may
// come next, the open brackets on a stack of fixed depth.
class Checker {
 public:
  explicit Checker(std::string_view s) : s_(s) {}

  bool run() {
    enum class Next { Value, Key, After };
    std::array<char, kMaxJsonDepth> open{};
    std::size_t depth = 0;
    Next next = Next::Value;
    for (;;) {
      blanks();
      if (next == Next::Value) {
        const char c = peek();
        if (c == '{' || c == '[') {
          if (depth == open.size()) return false;
          open[depth++] = c;
          ++i_;
          blanks();
          if (peek() == (c == '{' ? '}' : ']')) {
            ++i_;
            --depth;
            next = Next::After;
          } else {
            next = c == '{' ? Next::Key : Next::Value;
          }
          continue;
        }
        if (!scalar()) return false;
        next = Next::After;
      } else if (next == Next::Key) {
        if (peek() != '"' || !key()) return false;
        blanks();
        if (peek() != ':') return false;
        ++i_;
        next = Next::Value;
      } else {
        if (depth == 0) return i_ == s_.size();
        const char top = open[depth - 1];
        const char c = peek();
        if (c == ',') {
          ++i_;
          next = top == '{' ? Next::Key : Next::Value;
        } else if (c == (top == '{' ? '}' : ']')) {
          ++i_;
          --depth;
        } else {
          return false;
        }
      }
    }
  }

 private:
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

  void blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }

  bool scalar() {
    switch (peek()) {
      case '"':
        return string(nullptr);
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  bool digits() {
    const std::size_t from = i_;
    while (i_ < s_.size() && digit(s_[i_])) ++i_;
    return i_ > from;
  }

  // A number whose value is a finite double: one that would overflow (1e999) is valid
  // JSON, but some parsers refuse it.
  bool number() {
    const std::size_t from = i_;
    if (!number_text()) return false;
    const std::string_view text = s_.substr(from, i_ - from);
    if (text.size() <= 300 && text.find_first_of("eE") == std::string_view::npos) return true;
    double value;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
  }

  bool number_text() {
    if (peek() == '-') ++i_;
    if (peek() == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (peek() == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  bool key() {
    bool escaped = false;
    const std::size_t from = i_ + 1;
    if (!string(&escaped)) return false;
    return !escaped && s_.substr(from, i_ - 1 - from) != "__proto__";
  }

  // Four hex digits after "\u" at i_, as a UTF-16 code unit; -1 when they are not.
  long unit() {
    if (i_ + 4 > s_.size()) return -1;
    long u = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex(s_[i_ + k]);
      if (h < 0) return -1;
      u = u * 16 + h;
    }
    i_ += 4;
    return u;
  }

  bool escape() {
    const char c = peek();
    ++i_;
    switch (c) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return true;
      case 'u': {
        const long u = unit();
        if (u < 0 || (u >= 0xDC00 && u <= 0xDFFF)) return false;
        if (u < 0xD800 || u > 0xDBFF) return true;
        if (!word("\\u")) return false;
        const long low = unit();
        return low >= 0xDC00 && low <= 0xDFFF;
      }
      default:
        return false;
    }
  }

  // One UTF-8 sequence at i_, checked as a strict decoder does.
  bool sequence() {
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence(s_, i_, bad);
    i_ += len;
    return len > 0;
  }

  // Skips plain ASCII inside a string (no quote, backslash or control byte) eight bytes
  // at a time: the long texts of a session's output are mostly that.
  void plain_run() {
    constexpr std::uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
    const auto has_zero = [&](std::uint64_t v) { return (v - ones) & ~v & high; };
    while (i_ + 8 <= s_.size()) {
      std::uint64_t w;
      std::memcpy(&w, s_.data() + i_, 8);
      if ((w & high) | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) | ((w - ones * 0x20) & ~w & high))
        return;
      i_ += 8;
    }
  }

  // A string from its opening quote at i_ to past its closing one; `escaped` is told
  // whether it held an escape.
  bool string(bool* escaped) {
    ++i_;
    for (;;) {
      plain_run();
      if (i_ >= s_.size()) return false;
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        ++i_;
        if (escaped) *escaped = true;
        if (!escape()) return false;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        ++i_;
      } else if (!sequence()) {
        return false;
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

bool verbatim_json_ok(std::string_view text) { return Checker(text).run(); }

std::optional<nlohmann::ordered_json> verbatim_json(std::string_view text) {
  if (!verbatim_json_ok(text)) return std::nullopt;
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  return nlohmann::ordered_json::binary(std::vector<std::uint8_t>(p, p + text.size()), kVerbatimSubtype);
}

std::optional<std::string_view> verbatim_text(const nlohmann::ordered_json& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kVerbatimSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace velto
