/*
 * Runs pkill on this process's direct children whose name is exactly "velto-core".
 */
#include "hostcore/registry.hpp"

#include <unistd.h>

#include "util/process.hpp"

namespace velto {

Task<void> kill_core_processes() {
  co_await run_process({.program = "pkill", .args = {"-x", "-P", std::to_string(::getpid()), "velto-core"}});
}

}  // namespace velto
