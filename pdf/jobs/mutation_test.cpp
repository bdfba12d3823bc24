// Corrupted copies of text fixtures go through the whole page text extraction: every copy gives
// page text or a failure message, never a crash, a hang or a sanitizer report.
// OV_MUTATION_ITERATIONS raises the count (`make sanitize` runs 10,000 under ASan and UBSan).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "pdf/jobs/page_jobs.h"
#include "pdf/syntax/document.h"
#include "pdf/text/extract.h"
#include "testing/pdf/mutate.h"
#include "testing/pdf/test_pdf_writer.h"

namespace folaria::jobs {

using namespace folaria::text;
namespace {

using syntax::testing::PdfWriter;

// Length counts the data alone; the line break before endstream is not part of it.
std::string stream_obj(const std::string& dict, const std::string& data) {
  return "<< /Length " + std::to_string(data.size()) + " " + dict + " >>\nstream\n" + data +
         "\nendstream";
}

// Builds a one-page file around the given content. Objects 1 to 4 are taken, so extra objects need
// other numbers; the seeds start at 10. page_extra is appended right behind the resources and has
// to bring its own leading space.
std::string page(const std::string& content, const std::string& resources,
                 const std::vector<std::pair<uint32_t, std::string>>& objects,
                 const std::string& page_extra = "") {
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 200 200] >>");
  w.object(3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources " + resources + page_extra +
                  " >>");
  w.stream(4, "", content);
  // Bodies are written as they stand, which is why a stream among them must come from stream_obj.
  for (const auto& [n, body] : objects) w.object(n, body);
  w.xref_table(" /Root 1 0 R");
  return w.bytes();
}

// Intact files, each leading extraction down a different path, so that damage to them reaches
// different code.
std::vector<std::string> seeds() {
  const std::string font = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  std::vector<std::string> out;
  // Simple text through Tj, TJ with a kerning number and the quote operator, then stroking and
  // clipping render modes and a path clip.
  out.push_back(
      page("BT /F1 12 Tf 10 150 Td (Hello) Tj [(W) -250 (orld)] TJ 0 -14 TD (next) ' "
           "2 Tr (twice) Tj 7 Tr (clip) Tj ET 0 0 50 50 re W n",
           "<< /Font << /F1 10 0 R >> >>", {{10, font}}));
  // Marked content with replacement text, once as a literal and once as UTF-16 with a byte order
  // mark, where FEFF0041 is "A". The second span holds a path and an image instead of text. None
  // of the four image bytes is zero, so the C string keeps its full length.
  out.push_back(
      page("/Span << /ActualText (fi) >> BDC BT /F1 12 Tf 10 100 Td (f) Tj (i) Tj ET EMC "
           "/Span << /ActualText <FEFF0041> >> BDC 0 0 10 10 re f /Im Do EMC "
           "/TD BMC BT /F1 9 Tf 10 50 Td (cell) Tj ET EMC",
           "<< /Font << /F1 10 0 R >> /XObject << /Im 11 0 R >> >>",
           {{10, font},
            {11, stream_obj("/Type /XObject /Subtype /Image /Width 2 /Height 2 "
                            "/ColorSpace /DeviceGray /BitsPerComponent 8",
                            "\x01\x02\x03\x04")}}));
  // The form lists itself in its own resources and draws itself again, so extraction has to end
  // the recursion on its own.
  out.push_back(page("/Fm Do", "<< /XObject << /Fm 10 0 R >> >>",
                     {{10, stream_obj("/Type /XObject /Subtype /Form /BBox [0 0 100 100] /Group "
                                      "<< /S /Transparency /K true >> /Resources << /Font << /F1 "
                                      "11 0 R >> /XObject << /Fm 10 0 R >> >>",
                                      "BT /F1 10 Tf 5 5 Td (form) Tj ET /Fm Do")},
                      {11, font}}));
  // A Type 3 font in which only code 97 has a glyph procedure; code 98 is named in the encoding
  // but has no procedure and a width of 0.
  out.push_back(page("BT /T3 20 Tf 10 10 Td (ab) Tj ET", "<< /Font << /T3 10 0 R >> >>",
                     {{10,
                       "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix "
                       "[0.001 0 0 0.001 0 0] /CharProcs << /a 11 0 R >> /Encoding << "
                       "/Differences [97 /a /b] >> /FirstChar 97 /LastChar 98 /Widths [1000 "
                       "0] /Resources << >> >>"},
                      {11, stream_obj("", "1000 0 0 0 1000 1000 d1 0 0 1000 1000 re f")}}));
  // CID-keyed text: ToUnicode by Unicode and by CID mappings, and codes that are Unicode.
  const auto type0 = [](const std::string& ordering, const std::string& extra) {
    return "<< /Type /Font /Subtype /Type0 /BaseFont /Sub /Encoding /Identity-H /DescendantFonts "
           "[<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Sub /CIDSystemInfo << /Registry "
           "(Adobe) /Ordering (" +
           ordering + ") /Supplement 0 >> >>] " + extra + " >>";
  };
  // The first font's codes 3, 4 and 0x22 meet three cases: 3 is mapped by a CID entry to 65, 4 by
  // a Unicode entry to 0x42, and 0x22 by neither. The second font gives a predefined name instead
  // of a ToUnicode stream.
  out.push_back(page("BT /C0 12 Tf 10 150 Td <000300040022> Tj /C1 12 Tf <00480001> Tj ET",
                     "<< /Font << /C0 10 0 R /C1 12 0 R >> >>",
                     {{10, type0("Identity", "/ToUnicode 11 0 R")},
                      {11, stream_obj("",
                                      "/CIDInit /ProcSet findresource begin 12 dict begin "
                                      "begincmap 1 begincodespacerange <0000> <FFFF> "
                                      "endcodespacerange 1 begincidchar <0003> 65 endcidchar "
                                      "1 beginbfchar <0004> <0042> endbfchar endcmap end end")},
                      {12, type0("Identity", "/ToUnicode /Identity-H")}}));
  // The page content is empty, so the text comes from annotation appearances. The widget reaches
  // its appearance through the state named by AS, the highlight has none, and the page is rotated.
  out.push_back(page("", "<< >>",
                     {{10, stream_obj("/Type /XObject /Subtype /Form /BBox [0 0 10 10] "
                                      "/Resources << /Font << /F1 11 0 R >> >>",
                                      "BT /F1 5 Tf 0 2 Td (note) Tj ET")},
                      {11, font}},
                     " /Annots [<< /Subtype /FreeText /F 16 /Rect [10 10 50 50] /AP << /N 10 0 R "
                     ">> >> << /Subtype /Highlight /QuadPoints [0 50 50 50 0 0 50 0] /C [1 1 0] >> "
                     "<< /Subtype /Widget /Rect [60 60 90 90] /AS /On /AP << /N << /On 10 0 R >> "
                     ">> >>] /Rotate 90"));
  return out;
}

TEST(Mutation, CorruptedCopiesGiveTextOrAMessage) {
  const int iterations = fuzz::mutation_iterations(200);
  // A fixed seed repeats the same random sequence on each run, so the copy number in a failure can
  // be reproduced with the same iteration count or a higher one.
  std::mt19937 rng(31337);
  const auto base = seeds();
  const interpret::InterpreterSettings settings = pool_interpreter_settings(DocumentOptions{});
  int extracted = 0;
  for (int i = 0; i < iterations; ++i) {
    // Takes a copy, so damage does not build up in the seed. The seeds are used in turn: 200
    // iterations over six seeds give the first two 34 copies and the others 33.
    std::string s = base[static_cast<size_t>(i) % base.size()];
    fuzz::mutate(s, rng, fuzz::kSyntaxMutations);
    auto r = syntax::open_document(
        syntax::FileBytes::from_vector(syntax::Bytes(s.begin(), s.end())), syntax::ByteView());
    // A copy too damaged to open is an accepted outcome and is not counted below.
    if (!r.doc) continue;
    // The page count comes from the damaged file, so it may differ from the seed's single page.
    for (uint64_t p = 0; p < r.doc->pages.size(); ++p) {
      auto t = text_extract_page(r.doc->pages, p, settings, ExclusionSet{});
      // A string in place of page text is an extraction failure; it fails the test and names the
      // copy.
      if (auto* e = std::get_if<std::string>(&t)) ADD_FAILURE() << "copy " << i << ": " << *e;
      ++extracted;
    }
    // Stops after the first copy that fails, which keeps a long run from repeating similar
    // reports.
    if (HasFailure()) break;
  }
  // Guards against a run that proves nothing because hardly any copy opened: 200 iterations must
  // reach at least 50 page extractions.
  EXPECT_GE(extracted, iterations / 4);
}

}  // namespace
}  // namespace folaria::jobs
