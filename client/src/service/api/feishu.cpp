/*
 * Shows one authorization window at a time and relays the page's requests to the service.
 * feishu_scan_command checks the addresses and has open_scan_window run on the main thread; the
 * window's handlers share one ScanWindow, and check_redirect turns the first sighting of the
 * redirect into an event and a close. A process-wide counter tells a window whether it is still
 * the newest, which decides whether its late close or its cancel report may still act.
 * feishu_api_command is separate from the window: it checks path and method, gets the session and
 * passes the request on.
 */
#include "service/api/feishu.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "app/app_state.hpp"
#include "platform/computer_name.hpp"
#include "platform/host_facts.hpp"
#include "platform/main_thread.hpp"
#include "service/api/core.hpp"
#include "util/clock.hpp"
#include "util/http.hpp"
#include "util/page_text.hpp"
#include "util/process.hpp"
#include "util/settings.hpp"
#include "util/text.hpp"

namespace velto {

namespace {

// Windows are closed by this label alone, and successive windows share it, so the label cannot
// tell an old window from its successor; the generation does that.
constexpr std::string_view kScanWindow = "feishu-bind";
constexpr std::string_view kApiRoot = "/api/feishu";
constexpr std::size_t kComputerNameChars = 40;
constexpr auto kComputerNameDeadline = std::chrono::seconds(3);

// Raised by one for every authorization window; a window's generation is its value.
struct ScanWindowCounter {
  std::atomic<std::uint64_t> value{0};
};

std::atomic<std::uint64_t>& scan_counter() { return process_wide<ScanWindowCounter>().value; }

// Shared by the handlers of one authorization window.
struct ScanWindow {
  // The redirect and the generation are set before the handlers are made and stay fixed
  // afterwards; only `reported` changes.
  std::string redirect;
  std::uint64_t generation = 0;
  std::atomic<bool> reported{false};
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

Task<void> close_scan_window(App& app, std::uint64_t generation) {
  // The generation is compared inside the posted step, not before posting, because a new window
  // may open in between. If window 4 saw the redirect and window 5 has opened since, 4 no longer
  // matches and window 5 stays open.
  app.host.post([&app, generation] {
    if (scan_counter().load() == generation) app.host.close_window(kScanWindow);
  });
  co_return;
}

// The redirect check of one address; true when the address is the redirect (the
// navigation is then cancelled). The first sighting reports it and closes the window.
bool check_redirect(App& app, ScanWindow& window, std::string_view address) {
  auto report = read_redirect(address, window.redirect);
  if (!report) return false;
  // exchange() returns the old value, so only the first caller gets false and goes on to report.
  // Later sightings, such as a load after a navigation, still return true so that the navigation
  // is cancelled, but send nothing.
  if (window.reported.exchange(true)) return true;
  app.host.emit("feishu-scan", json{{"code", optional_text(report->code)},
                                    {"state", optional_text(report->state)},
                                    {"error", optional_text(report->error)}});
  // This runs inside a handler of the very window to be closed, so the close goes through a task
  // and a posted step instead of a direct call.
  spawn_task("feishu_scan_close", close_scan_window(app, window.generation));
  return true;
}

// Main thread: replaces any authorization window by a new one.
Status open_scan_window(App& app, std::string url, std::string redirect, std::string title) {
  // Each handler holds its own share, so the record lives as long as any handler of its window
  // does.
  auto window = std::make_shared<ScanWindow>();
  window->redirect = std::move(redirect);
  // The new generation is taken before the old window goes, so that the old one's
  // destruction finds itself replaced and stays silent.
  window->generation = ++scan_counter();
  app.host.close_window(kScanWindow);
  platform::OutsidePage page{.label = std::string(kScanWindow),
                             .url = std::move(url),
                             .title = std::move(title),
                             .size = {480, 680},
                             .min_size = {380, 520},
                             .parent = "main"};
  // Only the navigation handler can refuse an address. The load handler drops the result and
  // serves just to report a redirect that first shows up as a load.
  platform::OutsidePageHandlers handlers{
      .navigation = [&app, window](std::string_view address) { return check_redirect(app, *window, address); },
      .load = [&app, window](std::string_view address) { check_redirect(app, *window, address); },
      .destroyed =
          [&app, window] {
            // Both tests are needed: the first keeps quiet after a reported redirect, the second
            // after a replacement by a newer window.
            if (!window->reported.load() && scan_counter().load() == window->generation)
              app.host.emit("feishu-scan", json{{"cancel", true}});
          },
  };
  return app.host.open_outside_page(page, std::move(handlers));
}

Task<std::string> computer_name() {
  // A COMPUTERNAME of blanks counts as unset and falls through to the system's own name.
  if (const char* env = std::getenv("COMPUTERNAME")) {
    auto name = utf8_lossy(env);
    if (auto trimmed = trim_space(name); !trimmed.empty()) co_return std::string(trimmed);
  }
  if (!platform::mac_fact_tools()) co_return clean_computer_name(co_await on_blocking(platform::native_computer_name));
  auto out = co_await with_timeout(run_process(ProcessSpec{.program = "scutil", .args = {"--get", "ComputerName"}}),
                                   kComputerNameDeadline);
  // Three separate failures end here: the deadline passed, the tool could not be run, or it ended
  // with an error status. Each gives an empty name and not an error.
  if (!out || !*out || !(*out)->status.success()) co_return std::string();
  co_return clean_computer_name((*out)->out);
}

}  // namespace

std::string feishu_domain() { return build_setting("VELTO_TEST_FEISHU_DOMAIN", VELTO_FEISHU_DOMAIN); }

bool feishu_page_allowed(std::string_view url, std::string_view domain) {
  // Needed because every text ends with the empty text, so the suffix test below would say nothing
  // about the host.
  if (domain.empty()) return false;
  auto host = web_address_host(url, "https");
  if (!host) return false;
  auto h = ascii_lower(*host), d = ascii_lower(domain);
  // The character before the suffix must be a dot. For the domain example.com, login.example.com
  // has one at index 17 - 11 - 1 = 5 and passes, while myexample.com has a "y" at index 1 and
  // fails. The size test comes first to keep that index in range.
  return h == d || (h.size() > d.size() && h.ends_with(d) && h[h.size() - d.size() - 1] == '.');
}

bool feishu_path_allowed(std::string_view path) {
  if (path == kApiRoot) return true;
  // The slash is part of the prefix, so a longer name such as /api/feishus is refused.
  if (!path.starts_with(std::string(kApiRoot) + "/")) return false;
  // Dot, percent sign and "#" are not in the set, so neither "..", an encoded character nor a
  // fragment can lead the request to another path.
  for (char c : path) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("/_-?=&").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // The repair has to wait for the whole text, because one character may be spread over several
  // escapes: %E4%BD%A0 is a single character of three bytes.
  return utf8_lossy(out);
}

std::optional<RedirectReport> read_redirect(std::string_view address, std::string_view redirect) {
  if (!address.starts_with(redirect)) return std::nullopt;
  auto rest = address.substr(redirect.size());
  // A longer address that merely starts the same, such as one ending in callback2 where the
  // redirect ends in callback, is not the redirect.
  if (!rest.empty() && rest.front() != '?' && rest.front() != '#') return std::nullopt;
  std::string_view query;
  // The query ends at the "#": in "?code=a#top" the "#" is at 7, so 6 characters from index 1 give
  // "code=a". If the rest starts with "#" the query stays empty, and a report with no values is
  // still returned.
  if (rest.starts_with('?'))
    query = rest.substr(1, rest.find('#') == std::string_view::npos ? rest.npos : rest.find('#') - 1);
  RedirectReport report;
  while (!query.empty()) {
    // Pairs are split before they are decoded, so an escaped "&" stays inside its value:
    // "code=a%26b" gives the code "a&b".
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    auto key = form_decode(piece.substr(0, eq));
    // A key without "=" counts as present with an empty value, which differs from a missing key.
    auto value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    if (key == "code") report.code = std::move(value);
    if (key == "state") report.state = std::move(value);
    if (key == "error") report.error = std::move(value);
  }
  return report;
}

std::string clean_computer_name(std::string_view tool_output) {
  // Repair comes before the cut so that the limit counts characters of valid text.
  auto name = utf8_lossy(tool_output);
  return take_chars(trim_space(name), kComputerNameChars);
}

Task<Result<json>> feishu_host_command(App&, const CommandArgs&) { co_return json(co_await computer_name()); }

Task<Result<json>> feishu_scan_command(App& app, const CommandArgs& args) {
  auto url = args.text("url"), redirect = args.text("redirect"), title = args.text("title");
  if (!feishu_page_allowed(url, feishu_domain()) || !redirect.starts_with("https://"))
    co_return fail(page_text("be.feishu.bad_address", "授权地址不正确"));
  auto opened = co_await platform::ask_main_thread(
      app.host, [&app, url, redirect, title] { return open_scan_window(app, url, redirect, title); });
  if (!opened)
    co_return fail(
        page_text("be.feishu.open_failed", "打开飞书授权页失败：{error}", {{"error", error_parts(opened.error())}}));
  co_return json(nullptr);
}

// Closing this way does not raise the counter, so a window that has reported nothing still sends
// its cancel event when it is destroyed.
Task<Result<json>> feishu_scan_close_command(App& app, const CommandArgs&) {
  co_await platform::ask_main_thread(app.host, [&app] {
    app.host.close_window(kScanWindow);
    return true;
  });
  co_return json(nullptr);
}

Task<Result<json>> feishu_api_command(App& app, const CommandArgs& args) {
  auto path = args.text("path"), method = args.text("method");
  // Path and method are judged before the session is asked for, so a refused call sends nothing.
  // The method must match in upper case: "get" is refused.
  if (!feishu_path_allowed(path)) co_return fail(page_text("be.feishu.bad_path", "不支持的接口"));
  if (method != "GET" && method != "PUT" && method != "POST" && method != "DELETE")
    co_return fail(page_text("be.feishu.bad_method", "不支持的请求方式"));
  auto session = co_await api_session(app.state.session);
  if (!session) co_return fail(std::move(session.error()));
  std::optional<nlohmann::ordered_json> body;
  if (auto given = args.opt_value("body")) body = std::move(*given);
  auto reply = co_await api_call(**session, std::move(method), std::move(path), std::move(body));
  if (!reply) co_return fail(std::move(reply.error()));
  co_return json(*reply);
}

}  // namespace velto
