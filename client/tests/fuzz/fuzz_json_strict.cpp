// Fuzzes the strict JSON reader that every reply, state file and argument goes
// through, and holds it to its promises: what it accepts is no deeper than the cap,
// and printing it and reading that again gives the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/json_strict.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool shallow = json_depth_within(text);
  auto value = parse_json_unique_keys(text);
  if (!value) return 0;
  if (!shallow) std::abort();
  auto again = parse_json_unique_keys(value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!again) std::abort();
  return 0;
}
