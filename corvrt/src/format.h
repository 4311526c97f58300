// The printf engine shared by CrtStrPrintf and the logger: standard conversions are
// handed to vsnprintf one at a time, the Crt extensions are done here.
#pragma once
#include <cstdarg>
#include <string>

namespace corvrt {
void append_format(std::string& out, const char* fmt, va_list va);
void append_hex_dump(std::string& out, const void* data, size_t cb);
}  // namespace corvrt
