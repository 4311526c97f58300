// The update installer: hands a downloaded release (a disk image holding the new
// application bundle) to a small /bin/sh script that waits for this process to end,
// swaps the bundles with a rollback at every step and starts the new client. Where
// the bundle's folder is not writable, an interactive install opens the disk image
// for the user instead.
//
// The downloaded files live in <data>/cache as VELTO-update-<version>.dmg with the
// downloader's part file and part map beside them. Everything is checked before
// anything is torn down: a refused install leaves the client running as it was.
//
// apply_update runs its blocking steps on the blocking pool; the process-wide flag
// update_installing (ProcessFlags) lets exactly one install start per process.
// The other functions are safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

struct App;

enum class UpdateMode {
  Foreground = 0,   // interactive install into a writable folder: reopens the client
  Background = 1,   // silent install of a ready update: reopens it hidden with --after-update
  OnExit = 2,       // silent install while the user quits: starts nothing afterwards
  Interactive = 3,  // interactive install when the folder was not writable when asked
};

// "Foreground", "Background", "OnExit", "Interactive".
std::string_view update_mode_name(UpdateMode mode);
// The mode of its number 0-3; none for any other.
std::optional<UpdateMode> update_mode_from_number(std::uint64_t number);

// True for a version that may become part of a file name: 1 to 64 characters, each
// an ASCII letter or digit or one of ".", "+", "-", "_".
bool is_release_version_text(std::string_view version);

// <data>/cache/VELTO-update-<version>.dmg; refused for a version that
// is_release_version_text rejects.
Result<std::filesystem::path> update_dmg_path(std::string_view version);

// Removes the downloaded updates (names starting with "VELTO-update-") from the cache
// folder, except those of `keep` (its disk image, part file and part map, and the
// folders an install copied it into). Errors are ignored; other files are never
// touched.
void cleanup_update_cache(std::optional<std::string_view> keep);

// The path itself or the nearest folder above it whose extension is exactly ".app".
std::optional<std::filesystem::path> find_app_bundle(const std::filesystem::path& path);

// True when a file can be written into the folder (a probe file, removed again).
bool folder_writable(const std::filesystem::path& folder);

// True when the folder holding the running program's bundle is writable.
bool can_replace_app();

// The folder the updater finds hdiutil and ditto in (ending in "/"), or empty to
// look them up on PATH.
std::string_view update_tool_dir();

// The updater script for the process `pid`, the quoted disk image and bundle paths,
// in `mode`. It mounts the image only while its SHA-256 is still `sha256` (64
// lower-case hex digits, the digest the client computed itself), and removes the
// image and its folder after a successful install.
std::string updater_script(std::int64_t pid, std::string_view dmg, std::string_view bundle, UpdateMode mode,
                           std::string_view sha256);

// Installs the release `version` from `file`, which must still have `sha256`. The
// file is opened without following a link and copied into a new folder of the
// cache that only this user can write (<data>/cache/VELTO-update-<version>.install-*),
// digesting the bytes as they are copied; the script installs that copy after
// checking its digest once more, so a file swapped in later is never installed. On
// success the updater script runs, waiting for this process to end: the caller
// exits. On failure nothing was torn down, the status file has no pending install,
// and another install may be tried. A file whose digest changed is deleted and the
// update state goes back to "idle".
Task<Status> apply_update(App& app, std::filesystem::path file, std::string version, UpdateMode mode,
                          std::string sha256);

}  // namespace velto
