/*
 * Fills a buffer from one of two generators and builds the hex secret on top of it; no failure is
 * ever returned to callers.
 */
#include "util/random.hpp"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "util/text.hpp"

namespace velto {

void random_bytes(std::span<unsigned char> out) {
  // RAND_bytes takes an int length, so a larger span goes straight to the loop below.
  if (out.size() <= std::size_t(std::numeric_limits<int>::max()) && RAND_bytes(out.data(), int(out.size())) == 1)
    return;
  std::size_t done = 0;
  while (done < out.size()) {
    // A call may deliver fewer bytes than asked or be interrupted (EINTR); the loop then resumes
    // at `done`.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += std::size_t(n);
    } else if (n < 0 && errno != EINTR) {
      std::fputs("velto: no source of random bytes\n", stderr);
      std::abort();
    }
  }
}

std::string random_hex_secret() {
  unsigned char bytes[16];
  random_bytes(bytes);
  return hex_lower(bytes, sizeof bytes);
}

}  // namespace velto
