// Fuzzes the image chunk manifest reader, and checks what it accepts against its own
// promises: gapless offsets that add up to the size, lengths within the cap, grain
// lengths that fit their chunk. Every accepted chunk is also matched against the
// input's bytes, which exercises the marker and padding reads at odd lengths.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updates/image_delta/chunks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = parse_chunk_manifest(text);
  if (!m) return 0;
  std::uint64_t offset = 0;
  for (const Chunk& c : m->chunks) {
    if (c.offset != offset || c.length == 0 || c.length > kMaxChunkLength) std::abort();
    if (c.grain && grain_chunk_length(c.grain_len) != c.length) std::abort();
    offset += c.length;
    (void)chunk_matches(c, text.substr(0, std::min<std::uint64_t>(c.length, text.size())));
  }
  if (offset != m->size || m->sha256.size() != 64) std::abort();
  return 0;
}
