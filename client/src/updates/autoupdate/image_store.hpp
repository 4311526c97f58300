// Where the VM image's files live on the Mac and how the client finds a usable image
// without downloading: the folder for hand-placed images, the seed folder that keeps
// the previous image for delta downloads, the name under which a user places the
// image by hand, the processor test, the search of the hand-placement folder, and the
// command image_status. Also the base folder for the hypervisor's VMs and the lookup
// of a VM's first storage controller.
//
// Path helpers only compute paths; nothing is created here. The pure helpers are
// thread-safe; the tasks do their listing, reading and hashing on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "updates/autoupdate/manifest.hpp"
#include "updates/image_delta/chunks.hpp"
#include "util/handler.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

std::filesystem::path images_dir();  // <data>/images: images placed by hand
std::filesystem::path seed_dir();    // <data>/cache/seed: the previous image and its chunk manifest

// <data>/vms when the data folder is not the platform's default one, else nothing
// (the hypervisor's own machine folder is then used).
std::optional<std::filesystem::path> vms_dir();

// The previous image, kept as the source of delta downloads. It exists only whole:
// the manifest parses and checks, and image.ova has exactly the manifest's size.
struct Seed {
  std::filesystem::path ova;  // <folder>/image.ova
  ChunkManifest manifest;     // from <folder>/image.chunks.json
};

// The seed in `folder`, or none for any fault (nothing is logged).
std::optional<Seed> load_seed(const std::filesystem::path& folder);
// The image size of the seed in seed_dir(), 0 when there is none.
std::uint64_t seed_image_size();
// Removes the seed's manifest, then its image; errors are ignored.
void clear_seed(const std::filesystem::path& folder);

// The version without its build part: trimmed, cut before the first "+", trimmed.
std::string version_core(std::string_view version);
// Trimmed and lower-cased, with the names of arm64 and x86_64 brought to those two.
std::string normalize_arch(std::string_view arch);
// True when an image of `arch` runs on this Mac (arm64), or when no arch is given.
bool image_arch(std::string_view arch);

// The file name under which a hand-placed copy of the image is expected: the last
// path piece of its URL when that ends in ".ova", else "velto-<version core>.ova".
std::string manual_image_file(const Asset& image);
// The hint added to a failed image download: which file to ask for and where to put it.
PageText manual_image_hint(const Asset& image, const std::filesystem::path& folder);

// A regular *.ova file of `folder` (any letter case; links are not followed) whose
// size and SHA-256 match the image, the expected name tried first; none otherwise.
// Reports each file it hashes as "image" progress and logs what it decides.
Task<std::optional<std::filesystem::path>> find_local_image(App& app, std::filesystem::path folder, Asset image);

// An image that needs no download: a hand-placed file in images_dir(), else an
// earlier complete download at `dest`, each with the image's SHA-256; none otherwise.
Task<std::optional<std::filesystem::path>> ensure_image(App& app, Asset image, std::filesystem::path dest);

// NO_IMAGE: the service has no image for this Mac's processor yet.
Error no_image_error();

// IPC command: whether the service has an image for this Mac, its version, the
// hand-placement name and folder. Never rejects.
Task<Result<json>> image_status_command(App& app, const CommandArgs& args);

// The value of "storagecontrollername0" in `showvminfo <vm> --machinereadable`;
// "读不到虚拟机的磁盘控制器" when there is none.
Task<Result<std::string>> storage_controller_name(std::string tool, std::string vm);
Result<std::string> read_storage_controller(std::string_view info);

}  // namespace velto
