// The desktop's clipboard (the CLIPBOARD selection) as the general pasteboard. Each
// read asks GTK for the clipboard's image on the main loop and waits for its answer
// with a deadline, so a clipboard owner that never answers (or a main loop that has
// ended) costs the reading thread a few seconds, never more.
#pragma once

#include <memory>

#include "platform/pasteboard.hpp"
#include "platform/shell.hpp"

namespace velto::platform {

// `host` posts to the main loop and outlives the pasteboard.
Result<std::unique_ptr<Pasteboard>> open_gtk_pasteboard(Host& host);

}  // namespace velto::platform
