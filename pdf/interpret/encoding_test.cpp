/*
 * Pins down how simple-font encodings and widths are read, using tiny PDF objects parsed by
 * TestDoc as well as direct table lookups. Malformed input gets as much attention as good input:
 * codes out of range, reversed ranges, entries of the wrong type and indirect values each have an
 * expected result. TestDoc needs its objects added before open, and dictionaries are fetched after
 * it.
 */
#include "pdf/interpret/encoding.h"

#include <gtest/gtest.h>

#include "pdf/interpret/glyph_tables.h"
#include "testing/interpret/font_test_doc.h"

namespace folaria::interpret {
namespace {

using testing::TestDoc;

TEST(Encodings, BaseTables) {
  using K = EncodingKind;
  struct Case {
    K kind;
    uint32_t code;
    std::optional<std::string_view> name;
  };
  // Covers the rules outside the tables too: code 0 gives .notdef even for BuiltIn, and unassigned
  // WinAnsi codes 127 and 157 become bullet while 31 does not.
  const Case cases[] = {
      {K::WinAnsi, 149, "bullet"},     {K::WinAnsi, 127, "bullet"},
      {K::WinAnsi, 157, "bullet"},     {K::WinAnsi, 31, std::nullopt},
      {K::WinAnsi, 0, ".notdef"},      {K::WinAnsi, 160, "nbspace"},
      {K::WinAnsi, 173, "sfthyphen"},  {K::WinAnsi, 39, "quotesingle"},
      {K::WinAnsi, 128, "Euro"},       {K::MacRoman, 240, "apple"},
      {K::MacRoman, 219, "currency"},  {K::MacRoman, 202, "nbspace"},
      {K::MacRoman, 173, "notequal"},  {K::MacRoman, 127, std::nullopt},
      {K::Standard, 39, "quoteright"}, {K::Standard, 127, std::nullopt},
      {K::Standard, 0xAE, "fi"},       {K::MacExpert, 0x56, "ff"},
      {K::MacExpert, 0x61, "Asmall"},  {K::BuiltIn, 65, std::nullopt},
      {K::BuiltIn, 0, ".notdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + " " + std::to_string(c.code));
    EXPECT_EQ(standard_encoding_glyph_name(c.kind, c.code), c.name);
  }
  // Symbol and ZapfDingbats have no EncodingKind, so their tables are read directly.
  EXPECT_EQ(tables::kSymbolEncoding[97], std::string_view("alpha"));
  EXPECT_EQ(tables::kSymbolEncoding[240], nullptr);
  EXPECT_EQ(tables::kZapfDingbatsEncoding[33], std::string_view("a1"));
  EXPECT_EQ(tables::kMacGlyphOrder[257], std::string_view("dcroat"));
  EXPECT_EQ(mac_roman_code_for_name("Adieresis"), 128);
  // The extras table puts Euro at 219, where the MacRoman lookup above yields currency: the base
  // table wins for code to name, yet the inverse map still finds Euro.
  EXPECT_EQ(mac_extras_code_for_name("Euro"), 219);
}

TEST(Encodings, DifferencesAndBaseEncoding) {
  TestDoc d;
  d.object(1, "<< /Type /Catalog >>");
  // The name /c at 300 is out of range and dropped, leaving three entries, and 65 restarts the
  // count.
  d.object(
      2,
      "<< /Encoding << /Differences [24 /a /b 300 /c 65 /A] /BaseEncoding /WinAnsiEncoding >> >>");
  // Here /x falls on -1 and is dropped, /y follows at 0, and 1.9 truncates to 1 for /z.
  d.object(3, "<< /Encoding << /Differences [-1 /x /y 1.9 /z] >> >>");
  d.object(4, "<< /Encoding /MacExpertEncoding >>");
  // A name that is not one of the four base encodings reads as BuiltIn.
  d.object(5, "<< /Encoding /Identity-H >>");
  d.object(6, "<< /Encoding 7 0 R >>");
  // The two names are raw bytes written with # escapes, and the base encoding is reached through a
  // reference.
  d.object(7, "<< /Differences [32 /#ff#fe /#ff#fd] /BaseEncoding 8 0 R >>");
  d.object(8, "/MacRomanEncoding");
  d.open();
  auto e2 = font_read_encoding(d.dict(2).get());
  EXPECT_EQ(e2.kind, EncodingKind::WinAnsi);
  EXPECT_EQ(e2.differences.size(), 3u);
  EXPECT_EQ(*e2.difference(24), "a");
  EXPECT_EQ(*e2.difference(25), "b");
  EXPECT_EQ(*e2.difference(65), "A");
  auto e3 = font_read_encoding(d.dict(3).get());
  EXPECT_EQ(e3.kind, EncodingKind::BuiltIn);
  EXPECT_EQ(*e3.difference(0), "y");
  EXPECT_EQ(*e3.difference(1), "z");
  EXPECT_EQ(e3.differences.size(), 2u);
  EXPECT_EQ(font_read_encoding(d.dict(4).get()).kind, EncodingKind::MacExpert);
  EXPECT_EQ(font_read_encoding(d.dict(5).get()).kind, EncodingKind::BuiltIn);
  // Names that are not UTF-8 keep their own bytes: two such names stay two names.
  auto e6 = font_read_encoding(d.dict(6).get());
  EXPECT_EQ(e6.kind, EncodingKind::MacRoman);
  EXPECT_EQ(*e6.difference(32), "\xff\xfe");
  EXPECT_EQ(*e6.difference(33), "\xff\xfd");
}

TEST(Encodings, Widths) {
  TestDoc d;
  d.object(1, "<< /Type /Catalog >>");
  // The string in the middle is no number, so code 33 takes the missing width while 34 still gets
  // 500.
  d.object(2, "<< /FirstChar 32 /LastChar 34 /Widths [250 (x) 500] >>");
  d.object(3, "<< /MissingWidth 7 0 R >>");
  // The range runs past 255, so six of the nine widths are used and code 255 gets the sixth.
  d.object(4, "<< /FirstChar 250 /LastChar 300 /Widths [1 2 3 4 5 6 7 8 9] >>");
  d.object(5, "<< /FirstChar -1 /LastChar 3 /Widths [1 2] >>");
  d.object(6, "<< /FirstChar 40 /LastChar 30 /Widths [1 2] >>");
  d.object(7, "333.5");
  d.object(8, "<< /FirstChar 65.7 /LastChar 66 /Widths 9 0 R >>");
  d.object(9, "[600 10 0 R]");
  d.object(10, "700");
  d.open();
  auto w = font_read_widths(d.dict(2).get(), d.dict(3).get());
  EXPECT_EQ(w.missing_width, 333.5f);
  EXPECT_EQ(w.width(32), 250.0f);
  EXPECT_EQ(w.width(33), 333.5f);
  EXPECT_EQ(w.width(34), 500.0f);
  // Code 35 lies after LastChar; the table exists, so the answer is the missing width and not an
  // empty result.
  EXPECT_EQ(w.width(35), 333.5f);
  auto w4 = font_read_widths(d.dict(4).get(), nullptr);
  EXPECT_EQ(w4.width(250), 1.0f);
  EXPECT_EQ(w4.width(255), 6.0f);
  EXPECT_EQ(w4.width(249), 0.0f);
  // A negative FirstChar is not accepted as an unsigned value, so no table is made at all.
  EXPECT_TRUE(font_read_widths(d.dict(5).get(), nullptr).widths.empty());
  auto w6 = font_read_widths(d.dict(6).get(), nullptr);
  // A reversed range differs from that: the table exists but holds no widths, and each code reads
  // as the default missing width of 0.
  ASSERT_EQ(w6.widths.size(), 256u);
  EXPECT_EQ(w6.width(40), 0.0f);
  auto w8 = font_read_widths(d.dict(8).get(), nullptr);
  // FirstChar 65.7 counts as 65, and both the array and its second element are resolved through
  // references.
  EXPECT_EQ(w8.width(65), 600.0f);
  EXPECT_EQ(w8.width(66), 700.0f);
}

TEST(Encodings, NumberedNameMismatch) {
  EXPECT_FALSE(numbered_name_is_mismatch("G65", 65));
  EXPECT_TRUE(numbered_name_is_mismatch("G99", 66));
  // The number agrees with the code here, but a code below 32 is a mismatch regardless.
  EXPECT_TRUE(numbered_name_is_mismatch("g10", 10));
  EXPECT_FALSE(numbered_name_is_mismatch("A", 10));        // in the glyph list
  EXPECT_FALSE(numbered_name_is_mismatch("uni0041", 10));  // a uni name
  EXPECT_FALSE(numbered_name_is_mismatch("xyzw12", 10));   // not a numbered name
  EXPECT_FALSE(numbered_name_is_mismatch(std::nullopt, 10));
}

}  // namespace
}  // namespace folaria::interpret
