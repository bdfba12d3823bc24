/*
 * Builds small PDF font dictionaries and embedded programs in memory and checks what the font code
 * makes of them: the kind or substitute chosen, the glyph, width and Unicode value of a code, and
 * what the caches keep. A test that needs a document declares its objects in TestDoc, calls
 * open(), and reads dictionaries with dict() after that. Loads usually go through Loader, which
 * plays one job with its own cache, resolvers and lists of warnings and notices. Fonts are handed
 * out by shared pointer, so comparing addresses tells a reused font from a rebuilt one. Tests of
 * limits set a budget field directly and look at what was evicted, cut short or left uncached. The
 * last tests attach one DocumentFontCache to several Loaders to check sharing between jobs and
 * threads.
 */
#include "pdf/interpret/font.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "pdf/interpret/context.h"
#include "pdf/interpret/font_budget.h"
#include "pdf/interpret/glyph.h"
#include "testing/interpret/font_test_doc.h"

namespace folaria::interpret {
namespace {

using testing::TestDoc;

// Binary mode keeps the font bytes unchanged on platforms that translate line ends. A file that
// cannot be opened gives an empty string rather than an error, so a missing font shows up later as
// a failed load.
std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}
// The static is filled on the first call and lives until the process ends, so the tests can hold
// the reference without reading the file again. They rely on this font being installed at that
// path and on its glyph 36 being the letter A.
const std::string& dejavu() {
  static const std::string b = read_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  return b;
}

// The two sinks capture this, so a Loader has to stay where it was constructed: a copied or moved
// one would still report into the lists of the old object. For the same reason settings taken from
// it must not be used after it is gone.
struct Loader {
  FontCache cache;
  std::vector<uint8_t> warnings;
  std::vector<std::string> notices;
  FontSettings settings;
  Loader() {
    settings.font_resolver = font_resolver_system_urw();
    settings.cmap_resolver = cmap_resolver_embedded();
    settings.warning_sink =
        std::make_shared<const WarningSinkFn>([this](uint8_t w) { warnings.push_back(w); });
    settings.notice_sink = std::make_shared<const NoticeSinkFn>(
        [this](const std::string& n) { notices.push_back(n); });
  }
  // Passes this Loader's own cache each time, so a second call with the same dictionary can be
  // answered from the first. Tests about sharing set cache.document before the first call.
  std::optional<FontLoadResult> load(const syntax::DictRef& d) {
    return font_load(cache, settings, d);
  }
};

// A view over the string's own storage with no copy, so the string must outlive the span and must
// not change while it is in use.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(StandardFonts, MatchByName) {
  TestDoc d;
  struct Case {
    const char* base;
    const char* descriptor;
    std::optional<StandardFont> font;
    // Tells a name accepted as the standard font itself from one that only resembles it: SymbolMT
    // is exact, while Arial, which lands on Helvetica, is not.
    bool exact;
  };
  // The rows mark the edges of the match. A subset tag is dropped even with two letters, as in
  // AB+. Weight 700 turns Arial bold, while 699 leaves Times at plain italic. Weight and angle
  // only style a name that already matched, so Garamond with weight 900 still finds nothing.
  // Symbol accepts the MT-Regular ending but not -Foo.
  const Case cases[] = {
      {"ABCDEF+Times-Bold", "", StandardFont::TimesBold, true},
      {"AB+Times-Bold", "", StandardFont::TimesBold, true},
      {"Symbol,Italic", "", StandardFont::Symbol, true},
      {"SymbolMT", "", StandardFont::Symbol, true},
      {"SymbolMT-Regular", "", StandardFont::Symbol, true},
      {"Symbol-Foo", "", std::nullopt, false},
      {"Arial,BoldItalic", "", StandardFont::HelveticaBoldOblique, false},
      {"Arial", "/FontWeight 700", StandardFont::HelveticaBold, false},
      {"Garamond", "/FontWeight 900 /ItalicAngle -12", std::nullopt, false},
      {"CourierNewPSMT", "", StandardFont::Courier, true},
      {"Consolas-Mono", "", StandardFont::Courier, false},
      {"TimesNewRoman,Bold", "", StandardFont::TimesBold, true},
      {"DejaVuSansMono", "", StandardFont::Helvetica, false},
      {"Foo-ZapfDingbats", "", StandardFont::ZapfDingbats, false},
      {"Times", "/ItalicAngle 11 /FontWeight 699", StandardFont::TimesItalic, true},
  };
  // Case i uses object 2 + 2i for the font and 3 + 2i for its descriptor, so the third case sits
  // in objects 6 and 7. The checking loop below starts again at 2 and must step the same way, or
  // the cases would be compared with the wrong dictionaries.
  uint32_t n = 2;
  for (const Case& c : cases) {
    d.object(n, std::string("<< /BaseFont /") + c.base + " >>");
    d.object(n + 1, std::string("<< ") + c.descriptor + " >>");
    n += 2;
  }
  d.object(1, "<< >>");
  d.open();
  n = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto m = standard_font_match(d.dict(n).get(), d.dict(n + 1).get());
    n += 2;
    // Comparing presence first makes both dereferences below valid. After it, an empty m means
    // that no match was expected, and the loop goes on.
    ASSERT_EQ(m.has_value(), c.font.has_value());
    if (!m) continue;
    EXPECT_EQ(m->font, *c.font);
    EXPECT_EQ(m->exact, c.exact);
  }
}

// Follows a query from the two dictionaries to a standard font. The PostScript name comes from
// /BaseFont and the font name from the descriptor's /FontName, both without their subset tags.
// /Flags 66 is 64 + 2, the italic and serif bits, which together with boldness lead to
// TimesBoldItalic.
TEST(StandardFonts, FallbackQueryAndFlags) {
  TestDoc d;
  d.object(1, "<< >>");
  d.object(2, "<< /BaseFont /ABCDEF+Foo-BoldItalic >>");
  d.object(3, "<< /Flags 66 /FontName /XYZABC+Foo /FontFamily /Foo /FontWeight 600 >>");
  d.object(4, "<< /Flags 1 >>");
  d.open();
  const FallbackFontQuery q = font_fallback_query(d.dict(2).get(), d.dict(3).get());
  EXPECT_EQ(q.post_script_name, "Foo-BoldItalic");
  EXPECT_EQ(q.font_name, "Foo");
  EXPECT_EQ(q.font_family, "Foo");
  EXPECT_EQ(q.font_weight, 600u);
  EXPECT_TRUE(q.is_serif && q.is_italic && q.is_bold);
  EXPECT_FALSE(q.is_fixed_pitch);
  EXPECT_EQ(standard_font_from_query(q), StandardFont::TimesBoldItalic);
  // The font dictionary may be null, and the descriptor alone then fills the query. With /Flags 1
  // the query still reports no fixed pitch, so the choice ends at Helvetica and not at Courier.
  const FallbackFontQuery fixed = font_fallback_query(nullptr, d.dict(4).get());
  EXPECT_FALSE(fixed.is_fixed_pitch);
  EXPECT_EQ(standard_font_from_query(fixed), StandardFont::Helvetica);
  EXPECT_EQ(standard_font_glyph_width(StandardFont::Helvetica, "A"), 667.0f);
  EXPECT_EQ(standard_font_glyph_width(StandardFont::Courier, "A"), 600.0f);
  // An unknown glyph name gives no value instead of 0, which lets a caller tell a missing glyph
  // from one of zero width.
  EXPECT_EQ(standard_font_glyph_width(StandardFont::Helvetica, "nosuch"), std::nullopt);
}

// Covers which font a dictionary ends up with when its subtype is absent or unknown or its program
// cannot be read. Objects 2 and 3 have the same text under different numbers and no /Subtype, and
// both load as Type1.
TEST(FontLoading, KindsSubstitutesAndCache) {
  TestDoc d;
  d.object(1, "<< >>");
  d.object(2, "<< /Type /Font /BaseFont /Helvetica-Bold >>");
  d.object(3, "<< /Type /Font /BaseFont /Helvetica-Bold >>");
  d.object(4, "<< /Type /Font /Subtype /Type2 /BaseFont /Helvetica >>");
  d.object(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Courier /FontDescriptor 6 0 R >>");
  d.object(6, "<< /Flags 34 /FontFile 7 0 R >>");
  d.stream(7, "", "not a font program");
  d.object(8, "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>");
  d.object(9, "<< /Type /Font /Subtype /Type1 /BaseFont /Courier /FontDescriptor 10 0 R >>");
  // Offers two programs, neither of them readable, so loading cannot be rescued by trying the
  // other key. Object 13 names the same broken /FontFile3 alone, under the OpenType subtype.
  d.object(10, "<< /Flags 32 /FontFile3 11 0 R /FontFile 7 0 R >>");
  d.stream(11, "", "OTTO and no tables");
  d.object(12, "<< /Type /Font /Subtype /OpenType /BaseFont /Foo /FontDescriptor 13 0 R >>");
  d.object(13, "<< /Flags 32 /FontFile3 11 0 R >>");
  d.object(14, "<< /Type /Font /Subtype /Symbol >>");
  d.open();
  Loader l;
  auto a = l.load(d.dict(2));
  auto b = l.load(d.dict(3));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->font.kind, FontKind::Type1);
  EXPECT_FALSE(a->fallback);
  EXPECT_EQ(a->font.type1, b->font.type1);  // the same dictionary text shares one font
  ASSERT_EQ(a->font.type1->program, Type1Font::Program::Standard);
  EXPECT_EQ(a->font.type1->standard->font, StandardFont::HelveticaBold);
  EXPECT_FALSE(a->font.type1->standard->approximate);
  // An unknown subtype: the fallback font, built once for the dictionary.
  auto f1 = l.load(d.dict(4));
  auto f2 = l.load(d.dict(4));
  ASSERT_TRUE(f1 && f2);
  EXPECT_TRUE(f1->fallback && f2->fallback);
  // The fallback carries the default key and not one made from the dictionary, so fonts that
  // failed for different reasons look the same by identity.
  EXPECT_EQ(f1->font.identity, FontKey{});
  EXPECT_EQ(f1->font.type1, f2->font.type1);
  EXPECT_EQ(f1->font.type1->standard->font, StandardFont::Helvetica);
  // A broken program goes to the flags substitute, never the name match.
  auto broken = l.load(d.dict(5));
  ASSERT_TRUE(broken);
  // /Flags 34 is 32 + 2, and the serif bit picks Times although /BaseFont says Courier. Object 9
  // has the same name with /Flags 32, without the serif bit, and gets Helvetica. Object 8 has no
  // descriptor and no program to fail, so there the name decides and gives Courier.
  EXPECT_EQ(broken->font.type1->standard->font, StandardFont::TimesRoman);
  EXPECT_TRUE(broken->font.type1->standard->approximate);
  EXPECT_EQ(l.load(d.dict(8))->font.type1->standard->font, StandardFont::Courier);
  EXPECT_EQ(l.load(d.dict(9))->font.type1->standard->font, StandardFont::Helvetica);
  auto ot = l.load(d.dict(12));
  ASSERT_TRUE(ot);
  // The OpenType subtype still gives a TrueType font when its program is unreadable; the cleared
  // embedded flag is what shows that glyphs come from elsewhere.
  EXPECT_EQ(ot->font.kind, FontKind::TrueType);
  EXPECT_FALSE(ot->font.truetype->embedded);
  EXPECT_TRUE(l.load(d.dict(14))->fallback);
  // No resolver program for the fallback: no font at all.
  FontCache empty;
  FontSettings none;
  EXPECT_FALSE(font_load(empty, none, d.dict(4)));
}

// Checks how a simple font goes from code to name to glyph. /Differences counts up from 65, so 65
// is Tcedilla, 66 Euro, 67 Zzz and 68 Amacron, while the other codes keep the names of
// /WinAnsiEncoding.
TEST(FontLoading, SimpleFontGlyphsAndNames) {
  PageState page;
  TestDoc d;
  d.object(1, "<< >>");
  d.object(2,
           "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /Differences [65 "
           "/Tcedilla /Euro /Zzz /Amacron] /BaseEncoding /WinAnsiEncoding >> >>");
  d.object(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Symbol >>");
  d.object(4, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  d.open();
  Loader l;
  auto h = l.load(d.dict(2));
  ASSERT_TRUE(h);
  const StandardSubstitute& s = *h->font.type1->standard;
  ASSERT_TRUE(s.cff);
  // Tcedilla is not in the program, but T and cedilla are: the glyph is composed.
  EXPECT_FALSE(glyph_name_hash_lookup(s, "Tcedilla"));
  // A composed glyph has no id of its own, so the result is the marker plus the code, 65 here.
  // Code that takes the result as a glyph id has to test for the marker first. Amacron exists in
  // the program and therefore gives its plain id.
  EXPECT_EQ(font_outline_glyph_for_code(h->font, 65), kCompositeAccentMarker + 65);
  EXPECT_EQ(font_outline_glyph_for_code(h->font, 68), *glyph_name_hash_lookup(s, "Amacron"));
  EXPECT_NE(font_outline_glyph_for_code(h->font, 66), 0u);  // Euro
  EXPECT_EQ(font_outline_glyph_for_code(h->font, 67), 0u);  // no such glyph
  // The map goes from a glyph to the last code that asked for it. Code 67 was the last to end at
  // glyph 0, so this check depends on coming after the lookup of 67.
  EXPECT_EQ(s.glyph_code_map.at(0), 67u);
  EXPECT_EQ(font_code_unicode(h->font, 66), U"\u20AC");
  // In WinAnsiEncoding 160 and 173 repeat the space and the hyphen, so the text gets those
  // characters and not U+00A0 or U+00AD.
  EXPECT_EQ(font_code_unicode(h->font, 160), U" ");
  EXPECT_EQ(font_code_unicode(h->font, 173), U"-");
  auto sym = l.load(d.dict(3));
  // Neither this font nor the plain Helvetica below has an /Encoding, so each uses the one built
  // into the standard font: 97 is alpha in Symbol and a in Helvetica.
  EXPECT_EQ(font_glyph_name_for_code(*sym->font.type1->standard, 97), "alpha");
  auto plain = l.load(d.dict(4));
  EXPECT_EQ(font_glyph_name_for_code(*plain->font.type1->standard, 97), "a");
  EXPECT_EQ(font_code_width(page, plain->font, 'A'), 667.0f);
}

TEST(FontLoading, ASubstitutesGlyphForACodeRepeatsAndEveryLookupRecordsItsCode) {
  // Codes 65 and 66 both name A, 67 names B, 68 a glyph the program lacks: asked again and in
  // any order, each code gives its first answer, and the glyph's last code is the one asked last
  // (the outline of an approximated substitute is fitted to that code's width).
  TestDoc d;
  d.object(1, "<< >>");
  d.object(2,
           "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /Differences [65 /A "
           "/A /B /Zzz] >> >>");
  d.open();
  Loader l;
  auto h = l.load(d.dict(2));
  ASSERT_TRUE(h && h->font.type1 && h->font.type1->standard);
  const StandardSubstitute& s = *h->font.type1->standard;
  const uint32_t a = *glyph_name_hash_lookup(s, "A"), b = *glyph_name_hash_lookup(s, "B");
  // If A and B had the same id, the table below could not show that the last code is kept
  // separately for each glyph.
  ASSERT_NE(a, b);
  // The order is the test. Glyph a is asked for by 65, then 66, then 65 again, so its recorded
  // code must go 65, 66, 65: an answer that is already remembered still has to write the map. Code
  // 300 lies outside the one-byte encoding, gives glyph 0 and becomes that glyph's last code.
  const struct {
    uint32_t code, glyph;
  } asks[] = {{65, a}, {66, a}, {65, a}, {67, b}, {68, 0}, {66, a}, {67, b}, {68, 0}, {300, 0}};
  for (const auto& ask : asks) {
    SCOPED_TRACE(ask.code);
    EXPECT_EQ(standard_font_glyph_for_code(s, ask.code), ask.glyph);
    EXPECT_EQ(s.glyph_code_map.at(ask.glyph), ask.code);
  }
}

TEST(FontLoading, ASubstitutesWidthForACodeRepeats) {
  PageState page;
  // Without /Widths: codes 65 and 66 name A and B, 67 a glyph no standard font has, 70 keeps the
  // standard encoding's F. Asked again and in any order, each code gives its first answer; a code
  // past one byte reads the name of its low byte (44, comma).
  TestDoc d;
  d.object(1, "<< >>");
  d.object(2,
           "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /Differences [65 /A "
           "/B /Zzz] >> >>");
  d.open();
  Loader l;
  auto h = l.load(d.dict(2));
  ASSERT_TRUE(h && h->font.type1 && h->font.type1->standard);
  // The width is optional because the two functions report a missing one differently: for code 67
  // font_type1_advance gives no value, while font_code_width gives 0. Code 300 is 256 + 44, so it
  // has the comma's 278, the same as code 44 asked directly.
  const struct {
    uint32_t code;
    std::optional<float> width;
  } asks[] = {{65, 667.0f},       {67, std::nullopt}, {70, 611.0f}, {66, 667.0f}, {65, 667.0f},
              {67, std::nullopt}, {300, 278.0f},      {70, 611.0f}, {44, 278.0f}, {66, 667.0f}};
  for (const auto& ask : asks) {
    SCOPED_TRACE(ask.code);
    EXPECT_EQ(font_type1_advance(*h->font.type1, ask.code), ask.width);
    EXPECT_EQ(font_code_width(page, h->font, ask.code), ask.width.value_or(0.0f));
  }
}

// Takes one real program through three kinds of dictionary: a nonsymbolic one with /Widths, one
// with /Differences and no /Widths, and symbolic ones without an /Encoding.
TEST(FontLoading, EmbeddedTrueType) {
  PageState page;
  TestDoc d;
  d.object(1, "<< >>");
  d.object(2,
           "<< /Type /Font /Subtype /TrueType /BaseFont /ABCDEF+DejaVuSans /FirstChar 65 /LastChar "
           "65 /Widths [700] /Encoding /WinAnsiEncoding /FontDescriptor 3 0 R >>");
  d.object(3, "<< /Flags 32 /FontFile2 4 0 R >>");
  d.stream(4, "", dejavu());
  // Each name takes a different route to a glyph: a suffix after a dot, a g followed by a glyph
  // number, a name resolved through Unicode, and two that end at glyph 0.
  d.object(5,
           "<< /Type /Font /Subtype /TrueType /BaseFont /DejaVuSans /Encoding << /Differences [1 "
           "/A.sc 2 /g36 3 /sfthyphen 4 /.notdef 5 /g0] >> /FontDescriptor 3 0 R >>");
  d.object(6,
           "<< /Type /Font /Subtype /TrueType /BaseFont /ABCDEF+Wingdings-Regular /FontDescriptor "
           "7 0 R >>");
  d.object(7, "<< /Flags 4 /FontFile2 4 0 R >>");
  d.object(8, "<< /Type /Font /Subtype /TrueType /BaseFont /SymbolMT /FontDescriptor 7 0 R >>");
  d.open();
  Loader l;
  auto f = l.load(d.dict(2));
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->font.truetype->embedded);
  EXPECT_EQ(f->font.truetype->base_font, "DejaVuSans");
  EXPECT_FALSE(f->font.truetype->nonsymbolic_default);
  EXPECT_EQ(font_outline_glyph_for_code(f->font, 'A'), 36u);
  EXPECT_EQ(font_code_width(page, f->font, 'A'), 700.0f);
  EXPECT_EQ(font_code_width(page, f->font, 'B'), 0.0f);  // the table's /MissingWidth
  auto g = l.load(d.dict(5));
  ASSERT_TRUE(g);
  const TrueTypeFont& t = *g->font.truetype;
  EXPECT_EQ(font_truetype_code_to_gid(t, 1), 36u);  // A.sc: through the base name's Unicode
  EXPECT_EQ(font_truetype_code_to_gid(t, 2), 36u);  // g36
  EXPECT_EQ(font_truetype_code_to_gid(t, 3), *truetype_unicode_to_gid(*t.program, 0xAD));
  // Object 5 has no /Widths, so the width is read from the program and scaled to thousandths of an
  // em: 1405 units of 2048 give about 686.04. In object 2 the same letter has width 0, because a
  // /Widths table is present and does not cover it.
  EXPECT_NEAR(font_code_width(page, g->font, 'B'), 1405 * 1000.0 / 2048,
              0.01);  // the program's metrics
  EXPECT_EQ(font_truetype_code_to_gid(t, 4), 0u);
  // Glyph 0 is stored like any other result, so a code without a glyph is not resolved again each
  // time it is shown.
  EXPECT_TRUE(t.code_gid_cache.count(4));
  EXPECT_EQ(font_truetype_code_to_gid(t, 5), 0u);
  // Symbolic: codes go to the (3,1) subtable directly.
  auto sym = l.load(d.dict(6));
  ASSERT_TRUE(sym);
  EXPECT_TRUE(sym->font.truetype->nonsymbolic_default);
  EXPECT_EQ(font_outline_glyph_for_code(sym->font, 'A'), 36u);
  // Objects 6 and 8 share a descriptor and differ only in /BaseFont, so it is the name that sets
  // nonsymbolic_default: on for the Wingdings name, off for SymbolMT.
  EXPECT_FALSE(l.load(d.dict(8))->font.truetype->nonsymbolic_default);
}

TEST(FontLoading, TheCacheLetsFontsGoPastItsByteBudget) {
  // Two dictionaries over one embedded program: each costs more than half the budget, so the
  // second lets the first go; loaded again, the first is built anew with the same identity.
  TestDoc d;
  d.object(1, "<< >>");
  d.object(2, "<< /Type /Font /Subtype /TrueType /BaseFont /DejaVuSans /FontDescriptor 4 0 R >>");
  d.object(3,
           "<< /Type /Font /Subtype /TrueType /BaseFont /DejaVuSans /FirstChar 65 /LastChar 65 "
           "/Widths [600] /FontDescriptor 4 0 R >>");
  d.object(4, "<< /Flags 32 /FontFile2 5 0 R >>");
  d.stream(5, "", dejavu());
  d.open();
  Loader l;
  auto first = l.load(d.dict(2));
  ASSERT_TRUE(first && first->font.truetype->embedded);
  const uint64_t cost = font_cache_cost(first->font);
  // The cost counts more than twice the size of the font file. A budget based on file sizes alone
  // would therefore hold fewer fonts than expected.
  EXPECT_GT(cost, 2 * dejavu().size());
  // Room for one and a half fonts. With a cost of 100 the budget is 150: the first font fits, and
  // the second would bring the total to about 200, so the first has to go.
  l.cache.budget = cost + cost / 2;
  EXPECT_EQ(l.load(d.dict(2))->font.truetype, first->font.truetype);  // a hit while it fits
  auto second = l.load(d.dict(3));
  ASSERT_TRUE(second);
  EXPECT_LE(l.cache.bytes, l.cache.budget);
  EXPECT_EQ(l.cache.entries.size(), 1u);
  auto again = l.load(d.dict(2));
  ASSERT_TRUE(again);
  // The comparison is sound only because first still holds the old font. Had that been freed, the
  // new one could have been placed at the same address and looked like a hit.
  EXPECT_NE(again->font.truetype, first->font.truetype);
  // The identity follows from the dictionary and not from the built object, so anything keyed by
  // it stays valid when a font is evicted and rebuilt.
  EXPECT_EQ(again->font.identity, first->font.identity);
  EXPECT_LE(l.cache.bytes, l.cache.budget);
  // The evicted font is still whole for whoever holds it.
  EXPECT_EQ(font_outline_glyph_for_code(first->font, 'A'), 36u);
}

// Works on hand-made cmap bytes, first through the lookup functions and then through a
// TrueTypeFont, so the choice of subtable is tested without a font file.
TEST(TrueTypeMapping, CmapSubtables) {
  // (3,0) format 4 mapping 0xF041 -> 7, and (1,0) format 0 mapping 0x42 -> 9.
  std::vector<uint8_t> t = {0, 0, 0, 2, 0, 3, 0, 0, 0, 0, 0, 20, 0, 1, 0, 0, 0, 0, 0, 52};
  const std::vector<uint8_t> f4 = {0,    4,    0,    32,   0,    0,    0,    4, 0, 0,    0,
                                   0,    0,    0,    0xF0, 0x41, 0xFF, 0xFF, 0, 0, 0xF0, 0x41,
                                   0xFF, 0xFF, 0x0F, 0xC6, 0,    1,    0,    0, 0, 0};
  // The records give offsets from the start of t, so the two subtables must be appended in this
  // order: the first begins at 20 and is 32 bytes long, which puts the second at 52.
  t.insert(t.end(), f4.begin(), f4.end());
  std::vector<uint8_t> f0(262, 0);
  f0[1] = 0;
  f0[3] = 6;
  // The glyph bytes follow a 6-byte header, one for each code, so code 0x42 is at index 72. The
  // entries left at zero are mapped too, to glyph 0.
  f0[6 + 0x42] = 9;
  t.insert(t.end(), f0.begin(), f0.end());
  const auto recs = cmap_usable_records(t);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(cmap_subtable_lookup(t, recs[0].offset, 0xF041), 7u);
  EXPECT_EQ(cmap_subtable_lookup(t, recs[0].offset, 0x41), std::nullopt);
  EXPECT_EQ(cmap_subtable_lookup(t, recs[1].offset, 0x42), 9u);
  // A code past the 256 entries finds nothing. It must not be cut down to its low byte, which
  // would turn 0x142 into 0x42 and give 9.
  EXPECT_EQ(cmap_subtable_lookup(t, recs[1].offset, 0x142), std::nullopt);
  SfntProgram p;
  // The table is a span over t, so t must not grow from here on: a reallocation would leave the
  // program pointing at freed memory.
  p.tables.emplace(0x636D6170u, std::span<const uint8_t>(t));
  TrueTypeFont f;
  // p lives on the stack, so the shared pointer gets a deleter that does nothing. As f is declared
  // after p, it is destroyed first and never outlives the program.
  f.program = std::shared_ptr<const SfntProgram>(&p, [](const SfntProgram*) {});
  EXPECT_EQ(font_truetype_code_to_gid(f, 0x41), 7u);  // symbolic: 0xF000 + code
  EXPECT_EQ(font_truetype_code_to_gid(f, 0x42), 9u);  // the Macintosh subtable
  EXPECT_EQ(truetype_find_mac_roman_cmap(recs, t, 0x42), 9u);
  EXPECT_EQ(truetype_find_mac_roman_cmap(recs, t, 0x43), 0u);  // mapped to glyph 0 still counts
  // With only the first record there is no Macintosh subtable at all, which gives no value. That
  // differs from the line above, where the subtable exists and maps the code to 0.
  EXPECT_EQ(truetype_find_mac_roman_cmap(std::span(recs).first(1), t, 0x42), std::nullopt);
  // A short table and a record outside it are skipped.
  const std::vector<uint8_t> bad = {0, 0, 0, 1, 0, 3, 0, 1, 0, 0, 0x10, 0};
  EXPECT_TRUE(cmap_usable_records(bad).empty());
}

// Checks the two sources of Type 3 widths, the /Widths array and the d0 or d1 operator of the
// glyph procedure, and the ids given to glyph names. Font widths come back in thousandths, after
// the font matrix: with 0.01 the entry 50 becomes 50 * 0.01 * 1000 = 500.
TEST(Type3Fonts, WidthsSimulationAndGlyphIds) {
  PageState page;
  TestDoc d;
  d.object(1, "<< >>");
  d.object(2,
           "<< /Type /Font /Subtype /Type3 /FontMatrix [0.01 0 0 0.01 0 0] /FirstChar 65 /LastChar "
           "65 /Widths [50] /MissingWidth 3 /CharProcs << /A 3 0 R >> /Encoding << /Differences "
           "[65 /A] >> >>");
  d.stream(3, "", "750 0 d0 0 0 m");
  // No /Widths here, so widths have to come from the procedures. Codes 65 to 69 are a to e and 70
  // is a again; d is named in the encoding but has no procedure, and e has one that never sets a
  // width.
  d.object(4,
           "<< /Type /Font /Subtype /Type3 /CharProcs << /a 5 0 R /b 6 0 R /c 7 0 R /e 8 0 R >> "
           "/Encoding << /Differences [65 /a /b /c /d /e 70 /a] >> >>");
  d.stream(5, "", "750 0 d0");
  d.stream(6, "", "1000 0 0 0 600 700 d1");
  // The first d0 has one operand instead of two and is passed over; the second supplies the width
  // 500.
  d.stream(7, "", "0 d0 500 0 d0");
  d.stream(8, "", "0 0 m 10 10 l S");
  d.open();
  Loader l;
  auto w = l.load(d.dict(2));
  ASSERT_TRUE(w);
  EXPECT_TRUE(l.warnings.empty());
  EXPECT_FLOAT_EQ(font_code_width(page, w->font, 65), 500.0f);
  EXPECT_FLOAT_EQ(font_code_width(page, w->font, 66), 0.01f * 3 * 1000);
  auto s = l.load(d.dict(4));
  ASSERT_TRUE(s);
  EXPECT_EQ(l.warnings, std::vector<uint8_t>{5});
  const Type3Font& t = *s->font.type3;
  EXPECT_FLOAT_EQ(font_type3_advance(page, t, 65), 750.0f);
  EXPECT_FLOAT_EQ(font_type3_advance(page, t, 66), 1000.0f);
  EXPECT_FLOAT_EQ(font_type3_advance(page, t, 67), 500.0f);
  EXPECT_FLOAT_EQ(font_type3_advance(page, t, 68), 0.0f);  // no procedure
  // Codes 68 and 69 both report 0 but are treated differently: without a procedure nothing is
  // remembered, while a scan that found no width is remembered so that it does not run again.
  EXPECT_FALSE(t.advance_cache[68]);
  EXPECT_FLOAT_EQ(font_type3_advance(page, t, 69), 0.0f);  // no d0 or d1: remembered
  EXPECT_TRUE(t.advance_cache[69]);
  EXPECT_EQ(glyph_simulator_code_to_gid(t, 65), 1u);
  // Ids belong to names and not to codes: 65 and 70 both name a and share id 1. Id 0 is left for
  // codes without a name, such as code 0.
  EXPECT_EQ(glyph_simulator_code_to_gid(t, 70), 1u);
  EXPECT_EQ(glyph_simulator_code_to_gid(t, 0), 0u);
  EXPECT_EQ(glyph_simulator_cache_get(t, 2), "b");
  l.load(d.dict(4));
  // Loading the same dictionary again reports again; the warning is not limited to the first load
  // of a font.
  EXPECT_EQ(l.warnings.size(), 2u);
  // With the content budget spent the width is not found, not remembered, and the page is
  // incomplete; with budget back the scan runs and is remembered.
  FontDecodeBudget budget;
  // Loads the font directly and not through l, which gives an empty advance cache. In t the width
  // of code 65 is already remembered, and the spent budget would never be noticed.
  auto t2 = type3_font_load(d.dict(4), nullptr, budget);
  PageState& ts = page;
  ts.content_budget = 0;
  // Cleared first so that the flag seen below can only come from this call.
  ts.incomplete = false;
  EXPECT_FLOAT_EQ(font_type3_advance(page, *t2, 65), 0.0f);
  EXPECT_TRUE(ts.incomplete);
  EXPECT_FALSE(t2->advance_cache[65]);
  ts.content_budget = kContentBudget;
  EXPECT_FLOAT_EQ(font_type3_advance(page, *t2, 65), 750.0f);
  EXPECT_TRUE(t2->advance_cache[65]);
  // The scan needs budget to run but does not use any of it up, so measuring widths leaves the
  // page's allowance for drawing.
  EXPECT_EQ(ts.content_budget, kContentBudget);
}

TEST(Type3Fonts, GlyphContextsAndTheProcedureCache) {
  PageState page;
  TestDoc d;
  d.object(1, "<< >>");
  d.object(2,
           "<< /Type /Font /Subtype /Type3 /CharProcs << /a 3 0 R /b 4 0 R >> /Encoding << "
           "/Differences [65 /a /b /z] >> >>");
  d.stream(3, "", "750 0 d0 0 0 10 10 re f");
  // 400 spaces compress to a few bytes, so a limit of 100 can cut this procedure only if it counts
  // decoded bytes and not the length of the stream.
  const std::string body(400, ' ');
  d.stream(4, " /Filter /FlateDecode", syntax::testing::zlib_compress(body));
  d.object(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>");
  d.open();
  Loader l;
  auto f = l.load(d.dict(2));
  ASSERT_TRUE(f);
  const Type3Font& t = *f->font.type3;

  InterpretContext ctx;
  ctx.states.emplace_back();
  ctx.top().font_size = 12;
  ctx.top().paint.fill_alpha = 0.5f;
  ctx.form_depth = 2;
  ctx.settings = std::make_shared<const InterpreterSettings>();
  auto resources = std::make_shared<syntax::PdfResources>();
  const uint32_t a = glyph_simulator_code_to_gid(t, 65);
  PdfGlyph g = pdf_glyph_build(f->font, a, 65, ctx, 0, 0, resources.get());
  ASSERT_TRUE(g.type3);
  EXPECT_EQ(g.type3->font, f->font.type3);
  EXPECT_EQ(g.type3->glyph_id, a);
  EXPECT_EQ(g.type3->code, 65u);
  // One more than the form_depth of 2 set above, so the content of a glyph counts as a further
  // level of nesting.
  EXPECT_EQ(g.type3->nesting, 3u);
  EXPECT_EQ(g.type3->settings, ctx.settings);
  ASSERT_TRUE(g.type3->resources);
  // The glyph holds a resources object of its own and not the caller's pointer, so it does not
  // depend on how long the caller's object lives.
  EXPECT_NE(g.type3->resources.get(), resources.get());
  // The glyph keeps the state it was shown in.
  ctx.top().font_size = 5;
  ctx.top().paint.fill_alpha = 1;
  EXPECT_EQ(g.type3->state.font_size, 12.0f);
  EXPECT_EQ(g.type3->state.paint.fill_alpha, 0.5f);
  // Font size 12 over the 1000 units of glyph space gives 0.012. The context already has size 5
  // here, but the transform was fixed when the glyph was built.
  EXPECT_NEAR(g.transform[0], 0.012, 1e-12);
  auto courier = l.load(d.dict(5));
  ASSERT_TRUE(courier);
  EXPECT_FALSE(pdf_glyph_build(courier->font, 1, 65, ctx, 0, 0, resources.get()).type3);

  // Procedures decode once and are shared; names without one, and ids never handed out, give none.
  auto p = type3_glyph_procedure(page, t, a);
  ASSERT_TRUE(p);
  EXPECT_EQ(std::string(p->begin(), p->end()), "750 0 d0 0 0 10 10 re f");
  EXPECT_EQ(type3_glyph_procedure(page, t, a).get(), p.get());
  EXPECT_FALSE(type3_glyph_procedure(page, t, glyph_simulator_code_to_gid(t, 67)));
  EXPECT_FALSE(type3_glyph_procedure(page, t, 99));

  // The content budget bounds the decoding: spent, nothing and the page incomplete; short, the
  // cut procedure for this page only; full, the whole procedure kept.
  PageState& ts = page;
  const uint32_t b = glyph_simulator_code_to_gid(t, 66);
  ts.content_budget = 0;
  ts.incomplete = false;
  EXPECT_FALSE(type3_glyph_procedure(page, t, b));
  EXPECT_TRUE(ts.incomplete);
  ts.content_budget = 100;
  ts.incomplete = false;
  auto cut = type3_glyph_procedure(page, t, b);
  ASSERT_TRUE(cut);
  EXPECT_LE(cut->size(), 100u);
  EXPECT_TRUE(ts.incomplete);
  // A cut procedure must stay out of the cache, or later pages with a full budget would draw the
  // shortened glyph.
  EXPECT_FALSE(t.procedure_cache.count("b"));
  ts.content_budget = kContentBudget;
  auto whole = type3_glyph_procedure(page, t, b);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), body.size());
  EXPECT_TRUE(t.procedure_cache.count("b"));

  // Kept only when decoded with budget to spare and while the document's kept procedures,
  // counted with their names and upkeep, stay within the allowance; otherwise decoded each time.
  const uint64_t cost = body.size() + 1 + 64;
  struct Keep {
    uint64_t budget, held;
    bool kept;
  };
  // The first row fills the allowance exactly and is kept; one byte more and it is not. In the
  // third, held is 2^64 - 9, and adding 465 would wrap to 456, which looks small, so the check
  // must not rely on the plain sum. The last shows that a budget of just kType3ProcedureMaxKept is
  // not enough to keep anything.
  for (const Keep& k :
       {Keep{kContentBudget, kType3ProcedureCacheBytes - cost, true},
        Keep{kContentBudget, kType3ProcedureCacheBytes - cost + 1, false},
        Keep{kContentBudget, ~uint64_t(0) - 8, false}, Keep{kType3ProcedureMaxKept, 0, false}}) {
    // Without this the procedure kept by an earlier step would be returned from the cache and the
    // row would test nothing.
    t.procedure_cache.erase("b");
    std::atomic<uint64_t> held{k.held};
    ts.content_budget = k.budget;
    auto got = type3_glyph_procedure(page, t, b, &held);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), body.size());
    EXPECT_EQ(t.procedure_cache.count("b") == 1, k.kept) << k.held;
    // A refused procedure must leave the shared counter as it was, even for a moment's
    // reservation; otherwise refusals would slowly use up the allowance of the whole document.
    EXPECT_EQ(held.load(), k.kept ? k.held + cost : k.held) << k.held;
  }
}

TEST(CidWidths, WAndW2Arrays) {
  TestDoc d;
  d.object(1, "<< >>");
  // String i becomes object 10 + i, so the first is object 10 and the last object 17. /DW in the
  // first points to object 3, a bare number, to show that references are followed.
  const char* dicts[] = {
      "/W [1 [500 600] 10 12 700] /DW 3 0 R",
      "/W [5 3 700 65535 [400 500] 70000 [400] 65530 70000 250]",
      "/W [1 [500] /Foo 3 [600]]",
      "/W [1 [500 /x 600] 2 [100] 2 [300] 1.9 [444]]",
      "/DW2 [900 -1100] /W2 [1 [-1000 500 880 -900 450 800]]",
      "/DW2 [900] /W2 [1 [-1000 500]]",
      "/DW2 [900 -1100 5] /W2 [0 10 -1000 500 880 20 [-1000]]",
      "/DW2 [900 -1100 /x] /W2 [0 10 -1000 500 880 20 21 -1000]",
  };
  uint32_t n = 10;
  for (const char* s : dicts) d.object(n++, std::string("<< ") + s + " >>");
  d.object(3, "321");
  d.open();
  auto w0 = cid_read_widths(*d.dict(10));
  EXPECT_EQ(w0, (std::unordered_map<uint32_t, float>{
                    {1, 500}, {2, 600}, {10, 700}, {11, 700}, {12, 700}}));
  EXPECT_EQ(cid_read_default_width(*d.dict(10)), 321.0f);
  EXPECT_EQ(cid_read_default_width(*d.dict(11)), 1000.0f);
  auto w1 = cid_read_widths(*d.dict(11));
  // The range 5 to 3 runs backwards and adds nothing. CIDs above 65535 are dropped, so 65530 to
  // 70000 becomes 65530 to 65535, six entries. It also replaces the 400 set for 65535 earlier,
  // because the later entry wins.
  EXPECT_EQ(w1.size(), 6u);
  EXPECT_EQ(w1.at(65535), 250.0f);
  EXPECT_EQ(w1.at(65530), 250.0f);
  EXPECT_FALSE(w1.count(70000));
  // Reading stops at the stray name /Foo: what came before it stays, and the width for CID 3 after
  // it is not read.
  EXPECT_EQ(cid_read_widths(*d.dict(12)), (std::unordered_map<uint32_t, float>{{1, 500}}));
  // The start 1.9 is cut to 1, so its 444 replaces the 500 of CID 1, and the second entry for CID
  // 2 replaces the first. The 600 after /x does not reach CID 3.
  EXPECT_EQ(cid_read_widths(*d.dict(13)),
            (std::unordered_map<uint32_t, float>{{1, 444}, {2, 300}}));
  auto v = cid_read_vertical_metrics(*d.dict(14));
  // In the array form each CID takes three numbers: the vertical advance, then the x and y of the
  // position vector. Six numbers after a start of 1 therefore cover CIDs 1 and 2.
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v.at(2).w1y, -900.0f);
  EXPECT_EQ(v.at(2).vy, 800.0f);
  EXPECT_EQ(cid_read_default_vertical(*d.dict(14)), std::make_pair(900.0f, -1100.0f));
  EXPECT_TRUE(cid_read_vertical_metrics(*d.dict(15)).empty());
  // /DW2 needs two numbers. With one, or with a third as in object 16, the pair falls back to 880
  // and -1000, while the trailing name in object 17 does no harm.
  EXPECT_EQ(cid_read_default_vertical(*d.dict(15)), std::make_pair(880.0f, -1000.0f));
  // The range 0 to 10 is well formed, but the incomplete triple after it discards the whole
  // result. In object 17 the leftover is a range without its last numbers, and there the 11
  // entries from 0 to 10 are kept.
  EXPECT_TRUE(cid_read_vertical_metrics(*d.dict(16)).empty());
  EXPECT_EQ(cid_read_default_vertical(*d.dict(16)), std::make_pair(880.0f, -1000.0f));
  EXPECT_EQ(cid_read_vertical_metrics(*d.dict(17)).size(), 11u);
  EXPECT_EQ(cid_read_default_vertical(*d.dict(17)), std::make_pair(900.0f, -1100.0f));
}

TEST(CidFonts, CodesCidsAndGlyphs) {
  PageState page;
  TestDoc d;
  d.object(1, "<< >>");
  d.object(
      2,
      "<< /Type /Font /Subtype /Type0 /BaseFont /Test /Encoding 3 0 R /DescendantFonts [4 0 R] >>");
  // Codes 00 to 80 are one byte long, and those from 8140 to 84FF two. CIDs count up from the
  // start of a range, so 0x20 is CID 1 and 0x41 is 1 + 0x21 = 0x22.
  d.stream(3, "",
           "begincodespacerange <00> <80> <8140> <84FF> endcodespacerange "
           "begincidrange <20> <7E> 1 <8140> <84BE> 100 endcidrange");
  d.object(4,
           "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Test /CIDSystemInfo << /Registry "
           "(Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor 5 0 R /W [1 [600]] "
           "/CIDToGIDMap 7 0 R >>");
  d.object(5, "<< /Flags 4 /FontFile2 6 0 R >>");
  d.stream(6, "", dejavu());
  // The explicit length is required: the data starts with a zero byte, and a plain C string would
  // end there.
  d.stream(7, "", std::string("\x00\x07\x00\x07\x00", 5));
  d.object(8, "<< /Type /Font /Subtype /Type0 /Encoding /Identity-V /DescendantFonts [9 0 R] >>");
  d.object(
      9, "<< /Subtype /CIDFontType2 /FontDescriptor 5 0 R /W [2 [600]] /W2 [1 [-1000 500 880]] >>");
  d.object(10, "<< /Type /Font /Subtype /Type0 /Encoding /Foo-H /DescendantFonts [9 0 R] >>");
  d.object(11,
           "<< /Type /Font /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [null 9 0 R] >>");
  d.object(12, "<< /Type /Font /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [13 0 R] >>");
  d.object(13, "<< /Subtype /CIDFontType2 /FontDescriptor 5 0 R /CIDToGIDMap 14 0 R >>");
  // Builds 65537 two-byte entries, one more than there are CIDs. The extra one holds 5 instead of
  // 3, so it can be told apart from the rest.
  std::string big;
  for (uint32_t i = 0; i <= 65536; ++i)
    big += i == 65536 ? std::string("\x00\x05", 2) : std::string("\x00\x03", 2);
  d.stream(14, "", big);
  d.open();
  Loader l;
  auto f = l.load(d.dict(2));
  ASSERT_TRUE(f);
  ASSERT_EQ(f->font.kind, FontKind::Type0);
  const Type0Font& t = *f->font.type0;
  EXPECT_FALSE(t.from_resolver);
  EXPECT_EQ(t.program_kind, Type0Font::Program::OpenType);
  // 82 A0 41 85 40: one two-byte code, a one-byte code, code 0 of length 1, the one-byte 40.
  const std::string text("\x82\xA0\x41\x85\x40", 5);
  std::vector<FontCode> codes;
  // Each step moves by the length that was returned, so a byte that starts no code still has to
  // report at least 1, or the loop would never end. Here 0x85 comes back as code 0 with length 1,
  // and reading picks up again at 0x40.
  for (size_t pos = 0; pos < text.size();) {
    codes.push_back(font_next_code(f->font, bytes(text), pos));
    pos += codes.back().length;
  }
  ASSERT_EQ(codes.size(), 4u);
  EXPECT_EQ(codes[0].code, 0x82A0u);
  EXPECT_EQ(codes[0].length, 2);
  EXPECT_EQ(codes[1].code, 0x41u);
  EXPECT_EQ(codes[2].code, 0u);
  EXPECT_EQ(codes[2].length, 1);
  EXPECT_EQ(codes[3].code, 0x40u);
  EXPECT_EQ(font_cid_for_code(t, 0x41, 1), 0x22u);
  // The length travels with the code: 0x0041 read as two bytes is not the one-byte code.
  EXPECT_EQ(font_cid_for_code(t, 0x41, 2), 0u);
  // CIDToGIDMap of five bytes: CIDs 0 and 1 both to glyph 7; glyph 7 back to CID 1.
  EXPECT_FALSE(t.cid_to_gid.identity);
  // Five bytes hold two entries, and the odd last byte is ignored. Going back from glyph 7 the
  // later CID wins, so the answer is 1 and not 0.
  EXPECT_EQ(t.cid_to_gid.cid_to_gid.size(), 2u);
  EXPECT_EQ(t.cid_to_gid.gid_to_cid.at(7), 1u);
  EXPECT_EQ(font_outline_glyph_for_code(f->font, 0x20, 1), 7u);  // CID 1
  EXPECT_EQ(font_outline_glyph_for_code(f->font, 0x21, 1), 0u);  // CID 2 not in the map
  EXPECT_EQ(font_code_width(page, f->font, 0x20, 1), 600.0f);
  EXPECT_EQ(font_code_width(page, f->font, 0x21, 1), 1000.0f);
  auto v = l.load(d.dict(8));
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->font.type0->horizontal);
  // The origin is the negated position vector. CID 1 takes 500 and 880 from /W2. CID 2 has no
  // entry there, so x is half its width of 600 and y the default 880. A horizontal font gives
  // zeros.
  EXPECT_EQ(font_cid_vertical_origin(v->font, 1, 2), std::make_pair(-500.0, -880.0));
  EXPECT_EQ(font_cid_vertical_origin(v->font, 2, 2), std::make_pair(-300.0, -880.0));
  EXPECT_EQ(font_cid_vertical_origin(f->font, 0x20, 1), std::make_pair(0.0, 0.0));
  EXPECT_EQ(font_outline_glyph_for_code(v->font, 0x24, 2), 0x24u);  // Identity
  GraphicsState ts;
  ts.font_size = 10;
  font_code_advance(page, v->font, ts, 1, 2);
  // In vertical writing the advance moves f and not e: -1000 / 1000 * 10 = -10.
  EXPECT_DOUBLE_EQ(ts.text_matrix.f, -10.0);  // w1y of CID 1 is -1000
  EXPECT_TRUE(l.load(d.dict(10))->fallback);
  // Only the first element of /DescendantFonts counts: it is null here, and the usable font after
  // it is not tried.
  EXPECT_TRUE(l.load(d.dict(11))->fallback);
  // More than 65536 glyph ids: the map stops at CID 65535.
  auto big_map = l.load(d.dict(12));
  ASSERT_TRUE(big_map);
  EXPECT_EQ(big_map->font.type0->cid_to_gid.cid_to_gid.at(0), 3u);
  EXPECT_EQ(big_map->font.type0->cid_to_gid.cid_to_gid.size(), 65536u);
}

TEST(CidFonts, ArialOrTimesNames) {
  for (const char* yes : {"ArialMT", "Arial,Bold", "TimesNewRomanPS-BoldItalicMT", "TimesNewRoman",
                          "ABCDEF+Arial,Bold"})
    EXPECT_TRUE(font_name_is_arial_or_times(yes)) << yes;
  // The whole name has to fit, not just its start: ArialNarrow begins with Arial and is still
  // refused, and so is Times-Roman, although it is a Times face.
  for (const char* no : {"Arial-Black", "ArialNarrow", "Times-Roman"})
    EXPECT_FALSE(font_name_is_arial_or_times(no)) << no;
}

// Checks the text matrix after one shown code. A Courier glyph is 600 wide, so at size 10 it moves
// 600 / 1000 * 10 = 6 before any spacing is added.
TEST(TextAdvance, SpacingScalingAndTransform) {
  PageState page;
  TestDoc d;
  d.object(1, "<< >>");
  d.object(2, "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>");
  d.object(3, "<< /Type /Font /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [4 0 R] >>");
  d.object(4, "<< /Subtype /CIDFontType2 /FontDescriptor 5 0 R /DW 500 >>");
  d.object(5, "<< /FontFile2 6 0 R >>");
  d.stream(6, "", dejavu());
  d.open();
  Loader l;
  auto c = l.load(d.dict(2));
  ASSERT_TRUE(c);
  GraphicsState a, b;
  a.font_size = b.font_size = 10;
  a.word_spacing = b.word_spacing = 5;
  a.char_spacing = b.char_spacing = 1;
  font_code_advance(page, c->font, a, 32, 1);
  font_code_advance(page, c->font, b, 33, 1);
  EXPECT_DOUBLE_EQ(a.text_matrix.e, 6 + 1 + 5);
  EXPECT_DOUBLE_EQ(b.text_matrix.e, 6 + 1);
  GraphicsState h;
  h.font_size = 10;
  h.horizontal_scaling = 50;
  h.char_spacing = 2;
  font_code_advance(page, c->font, h, 65, 1);
  // Horizontal scaling applies to the character spacing as well as the glyph: (6 + 2) * 0.5 = 4,
  // not 6 * 0.5 + 2 = 5.
  EXPECT_DOUBLE_EQ(h.text_matrix.e, (6 + 2) * 0.5);
  auto t0 = l.load(d.dict(3));
  ASSERT_TRUE(t0);
  GraphicsState w;
  w.font_size = 10;
  w.word_spacing = 5;
  font_code_advance(page, t0->font, w, 0x20, 2);
  EXPECT_DOUBLE_EQ(w.text_matrix.e, 5.0);  // no word spacing for a two-byte code 32
  GraphicsState g;
  g.horizontal_scaling = 50;
  g.font_size = 12;
  g.rise = 2;
  InterpretContext gctx;
  gctx.states.push_back(gstate_clone(g));
  const auto m = pdf_glyph_build(c->font, 1, 65, gctx, 0, 0, nullptr).transform;
  // The x scale is 12 / 1000 * 0.5 = 0.006, while the y scale keeps the full 0.012 because scaling
  // is horizontal only. The rise of 2 ends up in the vertical offset.
  const std::array<double, 6> want{0.006, 0, 0, 0.012, 0, 2};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(m[i], want[i], 1e-12) << i;
}

// Follows Type0 fonts that have no program of their own. Objects 3 and 5 share the name Arial,Bold
// and differ in their character collection, which alone changes how the substitute is used.
TEST(CidFonts, SubstitutesCollectionsAndUnicode) {
  TestDoc d;
  d.object(1, "<< >>");
  d.object(2,
           "<< /Type /Font /Subtype /Type0 /BaseFont /ABCDEF+Arial,Bold /Encoding /Identity-H "
           "/DescendantFonts [3 0 R] >>");
  d.object(3,
           "<< /Subtype /CIDFontType2 /BaseFont /ABCDEF+Arial,Bold /CIDSystemInfo << /Registry "
           "(Adobe) /Ordering (Identity) /Supplement 0 >> >>");
  d.object(4,
           "<< /Type /Font /Subtype /Type0 /BaseFont /ABCDEF+Arial,Bold /Encoding /Identity-H "
           "/DescendantFonts [5 0 R] >>");
  d.object(5,
           "<< /Subtype /CIDFontType2 /BaseFont /ABCDEF+Arial,Bold /CIDSystemInfo << /Registry "
           "(Adobe) /Ordering (Japan1) >> >>");
  d.object(6,
           "<< /Type /Font /Subtype /Type0 /BaseFont /MSMincho /Encoding /Identity-H "
           "/DescendantFonts [7 0 R] >>");
  // /Ordering is written as a name here and not as a string, so no collection is recognised, and
  // without one there is no ToUnicode map to borrow either.
  d.object(7,
           "<< /Subtype /CIDFontType2 /CIDSystemInfo << /Registry (Adobe) /Ordering /Japan1 >> >>");
  d.object(8,
           "<< /Type /Font /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [9 0 R] "
           "/ToUnicode /Identity-H >>");
  d.object(9,
           "<< /Subtype /CIDFontType2 /CIDSystemInfo << /Registry (Adobe) /Ordering (Japan1) "
           "/Supplement 4 >> /FontDescriptor 10 0 R >>");
  d.object(10, "<< /FontFile2 11 0 R >>");
  d.stream(11, "", dejavu());
  d.open();
  Loader l;
  auto arial = l.load(d.dict(2));
  ASSERT_TRUE(arial);
  EXPECT_TRUE(arial->font.type0->from_resolver);
  EXPECT_TRUE(arial->font.type0->standard_glyph_order);
  EXPECT_FALSE(arial->font.type0->cjk_collection);
  auto japan = l.load(d.dict(4));
  ASSERT_TRUE(japan);
  const Type0Font& j = *japan->font.type0;
  EXPECT_FALSE(j.standard_glyph_order);
  EXPECT_TRUE(j.cjk_collection);
  // A substitute without ToUnicode takes the collection's UCS2 CMap, looked up by CID.
  ASSERT_TRUE(j.to_unicode);
  EXPECT_TRUE(j.to_unicode_by_cid);
  EXPECT_EQ(font_code_unicode(japan->font, 0x0022, 2), U"A");  // Adobe-Japan1 CID 34
  // Glyphs of a substitute come through Unicode; the CID of a CJK collection is never a glyph id.
  ASSERT_TRUE(j.cff);
  EXPECT_EQ(font_outline_glyph_for_code(japan->font, 0x0022, 2), j.cff_names.get(*j.cff).at("A"));
  // This CID has no glyph in the substitute. The answer is 0 and not glyph 1200, which would draw
  // an unrelated character.
  EXPECT_EQ(font_outline_glyph_for_code(japan->font, 1200, 2), 0u);
  // That leaves its CJK text undrawn, which a notice says once, naming the font and what to
  // install; the substitute of a font outside the collections draws and says nothing.
  ASSERT_EQ(l.notices.size(), 1u);
  EXPECT_NE(l.notices[0].find("ABCDEF+Arial,Bold (Adobe-Japan1)"), std::string::npos);
  EXPECT_NE(l.notices[0].find("Japanese font (IPA, Takao or VL Gothic)"), std::string::npos);
  ASSERT_TRUE(l.load(d.dict(4)));
  EXPECT_EQ(l.notices.size(), 1u);
  auto no_collection = l.load(d.dict(6));
  ASSERT_TRUE(no_collection);
  EXPECT_FALSE(no_collection->font.type0->cjk_collection);
  EXPECT_FALSE(no_collection->font.type0->to_unicode);
  auto embedded = l.load(d.dict(8));
  ASSERT_TRUE(embedded);
  const Type0Font& e = *embedded->font.type0;
  EXPECT_FALSE(e.from_resolver);
  EXPECT_TRUE(e.to_unicode_identity);
  EXPECT_FALSE(e.to_unicode_by_cid);
  EXPECT_TRUE(e.cid_to_unicode.armed());  // deferred until text needs it
  EXPECT_EQ(l.notices.size(), 1u);        // an embedded program draws: no notice
  // With an identity /ToUnicode the code itself is the Unicode value, so no collection table is
  // needed for this answer.
  EXPECT_EQ(font_code_unicode(embedded->font, 0x263A, 2), U"\u263A");
}

TEST(CidFonts, CidKeyedCffProgram) {
  const std::string cff = read_file(OV_INTERPRET_TESTDATA "/fonts/cid_keyed.cff");
  ASSERT_FALSE(cff.empty());
  // The program is read on its own first, so a failure here points to the CFF reader and not to
  // the dictionaries around it.
  auto p = cff_program_load(font_bytes(std::vector<uint8_t>(cff.begin(), cff.end())));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->cid_keyed);
  EXPECT_EQ(p->cid_to_gid.at(20), 2u);
  TestDoc d;
  d.object(1, "<< >>");
  d.object(2, "<< /Type /Font /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [3 0 R] >>");
  d.object(3,
           "<< /Subtype /CIDFontType0 /FontDescriptor 4 0 R /CIDSystemInfo << /Registry (Adobe) "
           "/Ordering (Identity) /Supplement 0 >> >>");
  d.object(4, "<< /FontFile3 5 0 R >>");
  d.stream(5, " /Subtype /CIDFontType0C", cff);
  d.open();
  Loader l;
  auto f = l.load(d.dict(2));
  ASSERT_TRUE(f);
  ASSERT_EQ(f->font.type0->program_kind, Type0Font::Program::Cff);
  EXPECT_FALSE(f->font.type0->from_resolver);
  // The font has no /CIDToGIDMap, so CIDs go through the program's own charset: 10, 20 and 30 are
  // glyphs 1, 2 and 3. Using a CID directly as a glyph id would give 10 here.
  EXPECT_EQ(font_outline_glyph_for_code(f->font, 10, 2), 1u);
  EXPECT_EQ(font_outline_glyph_for_code(f->font, 20, 2), 2u);
  EXPECT_EQ(font_outline_glyph_for_code(f->font, 30, 2), 3u);
  EXPECT_EQ(font_outline_glyph_for_code(f->font, 11, 2), 0u);  // not in the charset
  EXPECT_TRUE(f->font.type0->cff->outline(2));
}

TEST(StandardFonts, XHeightOfTheSubstitute) {
  Loader l;
  // Asks for the fallback straight from the resolver, without a document or a cache; the Loader
  // only supplies the settings.
  auto fb = font_standard_fallback(l.settings.font_resolver);
  ASSERT_TRUE(fb);
  const double x = standard_font_x_height(*fb->font.type1->standard, -1);
  EXPECT_GT(x, 400);
  EXPECT_LT(x, 600);
}

TEST(FontLoading, JobsOfOneDocumentShareOnlyFontsThatDependOnItAlone) {
  // Two jobs over one document store: an embedded program is built once and handed to the
  // second job as it is; a substitute, a Type 3 font, a dictionary that builds no font and a
  // program read while the page's decode budget ran short are built by each job itself.
  TestDoc d;
  d.object(1, "<< >>");
  d.object(2, "<< /Type /Font /Subtype /TrueType /BaseFont /DejaVuSans /FontDescriptor 4 0 R >>");
  d.object(3,
           "<< /Type /Font /Subtype /TrueType /BaseFont /DejaVuSans /FirstChar 65 /LastChar 65 "
           "/Widths [600] /FontDescriptor 4 0 R >>");
  d.object(4, "<< /Flags 32 /FontFile2 5 0 R >>");
  d.stream(5, "", dejavu());
  d.object(6, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  d.object(7,
           "<< /Type /Font /Subtype /Type3 /FontMatrix [0.001 0 0 0.001 0 0] /CharProcs << >> "
           "/Encoding << /Differences [] >> /FirstChar 0 /LastChar 0 /Widths [500] >>");
  d.object(8, "<< /Type /Font /Subtype /Nonsense >>");
  d.object(9, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >>");
  d.open();
  auto store = std::make_shared<DocumentFontCache>();
  Loader a, b;
  a.cache.document = store;
  b.cache.document = store;
  struct Case {
    uint32_t object;
    bool shared;
    uint64_t budget;  // the decode budget left on the page when the first job loads it
  };
  // Only the first row is shared. The last uses an embedded program, which could be shared, but
  // starts one byte below kFontDecodeCap, so its result may depend on that page and must not reach
  // other jobs.
  const Case cases[] = {
      {2, true, ~uint64_t(0)},  {6, false, ~uint64_t(0)},       {7, false, ~uint64_t(0)},
      {8, false, ~uint64_t(0)}, {3, false, kFontDecodeCap - 1},
  };
  // Gives the address of whichever part the font holds, as an untyped pointer, so one comparison
  // works for each kind.
  auto part = [](const PdfFont& f) -> const void* {
    if (f.type1) return f.type1.get();
    if (f.truetype) return f.truetype.get();
    if (f.type3) return f.type3.get();
    return f.type0.get();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    std::optional<FontLoadResult> first;
    a.cache.decode_budget.left = c.budget;
    first = a.load(d.dict(c.object));
    // Back to a full budget, or the shortage set for one row would carry over to later loads by
    // the same job.
    a.cache.decode_budget = {};
    auto second = b.load(d.dict(c.object));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->fallback, second->fallback);
    EXPECT_EQ(first->font.kind, second->font.kind);
    // Both results are still held here, so different addresses really mean two separate fonts.
    EXPECT_EQ(part(first->font) == part(second->font), c.shared);
    // A later job of either kind finds what the first one settled.
    EXPECT_EQ(part(b.load(d.dict(c.object))->font), part(second->font));
  }
  // A font of the store is the same for every job: the code of a shown glyph maps alike.
  EXPECT_EQ(font_outline_glyph_for_code(b.load(d.dict(2))->font, 'A'), 36u);
  // The store is bounded like a job's cache: past its budget it lets go of everything, and the
  // font taken by a job stays whole.
  auto held = a.load(d.dict(2));
  // Too small for any font, so the next insertion empties the store. The newest entry still stays,
  // which is why the size below is 1 and not 0.
  store->budget = 1;
  Loader c;
  c.cache.document = store;
  ASSERT_TRUE(c.load(d.dict(9)));
  EXPECT_EQ(store->entries.size(), 1u);
  auto rebuilt = c.load(d.dict(2));
  ASSERT_TRUE(rebuilt && held);
  EXPECT_NE(rebuilt->font.truetype, held->font.truetype);
  EXPECT_EQ(rebuilt->font.identity, held->font.identity);
  EXPECT_EQ(font_outline_glyph_for_code(held->font, 'A'), 36u);
}

TEST(FontLoading, ThreadsOfOneDocumentLoadASharedFontOnce) {
  // Every thread of a pool asks for the same font at the same time: one builds it, the others
  // wait for it, and all draw from the one font at once (its code cache and program faces).
  TestDoc d;
  d.object(1, "<< >>");
  d.object(2, "<< /Type /Font /Subtype /TrueType /BaseFont /DejaVuSans /FontDescriptor 4 0 R >>");
  d.object(4, "<< /Flags 32 /FontFile2 5 0 R >>");
  d.stream(5, "", dejavu());
  d.open();
  auto store = std::make_shared<DocumentFontCache>();
  constexpr int kThreads = 4;
  // The vectors have their full size before the threads start, and each thread writes only its own
  // element, so no lock is needed. char and not bool is essential for the flags: vector<bool>
  // packs bits, and neighbouring threads would write to the same byte.
  std::vector<const TrueTypeFont*> got(kThreads, nullptr);
  std::vector<uint32_t> gids(kThreads, 0);
  std::vector<char> outlined(kThreads, 0);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        Loader l;
        l.cache.document = store;
        auto f = l.load(d.dict(2));
        // A failed load leaves the null pointer in place, and the main thread reports it after the
        // join.
        if (!f) return;
        // Only the address is compared later. The font outlives the thread's Loader because the
        // store keeps it.
        got[size_t(t)] = f->font.truetype.get();
        for (uint32_t code = 32; code < 127; ++code)
          gids[size_t(t)] += font_outline_glyph_for_code(f->font, code);
        outlined[size_t(t)] = f->font.truetype->program->outline(36).has_value();
      });
    // The join has to come before the results are read, as nothing else orders the threads' writes
    // against the checks below.
    for (std::thread& t : threads) t.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    ASSERT_NE(got[size_t(t)], nullptr);
    EXPECT_EQ(got[size_t(t)], got[0]);
    EXPECT_EQ(gids[size_t(t)], gids[0]);
    EXPECT_TRUE(outlined[size_t(t)]);
  }
  EXPECT_EQ(store->entries.size(), 1u);
  // No load may stay marked as running: a later request for that font could wait for a builder
  // that has already finished.
  EXPECT_TRUE(store->loading.empty());
}

TEST(FontLoading, PrefetchLoadsAPagesSharedFontsAheadAndHandsOverTheirFaces) {
  // A page's /Font dictionary: embedded programs (a simple and a CID-keyed font, one of them
  // under two names) are loaded into the document's store on threads of their own, and so is the
  // program of a substitute (the substitute itself stays with each job); a Type 3 font, a missing
  // object and a font the store holds already are left alone. The first thread to draw from a
  // prefetched program takes over the face its loader opened.
  TestDoc d;
  d.object(1, "<< >>");
  d.object(2, "<< /Type /Font /Subtype /TrueType /BaseFont /DejaVuSans /FontDescriptor 4 0 R >>");
  d.object(3,
           "<< /Type /Font /Subtype /TrueType /BaseFont /DejaVuSans /FirstChar 65 /LastChar 65 "
           "/Widths [600] /FontDescriptor 4 0 R >>");
  d.object(4, "<< /Flags 32 /FontFile2 5 0 R >>");
  d.stream(5, "", dejavu());
  d.object(6, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  d.object(7,
           "<< /Type /Font /Subtype /Type3 /FontMatrix [0.001 0 0 0.001 0 0] /CharProcs << >> "
           "/Encoding << /Differences [] >> /FirstChar 0 /LastChar 0 /Widths [500] >>");
  d.object(8,
           "<< /Type /Font /Subtype /Type0 /BaseFont /DejaVuSans /Encoding /Identity-H "
           "/DescendantFonts [11 0 R] >>");
  d.object(11,
           "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /DejaVuSans /CIDSystemInfo << "
           "/Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor 4 0 R "
           "/CIDToGIDMap /Identity >>");
  // Object 2 appears under two names, 3 is loaded beforehand, 7 is a Type 3 font and 99 does not
  // exist. That leaves 2, 6 and 8, the three loads expected from the prefetch.
  d.object(10, "<< /F1 2 0 R /F2 3 0 R /F3 6 0 R /F4 7 0 R /F5 2 0 R /F6 8 0 R /F7 99 0 R >>");
  d.open();
  Loader job;
  {
    FontPrefetch none(job.cache, job.settings, d.dict(10), UINT64_MAX);
    EXPECT_EQ(none.fonts(), 0u) << "without a document store there is nothing to share";
  }
  auto store = std::make_shared<DocumentFontCache>();
  job.cache.document = store;
  Loader other;
  other.cache.document = store;
  ASSERT_TRUE(other.load(d.dict(3)));
  {
    FontPrefetch ahead(job.cache, job.settings, d.dict(10), UINT64_MAX);
    EXPECT_EQ(ahead.fonts(), 3u);
    // The store is read directly below, so the loader threads must have finished first.
    ahead.wait();
  }
  // Has two levels of empty. A null result means the store has no entry, as for the Type 3 font; a
  // pointer to an empty font means an entry that says each job builds its own, as for the
  // substitute.
  auto entry = [&](uint32_t object) -> const std::shared_ptr<const PdfFont>* {
    auto it = store->entries.find(font_cache_key(d.dict(object).get()));
    return it == store->entries.end() ? nullptr : &it->second;
  };
  ASSERT_TRUE(entry(2) && *entry(2));
  ASSERT_TRUE(entry(8) && *entry(8));
  ASSERT_TRUE(entry(6));
  EXPECT_FALSE(*entry(6)) << "a substitute is made by each job";
  EXPECT_FALSE(entry(7));
  EXPECT_TRUE(store->loading.empty());
  ASSERT_EQ(store->substitutes.size(), 1u);
  auto simple = job.load(d.dict(2));
  auto cid = job.load(d.dict(8));
  auto standard = job.load(d.dict(6));
  ASSERT_TRUE(simple && simple->font.truetype && simple->font.truetype->program);
  ASSERT_TRUE(cid && cid->font.type0 && cid->font.type0->sfnt);
  ASSERT_TRUE(standard && standard->font.type1 && standard->font.type1->standard);
  EXPECT_EQ(simple->font.truetype.get(), (*entry(2))->truetype.get());
  const CffProgram* substitute = standard->font.type1->standard->cff.get();
  EXPECT_EQ(substitute, store->substitutes[0].second.get());
  for (const ProgramCommon* p :
       {static_cast<const ProgramCommon*>(simple->font.truetype->program.get()),
        static_cast<const ProgramCommon*>(cid->font.type0->sfnt.get()),
        static_cast<const ProgramCommon*>(substitute)}) {
    ASSERT_NE(p, nullptr);
    // This must run before anything is drawn from these programs. The count is 1 before and after
    // the outline; a drawing thread that opened a face of its own would make it 2.
    EXPECT_EQ(p->faces->open_faces(), 1u) << "the loader's face waits for the first drawer";
    EXPECT_TRUE(p->outline(36).has_value());
    EXPECT_EQ(p->faces->open_faces(), 1u) << "the drawer took it over instead of opening one";
  }
  EXPECT_EQ(font_outline_glyph_for_code(simple->font, 'A'), 36u);
  // Another job of the document makes its own substitute on the same program.
  Loader next;
  next.cache.document = store;
  auto again_standard = next.load(d.dict(6));
  ASSERT_TRUE(again_standard && again_standard->font.type1->standard);
  // The substitute objects differ because each job records its own codes and widths in them, while
  // the program underneath is one and the same.
  EXPECT_NE(again_standard->font.type1->standard.get(), standard->font.type1->standard.get());
  EXPECT_EQ(again_standard->font.type1->standard->cff.get(), substitute);
  // Nothing is left to load ahead for the next page with the same fonts.
  FontPrefetch again(job.cache, job.settings, d.dict(10), UINT64_MAX);
  // Even object 6, whose entry holds no font, counts as done, since its program is already among
  // the store's substitutes.
  EXPECT_EQ(again.fonts(), 0u);
}

}  // namespace
}  // namespace folaria::interpret
