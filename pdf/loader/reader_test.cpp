// The file frame: header, binary mark, the startxref pointer, the /Prev chain, the rebuild of a
// lost index and the repair of stream lengths.
#include "pdf/loader/reader.h"

#include <gtest/gtest.h>

#include "testing/cos_pdf/cos_pdf_writer.h"

namespace folaria::loader {
namespace {
using cos::testing::CosPdfWriter;

// The helper sets no password, and strict is off unless a test asks for it, so by default a
// damaged file goes through the lenient path and may be rebuilt.
LoaderResult<LoaderDocument> read(const std::string& bytes, bool strict = false) {
  LoaderReader r;
  r.buffer = bytes;
  r.strict = strict;
  return loader_read_document(r);
}

// Generation numbers are part of each id, so comparing two of these lists checks more than the
// object numbers.
std::vector<LoaderObjectId> ids(const LoaderDocument& d) {
  std::vector<LoaderObjectId> out;
  for (const auto& [id, o] : d.objects) out.push_back(id);
  return out;
}

// The default header already carries the binary mark line. A test that passes its own header must
// supply that line itself if it wants one.
std::string three_objects(const std::string& header = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n") {
  CosPdfWriter w(header);
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  w.object(3, "<< /Type /Page /Parent 2 0 R >>");
  w.xref_table(" /Root 1 0 R");
  return w.bytes();
}

TEST(LoaderReader, JunkBeforeTheHeaderIsCutAway) {
  const std::string plain = three_objects();
  auto d = read(std::string(100, 'j') + plain);
  ASSERT_TRUE(d) << loader_error_display(d.error());
  auto p = read(plain);
  ASSERT_TRUE(p);
  // Offsets count from the header, not from the first byte of the file. With 100 junk bytes in
  // front the table lies 100 bytes further on, yet xref_start stays the same.
  EXPECT_EQ(d->xref_start, p->xref_start);
  EXPECT_EQ(ids(*d), ids(*p));
  EXPECT_EQ(ids(*d).size(), 3u);
  EXPECT_EQ(d->trailer.entries().size(), 2u);
}

TEST(LoaderReader, HeaderLine) {
  struct Case {
    std::string header;
    bool strict;
    std::optional<std::string> version;  // none: "couldn't parse input"
  };
  // Lenient reading takes the version up to the first space and accepts an empty one; strict
  // reading refuses trailing words.
  const Case cases[] = {
      {"%PDF-\n", false, ""},
      {"%PDF-2.0 and more\n", false, "2.0"},
      {"%PDF-2.0 and more\n", true, std::nullopt},
      {"%PDF-1.5", false, std::nullopt},
      {"%PDX-1.7\n", false, std::nullopt},
  };
  for (const Case& c : cases) {
    // The header without a line end is read as the whole file. Placed before the objects, its line
    // would simply run on to the next newline.
    auto d = read(c.header == "%PDF-1.5" ? c.header : three_objects(c.header), c.strict);
    ASSERT_EQ(d.ok(), c.version.has_value()) << c.header;
    if (d) {
      EXPECT_EQ(d->version, *c.version) << c.header;
    } else {
      EXPECT_EQ(loader_error_display(d.error()), "couldn't parse input") << c.header;
    }
  }
}

TEST(LoaderReader, BinaryMark) {
  // The last byte differs from the default mark, so the test can tell a mark that was read from
  // the fallback.
  auto marked = read(three_objects("%PDF-1.7\n%\xE2\xE3\xCF\xD4\n"));
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->binary_mark, "\xE2\xE3\xCF\xD4");
  // Plain letters do not count as a binary mark, and the document gets the default one.
  auto letters = read(three_objects("%PDF-1.7\n%abc\n"));
  ASSERT_TRUE(letters);
  EXPECT_EQ(letters->binary_mark, "\xE2\xE3\xCF\xD3");
}

TEST(LoaderReader, PointerTooFarFromEofIsRebuilt) {
  std::string b = three_objects();
  // The offset 9 is the length of "startxref", so the spaces go between the keyword and its
  // number.
  const size_t sx = b.rfind("startxref");
  b.insert(sx + 9, std::string(30, ' '));  // the number now sits too far from "%%EOF"
  auto d = read(b);
  ASSERT_TRUE(d) << loader_error_display(d.error());
  // A start of 0 is how a rebuilt index shows in the result.
  EXPECT_EQ(d->xref_start, 0u);
  EXPECT_EQ(ids(*d).size(), 3u);
  auto strict = read(b, true);
  ASSERT_FALSE(strict);
  EXPECT_EQ(loader_error_display(strict.error()), "failed parsing cross reference table");
}

TEST(LoaderReader, DestroyedRowsRebuildTheSameObjects) {
  const std::string good = three_objects();
  std::string bad = good;
  const size_t rows = bad.find("xref\n") + 5;
  // Digits are overwritten in place, so the file keeps its length and startxref still leads to the
  // table; only the rows are unreadable.
  for (size_t i = rows; i < bad.find("trailer"); ++i)
    if (bad[i] >= '0' && bad[i] <= '9') bad[i] = 'x';
  auto a = read(good), b = read(bad);
  ASSERT_TRUE(a && b) << (b ? "" : loader_error_display(b.error()));
  EXPECT_NE(a->xref_start, 0u);
  EXPECT_EQ(b->xref_start, 0u);
  EXPECT_EQ(ids(*a), ids(*b));
  EXPECT_EQ(b->trailer.find("Root")->as_ref()->number, 1u);
}

TEST(LoaderReader, PrevChain) {
  // Revision 1 holds objects 1 to 3; the update replaces 3 and links back.
  CosPdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  w.object(3, "(old)");
  const size_t first = w.xref_table(" /Root 1 0 R");
  // After this call the next table lists object 3 alone, as the self-linked file at the end of the
  // test shows.
  w.forget();
  w.object(3, "(new)");
  // Each variant starts from a copy, so the tables do not pile up in one file.
  auto with_prev = [&](const std::string& prev) {
    CosPdfWriter u = w;
    u.xref_table(" /Root 1 0 R /Prev " + prev);
    return u.bytes();
  };
  auto d = read(with_prev(std::to_string(first)));
  ASSERT_TRUE(d) << loader_error_display(d.error());
  EXPECT_EQ(d->objects.at({3, 0}).as_string()->bytes, "new");
  EXPECT_FALSE(d->trailer.contains("Prev"));
  // The size is the highest object number plus one: 3 + 1.
  EXPECT_EQ(d->xref.size, 4u);
  // A /Prev of -1 or past the end fails the chain; the rebuild takes over (the later object 3
  // wins there too).
  for (const char* broken : {"-1", "999999"}) {
    auto r = read(with_prev(broken));
    ASSERT_TRUE(r) << broken;
    EXPECT_EQ(r->xref_start, 0u) << broken;
    EXPECT_EQ(r->objects.at({3, 0}).as_string()->bytes, "new");
  }
  // A /Prev that names the newest section again ends the chain after reading it once more.
  CosPdfWriter self = w;
  // Taken before the table is written, this is the offset at which that table will start.
  const size_t at = self.size();
  self.xref_table(" /Root 1 0 R /Prev " + std::to_string(at));
  auto s = read(self.bytes());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->xref_start, at);
  // The first revision's table is never reached, which leaves only the updated object 3.
  EXPECT_EQ(s->objects.size(), 1u);
}

TEST(LoaderReader, IndirectRealLengthIsSettledAfterLoading) {
  const std::string data(1234, 'z');
  CosPdfWriter w;
  w.object(1, "<< /Type /Catalog >>");
  w.object(4, "<< /Length 5 0 R >>\nstream\n" + data + "\nendstream");
  // The length is written as a real number, and it comes after the stream that needs it.
  w.object(5, "1234.0");
  w.object(6, "<< /Length 7 0 R >>\nstream\nabc\nendstream");
  w.object(7, "999999.0");
  w.xref_table(" /Root 1 0 R");
  auto d = read(w.bytes());
  ASSERT_TRUE(d) << loader_error_display(d.error());
  const LoaderStream& s = *d->objects.at({4, 0}).as_stream();
  EXPECT_EQ(s.content, data);
  // The settled length replaces the reference in the dictionary with a plain integer.
  EXPECT_EQ(*s.dictionary.find("Length")->as_int(), 1234);
  // A length past the end of the file keeps what the object loader gave.
  EXPECT_EQ(d->objects.at({6, 0}).as_stream()->content, "");
  EXPECT_TRUE(d->objects.at({6, 0}).as_stream()->dictionary.find("Length")->as_ref());
}

TEST(LoaderReader, NoHeaderAnywhere) {
  std::string b = three_objects();
  // The replacement has the same five bytes of length, so all offsets still hold and the missing
  // header alone causes the failure, even in lenient mode.
  b.replace(0, 5, "%XYZ-");
  auto d = read(b);
  ASSERT_FALSE(d);
  EXPECT_EQ(loader_error_display(d.error()), "couldn't parse input");
}

}  // namespace
}  // namespace folaria::loader
