// Base64 (RFC 4648, standard alphabet with "+" and "/"): encoding with padding, and
// strict decoding.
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

}  // namespace velto
