// The system font list from fontconfig: its configured font folders (the system's
// and, when HOME is set, the user's), read through fontconfig's cache.
#include <fontconfig/fontconfig.h>

#include <array>
#include <memory>
#include <string_view>

#include "platform/fonts.hpp"

namespace velto::platform {

namespace {

// fontconfig names the language of a family name by a tag derived from the name
// table's language ID; the Macao tag "zh-mo" is deliberately not Chinese here.
NameLang lang_of(std::string_view tag) {
  if (tag == "en") return NameLang::English;
  constexpr std::array<std::string_view, 4> kChinese{"zh-cn", "zh-tw", "zh-hk", "zh-sg"};
  for (auto zh : kChinese)
    if (tag == zh) return NameLang::Chinese;
  return NameLang::Other;
}

bool is_truetype_or_opentype(FcPattern* font) {
  FcChar8* format = nullptr;
  if (FcPatternGetString(font, FC_FONTFORMAT, 0, &format) != FcResultMatch) return false;
  std::string_view f(reinterpret_cast<const char*>(format));
  return f == "TrueType" || f == "CFF";
}

FontFace face_of(FcPattern* font) {
  FontFace face;
  FcChar8* family = nullptr;
  for (int i = 0; FcPatternGetString(font, FC_FAMILY, i, &family) == FcResultMatch; ++i) {
    FcChar8* lang = nullptr;
    bool has_lang = FcPatternGetString(font, FC_FAMILYLANG, i, &lang) == FcResultMatch;
    face.families.push_back({reinterpret_cast<const char*>(family),
                             has_lang ? lang_of(reinterpret_cast<const char*>(lang)) : NameLang::Other});
  }
  int spacing = FC_PROPORTIONAL;
  // Dual-width fonts (CJK monospace) count as monospaced, like character-cell ones.
  face.mono = FcPatternGetInteger(font, FC_SPACING, 0, &spacing) == FcResultMatch && spacing >= FC_DUAL;
  return face;
}

}  // namespace

std::vector<FontFace> system_font_faces() {
  FcInitBringUptoDate();  // picks up fonts installed since the last scan
  std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> all(FcPatternCreate(), FcPatternDestroy);
  std::unique_ptr<FcObjectSet, decltype(&FcObjectSetDestroy)> keys(
      FcObjectSetBuild(FC_FAMILY, FC_FAMILYLANG, FC_SPACING, FC_FONTFORMAT, FC_FILE, FC_INDEX, nullptr),
      FcObjectSetDestroy);
  std::vector<FontFace> faces;
  if (!all || !keys) return faces;
  std::unique_ptr<FcFontSet, decltype(&FcFontSetDestroy)> set(FcFontList(nullptr, all.get(), keys.get()),
                                                              FcFontSetDestroy);
  if (!set) return faces;
  faces.reserve(static_cast<std::size_t>(set->nfont));
  for (int i = 0; i < set->nfont; ++i)
    if (is_truetype_or_opentype(set->fonts[i])) faces.push_back(face_of(set->fonts[i]));
  return faces;
}

}  // namespace velto::platform
