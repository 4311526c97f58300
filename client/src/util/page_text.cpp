/*
 * Builds texts for the page and turns them and errors into JSON. page_text fills the placeholders
 * for the finished words and also keeps the arguments as serialised JSON, which page_text_json
 * parses back for the page. Errors become arrays of such texts, message first and causes after.
 */
#include "util/page_text.hpp"

#include <utility>

namespace velto {

namespace {

using json = nlohmann::ordered_json;

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Nested texts give their "text", and array parts are joined with ": ", so ["a", "b"] reads "a:
// b".
std::string arg_words(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object()) {
    auto it = v.find("text");
    return it != v.end() && it->is_string() ? it->get<std::string>() : "";
  }
  if (v.is_array()) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ": " : "") + arg_words(v[i]);
    return out;
  }
  if (v.is_null()) return "";
  return v.dump();
}

// Invalid UTF-8 is replaced; the default handler would throw.
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// Walks arrays and objects recursively; member names stay unmasked.
json masked(json v, std::string (*mask)(std::string_view)) {
  if (v.is_string()) return mask(v.get_ref<const std::string&>());
  if (v.is_structured())
    for (auto& item : v) item = masked(std::move(item), mask);
  return v;
}

// The placeholder name at the start of `rest` ("{name}..."), when it is one.
std::string_view placeholder_at(std::string_view rest) {
  if (rest.empty() || rest[0] != '{') return {};
  std::size_t n = 1;
  while (n < rest.size() && name_char(rest[n])) ++n;
  // "{}", an unclosed brace or another character inside means no placeholder, and the text is
  // copied literally.
  if (n == 1 || n == rest.size() || rest[n] != '}') return {};
  return rest.substr(1, n - 1);
}

}  // namespace

PageText page_text(std::string key, std::string_view zh, const json& args) {
  std::string out;
  out.reserve(zh.size());
  for (std::size_t i = 0; i < zh.size();) {
    auto name = placeholder_at(zh.substr(i));
    auto it = name.empty() ? args.end() : args.find(std::string(name));
    if (it != args.end()) {
      out += arg_words(*it);
      // Skips the name and both braces. Inserted words are not scanned again, so braces inside an
      // argument stay as they are.
      i += name.size() + 2;
    } else {
      out += zh[i++];
    }
  }
  return PageText(std::move(out), std::move(key), args.empty() ? "" : dump(args));
}

json page_text_json(const PageText& text) {
  json out = {{"text", text.text}};
  if (text.key.empty()) return out;
  out["key"] = text.key;
  // Parsing without exceptions marks bad input as discarded, which the next line turns into an
  // empty object.
  out["args"] = text.args.empty() ? json::object() : json::parse(text.args, nullptr, false);
  if (out["args"].is_discarded()) out["args"] = json::object();
  return out;
}

namespace {

json parts_after(json first, const Error& e) {
  json parts = json::array({std::move(first)});
  for (const auto& c : e.causes()) parts.push_back(page_text_json(c));
  return parts;
}

}  // namespace

json error_parts(const Error& e) { return parts_after(page_text_json(e.coded_part()), e); }

json error_i18n(const Error& e, std::string (*mask)(std::string_view)) {
  bool keyed = !e.message_text().key.empty();
  for (const auto& c : e.causes()) keyed = keyed || !c.key.empty();
  if (!keyed) return nullptr;
  return masked(parts_after(page_text_json(e.message_text()), e), mask);
}

}  // namespace velto
