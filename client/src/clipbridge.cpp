#include "clipbridge.hpp"

namespace velto {

void clip_watch(App&) {}

}  // namespace velto
