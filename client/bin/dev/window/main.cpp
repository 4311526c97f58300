// velto-window-dev: the window shell driven from standard input (its one command,
// `window`), apart from velto-dev so that the driver starts without the window
// toolkit and its web view.
#include "dev_command.hpp"

int main(int argc, char** argv) { return velto::dev::run_driver("velto-window-dev", argc, argv); }
