// The application handle and the shared state every command and task receives.
//
// App is created once at start-up, before the event loop, and lives until the
// process ends; it is never copied or replaced. It joins the host (the window
// shell, or a headless host in velto-dev and tests) with AppState. Each member of
// AppState carries its own lock: plain mutexes are held only for short sections
// that never wait, async mutexes may be held across waits.
//
// This header sits below the areas whose registries AppState holds (the network's
// forwarders, cores and outage records, the service's session, the host proxy's
// locks): it only names their types, and an area includes the header of the
// registry it uses. AppState's constructor, which builds them, is with start-up
// (shell/app_parts.cpp), the one place that sees every area.
//
// The process-wide values beside AppState (ProcessFlags) are single atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "platform/shell.hpp"
#include "util/handler.hpp"
#include "util/process_wide.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"
#include "util/sync.hpp"

namespace velto {

struct App;
struct AirportGone;
struct ApiSessionSlot;
struct CoreRegistry;
struct ForwarderRegistry;
struct HostProxyShared;
struct OutageRegistry;

// The one-operation-at-a-time guard of the long VM operations. Its single permit is
// only ever tried, never waited for: a busy guard means "reject at once".
class OperationGuard {
 public:
  using Permit = AsyncSemaphore::Permit;
  // The permit, held until it is destroyed, or none when another operation runs.
  std::optional<Permit> try_take() { return sem_.try_permit(); }
  // True when another operation holds the permit right now (taken and given back).
  bool busy() { return !sem_.try_permit().has_value(); }

 private:
  AsyncSemaphore sem_{1};
};

// The rejection of a long operation while another one runs.
inline constexpr std::string_view kOperationBusyText = "另一个操作正在进行，请稍候";

struct AppState {
  AppState();
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;  // first: the references below point into it

 public:
  OutageRegistry& unstable;
  AirportGone& stale_airport;
  ForwarderRegistry& forwarders;
  CoreRegistry& cores;
  OperationGuard op_guard;
  ApiSessionSlot& session;
  HostProxyShared& host_proxy;

  // What a change of account means to the rest of the client: after a sign-in the
  // VMs' network path is brought back, after a sign-out it is ended. Set by the
  // constructor; the account's commands call them.
  Task<void> (*after_sign_in)(App& app) = nullptr;
  Task<void> (*after_sign_out)(App& app) = nullptr;
};

struct App {
  explicit App(platform::Host& h) : host(h) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  platform::Host& host;
  AppState state;
};

// The process-wide values beside AppState: they belong to the process, not to one
// App. Flags are set with release ordering and read with acquire ordering; the
// counter changes read-modify-write, since runtime threads read it too.
struct ProcessFlags {
  // Set by cancel_task; long operations read it between steps and end with CANCELLED.
  std::atomic<bool> cancel_requested{false};
  // Set by use_local_image; a running image download stops so a hand-placed file is used.
  std::atomic<bool> use_local_image{false};
  // Set while an updater has been started; the install at quit is skipped then.
  std::atomic<bool> update_installing{false};
  // Unix seconds of the last close or quit request that asked the page; 0 for none.
  std::atomic<std::int64_t> last_quit_request{0};
  // Grows by one on every focus change of any window of the client.
  std::atomic<std::uint64_t> activity_counter{0};
};

inline ProcessFlags& process_flags() { return process_wide<ProcessFlags>(); }

// How every long VM operation begins: takes the one-operation guard without waiting
// and clears the cancel flag, so that a cancel pressed during an earlier operation
// cannot end this one. Busy: the error kOperationBusyText, with the flag untouched,
// since it may belong to the operation that holds the guard.
Result<OperationGuard::Permit> take_operation_guard(App& app);

// Page events. Errors of the shell are ignored by every caller, so there are none.
void emit_event(App& app, std::string_view event, const json& payload);
void emit_app_event(App& app, std::string_view event);  // without payload

// Ends the event loop; the process then exits with `code`.
void exit_app(App& app, int code);

}  // namespace velto
