// What the chat shows outside the window: the count of sessions that wait for the
// user's approval on the dock icon and in the tray item's tooltip, and the sessions
// that wait or answer as items of the tray menu.
#pragma once

#include "app/app_state.hpp"
#include "util/handler.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

// The tray item's tooltip for `waiting` sessions that wait for approval.
std::string chat_tray_tooltip(std::uint32_t waiting);

Task<Result<json>> chat_badge_command(App& app, const CommandArgs& args);

}  // namespace velto
