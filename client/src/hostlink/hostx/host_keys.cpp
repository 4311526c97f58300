/*
 * Keeps one pinned SSH host key per VM id in a JSON file and derives an OpenSSH known_hosts file
 * from it. Pinning and forgetting each load the whole map, change it and save it under one
 * process-wide mutex, then call write_link_known_hosts(), which joins the pins with the SSH ports
 * in the saved state. That function takes the same mutex itself, so it must be called after the
 * lock is released.
 */
#include "hostlink/hostx/host_keys.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "hostlink/hostx/status.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/json_strict.hpp"
#include "util/log.hpp"
#include "util/process_wide.hpp"

namespace velto {

namespace {

struct HostKeysLock {
  std::mutex mu;
};

using Pins = std::map<std::string, std::string>;

// The pins on disk. A file that does not parse as an object of texts is set aside
// and logged, and no key counts as pinned; a missing file is no pins.
Pins load_pins() {
  const auto path = host_keys_path();
  auto text = read_file(path);
  if (!text) return {};
  auto doc = parse_json_lenient(*text);
  Pins pins;
  bool ok = doc.is_object();
  if (ok) {
    for (const auto& [id, key] : doc.items()) {
      if (!key.is_string()) {
        ok = false;
        break;
      }
      pins[id] = key.get<std::string>();
    }
  }
  // One value that is not text rejects the whole file, including the pins already read from it.
  if (ok) return pins;
  auto aside = path;
  aside += ".bad-" + std::to_string(now_unix_secs());
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  app_log("WARN", "hostx", "虚拟机主机密钥文件读不了，已另存为 " + aside.string());
  return {};
}

Status save_pins(const Pins& pins) {
  if (auto st = ensure_dir(hostx_dir()); !st) return st;
  return write_file_atomic(host_keys_path(), nlohmann::json(pins).dump(2) + "\n");
}

}  // namespace

std::filesystem::path host_keys_path() { return hostx_dir() / "host_keys.json"; }
std::filesystem::path link_known_hosts_path() { return hostx_dir() / "known_hosts"; }

std::optional<std::string> pinned_vm_host_key(const std::string& id) {
  std::lock_guard lock(process_wide<HostKeysLock>().mu);
  auto pins = load_pins();
  auto it = pins.find(id);
  if (it == pins.end()) return std::nullopt;
  return it->second;
}

Result<std::string> pin_vm_host_key(const std::string& id, const std::string& key) {
  std::string pinned;
  {
    std::lock_guard lock(process_wide<HostKeysLock>().mu);
    auto pins = load_pins();
    // emplace leaves an existing entry alone, so `pinned` is then the older key, and a caller
    // finds a mismatch by comparing the result with the key it passed in.
    auto [it, fresh] = pins.emplace(id, key);
    pinned = it->second;
    if (fresh) {
      if (auto st = save_pins(pins); !st) return fail(std::move(st.error()).wrap("记下虚拟机的主机密钥失败"));
    }
  }
  write_link_known_hosts();
  return pinned;
}

void forget_vm_host_key(const std::string& id) {
  {
    std::lock_guard lock(process_wide<HostKeysLock>().mu);
    auto pins = load_pins();
    // Without a pin there is nothing to change, and neither file is touched.
    if (pins.erase(id) == 0) return;
    if (auto st = save_pins(pins); !st) {
      app_log("WARN", "hostx", "删除虚拟机的主机密钥记录失败：" + st.error().full_text());
      return;
    }
  }
  write_link_known_hosts();
}

std::string link_known_hosts_text(const State& state, const Pins& pins) {
  std::string text;
  for (const auto& vm : state.vms) {
    auto it = pins.find(vm.id);
    if (it == pins.end() || vm.ssh_port == 0) continue;
    text += "[127.0.0.1]:" + std::to_string(vm.ssh_port) + " " + it->second + "\n";
  }
  return text;
}

void write_link_known_hosts() {
  const State state = load_state();
  Pins pins;
  {
    std::lock_guard lock(process_wide<HostKeysLock>().mu);
    pins = load_pins();
  }
  const std::string text = link_known_hosts_text(state, pins);
  const auto path = link_known_hosts_path();
  if (auto old = read_file(path); old && *old == text) return;
  if (!ensure_dir(hostx_dir())) return;
  (void)write_file_atomic(path, text);
}

}  // namespace velto
