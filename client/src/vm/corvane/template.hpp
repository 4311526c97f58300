// The template VM every new VM is cloned from: import_template makes sure that
// "VELTO-Template" exists and was imported from the image the service offers now.
// A newer image is fetched (from a hand-placed file, an earlier download, or the
// image downloader with its delta from the seed), imported in place of the old
// template, and kept as the seed of the next delta download.
//
// Runs on the runtime inside the caller's one-operation guard, so one import runs at
// a time. The use-local-image flag is cleared as the image step begins, before its
// first progress report; the image download stops on it and on the cancel flag. The
// template's facts in state.json are changed through update_state, nothing else.
// The sizing helpers are pure.
#pragma once

#include <cstdint>
#include <string>

#include "service/api/core.hpp"
#include "util/handler.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"
#include "util/state.hpp"
#include "vm/precheck.hpp"

namespace velto {

// Half the Mac's logical CPUs, 2 to 4.
std::uint32_t template_cpus(std::uint32_t logical_cpus);
// A quarter of the Mac's memory in MiB, 2048 to 8192.
std::uint32_t template_memory_mb(double ram_gb);

// Whether an image of `image_size` bytes can be imported with `free_gb` GiB free:
// 3 × its size is needed; a seed of `seed_size` bytes may be given up for it.
struct ImportSpace {
  enum class Verdict { enough, drop_seed, short_of_space } verdict = Verdict::enough;
  double need_gb = 0;
};
ImportSpace import_space(std::uint64_t image_size, double free_gb, std::uint64_t seed_size);

// Makes the template current. `state` is the caller's copy: on success its
// template_ready, image_version and image_sha256 are those saved.
Task<Status> import_template(App& app, ApiSessionPtr session, std::string tool, SystemInfo info, State& state);

}  // namespace velto
