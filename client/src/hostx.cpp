/*
 * Empty bodies: calls return at once with no effect.
 */
#include "hostx.hpp"

namespace velto {

void start_hostx_link(App&, std::string_view) {}

void write_vms_txt() {}

void ensure_host_commands() {}

}  // namespace velto
