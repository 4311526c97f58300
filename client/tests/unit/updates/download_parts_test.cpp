// The downloader's file names and the readers of what it finds on disk and in
// replies: the part map, the content-range total, digests, the progress payload.
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "platform/headless.hpp"
#include "updates/autoupdate/download.hpp"
#include "updates/autoupdate/status.hpp"
#include "util/http.hpp"

namespace velto {
namespace {

// Calls the downloader's small helpers with literal values, mostly malformed ones, and checks that
// bad input gives a neutral result such as an unset flag or a zero total. The size test chains two
// of them: content_range_total reads what a server announces, and announced_size_error then
// decides whether it may be used. The progress test instead runs an App on a headless host and
// captures the event text it emits.
TEST(DownloadFiles, PartFileNamesReplaceTheExtension) {
  EXPECT_EQ(download_part_path("/d/image.ova"), fs::path("/d/image.part"));
  EXPECT_EQ(download_map_path("/d/image.ova"), fs::path("/d/image.pmap"));
  EXPECT_EQ(download_part_path("/d/VELTO-update-1.2.3.dmg"), fs::path("/d/VELTO-update-1.2.3.part"));
  EXPECT_EQ(download_part_path("/d/noext"), fs::path("/d/noext.part"));
}

TEST(DownloadFiles, PartMapMarksOnlyValidIndices) {
  // Only 3, +1 and 0 count, after trimming blanks and the carriage return. Signs alone, negatives,
  // trailing letters, 99 and the overflowing 2^64 are skipped without spoiling the other lines,
  // and the second 3 changes nothing.
  auto done = parse_part_map(" 3 \n+1\r\n-2\n4x\n\n+\n-\n99\n18446744073709551616\n3\n0", 5);
  EXPECT_EQ(done, (std::vector<bool>{true, true, false, true, false}));
  EXPECT_EQ(parse_part_map("", 2), (std::vector<bool>{false, false}));
  // Indices start at zero, so with one part the index 1 is already out of range.
  EXPECT_EQ(parse_part_map("1\n", 1), (std::vector<bool>{false}));
}

// The total is what follows the last slash, so a/b/77 gives 77. Zero stands for unknown: a star,
// no slash, trailing characters, overflow, a control character or a Unicode space before the
// digits.
TEST(DownloadFiles, ContentRangeTotal) {
  struct Case {
    std::string_view value;
    std::uint64_t total;
  } cases[] = {
      {"bytes 0-0/33554432", 33554432},
      {"bytes 0-0/+12", 12},
      {"bytes 0-0/*", 0},
      {"bytes 0-0/", 0},
      {"bytes 0-0/12a", 0},
      {"12", 0},
      {"a/b/77", 77},
      {"bytes 0-0/18446744073709551616", 0},
      {"bytes\t0-0/5", 5},
      {"bytes 0-0/5\x01", 0},
      {"bytes 0-0/\xe2\x80\x8a"
       "5",
       0},
  };
  for (const auto& c : cases) EXPECT_EQ(content_range_total(c.value), c.total) << c.value;
}

// A server's announced size is held against the size the caller expects, or the cap
// when it knows none, before anything is allocated for it.
TEST(DownloadFiles, AnnouncedSizesAreCheckedBeforeUse) {
  // The reader passes 2^63 - 1 through unchanged; refusing it is left to announced_size_error.
  const std::uint64_t huge = content_range_total("bytes 0-0/9223372036854775807");
  ASSERT_EQ(huge, 9223372036854775807ull);
  struct Case {
    std::uint64_t announced, expected;
    bool ok;
  } cases[] = {
      {huge, 0, false},
      {huge, 1000, false},
      {1ull << 40, 0, false},
      {kDownloadMaxSize + 1, 0, false},
      {kDownloadMaxSize, 0, true},
      {999, 1000, false},
      {1001, 1000, false},
      {1000, 1000, true},
      {kDownloadMaxSize + 1, kDownloadMaxSize + 1, true},  // the caller's size wins over the cap
      {0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.announced) + " for " + std::to_string(c.expected));
    // An empty result means the size is accepted.
    auto refused = announced_size_error(c.announced, c.expected);
    EXPECT_EQ(!refused, c.ok);
    if (refused) {
      EXPECT_EQ(refused->kind(), ErrorKind::Parse);
      EXPECT_NE(refused->message().find(std::to_string(c.announced)), std::string::npos);
    }
  }
}

// Only letter case is forgiven; a different length or a trailing blank makes the digests unequal.
TEST(DownloadFiles, DigestsCompareIgnoringCase) {
  EXPECT_TRUE(sha256_equal("ABCdef01", "abcDEF01"));
  EXPECT_FALSE(sha256_equal("", "e3b0"));
  EXPECT_FALSE(sha256_equal("abc", "abc "));
  EXPECT_FALSE(sha256_equal("abd", "abc"));
}

TEST(DownloadFiles, UpdateProgressEvent) {
  // Declared ahead of the host because the callback holds a reference to it.
  std::vector<std::string> seen;
  platform::HeadlessHost host([&](std::string_view event, const nlohmann::json& payload) {
    seen.push_back(platform::event_json_text(event, payload));
  });
  App app(host);
  emit_update_progress(app, 1, 3);
  // An unknown total must give 0 percent, not a division by zero.
  emit_update_progress(app, 5, 0);
  ASSERT_EQ(seen.size(), 2u);
  // The text can be compared literally because nlohmann::json writes object keys in alphabetical
  // order. The message carries whole percents, pct the full fraction.
  EXPECT_EQ(seen[0], R"({"event":"progress","payload":{"done":1,"msg":"下载新版本 33%","pct":33.33333333333333,)"
                     R"("stage":"download","step":"update","total":3}})");
  EXPECT_NE(seen[1].find(R"("msg":"下载新版本 0%","pct":0.0)"), std::string::npos);
}

// Neither the cancelled kind nor the wording is enough alone, and wrapping the stop in context
// also ends the match.
TEST(DownloadFiles, OnlyTheBareStopIsCancelled) {
  EXPECT_TRUE(is_download_cancelled(download_cancelled()));
  EXPECT_EQ(download_cancelled().full_text(), "下载已停止");
  EXPECT_FALSE(is_download_cancelled(download_cancelled().wrap("下载中断")));
  // A transfer the HTTP layer ended, and the stop's wording without its kind.
  EXPECT_FALSE(is_download_cancelled(
      Error("request cancelled", ErrorKind::Cancelled).wrap("error sending request for url (https://x.invalid/)")));
  EXPECT_FALSE(is_download_cancelled(Error("下载已停止")));
}

TEST(HttpStatusText, CodeAndReason) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(416), "416 Range Not Satisfiable");
  // A code without a known reason still gives a text, with a placeholder after the number.
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace velto
