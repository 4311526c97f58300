#include "platform/keychain.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "util/process_wide.hpp"

namespace velto {

namespace {

// A store that lives only in this process; it refuses the same names the platform
// store refuses, so tests see the same errors.
class MemoryKeychain final : public Keychain {
 public:
  std::optional<std::string> find(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mu_);
    auto it = items_.find({std::string(service), std::string(account)});
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }

  Status save(std::string_view service, std::string_view account, std::string_view secret) override {
    if (service.empty() || account.empty()) return fail("凭据库不接受空的条目名");
    std::lock_guard lock(mu_);
    items_[{std::string(service), std::string(account)}] = std::string(secret);
    return {};
  }

  bool remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mu_);
    items_.erase({std::string(service), std::string(account)});
    return true;
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

// The store in use.
struct Current {
  std::mutex mu;
  std::unique_ptr<Keychain> store;
};

}  // namespace

Keychain& keychain() {
  auto& c = process_wide<Current>();
  std::lock_guard lock(c.mu);
  if (!c.store) c.store = platform_keychain();
  return *c.store;
}

void use_memory_keychain() {
  auto& c = process_wide<Current>();
  std::lock_guard lock(c.mu);
  c.store = std::make_unique<MemoryKeychain>();
}

}  // namespace velto
