// velto-client: the desktop client. run() never returns; the event loop's end ends
// the process.
#include "lib/run.hpp"
#include "platform/linux/gtk/shell.hpp"

int main(int argc, char** argv) { velto::run(argc, argv, &velto::platform::make_gtk_shell); }
