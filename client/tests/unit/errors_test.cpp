// Error texts that reach the page.
#include "util/errors.hpp"

#include <gtest/gtest.h>

using namespace velto;

// A coded error reads CODE|message. The bar stays when the message is empty, and a bar inside the
// message is kept as it is. Wrapping puts the newer text in front.
TEST(ErrorTexts, CodedAndPlainBuilders) {
  EXPECT_EQ(command_error_text(code_error("VPN_FAILED", "")), "VPN_FAILED|");
  EXPECT_EQ(command_error_text(code_error("NEED_CORVANE", "a|b")), "NEED_CORVANE|a|b");
  EXPECT_EQ(code_error("X", "m").kind(), ErrorKind::Coded);
  EXPECT_EQ(command_error_text(code_error_owned("RUN_LIMIT", std::string("最多同时运行"))), "RUN_LIMIT|最多同时运行");
  EXPECT_EQ(command_error_text(Error("inner").wrap("outer")), "outer: inner");
  EXPECT_EQ(command_error_text(Error("c").wrap("b").wrap("a")), "a: b: c");

  // The wording of an errno differs between systems, so the expected text is taken from the error
  // itself.
  Error io = Error::io_errno(EADDRINUSE);
  EXPECT_EQ(command_error_text(forwarder_error(io)), "FORWARDER|入口转发器启动失败：" + io.message());
  EXPECT_EQ(command_error_text(update_start_error(io)), "无法启动更新：" + io.message());
}

// A known code directly followed by a bar passes unchanged; everything else gets DEVICE| in front,
// including a known code without its bar and a longer word such as NO_QUOTAS.
TEST(ErrorTexts, DeviceStepKeepsKnownCodesOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"NO_EXIT_IP|没有出口", "NO_EXIT_IP|没有出口"}, {"NO_QUOTA|x", "NO_QUOTA|x"},
      {"UNAUTHORIZED|未登录", "UNAUTHORIZED|未登录"}, {"SUBSCRIPTION_EXPIRED|y", "SUBSCRIPTION_EXPIRED|y"},
      {"CLIENT_TOO_OLD|z", "CLIENT_TOO_OLD|z"},       {"NO_EXIT_IP", "DEVICE|NO_EXIT_IP"},
      {"NO_QUOTAS|x", "DEVICE|NO_QUOTAS|x"},          {"TOO_MANY_REQUESTS|慢点", "DEVICE|TOO_MANY_REQUESTS|慢点"},
      {"服务器返回 500", "DEVICE|服务器返回 500"},
  };
  for (const auto& c : cases) EXPECT_EQ(command_error_text(device_step_error(Error(c.in))), c.out) << c.in;
  // Only the outermost message survives.
  EXPECT_EQ(command_error_text(device_step_error(Error("connection refused").wrap("请求失败"))), "DEVICE|请求失败");
  // Unlike device_step_error, this one adds DEVICE even in front of a known code.
  EXPECT_EQ(command_error_text(device_error(Error("NO_QUOTA|x"))), "DEVICE|NO_QUOTA|x");

  EXPECT_TRUE(has_code_prefix("A|", "A"));
  EXPECT_FALSE(has_code_prefix("A", "A"));
  EXPECT_FALSE(has_code_prefix("AB|", "A"));
}
