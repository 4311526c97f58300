// AppState's registries, built here because start-up is the one place that sees
// every area: app_state.hpp only names their types, so the areas below the shell
// include it without pulling in each other.
#include "app/app_state.hpp"
#include "hostproxy/hostproxy.hpp"
#include "network/forward.hpp"
#include "network/hostcore/registry.hpp"
#include "network/netwatch.hpp"
#include "service/api/core.hpp"
#include "vm/restore.hpp"

namespace velto {

// Members end in the reverse of this order, as they did when AppState held them.
struct AppState::Parts {
  OutageRegistry unstable;
  AirportGone stale_airport;
  ForwarderRegistry forwarders;
  CoreRegistry cores;
  ApiSessionSlot session;
  HostProxyShared host_proxy;
};

AppState::AppState()
    : parts_(std::make_unique<Parts>()),
      unstable(parts_->unstable),
      stale_airport(parts_->stale_airport),
      forwarders(parts_->forwarders),
      cores(parts_->cores),
      session(parts_->session),
      host_proxy(parts_->host_proxy),
      after_sign_in(restore_after_login),
      after_sign_out(end_network_path) {}

AppState::~AppState() = default;

}  // namespace velto
