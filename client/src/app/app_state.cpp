/*
 * Forwards page events and the exit request to the host, and admits one long operation at a time.
 */
#include "app/app_state.hpp"

namespace velto {

void emit_event(App& app, std::string_view event, const json& payload) { app.host.emit(event, payload); }

void emit_app_event(App& app, std::string_view event) { app.host.emit(event, nullptr); }

void exit_app(App& app, int code) { app.host.exit(code); }

Result<OperationGuard::Permit> take_operation_guard(App& app) {
  auto permit = app.state.op_guard.try_take();
  if (!permit) return fail(Error(std::string(kOperationBusyText)));
  process_flags().cancel_requested.store(false, std::memory_order_release);
  // The caller must keep the permit for the whole operation, since destroying it lets another one
  // in.
  return std::move(*permit);
}

}  // namespace velto
