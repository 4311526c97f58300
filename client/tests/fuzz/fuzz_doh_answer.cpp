// Fuzzes the reader of DNS-over-HTTPS answers, which come from public resolvers and
// whatever sits between: it must stay inside the data and give at most one text per
// answer record the header announces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/bootstrap.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  auto texts = doh_txt_texts(std::string_view(reinterpret_cast<const char*>(data), size));
  std::size_t announced = size >= 8 ? (std::size_t(data[6]) << 8 | data[7]) : 0;
  if (texts.size() > announced) std::abort();
  std::size_t total = 0;
  for (const auto& t : texts) total += t.size();
  if (total > 3 * size) std::abort();  // U+FFFD is 3 bytes for each invalid byte at most
  return 0;
}
