// The service's notices: GET /api/announcements through the request core, read
// into Announcement records. The page's announcement list and the exit notice that a
// VM start hands to the agent both come from here. Also the page's other texts from
// the service (the feature-tip overrides) and the one way a link from any of them is
// opened in the browser.
//
// The reader is strict about types (a key given twice, or a value of the wrong type,
// rejects the reply) and lenient about presence (a missing key takes its default,
// unknown keys are skipped). Pure reader, thread-safe; the fetch is one request.
// The two display commands never fail: without the service the page shows nothing new.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/api/core.hpp"
#include "util/handler.hpp"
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

// A link the browser may be given: 9 to 2,000 bytes of valid UTF-8 without white
// space or control characters, beginning with exactly "https://" and parsing to an
// address with a host and no user information.
bool is_safe_link(std::string_view url);

// The IPC commands, bound to their rows in commands.cpp.
Task<Result<json>> client_announcements_command(App& app, const CommandArgs& args);
Task<Result<json>> client_tips_command(App& app, const CommandArgs& args);
Task<Result<json>> open_link_command(App& app, const CommandArgs& args);

}  // namespace velto
