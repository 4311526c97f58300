// Feishu binding: the four commands the page's binding views and relay use.
//
// The service does all talking to Feishu. The client only shows Feishu's
// authorization page in a window of its own ("feishu-bind", an outside page: no
// bridge there) and watches it for the redirect back to the service; the redirect is
// never loaded. What the redirect carried goes to the page as one "feishu-scan"
// event, and the window closes. A window closed before any redirect reports
// {"cancel": true}; a window replaced by a newer one reports nothing, so each window
// reports at most once. The page's calls to the service's Feishu endpoints pass
// through feishu_api, which lets only those paths and four methods through the
// request core.
//
// The address rule judges the parsed address: https, and a host that is the Feishu
// domain (a build setting) or one of its subdomains.
//
// The pure functions are thread-safe. The window's handlers run on the shell's main
// thread; the once flag is an atomic swap, the window counter a process-wide atomic.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/handler.hpp"

namespace velto {

// The Feishu domain of this build (tests: VELTO_TEST_FEISHU_DOMAIN).
std::string feishu_domain();

// True for an https address, without user information, whose host is `domain` or
// ends in "." followed by it (letter case aside).
bool feishu_page_allowed(std::string_view url, std::string_view domain);

// "/api/feishu", or "/api/feishu/" followed by ASCII letters, digits and "/_-?=&".
bool feishu_path_allowed(std::string_view path);

// Form-URL-encoded text decoded: "+" is a blank, "%XX" a byte (a broken escape
// stays as written), invalid UTF-8 replaced.
std::string form_decode(std::string_view text);

// What the redirect carried: each of the three keys, or none when it was missing.
struct RedirectReport {
  std::optional<std::string> code, state, error;
  bool operator==(const RedirectReport&) const = default;
};

// None when `address` is not the redirect (it equals it, or continues it with "?"
// or "#"); otherwise the pairs of its query part (a later key replaces an earlier one).
std::optional<RedirectReport> read_redirect(std::string_view address, std::string_view redirect);

// The computer name as the Mac's tool prints it: repaired UTF-8, trimmed, at most
// 40 characters.
std::string clean_computer_name(std::string_view tool_output);

// The IPC commands, bound to their rows in commands.cpp.
Task<Result<json>> feishu_host_command(App& app, const CommandArgs& args);
Task<Result<json>> feishu_scan_command(App& app, const CommandArgs& args);
Task<Result<json>> feishu_scan_close_command(App& app, const CommandArgs& args);
Task<Result<json>> feishu_api_command(App& app, const CommandArgs& args);

}  // namespace velto
