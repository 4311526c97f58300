// What every payload the config-code reader accepts must be, for the fuzz targets:
// version 1, a positive number, 1 to 16 usable bases without a trailing "/" and at
// most 32 sources.
#pragma once

#include "service/bootstrap.hpp"

namespace velto {

inline bool payload_is_clean(const Payload& p) {
  if (p.v != 1 || p.seq < 1 || p.api.empty() || p.api.size() > 16 || p.src.size() > 32) return false;
  for (const auto& base : p.api)
    if (!is_https_base(base) || base.ends_with('/')) return false;
  return true;
}

}  // namespace velto
