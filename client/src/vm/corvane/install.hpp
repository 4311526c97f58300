// Installing the hypervisor: making sure CorvManage is there and answers, and when
// it is not (and installing is allowed), installing the hypervisor's package with
// one administrator prompt. The package is the client's own copy when its digest
// matches the built-in one, else the service's signed release, downloaded into the
// cache folder.
//
// The install runs the macOS tools by name (hdiutil, pkgutil, osascript) as child
// processes awaited on the runtime; nothing is kept between calls. A package is
// hashed again right before it is attached and never runs unless its signer is the
// expected one. The callers hold the one-operation guard, so one install runs at a
// time. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "service/api/core.hpp"
#include "util/handler.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

// What the installer trusts and where it looks; build-time values in the product.
struct InstallerSettings {
  std::optional<std::filesystem::path> resource_dir;  // the bundle's resources, when known
  std::string shipped_version;                        // the hypervisor version the client ships
  std::string package_sha256;                         // digest of the client's own package
  std::string signer;                                 // the installer-signing identity pkgutil must name
};

// The built-in settings with the running bundle's resource folder.
InstallerSettings installer_settings();

// The web page where users download the hypervisor by hand.
std::string corvane_download_page();

// <resources>/corv/Corvane-<version>-macOSArm64.dmg.
std::filesystem::path own_package_path(const std::filesystem::path& resource_dir, std::string_view version);

// The manager tool's path once it answers. Without allow_install a missing tool
// fails with NEED_CORVANE, and a tool that does not answer is used all the same.
Task<Result<std::string>> ensure_hypervisor(App& app, ApiSessionPtr session, bool allow_install,
                                            InstallerSettings settings);
Task<Result<std::string>> ensure_hypervisor(App& app, ApiSessionPtr session, bool allow_install);

// Attaches the disk image at a fresh private mount point, checks the installer
// package's signer and runs the system installer as administrator; the image is
// detached and the mount point removed whatever the outcome. `image` must have the
// digest `expected_sha256` (compared ignoring letter case) when it is attached.
Task<Status> install_hypervisor_package(std::filesystem::path image, std::string expected_sha256, std::string signer);

// The downloader's progress callback: "progress", step "velto".
void emit_install_progress(App& app, std::uint64_t done, std::uint64_t total);

// IPC commands.
Task<Result<json>> install_corvane_command(App& app, const CommandArgs& args);
Task<Result<json>> open_corvane_download_command(App& app, const CommandArgs& args);

}  // namespace velto
