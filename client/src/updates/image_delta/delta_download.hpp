// The image download: a delta from the previous image (the seed) when the service
// publishes a chunk manifest and a seed is at hand, else the whole file; the image's
// progress report; and the step that keeps an installed image as the next seed.
//
// download_image_delta runs on the runtime inside the VM manager's one-operation
// guard. The cancel flag and the use-local-image flag (ProcessFlags) end it with the
// download's Cancelled error at any time; a cancelled delta keeps its .dpart file
// for the next attempt. update_seed is blocking.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "updates/autoupdate/manifest.hpp"
#include "updates/image_delta/assembly.hpp"
#include "util/handler.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

struct DeltaResult {
  // The chunk manifest's body when it was fetched, checked and describes the image,
  // whichever path produced the file; the installed image becomes the next seed with it.
  std::optional<std::string> manifest_text;
  std::optional<DeltaCounters> delta;  // when the delta produced the file
};

// Brings the image Asset to `dest` (the cache's "velto-<version>.ova"), from
// `seed_folder` and ranged requests when it can, else whole. Errors: Cancelled, or
// the whole download's error; faults of the manifest or the delta only lead to the
// whole download.
Task<Result<DeltaResult>> download_image_delta(App& app, std::filesystem::path dest, Asset image,
                                               std::filesystem::path seed_folder);

// Bytes done and total of the running image download, as last reported.
struct ImageDownloadProgress {
  std::atomic<std::uint64_t> done{0}, total{0};
};
ImageDownloadProgress& image_download_progress();

// Reports the image download's progress ("progress", step "image") and records it.
void image_progress(App& app, std::uint64_t done, std::uint64_t total, bool delta);

// Keeps `image` as the seed in `seed_folder` with its manifest text; the old seed
// goes first. A failure leaves no half seed behind. Blocking.
Status update_seed(const std::filesystem::path& seed_folder, const std::filesystem::path& image,
                   std::string_view manifest_text);

// Renames a file; the I/O error when it fails.
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace velto
