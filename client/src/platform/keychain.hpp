// The seam to the operating system's credential store: generic password items,
// each found by a service name and an account name and holding one secret text.
//
// keys.hpp (cred_get/cred_set/cred_delete) is the only caller; everything else goes
// through it. The calls block (they talk to a system service), so asynchronous code
// makes them on the blocking pool. Implementations are thread-safe. Tests may put an
// in-memory store in place of the platform's with use_memory_keychain().
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velto {

class Keychain {
 public:
  virtual ~Keychain() = default;

  // The item's secret as stored, or nothing (no item, or the store failed).
  virtual std::optional<std::string> find(std::string_view service, std::string_view account) = 0;

  // Replaces the secret of the item, or adds the item when there is none. Errors:
  // kind Other for a service or account name the store refuses to hold (an empty
  // one), kind Io for any failure to write.
  virtual Status save(std::string_view service, std::string_view account, std::string_view secret) = 0;

  // Deletes the item if there is one; false when the store failed.
  virtual bool remove(std::string_view service, std::string_view account) = 0;
};

// The process-wide store: the platform's own unless a test replaced it.
Keychain& keychain();

// The platform's store (the Secret Service on Linux).
std::unique_ptr<Keychain> platform_keychain();

// Replaces the process-wide store with a fresh, empty in-memory one. For tests only;
// call it before anything uses the store.
void use_memory_keychain();

}  // namespace velto
