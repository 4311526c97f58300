// The service's notices: GET /api/announcements through the request core, read
// into Announcement records. The page's announcement list and the exit notice that a
// VM start hands to the agent both come from here.
//
// The reader is strict about types (a key given twice, or a value of the wrong type,
// rejects the reply) and lenient about presence (a missing key takes its default,
// unknown keys are skipped). Pure reader, thread-safe; the fetch is one request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/core.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace velto {

struct Announcement {
  std::int64_t id = 0;
  std::string title;
  std::string level;  // e.g. "warning"
  std::string body;
  std::string audience = "client";  // e.g. "vm"
  bool personal = false;
  bool operator==(const Announcement&) const = default;
};

// The reply: an object whose "announcements" holds the list, or the list itself.
Result<std::vector<Announcement>> read_announcements(std::string_view body);

Task<Result<std::vector<Announcement>>> fetch_announcements(ApiSession& session);

}  // namespace velto
