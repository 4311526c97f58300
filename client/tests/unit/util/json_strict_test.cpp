#include "util/json_strict.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/bridge.hpp"
#include "shell/commands.hpp"

namespace velto {
namespace {

std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// Empty objects side by side in one array, `count` of them.
std::string empty_objects(std::size_t count) {
  std::string s = "[";
  for (std::size_t i = 0; i < count; ++i) s += i ? ",{}" : "{}";
  return s + "]";
}

TEST(StrictJson, NestingIsBoundedBeforeTheValueIsBuilt) {
  struct Case {
    std::string name, text;
    bool ok;
  };
  const Case cases[] = {
      {"arrays at the bound", nested(kMaxJsonDepth, "[", "1", "]"), true},
      {"arrays one past the bound", nested(kMaxJsonDepth + 1, "[", "1", "]"), false},
      {"objects at the bound", nested(kMaxJsonDepth, R"({"a":)", "1", "}"), true},
      {"objects one past the bound", nested(kMaxJsonDepth + 1, R"({"a":)", "1", "}"), false},
      {"mixed, 30,000 levels", nested(15000, R"([{"k":)", "0", "}]"), false},
      {"unclosed, 30,000 levels", std::string(30000, '['), false},
      {"brackets inside strings do not count", "[" + nested(1, "\"", std::string(30000, '['), "\"") + "]", true},
      {"an escaped quote keeps the string open", nested(1, "[\"\\\"", std::string(30000, '{'), "\"]"), true},
      {"siblings do not add up", empty_objects(kMaxJsonDepth * 4), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_depth_within(c.text), c.ok);
    auto parsed = parse_json_unique_keys(c.text);
    EXPECT_EQ(bool(parsed), c.ok);
    if (!c.ok) EXPECT_NE(parsed.error().message().find(std::to_string(kMaxJsonDepth)), std::string::npos);
  }
}

TEST(StrictJson, DuplicateKeysAreRefusedAtEveryLevel) {
  struct Case {
    std::string_view text;
    std::string_view duplicate;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", ""},
      {R"({"a":1,"a":2})", "a"},
      {R"({"a":{"b":1},"b":{"a":1}})", ""},
      {R"([{"x":1},{"x":2}])", ""},
      {R"({"o":{"p":[{"q":1,"q":2}]}})", "q"},
      {R"({"a":{"a":1,"b":2,"a":3}})", "a"},
      {R"({"k":[],"m":{"n":1},"k":{}})", "k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_json_unique_keys(c.text);
    if (c.duplicate.empty()) {
      ASSERT_TRUE(parsed);
      EXPECT_EQ(*parsed, nlohmann::json::parse(c.text));
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().kind(), ErrorKind::Parse);
      EXPECT_NE(parsed.error().message().find(std::string(c.duplicate)), std::string::npos);
    }
  }
  EXPECT_FALSE(parse_json_unique_keys(R"({"a":1,"a":2)"));  // invalid wins over the duplicate
  EXPECT_FALSE(parse_json_unique_keys(""));
}

// The reply that took minutes with the library's callback reader: 0.48 MB of empty
// objects. Its speed is measured in the reader's benchmark; here it must simply come
// back whole.
TEST(StrictJson, ManyEmptyObjectsComeBackWhole) {
  const auto text = empty_objects(160000);
  ASSERT_GE(text.size(), 480000u);
  auto parsed = parse_json_unique_keys(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 160000u);
}

// Page arguments nested too deep never reach a command: the call is refused with a
// clear text, the same on both the window's and the serve bridge's path.
TEST(StrictJson, DeepPageArgumentsAreRefusedClearly) {
  const std::vector<ArgSpec> spec{{"id", ArgType::Text}};
  auto deep = platform::payload_from_text(R"({"id":"x","extra":)" + nested(30000, "[", "", "]") + "}");
  ASSERT_TRUE(std::holds_alternative<platform::RawBytes>(deep));
  auto args = take_args("get_logs", spec, deep);
  ASSERT_FALSE(args);
  EXPECT_NE(args.error().message().find("nested"), std::string::npos);
  auto fine = platform::payload_from_text(R"({"id":"x","extra":)" + nested(kMaxJsonDepth - 1, "[", "", "]") + "}");
  EXPECT_TRUE(take_args("get_logs", spec, fine));
}

}  // namespace
}  // namespace velto
