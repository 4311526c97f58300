/*
 * Answers the page's commands for plans, billing, subscriptions, orders and cloud devices. A
 * command that asks the service goes through store_request, which gets the signed-in session,
 * sends the request and has a read function turn the body into typed records; a matching _json
 * function then writes them out for the page. Members that the readers do not name therefore never
 * reach the page. Payment addresses pass through open_pay_page, whether they come from a new order
 * or back from the page, and the device list is completed with what the local state file knows.
 */
#include "service/api/store.hpp"

#include <algorithm>

#include "app/app_state.hpp"
#include "service/api/core.hpp"
#include "service/api/device_reply.hpp"
#include "util/files.hpp"
#include "util/http.hpp"
#include "util/json_strict.hpp"
#include "util/log.hpp"
#include "util/page_text.hpp"

namespace velto {

using nlohmann::ordered_json;
using Value = nlohmann::json;
using enum JsonFields::Presence;

namespace {

Status read_plan(const Value& v, Plan& p) {
  return JsonFields(v)
      .text("id", p.id)
      .text("name", p.name)
      .u64("price_cents", p.price_cents)
      .text("period", p.period)
      .status();
}

// Used for both new orders and status queries. The payment address may be missing because
// order_status_command() does not open it; create_order_command() does, and there open_pay_page()
// judges whatever was read.
Status read_order_fields(const Value& v, Order& o) {
  return JsonFields(v)
      .text("order_id", o.order_id)
      .text("status", o.status)
      .text("pay_url", o.pay_url, Optional)
      .status();
}

Status read_billing_record(const Value& v, BillingRecord& r) {
  return JsonFields(v)
      .text("order_id", r.order_id)
      .text("plan_name", r.plan_name)
      .u32("quantity", r.quantity)
      .u64("amount_cents", r.amount_cents)
      .i64("paid_at", r.paid_at)
      .text("status", r.status)
      .status();
}

Status read_subscription(const Value& v, Subscription& s) {
  return JsonFields(v)
      .text("id", s.id)
      .text("plan_id", s.plan_id)
      .text("plan_name", s.plan_name)
      .text("status", s.status)
      .i64("expires_at", s.expires_at)
      .flag("auto_renew", s.auto_renew)
      .u64("price_cents", s.price_cents)
      .flag("in_use", s.in_use, Optional)
      .text("device_id", s.device_id, Optional)
      .status();
}

// Only the identifier is required. A `local` sent by the service is read here but overwritten by
// mark_local_devices() before the list goes to the page.
Status read_cloud_device(const Value& v, CloudDevice& d) {
  return JsonFields(v)
      .text("device_id", d.device_id)
      .text("name", d.name, Optional)
      .i64("created", d.created, Optional)
      .text("status", d.status, Optional)
      .flag("local", d.local, Optional)
      .status();
}

// A reply object whose required member `key` is the list, each element read by `read`.
template <class T>
Result<std::vector<T>> read_list_reply(std::string_view body, std::string_view key, Status (*read)(const Value&, T&)) {
  auto parsed = parse_json_unique_keys(body);
  if (!parsed) return fail(std::move(parsed.error()));
  if (!parsed->is_object()) return fail("invalid type: expected an object", ErrorKind::Parse);
  auto it = parsed->find(key);
  if (it == parsed->end()) return fail("missing field `" + std::string(key) + "`", ErrorKind::Parse);
  if (!it->is_array()) return fail("invalid type of `" + std::string(key) + "`: expected a list", ErrorKind::Parse);
  // The list is created at full size and each element is read in place, so T needs a default
  // constructor, and members the reply leaves out keep the values T starts with.
  std::vector<T> out(it->size());
  // One bad element rejects the whole list; nothing is skipped. The error is wrapped with its
  // position, so the third bad plan entry is reported under `plans`[2].
  for (std::size_t i = 0; i < out.size(); ++i)
    if (auto st = read((*it)[i], out[i]); !st)
      return fail(std::move(st.error()).wrap("`" + std::string(key) + "`[" + std::to_string(i) + "]"));
  return out;
}

template <class T>
ordered_json list_json(const std::vector<T>& items, ordered_json (*to_json)(const T&)) {
  // Starting from array() makes an empty list reach the page as [], where a default value would be
  // null.
  auto out = ordered_json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// A typed request of the signed-in session.
template <class T>
Task<Result<T>> store_request(App& app, ApiRequest req, Result<T> (*read)(std::string_view)) {
  // Without a session the error is returned at once and no request is sent.
  auto session = co_await api_session(app.state.session);
  if (!session) co_return fail(std::move(session.error()));
  co_return co_await api_typed<T>(**session, std::move(req), read);
}

// The common body of the commands that only list. It keeps the order of the service's reply, and
// an error from the session, the request or the reader goes to the page unchanged.
template <class T>
Task<Result<json>> list_command(App& app, std::string path, Result<std::vector<T>> (*read)(std::string_view),
                                ordered_json (*to_json)(const T&)) {
  auto items = co_await store_request<std::vector<T>>(app, ApiRequest{.path = std::move(path)}, read);
  if (!items) co_return fail(std::move(items.error()));
  co_return list_json(*items, to_json);
}

// The address is text from the service or from the page, so it is checked before it is handed to
// the system. A new way of opening a payment page has to come through here as well.
Status open_pay_page(std::string_view url) {
  if (!is_safe_pay_url(url)) return fail(page_text("be.api.unsafe_pay", "支付地址不安全，已拒绝打开"));
  return open_path(url);
}

}  // namespace

Result<std::vector<Plan>> read_plans(std::string_view body) { return read_list_reply<Plan>(body, "plans", read_plan); }

// The order is the body itself, not a member of it, so the list reader does not fit.
Result<Order> read_order(std::string_view body) {
  auto parsed = parse_json_unique_keys(body);
  if (!parsed) return fail(std::move(parsed.error()));
  Order o;
  if (auto st = read_order_fields(*parsed, o); !st) return fail(std::move(st.error()));
  return o;
}

Result<std::vector<BillingRecord>> read_billing(std::string_view body) {
  return read_list_reply<BillingRecord>(body, "records", read_billing_record);
}

Result<std::vector<Subscription>> read_subscriptions(std::string_view body) {
  return read_list_reply<Subscription>(body, "subscriptions", read_subscription);
}

Result<std::vector<CloudDevice>> read_cloud_devices(std::string_view body) {
  return read_list_reply<CloudDevice>(body, "devices", read_cloud_device);
}

// Here and in the writers below, the braces become an object only because every entry is a pair
// that starts with a text; one entry of another form would turn the whole into an array.
// ordered_json keeps the members in the order written.
ordered_json plan_json(const Plan& p) {
  return {{"id", p.id}, {"name", p.name}, {"price_cents", p.price_cents}, {"period", p.period}};
}

ordered_json order_json(const Order& o) {
  return {{"order_id", o.order_id}, {"status", o.status}, {"pay_url", o.pay_url}};
}

ordered_json billing_record_json(const BillingRecord& r) {
  return {{"order_id", r.order_id},         {"plan_name", r.plan_name}, {"quantity", r.quantity},
          {"amount_cents", r.amount_cents}, {"paid_at", r.paid_at},     {"status", r.status}};
}

ordered_json subscription_json(const Subscription& s) {
  return {{"id", s.id},
          {"plan_id", s.plan_id},
          {"plan_name", s.plan_name},
          {"status", s.status},
          {"expires_at", s.expires_at},
          {"auto_renew", s.auto_renew},
          {"price_cents", s.price_cents},
          {"in_use", s.in_use},
          {"device_id", s.device_id}};
}

// Must run after mark_local_devices(), since it writes out `local` as it finds it.
ordered_json cloud_device_json(const CloudDevice& d) {
  return {
      {"device_id", d.device_id}, {"name", d.name}, {"created", d.created}, {"status", d.status}, {"local", d.local}};
}

ordered_json order_body(const std::optional<std::string>& plan_id, std::uint32_t quantity,
                        const std::optional<std::string>& subscription_id) {
  // A subscription makes the order a renewal, which wins over any plan and always counts one:
  // subscription "s1" with quantity 3 is sent as subscription_id "s1" and quantity 1. Otherwise a
  // missing plan is sent as an empty identifier, leaving the refusal to the service.
  if (subscription_id) return {{"subscription_id", *subscription_id}, {"quantity", 1}};
  return {{"plan_id", plan_id.value_or("")}, {"quantity", quantity}};
}

bool is_safe_pay_url(std::string_view url) {
  // Any host is accepted over https. Plain http passes only for the two names of this computer,
  // compared as exact text, so any other http host and any other scheme is refused.
  if (web_address_host(url, "https")) return true;
  auto host = web_address_host(url, "http");
  return host && (*host == "127.0.0.1" || *host == "localhost");
}

// Sets the flag both ways, so a true left from the reply is cleared when no VM here holds the
// device. The empty identifier is ruled out first; otherwise it would match a VM entry whose own
// identifier is empty. Each device is compared with every VM, which suits short lists.
void mark_local_devices(std::vector<CloudDevice>& devices, const State& state) {
  for (auto& d : devices)
    d.local = !d.device_id.empty() &&
              std::ranges::any_of(state.vms, [&](const VmEntry& vm) { return vm.device_id == d.device_id; });
}

// ---- commands ----

Task<Result<json>> plans_command(App& app, const CommandArgs&) {
  co_return co_await list_command<Plan>(app, "/api/plans", read_plans, plan_json);
}

Task<Result<json>> billing_command(App& app, const CommandArgs&) {
  co_return co_await list_command<BillingRecord>(app, "/api/billing", read_billing, billing_record_json);
}

Task<Result<json>> subscriptions_command(App& app, const CommandArgs&) {
  co_return co_await list_command<Subscription>(app, "/api/subscriptions", read_subscriptions, subscription_json);
}

// One idempotency key per call: a resend after a refresh or a fail-over is the same
// order to the service, a second purchase is a new one.
Task<Result<json>> create_order_command(App& app, const CommandArgs& args) {
  // Kept in a variable because it is needed twice: it shapes the order body and later picks the
  // log line. The quantity is read for renewals too, though order_body() then ignores it.
  auto subscription_id = args.opt_text("subscriptionId");
  auto quantity = args.u32("quantity");
  // The key is made once, as part of the request, so it stays with this request however often it
  // is sent. Making it any later, for each sending, would let a resend count as a second order.
  ApiRequest req{.method = "POST",
                 .path = "/api/orders",
                 .body = order_body(args.opt_text("planId"), quantity, subscription_id),
                 .idempotency_key = new_uuid_v4()};
  auto order = co_await store_request<Order>(app, std::move(req), read_order);
  if (!order) co_return fail(std::move(order.error()));
  // Logged before the payment page is opened, so that the order's identifier is on record even if
  // the opening fails.
  if (subscription_id)
    app_log("INFO", "pay", "已创建续费订单 " + order->order_id + "（订阅 " + *subscription_id + "）");
  else
    app_log("INFO", "pay", "已创建订单 " + order->order_id + "（" + std::to_string(quantity) + " 台）");
  // The order exists at the service by now. An error from here means that the page was not opened,
  // not that no order was made.
  if (auto opened = open_pay_page(order->pay_url); !opened) co_return fail(std::move(opened.error()));
  co_return order_json(*order);
}

// The identifier goes in as one encoded path segment, so that whatever it holds it
// names an order and never another path or a query.
Task<Result<json>> order_status_command(App& app, const CommandArgs& args) {
  auto order = co_await store_request<Order>(
      app, ApiRequest{.path = "/api/orders/" + path_segment(args.text("orderId"))}, read_order);
  if (!order) co_return fail(std::move(order.error()));
  co_return order_json(*order);
}

Task<Result<json>> reopen_pay_page_command(App&, const CommandArgs& args) {
  // The address comes back from the page, so it goes through the same check as the first time, and
  // nothing is asked of the service.
  if (auto opened = open_pay_page(args.text("url")); !opened) co_return fail(std::move(opened.error()));
  co_return json(nullptr);
}

// `local` is this computer's answer, never the service's: the state file says which
// devices its VMs hold (none when the file cannot be read).
Task<Result<json>> cloud_devices_command(App& app, const CommandArgs&) {
  auto devices =
      co_await store_request<std::vector<CloudDevice>>(app, ApiRequest{.path = "/api/devices"}, read_cloud_devices);
  if (!devices) co_return fail(std::move(devices.error()));
  // The file is read on a blocking worker and only after the service has answered, so a failed
  // request costs no file access and the marks reflect the state at that later moment.
  auto state = co_await on_blocking([] { return load_state(); });
  mark_local_devices(*devices, state);
  co_return list_json(*devices, cloud_device_json);
}

}  // namespace velto
