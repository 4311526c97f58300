// The image chunk manifest ("image.chunks.json"): the VM image file described as a
// gapless run of chunks, each with its SHA-256, so that a new image can be put
// together from the previous one plus ranged downloads of the rest.
//
// A chunk is either plain bytes or one compressed grain of the stream-optimized disk
// inside the image: a 12-byte marker (lba u64, grain_len u32, little-endian), the
// payload, zero padding to a multiple of 512. A grain's hash covers the payload only,
// so the same payload is found in the previous image whatever LBA it sat at.
//
// Pure functions, thread-safe. The manifest text comes from the network: the reader
// streams it into the chunk table without building a document, bounds every length
// it takes from it and refuses chunks longer than kMaxChunkLength, which keeps every
// buffer sized from a chunk small.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace velto {

inline constexpr std::uint64_t kMaxChunkLength = 16ull << 20;
inline constexpr std::uint64_t kMaxChunkCount = 4'000'000;
// The largest chunk manifest taken, fetched or read from disk.
inline constexpr std::uint64_t kMaxChunkManifestBody = 64ull << 20;
inline constexpr std::uint64_t kGrainMarkerSize = 12;

struct Chunk {
  std::array<unsigned char, 32> hash{};  // SHA-256 of the bytes, or of a grain's payload
  std::uint64_t offset = 0;              // in the image file
  std::uint64_t length = 0;              // at least 1, at most kMaxChunkLength
  std::uint64_t lba = 0;                 // grain chunks only
  std::uint32_t grain_len = 0;           // grain chunks only: payload bytes
  bool grain = false;
};

struct ChunkManifest {
  std::string sha256;  // the whole image's digest, lower-case hex
  std::vector<Chunk> chunks;
  std::uint64_t size = 0;  // the sum of the chunk lengths
};

// The length a grain of `grain_len` payload bytes takes with its marker and padding.
constexpr std::uint64_t grain_chunk_length(std::uint32_t grain_len) {
  return (std::uint64_t(grain_len) + kGrainMarkerSize + 511) & ~std::uint64_t(511);
}

// Reads and checks a manifest text (an object with v, algo, size, sha256 and chunks,
// or an array of those five in that order). Fails with the plain text of the first
// check that fails; nothing of a refused manifest is kept.
Result<ChunkManifest> parse_chunk_manifest(std::string_view text);

// True when `bytes` are exactly the chunk: its length, its hash and, for a grain,
// the marker with its own lba and grain_len and zero padding.
bool chunk_matches(const Chunk& chunk, std::string_view bytes);

}  // namespace velto
