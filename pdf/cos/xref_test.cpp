/*
 * Feeds small hand-built sections to the lazy and eager readers and compares the outcome: read,
 * refused or an exact error text. Further tests look up entries in sections that were kept, read
 * object headers, and walk whole chains of revisions to see when the map form is chosen and which
 * warnings appear. Positions in the expected errors are byte offsets in the literal input, so
 * editing an input shifts them.
 */
#include "pdf/cos/xref.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pdf/cos/chain.h"
#include "pdf/cos/document.h"
#include "testing/cos_pdf/cos_pdf_writer.h"

namespace folaria::cos {
namespace {

// Tests that look up table rows must keep the returned document alive, because a table's section
// holds row positions and the rows are read again from file().
CosDocument doc_of(const std::string& s) {
  CosDocument d;
  d.bytes = std::make_shared<const CosBytes>(s.begin(), s.end());
  return d;
}

// "lazy", "refused" or the error text, for the section at the start of `s`.
std::string lazy(const std::string& s) {
  CosDocument d = doc_of(s);
  auto r = cos_read_xref_section(d, 0);
  if (!r) return cos_error_display(r.error());
  return r->has_value() ? "lazy" : "refused";
}

// Starts with an empty map, so suspects come from this one section alone. They and the map are
// copied out before the result is tested, so a caller also sees what a failed read had already
// stored.
std::string eager(const std::string& s, std::vector<uint32_t>* suspects_out = nullptr,
                  CosXrefMap* map_out = nullptr) {
  CosDocument d = doc_of(s);
  CosXrefMap map;
  std::vector<uint32_t> suspects;
  std::vector<std::string> warnings;
  uint64_t rows = 0;
  auto r = cos_read_xref_section_into_map(d, 0, map, suspects, rows, warnings);
  if (suspects_out) *suspects_out = suspects;
  if (map_out) *map_out = map;
  if (!r) return cos_error_display(r.error());
  return "eager";
}

const std::string kTrailer = "trailer\n<< /Size 9 >>\n";

// Each table goes through both readers. Input that is merely irregular is refused lazily yet read
// eagerly, while malformed input must give the same error at the same byte from both. For the bad
// keyword, 9 bytes of headings and an 18-byte row put the position at 27.
TEST(CosXrefSection, ClassicTablesLazyOrEager) {
  struct Case {
    std::string name, table, lazy, eager;
  } cases[] = {
      {"LF rows", "xref\n0 3\n0000000000 65535 f\n0000000100 00000 n\n0000000200 00000 n\n", "lazy",
       "eager"},
      {"CR LF rows",
       "xref\n0 3\n0000000000 65535 f\r\n0000000100 00000 n\r\n0000000200 00000 n\r\n", "lazy",
       "eager"},
      {"comment between rows",
       "xref\n0 3\n0000000000 65535 f\n%x\n0000000100 00000 n\n0000000200 00000 n\n", "refused",
       "eager"},
      {"empty subsection", "xref\n0 0\n", "lazy", "eager"},
      {"offset 0 in use",
       "xref\n0 6\n0000000000 65535 f\n0000000100 00000 n\n0000000100 00000 n\n0000000100 00000 "
       "n\n0000000100 00000 n\n0000000000 00000 n\n",
       "refused", "eager"},
      {"overlap", "xref\n0 2\n0000000000 65535 f\n0000000100 00000 n\n1 1\n0000000200 00000 n\n",
       "refused", "eager"},
      {"bad keyword", "xref\n0 1\n0000000000 65535 x\n", "syntax error at byte 27: bad xref entry",
       "syntax error at byte 27: bad xref entry"},
      {"minus offset n", "xref\n1 1\n-000000001 00000 n\n",
       "syntax error at byte 27: bad xref entry", "syntax error at byte 27: bad xref entry"},
      {"bad header", "xref\n0 x\n", "syntax error at byte 8: bad xref subsection header",
       "syntax error at byte 8: bad xref subsection header"},
      {"range", "xref\n4294967295 2\n", "syntax error at byte 17: invalid xref object range",
       "syntax error at byte 17: invalid xref object range"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lazy(c.table + kTrailer), c.lazy) << c.name;
    EXPECT_EQ(eager(c.table + kTrailer), c.eager) << c.name;
  }
  std::vector<uint32_t> suspects;
  CosXrefMap map;
  // Case 4 is the table whose object 5 is in use at offset 0. The eager reader succeeds, but
  // number 5 becomes a suspect and gets no entry, so inserting a case before it would break this
  // index.
  eager(cases[4].table + kTrailer, &suspects, &map);
  EXPECT_EQ(suspects, std::vector<uint32_t>{5});
  EXPECT_EQ(map.count(5), 0u);
  EXPECT_EQ(lazy("xref\n0 1\n0000000000 65535 f\ntrailer\n[1]"),
            "syntax error at byte 39: trailer is not a dictionary");
  // Anything that doesn't start with "xref" is tried as an indirect object, so the first error is
  // about an object header and the second about an object that is not a stream.
  EXPECT_EQ(lazy("nothing here"), "syntax error at byte 0: expected object header");
  EXPECT_EQ(lazy("1 0 obj\n<< >>\nendobj"),
            "syntax error at byte 0: expected xref table or stream");
}

// The odd generations show that they never fail a row: 70000 is clamped to 65535 and "xxxxx"
// becomes 0. Each row takes 18 characters and an LF, hence the width of 19.
TEST(CosXrefSection, EntriesOfATable) {
  const std::string t =
      "xref\n0 4\n0000000000 65535 f\n0000000100 70000 n\n0000000200 xxxxx n\n0000000000 00001 "
      "f\n" +
      kTrailer;
  CosDocument d = doc_of(t);
  auto r = cos_read_xref_section(d, 0);
  ASSERT_TRUE(r && r->has_value());
  const CosXrefSection& s = (*r)->section;
  ASSERT_EQ(s.subsections.size(), 1u);
  EXPECT_EQ(s.subsections[0].row_width, 19u);
  auto e1 = cos_xref_section_entry(s, 1, d.file());
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->kind, CosXrefEntryKind::InUse);
  EXPECT_EQ(e1->value, 100u);
  EXPECT_EQ(e1->generation, 65535);
  EXPECT_EQ(cos_xref_section_entry(s, 2, d.file())->generation, 0);
  EXPECT_EQ(cos_xref_section_entry(s, 3, d.file())->kind, CosXrefEntryKind::Free);
  // Number 4 is just past the four rows 0 to 3, so it has no entry at all, unlike object 3, which
  // has a free one.
  EXPECT_FALSE(cos_xref_section_entry(s, 4, d.file()));
  EXPECT_EQ(s.max_number, 3u);
}

TEST(CosXrefSection, RenumberedFromOne) {
  // Object 1's header sits at offset 200; the subsection "1 3" begins with object 0's entry.
  std::string t =
      "xref\n1 3\n0000000000 65535 f\n0000000200 00000 n\n0000000300 00000 n\n" + kTrailer;
  // Padding to exactly 200 bytes puts the object header where the table's second row points.
  std::string with_one = t + std::string(200 - t.size(), ' ');
  with_one += "1 0 obj\nnull\nendobj\n";
  std::string with_two = t + std::string(200 - t.size(), ' ') + "2 0 obj\nnull\nendobj\n";
  // The table is the same in both files; the object found at offset 200 decides. "1 0 obj" shifts
  // the rows down to start at 0, while "2 0 obj" leaves the heading's 1 in place.
  for (const auto& [bytes, first] : {std::pair{with_one, 0u}, std::pair{with_two, 1u}}) {
    CosDocument d = doc_of(bytes);
    auto r = cos_read_xref_section(d, 0);
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ((*r)->section.subsections[0].first, first);
    EXPECT_EQ((*r)->section.renumbered_from_zero, first == 0);
  }
}

// A cross-reference stream object at offset 0 with the given dictionary entries and rows.
std::string xref_stream(const std::string& dict, const std::string& rows) {
  // /Length counts the rows alone, leaving out the newline before endstream, so no stray byte is
  // added to the row data.
  return "1 0 obj\n<< /Type /XRef " + dict + " /Length " + std::to_string(rows.size()) +
         " >>\nstream\n" + rows + "\nendstream\nendobj\n";
}

// Covers how /W and /Index shape the rows. A fourth width and an unpaired last /Index number are
// ignored, while too few widths or a total width of 0 are errors. Overlapping ranges and an
// unknown row type are refused, not failed.
TEST(CosXrefSection, StreamWidthsIndexAndRows) {
  const std::string row1 = std::string("\x01\x00\x64\x00", 4);  // W 1 2 1: in use at 100
  const std::string five = row1 + row1 + row1 + row1 + row1;
  struct Case {
    std::string name, dict, rows, lazy;
  } cases[] = {
      {"W four numbers", "/Size 5 /W [1 2 1 7]", five, "lazy"},
      {"W two numbers", "/Size 5 /W [1 2]", five, "syntax error at byte 0: xref stream /W invalid"},
      {"W zero", "/Size 5 /W [0 0 0]", five, "syntax error at byte 0: xref stream row width 0"},
      {"overlapping index", "/Size 9 /W [1 2 1] /Index [0 5 3 2]", five, "refused"},
      {"odd index", "/Size 9 /W [1 2 1] /Index [0 5 7]", five, "lazy"},
      {"type 3", "/Size 1 /W [1 2 1]", std::string("\x03\x00\x01\x00", 4), "refused"},
      {"not XRef", "", five, "syntax error at byte 0: stream at startxref is not /Type /XRef"},
  };
  for (const auto& c : cases) {
    std::string s = xref_stream(c.dict, c.rows);
    // The replacement has the same 11 characters, so just the type name changes.
    if (c.name == "not XRef") s.replace(s.find("/Type /XRef"), 11, "/Type /XObj");
    EXPECT_EQ(lazy(s), c.lazy) << c.name;
  }
  // Three rows of data while /Index lists five: the last two numbers have no entry.
  CosDocument d = doc_of(xref_stream("/Size 5 /W [1 2 1]", row1 + row1 + row1));
  auto r = cos_read_xref_section(d, 0);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_TRUE(cos_xref_section_entry((*r)->section, 2, d.file()));
  EXPECT_FALSE(cos_xref_section_entry((*r)->section, 3, d.file()));
  std::vector<uint32_t> numbers;
  // The list must match the lookups above: numbers 3 and 4 are claimed by /Size but have no data,
  // so neither appears.
  cos_xref_section_numbers((*r)->section, numbers);
  EXPECT_EQ(numbers, (std::vector<uint32_t>{0, 1, 2}));
  // W 1 9 1 reads 10-byte rows (9 is clamped to 8); w0 = 0 makes every row type 1.
  const std::string wide = std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x64\x00", 10);
  // The type byte, eight offset bytes and one generation byte make the 10 bytes that fill one
  // clamped row.
  CosDocument dw = doc_of(xref_stream("/Size 1 /W [1 9 1]", wide));
  auto rw = cos_read_xref_section(dw, 0);
  ASSERT_TRUE(rw && rw->has_value());
  EXPECT_EQ((*rw)->section.subsections[0].row_width, 10u);
  CosDocument d0 =
      doc_of(xref_stream("/Size 2 /W [0 2 1]", std::string("\x00\x64\x00\x00\xC8\x00", 6)));
  auto r0 = cos_read_xref_section(d0, 0);
  ASSERT_TRUE(r0 && r0->has_value());
  // Rows are three bytes wide here, so object 1 reads 00 C8 00: offset 200, generation 0.
  EXPECT_EQ(cos_xref_section_entry((*r0)->section, 1, d0.file())->value, 200u);
}

// Covers a header that matches, one with another number, one out of reach and one with too large a
// generation. With 128 spaces in front, the search window ends just before "12 0 obj", so nothing
// is found.
TEST(CosObjectHeader, WindowAndNumbers) {
  const std::string s = "12 0 obj\nnull\nendobj\n";
  const CosByteView b(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  EXPECT_EQ(cos_read_object_header(b, 12, 0), 0);
  EXPECT_FALSE(cos_read_object_header(b, 13, 0));
  const std::string far = std::string(128, ' ') + s;
  EXPECT_FALSE(cos_read_object_header(
      CosByteView(reinterpret_cast<const uint8_t*>(far.data()), far.size()), 12, 0));
  const std::string big = "12 70000 obj\n";
  EXPECT_FALSE(cos_read_object_header(
      CosByteView(reinterpret_cast<const uint8_t*>(big.data()), big.size()), 12, 0));
}

TEST(CosXrefChain, EagerPathsAndTheirWarnings) {
  using testing::CosPdfWriter;
  // The document lives only inside this call, so the tests use the returned index, trailer and
  // lists without reading the file bytes again.
  auto chain = [](const std::string& s, std::vector<std::string>& w) {
    CosDocument d = doc_of(s);
    return cos_read_xref_chain(d, w);
  };
  {  // The lazy phase warns, then meets an irregular table: the map form, one warning.
    CosPdfWriter w;
    w.object(1, "<< /Type /Catalog >>");
    w.object(2, "<< >>");
    const size_t t1 = w.xref_table(" /Root 1 0 R");
    std::string b = w.bytes();
    // The extra byte makes one gap between rows longer than the others, which the lazy reader
    // refuses.
    b.insert(b.find(" n\r\n", t1) + 4, "\n");  // a blank line between two rows
    CosPdfWriter u(b);
    u.object(1, "<< /Type /Catalog >>");
    u.object(2, "<< >>");
    // Object 12 holds the older table's offset as a plain number, so the newer trailer can give
    // /Prev as a reference to it.
    u.object(12, std::to_string(t1));
    const size_t t2 = u.xref_table(" /Root 1 0 R /Prev 12 0 R");
    std::vector<std::string> warnings;
    auto c = chain(u.bytes(), warnings);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->xref.is_map);
    // Exactly one warning is expected, so reading again for the map form must not repeat what the
    // lazy phase already reported.
    EXPECT_EQ(warnings, (std::vector<std::string>{fmt::format(
                            "the trailer at {} gives /Prev as the reference 12 0 R; reading the "
                            "offset {} it holds",
                            t2, t1)}));
    ASSERT_EQ(c->visited.size(), 2u);
    EXPECT_EQ(c->visited[0].offset, t1);
  }
  {  // /Prev -5 and /Prev 3.0 end the walk.
    // A negative number and a real are both unusable as offsets, even though 3.0 has a whole
    // value. The chain still succeeds with the section it has.
    for (const char* prev : {"-5", "3.0"}) {
      CosPdfWriter w;
      w.object(1, "<< /Type /Catalog >>");
      const size_t x = w.xref_table(std::string(" /Root 1 0 R /Prev ") + prev);
      std::vector<std::string> warnings;
      auto c = chain(w.bytes(), warnings);
      ASSERT_TRUE(c);
      EXPECT_EQ(warnings, (std::vector<std::string>{fmt::format(
                              "the trailer at {} has a /Prev that is not an offset; the sections "
                              "before it are unreachable",
                              x)}))
          << prev;
      // The returned trailer must not keep the rejected key.
      EXPECT_EQ(cos_dict_get(c->trailer, "Prev"), nullptr);
    }
  }
  {  // Two revisions naming the same /XRefStm: read once, one warning, differing rows suspected.
    CosPdfWriter w;
    w.object(1, "<< /Type /Catalog >>");
    w.object(2, "<< >>");
    const size_t xs = w.xref_stream(3, "", false);
    const size_t t1 = w.xref_table(" /Root 1 0 R /XRefStm " + std::to_string(xs));
    const std::string b1 = w.bytes();
    // Object 2 is written a second time at a new offset while object 1 stays put, so object 2 is
    // the one number whose rows disagree between the revisions.
    w.object(2, "<< /New true >>");
    const size_t t2 = w.xref_table(" /Root 1 0 R /XRefStm " + std::to_string(xs) + " /Prev " +
                                   std::to_string(t1));
    std::vector<std::string> warnings;
    auto c = chain(w.bytes(), warnings);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->xref.is_map);
    // The warning names the older table at t1, which shows that the newer section at t2 was
    // handled first and had already used the stream.
    EXPECT_EQ(warnings,
              (std::vector<std::string>{fmt::format(
                  "hybrid /XRefStm at {} named again by the section at {}; read once", xs, t1)}));
    ASSERT_EQ(c->suspects.size(), 1u);
    EXPECT_EQ(c->suspects[0].section_offset, t2);
    EXPECT_EQ(c->suspects[0].number, 2u);
    // The disagreement is recorded as a suspect, yet the map still holds the offset of object 2
    // that the writer reports.
    EXPECT_EQ(c->xref.map->at(2).value, w.offset_of(2));
    (void)b1;
  }
}

}  // namespace
}  // namespace folaria::cos
