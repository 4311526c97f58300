// Fuzzes the SFTP packet reader: the stream is framed in pieces whose sizes the
// first byte chooses, every packet body is decoded, and what decodes is encoded
// back into replies made from its fields.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hostlink/hostsftp/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto::sftp;
  if (size == 0) return 0;
  const std::size_t piece = std::size_t(data[0]) + 1;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  PacketFramer framer;
  while (!in.empty() && !framer.oversize()) {
    const std::size_t n = std::min(piece, in.size());
    framer.feed(in.substr(0, n));
    in.remove_prefix(n);
    while (auto body = framer.next()) {
      if (auto q = decode_request(*body)) {
        (void)encode_names(q->id,
                           {NameEntry{q->path, q->path2, q->attrs}, NameEntry{std::string(q->data), {}, std::nullopt}});
        (void)encode_attrs(q->id, q->attrs);
        (void)encode_data(q->id, q->data);
      }
    }
  }
  return 0;
}
