// The link status registry: one HostxStatus per VM whose host-exec link task has
// reported, kept in memory for the VM list, and its copy for the host commands on
// this machine, <data>/hostx/vms.txt ("<name>\t<ssh port>\t<state>" per VM).
//
// The registry is process-wide behind one lock, held only for a few map
// operations; no file is touched under it. write_vms_txt reads state.json and the
// registry and replaces the file atomically when its text changed. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/state.hpp"

namespace velto {

struct HostxStatus {
  std::string state;                                   // "ok", "waiting" or "error"
  PageText text;                                       // why, for "waiting" and "error"
  std::string mount;                                   // where the host folder is mounted in the VM; empty when not
  std::uint16_t port = 0;                              // the VM's forward port; 0 when none
  std::shared_ptr<std::atomic<std::uint32_t>> active;  // host-exec requests in progress; none when not ready
};

// <data>/hostx.
std::filesystem::path hostx_dir();

// The link is ready: state "ok" with its port, mount and request counter; then
// vms.txt is rewritten.
void set_hostx_ready(const std::string& id, std::uint16_t port, std::string mount,
                     std::shared_ptr<std::atomic<std::uint32_t>> active);
// The link is not ready: state "waiting" or "error" with its reason, no port, mount
// or counter. The caller rewrites vms.txt.
void set_hostx_not_ready(const std::string& id, std::string state, PageText text);
void remove_hostx_status(const std::string& id);

std::optional<HostxStatus> hostx_status(const std::string& id);
bool has_hostx_status(const std::string& id);

// Called after every change of an entry, outside the registry lock, with the entry
// as it is now (none when removed). One observer per process (velto-dev's).
using HostxStatusObserver = std::function<void(const std::string& id, const std::optional<HostxStatus>&)>;
void set_hostx_status_observer(HostxStatusObserver observer);

// One line of vms.txt per VM: the name (tabs and control characters as blanks),
// its SSH port and the state.
struct VmsTxtRow {
  std::string name;
  std::uint16_t ssh_port = 0;
  std::string state;
};
std::string vms_txt_text(const std::vector<VmsTxtRow>& rows);

// The rows of the VMs with host exec on that have an entry, in the order of `state`.
std::vector<VmsTxtRow> vms_txt_rows(const State& state);

// Rewrites vms.txt (and the link's known_hosts file beside it) from state.json and
// the registry. Failures are ignored: the files then keep their old content.
void write_vms_txt();

}  // namespace velto
