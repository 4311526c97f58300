// The viewer application of fusion windows on the Mac: the pinned viewer package
// fetched once (from the maker's mirror, then upstream, then through the VM's own
// network into its shared folder), expanded into <data>/fusion/xpra-<version>, a few
// of its Python files patched, signed ad hoc and marked ready with
// <viewer folder>/.velto-ok ("<sha256>:<revision>"). Later launches only read the
// marker.
//
// The fusion launch drives ensure_viewer from its task, one preparation at a time
// (its viewer lock); the functions here keep no state of their own. Blocking file
// work of the download runs on the blocking pool, the tools (pkgutil, codesign) are
// awaited as child processes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

class VmSsh;

// The one pinned viewer package (build settings; test builds take
// VELTO_TEST_FUSION_VIEWER_URL, _SHA256 and _SIZE).
struct FusionComponent {
  std::string version;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
};
FusionComponent fusion_component();

// Raising it makes every installation prepare the viewer again.
inline constexpr int kViewerRevision = 6;

// Whether fusion windows use the Mac's viewer package: always on the Mac; test
// builds elsewhere when VELTO_TEST_MAC_VIEWER is "1" (otherwise the viewer is the
// system's xpra).
bool mac_viewer_wanted();

std::filesystem::path fusion_dir();  // <data>/fusion

// The maker's mirror of `url` (its last path segment after the mirror base, a
// build setting; VELTO_TEST_FUSION_MIRROR_BASE in test builds), then `url` itself.
std::array<std::string, 2> fusion_base_url(std::string_view url);

// Sends one progress text of the launch (logged and shown on the page).
using FusionProgress = std::function<void(const std::string&)>;

// Makes the viewer ready and returns <data>/fusion/xpra-<version>/Xpra.app.
// `session` (may be null) and `share_dir` (empty when the VM has no shared folder)
// serve the download through the VM when this machine cannot fetch the package.
Task<Result<std::filesystem::path>> ensure_viewer(FusionProgress progress, VmSsh* session, std::string share_dir);

// The verified package in <data>/fusion/.velto-dl, fetched or found there.
Task<Result<std::filesystem::path>> fusion_download(const FusionComponent& component, std::string share_dir,
                                                    VmSsh* session, const FusionProgress& progress);

// The command that fetches the package inside the VM into ~/Shared/.velto-dl as
// <sha256>.vm, trying the mirror, then upstream; the addresses are quoted for the
// shell, never pasted between quotes.
std::string vm_download_command(const FusionComponent& component);

// Takes <share_dir>/.velto-dl/<sha256>.vm, the package as the VM fetched it, into
// `target` when its size and digest are the pinned ones ("虚拟机下载的融合模式组件校验不符"
// otherwise). The VM can write there: neither the folder nor the file is opened
// through a link, and the bytes kept are those read from the descriptor that was
// checked. Blocking.
Status check_vm_download_digest(const std::string& share_dir, const FusionComponent& component,
                                const std::filesystem::path& target);

// <dir>/Xpra.app when anything of that name is there.
std::optional<std::filesystem::path> find_viewer_app(const std::filesystem::path& dir);

// Breadth-first search for an entry named "Xpra.app" at most 7 levels below `root`
// (links are not followed into).
std::optional<std::filesystem::path> find_app_in_tree(const std::filesystem::path& root);

// Applies the viewer's patch list inside `app`; every text must be found as often
// as expected, or the viewer is of another version and nothing more is changed.
Status patch_viewer(const std::filesystem::path& app);

// Signs an application bundle ad hoc ("codesign --force --deep -s - <app>").
Task<Status> sign_wrapper_app(std::filesystem::path app);

}  // namespace velto
