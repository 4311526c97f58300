// The delta assembly's pure steps: grouping missing chunks into requests, and the
// local reuse from a .dpart file and a seed whose grain sits under another LBA.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "updates/image_delta/assembly.hpp"
#include "util/files.hpp"

namespace velto {
namespace {

std::vector<Chunk> plain_chunks(const std::vector<std::uint64_t>& lengths) {
  std::vector<Chunk> out;
  std::uint64_t at = 0;
  for (auto n : lengths) {
    Chunk c;
    c.offset = at;
    c.length = n;
    at += n;
    out.push_back(c);
  }
  return out;
}

TEST(GroupMissingChunks, MergesAcrossSmallGapsUpTo8MiB) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> lengths;
    std::vector<char> done;
    std::vector<ChunkRange> ranges;
  };
  const std::vector<Case> cases = {
      {"gap of 256 KiB", {1000, 262144, 1000}, {0, 1, 0}, {{0, 2}}},
      {"gap one byte more", {1000, 262145, 1000}, {0, 1, 0}, {{0, 0}, {2, 2}}},
      {"exactly 8 MiB", {4 << 20, 4 << 20}, {0, 0}, {{0, 1}}},
      {"one byte past 8 MiB", {4 << 20, (4 << 20) + 1}, {0, 0}, {{0, 0}, {1, 1}}},
      {"a large chunk alone", {12 << 20, 10}, {0, 0}, {{0, 0}, {1, 1}}},
      {"all done", {10, 10}, {1, 1}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(group_missing_chunks(plain_chunks(c.lengths), c.done), c.ranges) << c.name;
}

std::array<unsigned char, 32> digest(std::string_view bytes) {
  std::array<unsigned char, 32> md{};
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr);
  return md;
}

std::string marker(std::uint64_t lba, std::string_view payload, std::uint64_t length) {
  std::string b(length, '\0');
  for (int i = 0; i < 8; ++i) b[i] = char(lba >> (8 * i));
  for (int i = 0; i < 4; ++i) b[8 + i] = char(std::uint32_t(payload.size()) >> (8 * i));
  b.replace(12, payload.size(), payload);
  return b;
}

Chunk grain(std::uint64_t offset, std::uint64_t lba, std::string_view payload) {
  Chunk c;
  c.grain = true;
  c.offset = offset;
  c.lba = lba;
  c.grain_len = std::uint32_t(payload.size());
  c.length = grain_chunk_length(c.grain_len);
  c.hash = digest(payload);
  return c;
}

void write(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

TEST(ReuseLocalChunks, SeedGrainUnderAnotherLbaAndAResumedChunk) {
  test::TempDir dir;
  const std::string moved(700, 'm'), kept = "plain bytes", fresh(300, 'f');
  // The seed: the grain at lba 5, then the plain chunk.
  Seed seed;
  seed.ova = dir / "seed.ova";
  seed.manifest.chunks = {grain(0, 5, moved)};
  Chunk p;
  p.offset = 1024;
  p.length = kept.size();
  p.hash = digest(kept);
  seed.manifest.chunks.push_back(p);
  write(seed.ova, marker(5, moved, 1024) + kept);

  // The new image: the same payload at lba 9, a new grain, then the plain chunk.
  std::vector<Chunk> chunks = {grain(0, 9, moved), grain(1024, 2, fresh), p};
  chunks[2].offset = 1536;
  const fs::path dpart = dir / "new.dpart";
  write(dpart, std::string(1536 + kept.size(), '\0'));

  auto r = reuse_local_chunks(dpart, false, chunks, &seed);
  ASSERT_TRUE(r) << r.error().full_text();
  EXPECT_EQ(r->first, (std::vector<char>{1, 0, 1}));
  EXPECT_EQ(r->second, 1024u + kept.size());
  auto bytes = read_file(dpart).value();
  EXPECT_TRUE(chunk_matches(chunks[0], std::string_view(bytes).substr(0, 1024))) << "marker of the new manifest";

  // A resume finds the written chunks again, and the one a worker wrote since.
  std::fstream f(dpart, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(1024);
  f << marker(2, fresh, 512);
  f.close();
  auto again = reuse_local_chunks(dpart, true, chunks, nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first, (std::vector<char>{1, 1, 1}));
}

}  // namespace
}  // namespace velto
