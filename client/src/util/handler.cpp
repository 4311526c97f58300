/*
 * Gives a handler typed reads of its call's arguments: each getter names the type it expects, and
 * lookup compares that with the command's row before reading the JSON. Required getters
 * dereference the result unchecked, so they rely on values checked before construction.
 */
#include "util/handler.hpp"

#include <stdexcept>

namespace velto {

// Only the values are owned; command and spec are views whose storage must outlive this object.
CommandArgs::CommandArgs(std::string_view command, std::span<const ArgSpec> spec, json values)
    : command_(command), spec_(spec), values_(std::move(values)) {}

const json* CommandArgs::lookup(std::string_view key, ArgType type) const {
  for (const auto& a : spec_) {
    if (a.key != key) continue;
    // Ends in the throw below, so reading a Text key through opt_text fails even when its value is
    // present.
    if (a.type != type) break;
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &*it;
  }
  throw std::logic_error("command " + std::string(command_) + " has no argument `" + std::string(key) +
                         "` of the asked type");
}

std::string CommandArgs::text(std::string_view key) const { return lookup(key, ArgType::Text)->get<std::string>(); }

std::optional<std::string> CommandArgs::opt_text(std::string_view key) const {
  const auto* v = lookup(key, ArgType::OptText);
  // A stored JSON null would count as present and make get throw, so an absent optional must be
  // left out of the values.
  return v ? std::optional(v->get<std::string>()) : std::nullopt;
}

bool CommandArgs::flag(std::string_view key) const { return lookup(key, ArgType::Bool)->get<bool>(); }

std::optional<bool> CommandArgs::opt_flag(std::string_view key) const {
  const auto* v = lookup(key, ArgType::OptBool);
  return v ? std::optional(v->get<bool>()) : std::nullopt;
}

std::uint32_t CommandArgs::u32(std::string_view key) const { return lookup(key, ArgType::U32)->get<std::uint32_t>(); }

std::optional<std::uint32_t> CommandArgs::opt_u32(std::string_view key) const {
  const auto* v = lookup(key, ArgType::OptU32);
  return v ? std::optional(v->get<std::uint32_t>()) : std::nullopt;
}

std::uint16_t CommandArgs::u16(std::string_view key) const { return lookup(key, ArgType::U16)->get<std::uint16_t>(); }

std::optional<std::uint64_t> CommandArgs::opt_count(std::string_view key) const {
  const auto* v = lookup(key, ArgType::OptCount);
  return v ? std::optional(v->get<std::uint64_t>()) : std::nullopt;
}

// The reference points into values_ and is valid only as long as this object.
const json& CommandArgs::value(std::string_view key) const { return *lookup(key, ArgType::Json); }

std::optional<json> CommandArgs::opt_value(std::string_view key) const {
  const auto* v = lookup(key, ArgType::OptJson);
  return v ? std::optional(*v) : std::nullopt;
}

std::vector<std::pair<std::string, std::string>> CommandArgs::pairs(std::string_view key) const {
  std::vector<std::pair<std::string, std::string>> out;
  // Order and duplicates are kept: [["a","1"],["a","2"]] gives two pairs, an empty array none.
  for (const auto& e : *lookup(key, ArgType::Pairs)) out.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
  return out;
}

}  // namespace velto
