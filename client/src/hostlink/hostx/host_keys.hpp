// The host keys of the VMs' SSH servers, pinned per VM id on the first key exchange
// in <data>/hostx/host_keys.json ({"<id>": "<type> <Base64>"}), and the known_hosts
// file beside it ("[127.0.0.1]:<ssh port> <key>" per pinned VM) with which OpenSSH
// on this machine reaches the same servers with strict checking.
//
// Every session into a VM compares the key its server shows with the pin before a
// password is sent. A factory reset, an upgrade or a delete gives the VM a new
// system and so a new key: they forget the pin. One process-wide lock is held
// around each load-modify-save; the file is replaced atomically. Thread-safe.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "util/result.hpp"
#include "util/state.hpp"

namespace velto {

std::filesystem::path host_keys_path();         // <data>/hostx/host_keys.json
std::filesystem::path link_known_hosts_path();  // <data>/hostx/known_hosts

// The VM's pinned key text, or nothing when none is pinned.
std::optional<std::string> pinned_vm_host_key(const std::string& id);

// Pins `key` for the VM unless a key is pinned already; returns the key that is
// pinned afterwards (the older one when there was one). Rewrites known_hosts.
Result<std::string> pin_vm_host_key(const std::string& id, const std::string& key);

// Drops the VM's pin, so that the next session pins whatever key it meets, and
// rewrites known_hosts. Failures are logged.
void forget_vm_host_key(const std::string& id);

// The known_hosts text for the pins of the VMs in `state` that have an SSH port.
std::string link_known_hosts_text(const State& state, const std::map<std::string, std::string>& pins);

// Rewrites known_hosts from state.json and the pins when its text changed.
void write_link_known_hosts();

}  // namespace velto
