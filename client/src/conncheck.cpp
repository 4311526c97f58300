/*
 * Names a VM's current route from its core's status and counts failed VPN starts. A recorded
 * failure is tested before the route, so a failed core is not reported by the route it was given.
 */
#include "conncheck.hpp"

#include "app_state.hpp"
#include "diag.hpp"
#include "hostcore/config.hpp"

namespace velto {

Task<std::string> route_mode_name(AppState& state, VmEntry vm) {
  auto status = co_await get_core_status(state.cores, vm.id);
  if (!status) co_return vm.fwd_ready ? "e2e" : "";
  if (status->failure) co_return "core_failed";
  if (status->route == kRouteAirport) co_return "core_airport";
  if (status->route == kRouteExitRelay) co_return "core_relay";
  if (status->route == kRouteRealityAlt) co_return "core_alt";
  // Catches every route not matched above, so a newly added route is reported under this name
  // until it gets its own branch.
  co_return "core_reality";
}

Task<void> report_vpn_failure(Instant, App&, std::string, std::string, std::string, std::string,
                              std::optional<std::string>) {
  (void)record_daily(DailyCount::fail);
  co_return;
}

}  // namespace velto
