/*
 * Builds small PDF files in memory and checks which way of opening each one yields its pages. The
 * bytes come from PdfWriter or are written by hand, file_of wraps them, and syntax_open_document
 * opens them with an empty password. Page count, the repaired flag and the first page's width then
 * tell the routes apart, since a successful open alone would not show whether the index, the
 * in-place repair or the scan supplied the objects.
 */
#include "pdf/syntax/document_open.h"

#include <gtest/gtest.h>

#include "testing/pdf/test_pdf_writer.h"

namespace folaria::syntax {
namespace {

using testing::PdfWriter;

// Copies the bytes into storage of its own, so callers can pass a temporary such as w.bytes().
std::shared_ptr<FileBytes> file_of(const std::string& s) {
  return FileBytes::from_vector(Bytes(s.begin(), s.end()));
}

TEST(DocumentOpen, HeaderVersionReadsOnlyTheFirst2000Bytes) {
  struct Case {
    std::string bytes;
    PdfHeaderVersion want;
  };
  // The padded cases pin the boundary: after 1992 spaces the eight bytes of "%PDF-1.6" end exactly
  // at byte 2000 and count, while after 1998 only "%P" lies inside. Unknown versions such as 1.9
  // and 2.1 fall back to 1.0.
  const Case cases[] = {
      {"%PDF-1.7\n", PdfHeaderVersion::Pdf17},
      {"%PDF-1.0\n", PdfHeaderVersion::Pdf10},
      {"%PDF-1.4", PdfHeaderVersion::Pdf14},
      {"%PDF-1.9\n", PdfHeaderVersion::Pdf10},
      {"%PDF-2.0\n", PdfHeaderVersion::Pdf20},
      {"%PDF-2.1\n", PdfHeaderVersion::Pdf10},
      {"%PDF-1.", PdfHeaderVersion::Pdf10},
      {"garbage\n%PDF-1.3\n", PdfHeaderVersion::Pdf13},
      {std::string(1998, ' ') + "%PDF-1.6\n", PdfHeaderVersion::Pdf10},
      {std::string(1992, ' ') + "%PDF-1.6\n", PdfHeaderVersion::Pdf16},
      {"", PdfHeaderVersion::Pdf10},
  };
  for (const Case& c : cases) {
    ByteView v(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(pdf_header_version(v), c.want) << c.bytes.substr(0, 40);
  }
}

// A catalogue, a page tree and `pages` pages of the given media box.
void write_pages(PdfWriter& w, int pages, const std::string& box = "[0 0 612 792]") {
  // Object numbers are fixed: 1 is the catalogue, 2 the page tree, and pages start at 3. Other
  // tests rely on this when they replace object 3, add object 9 or point at an absent object 7.
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(3 + i) + " 0 R ";
  w.object(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  for (int i = 0; i < pages; ++i)
    w.object(3 + i, "<< /Type /Page /Parent 2 0 R /MediaBox " + box + " >>");
}

TEST(DocumentOpen, IntactFilesOpenUnrepairedWithTheirPages) {
  PdfWriter plain;
  write_pages(plain, 3);
  plain.xref_table(" /Root 1 0 R");

  // No cross-reference data at all: the scan finds the objects.
  PdfWriter bare;
  write_pages(bare, 2);

  struct Case {
    const char* name;
    std::string bytes;
    size_t pages;
  };
  const Case cases[] = {{"table", plain.bytes(), 3}, {"no startxref", bare.bytes(), 2}};
  for (const Case& c : cases) {
    PdfOpenResult r = syntax_open_document(file_of(c.bytes), ByteView());
    ASSERT_TRUE(r.doc) << c.name;
    EXPECT_EQ(r.doc->pages.size(), c.pages) << c.name;
    EXPECT_FALSE(r.doc->repaired) << c.name;
    EXPECT_EQ(r.doc->header_version, static_cast<uint8_t>(PdfHeaderVersion::Pdf17)) << c.name;
  }
}

TEST(DocumentOpen, UnreadableBytesAreInvalid) {
  std::string noise;
  // A fixed seed gives the same noise on each run.
  uint32_t x = 12345;
  for (int i = 0; i < 3000; ++i) {
    x = x * 1103515245u + 12345u;
    noise += static_cast<char>(x >> 24);
  }
  // The second input has a header and a startxref far past its end, but no object that a scan
  // could find.
  for (const std::string& bytes : {noise, std::string("%PDF-1.7\nstartxref\n999999\n%%EOF")}) {
    PdfOpenResult r = syntax_open_document(file_of(bytes), ByteView());
    EXPECT_FALSE(r.doc);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind, PdfLoadError::Invalid);
  }
}

// A first revision with the whole document, then an update whose table lists only a new object
// and whose trailer has no /Prev: the catalogue is unreachable through the newest index.
std::string update_without_prev(bool earlier_startxref) {
  PdfWriter w;
  write_pages(w, 2);
  if (earlier_startxref) w.xref_table(" /Root 1 0 R");
  // From here on the next table covers only object 9, though the earlier objects' bytes stay in
  // the file.
  w.forget_offsets();
  w.object(9, "<< /Producer (update) >>");
  w.xref_table(" /Root 1 0 R /Info 9 0 R", 10);
  return w.bytes();
}

TEST(DocumentOpen, LastUpdateWithoutPrevIsRepairedInPlaceOnlyAfterAnEarlierUpdate) {
  struct Case {
    bool earlier;
    bool repaired;
  };
  // Both files open with two pages, so only the repaired flag separates the in-place repair from
  // the scan.
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    PdfOpenResult r = syntax_open_document(file_of(update_without_prev(c.earlier)), ByteView());
    ASSERT_TRUE(r.doc) << c.earlier;
    EXPECT_EQ(r.doc->repaired, c.repaired) << c.earlier;
    // Without an earlier update the broken page tree is still found by the scan.
    EXPECT_EQ(r.doc->pages.size(), 2u) << c.earlier;
  }
}

TEST(DocumentOpen, BrokenRootInTheOnlyUpdateFallsBackToTheScanForPages) {
  PdfWriter w;
  write_pages(w, 2);
  // Two pages use objects 1 to 4, so this root names an object that does not exist.
  w.xref_table(" /Root 7 0 R");
  PdfOpenResult r = syntax_open_document(file_of(w.bytes()), ByteView());
  ASSERT_TRUE(r.doc);
  EXPECT_FALSE(r.doc->repaired);
  EXPECT_EQ(r.doc->pages.size(), 2u);
}

TEST(DocumentOpen, ObjectsAppendedAfterTheLastStartxrefWinOnlyWithARealHeaderFarFromTheEnd) {
  struct Case {
    const char* header;  // of the appended page object
    size_t tail;         // bytes after "startxref"'s table
    double width;        // of the first page as opened
  };
  // Both outcomes have one page, so the width decides: 100 comes from the appended object 3, 612
  // from the one the table lists.
  const Case cases[] = {
      {"3 0 obj", 5000, 100},
      {"3 0 objx", 5000, 612},
      {"3 0obj", 5000, 612},
      {"3 0 obj", 4000, 612},
  };
  for (const Case& c : cases) {
    PdfWriter w;
    write_pages(w, 1);
    w.xref_table(" /Root 1 0 R");
    std::string tail = std::string(c.header) +
                       "\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>\nendobj\n";
    while (tail.size() < c.tail) tail += "% padding padding padding padding padding\n";
    // Goes after the table, which therefore still points at the old object 3. Whole 42-byte
    // comment lines overshoot the wanted size slightly: with "3 0 obj", 4000 becomes 4019 and 5000
    // becomes 5027.
    w.raw(tail);
    PdfOpenResult r = syntax_open_document(file_of(w.bytes()), ByteView());
    ASSERT_TRUE(r.doc) << c.header << " " << c.tail;
    ASSERT_EQ(r.doc->pages.size(), 1u) << c.header;
    EXPECT_EQ(r.doc->pages[0].media_box[2], c.width) << c.header << " " << c.tail;
  }
}

}  // namespace
}  // namespace folaria::syntax
