// The store's readers (which keys a reply must carry, which take defaults, how the
// records leave for the page), the payment-address check, the order body and the
// cloud devices' `local` flag.
#include "service/api/store.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace velto;
using nlohmann::ordered_json;

namespace {

// A reader and the page's form of what it read: one object for an order, the list
// of objects for the others.
using ReadToJson = std::function<Result<ordered_json>(std::string_view)>;

// Pairs a list reader with the function that writes one item, so the tests can treat all list
// replies alike. T is deduced from both pointers, so a reader and a serializer for different
// record types do not compile. The closure copies the two pointers. A read error is passed on
// unchanged, and items keep the order the reader gave them.
template <class T>
ReadToJson list_reader(Result<std::vector<T>> (*read)(std::string_view), ordered_json (*to_json)(const T&)) {
  // The return type is spelled out because the two returns differ: one is the failure, the other a
  // plain JSON array.
  return [=](std::string_view body) -> Result<ordered_json> {
    auto items = read(body);
    if (!items) return fail(std::move(items.error()));
    auto out = ordered_json::array();
    for (const auto& item : *items) out.push_back(to_json(item));
    return out;
  };
}

// One kind of reply, described as data so that the same checks run over each of them. A key in
// `full` that is not in `defaults` counts as required, so a new optional key has to be entered in
// both.
struct Record {
  const char* name;
  const char* wrapper;  // the reply's member holding the list; empty for an order
  ReadToJson read;
  ordered_json full;      // every key, in the page's order
  ordered_json defaults;  // the optional keys with the value a missing one takes
};

// Built once, on the first call, and shared by the tests that walk it; the tests change copies of
// `full`, not the table.
const std::vector<Record>& records() {
  static const std::vector<Record> kRecords = {
      {"plan",
       "plans",
       list_reader(read_plans, plan_json),
       {{"id", "p1"}, {"name", "基础版"}, {"price_cents", 4900}, {"period", "month"}},
       ordered_json::object()},
      {"order",
       "",
       [](std::string_view b) -> Result<ordered_json> {
         // An order is not wrapped in a list, so it needs its own adapter in place of list_reader.
         auto o = read_order(b);
         if (!o) return fail(std::move(o.error()));
         return order_json(*o);
       },
       {{"order_id", "o1"}, {"status", "pending"}, {"pay_url", "https://pay.test/"}},
       {{"pay_url", ""}}},
      {"billing record",
       "records",
       list_reader(read_billing, billing_record_json),
       {{"order_id", "o1"},
        {"plan_name", "专业版"},
        {"quantity", 2},
        {"amount_cents", 19800},
        {"paid_at", -5},
        {"status", "refunded"}},
       ordered_json::object()},
      {"subscription",
       "subscriptions",
       list_reader(read_subscriptions, subscription_json),
       {{"id", "s1"},
        {"plan_id", "p1"},
        {"plan_name", "基础版"},
        {"status", "grace"},
        {"expires_at", 1900000000},
        {"auto_renew", true},
        {"price_cents", 4900},
        {"in_use", true},
        {"device_id", "dev-1"}},
       {{"in_use", false}, {"device_id", ""}}},
      {"cloud device",
       "devices",
       list_reader(read_cloud_devices, cloud_device_json),
       {{"device_id", "dev-1"}, {"name", "虚拟机 1"}, {"created", 1700000000}, {"status", "online"}, {"local", true}},
       {{"name", ""}, {"created", 0}, {"status", ""}, {"local", false}}},
  };
  return kRecords;
}

// Builds the reply text for one item. A list holds the item twice, so a reader that stops after
// one is noticed, and sits beside a member named "other" that the reader has to ignore. An order
// is the whole reply by itself.
std::string reply_of(const Record& r, const ordered_json& item) {
  if (!*r.wrapper) return item.dump();
  return ordered_json{{"other", 1}, {r.wrapper, ordered_json::array({item, item})}}.dump();
}

// The result that belongs to reply_of for the same item: two copies for a list, the bare object
// for an order. The two functions must change together.
ordered_json page_of(const Record& r, const ordered_json& item) {
  return *r.wrapper ? ordered_json::array({item, item}) : item;
}

// Reads the complete reply first, then takes each key in turn and drops it, nulls it and gives it
// a wrong type. For example, a subscription without `in_use` must read as false, while one without
// `id` must fail with an error that names `id`.
TEST(StoreReaders, EveryKeyIsRequiredOrTakesItsDefault) {
  for (const auto& r : records()) {
    SCOPED_TRACE(r.name);
    auto whole = r.read(reply_of(r, r.full));
    ASSERT_TRUE(whole) << whole.error().full_text();
    EXPECT_EQ(*whole, page_of(r, r.full));  // every key, in order, unknown ones dropped

    for (const auto& [key, value] : r.full.items()) {
      SCOPED_TRACE(key);
      auto without = r.full;
      without.erase(key);
      auto got = r.read(reply_of(r, without));
      if (r.defaults.contains(key)) {
        ASSERT_TRUE(got) << got.error().full_text();
        // Overwriting the value in a copy of `full` keeps the key in its place. That matters
        // because ordered_json compares objects in key order, so a default written at the wrong
        // position would fail here.
        auto expected = r.full;
        expected[key] = r.defaults[key];
        EXPECT_EQ(*got, page_of(r, expected));
      } else {
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().full_text().find(key), std::string::npos) << got.error().full_text();
      }

      // A value of another type is refused, whether the key is required or not.
      auto wrong = r.full;
      // Null is not the same as missing: even a key that has a default is refused when it is null.
      wrong[key] = nullptr;
      EXPECT_FALSE(r.read(reply_of(r, wrong)));
      // Strings become the number 7, while numbers and booleans become the string "7", so the new
      // value never has the old one's type.
      wrong[key] = value.is_string() ? ordered_json(7) : ordered_json("7");
      EXPECT_FALSE(r.read(reply_of(r, wrong)));
    }
  }
}

// Covers damage around the records rather than inside them: no text, an array at the top, and a
// complete reply followed by one extra byte.
TEST(StoreReaders, TheReplyShapeIsChecked) {
  for (const auto& r : records()) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(r.read(""));
    EXPECT_FALSE(r.read("[]"));
    EXPECT_FALSE(r.read(reply_of(r, r.full) + "x"));
    // The remaining checks concern the list member, which an order does not have.
    if (!*r.wrapper) continue;
    EXPECT_FALSE(r.read("{}"));  // the list's member is required
    // The member holds a single object instead of a list; the next line has a list whose element
    // is a number.
    EXPECT_FALSE(r.read(ordered_json{{r.wrapper, r.full}}.dump()));
    EXPECT_FALSE(r.read(ordered_json{{r.wrapper, ordered_json::array({1})}}.dump()));
    // An empty list is a valid reply and must give an empty array, not an error.
    auto empty = r.read(ordered_json{{r.wrapper, ordered_json::array()}}.dump());
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, ordered_json::array());
  }
  // A key given twice is ambiguous.
  EXPECT_FALSE(read_order(R"({"order_id":"a","status":"paid","status":"pending"})"));
}

TEST(StoreReaders, NumbersKeepTheirRanges) {
  // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold. The other fields are
  // valid, so the quantity alone causes the refusal.
  EXPECT_FALSE(read_billing(R"({"records":[{"order_id":"o","plan_name":"p","quantity":4294967296,)"
                            R"("amount_cents":1,"paid_at":1,"status":"s"}]})"));
  EXPECT_FALSE(read_billing(R"({"records":[{"order_id":"o","plan_name":"p","quantity":1,)"
                            R"("amount_cents":-1,"paid_at":1,"status":"s"}]})"));
  EXPECT_FALSE(read_plans(R"({"plans":[{"id":"p","name":"n","price_cents":1.5,"period":"m"}]})"));
  // 2^64 - 1 is the largest unsigned 64-bit value; it must arrive exactly, which a detour through
  // a double would not allow.
  auto big = read_plans(R"({"plans":[{"id":"p","name":"n","price_cents":18446744073709551615,"period":"m"}]})");
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)[0].price_cents, 18446744073709551615ULL);
}

TEST(PayUrl, OnlyHttpsOrThisMachinesHttpWithoutUserInformation) {
  struct Case {
    const char* url;
    bool safe;
  };
  const Case kCases[] = {
      {"https://pay.test", true},
      {"https://pay.test/x?a=1#b", true},
      {"https://127.0.0.1:8443/", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:8080/pay?x=1", true},
      {"http://localhost/pay", true},
      {"http://localhost:3000", true},
      {"HTTPS://pay.test", false},
      {"Https://pay.test", false},
      {"HTTP://127.0.0.1/", false},
      {"http://pay.test/", false},
      {"http://127.0.0.1@evil.test/", false},
      {"http://localhost.evil.test/", false},
      {"http://127.0.0.1.evil.test/", false},
      {"http://127.0.0.2/", false},
      {"http://[::1]/", false},
      {"https://user:pw@pay.test/", false},
      {"https://@pay.test/", false},
      {"https://", false},
      {" https://pay.test", false},
      {"https://pay.test/a b", false},
      {"https:pay.test", false},
      {"ftp://pay.test/", false},
      {"javascript:alert(1)", false},
      {"/tmp/pay.html", false},
      {"", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(is_safe_pay_url(c.url), c.safe) << c.url;
}

// A subscription id takes precedence over a plan id and fixes the quantity at 1, so the 5 passed
// in is dropped. Comparing the dumped text also pins the key order.
TEST(OrderBody, ARenewalIsOneMonthOfTheSubscription) {
  EXPECT_EQ(order_body("p1", 5, "s1").dump(), R"({"subscription_id":"s1","quantity":1})");
  EXPECT_EQ(order_body(std::nullopt, 5, "s1").dump(), R"({"subscription_id":"s1","quantity":1})");
  EXPECT_EQ(order_body("p1", 3, std::nullopt).dump(), R"({"plan_id":"p1","quantity":3})");
  // With neither id the body still carries `plan_id`, as an empty string.
  EXPECT_EQ(order_body(std::nullopt, 5, std::nullopt).dump(), R"({"plan_id":"","quantity":5})");
}

TEST(CloudDevices, LocalIsWhatThisComputersVmsHold) {
  State state;
  state.vms.resize(2);
  state.vms[0].device_id = "dev-here";
  // A VM without a device id, set against devices[2], which has none either: two empty ids must
  // not count as a match.
  state.vms[1].device_id = "";
  std::vector<CloudDevice> devices(4);
  devices[0].device_id = "dev-here";
  devices[1].device_id = "dev-away";
  devices[1].local = true;  // the service's word does not count
  devices[2].device_id = "";
  devices[3].device_id = "DEV-HERE";  // byte for byte
  mark_local_devices(devices, state);
  EXPECT_TRUE(devices[0].local);
  EXPECT_FALSE(devices[1].local);
  EXPECT_FALSE(devices[2].local);
  EXPECT_FALSE(devices[3].local);

  // The same vector is used again, so devices[0] enters with `local` already true. The call has to
  // clear flags as well as set them.
  mark_local_devices(devices, State{});  // an unreadable state file: nothing is here
  for (const auto& d : devices) EXPECT_FALSE(d.local) << d.device_id;
}

}  // namespace
