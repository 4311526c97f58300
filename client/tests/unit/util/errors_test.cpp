// Error texts that reach the page.
#include "util/errors.hpp"

#include <gtest/gtest.h>

using namespace velto;

TEST(ErrorTexts, CodedAndPlainBuilders) {
  EXPECT_EQ(code_error("VPN_FAILED", "").page_text(), "VPN_FAILED|");
  EXPECT_EQ(code_error("NEED_CORVANE", "a|b").page_text(), "NEED_CORVANE|a|b");
  EXPECT_EQ(code_error_owned("RUN_LIMIT", std::string("最多同时运行")).page_text(), "RUN_LIMIT|最多同时运行");
  EXPECT_EQ(Error("inner").wrap("outer").page_text(), "outer: inner");
  EXPECT_EQ(Error("c").wrap("b").wrap("a").page_text(), "a: b: c");

  Error io = Error::io_errno(EADDRINUSE);
  EXPECT_EQ(forwarder_error(io).page_text(), "FORWARDER|入口转发器启动失败：" + io.message());
  EXPECT_EQ(update_start_error(io).page_text(), "无法启动更新：" + io.message());
}

TEST(ErrorTexts, CodeStaysApartFromTheMessage) {
  Error e = code_error("SIGNATURE", "签名不对").with_http_status(403);
  EXPECT_EQ(e.code(), "SIGNATURE");
  EXPECT_EQ(e.message(), "签名不对");
  EXPECT_EQ(e.full_text(), "签名不对");
  EXPECT_EQ(e.http_status(), 403);
  EXPECT_TRUE(Error("SIGNATURE|签名不对").code().empty());  // a bar in a text makes no code

  // Wrapped, the coded text becomes a cause; the outer message has no code, while
  // the kind and status of the innermost failure stay.
  Error wrapped = code_error("X", "m").with_http_status(502).wrap("outer");
  EXPECT_TRUE(wrapped.code().empty());
  EXPECT_EQ(wrapped.page_text(), "outer: X|m");
  EXPECT_EQ(wrapped.http_status(), 502);
  EXPECT_EQ(Error("t", ErrorKind::Timeout).wrap("a").wrap("b").kind(), ErrorKind::Timeout);
}

TEST(ErrorTexts, DeviceStepKeepsKnownCodesOnly) {
  struct Case {
    Error in;
    std::string out;
  } cases[] = {
      {code_error("NO_EXIT_IP", "没有出口"), "NO_EXIT_IP|没有出口"},
      {code_error("NO_QUOTA", "x"), "NO_QUOTA|x"},
      {code_error("UNAUTHORIZED", "未登录"), "UNAUTHORIZED|未登录"},
      {code_error("SUBSCRIPTION_EXPIRED", "y"), "SUBSCRIPTION_EXPIRED|y"},
      {code_error("CLIENT_TOO_OLD", "z"), "CLIENT_TOO_OLD|z"},
      {Error("NO_EXIT_IP"), "DEVICE|NO_EXIT_IP"},
      {Error("NO_QUOTA|x"), "DEVICE|NO_QUOTA|x"},  // the text alone is no code
      {code_error("NO_QUOTAS", "x"), "DEVICE|NO_QUOTAS|x"},
      {code_error("TOO_MANY_REQUESTS", "慢点"), "DEVICE|TOO_MANY_REQUESTS|慢点"},
      {Error("服务器返回 500").with_http_status(500), "DEVICE|服务器返回 500"},
      // A known code as a cause does not pass: only the outermost message survives.
      {code_error("NO_QUOTA", "x").wrap("请求失败"), "DEVICE|请求失败"},
      {Error("connection refused").wrap("请求失败"), "DEVICE|请求失败"},
  };
  for (const auto& c : cases) EXPECT_EQ(device_step_error(c.in).page_text(), c.out) << c.in.page_text();
  EXPECT_EQ(device_error(code_error("NO_QUOTA", "x")).page_text(), "DEVICE|NO_QUOTA|x");
}
