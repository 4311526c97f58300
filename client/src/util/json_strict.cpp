/*
 * Turns outside JSON text into values and then into checked C++ fields, reporting problems through
 * return values. Both parsers first run the depth scan over the raw text, so nesting is bounded
 * before a value is built. The strict parser then feeds the library's parse events through a
 * wrapper that tracks the keys of the open objects while the library's builder fills the value.
 * JsonFields works on a finished value: its readers share one failure slot, the first failure
 * turns later reads into no-ops, and status() hands the outcome over at the end.
 */
#include "util/json_strict.hpp"

#include <string>
#include <unordered_set>
#include <vector>

#include "util/page_text.hpp"

namespace velto {

bool json_depth_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and brackets behind it stay text.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With max_depth 2, "[[],[]]" passes because depth peaks at 2, while the third bracket of
      // "[[[" makes it 3 and fails.
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Either closing bracket lowers the count; mismatched pairs are left to the parser. A stray
      // closer at depth 0 is ignored, as the unsigned counter would otherwise wrap.
      --depth;
    }
  }
  return true;
}

namespace {

using json = nlohmann::json;

// Builds the value as the library's own reader does and notes the first key given
// twice in one object. Each key is looked up in a hash set of its object's keys, so
// the whole read stays linear (the library's callback reader is not: it rescans the
// enclosing array after every object).
class UniqueKeysReader {
 public:
  explicit UniqueKeysReader(json& out) : dom_(out, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    // Arrays push no set, since a key belongs to the innermost open object: {"a":[{"a":1}]} holds
    // no duplicate.
    open_objects_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(json::string_t& k) {
    // Reading goes on after a repeat, so a syntax error further along is reported instead of the
    // duplicate.
    if (!open_objects_.back().insert(k).second && duplicate_.empty()) duplicate_ = k;
    return dom_.key(k);
  }
  bool end_object() {
    open_objects_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  bool parse_error(std::size_t at, const std::string& token, const nlohmann::detail::exception& e) {
    // With exceptions off the builder returns false here, which makes sax_parse fail rather than
    // throw.
    return dom_.parse_error(at, token, e);
  }

  const std::string& duplicate() const { return duplicate_; }

 private:
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::vector<std::unordered_set<std::string>> open_objects_;
  std::string duplicate_;
};

}  // namespace

Result<nlohmann::json> parse_json_unique_keys(std::string_view text) {
  if (!json_depth_within(text))
    return fail(page_text("be.json.deep", "JSON 嵌套超过 {n} 层", {{"n", kMaxJsonDepth}}), ErrorKind::Parse);
  json j;
  UniqueKeysReader reader(j);
  if (!json::sax_parse(text.begin(), text.end(), &reader))
    return fail(page_text("be.json.invalid", "不是有效的 JSON"), ErrorKind::Parse);
  if (!reader.duplicate().empty())
    return fail(page_text("be.json.duplicate", "键 {key} 出现了两次", {{"key", reader.duplicate()}}), ErrorKind::Parse);
  return j;
}

nlohmann::json parse_json_lenient(std::string_view text) {
  if (!json_depth_within(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, false);
}

std::optional<std::uint64_t> json_unsigned(const nlohmann::json& v, std::uint64_t max) {
  // The parser stores -1 as signed and 1.0 as a float, so both are refused before get() could
  // convert them.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) return std::nullopt;
  return v.get<std::uint64_t>();
}

std::optional<std::int64_t> json_signed(const nlohmann::json& v) {
  // Unsigned is tested first because is_number_integer() is also true for it; 9223372036854775808
  // would otherwise turn negative in the conversion.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  } else if (!v.is_number_integer()) {
    return std::nullopt;
  }
  return v.get<std::int64_t>();
}

// Only a reference is kept, so the JSON value must outlive the reader.
JsonFields::JsonFields(const nlohmann::json& object) : object_(object) {
  if (!object.is_object()) failed_ = Error("invalid type: expected an object", ErrorKind::Parse);
}

const nlohmann::json* JsonFields::member(std::string_view key, Presence p) {
  if (failed_) return nullptr;
  auto it = object_.find(key);
  if (it != object_.end()) return &*it;
  if (p == Required) failed_ = Error("missing field `" + std::string(key) + "`", ErrorKind::Parse);
  return nullptr;
}

// Reached only after member() returned a value, hence with no failure kept yet, so it cannot
// overwrite an earlier one.
void JsonFields::wrong_type(std::string_view key, std::string_view expected) {
  failed_ = Error("invalid type of `" + std::string(key) + "`: expected " + std::string(expected), ErrorKind::Parse);
}

// The target is written only once the type matches, but fields read before a failure keep their
// new values; use the record only after status() succeeds.
JsonFields& JsonFields::text(std::string_view key, std::string& out, Presence p) {
  if (const auto* v = member(key, p)) {
    if (v->is_string())
      out = v->get<std::string>();
    else
      wrong_type(key, "a string");
  }
  return *this;
}

JsonFields& JsonFields::flag(std::string_view key, bool& out, Presence p) {
  if (const auto* v = member(key, p)) {
    if (v->is_boolean())
      out = v->get<bool>();
    else
      wrong_type(key, "a boolean");
  }
  return *this;
}

JsonFields& JsonFields::u32(std::string_view key, std::uint32_t& out, Presence p) {
  if (const auto* v = member(key, p)) {
    // The range check comes before the cast, so 4294967296 is a type failure and not a silent 0.
    if (auto n = json_unsigned(*v, std::numeric_limits<std::uint32_t>::max()))
      out = std::uint32_t(*n);
    else
      wrong_type(key, "an unsigned 32-bit integer");
  }
  return *this;
}

JsonFields& JsonFields::u64(std::string_view key, std::uint64_t& out, Presence p) {
  if (const auto* v = member(key, p)) {
    if (auto n = json_unsigned(*v))
      out = *n;
    else
      wrong_type(key, "an unsigned 64-bit integer");
  }
  return *this;
}

JsonFields& JsonFields::i64(std::string_view key, std::int64_t& out, Presence p) {
  if (const auto* v = member(key, p)) {
    if (auto n = json_signed(*v))
      out = *n;
    else
      wrong_type(key, "a signed 64-bit integer");
  }
  return *this;
}

Status JsonFields::status() const {
  if (failed_) return fail(*failed_);
  return {};
}

}  // namespace velto
