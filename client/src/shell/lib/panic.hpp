// The client's last line of defence against internal failures. C++ has no panic:
// exceptions are caught at every task boundary (spawn_task, the dispatcher, the
// shell's callbacks) and reported there, in the log and on standard error. What is left is installed here once at
// start-up: a std::terminate handler and handlers of the fatal signals, each
// writing the internal-error line ("程序内部错误（panic）：…") before the process
// ends the usual way (the previous terminate handler's report, or the signal's
// default action).
//
// The signal handlers are async-signal-safe: they write a line prepared from fixed
// parts to the log file and to standard error, nothing else.
#pragma once

namespace velto {

void install_panic_hook();

}  // namespace velto
