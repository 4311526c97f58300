/*
 * An empty body: no task is started.
 */
#include "lantunnel.hpp"

namespace velto {

void ensure_lan_tunnel(App&, std::string_view) {}

}  // namespace velto
