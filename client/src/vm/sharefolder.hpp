// A VM's shared folder on this machine: the hypervisor's permanent shared folder
// "velto-share", mounted in the VM at ~/Shared, whose host side is the VM's
// `share_dir`. The page picks another folder (pick_share_dir), previews the change
// (share_check: the checks, both folders' counts, warnings), and makes it while the
// VM is off (set_share_dir: re-mapped, recorded, files moved along on request; the
// hypervisor's old mapping is put back when the new one cannot be added).
// open_share_dir shows the folder in the file manager.
//
// The old folder is a folder the VM writes: the move never follows a link in it,
// never opens anything but folders and regular files, and never blocks on a FIFO.
// The commands run as tasks; the file work runs on the blocking pool. Thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/handler.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"
#include "util/state.hpp"

namespace velto {

// The canonical path of `path` as text without trailing "/" ("/" stays); the path
// as given when it cannot be resolved; empty for an empty path.
std::string share_path_key(const std::filesystem::path& path);

// Nothing when `path` may become the shared folder of `vm` (one of `vms`), else why
// not. Writes and removes a probe file in the folder.
Status check_share_path(const std::vector<VmEntry>& vms, const VmEntry& vm, const std::filesystem::path& path);

// The folder's entries, without the clipboard folder and write probes; 0 when it
// cannot be read.
std::size_t count_share_entries(const std::filesystem::path& folder);

struct MoveResult {
  std::size_t moved = 0;
  std::vector<std::string> conflicts;  // names the new folder has already
  std::vector<std::string> failed;
};

// Moves the old folder's top-level entries into the new one: renamed, or copied and
// removed when a rename cannot cross volumes. Blocking.
MoveResult move_share_files(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies the folder or regular file `src` to `dst`, which must not exist; a link, a
// FIFO, a socket or a device anywhere in it fails the copy. Blocking.
Status copy_tree(const std::filesystem::path& src, const std::filesystem::path& dst);

Task<Result<json>> share_check_command(App& app, const CommandArgs& args);
Task<Result<json>> set_share_dir_command(App& app, const CommandArgs& args);
Task<Result<json>> pick_share_dir_command(App& app, const CommandArgs& args);
Task<Result<json>> open_share_dir_command(App& app, const CommandArgs& args);

}  // namespace velto
