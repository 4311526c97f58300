// Fuzzes the reader of state.json, and checks that whatever it accepts is written
// back as a file that reads to the same state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  auto state = parse_state(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!state) return 0;
  auto again = parse_state(state_to_json_text(*state));
  if (!again || !(*again == *state)) std::abort();
  return 0;
}
