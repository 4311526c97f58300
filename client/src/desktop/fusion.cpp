/*
 * Keeps the process-wide map of viewer sessions behind one lock; callers take the handle once and
 * pass it on, so several steps can form one atomic change.
 */
#include "desktop/fusion.hpp"

namespace velto {

namespace {

struct FusionSessions : Guarded<FusionSessionMap> {};

}  // namespace

LockedFusionSessions lock_fusion_sessions() { return process_wide<FusionSessions>().lock(); }

std::vector<FusionKey> fusion_keys_of_vm(const LockedFusionSessions& sessions, std::string_view id) {
  std::vector<FusionKey> keys;
  for (const auto& [key, pid] : *sessions)
    if (key.first == id) keys.push_back(key);
  return keys;
}

std::optional<std::uint32_t> remove_fusion_session(LockedFusionSessions& sessions, const FusionKey& key) {
  auto it = sessions->find(key);
  if (it == sessions->end()) return std::nullopt;
  // Copied out first, because erase invalidates the iterator.
  auto pid = it->second;
  sessions->erase(it);
  return pid;
}

}  // namespace velto
