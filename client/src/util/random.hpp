// Random bytes for identifiers and secrets, from the system's generator.
#pragma once

#include <span>

namespace velto {

// Fills `out` with cryptographically strong random bytes. Should OpenSSL's generator
// fail, the kernel's is asked directly (waiting for it if it must); a process that
// gets neither ends, since a predictable secret would be worse than no client.
void random_bytes(std::span<unsigned char> out);

}  // namespace velto
