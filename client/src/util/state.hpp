// The persisted state: the account link and the list of VMs in <data>/state.json,
// and the install ID in <data>/diag/install.
//
// There is no cache: readers call load_state() each time; writers use
// update_state(), which holds one lock around load, change and save, re-reads the
// file right before applying the caller's change, and writes the file atomically (a
// crash leaves the old or the new file, never a mix). The lock is a mutex among
// this process's threads and an advisory lock on <data>/state.json.lock among
// processes, so that the client and velto-dev never lose each other's changes; a
// writer that cannot get it within 10 seconds fails rather than writing unlocked.
// A file that cannot be parsed is set aside as state.json.bad-<epoch> and logged;
// the defaults are then used in memory and nothing is written until a caller saves.
// All functions are thread-safe; they do small blocking file I/O.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/result.hpp"

namespace velto {

struct LanService {
  std::string id;
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::uint16_t vm_port = 0;
  bool enabled = false;
  bool operator==(const LanService&) const = default;
};

struct HostxCfg {
  bool enabled = true;
  std::string dir;
  std::string cmd;
  bool operator==(const HostxCfg&) const = default;
};

struct Prefs {
  std::uint16_t vm_zoom = 0;
  std::uint16_t fusion_zoom = 0;
  bool reset_window = false;  // written only when true
  bool operator==(const Prefs&) const = default;
};

struct VmEntry {
  std::string id;  // 8 lower-case hex digits
  std::string name;
  std::string machine;  // "VELTO-" + id
  std::string device_id;
  std::string plan_id;
  std::string subscription_id;
  std::string exit_country;
  std::string exit_city;
  std::string exit_ip;
  std::uint16_t fwd_port = 0;
  std::vector<std::string> fwd_upstreams;
  std::string gw_sni;
  std::string gw_region;
  std::uint16_t core_port = 0;
  bool core_aead = false;
  std::string gw_pbk;
  std::string gw_sid;
  std::string gw_flow;
  std::string gw_fp;
  std::vector<std::string> alt_upstreams;
  std::string alt_key;
  std::string relay_upstream;
  std::string relay_user;
  std::string route_pref;
  std::vector<std::string> core_routes;
  bool fwd_ready = false;
  std::string share_dir;
  bool share_pinned = false;
  std::string image_version;
  std::string data_disk;
  std::uint32_t res_cpus = 0;
  std::uint32_t res_mem_mb = 0;
  std::uint16_t ssh_port = 0;
  std::vector<LanService> lan;
  HostxCfg hostx;
  Prefs display;
  bool operator==(const VmEntry&) const = default;
};

// A VM being created: recorded before its machine is cloned and dropped in the same
// save that records the VM itself (or when the creation takes the machine back). One
// whose process no longer runs is a creation that was killed halfway; start-up
// removes what it left.
struct Creating {
  std::string id;
  std::string machine;
  std::uint32_t pid = 0;  // the process that is creating it
  bool operator==(const Creating&) const = default;
};

struct State {
  std::string server_url;
  std::string email;
  std::string image_version;
  std::string image_sha256;
  bool template_ready = false;
  std::vector<VmEntry> vms;
  std::string selected;
  bool share_root_pinned = false;
  std::string hostx_cli;
  std::vector<Creating> creating;  // written only when not empty
  bool operator==(const State&) const = default;
};

// The state on disk, or the defaults when the file is missing, unreadable or
// invalid (an invalid file is set aside first). Never fails.
State load_state();

// What load_state() did, for callers that report it (velto-dev).
struct StateLoad {
  State state;
  std::optional<std::string> problem;              // why the file was not used
  std::optional<std::filesystem::path> set_aside;  // where an invalid file went
};
StateLoad load_state_report();

// Writes the whole state atomically, creating the data directory first. Errors:
// the I/O error of the folder, or "写入状态文件失败" with the I/O error as cause.
Status save_state(const State& state);

// Load, change, save under the process-wide state lock. `change` gets the state
// as it is on disk right now; when it returns an error nothing is written and the
// error is passed on. Returns the state as saved.
Result<State> update_state_with(const std::function<Status(State&)>& change);

template <class F>
Result<State> update_state(F&& change) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&, State&>>) {
    return update_state_with([&](State& s) -> Status {
      change(s);
      return {};
    });
  } else {
    return update_state_with(std::forward<F>(change));
  }
}

// The file's text for a state, and the strict reader of that text (duplicate keys,
// null, wrong types, out-of-range integers, fractions and exponents rejected;
// unknown keys ignored).
std::string state_to_json_text(const State& state);
Result<State> parse_state(std::string_view text);

// First entry whose id equals `id` byte for byte; names are never matched.
const VmEntry* find_vm(const std::vector<VmEntry>& vms, std::string_view id);
VmEntry* find_vm(std::vector<VmEntry>& vms, std::string_view id);

// The VM's name as state.json has it now (it can have been renamed since a task
// began), or `fallback` when no VM has that id.
std::string vm_name_now(std::string_view id, std::string_view fallback);

// "找不到这台虚拟机": the id names no VM in state.json.
Error vm_not_found();

// A deep copy of the entry, or nothing.
std::optional<VmEntry> clone_vm_entry(const VmEntry* entry);

// 32 lower-case hex digits kept in <data>/diag/install, made anew (and written
// when possible) when the file is missing or holds anything else.
std::string install_id_value();

}  // namespace velto
