// velto-dev: drives the backend without a window, for development and tests. It links
// no window toolkit; the window shell has a program of its own, velto-window-dev.
#include "dev_command.hpp"

int main(int argc, char** argv) { return velto::dev::run_driver("velto-dev", argc, argv); }
