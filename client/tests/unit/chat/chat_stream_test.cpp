/*
 * Checks the chat's path from raw stream pieces to page events, then the host file helpers and
 * desktop notice escaping. A line reader keeps unfinished text between feeds and moves a
 * ResumePoint on as lines complete, so each stream test holds one reader and one point across its
 * pieces, in order. The file tests build real trees in a TempDir, links included, because the path
 * checks depend on what is on disk.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "chat/attach.hpp"
#include "chat/host_files.hpp"
#include "chat/sessions.hpp"
#include "chat/watch.hpp"
#include "platform/bridge.hpp"
#include "platform/desktop_chat.hpp"
#include "test_support.hpp"

namespace velto {
namespace {

using test::TempDir;

// Feeds the pieces in order and gives the lines for the page as the event writes them.
std::vector<std::string> read_lines(ChatLineReader& reader, ResumePoint& at, std::vector<std::string_view> pieces,
                                    int* warned = nullptr) {
  // `out` gathers over all pieces, so a line completed by a later piece lands in the same list.
  // `warned` counts calls of the reader's warning callback.
  std::vector<json> out;
  for (auto p : pieces)
    reader.feed(p, at, out, [&](std::uint64_t) {
      if (warned) ++*warned;
    });
  std::vector<std::string> texts;
  for (const auto& line : out) texts.push_back(platform::to_json_text(line));
  return texts;
}

TEST(ChatLineReader, KeepsTheResumePointInStepWithTheFile) {
  ChatLineReader reader;
  ResumePoint at{"old", 99};
  const std::string run = R"({"type": "velto", "event": "run", "run": "a1b2"})";
  const std::string text = R"({"type": "text"})";
  // A run line restarts the count; a blank line counts but is not forwarded; a line
  // split over two messages is one line; the agent's detached line is not counted; an
  // unfinished last line waits.
  auto out = read_lines(reader, at,
                        {run + "\n\n  \n" + text.substr(0, 5), text.substr(5) + "\n",
                         "{\"type\": \"velto\", \"event\": \"detached\"}\n", "{\"part"});
  EXPECT_EQ(out, (std::vector<std::string>{run, text}));
  EXPECT_EQ(at.run, "a1b2");
  // The sum is the run line and its newline, 1 for the empty line, 3 for two spaces and a newline,
  // then the text line and its newline. The starting 99 is gone because the run line reset it.
  EXPECT_EQ(at.offset, run.size() + 1 + 1 + 3 + text.size() + 1);
}

TEST(ChatLineReader, ARunLineThatIsNotStrictJsonChangesNothing) {
  ChatLineReader reader;
  ResumePoint at{"keep", 10};
  // The repeated "run" key is what makes this not strict. Neither x nor y is taken as the run, yet
  // the line is still forwarded and its bytes are added to the 10.
  const std::string dup = R"({"event": "run", "run": "x", "run": "y"})";
  auto out = read_lines(reader, at, {dup + "\n"});
  EXPECT_EQ(at.run, "keep");
  EXPECT_EQ(at.offset, 10 + dup.size() + 1);
  EXPECT_EQ(out.size(), 1u);
}

TEST(ChatLineReader, DropsAnOverlongLineButCountsIt) {
  ChatLineReader reader;
  ResumePoint at;
  int warned = 0;
  // Four chunks are needed to pass kChatLineMax, so the reader must add up lengths across feeds.
  // The "{}" after the newline shows that it recovers with the next line.
  const std::string chunk(kChatLineMax / 4 + 1, 'x');
  auto out = read_lines(reader, at, {chunk, chunk, chunk, chunk, "\n{}\n"}, &warned);
  EXPECT_EQ(warned, 1);
  EXPECT_EQ(out, (std::vector<std::string>{"{}"}));
  EXPECT_EQ(at.offset, 4 * chunk.size() + 1 + 3);
}

// Whatever bytes a line holds, the event stays one line of valid JSON: a line that is a
// JSON object the verbatim check takes arrives as that object, any other as its text
// (invalid UTF-8 replaced), a blank line not at all; every byte counts for the resume
// point.
TEST(ChatEvent, StaysValidJsonWhateverTheLinesHold) {
  struct Case {
    std::string name, line;
    std::optional<json> object;        // the line arrives as this object
    std::optional<std::string> text;   // or as this string; neither: nothing arrives
  };
  const std::string huge_text(20u << 20, 'x');
  const std::string huge = R"({"type": "stream_event", "text": ")" + huge_text + "\"}";
  // The split literals stop \xc0 and \xbd from swallowing the following "b" as a hex digit, and
  // the explicit length 12 keeps the text after the NUL. The bytes \xff and \xc0 each become one
  // U+FFFD. A trailing "\r" is enough to send a valid object as text.
  const Case cases[] = {
      {"an object", R"({"type": "assistant", "message": {"content": [{"text": "\u4e2d \"q\""}]}, "n": 1.5})",
       json::parse(R"({"type": "assistant", "message": {"content": [{"text": "中 \"q\""}]}, "n": 1.5})"), {}},
      {"not JSON", R"({"type": "assistant",)", {}, R"({"type": "assistant",)"},
      {"JSON but no object", R"("just text")", {}, R"("just text")"},
      {"invalid UTF-8", "{\"t\": \"a\xff\xc0" "b\"}", {}, "{\"t\": \"a\xef\xbf\xbd\xef\xbf\xbd" "b\"}"},
      {"a NUL", std::string("{\"t\": \"a\0b\"}", 12), {}, std::string("{\"t\": \"a\0b\"}", 12)},
      {"a carriage return", "{\"t\": 1}\r", {}, "{\"t\": 1}\r"},
      {"a huge object", huge, json{{"type", "stream_event"}, {"text", huge_text}}, {}},
      {"an empty line", "", {}, {}},
  };
  for (const auto& c : cases) {
    ChatLineReader reader;
    ResumePoint at;
    std::vector<json> lines;
    reader.feed(c.line + "\n", at, lines, [](std::uint64_t) {});
    EXPECT_EQ(at.offset, c.line.size() + 1) << c.name;
    const std::string text = platform::event_json_text("chat-ev", chat_event("vm", "s", std::move(lines), false));
    EXPECT_EQ(text.find_first_of("\n\r"), std::string::npos) << c.name;
    // With exceptions off, a bad event gives a discarded value, so the failure can name its case
    // instead of throwing.
    const json ev = json::parse(text, nullptr, false);
    ASSERT_FALSE(ev.is_discarded()) << c.name << ": " << text.substr(0, 300);
    const json& got = ev["payload"]["lines"];
    ASSERT_EQ(got.size(), c.object || c.text ? 1u : 0u) << c.name;
    if (c.object) EXPECT_EQ(got[0], *c.object) << c.name;
    if (c.text) EXPECT_EQ(got[0], json(*c.text)) << c.name;
  }
}

TEST(ChatStatesReader, EmitsEachStatesLineOnce) {
  ChatStatesReader reader;
  std::vector<json> got;
  int warned = 0;
  auto emit = [&](const json& v) { got.push_back(v); };
  auto warn = [&] { ++warned; };
  reader.feed("{\"type\": \"states\", \"sta", "vm1", emit, warn);
  EXPECT_TRUE(got.empty());
  // The first line completes the one begun in the feed before. The three after it add a single
  // event between them, with null states.
  reader.feed("tes\": {\"s\": {\"state\": \"idle\"}}}\nTraceback\n[1]\n{\"a\": 1, \"a\": 2}\n", "vm1", emit, warn);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].dump(), R"({"vm":"vm1","states":{"s":{"state":"idle"}}})");
  EXPECT_EQ(got[1].dump(), R"({"vm":"vm1","states":null})");
  // This line reaches kChatLineMax + 1 spaces over two feeds. It warns once and emits nothing; the
  // "{}" behind it is the third event.
  reader.feed(std::string(kChatLineMax, ' '), "vm1", emit, warn);
  reader.feed(" \n{}\n", "vm1", emit, warn);
  EXPECT_EQ(warned, 1);
  EXPECT_EQ(got.size(), 3u);
}

TEST(ChatHistoryLeaf, TakesOnlyMessageIds) {
  EXPECT_TRUE(valid_leaf("a-Z09"));
  EXPECT_TRUE(valid_leaf(std::string(80, 'a')));
  for (const std::string bad : {std::string(), std::string(81, 'a'), std::string("a_b"), std::string("a b")})
    EXPECT_FALSE(valid_leaf(bad)) << bad;
}

TEST(ChatExportName, IsASafeFileName) {
  struct Case {
    std::string title, want;
  };
  // Six characters become six underscores in the control-character case: U+0085 is two bytes but
  // is replaced once. Names are trimmed and cut to 80, and a blank title falls back to "chat".
  const Case cases[] = {
      {"a/b:c?", "a_b_c_"},
      {"", "chat"},
      {"   ", "chat"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {"中文标题\t<\x7f>|\xc2\x85", "中文标题____\x5f_"},
      {"  pad  ", "pad"},
  };
  for (const auto& c : cases) EXPECT_EQ(export_name(c.title), c.want) << c.title;
}

TEST(ChatProjectFile, StaysInsideTheProject) {
  TempDir t;
  const auto proj = t / "proj";
  std::filesystem::create_directories(proj / "src");
  std::ofstream(proj / "a.py") << "x";
  std::ofstream(t / "x") << "x";
  // "out" has a harmless name but leads to a file outside, so checking the text of the path alone
  // would let it through. The target exists, so the refusal can't come from a missing file.
  std::filesystem::create_symlink(t / "x", proj / "out");
  const std::string dir = proj.string();
  for (std::string_view p : {"../x", "/etc/passwd", "src/../../x", "out"}) {
    auto r = project_file(dir, std::string(p));
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message(), "只能打开项目文件夹里的文件") << p;
  }
  EXPECT_EQ(project_file(dir, "./a.py").value(), std::filesystem::canonical(proj / "a.py"));
  EXPECT_EQ(project_file(dir, "nope.py").error().message(), "找不到文件 nope.py");
  EXPECT_EQ(project_file((t / "none").string(), "a.py").error().message(), "找不到项目文件夹");
}

TEST(ChatProjectFiles, SkipsBuildFoldersAndSortsByBytes) {
  TempDir t;
  const auto d = t.path();
  for (auto f : {".git/config", "node_modules/m/i.js", ".github/w.yml", ".hidden/h", "B.txt", "a.txt", ".env",
                 "src/z.c", "src/A/b.c", "target/t"}) {
    std::filesystem::create_directories((d / f).parent_path());
    std::ofstream(d / f) << "x";
  }
  std::filesystem::create_symlink(d / "a.txt", d / "link");
  auto got = list_project_files(d);
  // A folder's own files come before its subfolders, each group in byte order: "." before "B"
  // before "a". Hidden files such as .env and the .github folder stay, while .git, .hidden,
  // node_modules, target and the link are left out.
  EXPECT_EQ(got.files, (std::vector<std::string>{".env", "B.txt", "a.txt", ".github/w.yml", "src/z.c", "src/A/b.c"}));
  EXPECT_FALSE(got.more);
}

TEST(ChatReadFile, TellsTheKindsApart) {
  TempDir t;
  auto put = [&](const std::string& name, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are written before
    // the path is handed to the reader.
    std::ofstream(t / name, std::ios::binary) << bytes;
    return (t / name).string();
  };
  auto jpg = read_chat_file(put("X.JPG", "\xff\xd8"));
  EXPECT_EQ(jpg->at("mime"), "image/jpeg");
  EXPECT_EQ(jpg->at("b64"), "/9g=");
  EXPECT_EQ(read_chat_file(put("n.md", "# hi"))->at("text"), "# hi");
  // One NUL makes the file binary in spite of its .txt name; an empty file with an unknown
  // extension still counts as text.
  auto nul = read_chat_file(put("nul.txt", std::string("a\0b", 3)));
  EXPECT_EQ(nul->at("binary"), true);
  EXPECT_EQ(nul->at("size"), 3);
  auto empty = read_chat_file(put("e.zzz", ""));
  EXPECT_EQ(empty->at("text"), "");
  EXPECT_EQ(empty->at("size"), 0);
  EXPECT_EQ(read_chat_file(t.path().string())->at("dir"), true);
  EXPECT_EQ(read_chat_file((t / "missing").string()).error().message(), "读不了 missing：No such file or directory");

  const auto big = t / "big.bin";
  // Growing an empty file gives the exact size without writing the bytes out. kChatReadMax itself
  // is accepted and one byte more is refused.
  std::filesystem::resize_file(put("big.bin", ""), kChatReadMax);
  EXPECT_EQ(read_chat_file(big.string())->at("size"), kChatReadMax);
  std::filesystem::resize_file(big, kChatReadMax + 1);
  EXPECT_EQ(read_chat_file(big.string()).error().message(), "big.bin 太大了（超过 30 MB）");
}

TEST(ChatNotice, MarkupAndBusTextsStayText) {
  EXPECT_EQ(platform::escape_notice_markup("a & <b> c"), "a &amp; &lt;b&gt; c");
  EXPECT_EQ(platform::gvariant_string("it's \\ a\nb"), "'it\\'s \\\\ a\\u000ab'");
}

}  // namespace
}  // namespace velto
