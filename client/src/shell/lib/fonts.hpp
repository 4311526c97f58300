// The system_fonts command: the installed font families for the page's font
// pickers. The scan runs on the blocking pool; the command's task waits for it.
// Bound to its row in commands.cpp.
#pragma once

#include "util/handler.hpp"

namespace velto {

// The families of platform::system_font_faces(), folded and sorted, as a JSON
// array of {"name", "local", "mono"}.
json font_families_json();

Task<Result<json>> system_fonts_command(App& app, const CommandArgs& args);

}  // namespace velto
