/*
 * Folds a list of font faces into one entry per family name, with an ordered map that both merges
 * the duplicates and sorts the result.
 */
#include "platform/fonts.hpp"

#include <algorithm>
#include <map>

namespace velto::platform {

namespace {

const std::string* first_name_in(const FontFace& face, NameLang lang) {
  auto it = std::ranges::find(face.families, lang, &FaceName::lang);
  return it == face.families.end() ? nullptr : &it->text;
}

}  // namespace

std::vector<FontFamily> fold_font_faces(const std::vector<FontFace>& faces) {
  std::map<std::string, FontFamily> table;  // std::string orders by unsigned byte value
  for (const auto& face : faces) {
    if (face.families.empty()) continue;
    const std::string* name = first_name_in(face, NameLang::English);
    if (!name) name = &face.families.front().text;
    if (name->empty() || name->front() == '.') continue;
    auto [entry, added] = table.try_emplace(*name);
    // Only the first face of a name chooses `local`, so the order of the faces matters there; a
    // later face can only turn `mono` on, never off again.
    if (added) {
      const std::string* local = first_name_in(face, NameLang::Chinese);
      entry->second = FontFamily{*name, local ? *local : *name, false};
    }
    entry->second.mono = entry->second.mono || face.mono;
  }
  std::vector<FontFamily> out;
  out.reserve(table.size());
  for (auto& [_, family] : table) out.push_back(std::move(family));
  return out;
}

}  // namespace velto::platform
