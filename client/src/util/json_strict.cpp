#include "util/json_strict.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace velto {

Result<nlohmann::json> parse_json_unique_keys(std::string_view text) {
  using json = nlohmann::json;
  std::vector<std::vector<std::string>> open_objects;
  std::string duplicate;
  auto cb = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case json::parse_event_t::key: {
        auto& seen = open_objects.back();
        const auto& key = parsed.get_ref<const std::string&>();
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
          if (duplicate.empty()) duplicate = key;
        } else {
          seen.push_back(key);
        }
        break;
      }
      default:
        break;
    }
    return true;
  };
  json j = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (j.is_discarded()) return fail("不是有效的 JSON", ErrorKind::Parse);
  if (!duplicate.empty()) return fail("键 " + duplicate + " 出现了两次", ErrorKind::Parse);
  return j;
}

std::optional<std::uint64_t> json_unsigned(const nlohmann::json& v, std::uint64_t max) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) return std::nullopt;
  return v.get<std::uint64_t>();
}

std::optional<std::int64_t> json_signed(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  } else if (!v.is_number_integer()) {
    return std::nullopt;
  }
  return v.get<std::int64_t>();
}

}  // namespace velto
