// Cross-reference sections: the startxref adjustment, the classic table grammar, stream rows with
// /W and /Index, and the object-header matcher of the rebuild.
#include "pdf/loader/xref.h"

#include <gtest/gtest.h>

#include "pdf/loader/reader.h"
#include "testing/cos_pdf/cos_pdf_writer.h"

namespace folaria::loader {
namespace {

// Reads the section straight from the bytes, without a whole document around it. Offset adjustment
// still applies unless strict is set.
LoaderResult<LoaderXrefSection> section(const std::string& bytes, uint64_t at,
                                        bool strict = false) {
  LoaderReader r;
  r.buffer = bytes;
  r.strict = strict;
  return loader_read_xref_section(r, at);
}

// The tests compare this with ascending lists, so it depends on the entries iterating in order of
// number.
std::vector<uint32_t> numbers(const LoaderXref& x) {
  std::vector<uint32_t> out;
  for (const auto& [n, e] : x.entries) out.push_back(n);
  return out;
}

TEST(LoaderXrefOffset, NearestKeywordNeverTheOneOfStartxref) {
  LoaderReader r;
  // The keywords start at 0 and 10, so offset 5 is five bytes from both.
  const std::string equal = "xref" + std::string(6, '.') + "xref" + std::string(40, '.');
  r.buffer = equal;
  EXPECT_EQ(loader_adjust_xref_offset(r, 5), 0u) << "equal distances take the earlier one";
  // The keyword inside "startxref" starts at 5, only three bytes from offset 8, while the
  // free-standing one is at 30, 22 bytes away. The farther one must win.
  const std::string start = "startxref" + std::string(21, '.') + "xref" + std::string(40, '.');
  r.buffer = start;
  EXPECT_EQ(loader_adjust_xref_offset(r, 8), 30u);
  r.strict = true;
  EXPECT_EQ(loader_adjust_xref_offset(r, 8), 8u);
}

TEST(LoaderXrefOffset, StartxrefThreeBytesEarlyReadsUnlessStrict) {
  cos::testing::CosPdfWriter w;
  w.object(1, "<< /Type /Catalog >>");
  const size_t at = w.xref_table(" /Root 1 0 R");
  std::string b = w.bytes();
  // Only the last startxref value is rewritten, found with rfind. The replacement may have fewer
  // digits, which is harmless because nothing after it is addressed by offset.
  const std::string from = "startxref\n" + std::to_string(at),
                    to = "startxref\n" + std::to_string(at - 3);
  b.replace(b.rfind(from), from.size(), to);
  for (bool strict : {false, true}) {
    LoaderReader r;
    r.buffer = b;
    r.strict = strict;
    auto d = loader_read_document(r);
    ASSERT_EQ(d.ok(), !strict);
    if (d) {
      // The document must report the corrected position, not the number written in the file.
      EXPECT_EQ(d->xref_start, at);
      EXPECT_EQ(d->objects.size(), 1u);
    } else {
      EXPECT_EQ(loader_error_display(d.error()), "couldn't parse input");
    }
  }
}

TEST(LoaderXrefTable, Grammar) {
  const std::string trailer = "trailer\n<< /Size 9 >>\n";
  struct Case {
    std::string table;
    bool strict;
    bool ok;  // otherwise the section fails with "couldn't parse input"
    std::vector<uint32_t> stored;
  };
  // The second and third cases fail because only one space and one line end may follow "xref". In
  // the " \r\n" case the first row takes " \r", the left-over "\n" stops both row and header
  // matching, and the next row then stands where "trailer" is expected. The last two differ by
  // one: generation 65535 is stored, while 65536 drops the row but not the section.
  const Case cases[] = {
      {"xref\n0 2\n0000000000 65535 f \n0000000010 00000 n \n", false, true, {1}},
      {"xref  \n0 2\n0000000000 65535 f \n0000000010 00000 n \n", false, false, {}},
      {"xref\n\n0 2\n0000000000 65535 f \n0000000010 00000 n \n", false, false, {}},
      {"xref\n0 2\n0000000000 65535 f\n0000000010 00000 n\n", false, true, {1}},
      {"xref\n0 2\n0000000000 65535 f\n0000000010 00000 n\n", true, false, {}},
      {"xref\n0 2\n0000000000 65535 f \r\n0000000010 00000 n \r\n", false, false, {}},
      // The header's count is not used: every row that matches is numbered.
      {"xref\n0 3\n0 65535 f \n10 0 n \n20 0 n \n30 0 n \n40 0 n \n", false, true, {1, 2, 3, 4}},
      {"xref\n0 2\n0000000000 65535 f \n0000000010 65535 n \n", false, true, {1}},
      {"xref\n0 2\n0000000000 65535 f \n0000000010 65536 n \n", false, true, {}},
  };
  for (const Case& c : cases) {
    auto s = section(c.table + trailer, 0, c.strict);
    ASSERT_EQ(s.ok(), c.ok) << c.table;
    if (!s) {
      EXPECT_EQ(loader_error_display(s.error()), "couldn't parse input") << c.table;
      continue;
    }
    EXPECT_EQ(numbers(s->xref), c.stored) << c.table;
  }
}

TEST(LoaderXrefTable, LaterSubsectionRowWins) {
  // Both subsections number their row 3, so the second insert has to replace the first, in offset
  // and generation alike.
  auto s =
      section("xref\n3 1\n0000000100 00000 n \n3 1\n0000000200 00002 n \ntrailer << /Size 4 >>", 0);
  ASSERT_TRUE(s);
  const auto& e = std::get<LoaderXrefInFile>(s->xref.entries.at(3));
  EXPECT_EQ(e.offset, 200u);
  EXPECT_EQ(e.generation, 2);
}

// An uncompressed cross-reference stream with the rows given.
std::string xref_stream(const std::string& dict, const std::string& rows) {
  // Length is the exact byte count, so rows may hold any byte, including line ends. The object
  // header stands at offset 0, which is where the tests read.
  return "1 0 obj\n<< /Type /XRef " + dict + " /Length " + std::to_string(rows.size()) +
         " >>\nstream\n" + rows + "\nendstream\nendobj\n";
}
// Lays out one row for /W [1 w2 1], with the middle field big-endian: row(1, 300, 1) gives the
// bytes 1, 1, 44, 1, since 300 = 1 * 256 + 44.
std::string row(int type, int f2, int f3, int w2 = 2) {
  std::string r(1, static_cast<char>(type));
  for (int i = w2 - 1; i >= 0; --i) r += static_cast<char>((f2 >> (8 * i)) & 0xFF);
  r += static_cast<char>(f3);
  return r;
}

TEST(LoaderXrefStream, RowsFollowIndexAndWidths) {
  // Five rows of four bytes. Index gives them the numbers 0, 1, 2, 10 and 11; the third has type
  // 0, so 2 is missing from the result.
  const std::string five =
      row(1, 100, 0) + row(2, 7, 3) + row(0, 0, 0) + row(1, 300, 1) + row(1, 400, 0);
  auto s = section(xref_stream("/Size 12 /W [1 2 1] /Index [0 3 10 2]", five), 0);
  ASSERT_TRUE(s) << loader_error_display(s.error());
  EXPECT_EQ(numbers(s->xref), (std::vector<uint32_t>{0, 1, 10, 11}));
  EXPECT_EQ(std::get<LoaderXrefCompressed>(s->xref.entries.at(1)).container, 7u);
  EXPECT_EQ(std::get<LoaderXrefInFile>(s->xref.entries.at(10)).generation, 1);
  EXPECT_FALSE(s->trailer.contains("W"));
  EXPECT_FALSE(s->trailer.contains("Index"));
  EXPECT_FALSE(s->trailer.contains("Length"));
  EXPECT_TRUE(s->trailer.contains("Type"));

  // One byte short of the last row.
  auto short_by_one =
      section(xref_stream("/Size 12 /W [1 2 1] /Index [0 3 10 2]", five.substr(0, 19)), 0);
  // 19 bytes in rows of four round up to five, so the row bound lets the five declared rows
  // through. The last row then finds three bytes, which gives the IO error and not the parse
  // error.
  ASSERT_FALSE(short_by_one);
  EXPECT_EQ(loader_error_display(short_by_one.error()), "IO error");

  // A type 7 row is skipped whole; the rows after it stay aligned.
  auto seven =
      section(xref_stream("/Size 3 /W [1 2 1]", row(1, 10, 0) + row(7, 99, 9) + row(1, 30, 0)), 0);
  ASSERT_TRUE(seven);
  EXPECT_EQ(numbers(seven->xref), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(std::get<LoaderXrefInFile>(seven->xref.entries.at(2)).offset, 30u);

  // /Index holding a real: the default (0, /Size).
  auto real =
      section(xref_stream("/Size 2 /W [1 2 1] /Index [0 2.0]", row(1, 10, 0) + row(1, 20, 0)), 0);
  ASSERT_TRUE(real);
  EXPECT_EQ(numbers(real->xref), (std::vector<uint32_t>{0, 1}));
}

TEST(LoaderXrefStream, NarrowRowsAreBoundedByTheirOwnWidth) {
  // /W [0 2 0]: every row is in-file with generation 0, two bytes each.
  std::string rows;
  // The braces matter: they build a string from the two listed chars, while parentheses would
  // choose the count-and-fill constructor and give an empty string.
  for (int i = 0; i < 6; ++i) rows += std::string{0, static_cast<char>(10 * i + 10)};
  auto s = section(xref_stream("/Size 6 /W [0 2 0]", rows), 0);
  ASSERT_TRUE(s) << loader_error_display(s.error());
  EXPECT_EQ(numbers(s->xref).size(), 6u);
  // The sixth row holds the bytes 0 and 60.
  EXPECT_EQ(std::get<LoaderXrefInFile>(s->xref.entries.at(5)).offset, 60u);
  // Far more rows than the data holds are refused before reading.
  auto many = section(xref_stream("/Size 60 /W [0 2 0]", rows), 0);
  // Twelve bytes hold six rows of two, so a declared 60 breaks the bound.
  ASSERT_FALSE(many);
  EXPECT_EQ(loader_error_display(many.error()), "couldn't parse input");
}

TEST(LoaderXrefStream, RefusedWidths) {
  // In order: too few widths, one above eight, a row of no bytes, a real among the widths, no W at
  // all, and a negative width.
  for (const char* w :
       {"/W [1 2]", "/W [1 9 1]", "/W [0 0 0]", "/W [1 2.0 1]", "", "/W [1 -1 1]"}) {
    auto s = section(xref_stream(std::string("/Size 1 ") + w, row(1, 10, 0)), 0);
    ASSERT_FALSE(s) << w;
    EXPECT_EQ(loader_error_display(s.error()), "couldn't parse input") << w;
  }
}

TEST(LoaderObjectHeader, Matcher) {
  struct Case {
    std::string_view bytes;
    bool match;
  };
  // The refusals, in order: a letter straight after "obj", a form feed, which is not accepted as a
  // separator, eleven digits in the number, six in the generation, a number one above the 32-bit
  // maximum, and no separator before "obj".
  const Case cases[] = {
      {"12 0 obj<<", true},     {"12 0 obj", true},          {"12\t0\r\nobj ", true},
      {"12 0 objx", false},     {"12\f0 obj", false},        {"12345678901 0 obj", false},
      {"12 123456 obj", false}, {"4294967296 0 obj", false}, {"12 0obj", false}};
  for (const Case& c : cases) {
    auto id = loader_match_object_header(c.bytes);
    EXPECT_EQ(id.has_value(), c.match) << c.bytes;
    if (id && c.match) {
      // Each matching case uses object number 12, so one check serves them all.
      EXPECT_EQ(id->number, 12u);
    }
  }
}

}  // namespace
}  // namespace folaria::loader
