// Fuzzes the reader and cleaner of a config code's payload, the part an attacker
// reaches only with the operator's key: whatever it accepts is a version-1 payload
// with at most 16 usable bases and 32 well-formed sources.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "boot_payload_check.hpp"
#include "service/bootstrap.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  auto payload = read_payload(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!payload) return 0;
  if (!payload_is_clean(*payload)) std::abort();
  for (const auto& source : payload->src)
    if (source.size() > 257 || (!source.starts_with("dns:") && !source.starts_with("npm:") && !is_https_base(source)))
      std::abort();
  return 0;
}
