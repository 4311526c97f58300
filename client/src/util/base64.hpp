// Base64 (RFC 4648): the standard alphabet with "+" and "/" and padding, and the
// URL-safe alphabet with "-" and "_" and no padding; encoding, and strict decoding.
//
// Only canonical text is accepted: the length is a multiple of four, "=" appears
// only as the final one or two padding characters, and the unused bits before the
// padding are zero. So one byte string has exactly one accepted text, which is what
// signature and key checks need. Pure, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velto {

Result<std::string> base64_decode(std::string_view text);

std::string base64_encode(std::string_view bytes);

// The URL-safe form without padding, as strict: no "=", no length that leaves one
// spare character, and zero unused bits in the last character.
Result<std::string> base64url_decode(std::string_view text);

std::string base64url_encode(std::string_view bytes);

}  // namespace velto
