// The delta assembly: builds the new image at its destination from the chunks an
// interrupted attempt left in the ".dpart" file, the chunks found in the seed (the
// previous image) and ranged requests for the rest. Every chunk is checked against
// the manifest before it counts, and the finished file against the image's digest
// before it takes the destination name.
//
// assemble_delta runs on the runtime: the local reuse runs alone on the blocking pool,
// then up to six worker tasks fetch the missing ranges. The workers share the chunk
// table and the done flags read-only and write only their own ranges of the .dpart
// file. The stop test is polled every 250 ms; it ends the assembly with the download's
// Cancelled error and keeps the .dpart file for the next run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "updates/autoupdate/image_store.hpp"
#include "updates/image_delta/chunks.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

struct DeltaCounters {
  std::uint64_t reused = 0;      // bytes taken from the .dpart file and the seed
  std::uint64_t downloaded = 0;  // body bytes of successful requests
  std::uint32_t requests = 0;    // ranged requests started
  std::uint32_t refetched = 0;   // chunks fetched again after a failed check
};

// "velto-1.2.ova" -> "velto-1.2.dpart", in the same folder.
std::filesystem::path delta_part_path(const std::filesystem::path& dest);

// Ranges of missing chunks to request, as (first, last) chunk indices: neighbours
// merge while the gap between them is at most 256 KiB and the range at most 8 MiB.
using ChunkRange = std::pair<std::size_t, std::size_t>;
std::vector<ChunkRange> group_missing_chunks(const std::vector<Chunk>& chunks, const std::vector<char>& done);

// Marks the chunks that the .dpart file already holds (when `resume`) and copies the
// ones found in the seed into it, with the marker of the new manifest for grains.
// Returns the done flags and the bytes reused. Blocking.
Result<std::pair<std::vector<char>, std::uint64_t>> reuse_local_chunks(const std::filesystem::path& dpart, bool resume,
                                                                       const std::vector<Chunk>& chunks,
                                                                       const Seed* seed);

// How far the assembly has come: bytes done, bytes total.
using DeltaProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Builds `dest` from the .dpart file, the seed and ranged requests to `url`, checked
// against `manifest` and `expected_sha256`. `should_stop` turning true ends it with
// the download's Cancelled error.
Task<Result<DeltaCounters>> assemble_delta(std::filesystem::path dest, std::shared_ptr<const ChunkManifest> manifest,
                                           const Seed& seed, std::string expected_sha256, std::string url,
                                           DeltaProgress on_progress, std::function<bool()> should_stop);

}  // namespace velto
