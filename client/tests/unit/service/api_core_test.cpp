// The service client's pure parts: server addresses, the status-to-error mapping,
// reply decoding, the token record, the account and device-registration readers,
// the random identifiers and the wire form of a request.
#include <gtest/gtest.h>

#include <set>

#include "service/api/account.hpp"
#include "service/api/core.hpp"
#include "service/api/device_reply.hpp"

using namespace velto;
using Json = nlohmann::json;

namespace {

// Makes a response without any network, so a case states only the parts that matter to it.
HttpResponse answer(long status, std::string body = "", HttpHeaders headers = {}) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Turns either outcome into one text, so accepted and refused answers fit in the same table. The
// page text is "CODE|message", or the message alone when there is no code.
std::string error_of(const HttpResponse& r) {
  auto checked = check_status(r);
  return checked ? "(passed)" : checked.error().page_text();
}

}  // namespace

TEST(ServerUrl, CleansAndAcceptsOnlySafeAddresses) {
  // Every refusal gives this one text, which says that the address must use https, or plain http
  // to this machine for debugging.
  const std::string refused = "服务器地址必须使用 https://（本机调试可用 http://127.0.0.1）";
  // Cleaning removes the blanks at both ends, the wide and the no-break space included, and then
  // all trailing slashes, while a path such as /v1 stays. In the look-alike rows the part before
  // "@" is user information, so the real host is example.com and plain http to it is refused.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  https://127.0.0.1:8443// ", "https://127.0.0.1:8443"},
      {"\u3000https://api.example.com/\u00a0", "https://api.example.com"},
      {"https://api.example.com/v1///", "https://api.example.com/v1"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
      // Refused: plain http to another machine, user information, look-alike hosts,
      // upper-case schemes, other schemes and malformed text.
      {"http://example.com", refused},
      {"http://127.0.0.1@example.com", refused},
      {"http://127.0.0.1:80@example.com/", refused},
      {"https://user:pw@api.example.com", refused},
      {"https://user@api.example.com", refused},
      {"http://localhost.example.com", refused},
      {"http://127.0.0.1.example.com", refused},
      {"HTTP://LOCALHOST:8080", refused},
      {"HTTPS://api.example.com", refused},
      {"ftp://127.0.0.1", refused},
      {"https://", refused},
      {"https://exa mple.com", refused},
      {"   ", refused},
  };
  for (const auto& c : cases) {
    // The cleaned address or the error text goes into the same string comparison, so the table
    // needs no separate column for failures.
    auto r = clean_server_url(c.in);
    EXPECT_EQ(r ? *r : r.error().full_text(), c.out) << c.in;
  }
}

TEST(CheckStatus, MapsAnswersToTheirTexts) {
  // The wait after a 429 is read as an unsigned 64-bit number of seconds: blanks and one plus sign
  // are allowed, the largest value still passes, and one more falls back to "try again later",
  // like a date or a negative number. The body of a 429 is ignored. For other errors a missing or
  // non-text message is replaced by the status line, and an empty code counts as none.
  struct Case {
    HttpResponse resp;
    std::string text;
  } cases[] = {
      {answer(200, "{}"), "(passed)"},
      {answer(204), "(passed)"},
      {answer(429, "", {{"retry-after", "120"}}), "TOO_MANY_REQUESTS|尝试太频繁，请 120 秒后再试"},
      {answer(429, "", {{"retry-after", " +7\t"}}), "TOO_MANY_REQUESTS|尝试太频繁，请 7 秒后再试"},
      {answer(429, "", {{"retry-after", "18446744073709551615"}}),
       "TOO_MANY_REQUESTS|尝试太频繁，请 18446744073709551615 秒后再试"},
      {answer(429, "", {{"retry-after", "18446744073709551616"}}), "TOO_MANY_REQUESTS|尝试太频繁，请稍后再试"},
      {answer(429, "", {{"retry-after", "Wed, 21 Oct 2026 07:28:00 GMT"}}), "TOO_MANY_REQUESTS|尝试太频繁，请稍后再试"},
      {answer(429, "", {{"retry-after", "-1"}}), "TOO_MANY_REQUESTS|尝试太频繁，请稍后再试"},
      {answer(429, "", {{"retry-after", "+"}}), "TOO_MANY_REQUESTS|尝试太频繁，请稍后再试"},
      {answer(429, "", {{"retry-after", "1\x80"}}), "TOO_MANY_REQUESTS|尝试太频繁，请稍后再试"},
      {answer(429, R"({"code":"X","error":"ignored"})"), "TOO_MANY_REQUESTS|尝试太频繁，请稍后再试"},
      {answer(400, R"({"code":"BAD_CREDENTIALS","error":"密码不对"})"), "BAD_CREDENTIALS|密码不对"},
      {answer(400, R"({"error":"只有消息","code":""})"), "只有消息"},
      {answer(400, R"({"code":"ONLY_CODE"})"), "ONLY_CODE|服务器返回 400 Bad Request"},
      {answer(403, R"({"code":"C","error":5})"), "C|服务器返回 403 Forbidden"},
      {answer(409, R"(["not","an","object"])"), "服务器返回 409 Conflict"},
      {answer(502), "服务器返回 502 Bad Gateway"},
      {answer(500, "<html>oops</html>"), "服务器返回 500 Internal Server Error"},
      {answer(401, "Unauthorized"), "服务器返回 401 Unauthorized"},
      {answer(404, "{}"), "服务器返回 404 Not Found"},
      {answer(599), "服务器返回 599 <unknown status code>"},
      {answer(400, "{\"error\":\"bad \xff byte\"}"), "bad \uFFFD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.resp), c.text) << c.resp.status << " " << c.resp.body;
}

TEST(CheckStatus, AnswersCarryTheirCodeAndStatus) {
  // The parts are checked one by one because the page text would hide the status and the kind.
  auto r = check_status(answer(400, R"({"code":"BAD_CREDENTIALS","error":"x"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "BAD_CREDENTIALS");
  EXPECT_EQ(r.error().message(), "x");
  EXPECT_EQ(r.error().http_status(), 400);
  EXPECT_EQ(r.error().kind(), ErrorKind::Other);
  // Only an answer that says nothing of its own is a bare status.
  struct Case {
    HttpResponse resp;
    ErrorKind kind;
  } cases[] = {
      {answer(502), ErrorKind::BareStatus},
      {answer(503, R"({"code":"DOWN"})"), ErrorKind::BareStatus},
      {answer(503, R"({"error":"维护中"})"), ErrorKind::Other},
      {answer(429), ErrorKind::Other},
  };
  for (const auto& c : cases) {
    auto e = check_status(c.resp);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().http_status(), c.resp.status);
    EXPECT_EQ(e.error().kind(), c.kind) << c.resp.status << " " << c.resp.body;
  }
}

TEST(ReplyJson, DecodesOneValueOrFails) {
  // Blanks around the value are fine; a second value or any other text after it is not, as "{} x"
  // shows below.
  EXPECT_EQ(*api_reply_json(answer(200, R"( {"a":1} )")), Json({{"a", 1}}));
  // Well-formed JSON nested 300 deep. It has to be refused by a limit on depth, which keeps a
  // hostile body from using up the stack of a recursive reader.
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  for (const std::string& body : {std::string(), std::string("{} x"), std::string("{"), std::string("\xff"), deep}) {
    auto r = api_reply_json(answer(200, body));
    ASSERT_FALSE(r) << body;
    EXPECT_TRUE(r.error().full_text().starts_with("error decoding response body: ")) << r.error().full_text();
  }
  // A non-2xx answer is mapped, not decoded.
  EXPECT_EQ(api_reply_json(answer(502)).error().full_text(), "服务器返回 502 Bad Gateway");
}

TEST(Tokens, ReadsTheStrictFormAndWritesTheStoredForm) {
  // Unknown members are skipped, a missing expires_in reads as 0, a negative issue time is allowed
  // and blanks may follow the object.
  auto t = parse_tokens(R"({"token_type":"Bearer","refresh_token":"r","access_token":"a","issued_at":-5})"
                        "\n ");
  ASSERT_TRUE(t) << t.error().full_text();
  EXPECT_EQ(*t, (Tokens{"a", "r", 0, -5}));
  // The stored form has a fixed member order, whatever the order on reading was. The next check
  // shows that unknown members are not carried into it.
  EXPECT_EQ(tokens_json(Tokens{"a", "r", 3600, 1700000000}),
            R"({"access_token":"a","refresh_token":"r","expires_in":3600,"issued_at":1700000000})");
  EXPECT_EQ(tokens_json(*parse_tokens(R"({"access_token":"a","refresh_token":"r","extra":[1]})")),
            R"({"access_token":"a","refresh_token":"r","expires_in":0,"issued_at":0})");
  // The largest unsigned 64-bit value must come through exactly; a detour through a floating-point
  // number would round it.
  EXPECT_EQ(parse_tokens(R"({"access_token":"a","refresh_token":"r","expires_in":18446744073709551615})")->expires_in,
            18446744073709551615u);

  // Missing and null are different: a number may be left out but not be null. Also refused are
  // numbers given as text, fractions, an issue time one above the signed 64-bit maximum, a
  // repeated key, and a second value after the first.
  for (const char* bad : {
           R"({"access_token":"a"})",
           R"({"access_token":"a","refresh_token":null})",
           R"({"access_token":1,"refresh_token":"r"})",
           R"({"access_token":"a","refresh_token":"r","expires_in":"60"})",
           R"({"access_token":"a","refresh_token":"r","expires_in":-1})",
           R"({"access_token":"a","refresh_token":"r","expires_in":1.5})",
           R"({"access_token":"a","refresh_token":"r","issued_at":null})",
           R"({"access_token":"a","refresh_token":"r","issued_at":9223372036854775808})",
           R"({"access_token":"a","access_token":"b","refresh_token":"r"})",
           R"({"access_token":"a","refresh_token":"r"} {})",
           R"(["a","r"])",
           "not json",
       })
    EXPECT_FALSE(parse_tokens(bad)) << bad;
  // A token runs to 16 KiB at the most.
  for (std::size_t size : {16384, 16385}) {
    // The two sizes sit on either side of the limit, so 16384 characters pass and 16385 do not.
    // The length is that of the token itself, without the JSON around it.
    auto t = parse_tokens(R"({"access_token":")" + std::string(size, 'a') + R"(","refresh_token":"r"})");
    EXPECT_EQ(bool(t), size == 16384) << size;
  }
}

TEST(Me, ReadsObjectOrArrayWithDefaults) {
  // Leaves out the user number and the capabilities: the first reads as 0, and the second as
  // renewal being on.
  auto me = read_me(R"({"email":"a@b.c","vm_count":2,"device_count":1,"extra":true})");
  ASSERT_TRUE(me) << me.error().full_text();
  EXPECT_EQ(me->user_id, 0);
  EXPECT_TRUE(me->capabilities.auto_renew);
  // Writing puts the defaults in, so the page gets the full set of members even when the server
  // sent fewer.
  EXPECT_EQ(me_json(*me).dump(),
            R"({"user_id":0,"email":"a@b.c","vm_count":2,"device_count":1,"capabilities":{"auto_renew":true}})");

  // An empty capabilities object gives the same default as a missing one; only an explicit false
  // turns renewal off.
  EXPECT_TRUE(
      read_me(R"({"user_id":7,"email":"e","vm_count":0,"device_count":0,"capabilities":{}})")->capabilities.auto_renew);
  EXPECT_FALSE(read_me(R"({"email":"e","vm_count":0,"device_count":0,"capabilities":{"auto_renew":false}})")
                   ->capabilities.auto_renew);
  // The array form goes by position: user number, e-mail, machine count, device count,
  // capabilities. The capabilities may be an array as well, and the last check shows that they can
  // be left out.
  auto arr = read_me(R"([-3,"e",4,5,[false]])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->user_id, -3);
  EXPECT_EQ(arr->device_count, 5u);
  EXPECT_FALSE(arr->capabilities.auto_renew);
  EXPECT_TRUE(read_me(R"([1,"e",4,5])")->capabilities.auto_renew);

  // The counts are unsigned 32-bit numbers, so 4294967296 is one too many and -1 is refused. A
  // member with a default may be missing but not null. The array must have four or five elements:
  // three and six both fail.
  for (const char* bad : {
           R"({"vm_count":1,"device_count":1})",
           R"({"email":"e","vm_count":"1","device_count":1})",
           R"({"email":"e","vm_count":4294967296,"device_count":1})",
           R"({"email":"e","vm_count":1,"device_count":-1})",
           R"({"user_id":null,"email":"e","vm_count":1,"device_count":1})",
           R"({"email":"e","vm_count":1,"device_count":1,"capabilities":null})",
           R"({"email":"e","vm_count":1,"device_count":1,"capabilities":{"auto_renew":null}})",
           R"({"email":"e","email":"f","vm_count":1,"device_count":1})",
           R"([1,"e",4])",
           R"([1,"e",4,5,{},6])",
           R"("e")",
       })
    EXPECT_FALSE(read_me(bad)) << bad;
}

namespace {

// A complete gateway with every member that a server entry needs. Its port is the only "443" in
// the text, and a later test relies on that to replace it.
const char* kGateway =
    R"({"host":"gw.example","port":443,"flow":"f","sni":"s","public_key":"k","short_id":"i","fingerprint":"fp"})";

// The members are appended behind the servers list, so the argument must be empty or begin with a
// comma. For example, ',"host_core":true' ends up as the last member of the config.
Result<DeviceReply> reply_with(const std::string& config_members) {
  return read_device_reply(R"({"device_id":"d1","config":{"protocol":"p","servers":[)" + std::string(kGateway) + "]" +
                           config_members + "}}");
}

}  // namespace

TEST(DeviceReply, MinimalConfigReadsWithDefaults) {
  // The servers list may be empty but has to be there. Everything else in the config can be left
  // out, as the checks below show, and the unknown member is passed over.
  auto r = read_device_reply(R"({"device_id":"d","config":{"protocol":"vless","servers":[]},"extra":1})");
  ASSERT_TRUE(r) << r.error().full_text();
  const auto& c = r->config;
  EXPECT_EQ(c.protocol, "vless");
  EXPECT_TRUE(c.servers.empty());
  EXPECT_EQ(c.exit.country, "");
  // An absent value stays unset rather than becoming an empty text, except for the country just
  // above, which is a plain string.
  EXPECT_FALSE(c.exit.ip || c.exit.locale || c.exit.timezone || c.exit.dns);
  EXPECT_FALSE(c.alt || c.exit_relay || c.sso_url);
  EXPECT_TRUE(c.airport.empty());
  EXPECT_FALSE(c.host_core || c.root_enabled);
}

TEST(DeviceReply, LenientKeysNeverRejectTheReply) {
  // Each of these members is wrong in some way and must be dropped on its own, without costing the
  // user the gateways in the same reply.
  auto r = reply_with(R"(,"host_core":1,"root_enabled":"true","sso_url":5,"wallpaper_url":"w",
      "exit":{"country":"JP","ip":null,"dns":7},
      "exit_relay":{"host":"r","port":1080,"username":"u"},
      "alt":{"servers":[{"host":"a","port":70000}]},
      "airport":{"nodes":[{"id":1},"junk"]})");
  ASSERT_TRUE(r) << r.error().full_text();
  const auto& c = r->config;
  // Only a real true turns these flags on. The number 1 and the text "true" both read as off.
  EXPECT_FALSE(c.host_core);
  EXPECT_FALSE(c.root_enabled);
  EXPECT_FALSE(c.sso_url);
  EXPECT_EQ(c.wallpaper_url, "w");
  EXPECT_EQ(c.exit.country, "JP");
  EXPECT_FALSE(c.exit.ip);
  EXPECT_FALSE(c.exit.dns);
  EXPECT_FALSE(c.exit_relay);  // no password
  EXPECT_FALSE(c.alt);         // a port out of range
  // The nodes are counted, not judged: even the entry "junk" is kept.
  EXPECT_EQ(c.airport.size(), 2u);
  // The gateway in front of all the broken members has come through untouched.
  EXPECT_EQ(r->config.servers[0].port, 443);

  EXPECT_TRUE(reply_with(R"(,"host_core":true,"alt":{"method":"m"})")->config.host_core);
  // The alternative config may lack its servers, which then read as an empty list; in the reply
  // above, a bad port inside them dropped the whole part.
  EXPECT_TRUE(reply_with(R"(,"alt":{"method":"m"})")->config.alt->servers.empty());
  // The airport member must be an object holding "nodes". A bare list is taken as no nodes.
  EXPECT_TRUE(reply_with(R"(,"airport":[{"id":1}])")->config.airport.empty());
  // These have the right types but unusable values: a host of blanks only and port 0. They drop
  // the relay just as a missing password does.
  for (const char* relay : {R"({"host":"  ","port":1,"username":"u","password":"p"})",
                            R"({"host":"r","port":0,"username":"u","password":"p"})"})
    EXPECT_FALSE(reply_with(std::string(R"(,"exit_relay":)") + relay)->config.exit_relay) << relay;
  auto relay = reply_with(R"(,"exit_relay":{"host":"r","port":1,"username":"u","password":"p"})");
  ASSERT_TRUE(relay->config.exit_relay);
  EXPECT_EQ(relay->config.exit_relay->password, "p");
}

TEST(DeviceReply, BrokenRequirementsRejectTheWholeReply) {
  // The exit member is stricter than the others: a numeric ip or a null country rejects the whole
  // reply, though a numeric dns was let pass above. The last row repeats a key, which is refused
  // as well.
  for (const char* members : {
           R"(,"exit":null)",
           R"(,"exit":{"ip":5})",
           R"(,"exit":{"country":null})",
           R"(,"exit":"JP")",
           R"(,"protocol":"again")",
       })
    EXPECT_FALSE(reply_with(members)) << members;
  // The device identifier, the protocol and the servers are required with the right types, and a
  // server entry holding only a host fails the reply rather than being skipped.
  for (const char* body : {
           R"({"config":{"protocol":"p","servers":[]}})",
           R"({"device_id":"d","config":{"servers":[]}})",
           R"({"device_id":"d","config":{"protocol":"p"}})",
           R"({"device_id":"d","config":{"protocol":"p","servers":[{"host":"h"}]}})",
           R"({"device_id":"d","config":{"protocol":"p","servers":{}}})",
           R"({"device_id":5,"config":{"protocol":"p","servers":[]}})",
       })
    EXPECT_FALSE(read_device_reply(body)) << body;
  auto gw = std::string(kGateway);
  // One above the highest port. In a main gateway this rejects the whole reply, while a bad port
  // in the alternative servers only dropped that part.
  gw.replace(gw.find("443"), 3, "65536");
  EXPECT_FALSE(read_device_reply(R"({"device_id":"d","config":{"protocol":"p","servers":[)" + gw + "]}}"));
}

// Reading and using are judged apart: the second gateway has empty members and blanks around its
// host, so it reads without error but is not usable.
TEST(DeviceReply, GatewayUsable) {
  auto r = read_device_reply(
      R"({"device_id":"d","config":{"protocol":"p","servers":[)" + std::string(kGateway) +
      R"(,{"host":" 10.0.2.2 ","port":1,"flow":"","sni":"","public_key":"","short_id":"","fingerprint":""}]}})");
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_TRUE(gateway_usable(r->config.servers[0]));
  EXPECT_FALSE(gateway_usable(r->config.servers[1]));
  // A copy of the usable gateway with only its port changed, so the port alone must be the cause
  // of the refusal.
  Gateway zero = r->config.servers[0];
  zero.port = 0;
  EXPECT_FALSE(gateway_usable(zero));
}

TEST(Uuid, MakesAndRecognisesVersion4Identifiers) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = new_uuid_v4();
    EXPECT_TRUE(is_uuid_v4(id)) << id;
    // New identifiers are written in lower case. Comparing with a lowered copy checks that for
    // every letter, which the recogniser alone would not, as it also accepts upper case.
    EXPECT_EQ(id, [&] {
      std::string lower = id;
      // The cast is needed because std::tolower is undefined for a negative char.
      for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      return lower;
    }());
    seen.insert(id);
  }
  // A repeat would make the set smaller. Among 200 random identifiers one is practically
  // impossible unless the generator is broken.
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_TRUE(is_uuid_v4("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  // In order: a wrong variant digit (c), version 1 instead of 4, one character too few, one too
  // many, a letter in place of a dash, a letter that is no hex digit, and an empty text.
  for (const char* bad : {"0f8fad5b-d9cb-469f-c165-70867728950e", "0f8fad5b-d9cb-169f-a165-70867728950e",
                          "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950ee",
                          "0f8fad5bxd9cb-469f-a165-70867728950e", "0g8fad5b-d9cb-469f-a165-70867728950e", ""})
    EXPECT_FALSE(is_uuid_v4(bad)) << bad;
}

TEST(Request, PathSegmentsCannotLeaveTheirPlace) {
  // Letters, digits, dash, underscore and tilde stay as they are, so an ordinary identifier is not
  // changed.
  EXPECT_EQ(path_segment("0f8fad5b-D9CB_~x"), "0f8fad5b-D9CB_~x");
  // The dots are escaped too, although they are allowed in URLs: left alone, ".." could climb to
  // another path.
  EXPECT_EQ(path_segment("../me"), "%2E%2E%2Fme");
  // A raw "?" or "#" would end the path early. The percent sign is escaped as well, or the server
  // would decode what the caller meant literally.
  EXPECT_EQ(path_segment("a?b#c d%"), "a%3Fb%23c%20d%25");
  // Escaping works byte by byte, so a letter that takes two bytes in UTF-8 becomes two escapes.
  EXPECT_EQ(path_segment("é"), "%C3%A9");
}

TEST(Request, WireFormCarriesTokenBodyAndKey) {
  std::string token = "tok";
  ApiRequest req{.method = "POST",
                 .path = "/api/orders",
                 .body = nlohmann::ordered_json{{"z", 1}, {"a", "é"}},
                 .idempotency_key = "k-1"};
  // The token is passed by pointer, and null means a request without one, as in the next request.
  auto h = build_api_request("https://api.example", req, &token);
  EXPECT_EQ(h.url, "https://api.example/api/orders");
  EXPECT_EQ(*h.body, R"({"z":1,"a":"é"})");
  EXPECT_EQ(
      h.headers,
      (HttpHeaders{{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}, {"Idempotency-Key", "k-1"}}));
  EXPECT_FALSE(h.keep_origin);

  auto plain = build_api_request("https://api.example", ApiRequest{.method = "GET", .path = "/api/me"}, nullptr);
  // With no token, no body and no key there is nothing to announce: the content type is sent only
  // along with a body.
  EXPECT_TRUE(plain.headers.empty());
  EXPECT_FALSE(plain.body);
  // Marking the body as holding credentials is what sets keep_origin; the token header of the
  // first request did not.
  EXPECT_TRUE(build_api_request("b", ApiRequest{.path = "/x", .credentials_in_body = true}, nullptr).keep_origin);
}
