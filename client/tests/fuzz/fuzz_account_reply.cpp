// Fuzzes the readers of the service's account replies: the first byte chooses the
// account record ("me") or the tokens of a sign-in or refresh, the rest is the body.
// An accepted record is also written back out, as the page and the keychain get it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/api/account.hpp"
#include "service/keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    if (auto tokens = parse_tokens(body)) (void)tokens_json(*tokens);
  } else if (auto me = read_me(body)) {
    (void)me_json(*me).dump();
  }
  return 0;
}
