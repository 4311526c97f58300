// The store and what was bought: plans, orders and their payment pages, payment
// records, subscriptions and the account's cloud devices, each one typed request
// through the request core.
//
// The readers take the service's reply bodies: types are strict, a key the page
// cannot do without must be present, the others take their defaults, unknown keys are
// skipped. What goes back to the page is each record with all its keys in a fixed
// order. The backend keeps no order state; payment happens in the system browser,
// opened only for an address is_safe_pay_url accepts. Readers and checks are pure and
// thread-safe; each command is an independent task.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/handler.hpp"
#include "util/result.hpp"
#include "util/state.hpp"

namespace velto {

struct Plan {
  std::string id;
  std::string name;
  std::uint64_t price_cents = 0;  // one VM for one month
  std::string period;
};

// `status` "paid", "canceled" and "refunded" are final; anything else is still open.
struct Order {
  std::string order_id;
  std::string status;
  std::string pay_url;
};

struct BillingRecord {
  std::string order_id;
  std::string plan_name;
  std::uint32_t quantity = 0;
  std::uint64_t amount_cents = 0;
  std::int64_t paid_at = 0;
  std::string status;
};

struct Subscription {
  std::string id;
  std::string plan_id;
  std::string plan_name;
  std::string status;  // "active", "grace" or anything the page shows as expired
  std::int64_t expires_at = 0;
  bool auto_renew = false;
  std::uint64_t price_cents = 0;
  bool in_use = false;
  std::string device_id;  // empty: the subscription is free
};

struct CloudDevice {
  std::string device_id;
  std::string name;
  std::int64_t created = 0;
  std::string status;
  bool local = false;  // a VM of this computer holds the device
};

// Reply bodies: GET /api/plans, an order (POST /api/orders, GET /api/orders/<id>),
// GET /api/billing, GET /api/subscriptions and GET /api/devices. A reader's failure
// has kind Parse.
Result<std::vector<Plan>> read_plans(std::string_view body);
Result<Order> read_order(std::string_view body);
Result<std::vector<BillingRecord>> read_billing(std::string_view body);
Result<std::vector<Subscription>> read_subscriptions(std::string_view body);
Result<std::vector<CloudDevice>> read_cloud_devices(std::string_view body);

// The records as the page gets them.
nlohmann::ordered_json plan_json(const Plan& p);
nlohmann::ordered_json order_json(const Order& o);
nlohmann::ordered_json billing_record_json(const BillingRecord& r);
nlohmann::ordered_json subscription_json(const Subscription& s);
nlohmann::ordered_json cloud_device_json(const CloudDevice& d);

// The body of a new order: a renewal of `subscription_id` (always one month) when
// given, else `quantity` VMs of `plan_id` (an empty plan when none).
nlohmann::ordered_json order_body(const std::optional<std::string>& plan_id, std::uint32_t quantity,
                                  const std::optional<std::string>& subscription_id);

// Whether a payment page may be handed to the system browser: an https address with a
// host, or an http address whose host is exactly 127.0.0.1 or localhost (a local
// payment page during development), neither with user information. Judged on the
// parsed address, so "http://127.0.0.1@evil.test/" and "http://localhost.evil.test/"
// are refused.
bool is_safe_pay_url(std::string_view url);

// Sets `local` of every device from the VMs of `state`: true exactly when a VM holds
// the device's non-empty identifier, whatever the service said.
void mark_local_devices(std::vector<CloudDevice>& devices, const State& state);

// The IPC commands, bound to their rows in commands.cpp.
Task<Result<json>> plans_command(App& app, const CommandArgs& args);
Task<Result<json>> create_order_command(App& app, const CommandArgs& args);
Task<Result<json>> order_status_command(App& app, const CommandArgs& args);
Task<Result<json>> reopen_pay_page_command(App& app, const CommandArgs& args);
Task<Result<json>> billing_command(App& app, const CommandArgs& args);
Task<Result<json>> subscriptions_command(App& app, const CommandArgs& args);
Task<Result<json>> cloud_devices_command(App& app, const CommandArgs& args);

}  // namespace velto
