// What a host-exec server knows about its link: the server's settings, shared
// read-only by every connection of one link run, and the per-connection context,
// which every connection and every session channel gets its own copy of.
//
// Copies share nothing but the `active` counter (atomic), the read-only keys and
// the server's login gate (thread-safe).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "hostlink/hostexec/link_key.hpp"
#include "hostlink/hostexec/login_gate.hpp"

namespace velto {

struct HostExecServerConfig {
  LinkKey host_key;  // the run's link host key, the server's only host key
  // The connections of this server that have not logged in yet.
  std::shared_ptr<LoginGate> logins = std::make_shared<LoginGate>();
};

// The VM's name in log lines. Of a VM of the saved state it is looked up when a line is
// written, so that the lines after a rename carry the new name (the last known one once
// the VM is gone); otherwise (velto-dev, tests) it is the name given.
class VmLogName {
 public:
  VmLogName() = default;
  VmLogName(std::string name) : name_(std::move(name)) {}
  VmLogName(const char* name) : name_(name) {}
  static VmLogName of_vm(std::string id, std::string name_now);
  std::string text() const;

 private:
  std::string id_, name_;
};

struct HostExecContext {
  std::string cwd;                            // host working folder of requests on this link
  VmLogName vm_name;                          // for log lines
  std::string share_dir;                      // the VM's shared folder on this machine; empty when none
  std::optional<std::string> rejected_cwd;    // set by a session channel, exactly as received
  std::shared_ptr<const LinkKey> client_key;  // public half of the run's client key: the only key accepted
  std::shared_ptr<std::atomic<std::uint32_t>> active = std::make_shared<std::atomic<std::uint32_t>>(0);
};

// The value of HOME, or "." when it is not set.
std::string home_dir();

}  // namespace velto
