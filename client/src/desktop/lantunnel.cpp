#include "desktop/lantunnel.hpp"

namespace velto {

namespace {

struct LanStatusRecord : Guarded<LanStatusMap> {};

}  // namespace

LockedLanStatus lock_lan_status() { return process_wide<LanStatusRecord>().lock(); }

std::string lan_status_key(std::string_view vm_id, std::string_view service_id) {
  return std::string(vm_id) + "/" + std::string(service_id);
}

}  // namespace velto
