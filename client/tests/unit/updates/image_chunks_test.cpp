// The image chunk manifest reader (its checks in order and their texts, the grain
// arithmetic, the 16 MiB chunk cap) and the chunk check of downloaded bytes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "updates/image_delta/chunks.hpp"
#include "util/text.hpp"

namespace velto {
namespace {

// Builds small chunk manifests as text, runs them through parse_chunk_manifest and checks either
// the parsed fields or the exact error. The helpers put together JSON around two fixed digests, so
// a table row shows only what differs from a valid manifest. The last test takes parsed chunks on
// to chunk_matches, with bytes laid out by grain_bytes. Digests made by sha256_hex matter only
// there; the parser looks at their form and has no data to compare them with.
std::string sha256_hex(std::string_view bytes) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return hex_lower(md, 32);
}

const std::string kHash = sha256_hex("x");
const std::string kWhole = sha256_hex("whole");

// To be accepted, size must equal the sum of the chunk lengths; the default fits one plain(512).
// The value of v sits at index 5 of the result, and the rows that call replace(5, 1, ...) depend
// on that.
std::string manifest(std::string_view chunks, std::uint64_t size = 512, std::string_view extra = "") {
  return R"({"v":1,"algo":"sha256","size":)" + std::to_string(size) + R"(,"sha256":")" + kWhole + R"(","chunks":[)" +
         std::string(chunks) + "]" + std::string(extra) + "}";
}
std::string upper(std::string s) {
  // The cast is needed because toupper is undefined for negative char values.
  for (auto& ch : s) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}
// The two-element entry, length and hash; a grain entry adds its lba and grain_len.
std::string plain(std::uint64_t len) { return "[" + std::to_string(len) + ",\"" + kHash + "\"]"; }

struct Case {
  const char* name;
  std::string text;
  std::string error;  // empty: accepted
};

TEST(ChunkManifest, ChecksInOrderWithTheirTexts) {
  // Stops before the chunks member, so a row can leave it out or repeat an earlier member.
  const std::string head = R"({"v":1,"algo":"sha256","size":512,"sha256":")" + kWhole + "\",";
  // Broken JSON is reported ahead of any bad chunk, even one that comes earlier in the text. For
  // grains the expected length is grain_len plus a 12-byte marker, rounded up to 512: 500 + 12
  // fills 512 exactly, 501 + 12 = 513 needs 1024. The hash abc has valid digits but an odd count,
  // which gives the hexadecimal error, while 62 digits give the length error.
  const std::vector<Case> cases = {
      {"object form", manifest(plain(512)), ""},
      {"array form", "[1,\"sha256\",512,\"" + kWhole + "\",[" + plain(512) + "]]", ""},
      {"unknown members ignored", manifest(plain(512), 512, R"(,"x":{"v":[1,{"y":2}]})"), ""},
      {"upper-case whole hash",
       R"({"v":1,"algo":"sha256","size":512,"sha256":")" + upper(kWhole) + R"(","chunks":[)" + plain(512) + "]}", ""},
      {"array of four", "[1,\"sha256\",512,\"" + kWhole + "\"]", "分块清单解析失败"},
      {"array of six", "[1,\"sha256\",512,\"" + kWhole + "\",[" + plain(512) + "],0]", "分块清单解析失败"},
      {"not JSON", "{\"v\":1,", "分块清单解析失败"},
      {"trailing garbage", manifest(plain(512)) + "x", "分块清单解析失败"},
      {"missing member", head + R"("x":[]})", "分块清单解析失败"},
      {"repeated member", head + R"("v":1,"chunks":[)" + plain(512) + "]}", "分块清单解析失败"},
      {"v is a string", manifest(plain(512)).replace(5, 1, "\"1\""), "分块清单解析失败"},
      {"v is fractional", manifest(plain(512)).replace(5, 1, "1.0"), "分块清单解析失败"},
      {"v beyond 32 bits", manifest(plain(512)).replace(5, 1, "4294967296"), "分块清单解析失败"},
      {"size negative",
       R"({"v":1,"algo":"sha256","size":-512,"sha256":")" + kWhole + R"(","chunks":[)" + plain(512) + "]}",
       "分块清单解析失败"},
      {"entry not an array", manifest("512"), "分块清单解析失败"},
      {"top level a number", "5", "分块清单解析失败"},
      {"syntax error after a bad chunk", manifest(plain(0)).substr(0, manifest(plain(0)).size() - 1),
       "分块清单解析失败"},
      {"v 2", manifest(plain(512)).replace(5, 1, "2"), "不认识的分块清单版本"},
      {"algo upper case",
       R"({"v":1,"algo":"SHA256","size":512,"sha256":")" + kWhole + R"(","chunks":[)" + plain(512) + "]}",
       "不认识的分块清单版本"},
      {"whole hash 63",
       R"({"v":1,"algo":"sha256","size":512,"sha256":")" + kWhole.substr(1) + R"(","chunks":[)" + plain(512) + "]}",
       "分块清单里的整包哈希不对"},
      {"whole hash 65",
       R"({"v":1,"algo":"sha256","size":512,"sha256":")" + kWhole + R"(0","chunks":[)" + plain(512) + "]}",
       "分块清单里的整包哈希不对"},
      {"whole hash with g",
       R"({"v":1,"algo":"sha256","size":512,"sha256":"g)" + kWhole.substr(1) + R"(","chunks":[)" + plain(512) + "]}",
       "分块清单里的整包哈希不对"},
      {"no chunks", manifest(""), "分块清单块数不合理"},
      {"length 0", manifest(plain(0)), "块长度不对"},
      {"length 512.0", manifest("[512.0,\"" + kHash + "\"]"), "块长度不对"},
      {"length negative", manifest("[-512,\"" + kHash + "\"]"), "块长度不对"},
      {"empty entry", manifest("[]"), "块长度不对"},
      {"length above 16 MiB", manifest(plain((16 << 20) + 1), (16 << 20) + 1), "块长度不对"},
      {"length of 16 MiB", manifest(plain(16 << 20), 16 << 20), ""},
      {"length alone", manifest("[512]"), "块哈希长度不对"},
      {"hash a number", manifest("[512,7]"), "块哈希长度不对"},
      {"hash abc", manifest("[512,\"abc\"]"), "块哈希不是十六进制"},
      {"hash 62 digits", manifest("[512,\"" + kHash.substr(2) + "\"]"), "块哈希长度不对"},
      {"three elements", manifest("[512,\"" + kHash + "\",1]"), "块条目格式不对"},
      {"five elements", manifest("[512,\"" + kHash + "\",1,500,0]"), "块条目格式不对"},
      {"grain 500 in 512", manifest("[512,\"" + kHash + "\",7,500]"), ""},
      {"grain 501 in 512", manifest("[512,\"" + kHash + "\",7,501]"), "粒长度和块长度对不上"},
      {"grain 501 in 1024", manifest("[1024,\"" + kHash + "\",7,501]", 1024), ""},
      {"grain_len 0", manifest("[512,\"" + kHash + "\",7,0]"), "粒长度不对"},
      {"grain_len beyond 32 bits", manifest("[512,\"" + kHash + "\",7,4294967296]"), "粒长度不对"},
      {"grain lba negative", manifest("[512,\"" + kHash + "\",-7,500]"), "粒 lba 不对"},
      {"grain lba a string", manifest("[512,\"" + kHash + "\",\"7\",500]"), "粒 lba 不对"},
      // The largest grain needs 4,294,967,808 bytes: the 64-bit length is right, and
      // the chunk cap refuses it before anything could be sized from it.
      {"largest grain", manifest("[4294967808,\"" + kHash + "\",7,4294967295]", 4294967808), "块长度不对"},
      {"sum one short of size", manifest(plain(512), 513), "块长度之和和文件大小对不上"},
      {"first chunk error wins", manifest(plain(0) + "," + plain(512) + ",[512,\"abc\"]", 1024), "块长度不对"},
  };
  for (const auto& c : cases) {
    auto m = parse_chunk_manifest(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(m.has_value()) << c.name << ": " << (m ? "" : m.error().full_text());
    } else if (c.error == "分块清单解析失败") {
      // An assertion, not an expectation, because the next line reads the error, which exists only
      // on failure. It ends the whole table at that row.
      ASSERT_FALSE(m.has_value()) << c.name;
      // Only the beginning is compared, since a detail about the parse failure follows the colon.
      EXPECT_TRUE(m.error().full_text().starts_with("分块清单解析失败：")) << c.name << ": " << m.error().full_text();
    } else {
      ASSERT_FALSE(m.has_value()) << c.name;
      EXPECT_EQ(m.error().full_text(), c.error) << c.name;
    }
  }
}

TEST(ChunkManifest, ReadsOffsetsGrainsAndTheLowerCaseDigest) {
  // Offsets are not in the text; they are the running sum of the lengths, so the second chunk
  // starts at 1024 and 1024 + 1536 gives the size 2560. Its grain of 1200 bytes plus 12 is 1212,
  // rounded up to 1536.
  auto m = parse_chunk_manifest("[1,\"sha256\",2560,\"" + upper(kWhole) + "\",[" + plain(1024) + ",[1536,\"" + kHash +
                                "\",99,1200]]]");
  ASSERT_TRUE(m) << m.error().full_text();
  // The digest was given in capitals and must come out in small letters.
  EXPECT_EQ(m->sha256, kWhole);
  EXPECT_EQ(m->size, 2560u);
  ASSERT_EQ(m->chunks.size(), 2u);
  EXPECT_FALSE(m->chunks[0].grain);
  EXPECT_EQ(m->chunks[1].offset, 1024u);
  EXPECT_EQ(m->chunks[1].length, 1536u);
  EXPECT_TRUE(m->chunks[1].grain);
  EXPECT_EQ(m->chunks[1].lba, 99u);
  EXPECT_EQ(m->chunks[1].grain_len, 1200u);
  EXPECT_EQ(hex_lower(m->chunks[1].hash.data(), 32), kHash);
  // 4294967295 + 12 exceeds 32 bits; summed in 32 bits it would wrap to 11 and round up to 512.
  EXPECT_EQ(grain_chunk_length(4294967295u), 4294967808u);
}

TEST(ChunkManifest, CountsEntriesPastTheLimit) {
  std::string many;
  // The loop includes the limit itself, so it writes one entry too many. Each entry also lacks a
  // hash, so the count error shows that the number of entries is checked before their contents.
  for (std::uint64_t i = 0; i <= kMaxChunkCount; ++i) many += "[1],";
  // A trailing comma would be a syntax error and hide the count error.
  many.pop_back();
  auto m = parse_chunk_manifest(manifest(many));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().full_text(), "分块清单块数不合理");
}

// Lays out a grain as chunk_matches expects it: the lba in 8 little-endian bytes, the payload size
// in 4, the payload from byte 12, and zeros up to length. The length must be at least 12 plus the
// payload size, or the replace would make the string longer than asked.
std::string grain_bytes(std::uint64_t lba, std::string_view payload, std::uint64_t length) {
  std::string b(length, '\0');
  for (int i = 0; i < 8; ++i) b[i] = char(lba >> (8 * i));
  for (int i = 0; i < 4; ++i) b[8 + i] = char(std::uint32_t(payload.size()) >> (8 * i));
  b.replace(12, payload.size(), payload);
  return b;
}

TEST(ChunkMatches, PlainAndGrainChunks) {
  const std::string payload(700, 'p');
  // The plain chunk has 3 bytes and the grain 700 + 12 = 712, rounded up to 1024, which makes the
  // size 1027. The grain's hash covers the payload alone, so marker and padding need checks of
  // their own, tried one by one below.
  auto m = parse_chunk_manifest(
      manifest("[3,\"" + sha256_hex("abc") + "\"],[1024,\"" + sha256_hex(payload) + "\",42,700]", 1027));
  ASSERT_TRUE(m) << m.error().full_text();
  const Chunk& p = m->chunks[0];
  const Chunk& g = m->chunks[1];
  EXPECT_TRUE(chunk_matches(p, "abc"));
  EXPECT_FALSE(chunk_matches(p, "abd"));
  EXPECT_FALSE(chunk_matches(p, "abcd"));

  const std::string good = grain_bytes(42, payload, 1024);
  EXPECT_TRUE(chunk_matches(g, good));
  EXPECT_FALSE(chunk_matches(g, grain_bytes(43, payload, 1024))) << "marker with another lba";
  std::string padded = good;
  // The last byte lies past the 712 used ones, so the payload hash still fits and only the padding
  // check can refuse it.
  padded.back() = 1;
  EXPECT_FALSE(chunk_matches(g, padded)) << "non-zero padding";
  std::string other_len = good;
  // 700 is 0x2BC, so this low byte turns it into 701. That rounds up to 1024 as well, so the chunk
  // length cannot reveal the change.
  other_len[8] = char(0xBD);
  EXPECT_FALSE(chunk_matches(g, other_len)) << "marker with another grain_len";
  // One byte short, though only padding is missing: the length must match exactly.
  EXPECT_FALSE(chunk_matches(g, good.substr(0, 1023)));
}

}  // namespace
}  // namespace velto
