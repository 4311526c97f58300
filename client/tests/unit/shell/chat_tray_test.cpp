/*
 * Runs the chat_badge command against a fake host and checks the tray menu, tooltip and badge
 * number it leaves there. `badge` takes the path of a real call: find the command, check the
 * arguments, then wait for the handler. The tests let the host run posts at once, so its records
 * can be read as soon as a call returns. Those records grow with each update, so later checks look
 * at the last entry or at the count.
 */
#include "shell/lib/chat_tray.hpp"

#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "fake_host.hpp"
#include "shell/commands.hpp"
#include "util/runtime.hpp"

namespace velto {
namespace {

using platform::MenuItem;
using test::FakeHost;

// Arguments that fail the check return here, before the handler runs.
Result<json> badge(App& app, const json& args) {
  const Command* cmd = find_command("chat_badge");
  auto checked = take_args(cmd->name, cmd->args, platform::Payload(args));
  if (!checked) return fail(std::move(checked.error()));
  return block_on(chat_badge_command(app, *checked));
}

TEST(ChatBadge, CountsTheWaitingAndListsTheFirstSixSessions) {
  FakeHost host;
  host.run_posts_at_once = true;
  App app{host};
  json items = json::array();
  // Eight sessions are offered and six are kept; with the separator and the two fixed entries that
  // makes the nine checked below.
  for (int i = 1; i <= 8; ++i) items.push_back(json::array({"vm1:s" + std::to_string(i), "a_b " + std::to_string(i)}));
  ASSERT_EQ(badge(app, {{"n", 3}, {"items", items}}).value(), json(nullptr));
  ASSERT_EQ(host.tray_menus.size(), 1u);
  const auto& menu = host.tray_menus[0];
  ASSERT_EQ(menu.size(), 9u);
  EXPECT_EQ(menu[0], MenuItem::custom("chat:vm1:s1", "a_b 1"));
  EXPECT_EQ(menu[5], MenuItem::custom("chat:vm1:s6", "a_b 6"));
  EXPECT_EQ(menu[6], MenuItem::separator());
  EXPECT_EQ(menu[7], MenuItem::custom("tray-show", "打开 VELTO"));
  EXPECT_EQ(menu[8], MenuItem::custom("tray-quit", "退出"));
  EXPECT_EQ(host.tray_tooltips, (std::vector<std::string>{"VELTO · 3 个会话等待确认"}));
  EXPECT_EQ(host.badges, (std::vector<std::uint32_t>{3}));

  // Without the main window the dock shows nothing; the tray is still updated.
  host.has_main = false;
  ASSERT_TRUE(badge(app, {{"n", 0}, {"items", json::array()}}));
  // Still the one badge from the first call.
  EXPECT_EQ(host.badges.size(), 1u);
  EXPECT_EQ(host.tray_menus.back(),
            (std::vector{MenuItem::custom("tray-show", "打开 VELTO"), MenuItem::custom("tray-quit", "退出")}));
  EXPECT_EQ(host.tray_tooltips.back(), "VELTO");
}

// Covers an item of three strings and a negative count.
TEST(ChatBadge, RefusesAnItemThatIsNoPairBeforeShowingAnything) {
  FakeHost host;
  host.run_posts_at_once = true;
  App app{host};
  EXPECT_FALSE(badge(app, {{"n", 1}, {"items", json::array({json::array({"a", "b", "c"})})}}));
  EXPECT_FALSE(badge(app, {{"n", -1}, {"items", json::array()}}));
  EXPECT_TRUE(host.tray_menus.empty());
  EXPECT_TRUE(host.tray_tooltips.empty());
}

}  // namespace
}  // namespace velto
