// Fuzzes the reader of the service's device-registration reply (the VM's network
// configuration), and the check of each gateway it names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/api/device_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  auto reply = read_device_reply(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!reply) return 0;
  for (const Gateway& gw : reply->config.servers) (void)gateway_usable(gw);
  return 0;
}
