// Fuzzes the config-code decoder from pasted text to the cleaned payload. The seeds
// are codes signed by a throw-away key whose public half, key text and tag line are
// set here, so mutations reach every step behind the signature check too. What the
// decoder accepts must keep its promises: a verified, cleaned payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "boot_payload_check.hpp"
#include "service/bootstrap.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("VELTO_TEST_SIGNING_PUBKEY", "zzt29oeoaAqYrFRIffK2ABMSH9o12ZT8KvCgVHzZUBs=", 1);
  ::setenv("VELTO_TEST_BOOT_SCRAMBLE_KEY", "test-scramble-key-0123456789abcdef", 1);
  ::setenv("VELTO_TEST_BOOT_TAG_LINE", "velto-test-v1\n", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto code = find_config_code(text);
  auto payload = decode_config_code(text, trusted_keys());
  if (!code && (payload || payload.error().code() != "BOOT_NOT_FOUND")) std::abort();
  if (!payload) return 0;
  if (!payload_is_clean(*payload)) std::abort();
  return 0;
}
