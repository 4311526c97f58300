// The verbatim check takes only text that every reader of a page event reads alike,
// and the event writer puts what it takes into the event unchanged.
#include "util/json_verbatim.hpp"

#include <gtest/gtest.h>

#include "platform/bridge.hpp"
#include "util/json_strict.hpp"

namespace velto {
namespace {

using ojson = nlohmann::ordered_json;

// Each row is judged three ways: the yes/no check and the value-making call must give the same
// verdict, and whatever they take must also parse with the JSON library.
TEST(VerbatimJson, TakesStrictJsonOnOneLineOnly) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The depth limit is inclusive: kMaxJsonDepth nested arrays pass, and one more pair of brackets
  // is refused.
  const std::string deep_ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  const std::string too_deep = "[" + deep_ok + "]";
  // Some refusals go beyond plain JSON grammar. A raw carriage return is refused even between
  // tokens, while a tab there passes. Numbers that overflow a double fail (1e999, 400 nines) but
  // 1e308 passes. "__proto__" is refused as a key at any depth, also when spelled with an escape,
  // yet passes as a value. Rows with an embedded NUL pass their length, as the literal would
  // otherwise end there.
  const Case cases[] = {
      {R"({"type": "assistant", "n": [1, -0, 2.5e3, 1E-2, 0.5, true, false, null], "o": {}, "a": []})", true},
      {"\t{\"a\":\"\xe4\xb8\xad \\u00e9 \\ud83d\\ude00 \\\"q\\\" \\\\ \\/ \\b\\f\\n\\r\\t\"} ", true},
      {"\"text\"", true},
      {"-12.5e+7", true},
      {"\xf0\x9f\x98\x80", false},
      {"{\"a\": \"\xf0\x9f\x98\x80\xe2\x80\xa8\"}", true},
      {deep_ok, true},
      {too_deep, false},
      {"", false},
      {"   ", false},
      {"{", false},
      {"{}}", false},
      {"{} {}", false},
      {R"({"a": 1,})", false},
      {"[1,]", false},
      {R"({"a" 1})", false},
      {R"({a: 1})", false},
      {"[01]", false},
      {"[1.]", false},
      {"[.5]", false},
      {"[1e]", false},
      {"[+1]", false},
      {"[1e308, -1.5E+10]", true},
      {"[1e999]", false},
      {"[-1e999]", false},
      {"[" + std::string(400, '9') + "]", false},
      {"[tru]", false},
      {"[True]", false},
      {"['a']", false},
      {R"(["\x"])", false},
      {R"(["\u12"])", false},
      {R"(["\ud800"])", false},
      {R"(["\udc00\ud800"])", false},
      {R"(["\ud800\u0041"])", false},
      {"[\"a\tb\"]", false},
      {std::string("[\"a\0b\"]", 7), false},
      {std::string("[1]\0", 4), false},
      {"{\"a\":\r1}", false},
      {"{\"a\": 1}\r", false},
      {"[\"\xff\"]", false},
      {"[\"\xc0\xaf\"]", false},
      {"[\"\xed\xa0\x80\"]", false},
      {"[\"\xf4\x90\x80\x80\"]", false},
      {"[\"\xe4\xb8\"]", false},
      {R"({"__proto__": {"type": "result"}})", false},
      {R"({"\u005f_proto__": {}})", false},
      {R"({"a": {"__proto__": 1}})", false},
      {R"({"a": "__proto__"})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verbatim_json_ok(c.text), c.ok) << c.text;
    // Whatever it takes, a strict parser takes too.
    if (c.ok) EXPECT_FALSE(ojson::parse(c.text, nullptr, false).is_discarded()) << c.text;
    EXPECT_EQ(verbatim_json(c.text).has_value(), c.ok) << c.text;
  }
}

TEST(VerbatimJson, IsWrittenAsItsOwnTextAndNothingElseIs) {
  // The double blank after the comma would be lost if the text were parsed and written again, so
  // it proves a plain copy.
  const std::string line = R"({"type": "x",  "v": [1, 2]})";
  ojson ev = ojson::object();
  ev["k\"ey"] = "s\xff";
  // The two ordinary binary values, without a subtype and with subtype 7, must keep the library's
  // bytes/subtype form and not pass for verbatim text.
  ev["lines"] = ojson::array({*verbatim_json(line), "plain", ojson::binary({1, 2}), ojson::binary({3}, 7)});
  ev["end"] = false;
  const std::string text = platform::to_json_text(ev);
  EXPECT_EQ(text, R"({"k\"ey":"s)"
                  "\xef\xbf\xbd"
                  R"(","lines":[{"type": "x",  "v": [1, 2]},"plain",{"bytes":[1,2],"subtype":null},)"
                  R"({"bytes":[3],"subtype":7}],"end":false})");
  EXPECT_EQ(verbatim_text(ev["lines"][0]), line);
  for (const auto& other : {ev["lines"][1], ev["lines"][2], ev["lines"][3], ojson::parse(R"({"a": 1})")})
    EXPECT_FALSE(verbatim_text(other).has_value()) << other.dump();
  // Without one, the text is the library's own.
  ev["lines"][0] = "again";
  // The replace handler is needed because the value still holds the byte 0xff, on which the
  // default dump throws.
  EXPECT_EQ(platform::to_json_text(ev), ev.dump(-1, ' ', false, ojson::error_handler_t::replace));
}

}  // namespace
}  // namespace velto
