// The transport-neutral bridge: one answer per call, and the page files the hosts
// serve, never from outside the page folder.
#include "platform/bridge.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/ui_assets.hpp"
#include "test_support.hpp"

using namespace velto::platform;

// The inner blocks end each Reply's life before the checks, because its destructor is what answers
// a call that nobody settled.
TEST(Reply, FirstAnswerWinsAndADroppedReplyRejects) {
  std::vector<std::pair<bool, std::string>> got;
  {
    Reply r([&](Answer a) { got.emplace_back(a.ok, a.text); });
    // The keys are given as b, a and expected in that order: replies keep the order of insertion
    // and are not sorted.
    r.resolve(json{{"b", 1}, {"a", 2}});
    // Comes after an answer and must be ignored; a second entry from this reply would break the
    // count below.
    r.reject("late");
  }
  {
    Reply dropped([&](Answer a) { got.emplace_back(a.ok, a.text); });
  }
  // Two replies, two answers: the late rejection added none, and the dropped one still produced
  // its own.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_pair(true, std::string(R"({"b":1,"a":2})")));
  EXPECT_FALSE(got[1].first);
}

TEST(Reply, EnvelopesAndPayloads) {
  // The success text is put in as JSON already written, while an error is plain text and gets
  // quoted and escaped, as the inner quotes of the next check show.
  EXPECT_EQ(reply_envelope(true, "[1]"), R"({"ok":[1]})");
  EXPECT_EQ(reply_envelope(false, "X|\"q\""), R"({"err":"X|\"q\""})");
  // A rejection whose words the page can translate carries their parts beside them.
  EXPECT_EQ(reply_envelope(Answer{false, "X|m", json::array({{{"text", "m"}, {"key", "be.m"}}})}),
            R"({"err":"X|m","i18n":[{"text":"m","key":"be.m"}]})");
  EXPECT_EQ(event_json_text("log", nullptr), R"({"event":"log","payload":null})");
  EXPECT_TRUE(std::holds_alternative<json>(payload_from_text(R"({"a":1})")));
  // Text that is not JSON is not an error here: it is passed on as raw bytes, and the receiver
  // decides whether it can use them.
  EXPECT_TRUE(std::holds_alternative<RawBytes>(payload_from_text("{a:1}")));
  EXPECT_EQ(to_json_text(json("\xff")), "\"\xef\xbf\xbd\"");  // invalid UTF-8 never throws
}

TEST(WindowCalls, ThemeAndZoomWithTheirArguments) {
  // Takes the arguments through the same text-to-payload step as a real call, so malformed JSON
  // reaches the parser as raw bytes.
  auto call = [](std::string_view op, std::string_view args) { return parse_window_call(op, payload_from_text(args)); };
  struct Case {
    std::string_view op, args;
    std::optional<WindowCall> want;  // none: refused
  };
  // A theme that is null or missing is valid and gives an empty SetTheme, but a wrong spelling or
  // type is refused. The zoom factor has no such default: it must be a number above zero, and a
  // whole 1 is as good as 1.25.
  const Case cases[] = {
      {"set_theme", R"({"theme":"dark"})", SetTheme{Theme::Dark}},
      {"set_theme", R"({"theme":"light"})", SetTheme{Theme::Light}},
      {"set_theme", R"({"theme":null})", SetTheme{}},
      {"set_theme", "{}", SetTheme{}},
      {"set_theme", R"({"theme":"Dark"})", std::nullopt},
      {"set_theme", R"({"theme":1})", std::nullopt},
      {"set_zoom", R"({"factor":1.25})", SetZoom{1.25}},
      {"set_zoom", R"({"factor":1})", SetZoom{1}},
      {"set_zoom", R"({"factor":0})", std::nullopt},
      {"set_zoom", R"({"factor":-1})", std::nullopt},
      {"set_zoom", R"({"factor":"1.25"})", std::nullopt},
      {"set_zoom", "{}", std::nullopt},
      {"set_theme", "[]", std::nullopt},
      {"set_theme", "{theme:dark}", std::nullopt},
      {"minimize", "{}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = call(c.op, c.args);
    if (c.want)
      EXPECT_EQ(got, *c.want) << c.op << " " << c.args;
    else
      EXPECT_FALSE(got) << c.op << " " << c.args;
  }
  EXPECT_EQ(call("minimize", "{}").error().message(), "window call minimize not found");
}

class UiFiles : public ::testing::Test {
 protected:
  // Builds a page folder with a secret file beside it and a link inside that leads to the secret,
  // so there is something real to leak.
  void SetUp() override {
    ui = dir_.path() / "ui";
    std::filesystem::create_directories(ui / "fonts");
    std::ofstream(ui / "index.html") << "<!doctype html>";
    std::ofstream(ui / "fonts" / "a.woff2") << "w";
    std::ofstream(dir_.path() / "secret.txt") << "s";
    // A check of the path's text alone would pass this link, as its name is harmless. It is
    // refused only if the target is resolved first.
    std::filesystem::create_symlink(dir_.path() / "secret.txt", ui / "leak.txt");
  }
  velto::test::TempDir dir_;
  std::filesystem::path ui;
};

TEST_F(UiFiles, ServesFilesInsideThePageFolderOnly) {
  // The bare slash stands for index.html.
  auto index = read_ui_file(ui, "/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->body, "<!doctype html>");
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  auto font = read_ui_file(ui, "/fonts/a.woff2");
  ASSERT_TRUE(font);
  EXPECT_EQ(font->content_type, "font/woff2");
  // Paths with dot parts are refused even when they would end inside the folder, as
  // "/fonts/../index.html" does. Folders, backslashes and a missing leading slash are refused too.
  for (const char* bad : {"/../secret.txt", "/fonts/../index.html", "/./index.html", "//index.html", "/leak.txt",
                          "/fonts", "/missing.js", "index.html", "/a\\b", ""})
    EXPECT_FALSE(read_ui_file(ui, bad)) << bad;
}

TEST(ContentSecurityPolicy, AdmitsOnlyTheAppItself) {
  std::string csp(content_security_policy());
  EXPECT_NE(csp.find("default-src 'self'"), std::string::npos);
  EXPECT_NE(csp.find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  // Rules out inline scripts directly after the script-src entry; eval is looked for in the whole
  // policy.
  EXPECT_EQ(csp.find("script-src 'self' 'unsafe-inline'"), std::string::npos);
}
