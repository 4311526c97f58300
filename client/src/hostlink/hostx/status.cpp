/*
 * Holds the latest link status of each VM in one locked map and passes changes on. A setter
 * replaces or erases an entry, releases the lock and then tells the observer. The text for the
 * host commands is built by joining the saved VM list with the map.
 */
#include "hostlink/hostx/status.hpp"

#include <map>
#include <mutex>

#include "hostlink/hostx/host_keys.hpp"
#include "util/files.hpp"
#include "util/process_wide.hpp"

namespace velto {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, HostxStatus> entries;
  HostxStatusObserver observer;
};

Registry& registry() { return process_wide<Registry>(); }

// Copies both under the lock and calls after it, so the observer may query the registry without a
// deadlock. The entry is read afresh: after two quick changes both calls may show the later one.
void report(const std::string& id) {
  HostxStatusObserver observer;
  std::optional<HostxStatus> now;
  {
    std::lock_guard lock(registry().mu);
    observer = registry().observer;
    if (auto it = registry().entries.find(id); it != registry().entries.end()) now = it->second;
  }
  if (observer) observer(id, now);
}

}  // namespace

std::filesystem::path hostx_dir() { return data_dir() / "hostx"; }

void set_hostx_ready(const std::string& id, std::uint16_t port, std::string mount,
                     std::shared_ptr<std::atomic<std::uint32_t>> active) {
  {
    std::lock_guard lock(registry().mu);
    registry().entries[id] = HostxStatus{"ok", PageText(), std::move(mount), port, std::move(active)};
  }
  // Must stay outside the block above: vms_txt_rows takes the same lock, which is not recursive.
  write_vms_txt();
  report(id);
}

void set_hostx_not_ready(const std::string& id, std::string state, PageText text) {
  {
    std::lock_guard lock(registry().mu);
    registry().entries[id] = HostxStatus{std::move(state), std::move(text), "", 0, nullptr};
  }
  report(id);
}

// Leaves vms.txt as it is. An unknown id changes nothing, but the observer is still called.
void remove_hostx_status(const std::string& id) {
  {
    std::lock_guard lock(registry().mu);
    registry().entries.erase(id);
  }
  report(id);
}

// The result is a snapshot, except that `active` still points to the live counter.
std::optional<HostxStatus> hostx_status(const std::string& id) {
  std::lock_guard lock(registry().mu);
  auto it = registry().entries.find(id);
  if (it == registry().entries.end()) return std::nullopt;
  return it->second;
}

bool has_hostx_status(const std::string& id) {
  std::lock_guard lock(registry().mu);
  return registry().entries.contains(id);
}

void set_hostx_status_observer(HostxStatusObserver observer) {
  std::lock_guard lock(registry().mu);
  registry().observer = std::move(observer);
}

// A name "dev<tab>box" with port 2222 and state "ok" gives "dev box", 2222 and "ok" between tabs;
// a tab left in the name would shift the columns.
std::string vms_txt_text(const std::vector<VmsTxtRow>& rows) {
  std::string text;
  for (const auto& r : rows)
    text += replace_controls(r.name, " ") + "\t" + std::to_string(r.ssh_port) + "\t" + r.state + "\n";
  return text;
}

std::vector<VmsTxtRow> vms_txt_rows(const State& state) {
  std::vector<VmsTxtRow> rows;
  std::lock_guard lock(registry().mu);
  for (const auto& vm : state.vms) {
    if (!vm.hostx.enabled) continue;
    auto it = registry().entries.find(vm.id);
    if (it != registry().entries.end()) rows.push_back({vm.name, vm.ssh_port, it->second.state});
  }
  return rows;
}

void write_vms_txt() {
  const std::string text = vms_txt_text(vms_txt_rows(load_state()));
  const auto path = hostx_dir() / "vms.txt";
  // Comes before the early return, so known_hosts is handled even when vms.txt has not changed.
  write_link_known_hosts();
  if (auto old = read_file(path); old && *old == text) return;
  if (!ensure_dir(hostx_dir())) return;
  (void)write_file_atomic(path, text);
}

}  // namespace velto
