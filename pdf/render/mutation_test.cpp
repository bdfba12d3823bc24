// Corrupted copies of rendering fixtures go through the whole page render: every copy renders or
// fails with an error text, never a crash, a hang or a sanitizer report.
// OV_MUTATION_ITERATIONS raises the count (`make sanitize` runs 10,000 under ASan and UBSan).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "pdf/render/renderer.h"
#include "pdf/syntax/document.h"
#include "testing/pdf/mutate.h"
#include "testing/pdf/test_pdf_writer.h"

namespace folaria::render {
namespace {

using syntax::testing::PdfWriter;
using syntax::testing::zlib_compress;

// Objects 1 to 4 are taken here, so the callers number their own from 10. Text in page_extra lands
// inside the page dictionary, after the resources.
std::string page(const std::string& content, const std::string& resources,
                 const std::vector<std::pair<uint32_t, std::string>>& objects,
                 const std::string& page_extra = "") {
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  // The box sits on the parent node, so the page gets its 100 by 100 size only through
  // inheritance.
  w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 100 100] >>");
  w.object(3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources " + resources + page_extra +
                  " >>");
  // The content is deflated, so damage to it hits compressed data first, while the streams made by
  // stream_obj without a filter expose their operators and samples directly.
  w.stream(4, " /Filter /FlateDecode", zlib_compress(content));
  for (const auto& [n, body] : objects) w.object(n, body);
  w.xref_table(" /Root 1 0 R");
  return w.bytes();
}

// /Length counts the data alone, without the line breaks that frame it.
std::string stream_obj(const std::string& dict, const std::string& data) {
  return "<< /Length " + std::to_string(data.size()) + " " + dict + " >>\nstream\n" + data +
         "\nendstream";
}

// Each entry is a whole file aimed at its own group of features. The test walks them in turn, so
// with nine seeds 200 copies give each one 22 or 23.
std::vector<std::string> seeds() {
  std::vector<std::string> out;
  out.push_back(
      page("q 1 0 0 rg 10 10 50 50 re f 0 0 1 RG 3 w [2 1] 0 d 5 5 m 90 90 l S "
           "20 20 30 30 re W* n 0.5 g 0 0 100 100 re B Q",
           "<< >>", {}));
  // Mode 7 adds the glyphs to the clip, which takes effect at ET, so the closing rectangle shows
  // only through the word drawn last. The -200 in TJ widens the gap by 200 / 1000 * 20 = 4 units.
  out.push_back(
      page("BT /F1 20 Tf 5 50 Td (Hello) Tj 2 Tr [(W) -200 (o)] TJ 7 Tr (clip) Tj ET "
           "0 g 0 0 100 100 re f",
           "<< /Font << /F1 10 0 R >> >>",
           {{10, "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>"}}));
  // The soft mask is 2 by 2 against a 4 by 4 image, so the two grids have to be matched. The last
  // inline image is a stencil: its one byte holds eight 1-bit samples, painted in the red set
  // before it.
  out.push_back(
      page("q 80 0 0 80 10 10 cm /Im Do Q q 50 0 0 50 0 0 cm BI /W 2 /H 2 /CS /RGB "
           "/BPC 8 /F /AHx ID 00ff00ff000000ff00ff0000 EI Q 1 0 0 rg q 30 0 0 30 60 60 cm "
           "BI /W 8 /H 1 /IM true /BPC 1 ID \xa5 EI Q",
           "<< /XObject << /Im 10 0 R >> >>",
           {{10, stream_obj("/Type /XObject /Subtype /Image /Width 4 /Height 4 "
                            "/ColorSpace /DeviceGray /BitsPerComponent 8 /SMask 11 0 R",
                            "0123456789abcdef")},
            {11, stream_obj("/Type /XObject /Subtype /Image /Width 2 /Height 2 "
                            "/ColorSpace /DeviceGray /BitsPerComponent 8",
                            "\xff\x80\x40\x00")}}));
  // Form 10 draws itself through its own resources, so the render ends only if recursion is cut.
  // The mask's transfer function is 1 - x: the white left half of group 13 becomes 0 and hides,
  // while the 0.5 backdrop on the right stays 0.5.
  out.push_back(
      page("/Fm Do /S gs /K Do 0 0 1 rg 0 0 100 100 re f",
           "<< /XObject << /Fm 10 0 R /K 12 0 R >> /ExtGState << /S 11 0 R >> >>",
           {{10, stream_obj("/Type /XObject /Subtype /Form /BBox [0 0 60 60] /Group << "
                            "/S /Transparency /I true >> /Resources << /XObject << /Fm "
                            "10 0 R >> >>",
                            "1 0 0 rg 0 0 50 50 re f /Fm Do")},
            {11,
             "<< /ca 0.5 /BM /Multiply /SMask << /S /Luminosity /G 13 0 R /BC [0.5] "
             "/TR << /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0] /N 1 >> >> >>"},
            {12, stream_obj("/Type /XObject /Subtype /Form /BBox [0 0 100 100] /Group "
                            "<< /S /Transparency /K true >>",
                            "1 0 0 rg 10 10 40 40 re f /Mul gs 0 1 0 rg 20 20 40 40 re f")},
            {13, stream_obj("/Type /XObject /Subtype /Form /BBox [0 0 100 100] /Group "
                            "<< /S /Transparency /CS /DeviceGray >>",
                            "1 g 0 0 50 100 re f")}}));
  // The radial shading does not extend past its outer radius of 50, so the axial one painted
  // before it stays visible in the corners.
  out.push_back(page("/Ax sh /Rad sh", "<< /Shading << /Ax 10 0 R /Rad 11 0 R >> >>",
                     {{10,
                       "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 100 0] /Function "
                       "<< /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >> >>"},
                      {11,
                       "<< /ShadingType 3 /ColorSpace /DeviceRGB /Coords [50 50 0 50 50 50] "
                       "/Extend [true false] /Function << /FunctionType 2 /Domain [0 1] /C0 "
                       "[0 1 0] /C1 [0 0 1] /N 1 >> >>"}}));
  // Glyph a declares d1 and takes the text colour; glyph b declares d0, sets its own red and then
  // shows itself again through the font's own resources, a second kind of recursion.
  out.push_back(page("BT /T3 20 Tf 10 10 Td (ab) Tj ET", "<< /Font << /T3 10 0 R >> >>",
                     {{10,
                       "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix "
                       "[0.001 0 0 0.001 0 0] /CharProcs << /a 11 0 R /b 12 0 R >> /Encoding << "
                       "/Differences [97 /a /b] >> /FirstChar 97 /LastChar 98 /Widths [1000 "
                       "1000] /Resources << /Font << /T3 10 0 R >> >> >>"},
                      {11, stream_obj("", "1000 0 0 0 1000 1000 d1 0 0 1000 1000 re f")},
                      {12, stream_obj("", "1000 0 d0 1 0 0 rg BT /T3 1 Tf (b) Tj ET")}}));
  // The content is empty, so all marks come from annotations: one with an appearance stream, one
  // described only by its quad points and colour, and one whose appearance is picked by its /AS
  // state. The 10 by 10 form is stretched 4 times for the square and 3 times for the widget.
  out.push_back(page(
      "", "<< >>",
      {{10,
        stream_obj("/Type /XObject /Subtype /Form /BBox [0 0 10 10]", "0 0 1 rg 0 0 10 10 re f")}},
      " /Annots [<< /Subtype /Square /Rect [10 10 50 50] /AP << /N 10 0 R >> >> << "
      "/Subtype /Highlight /QuadPoints [0 50 50 50 0 0 50 0] /C [1 1 0] /CA 0.5 >> << "
      "/Subtype /Widget /F 16 /Rect [60 60 90 90] /AS /On /AP << /N << /On 10 0 R >> "
      ">> >>] /Rotate 90"));
  // Steps larger than the cell leave gaps: 20 by 15 for a 10 by 10 box. Pattern /U has no colour
  // of its own, takes blue from scn, and paints with itself inside its cell.
  out.push_back(
      page("/Pattern cs /P scn 0 0 100 100 re f /UP cs 0 0 1 /U scn 10 10 50 50 re f",
           "<< /Pattern << /P 10 0 R /U 11 0 R >> /ColorSpace << /UP [/Pattern /DeviceRGB] >> >>",
           {{10, stream_obj("/Type /Pattern /PatternType 1 /TilingType 1 /BBox [0 0 10 10] "
                            "/XStep 20 /YStep 15 /PaintType 1 /Matrix [1 0.5 0 1 0 0]",
                            "1 0 0 rg 0 0 10 10 re f")},
            {11, stream_obj("/Type /Pattern /PatternType 1 /TilingType 1 /BBox [0 0 10 10] "
                            "/XStep 12 /YStep 12 /PaintType 2 /Resources << /Pattern << "
                            "/U 11 0 R >> >>",
                            "0 0 5 5 re f /Pattern cs /U scn 5 5 5 5 re f")}}));
  // A Flate image big against its square (reduced as it inflates) and clipped text at places
  // that reuse and miss the glyph coverage, some over the page edge.
  std::string pixels;
  // Three bytes per pixel; the casts keep the low eight bits, so i = 300 gives 44, 37 and 211.
  for (int i = 0; i < 64 * 48; i++) pixels += std::string{char(i), char(i >> 3), char(255 - i)};
  out.push_back(
      page("q 20 0 0 15 5 5 cm /Im Do Q 10 10 60 60 re W n BT /F1 11 Tf 3 40 Td (HHxH) "
           "Tj 0.25 -11 Td (HHxH) Tj 80 50 Td (HH) Tj ET",
           "<< /XObject << /Im 10 0 R >> /Font << /F1 11 0 R >> >>",
           {{10, stream_obj("/Type /XObject /Subtype /Image /Width 64 /Height 48 "
                            "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter "
                            "/FlateDecode",
                            zlib_compress(pixels))},
            {11, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}}));
  return out;
}

TEST(Mutation, CorruptedCopiesRenderOrFailCleanly) {
  const int iterations = fuzz::mutation_iterations(200);
  // The fixed seed makes runs repeatable, but copies share one generator, so reproducing copy i
  // means replaying the mutations before it.
  std::mt19937 rng(2718);
  auto base = seeds();
  // Shared between copies, so state kept from one damaged file meets the next; a failure may
  // depend on earlier copies.
  RenderCache cache = pdf_render_cache_new();
  int rendered = 0;
  for (int i = 0; i < iterations; ++i) {
    std::string s = base[static_cast<size_t>(i) % base.size()];
    fuzz::mutate(s, rng, fuzz::kSyntaxMutations);
    auto r = syntax::open_document(
        syntax::FileBytes::from_vector(syntax::Bytes(s.begin(), s.end())), syntax::ByteView());
    // Refusing a damaged file is an accepted outcome; the count at the end keeps refusals from
    // hiding that little was rendered.
    if (!r.doc) continue;
    interpret::InterpreterSettings settings;
    for (const syntax::PdfPage& p : r.doc->pages) {
      PageRenderSettings rs;
      // An undamaged 100 by 100 page comes to 50 by 50 pixels.
      rs.scale_x = rs.scale_y = 0.5f;
      auto [w, h] = pdf_render_page_size(p, rs);
      // Damaged boxes may ask for huge pages; render a bounded tile of them.
      rs.width = std::min<uint16_t>(w, 128);
      rs.height = std::min<uint16_t>(h, 128);
      // Four bytes per pixel, at most 128 * 128 * 4 = 65,536 bytes; the cast makes the product
      // size_t.
      std::vector<uint8_t> buf(size_t(*rs.width) * *rs.height * 4);
      // Once a document has opened, an error from any of its pages fails the test.
      auto err = pdf_render_page(p, cache, settings, rs, buf.data(), buf.size()).error;
      ++rendered;
      EXPECT_FALSE(err.has_value()) << "copy " << i << ": " << err.value_or("");
    }
    // Stops at the first bad copy, so its number is the last one reported.
    if (HasFailure()) break;
    // A fresh cache now and then, as a new document gets one.
    if (i % 50 == 49) cache = pdf_render_cache_new();
  }
  // Many copies still open and render a page: the loop exercises the renderer, not only the
  // document opening.
  EXPECT_GE(rendered, iterations / 4);
}

}  // namespace
}  // namespace folaria::render
