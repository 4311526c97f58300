// Bytes as lower-case hex text and back, for the JSON lines and commands of crde-host.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline std::string to_hex(const void* data, size_t cb) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(cb * 2);
    for (size_t i = 0; i < cb; i++) {
        uint8_t b = static_cast<const uint8_t*>(data)[i];
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Two hex digits a byte, either case; false (and *out untouched) for an odd count or
// anything that is not a hex digit.
inline bool parse_hex(const std::string& text, std::vector<uint8_t>* out) {
    auto digit = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    if (text.size() % 2) return false;
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes.push_back(uint8_t(hi << 4 | lo));
    }
    *out = std::move(bytes);
    return true;
}

// The bytes of hex text; none for text that is not hex.
inline std::vector<uint8_t> from_hex(const std::string& text) {
    std::vector<uint8_t> out;
    parse_hex(text, &out);
    return out;
}
