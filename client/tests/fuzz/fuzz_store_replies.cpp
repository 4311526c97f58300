// Fuzzes the readers of the store's replies: the first byte chooses the reply (plans,
// an order, payment records, subscriptions or cloud devices), the rest is the body.
// An order that is read also has its payment address judged, as create_order does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/api/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      if (auto r = read_plans(body)) (void)plan_json(r->empty() ? Plan{} : r->front()).dump();
      break;
    case 1:
      if (auto r = read_order(body)) (void)is_safe_pay_url(r->pay_url);
      break;
    case 2:
      (void)read_billing(body);
      break;
    case 3:
      (void)read_subscriptions(body);
      break;
    default:
      (void)read_cloud_devices(body);
      break;
  }
  return 0;
}
