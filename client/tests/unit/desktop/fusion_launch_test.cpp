/*
 * Checks the text and number rules used around starting a fusion session and attaching its viewer;
 * no session or viewer is started. One group reads what comes back: the port line, the check
 * answer and the viewer's log. Another builds what goes out: scale, size, window title, viewer
 * arguments and session password. The viewer arguments carry the same scaling and title texts that
 * the smaller helpers are tested for. The last test covers how running output is kept short and
 * cut into lines.
 */
#include "desktop/fusion_launch.hpp"

#include <gtest/gtest.h>

#include <string>

#include "desktop/fusion_exec.hpp"
#include "desktop/fusion_session.hpp"

namespace velto {
namespace {

// The last port line decides alone: when it is bad, an earlier good one is not used instead.
// Spaces, a carriage return and one leading plus are accepted, and the range is 1024 to 65535.
TEST(FusionLaunch, PortLineIsTheLastOneAndMustBeAPortAbove1023) {
  const struct {
    std::string output;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"windows=1\nport=14600\n", 14600},
      {"port=14601", 14601},
      {"port=+14601\r\n  \n", 14601},
      {"  port=14600  \nok\n", 14600},
      {"port=14600\nport=80\n", std::nullopt},
      {"port=14600\nport=-1\n", std::nullopt},
      {"port=14600\nport=70000\n", std::nullopt},
      {"port=14600\nport=abc\n", std::nullopt},
      {"port=14600\nport=\n", std::nullopt},
      {"port=1024", 1024},
      {"port=65535", 65535},
      {"port=1023", std::nullopt},
      {"port=++1500", std::nullopt},
      {"nothing here\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port_line(c.output), c.port) << c.output;
}

TEST(FusionLaunch, SizeTextScaleAndSize) {
  EXPECT_EQ(fusion_size_text(1.0f), "1");
  EXPECT_EQ(fusion_size_text(0.75f), "0.75");
  EXPECT_EQ(fusion_size_text(1.5f), "1.5");
  EXPECT_EQ(fusion_size_text(2.0f), "2");
  EXPECT_EQ(fusion_size_text(1.25f), "1.25");

  // Rounds to the nearest whole number, halves upwards, and keeps the result within 1 to 3: 1.49
  // gives 1, 2.5 gives 3, 7.0 gives 3. A missing value counts as 1.
  EXPECT_EQ(fusion_scale(2.0), 2u);
  EXPECT_EQ(fusion_scale(1.5), 2u);
  EXPECT_EQ(fusion_scale(1.49), 1u);
  EXPECT_EQ(fusion_scale(2.5), 3u);
  EXPECT_EQ(fusion_scale(0.0), 1u);
  EXPECT_EQ(fusion_scale(7.0), 3u);
  EXPECT_EQ(fusion_scale(std::nullopt), 1u);

  // The argument is a percentage. 110 and 0 give 1.0, not 1.1 or 0, so a value is not simply
  // divided by 100.
  EXPECT_EQ(fusion_size(125), 1.25f);
  EXPECT_EQ(fusion_size(75), 0.75f);
  EXPECT_EQ(fusion_size(110), 1.0f);
  EXPECT_EQ(fusion_size(0), 1.0f);
}

TEST(FusionLaunch, ViewerScalingAndItsOptions) {
  // The text is size divided by scale with at most three decimals and no trailing zeros: 1.25 / 3
  // = 0.41666… becomes 0.417.
  EXPECT_EQ(viewer_scaling_text(2, 1.0f), "0.5");
  EXPECT_EQ(viewer_scaling_text(2, 1.5f), "0.75");
  EXPECT_EQ(viewer_scaling_text(1, 1.25f), "1.25");
  EXPECT_EQ(viewer_scaling_text(3, 1.25f), "0.417");
  EXPECT_EQ(viewer_scaling_text(2, 1.25f), "0.625");

  auto has = [](const std::vector<std::string>& args, std::string_view prefix) {
    return std::ranges::any_of(args, [&](const std::string& a) { return a.starts_with(prefix); });
  };
  // Scale 1 and size 1.0 divide to exactly 1, so neither optional argument is added and the 18
  // common ones remain.
  auto plain = viewer_attach_args("dev box", 1, 1.0f, 5);
  EXPECT_EQ(plain.size(), 18u);
  EXPECT_EQ(plain.front(), "--splash=no");
  EXPECT_EQ(plain[16], "--border=#B93B2E,3");
  EXPECT_EQ(plain[17], "--title=@title@ \u00b7 dev box");
  EXPECT_FALSE(has(plain, "--opengl") || has(plain, "--desktop-scaling"));

  auto sharp = viewer_attach_args("dev box", 3, 1.25f, 5);
  // The optional arguments follow the 18 common ones, hence positions 18 and 19.
  EXPECT_EQ(sharp[18], "--opengl=yes");
  EXPECT_EQ(sharp[19], "--desktop-scaling=0.417");
  // A 3.x viewer knows neither the splash nor the reconnect option.
  auto old = viewer_attach_args("dev box", 1, 1.25f, 3);
  EXPECT_FALSE(has(old, "--splash") || has(old, "--reconnect"));
  EXPECT_EQ(old.back(), "--desktop-scaling=1.25");
  // The 18 common arguments without those two, plus the scaling, make 17.
  EXPECT_EQ(old.size(), 17u);
}

TEST(FusionLaunch, TitleSuffixDropsControlsAndKeepsFortyCharacters) {
  EXPECT_EQ(window_title_suffix("dev box"), " \u00b7 dev box");
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += char('a' + i % 26);
  fifty.insert(5, "\t");
  // Controls go before the cut, so the tab does not use up one of the forty places.
  EXPECT_EQ(window_title_suffix(fifty), " \u00b7 " + std::string(fifty).erase(5, 1).substr(0, 40));
  EXPECT_EQ(window_title_suffix("开发\u0085机\x7f"), " \u00b7 开发机");
  // The limit counts characters, not bytes: 机 takes three bytes in UTF-8, so the forty kept ones
  // are 120 bytes long.
  std::string han;
  for (int i = 0; i < 45; ++i) han += "机";
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "机";
  EXPECT_EQ(window_title_suffix(han), " \u00b7 " + forty);
}

// A window is shown when a line ends in a count above zero, with a plus sign or padding allowed.
// The "Attached to" line is enough only when the flag is set, and the flag without such a line
// proves nothing.
TEST(FusionLaunch, ViewerLogWindowLines) {
  const struct {
    std::string log;
    bool windows_flag;
    bool shown;
  } cases[] = {
      {"2024 running, 2 windows\n", false, true},
      {"x running, +3 windows", false, true},
      {"running,  12 windows\r\n", false, true},
      {"running, 0 windows\n", false, false},
      {"running, 1 window\n", false, false},  // eight bytes, so " windows" it must end with
      {"running, x windows\n", false, false},
      {"running, 99999999999 windows\n", false, false},
      {"Attached to tcp://127.0.0.1:1/\n", true, true},
      {"Attached to tcp://127.0.0.1:1/\n", false, false},
      {"connecting\n", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(viewer_log_shows_window(c.log, c.windows_flag), c.shown) << c.log;
}

TEST(FusionLaunch, CheckAnswerAndApplications) {
  // Keys and values are trimmed, and a later line replaces an earlier one, so xpra ends as 3.1. A
  // key with nothing after the equals sign stays with an empty value; a line without one is
  // dropped.
  auto check = parse_check_map("opts= zoom , frame\nxpra=yes\r\nterminal=1.0\nclaude=\nnoise\nxpra = 3.1\n");
  EXPECT_EQ(check.at("xpra"), "3.1");
  EXPECT_EQ(check.at("claude"), "");
  EXPECT_FALSE(check.contains("noise"));
  EXPECT_TRUE(check_opts_has(check, "zoom"));
  EXPECT_TRUE(check_opts_has(check, "frame"));
  // Options are compared as whole entries of the comma-separated list, so part of a name does not
  // match.
  EXPECT_FALSE(check_opts_has(check, "zo"));
  EXPECT_FALSE(check_opts_has(parse_check_map("xpra=yes"), "zoom"));
  EXPECT_TRUE(has_windows_line("a\n windows=1 \r\nport=1"));
  // The whole trimmed line must be windows=1; a longer number that begins the same way does not
  // count.
  EXPECT_FALSE(has_windows_line("windows=10\n"));

  ASSERT_NE(find_fusion_app("claude"), nullptr);
  EXPECT_EQ(find_fusion_app("claude")->index, 1u);
  EXPECT_EQ(find_fusion_app("Terminal"), nullptr);
}

TEST(FusionLaunch, SessionPasswordsAreThirtyTwoCharactersOfTheAlphabet) {
  // 56 characters: I, O, l, o, 0 and 1, which are easily mistaken for one another, are left out.
  const std::string alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789";
  const auto a = make_session_password(), b = make_session_password();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  for (char c : a + b) EXPECT_NE(alphabet.find(c), std::string::npos) << c;
}

TEST(FusionExec, OutputKeepsItsLastBytesAndLinesAreCut) {
  std::string kept;
  for (int i = 0; i < 100; ++i) append_keeping_tail(kept, std::string(7, char('a' + i % 26)), 64);
  ASSERT_GE(kept.size(), 64u);
  EXPECT_EQ(kept.substr(kept.size() - 7), std::string(7, char('a' + 99 % 26)));
  // 700 bytes went in. The buffer may grow past the limit between cuts but stays under twice the
  // limit.
  EXPECT_LT(kept.size(), 128u);
  append_keeping_tail(kept, std::string(200, 'z'), 64);
  EXPECT_EQ(kept, std::string(64, 'z'));

  LineCutter cutter;
  std::vector<std::string> lines;
  // Copies each line into a string of its own, so the list does not depend on the cutter's buffer.
  auto take = [&](std::string_view l) { lines.emplace_back(l); };
  // Both \r and \n end a line, and empty lines are skipped. "part" has no end yet, so it waits and
  // is joined with "ial" from the next feed.
  cutter.feed("50%\r60%\rdone\n\npart", take);
  cutter.feed("ial\n", take);
  EXPECT_EQ(lines, (std::vector<std::string>{"50%", "60%", "done", "partial"}));
}

}  // namespace
}  // namespace velto
