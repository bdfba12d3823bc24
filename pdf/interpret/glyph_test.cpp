/*
 * Checks the glyph-name lookups against worked cases: names to code points, code points back to
 * names, numbered names such as g65, and the split of an accented letter into base and accent.
 * Most expectations sit in small tables whose rows run under SCOPED_TRACE, so a failure shows the
 * name it came from. One test also walks the generated list and its reverse map from end to end,
 * so hash slots or reverse entries that stop agreeing with the list fail here.
 */
#include "pdf/interpret/glyph.h"

#include <gtest/gtest.h>

namespace folaria::interpret {
namespace {

// Flattens the variant so that one code point, several and none compare as plain strings. A result
// holding neither alternative becomes the empty string.
std::u32string agl(std::string_view name) {
  const GlyphUnicode u = glyph_name_to_unicode_agl(name);
  if (const char32_t* c = std::get_if<char32_t>(&u)) return std::u32string(1, *c);
  if (const auto* s = std::get_if<std::u32string>(&u)) return *s;
  return {};
}

TEST(GlyphNames, StrictLenientAndAlgorithmForms) {
  struct Case {
    const char* name;
    // The columns differ for lamedholamdagesh: strict keeps just its first scalar, 0x05DC, while
    // full holds all three.
    std::optional<char32_t> strict, lenient;
    std::u32string full;
  };
  // Four upper-case digits satisfy both parsers; uni004a, uni+41 and the five-digit uni1F600 pass
  // the lenient one alone. A surrogate such as D800 voids the whole name, while an unknown
  // ligature part is dropped, so f_xyz still gives f. The controlNULL row needs the counted
  // constructor, since a literal holding just a NUL would convert to an empty string.
  const Case cases[] = {
      {"A", U'A', std::nullopt, U"A"},
      {"lamedholamdagesh", 0x05DC, std::nullopt, U"\u05DC\u05B9\u05BC"},
      {"uni0041", U'A', U'A', U"A"},
      {"uni0041.sc", std::nullopt, std::nullopt, U"A"},
      {"uni004100420043", std::nullopt, std::nullopt, U"ABC"},
      {"uni00410042D800", std::nullopt, std::nullopt, U""},
      {"u1F600", 0x1F600, 0x1F600, U"\U0001F600"},
      {"u110000", std::nullopt, std::nullopt, U""},
      {"uni1F600", std::nullopt, 0x1F600, U""},
      {"uni004a", std::nullopt, 0x4A, U""},
      {"uni+41", std::nullopt, 0x41, U""},
      {"uni", std::nullopt, std::nullopt, U""},
      {"f_f_i", std::nullopt, std::nullopt, U"ffi"},
      {"f_xyz", std::nullopt, std::nullopt, U"f"},
      {"_", std::nullopt, std::nullopt, U""},
      {".", std::nullopt, std::nullopt, U""},
      {"", std::nullopt, std::nullopt, U""},
      {"angbracketleftBig", 0x2329, std::nullopt, U"\u2329"},
      {"controlNULL", 0, std::nullopt, std::u32string(1, U'\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(glyph_name_to_unicode(c.name), c.strict);
    EXPECT_EQ(unicode_from_uni_name(c.name), c.lenient);
    EXPECT_EQ(agl(c.name), c.full);
  }
}

TEST(GlyphNames, TablesHaveTheirStatedNamesAndGaps) {
  for (const char* absent : {".notdef", ".null", "nonmarkingreturn", "a1", "a191"})
    EXPECT_EQ(glyph_list_find(absent), nullptr) << absent;
  // Several names can share a value but the reverse map settles on one: nonbreakingspace reads
  // back as nbspace, and softhyphen as sfthyphen.
  EXPECT_EQ(glyph_name_to_unicode("nbspace"), 0xA0);
  EXPECT_EQ(glyph_name_to_unicode("nonbreakingspace"), 0xA0);
  EXPECT_EQ(glyph_name_to_unicode("softhyphen"), 0xAD);
  EXPECT_EQ(unicode_to_glyph_name(0xA0), "nbspace");
  EXPECT_EQ(unicode_to_glyph_name(0xAD), "sfthyphen");
  EXPECT_EQ(unicode_to_glyph_name(0x20), "space");
  EXPECT_EQ(unicode_to_glyph_name(0x2D), "hyphen");
  EXPECT_EQ(unicode_to_glyph_name(0x3009), "anglebracketright");
  EXPECT_EQ(unicode_to_glyph_name(0), "controlNULL");
  EXPECT_EQ(unicode_to_glyph_name(0x1D40), "intercal");
  EXPECT_EQ(unicode_to_glyph_name(0x10FFFF), std::nullopt);
  // Every entry is found through the hash, and every reverse entry names a list entry of its value.
  for (const auto& e : tables::kGlyphList) EXPECT_EQ(glyph_list_find(e.name()), &e);
  for (const auto& e : tables::kGlyphListByUnicode) {
    const auto n = unicode_to_glyph_name(e.scalar);
    // ASSERT leaves the test here, because the next line dereferences n.
    ASSERT_TRUE(n);
    EXPECT_EQ(glyph_name_to_unicode(*n), e.scalar);
  }
}

TEST(GlyphNames, NumberedNames) {
  struct Case {
    const char* name;
    uint32_t code;
    bool matches;
    std::optional<char32_t> unicode;
  };
  // The digits count as decimal or as hex: g65 matches 65 and also 101, which is 0x65, and gives
  // the character of the code that matched. A match need not give a character, as the control
  // codes 3 and 13 show.
  const Case cases[] = {
      {"g65", 65, true, U'A'},
      {"g65", 101, true, U'e'},
      {"Cdd", 221, true, 221},
      {"Cdd", 13, true, std::nullopt},
      {"uni00", 0, true, std::nullopt},
      {"xyzw12", 0x12, false, std::nullopt},
      {"xyzw12", 12, false, std::nullopt},
      {"g3", 3, true, std::nullopt},
      {"G41", 65, true, U'A'},
      {"G41", 41, true, U')'},
      {"G41", 150, false, std::nullopt},
      {"G41.alt", 65, true, U'A'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.code));
    EXPECT_EQ(numbered_name_matches_code(c.name, c.code), c.matches);
    EXPECT_EQ(glyph_name_numbered_unicode(c.name, c.code), c.unicode);
  }
  EXPECT_TRUE(is_numbered_glyph_name("g65"));
  EXPECT_TRUE(is_numbered_glyph_name("Cdd"));
  EXPECT_FALSE(is_numbered_glyph_name("xyzw12"));
  EXPECT_FALSE(is_numbered_glyph_name("g1234567"));
}

TEST(GlyphNames, AccentParts) {
  using K = AccentKind;
  struct Case {
    const char* name;
    std::optional<AccentParts> parts;
  };
  // Amacron and uni0100 name one character and must split alike. Tcedilla keeps its cedilla while
  // Gcedilla takes a comma. An accent above needs dotlessi, or it would collide with the dot; the
  // ogonek hangs below, so iogonek keeps i.
  const Case cases[] = {
      {"itilde", AccentParts{"dotlessi", "tilde", K::Above}},
      {"iogonek", AccentParts{"i", "ogonek", K::Ogonek}},
      {"Tcedilla", AccentParts{"T", "cedilla", K::Cedilla}},
      {"Scommaaccent", AccentParts{"S", "comma", K::Comma}},
      {"Amacron", AccentParts{"A", "macron", K::Above}},
      {"uni0100", AccentParts{"A", "macron", K::Above}},
      {"Gcedilla", AccentParts{"G", "comma", K::Comma}},
      {"Aacute", std::nullopt},
      {"nbspace", std::nullopt},
      {"nosuchname", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(standard_accent_parts(c.name), c.parts);
  }
}

}  // namespace
}  // namespace folaria::interpret
