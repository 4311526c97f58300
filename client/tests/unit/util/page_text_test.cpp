// Texts the backend makes for the page: the Chinese words filled in, and the key and
// arguments the page translates them by.
#include "util/page_text.hpp"

#include <gtest/gtest.h>

#include "util/errors.hpp"

using namespace velto;
using nlohmann::ordered_json;

TEST(PageText, FillsItsPlaceholdersAndKeepsWhatIsNotOne) {
  struct Case {
    std::string_view zh;
    ordered_json args;
    std::string words;
  };
  const ordered_json reason = page_text_json(page_text("be.why", "线路{what}", {{"what", "断了"}}));
  const ordered_json parts = error_parts(Error("No such file").wrap(page_text("be.open", "打不开")));
  for (const auto& c : std::vector<Case>{
           {"最多同时运行 {n} 台", {{"n", 3}}, "最多同时运行 3 台"},
           {"可用 {gb} GB", {{"gb", "7.5"}}, "可用 7.5 GB"},
           {"{a}；{b}", {{"a", "甲"}, {"b", "乙"}}, "甲；乙"},
           {"没连上：{why}", {{"why", reason}}, "没连上：线路断了"},
           {"失败（{err}）", {{"err", parts}}, "失败（打不开: No such file）"},
           {"{gone} 和 {n}", {{"n", 1}}, "{gone} 和 1"},
           {"{} {a b} {x {n}", {{"n", 2}, {"a b", 9}}, "{} {a b} {x 2"},
           {"末尾 {n", {{"n", 2}}, "末尾 {n"},
       })
    EXPECT_EQ(page_text("be.k", c.zh, c.args).text, c.words) << c.zh;
}

TEST(PageText, TheRecordThePageReads) {
  EXPECT_EQ(page_text_json(page_text("be.vm.run_limit", "最多同时运行 {n} 台", {{"n", 3}})),
            (ordered_json{{"text", "最多同时运行 3 台"}, {"key", "be.vm.run_limit"}, {"args", {{"n", 3}}}}));
  EXPECT_EQ(page_text_json(page_text("be.done", "已删除")),
            (ordered_json{{"text", "已删除"}, {"key", "be.done"}, {"args", ordered_json::object()}}));
  // Words of the system or of a peer have no key: the page shows them as they are.
  EXPECT_EQ(page_text_json(PageText("macOS 14.5")), (ordered_json{{"text", "macOS 14.5"}}));
}

std::string hide_pw(std::string_view s) {
  std::string out(s);
  for (auto at = out.find("pw1"); at != std::string::npos; at = out.find("pw1")) out.replace(at, 3, "***");
  return out;
}

TEST(PageText, AnErrorGivesThePageItsPartsWhenOneHasAKey) {
  EXPECT_TRUE(error_i18n(code_error("VPN_FAILED", "网络没有连上"), hide_pw).is_null());
  EXPECT_TRUE(error_i18n(Error("a").wrap("b"), hide_pw).is_null());

  // The message's part carries no code (the page has it from the text); a coded cause
  // keeps its code in its words, its key beside them.
  Error e = code_error("DEVICE", page_text("be.dev", "注册失败：{who}", {{"who", "pw1"}}))
                .wrap(page_text("be.start", "启动失败"))
                .wrap("outer");
  EXPECT_EQ(e.page_text(), "outer: 启动失败: DEVICE|注册失败：pw1");
  const auto parts = error_i18n(e, hide_pw);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], (ordered_json{{"text", "outer"}}));
  EXPECT_EQ(parts[1]["key"], "be.start");
  EXPECT_EQ(parts[2]["text"], "DEVICE|注册失败：***");
  EXPECT_EQ(parts[2]["args"]["who"], "***");

  const auto coded =
      error_i18n(code_error("RUN_LIMIT", page_text("be.vm.run_limit", "最多 {n} 台", {{"n", 3}})), hide_pw);
  EXPECT_EQ(coded[0]["text"], "最多 3 台");
  EXPECT_EQ(error_parts(code_error("RUN_LIMIT", PageText("最多 3 台")))[0]["text"], "RUN_LIMIT|最多 3 台");
}

TEST(PageText, BuildersKeepTheirWordsAndGainKeys) {
  Error io = Error::io_errno(EADDRINUSE);
  Error fwd = forwarder_error(io);
  EXPECT_EQ(fwd.page_text(), "FORWARDER|入口转发器启动失败：" + io.message());
  EXPECT_EQ(fwd.message_text().key, "be.vm.forwarder");
  EXPECT_EQ(cancelled_error().message_text().key, "be.cancelled");
  // The device error keeps the registration failure's own key.
  Error dev = device_error(Error(page_text("be.net.no_routes", "服务器没有返回线路")));
  EXPECT_EQ(dev.page_text(), "DEVICE|服务器没有返回线路");
  EXPECT_EQ(dev.message_text().key, "be.net.no_routes");
}
