/*
 * Turns the reply of the announcements request into records. fetch_announcements passes
 * read_announcements to the request core as its parser; that function finds the list and hands
 * each element to read_one. The first error ends the read, so a caller gets the complete list or
 * an error, never part of a list.
 */
#include "api/announcements.hpp"

#include "util/json_strict.hpp"

namespace velto {

using nlohmann::json;

namespace {

Error invalid(std::string_view expected) {
  return Error("invalid type: expected " + std::string(expected), ErrorKind::Parse);
}

Result<Announcement> read_one(const json& v) {
  if (!v.is_object()) return fail(invalid("struct Announcement"));
  Announcement a;
  for (const auto& [key, value] : v.items()) {
    auto text = [&](std::string& out) -> Status {
      if (!value.is_string()) return fail(invalid("a string"));
      out = value.get<std::string>();
      return {};
    };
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
    // An unknown key matches no branch above, so st keeps its success value and the loop goes on.
    if (!st) return fail(std::move(st.error()));
  }
  return a;
}

}  // namespace

Result<std::vector<Announcement>> read_announcements(std::string_view body) {
  auto parsed = parse_json_unique_keys(body);
  if (!parsed) return fail(std::move(parsed.error()));
  // Points into parsed without a copy, so parsed has to outlive the loop below.
  const json* list = &*parsed;
  if (parsed->is_object()) {
    auto it = parsed->find("announcements");
    if (it == parsed->end()) return fail("missing field `announcements`", ErrorKind::Parse);
    list = &*it;
  }
  // The pointer tells which shape was read: a bare 5 fails with "struct R", while
  // {"announcements": 5} fails with "a sequence".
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

}  // namespace velto
