// Random bytes for identifiers and secrets, from the system's generator.
#pragma once

#include <span>
#include <string>

namespace velto {

// Fills `out` with cryptographically strong random bytes. Should OpenSSL's generator
// fail, the kernel's is asked directly (waiting for it if it must); a process that
// gets neither ends, since a predictable secret would be worse than no client.
void random_bytes(std::span<unsigned char> out);

// 16 random bytes as 32 lower-case hex digits: a controller's or a login's secret.
std::string random_hex_secret();

}  // namespace velto
