// What the host proxy would compete with before it is switched on (hp_check: a
// known proxy program running, a system proxy that is someone else's, a TUN
// adapter carrying the route to the public resolver), and taking the system proxy
// back from another program while the service runs (hp_retake). Thread-safe.
#pragma once

#include "util/handler.hpp"
#include "util/runtime.hpp"

namespace velto {

// The page's commands. hp_check never fails; its reply lists the items in the
// order app, sys, tun, each {"kind", "app", "detail"}.
Task<Result<json>> hp_check_command(App& app, const CommandArgs& args);
// Points the system proxy back at the running service. The other program's settings
// become the ones a later stop restores; when the system proxy already is the
// service's own, the snapshot kept is left as it is and the settings re-applied.
Task<Result<json>> hp_retake_command(App& app, const CommandArgs& args);

}  // namespace velto
