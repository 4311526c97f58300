/*
 * Passes page events and the exit request straight on to the host that App refers to.
 */
#include "app_state.hpp"

namespace velto {

void emit_event(App& app, std::string_view event, const json& payload) { app.host.emit(event, payload); }

void emit_app_event(App& app, std::string_view event) { app.host.emit(event, nullptr); }

void exit_app(App& app, int code) { app.host.exit(code); }

}  // namespace velto
