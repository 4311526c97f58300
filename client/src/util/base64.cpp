/*
 * Converts between bytes and Base64 text through one decoder and one encoder that are shared by
 * both alphabets. The public functions choose the alphabet and deal with padding: base64_decode
 * strips it before decode_groups, which knows only digits, while encode_groups adds it on request.
 * Decoding tables are built at compile time.
 */
#include "util/base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace velto {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> decode_table(std::string_view alphabet) {
  std::array<int8_t, 256> t{};
  // Characters outside the alphabet keep -1, and that includes "=", so misplaced padding is
  // refused like any other foreign character.
  t.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = int8_t(i);
  return t;
}

Result<std::string> bad() { return fail("Base64 文本无效", ErrorKind::Parse); }

// Decodes `text` without padding characters; the unused bits of the last group must be zero.
Result<std::string> decode_groups(std::string_view text, const std::array<int8_t, 256>& table) {
  // One leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return bad();
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return bad();
    // Holds at most 24 bits, since it is cleared after every fourth character. "TWFu" gives 19,
    // 22, 5, 46 and comes out as "Man".
    acc = (acc << 6) | std::uint32_t(v);
    if (i % 4 == 3) {
      out.push_back(char(acc >> 16));
      out.push_back(char(acc >> 8));
      out.push_back(char(acc));
      acc = 0;
    }
  }
  if (text.size() % 4 == 3) {  // 3 characters carry 18 bits for 2 bytes: the last 2 bits must be 0
    // "TWE=" arrives as "TWE", whose low two bits are zero, and yields "Ma".
    if (acc & 0x3) return bad();
    out.push_back(char(acc >> 10));
    out.push_back(char(acc >> 2));
  } else if (text.size() % 4 == 2) {  // 2 characters carry 12 bits for 1 byte: the last 4 bits must be 0
    // "TQ" gives 1232, which is 77 * 16, so it decodes to "M"; "TR" leaves a 1 in the low bits and
    // is refused.
    if (acc & 0xf) return bad();
    out.push_back(char(acc >> 4));
  }
  return out;
}

std::string encode_groups(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k) {
      // n bytes need n + 1 digits: one byte gives two digits and, when padded, two "=". The zero
      // fill above supplies the zero spare bits that decode_groups demands.
      if (k <= n)
        out.push_back(alphabet[(group >> (18 - 6 * k)) & 0x3f]);
      else if (pad)
        out.push_back('=');
    }
  }
  return out;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  static constexpr auto table = decode_table(kAlphabet);
  if (text.size() % 4 != 0) return bad();
  std::size_t pad = 0;
  // The length check makes non-empty text at least four characters long, so the index size() - 2
  // is valid.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  return decode_groups(text.substr(0, text.size() - pad), table);
}

std::string base64_encode(std::string_view bytes) { return encode_groups(bytes, kAlphabet, true); }

Result<std::string> base64url_decode(std::string_view text) {
  static constexpr auto table = decode_table(kUrlAlphabet);
  return decode_groups(text, table);
}

std::string base64url_encode(std::string_view bytes) { return encode_groups(bytes, kUrlAlphabet, false); }

}  // namespace velto
