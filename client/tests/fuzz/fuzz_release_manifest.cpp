// Fuzzes the reader of the release manifest (image, hypervisor package, client), and
// the comparison of the versions it names with the running client's, which reads
// those texts too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updates/autoupdate/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  auto manifest = parse_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!manifest) return 0;
  for (const auto* asset : {&manifest->image, &manifest->corvane, &manifest->client})
    if (*asset) (void)is_newer_version((*asset)->version);
  return 0;
}
