/*
 * Reads the service's notices into records, hands notices and tips to the page as JSON, and opens
 * a link in the browser once it has passed a check. The typed fetch runs the request core and then
 * read_announcements, which stops at the first bad item, so a caller gets the whole list or an
 * error. The two display commands take the session from the application's slot and turn a failure
 * into an empty list or null, while the link command reports its failures.
 */
#include "service/api/announcements.hpp"

#include "app/app_state.hpp"
#include "util/files.hpp"
#include "util/http.hpp"
#include "util/json_strict.hpp"
#include "util/page_text.hpp"
#include "util/text.hpp"

namespace velto {

using Value = nlohmann::json;

namespace {

Error invalid(std::string_view expected) {
  return Error("invalid type: expected " + std::string(expected), ErrorKind::Parse);
}

Result<Announcement> read_one(const Value& v) {
  if (!v.is_object()) return fail(invalid("struct Announcement"));
  Announcement a;
  for (const auto& [key, value] : v.items()) {
    auto text = [&](std::string& out) -> Status {
      if (!value.is_string()) return fail(invalid("a string"));
      out = value.get<std::string>();
      return {};
    };
    // Each branch leaves its outcome here, so one check after the chain ends the read at the first
    // value of a wrong type. A null title, for one, is refused; only an absent key keeps its
    // default.
    Status st;
    if (key == "id") {
      auto n = json_signed(value);
      if (!n)
        st = fail(invalid("i64"));
      else
        a.id = *n;
    } else if (key == "title") {
      st = text(a.title);
    } else if (key == "level") {
      st = text(a.level);
    } else if (key == "body") {
      st = text(a.body);
    } else if (key == "audience") {
      st = text(a.audience);
    } else if (key == "personal") {
      if (!value.is_boolean())
        st = fail(invalid("a boolean"));
      else
        a.personal = value.get<bool>();
    }
    if (!st) return fail(std::move(st.error()));
  }
  return a;
}

}  // namespace

Result<std::vector<Announcement>> read_announcements(std::string_view body) {
  auto parsed = parse_json_unique_keys(body);
  if (!parsed) return fail(std::move(parsed.error()));
  // Points into `parsed`, either at the whole value or at its "announcements" member, so `parsed`
  // must outlive the loop below. The pointer also tells the type error which of the two was not an
  // array.
  const Value* list = &*parsed;
  if (parsed->is_object()) {
    auto it = parsed->find("announcements");
    if (it == parsed->end()) return fail("missing field `announcements`", ErrorKind::Parse);
    list = &*it;
  }
  if (!list->is_array()) return fail(invalid(list == &*parsed ? "struct R" : "a sequence"));
  std::vector<Announcement> out;
  for (const auto& item : *list) {
    auto a = read_one(item);
    if (!a) return fail(std::move(a.error()));
    out.push_back(std::move(*a));
  }
  return out;
}

Task<Result<std::vector<Announcement>>> fetch_announcements(ApiSession& session) {
  co_return co_await api_typed<std::vector<Announcement>>(session, ApiRequest{.path = "/api/announcements"},
                                                          read_announcements);
}

bool is_safe_link(std::string_view url) {
  if (url.size() < 9 || url.size() > 2000) return false;
  // Replacing malformed bytes changes the text, so a difference here means the link was not valid
  // UTF-8.
  if (utf8_lossy(url) != url || has_space_or_control(url)) return false;
  return web_address_host(url, "https").has_value();
}

Task<Result<json>> client_announcements_command(App& app, const CommandArgs&) {
  json out = json::array();
  auto session = co_await api_session(app.state.session);
  if (!session) co_return out;
  auto list = co_await fetch_announcements(**session);
  if (!list) co_return out;
  for (const auto& a : *list) {
    // A notice that came without an audience reads as "client" and is therefore shown; one marked
    // "vm" is left out.
    if (a.audience != "client") continue;
    out.push_back(json{{"title", a.title},
                       {"body", a.body},
                       {"level", a.level},
                       {"audience", a.audience},
                       {"id", a.id},
                       {"personal", a.personal}});
  }
  co_return out;
}

Task<Result<json>> client_tips_command(App& app, const CommandArgs&) {
  auto session = co_await api_session(app.state.session);
  if (!session) co_return json(nullptr);
  auto reply = co_await api_call(**session, ApiRequest{.path = "/api/tips"});
  if (!reply || !reply->is_object()) co_return json(nullptr);
  auto it = reply->find("tips");
  if (it == reply->end()) co_return json(nullptr);
  co_return json(*it);
}

Task<Result<json>> open_link_command(App&, const CommandArgs& args) {
  auto url = args.text("url");
  if (!is_safe_link(url)) co_return fail(page_text("be.api.https_only", "只能打开 https 链接"));
  if (auto opened = open_path(url); !opened) co_return fail(std::move(opened.error()));
  co_return json(nullptr);
}

}  // namespace velto
