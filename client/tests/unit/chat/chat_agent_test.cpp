/*
 * Checks the text helpers around the chat agent: trimming output, judging session ids, reading
 * JSON lines, packing an argument and flattening an error. Inputs sit in short literals or tables,
 * and the refusal texts are compared word for word, so rewording a message breaks a test.
 */
#include <gtest/gtest.h>

#include "chat/agent.hpp"
#include "chat/vm_connect.hpp"
#include "util/base64.hpp"

namespace velto {
namespace {

TEST(ChatTailLines, KeepsTheLastLinesWithText) {
  struct Case {
    std::string_view text;
    std::size_t n;
    std::string_view want;
  };
  // Lines of only white space use up none of `n`: asking for 2 skips the two blank ones and gives
  // b and c. A kept line loses its "\r" but not its spaces.
  const Case cases[] = {
      {"a\n\n  \nb\r\nc", 2, "b\nc"}, {"a\n\n  \nb\r\nc", 5, "a\nb\nc"}, {"", 3, ""}, {" x \n\t\n", 3, " x "},
      {"a\r\nb\r\n", 1, "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(tail_lines(c.text, c.n), c.want) << c.text;
}

TEST(ChatValidSid, TakesOnlyLowerCaseUuidTexts) {
  EXPECT_TRUE(valid_sid("0b0e6c1a-1111-4222-8333-444455556666"));
  for (std::string_view bad : {"0B0E6C1A-1111-4222-8333-444455556666", "0b0e6c1a-1111-4222-8333-44445555666",
                               "0b0e6c1a-1111-4222-8333-4444555566660", "0b0e6c1a11111-4222-8333-444455556666",
                               "0b0e6c1g-1111-4222-8333-444455556666", ""}) {
    auto r = valid_sid(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "会话编号不对");
  }
}

TEST(ChatJsonLines, KeepsOnlyTheLinesThatParse) {
  auto v = parse_json_lines("ok\n{\"a\": 1}\r\n\nnot json\n[2]");
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0]["a"], 1);
  EXPECT_EQ(v[1][0], 2);
  EXPECT_TRUE(parse_json_lines("").empty());
}

TEST(ChatAgentArg, IsCompactSortedUtf8Json) {
  // "b" goes in first and must still come out after "a".
  nlohmann::json value = nlohmann::json::object();
  value["b"] = "é 中";
  value["a"] = nlohmann::json::array({1, true});
  const std::string arg = encode_agent_arg(value);
  ASSERT_TRUE(arg.starts_with("x"));
  EXPECT_EQ(base64_decode(arg.substr(1)).value(), "{\"a\":[1,true],\"b\":\"é 中\"}");
}

TEST(ChatErrorText, JoinsTheCauses) {
  Result<nlohmann::json> bad = fail(Error("外层").wrap("更外层"));
  EXPECT_EQ(error_text(bad).error(), "更外层: 外层");
  EXPECT_EQ(error_text(nlohmann::json(3)).value(), 3);
}

}  // namespace
}  // namespace velto
