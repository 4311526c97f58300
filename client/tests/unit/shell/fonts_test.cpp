// Folding font faces into the family list of the font pickers, and the real
// fontconfig listing underneath.
#include "shell/lib/fonts.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/fonts.hpp"

namespace velto::platform {
namespace {

using enum NameLang;

// Shortens the cases below: one face with its names, not monospaced unless stated.
FontFace face(std::vector<FaceName> names, bool mono = false) { return FontFace{std::move(names), mono}; }

// Three faces of one family become one entry, and a single monospaced face is enough to mark the
// whole family.
TEST(FontFold, OneEntryPerFamilyMonoFromAnyFace) {
  auto got = fold_font_faces({
      face({{"Code Sans", English}}),
      face({{"Code Sans", English}}, /*mono=*/true),  // only the bold face is monospaced
      face({{"Code Sans", English}}),
      face({{"Plain", English}}),
  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "Code Sans");
  EXPECT_TRUE(got[0].mono);
  EXPECT_EQ(got[1].name, "Plain");
  EXPECT_FALSE(got[1].mono);
}

// `name` is the first English name, or the first name of any language when there is none. `local`
// is the first Chinese name and falls back to `name`. A name tagged Other is not used as the local
// one, even if it is written in Chinese characters.
TEST(FontFold, NamesAndLocalNames) {
  struct Case {
    const char* what;
    std::vector<FaceName> names;
    const char* name;
    const char* local;
  };
  const Case cases[] = {
      {"English and Simplified Chinese",
       {{"思源宋体", Chinese}, {"Source Serif", English}},
       "Source Serif",
       "思源宋体"},
      {"first English, first Chinese",
       {{"A", Other}, {"En1", English}, {"En2", English}, {"中一", Chinese}, {"中二", Chinese}},
       "En1",
       "中一"},
      {"no English name: the first one", {{"Nom", Other}, {"Name", Other}}, "Nom", "Nom"},
      {"Macao Chinese is not taken", {{"Mo Sans", English}, {"澳門字", Other}}, "Mo Sans", "Mo Sans"},
  };
  for (const auto& c : cases) {
    auto got = fold_font_faces({face(c.names)});
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].name, c.name) << c.what;
    EXPECT_EQ(got[0].local, c.local) << c.what;
  }
}

// The Chinese name on the second face comes too late: the entry keeps what the first face gave it.
TEST(FontFold, LocalNameComesFromTheFirstFace) {
  auto got = fold_font_faces({face({{"Fam", English}}), face({{"Fam", English}, {"家族", Chinese}})});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].local, "Fam");
}

// Three faces must vanish: one without names, one with an empty name and one whose name starts
// with a dot.
TEST(FontFold, SkipsHiddenUnnamedAndEmpty) {
  auto got =
      fold_font_faces({face({}), face({{"", English}}), face({{".SF Hidden", English}}), face({{"Seen", English}})});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "Seen");
}

// Sorting goes by bytes, not by language rules: capitals come before small letters, and "Ä" is
// last because its UTF-8 form starts with 0xC3, above the ASCII range. "b" and "B" remain two
// families.
TEST(FontFold, ByteOrderKeepsCaseVariantsApart) {
  auto got = fold_font_faces({face({{"b", English}}), face({{"B", English}}), face({{"a", English}}),
                              face({{"Ä", English}}), face({{"Z", English}})});
  std::vector<std::string> names;
  for (const auto& f : got) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "Z", "a", "b", "Ä"}));
}

// The fonts depend on the machine, so only the shape and the order are checked; an empty list
// passes too.
TEST(FontList, RealListIsSortedUniqueAndShaped) {
  auto list = velto::font_families_json();
  ASSERT_TRUE(list.is_array());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& f = list[i];
    EXPECT_EQ(f.size(), 3u);
    EXPECT_TRUE(f["name"].is_string() && f["local"].is_string() && f["mono"].is_boolean());
    // Strictly less covers both promises at once, since a duplicate would compare equal.
    if (i > 0) EXPECT_LT(list[i - 1]["name"].get<std::string>(), f["name"].get<std::string>());
  }
}

}  // namespace
}  // namespace velto::platform
