// velto-client: the desktop client. run() never returns; the event loop's end ends
// the process.
#include "platform/linux/gtk/shell.hpp"
#include "shell/lib/run.hpp"

int main(int argc, char** argv) { velto::run(argc, argv, &velto::platform::make_gtk_shell); }
