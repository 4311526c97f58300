// The font families installed on the machine, for the page's interface-font and
// code-font pickers: one entry per family with the name styles use, its Chinese
// name where the font has one, and whether any face of it is monospaced.
//
// system_font_faces() is the platform part (fontconfig on Linux) and blocks on the
// file system, so callers run it on the blocking pool. fold_font_faces() is plain
// data work. Both are thread-safe; two calls scan independently.
#pragma once

#include <string>
#include <vector>

namespace velto::platform {

// The language of one family name in a font's name table, as far as the choice of
// names needs it.
enum class NameLang {
  English,  // English (United States)
  Chinese,  // Chinese of the mainland, Taiwan, Hong Kong or Singapore (not Macao)
  Other,
};

struct FaceName {
  std::string text;
  NameLang lang = NameLang::Other;
};

// One face of an installed font file, its family names in name-table order.
struct FontFace {
  std::vector<FaceName> families;
  bool mono = false;
};

struct FontFamily {
  std::string name;   // English family name of the family's first face, else its first family name
  std::string local;  // Chinese family name of that face, else `name`
  bool mono = false;  // some face of the family is monospaced
};

// Every face of the installed TrueType and OpenType fonts and collections, in the
// system list's order. Unreadable files are simply not there. Blocking.
std::vector<FontFace> system_font_faces();

// One entry per distinct name, in ascending byte order of the name. Faces without a
// family name, or whose name is empty or starts with "." (hidden system fonts), are
// left out.
std::vector<FontFamily> fold_font_faces(const std::vector<FontFace>& faces);

}  // namespace velto::platform
