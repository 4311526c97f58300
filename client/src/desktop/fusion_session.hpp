// The host side of one open fusion window: a listener on 127.0.0.1 that the viewer
// attaches to, each of its connections forwarded into the VM as a "direct-tcpip"
// channel of the launch's SSH session to the xpra port on the VM's own loopback
// (the session's thread pumps the bytes), the viewer process with its password file
// and log file, its entry in the fusion session map, and the watcher that tidies up
// when the viewer ends.
//
// The listener, the forwarders and the watcher are tasks of their own; the SSH
// session lives as long as the listener (or a forwarded connection still open)
// needs it. The session map is locked only for one lookup or change at a time.
// Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hostlink/hostx/vm_ssh.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

// The viewer program on this machine and what its version allows.
struct FusionViewer {
  std::string program;
  int major = 0;  // xpra's major version; 3 and below know neither --splash nor --reconnect
  // The prepared viewer application (Xpra.app) when the viewer is the Mac's package:
  // the program is then that of the application's wrapper, decided later in the
  // launch. Empty for the system's xpra.
  std::string app;
};

// What the watcher tells the launcher once the viewer has ended: the exit status's
// text, or the empty text when waiting for it failed.
struct ViewerExit {
  std::mutex mu;
  std::optional<std::string> text;
  std::optional<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(text, std::nullopt);
  }
};

struct ViewerSessionParams {
  std::shared_ptr<VmSsh> session;
  std::uint16_t session_port = 0;  // xpra's port inside the VM
  FusionViewer viewer;
  std::string vm_id;
  std::string key;
  std::string title;
  std::string vm_name;
  std::string password;  // never logged
  std::uint32_t scale = 1;
  float size = 1;
  float viewer_zoom = 1;
};

struct ViewerSession {
  std::uint16_t local_port = 0;
  std::filesystem::path log_file;
  std::shared_ptr<ViewerExit> exit;
};

// " · " and the VM name without control characters, at most 40 of its characters.
std::string window_title_suffix(std::string_view vm_name);

// viewer_zoom over the scale (over 1 below scale 2), three decimals at most, no
// trailing zeros or point.
std::string viewer_scaling_text(std::uint32_t scale, float viewer_zoom);

// The viewer's attach options, after "attach", the address and the password file.
std::vector<std::string> viewer_attach_args(std::string_view vm_name, std::uint32_t scale, float viewer_zoom,
                                            int viewer_major);

// `<data>/fusion/run`: the password files of live viewers.
std::filesystem::path fusion_run_dir();

// Writes the password into a new file of mode 0600 (a file already there is
// removed first; one that appears in between fails the write).
Status write_password_file(const std::filesystem::path& path, std::string_view password);

// Starts the listener, writes the password and log files, ends the window's earlier
// viewer, starts the viewer and its watcher. A failure leaves no listener and no
// password file behind.
Task<Result<ViewerSession>> start_viewer_session(ViewerSessionParams p);

// Removes the password files an earlier run of the client left behind: the start-up's part.
void remove_leftover_password_files();

}  // namespace velto
