/*
 * Checks the outline code against loaded font programs: standard widths by name, accent placement,
 * width fitting, clip collection and substituted CID fonts. Fonts builds a small document whose
 * simple fonts resolve to standard substitutes, and the tests compare finished paths with raw
 * glyph outlines through their bounding boxes. Expected positions are derived from the measured
 * boxes, so they do not depend on the exact shapes in the substitute programs.
 */
#include "pdf/interpret/glyph_outline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pdf/interpret/glyph_tables.h"
#include "pdf/interpret/settings.h"
#include "testing/interpret/font_test_doc.h"

namespace folaria::interpret {
namespace {

using testing::TestDoc;

// Covers both the plain table rows and the names that are rewritten before the lookup, such as
// nbspace, which takes the width of space.
TEST(StandardWidths, TellingRowsOfTheCoreMetrics) {
  using S = StandardFont;
  struct Case {
    S font;
    const char* name;
    // Empty means the lookup must fail, which is different from a width of 0.
    std::optional<float> width;
  };
  const std::vector<Case> cases = {
      {S::Helvetica, "A", 667},
      {S::Helvetica, "i", 222},
      {S::Helvetica, "space", 278},
      {S::HelveticaBold, "i", 278},
      {S::TimesRoman, "space", 250},
      {S::TimesRoman, "a", 444},
      {S::TimesBold, "W", 1000},
      {S::ZapfDingbats, "a1", 974},
      {S::Symbol, "alpha", 631},
      {S::Courier, "A", 600},
      // The name rules before the lookup.
      {S::Courier, ".notdef", 250},
      {S::Symbol, ".notdef", 250},
      {S::TimesRoman, "nbspace", 250},
      {S::Helvetica, "sfthyphen", 333},
      {S::Helvetica, "hyphen", 333},
      {S::Helvetica, "nosuch", std::nullopt},
      {S::Helvetica, "alpha", std::nullopt},
      {S::Symbol, "A", std::nullopt},
      {S::ZapfDingbats, "space", 278},
  };
  for (const Case& c : cases)
    EXPECT_EQ(standard_glyph_width(c.font, c.name), c.width)
        << static_cast<int>(c.font) << " " << c.name;
  // Every Courier face is monospaced over its whole table.
  for (int f = 4; f < 8; ++f) {
    // Courier faces occupy positions 4 to 7 of the metrics table.
    const tables::StandardMetrics& m = tables::kStandardMetrics[f];
    for (size_t i = 0; i < m.count; ++i) EXPECT_EQ(m.widths[i].width, 600.0f) << m.widths[i].name();
  }
}

// Holds the document, cache and loaded fonts together, so the substitutes a test refers to live as
// long as the fixture.
struct Fonts {
  TestDoc d;
  FontCache cache;
  FontSettings settings;
  Fonts() {
    // Set before any load, because the substitutes' programs come from this resolver.
    settings.font_resolver = std::make_shared<const FontResolverFn>(default_font_resolver);
    // Differences count up from 200: Amacron is 200, amacron 201, Gcommaaccent 202 and Scedilla
    // 203. The composite ids in the tests are built from these codes.
    d.object(1,
             "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica"
             " /Encoding << /Differences [200 /Amacron /amacron /Gcommaaccent /Scedilla] >> >>");
    // The slanted twin uses the same codes 200 and 201, so one loop can test both faces.
    d.object(2,
             "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Oblique"
             " /Encoding << /Differences [200 /Amacron /amacron] >> >>");
    // Courier standing in for a font of other widths: A 500, B 700.
    d.object(3,
             "<< /Type /Font /Subtype /Type1 /BaseFont /SomeMono /FirstChar 65 /LastChar 66"
             " /Widths [500 700] >>");
    d.open();
  }
  // Loads the font in object num and keeps it in fonts, because the returned reference points into
  // that font's data.
  const StandardSubstitute& substitute(uint32_t num) {
    auto f = font_load(cache, settings, d.dict(num));
    EXPECT_TRUE(f);
    fonts.push_back(std::move(f->font));
    return *fonts.back().type1->standard;
  }
  std::vector<PdfFont> fonts;
};

Rect box_of(const PathElements& p) { return path_bounding_box(p); }

// Goes through the same fitting as any standard glyph, so the result can be compared directly with
// the parts of a composite. An unknown name fails the expectation and gives an empty path.
PathElements named(const StandardSubstitute& s, const char* name) {
  auto gid = glyph_name_hash_lookup(s, name);
  EXPECT_TRUE(gid) << name;
  return gid ? standard_font_glyph_outline(s, *gid) : PathElements{};
}

// The accent's part of a composite: the elements after the base glyph's.
PathElements tail(const PathElements& composite, const PathElements& base) {
  // Relies on the composite holding the unmoved base first and the accent appended after it. The
  // composite must be at least as long as the base.
  return PathElements(composite.begin() + static_cast<ptrdiff_t>(base.size()), composite.end());
}

TEST(StandardOutlines, AccentsPlacedOverTheBase) {
  Fonts f;
  const StandardSubstitute& upright = f.substitute(1);
  const StandardSubstitute& oblique = f.substitute(2);
  ASSERT_EQ(upright.font, StandardFont::Helvetica);
  ASSERT_EQ(oblique.font, StandardFont::HelveticaOblique);

  for (const StandardSubstitute* s : {&upright, &oblique}) {
    // The same slant factor that the placement code uses for italic faces; an upright face has no
    // sideways shift.
    const double k = s == &oblique ? 0.27 : 0.0;
    const PathElements big_a = named(*s, "A");
    const PathElements small_a = named(*s, "a");
    const PathElements macron = named(*s, "macron");
    const Rect x = box_of(named(*s, "x"));
    ASSERT_FALSE(big_a.empty() || macron.empty());

    // "Amacron": raised by the A's height over the x's, centred, shifted along the slant.
    const PathElements c = standard_font_glyph_outline(*s, kCompositeAccentMarker + 200);
    // Confirms that both parts are present in full before tail splits them by count.
    ASSERT_EQ(c.size(), big_a.size() + macron.size());
    const Rect b = box_of(big_a), m = box_of(macron), placed = box_of(tail(c, big_a));
    const double rise = b.y1 - x.y1;
    // Makes sure the A is more than a tenth taller than the x, so the raising case is really the
    // one under test.
    ASSERT_GT(rise, 0.1 * x.y1);
    EXPECT_NEAR(placed.y0, m.y0 + rise, 1e-6);
    // The slant follows the rise: a rise of 200 in the oblique face moves the centre 54 to the
    // right.
    EXPECT_NEAR((placed.x0 + placed.x1) / 2, (b.x0 + b.x1) / 2 + k * rise, 1e-6);

    // "amacron": the a is not taller than the x by a tenth, so the accent stays where it is.
    const PathElements sc = standard_font_glyph_outline(*s, kCompositeAccentMarker + 201);
    const Rect sb = box_of(small_a), sp = box_of(tail(sc, small_a));
    EXPECT_NEAR(sp.y0, m.y0, 1e-6);
    // With no rise there is no slant shift either, so even the oblique accent is centred exactly.
    EXPECT_NEAR((sp.x0 + sp.x1) / 2, (sb.x0 + sb.x1) / 2, 1e-6);
  }

  // Below: a comma accent at three quarters, under the base line.
  const PathElements g = named(upright, "G");
  const PathElements gc = standard_font_glyph_outline(upright, kCompositeAccentMarker + 202);
  ASSERT_GT(gc.size(), g.size());
  const Rect under = box_of(tail(gc, g));
  // The comma's top must lie below both the baseline and the lowest point of the G.
  EXPECT_LT(under.y1, std::min(box_of(g).y0, 0.0) + 1e-6);
  // Centred cedilla: the same height as the accent glyph, centred under the S.
  const PathElements s_glyph = named(upright, "S");
  const PathElements sced = standard_font_glyph_outline(upright, kCompositeAccentMarker + 203);
  const Rect ced = box_of(named(upright, "cedilla")), cb = box_of(tail(sced, s_glyph));
  EXPECT_NEAR(cb.y0, ced.y0, 1e-6);
  EXPECT_NEAR((cb.x0 + cb.x1) / 2, (box_of(s_glyph).x0 + box_of(s_glyph).x1) / 2, 1e-6);

  // A composite id whose code names no accented letter draws nothing; so does glyph 0.
  EXPECT_TRUE(standard_font_glyph_outline(upright, kCompositeAccentMarker + 65).empty());
  // Glyph 0 skips the program load, so the missing-glyph box is not drawn.
  EXPECT_TRUE(standard_font_glyph_outline(upright, 0).empty());
}

TEST(StandardOutlines, FittedToTheDocumentWidthsOnlyWhenNarrower) {
  Fonts f;
  const StandardSubstitute& s = f.substitute(3);
  ASSERT_EQ(s.font, StandardFont::Courier);
  // The fitting to the document's widths happens only under this flag, so the test would prove
  // nothing without it.
  ASSERT_TRUE(s.approximate);
  const uint32_t a = standard_font_glyph_for_code(s, 65);
  const uint32_t b = standard_font_glyph_for_code(s, 66);
  // Id 0 would give an empty outline and make the comparisons below meaningless.
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  const ProgramCommon& p = *s.cff;
  // Read straight from the program, bypassing the fitting, to serve as the unscaled reference.
  const Rect raw_a = box_of(glyph_outline_elements(*p.outline(a)));
  const Rect raw_b = box_of(glyph_outline_elements(*p.outline(b)));
  const Rect fit_a = box_of(standard_font_glyph_outline(s, a));
  const Rect fit_b = box_of(standard_font_glyph_outline(s, b));
  // The expected factor uses the program's own advance, since that is what the outline is divided
  // by.
  const double advance = *p.advance(a);
  ASSERT_NEAR(advance, 600, 1);
  // The entry of 500 is below the advance of about 600, so x shrinks to about five sixths.
  EXPECT_NEAR(fit_a.x1, raw_a.x1 * 500 / advance, 1e-6);
  // Exact equality is right here, because fitting never touches y.
  EXPECT_EQ(fit_a.y1, raw_a.y1);
  EXPECT_EQ(fit_b.x1, raw_b.x1);  // 700 is wider than 600: never widened

  // Without the flag, the standard widths (600 for Courier) leave the outline as it is.
  StandardSubstitute exact;
  exact.cff = s.cff;
  exact.font = StandardFont::Courier;
  exact.approximate = false;
  // Still carries 500 for A, so the check below would fail if the document widths were used
  // without the flag.
  exact.widths = s.widths;
  exact.encoding = s.encoding;
  exact.effective = s.effective;
  // Without this entry the function would return before choosing a width, and the check would pass
  // without testing anything.
  exact.glyph_code_map[a] = 65;
  EXPECT_EQ(box_of(standard_font_glyph_outline(exact, a)).x1, raw_a.x1);
}

TEST(TextClip, OnlyOutlinesThatDrawAreCollected) {
  Fonts f;
  f.substitute(1);
  // Stays valid because no further font is added to the vector in this test.
  const PdfFont& font = f.fonts.back();
  const StandardSubstitute& s = *font.type1->standard;
  std::vector<GraphicsState> states(1);
  // A 12 unit font size over 1000 units per em, placed at (100, 200): a glyph x of 500 lands at
  // 106.
  const Affine place{0.012, 0, 0, 0.012, 100, 200};

  glyph_outline_to_path(states, nullptr, place);
  EXPECT_TRUE(states.back().text_clip.empty());
  // Space has an id and a width but no drawing segments.
  PdfGlyph space{font, *glyph_name_hash_lookup(s, "space"), 32, {}, nullptr};
  glyph_outline_to_path(states, &space, place);
  EXPECT_TRUE(states.back().text_clip.empty());

  PdfGlyph a{font, *glyph_name_hash_lookup(s, "A"), 65, {}, nullptr};
  glyph_outline_to_path(states, &a, place);
  const PathElements& clip = states.back().text_clip;
  const PathElements raw = standard_font_glyph_outline(s, a.glyph_id);
  // Every element of a drawing glyph must be collected, none dropped or added.
  ASSERT_EQ(clip.size(), raw.size());
  const Rect rb = box_of(raw), cb = box_of(clip);
  EXPECT_NEAR(cb.x0, 100 + rb.x0 * 0.012, 1e-9);
  EXPECT_NEAR(cb.y1, 200 + rb.y1 * 0.012, 1e-9);
  // A second glyph is appended to the first instead of replacing it.
  glyph_outline_to_path(states, &a, place);
  EXPECT_EQ(states.back().text_clip.size(), 2 * raw.size());

  // Type 3 glyphs are drawn by their procedures, not collected here.
  PdfFont t3;
  // Only the kind is set, which is enough because the Type 3 case returns before reading any font
  // data.
  t3.kind = FontKind::Type3;
  PdfGlyph g3{t3, 1, 65, {}, nullptr};
  EXPECT_TRUE(font_glyph_outline(g3).empty());
}

TEST(ProgramOutlines, IndexesPastTheProgramAreEmpty) {
  Fonts f;
  const StandardSubstitute& s = f.substitute(1);
  // The count itself is the first index out of range.
  EXPECT_TRUE(charstring_glyph_outline(*s.cff, s.cff->glyph_count).empty());
  const PathElements a = charstring_glyph_outline(*s.cff, *glyph_name_hash_lookup(s, "A"));
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.back().verb, PathVerb::Close);
}

TEST(CidOutlines, SubstitutedTrueTypeGlyphsFitTheDocumentWidths) {
  // Needs this font installed on the machine; if the file cannot be read the string stays empty
  // and the assertion below stops the test.
  std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
  const std::string ttf((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(ttf.empty());
  TestDoc d;
  d.object(1,
           "<< /Type /Font /Subtype /Type0 /BaseFont /Sub /Encoding /Identity-H"
           " /DescendantFonts [2 0 R] >>");
  // The W array gives CID 36 a width of 1368 and the other CIDs fall to DW.
  d.object(2,
           "<< /Subtype /CIDFontType2 /BaseFont /Sub /CIDSystemInfo << /Registry (Adobe)"
           " /Ordering (Identity) /Supplement 0 >> /W [36 [1368]] /DW 700 >>");
  d.open();
  FontCache cache;
  FontSettings settings;
  auto bytes = font_bytes(std::vector<uint8_t>(ttf.begin(), ttf.end()));
  // Answers every query with the same program; the lambda's copy of bytes keeps the handle to the
  // data for as long as the resolver lives.
  settings.font_resolver = std::make_shared<const FontResolverFn>([bytes](const FontQuery&) {
    return std::optional<ResolvedFont>(ResolvedFont{bytes, 0});
  });
  auto f = font_load(cache, settings, d.dict(1));
  ASSERT_TRUE(f);
  const Type0Font& t = *f->font.type0;
  // Without this the font would count as the document's own program and would not be stretched.
  ASSERT_TRUE(t.from_resolver);
  ASSERT_TRUE(t.sfnt);
  // Chosen by character, not through the CID, so both glyphs below share one outline and differ
  // only in their code.
  const uint32_t gid = t.sfnt->unicode_glyph(U'A');
  ASSERT_NE(gid, 0u);
  const double advance = *t.sfnt->advance(gid);
  const Rect raw = path_bounding_box(glyph_outline_elements(*t.sfnt->outline(gid)));
  // CID 36 has a "W" width: the glyph is stretched to it; CID 37 falls to "DW", which does not fit.
  const Rect fitted =
      path_bounding_box(font_glyph_outline(PdfGlyph{f->font, gid, 36, {}, nullptr}));
  // Unlike a standard substitute, this one may also be widened: an advance of 684 would double
  // every x.
  EXPECT_NEAR(fitted.x1, raw.x1 * 1368 / advance, 1e-6);
  EXPECT_EQ(fitted.y1, raw.y1);
  const Rect as_is = path_bounding_box(font_glyph_outline(PdfGlyph{f->font, gid, 37, {}, nullptr}));
  // DW is 700, yet the outline must equal the raw one, since only listed widths take part in the
  // fitting.
  EXPECT_EQ(as_is.x1, raw.x1);
}

}  // namespace
}  // namespace folaria::interpret
