#include "pdf/text/extract.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "pdf/syntax/document.h"
#include "pdf/text/device.h"
#include "testing/pdf/test_pdf_writer.h"

namespace folaria::text {
namespace {

using syntax::testing::PdfWriter;

// A one-page document: object 3 is the page, 4 its content, 5 Helvetica as /F1; `extra` adds
// objects from number 10 on, `resources` and `page` add entries to the page's resources and
// dictionary, `catalog` to the catalog.
struct PageFixture {
  PageFixture(std::string c, std::string r = "", std::string p = "", std::string cat = "",
              std::map<uint32_t, std::string> e = {})
      : content(std::move(c)),
        resources(std::move(r)),
        page(std::move(p)),
        catalog(std::move(cat)),
        extra(std::move(e)) {}
  std::string content;
  std::string resources;
  std::string page;
  std::string catalog;
  std::map<uint32_t, std::string> extra;
  std::string content_dict;  // further entries of the content stream's dictionary
};

std::string pdf_of(const PageFixture& s) {
  PdfWriter w;
  w.object(1, "<< /Type /Catalog /Pages 2 0 R " + s.catalog + " >>");
  w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  w.object(3,
           "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources "
           "<< /Font << /F1 5 0 R >> " +
               s.resources + " >> " + s.page + " >>");
  w.stream(4, s.content_dict, s.content);
  w.object(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (const auto& [n, body] : s.extra) w.object(n, body);
  w.xref_table(" /Root 1 0 R");
  return w.bytes();
}

std::string stream_obj(const std::string& dict, const std::string& data) {
  return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
         "\nendstream";
}

std::string form(const std::string& dict, const std::string& content) {
  return stream_obj("/Type /XObject /Subtype /Form " + dict, content);
}

struct Extracted {
  std::vector<GlyphRun> runs;
  uint8_t incomplete = 0;
  std::vector<uint8_t> warnings;
  std::string error;
};

Extracted extract(const std::string& pdf, interpret::InterpreterSettings settings = {},
                  ExclusionSet ex = {}) {
  auto file = syntax::FileBytes::from_vector(syntax::Bytes(pdf.begin(), pdf.end()));
  syntax::PdfOpenResult r = syntax::open_document(file, {});
  EXPECT_TRUE(r.doc.has_value());
  Extracted out;
  if (!r.doc) return out;
  auto warnings = std::make_shared<std::vector<uint8_t>>();
  settings.warning_sink = std::make_shared<const interpret::WarningSinkFn>(
      [warnings](uint8_t k) { warnings->push_back(k); });
  auto res = text_extract_page_runs(r.doc->pages, 0, settings, std::move(ex));
  out.warnings = *warnings;
  if (auto* e = std::get_if<std::string>(&res)) {
    out.error = *e;
    return out;
  }
  auto& pr = std::get<PageRuns>(res);
  out.runs = std::move(pr.runs);
  out.incomplete = pr.incomplete;
  return out;
}

std::string texts(const std::vector<GlyphRun>& runs) {
  std::string s;
  for (const GlyphRun& r : runs) s += r.text;
  return s;
}

TEST(TextDevice, FixturesOneBehaviourEach) {
  const std::string bt = "BT /F1 10 Tf 100 700 Td ";
  // Forms 10..60 nested: each shows one glyph and draws the next.
  std::map<uint32_t, std::string> nested;
  for (uint32_t n = 10; n <= 60; ++n) {
    const std::string next = n < 60 ? "/X" + std::to_string(n + 1) + " Do" : "";
    const std::string res =
        n < 60 ? "/XObject << /X" + std::to_string(n + 1) + " " + std::to_string(n + 1) + " 0 R >>"
               : "";
    nested[n] = form("/BBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> " + res + " >>",
                     "BT /F1 10 Tf 100 600 Td (n) Tj ET " + next);
  }
  struct Case {
    const char* name;
    PageFixture fixture;
    std::string want;
    uint8_t incomplete;
  };
  const std::vector<Case> cases = {
      {"missing font stands in and still advances",
       {"BT /Nope 10 Tf 100 700 Td (\351) Tj (AB) Tj ET"},
       "AB",
       0},
      {"a high byte past the first eight hides the stand-in's whole string",
       {"BT /Nope 10 Tf 100 700 Td (ABCDEFGHIJ\351K) Tj (AB) Tj ET"},
       "AB",
       0},
      {"ActualText replaces its glyphs once",
       {bt + "/Span << /ActualText (fi) >> BDC (f) Tj (i) Tj EMC ET"},
       "fi",
       0},
      {"nested ActualText: the outer span wins",
       {bt +
        "/Span << /ActualText (out) >> BDC /Span << /ActualText (in) >> BDC (x) Tj EMC EMC ET"},
       "out",
       0},
      {"optional content that is off hides its glyphs",
       {bt + "(A) Tj /OC /oc1 BDC (B) Tj EMC (C) Tj ET",
        "/Properties << /oc1 10 0 R >>",
        "",
        "/OCProperties << /OCGs [10 0 R] /D << /OFF [10 0 R] >> >>",
        {{10, "<< /Type /OCG /Name (Layer) >>"}}},
       "AC",
       0},
      {"51 nested forms draw 50",
       {"/X10 Do", "/XObject << /X10 10 0 R >>", "", "", nested},
       std::string(50, 'n'),
       0},
      {"a form drawing itself is drawn once and marks the page",
       {"/X10 Do",
        "/XObject << /X10 10 0 R >>",
        "",
        "",
        {{10, form("/BBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> /XObject << /X10 10 0 "
                   "R >> >>",
                   "BT /F1 10 Tf 100 600 Td (s) Tj ET /X10 Do")}}},
       "s",
       1},
      {"U+FB05 reads as st",
       {"BT /F2 10 Tf 100 700 Td (A) Tj ET",
        "/Font << /F1 5 0 R /F2 10 0 R >>",
        "",
        "",
        {{10, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 11 0 R >>"},
         {11, stream_obj("",
                         "/CIDInit /ProcSet findresource begin 12 dict begin begincmap 1 "
                         "begincodespacerange <00> <FF> endcodespacerange 1 beginbfchar "
                         "<41> <FB05> endbfchar endcmap end end")}}},
       "st",
       0},
      {"a Type 1 ToUnicode mapping to U+0000 falls back to the encoding",
       {"BT /F2 10 Tf 100 700 Td (A) Tj ET",
        "/Font << /F1 5 0 R /F2 10 0 R >>",
        "",
        "",
        {{10, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 11 0 R >>"},
         {11, stream_obj("",
                         "/CIDInit /ProcSet findresource begin 12 dict begin begincmap 1 "
                         "begincodespacerange <00> <FF> endcodespacerange 1 beginbfchar "
                         "<41> <0000> endbfchar endcmap end end")}}},
       "A",
       0},
      {"a TrueType ToUnicode mapping to U+0000 is taken and the control glyph dropped",
       {"BT /F2 10 Tf 100 700 Td (AB) Tj ET",
        "/Font << /F1 5 0 R /F2 10 0 R >>",
        "",
        "",
        {{10, "<< /Type /Font /Subtype /TrueType /BaseFont /Arial /ToUnicode 11 0 R >>"},
         {11, stream_obj("",
                         "/CIDInit /ProcSet findresource begin 12 dict begin begincmap 1 "
                         "begincodespacerange <00> <FF> endcodespacerange 1 beginbfchar "
                         "<41> <0000> endbfchar endcmap end end")}}},
       "B",
       0},
      {"a Type 3 code 0xA0 of a WinAnsi base encoding reads as a space",
       {"BT /T3 12 Tf 100 700 Td (A\240A) Tj ET",
        "/Font << /F1 5 0 R /T3 10 0 R >>",
        "",
        "",
        {{10,
          "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 "
          "0.001 0 0] /CharProcs << /A 11 0 R >> /Encoding << /Type /Encoding /BaseEncoding "
          "/WinAnsiEncoding /Differences [65 /A] >> /FirstChar 65 /LastChar 160 /Resources "
          "<< >> >>"},
         {11, stream_obj("", "600 0 0 0 600 700 d1")}}},
       "A A",
       0},
      {"a glyph 10,000 units tall is kept", {"BT /F1 10000 Tf 0 0 Td (I) Tj ET"}, "I", 0},
      {"a glyph 10,001 units tall is dropped", {"BT /F1 10001 Tf 0 0 Td (I) Tj ET"}, "", 0},
      {"a glyph off the page is dropped", {"BT /F1 10 Tf 700 700 Td (A) Tj ET"}, "", 0},
      {"a form's own /F1 is its font; the page's /F1 stays the page's, and a form without one "
       "takes the page's",
       {"BT /F1 10 Tf 100 700 Td (A) Tj ET /X10 Do BT /F1 10 Tf 100 650 Td (A) Tj ET /X11 Do",
        "/XObject << /X10 10 0 R /X11 12 0 R >>",
        "",
        "",
        {{10, form("/BBox [0 0 612 792] /Resources << /Font << /F1 11 0 R >> >>",
                   "BT /F1 10 Tf 100 600 Td (A) Tj ET")},
         {11, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 13 0 R >>"},
         {12, form("/BBox [0 0 612 792] /Resources << >>", "BT /F1 10 Tf 100 550 Td (A) Tj ET")},
         {13, stream_obj("",
                         "/CIDInit /ProcSet findresource begin 12 dict begin begincmap 1 "
                         "begincodespacerange <00> <FF> endcodespacerange 1 beginbfchar "
                         "<41> <005A> endbfchar endcmap end end")}}},
       "AZAA",
       0},
      {"unbalanced Q and EMC are absorbed", {"Q Q EMC " + bt + "(ok) Tj ET Q"}, "ok", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Extracted e = extract(pdf_of(c.fixture));
    EXPECT_EQ(e.error, "");
    EXPECT_EQ(texts(e.runs), c.want);
    EXPECT_EQ(e.incomplete, c.incomplete);
  }
}

TEST(TextDevice, ACutFlateContentStreamMarksThePageIncomplete) {
  std::string content = "BT /F1 10 Tf 100 700 Td (Readable) Tj ET\n";
  for (int i = 0; i < 400; ++i)
    content += "BT /F1 10 Tf " + std::to_string(50 + i % 500) + " " + std::to_string(20 + i) +
               " Td (line " + std::to_string(i * 7919 % 1000) + ") Tj ET\n";
  struct Case {
    const char* name;
    int level;    // zlib level: 0 writes stored blocks
    double keep;  // share of the compressed bytes kept
    uint8_t incomplete;
  };
  const Case cases[] = {
      {"whole compressed stream", 6, 1, 0},
      {"compressed stream cut at two thirds", 6, 2.0 / 3, 1},
      {"whole stored stream", 0, 1, 0},
      {"stored stream cut at two thirds", 0, 2.0 / 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string z = syntax::testing::zlib_compress(content, c.level);
    PageFixture f(z.substr(0, size_t(double(z.size()) * c.keep)));
    f.content_dict = " /Filter /FlateDecode";
    Extracted e = extract(pdf_of(f));
    EXPECT_EQ(texts(e.runs).rfind("Readable", 0), 0u);
    EXPECT_EQ(e.incomplete, c.incomplete);
    EXPECT_EQ(std::count(e.warnings.begin(), e.warnings.end(), 2), c.incomplete);
  }
}

TEST(TextDevice, HiddenAndMissingTextStillAdvances) {
  // The position after hidden text, and after a high byte of the stand-in font, equals the one
  // reached by showing the text.
  const std::string cat = "/OCProperties << /OCGs [10 0 R] /D << /OFF [10 0 R] >> >>";
  const std::map<uint32_t, std::string> ocg = {{10, "<< /Type /OCG /Name (Layer) >>"}};
  Extracted shown = extract(pdf_of({"BT /F1 10 Tf 100 700 Td (AB) Tj (C) Tj ET"}));
  Extracted hidden =
      extract(pdf_of({"BT /F1 10 Tf 100 700 Td (A) Tj /OC /oc1 BDC (B) Tj EMC (C) Tj ET",
                      "/Properties << /oc1 10 0 R >>", "", cat, ocg}));
  ASSERT_EQ(shown.runs.size(), 3u);
  ASSERT_EQ(hidden.runs.size(), 2u);
  EXPECT_FLOAT_EQ(hidden.runs[1].bbox.x0, shown.runs[2].bbox.x0);
  Extracted high = extract(pdf_of({"BT /Nope 10 Tf 100 700 Td (\351) Tj (A) Tj ET"}));
  Extracted plain = extract(pdf_of({"BT /Nope 10 Tf 100 700 Td (A) Tj ET"}));
  ASSERT_EQ(high.runs.size(), 1u);
  ASSERT_EQ(plain.runs.size(), 1u);
  EXPECT_GT(high.runs[0].bbox.x0, plain.runs[0].bbox.x0);
}

TEST(TextDevice, GlyphBoxesInDeviceSpace) {
  // Baseline at y 700 in user space is 92 in device space; the em box runs 0.2 em below it and
  // 0.8 em above.
  Extracted e = extract(pdf_of({"BT /F1 10 Tf 100 700 Td (I) Tj ET"}));
  ASSERT_EQ(e.runs.size(), 1u);
  EXPECT_FLOAT_EQ(e.runs[0].bbox.x0, 100);
  EXPECT_FLOAT_EQ(e.runs[0].bbox.y0, 84);
  EXPECT_FLOAT_EQ(e.runs[0].bbox.y1, 94);
  EXPECT_EQ(e.runs[0].orientation, 0u);
}

TEST(TextDevice, Type3BoxesTakeAStandInWidth) {
  // At Tfs 10 a thousandth of the em is 0.01 device units: a usable width of 500 gives a box 5
  // wide, a width of 0 or below the stand-in 600.
  const std::pair<const char*, float> cases[] = {{"500", 5}, {"0", 6}, {"-5", 6}};
  for (const auto& [width, want] : cases) {
    SCOPED_TRACE(width);
    PageFixture s{"BT /T3 10 Tf 100 700 Td (A) Tj ET", "/Font << /F1 5 0 R /T3 10 0 R >>"};
    s.extra = {{10,
                "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 "
                "0 0 0.001 0 0] /CharProcs << >> /Encoding << /Differences [65 /A] >> "
                "/FirstChar 65 /LastChar 65 /Widths [" +
                    std::string(width) + "] /Resources << >> >>"}};
    Extracted e = extract(pdf_of(s));
    ASSERT_EQ(e.runs.size(), 1u);
    EXPECT_FLOAT_EQ(e.runs[0].bbox.x1 - e.runs[0].bbox.x0, want);
  }
}

// A chain of 30 forms, each drawing the next twice and the last a glyph, would show 2^30 glyphs:
// the walk stops at the limit on forms drawn per page (without a mark, the page's other text is
// whole), where a chain of 3 is read whole.
TEST(TextDevice, FormsDrawnPastThePageLimitAreSkipped) {
  for (int depth : {3, 30}) {
    SCOPED_TRACE(depth);
    PageFixture s{"/X10 Do", "/XObject << /X10 10 0 R >>"};
    for (int k = 0; k < depth; ++k) {
      const int n = 10 + k;
      const std::string body = k + 1 < depth ? "/X Do /X Do" : "BT /F1 10 Tf 100 700 Td (a) Tj ET";
      const std::string res = k + 1 < depth ? "/XObject << /X " + std::to_string(n + 1) + " 0 R >>"
                                            : "/Font << /F1 5 0 R >>";
      s.extra[uint32_t(n)] = form("/BBox [0 0 612 792] /Resources << " + res + " >>", body);
    }
    Extracted e = extract(pdf_of(s));
    if (depth == 3) {
      EXPECT_EQ(e.runs.size(), 4u);
      EXPECT_EQ(e.incomplete, 0);
    } else {
      EXPECT_GT(e.runs.size(), 1000u);
      EXPECT_LT(e.runs.size(), 100000u);
      EXPECT_EQ(e.incomplete, 0);
    }
  }
}

// A page's runs, their boxes written exactly: what two extractions must agree on byte for byte.
std::string runs_bytes(const std::string& pdf,
                       std::shared_ptr<interpret::DocumentFontCache> fonts) {
  auto file = syntax::FileBytes::from_vector(syntax::Bytes(pdf.begin(), pdf.end()));
  syntax::PdfOpenResult r = syntax::open_document(file, {});
  if (!r.doc) return "unopened";
  auto res = text_extract_page_runs(r.doc->pages, 0, {}, {}, std::move(fonts));
  if (auto* e = std::get_if<std::string>(&res)) return *e;
  const PageRuns& pr = std::get<PageRuns>(res);
  std::string out = "incomplete " + std::to_string(pr.incomplete) + "\n";
  char line[160];
  for (const GlyphRun& g : pr.runs) {
    std::snprintf(line, sizeof line, " %a %a %a %a\n", g.bbox.x0, g.bbox.y0, g.bbox.x1, g.bbox.y1);
    out += g.text + line;
  }
  return out;
}

TEST(TextDevice, APageReadsTheSameOnAFreshThreadAndAfterOtherPages) {
  // Pages that leave something behind if a thread kept it: the nested-form budget spent, a code
  // of one font program shown through two encodings, a substitute's program in the store.
  PageFixture deep{"/X10 Do", "/XObject << /X10 10 0 R >>"};
  for (int k = 0; k < 30; ++k) {
    const int n = 10 + k;
    const std::string body = k + 1 < 30 ? "/X Do /X Do" : "BT /F1 10 Tf 100 700 Td (a) Tj ET";
    const std::string res = k + 1 < 30 ? "/XObject << /X " + std::to_string(n + 1) + " 0 R >>"
                                       : "/Font << /F1 5 0 R >>";
    deep.extra[uint32_t(n)] = form("/BBox [0 0 612 792] /Resources << " + res + " >>", body);
  }
  PageFixture recoded{"BT /F1 10 Tf 100 700 Td (ABA) Tj /F2 10 Tf (ABA) Tj ET",
                      "/Font << /F1 5 0 R /F2 10 0 R >>"};
  recoded.extra[10] =
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /Differences [65 /Z] >> >>";
  const std::string pages[] = {pdf_of(deep), pdf_of(recoded),
                               pdf_of(PageFixture{"BT /F1 12 Tf 72 720 Td (Hello) Tj ET"})};
  // Each page alone, on a thread of its own with a store of its own.
  std::vector<std::string> alone;
  for (const std::string& pdf : pages) {
    std::string got;
    std::thread([&] {
      got = runs_bytes(pdf, std::make_shared<interpret::DocumentFontCache>());
    }).join();
    alone.push_back(got);
  }
  ASSERT_NE(alone[1].find("\nZ "), std::string::npos) << alone[1];
  // Then one after the other on one thread, each page twice from its document's store, both
  // orders.
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed" : "in order");
    std::thread([&] {
      for (size_t k = 0; k < 3; ++k) {
        const size_t i = reversed ? 2 - k : k;
        auto store = std::make_shared<interpret::DocumentFontCache>();
        EXPECT_EQ(runs_bytes(pages[i], store), alone[i]) << i;
        EXPECT_EQ(runs_bytes(pages[i], store), alone[i]) << i;
      }
    }).join();
  }
  // And one store read by several threads at once: each takes its own glyph table.
  auto store = std::make_shared<interpret::DocumentFontCache>();
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 8; ++k) got[t] = runs_bytes(pages[1], store);
    });
  for (std::thread& t : threads) t.join();
  for (const std::string& g : got) EXPECT_EQ(g, alone[1]);
}

// A zigzag of `n` segments between x 100 and 300 and y 600 and 700, stroked.
std::string zigzag(size_t n) {
  std::string s = "100 700 m ";
  for (size_t i = 0; i < n; ++i) s += i % 2 ? "100 700 l " : "300 600 l ";
  return s + "S";
}

TEST(TextDevice, StrokesInASpanCountTheirDashedCentreLines) {
  // A glyphless span takes the box of what it strokes: the line at user y 700 lies at device
  // y 92, and only its dashes count, without the line width.
  struct Case {
    std::string stroke;
    Box want;
  };
  // A path too long to keep is folded into its box as it grows: the span's box is the same.
  const std::string short_zigzag = zigzag(100), long_zigzag = zigzag(200000);
  const Case cases[] = {
      {short_zigzag, {100, 92, 300, 192}},
      {long_zigzag, {100, 92, 300, 192}},
      {"10 w 100 700 m 300 700 l S", {100, 92, 300, 92}},
      {"10 w [50 150] 0 d 100 700 m 300 700 l S", {100, 92, 150, 92}},
      // Off for 120, then on for 100 across the corner: 80 along and 20 down.
      {"[100 150] 130 d 100 700 m 300 700 l 300 600 l S", {220, 92, 300, 112}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stroke.substr(0, 60));
    Extracted e = extract(pdf_of({"/Span << /ActualText (x) >> BDC " + c.stroke + " EMC"}));
    ASSERT_EQ(e.runs.size(), 1u);
    EXPECT_EQ(e.runs[0].text, "x");
    EXPECT_NEAR(e.runs[0].bbox.x0, c.want.x0, 1e-3);
    EXPECT_NEAR(e.runs[0].bbox.y0, c.want.y0, 1e-3);
    EXPECT_NEAR(e.runs[0].bbox.x1, c.want.x1, 1e-3);
    EXPECT_NEAR(e.runs[0].bbox.y1, c.want.y1, 1e-3);
  }
}

TEST(TextDevice, SymbolicTrueTypeWithoutNamesReadsTheMacintoshOrder) {
  // The program keeps its glyphs in the standard Macintosh order without names; its Macintosh
  // subtable maps 0x41 and 0x80 to A and Adieresis, where MacRoman has them, and 0x81 to A,
  // where MacRoman has Aring: that code gets no Macintosh name and falls to "bullet".
  const std::string ttf = ::testing::TempDir() + "mac-order-" + std::to_string(::getpid()) + ".ttf";
  const std::string cmd =
      "/usr/bin/python3 " + std::string(OV_TEXT_TESTDATA) + "/mac_order_ttf.py " + ttf;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(ttf, std::ios::binary);
  const std::string program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(ttf.c_str());
  ASSERT_FALSE(program.empty());
  // Codes that neither the subtable nor a name reach: 0xA0 and 0xAD are a space and a hyphen,
  // 0x7F without a WinAnsi name is a bullet, and 0x1F, below 0x29, is no text.
  const std::pair<const char*, const char*> cases[] = {{"<418081>", "A\u00C4\u2022"},
                                                       {"<A0AD7F1F>", " -\u2022"}};
  for (const auto& [shown, want] : cases) {
    SCOPED_TRACE(shown);
    PageFixture s{std::string("BT /F2 10 Tf 100 700 Td ") + shown + " Tj ET",
                  "/Font << /F1 5 0 R /F2 10 0 R >>"};
    s.extra = {
        {10, "<< /Type /Font /Subtype /TrueType /BaseFont /MacOrder /FontDescriptor 11 0 R >>"},
        {11,
         "<< /Type /FontDescriptor /FontName /MacOrder /Flags 4 /FontBBox [0 -200 600 800] "
         "/ItalicAngle 0 /Ascent 800 /Descent -200 /CapHeight 700 /StemV 80 /FontFile2 12 0 R >>"},
        {12, stream_obj("", program)}};
    Extracted e = extract(pdf_of(s));
    EXPECT_EQ(e.error, "");
    EXPECT_EQ(texts(e.runs), want);
  }
}

// A ToUnicode stream over two-byte codes with the given mapping sections.
std::string to_unicode(const std::string& sections) {
  return stream_obj("",
                    "/CIDInit /ProcSet findresource begin 12 dict begin begincmap 1 "
                    "begincodespacerange <0000> <FFFF> endcodespacerange " +
                        sections + " endcmap end end");
}

// A Type 0 font over Identity-H with a CID font of the collection, without a program of its own.
std::string type0_font(const std::string& ordering, const std::string& extra) {
  return "<< /Type /Font /Subtype /Type0 /BaseFont /Sub /Encoding /Identity-H /DescendantFonts "
         "[<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Sub /CIDSystemInfo << /Registry "
         "(Adobe) /Ordering (" +
         ordering + ") /Supplement 0 >> >>] " + extra + " >>";
}

std::string type3_font(const std::string& differences) {
  return "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 "
         "0 0] /CharProcs << >> /Encoding << /Type /Encoding /Differences [" +
         differences + "] >> /Resources << >> >>";
}

TEST(TextDevice, GlyphTextByFontKind) {
  struct Case {
    const char* name;
    std::string font;   // object 10, shown as /F2
    std::string shown;  // the string operand of Tj
    std::string want;
    std::map<uint32_t, std::string> more = {};
  };
  const std::vector<Case> cases = {
      {"a Type 3 numbered name gives its code when every numbered name does",
       type3_font("200 /g200"), "(\310)", "\u00C8"},
      {"a Type 3 numbered name that its digits contradict turns the rule off for the font",
       type3_font("66 /G99 200 /g200"), "(B\310)", "B"},
      {"a substitute reads its codes through its effective encoding: Symbol keeps its own",
       "<< /Type /Font /Subtype /Type1 /BaseFont /Symbol /Encoding /WinAnsiEncoding >>", "(a\240b)",
       "\u03B1\u03B2"},
      {"a TrueType font without a program reads names strictly, with the WinAnsi hyphen code",
       "<< /Type /Font /Subtype /TrueType /BaseFont /Arial /Encoding << /BaseEncoding "
       "/WinAnsiEncoding /Differences [65 /A.sc] >> >>",
       "(A\255C)", "-C"},
      {"codes that are Unicode give themselves", type0_font("Identity", "/ToUnicode /Identity-H"),
       "<00480069>", "Hi"},
      {"a ToUnicode CID mapping is read as a scalar when no Unicode mapping has the code",
       type0_font("Identity", "/ToUnicode 11 0 R"),
       "<00030004>",
       "AB",
       {{11, to_unicode("1 begincidchar <0003> 65 endcidchar 1 beginbfchar <0004> <0042> "
                        "endbfchar")}}},
      {"the collection's CID-to-Unicode map follows the font's ToUnicode",
       type0_font("Japan1", "/ToUnicode 11 0 R"),
       "<00010022>",
       "ZA",
       {{11, to_unicode("1 beginbfchar <0001> <005A> endbfchar")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageFixture s{"BT /F2 10 Tf 100 700 Td " + c.shown + " Tj ET",
                  "/Font << /F1 5 0 R /F2 10 0 R >>"};
    s.extra = c.more;
    s.extra[10] = c.font;
    Extracted e = extract(pdf_of(s));
    EXPECT_EQ(e.error, "");
    EXPECT_EQ(texts(e.runs), c.want);
  }
}

TEST(TextDevice, GlyphTextOfEmbeddedSimplePrograms) {
  // One font as a CFF and as a Type 1 program, each encoding 0x41 A, 0x61 f_i, 0x7A zzz and
  // 0xC8 g200 itself.
  const std::string dir = ::testing::TempDir();
  const std::string otf = dir + "named-" + std::to_string(::getpid()) + ".otf";
  const std::string pfa = dir + "named-" + std::to_string(::getpid()) + ".pfa";
  const std::string cmd =
      "/usr/bin/python3 " + std::string(OV_TEXT_TESTDATA) + "/named_programs.py " + otf + " " + pfa;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    return b;
  };
  const std::vector<std::pair<std::string, std::string>> programs = {
      {"FontFile3", stream_obj("/Subtype /OpenType", slurp(otf))}, {"FontFile", slurp(pfa)}};
  struct Case {
    const char* name;
    std::string encoding;
    std::string shown;
    std::string want;
  };
  const Case cases[] = {
      {"the program's names: plain, ligature, nameless text, numbered", "", "(Aaz\310)", "AfiÈ"},
      {"differences and the WinAnsi space code before the program",
       "/Encoding << /BaseEncoding "
       "/WinAnsiEncoding /Differences [66 /A] >>",
       "(B\240C)", "A C"},
      {"a contradicting numbered name turns the numbered rule off",
       "/Encoding << /Differences "
       "[66 /G99] >>",
       "(B\310A)", "A"},
  };
  for (const auto& [key, program] : programs) {
    ASSERT_GT(program.size(), 100u) << key;
    const std::string file = key == "FontFile" ? stream_obj("", program) : program;
    for (const Case& c : cases) {
      SCOPED_TRACE(key + ": " + c.name);
      PageFixture s{"BT /F2 10 Tf 100 700 Td " + c.shown + " Tj ET",
                    "/Font << /F1 5 0 R /F2 10 0 R >>"};
      s.extra = {{10, "<< /Type /Font /Subtype /Type1 /BaseFont /Named /FontDescriptor 11 0 R " +
                          c.encoding + " >>"},
                 {11,
                  "<< /Type /FontDescriptor /FontName /Named /Flags 4 /FontBBox [0 -200 600 "
                  "800] /ItalicAngle 0 /Ascent 800 /Descent -200 /CapHeight 700 /StemV 80 /" +
                      key + " 12 0 R >>"},
                 {12, file}};
      Extracted e = extract(pdf_of(s));
      EXPECT_EQ(e.error, "");
      EXPECT_EQ(texts(e.runs), c.want);
    }
  }
}

TEST(TextDevice, TextJumpsAndModes) {
  struct Case {
    const char* name;
    std::string content;
    size_t index;  // of the run whose x0 is compared
    float x0;
  };
  // Helvetica A is 667 units wide, B 667.
  const std::vector<Case> cases = {
      {"TJ -1000 moves one em at Tz 100", "BT /F1 10 Tf 100 700 Td [(A) -1000 (B)] TJ ET", 1,
       100 + 6.67f + 10},
      {"TJ -1000 moves half an em at Tz 50", "BT /F1 10 Tf 50 Tz 100 700 Td [(A) -1000 (B)] TJ ET",
       1, 100 + 3.335f + 5},
      {"Tr 9 is mode 0", "BT /F1 10 Tf 9 Tr 100 700 Td (A) Tj ET", 0, 100},
      {"TD sets the leading for T*", "BT /F1 10 Tf 100 700 TD 0 -14 TD T* (A) Tj ET", 0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Extracted e = extract(pdf_of({c.content}));
    ASSERT_GT(e.runs.size(), c.index);
    EXPECT_NEAR(e.runs[c.index].bbox.x0, c.x0, 0.01);
  }
  // TD 0 -14 twice and T*: three leading steps down from 700 (device y of the baseline 92 + 42).
  Extracted e = extract(pdf_of({"BT /F1 10 Tf 100 700 Td 0 -14 TD T* (A) Tj ET"}));
  ASSERT_EQ(e.runs.size(), 1u);
  EXPECT_NEAR(e.runs[0].bbox.y1, 92 + 28 + 2, 0.01);
  // Invisible text is kept unless figures are excluded.
  EXPECT_EQ(texts(extract(pdf_of({"BT /F1 10 Tf 3 Tr 100 700 Td (A) Tj ET"})).runs), "A");
  ExclusionSet ex;
  ex.exclude_figures = 1;
  EXPECT_EQ(texts(extract(pdf_of({"BT /F1 10 Tf 3 Tr 100 700 Td (A) Tj ET"}), {}, ex).runs), "");
  // Modes 2 and 6 record each glyph twice.
  EXPECT_EQ(texts(extract(pdf_of({"BT /F1 10 Tf 2 Tr 100 700 Td (A) Tj ET"})).runs), "AA");
}

TEST(TextDevice, MarkedContentExclusion) {
  struct Case {
    const char* name;
    std::string content;
    ExclusionSet ex;
    std::string want;
  };
  ExclusionSet tables, code, mcids;
  tables.exclude_tables = 1;
  code.exclude_code = 1;
  mcids.excluded_mcids = {7};
  const std::string bt = "BT /F1 10 Tf 100 700 Td ";
  const std::vector<Case> cases = {
      {"TD excluded with tables", bt + "/TD BMC (x) Tj EMC (y) Tj ET", tables, "y"},
      {"TDx is not a table tag", bt + "/TDx BMC (x) Tj EMC (y) Tj ET", tables, "xy"},
      {"Code kept when not excluded", bt + "/Code BMC (x) Tj EMC ET", tables, "x"},
      {"Code excluded", bt + "/Code BMC (x) Tj EMC (y) Tj ET", code, "y"},
      {"MCID in the set", bt + "/P << /MCID 7 >> BDC (x) Tj EMC /P << /MCID 8 >> BDC (y) Tj EMC ET",
       mcids, "y"},
      {"an inner table does not end an outer exclusion early",
       bt + "/TD BMC /Table BMC (a) Tj EMC (b) Tj EMC (c) Tj ET", tables, "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(extract(pdf_of({c.content}), {}, c.ex).runs), c.want);
  }
  // A span with one kept glyph and one excluded glyph fails the page.
  Extracted mixed =
      extract(pdf_of({bt + "/Span << /ActualText (z) >> BDC (a) Tj /Code BMC (b) Tj EMC EMC ET"}),
              {}, code);
  EXPECT_EQ(mixed.error,
            "a replacement text span mixes included and excluded content; disable the exclusions "
            "to count this page");
}

TEST(TextDevice, ReferenceChainsOfActualText) {
  // The /ActualText value reached through 33 resolutions is read; through 34 it is missing and
  // the drawn glyph stays.
  auto chain = [](uint32_t n) {
    std::map<uint32_t, std::string> objs;
    for (uint32_t i = 0; i < n; ++i)
      objs[20 + i] = i + 1 < n ? std::to_string(21 + i) + " 0 R" : "(alt)";
    return objs;
  };
  for (auto [n, want] : {std::pair<uint32_t, const char*>{33, "alt"}, {34, "x"}}) {
    SCOPED_TRACE(n);
    PageFixture s{"BT /F1 10 Tf 100 700 Td /Span << /ActualText 20 0 R >> BDC (x) Tj EMC ET"};
    s.extra = chain(n);
    EXPECT_EQ(texts(extract(pdf_of(s)).runs), want);
  }
}

std::string annot_pdf(const std::string& annots, const std::map<uint32_t, std::string>& extra) {
  PageFixture s{"", "", "/Annots [" + annots + "]"};
  s.extra = extra;
  return pdf_of(s);
}

std::string appearance(const std::string& text, const std::string& bbox = "[0 0 100 20]") {
  return form("/BBox " + bbox + " /Resources << /Font << /F1 5 0 R >> >>",
              "BT /F1 10 Tf 0 5 Td (" + text + ") Tj ET");
}

TEST(AnnotationText, OrderVisibilityAndPlacement) {
  const std::map<uint32_t, std::string> two = {
      {10, "<< /Type /Annot /Subtype /Widget /Rect [50 600 150 620] /AP << /N 12 0 R >> >>"},
      {11, "<< /Type /Annot /Subtype /FreeText /Rect [50 700 150 720] /AP << /N 13 0 R >> >>"},
      {12, appearance("W")},
      {13, appearance("F")}};
  EXPECT_EQ(texts(extract(annot_pdf("10 0 R 11 0 R", two)).runs), "FW");

  const std::map<uint32_t, std::string> hidden = {
      {10, "<< /Type /Annot /Subtype /FreeText /F 2 /Rect [50 700 150 720] /AP << /N 12 0 R >> >>"},
      {12, appearance("H")}};
  EXPECT_EQ(texts(extract(annot_pdf("10 0 R", hidden)).runs), "");
  interpret::InterpreterSettings shown;
  shown.annotation_visibility_overrides =
      std::make_shared<std::vector<interpret::VisibilityOverride>>(
          std::vector<interpret::VisibilityOverride>{{10, 0, true}});
  EXPECT_EQ(texts(extract(annot_pdf("10 0 R", hidden), shown).runs), "H");

  // A reply is left out unless it is a group member.
  const std::map<uint32_t, std::string> reply = {
      {10,
       "<< /Type /Annot /Subtype /FreeText /IRT 11 0 R /Rect [50 700 150 720] /AP << /N 12 0 R >> "
       ">>"},
      {11, "<< /Type /Annot /Subtype /Text /Rect [0 0 1 1] >>"},
      {12, appearance("R")}};
  EXPECT_EQ(texts(extract(annot_pdf("10 0 R", reply)).runs), "");

  // An annotation whose optional-content group is off is hidden with it, as the renderer hides
  // it; the one in the group that is on is read.
  PageFixture oc{"", "", "/Annots [10 0 R 11 0 R]",
                 "/OCProperties << /OCGs [20 0 R 21 0 R] /D << /OFF [20 0 R] >> >>"};
  oc.extra = {
      {10,
       "<< /Type /Annot /Subtype /FreeText /OC 20 0 R /Rect [50 700 150 720] /AP << /N 12 0 R "
       ">> >>"},
      {11,
       "<< /Type /Annot /Subtype /FreeText /OC 21 0 R /Rect [50 600 150 620] /AP << /N 13 0 R "
       ">> >>"},
      {12, appearance("Off")},
      {13, appearance("On")},
      {20, "<< /Type /OCG /Name (off) >>"},
      {21, "<< /Type /OCG /Name (on) >>"}};
  EXPECT_EQ(texts(extract(pdf_of(oc)).runs), "On");

  // /BBox [0 0 100 20] on /Rect [50 700 250 740]: scaled by 2 both ways.
  const std::map<uint32_t, std::string> scaled = {
      {10, "<< /Type /Annot /Subtype /FreeText /Rect [50 700 250 740] /AP << /N 12 0 R >> >>"},
      {12, appearance("I")}};
  Extracted e = extract(annot_pdf("10 0 R", scaled));
  ASSERT_EQ(e.runs.size(), 1u);
  EXPECT_FLOAT_EQ(e.runs[0].bbox.x0, 50);
  EXPECT_FLOAT_EQ(e.runs[0].bbox.y1 - e.runs[0].bbox.y0, 20);  // 10 pt font, 1 em box, times 2
  EXPECT_FLOAT_EQ(e.runs[0].bbox.y1, 792 - (700 + 2 * (5 - 2)));
}

TEST(TextDebug, MatrixForm) {
  struct Case {
    interpret::Affine m;
    const char* want;
  };
  const Case cases[] = {
      {{1, 0, 0, 1, 0, 0}, "[1.0, 0.0, 0.0, 1.0, 0.0, 0.0]"},
      {{0.012, 0, 0, 0.012, 0, 0}, "[0.012, 0.0, 0.0, 0.012, 0.0, 0.0]"},
      {{2, 0, 0, 2, 6, 8}, "[2.0, 0.0, 0.0, 2.0, 6.0, 8.0]"},
      {{600, -0.0, 1e16, 1.5e-7, 0.0001, 123456.75},
       "[600.0, -0.0, 1e16, 1.5e-7, 0.0001, 123456.75]"},
      {{NAN, INFINITY, -INFINITY, -2.5, 1e15, 1.0 / 3},
       "[NaN, inf, -inf, -2.5, 1000000000000000.0, 0.3333333333333333]"},
  };
  for (const Case& c : cases) EXPECT_EQ(matrix_debug_format(c.m), c.want);
}

TEST(TextDebug, LinesOnStandardError) {
  // A Type 3 glyph A at Tfs 12 under an identity transform (the cm undoes the page flip).
  PageFixture s{"1 0 0 -1 0 792 cm BT /T3 12 Tf (A) Tj ET BT /F1 10 Tf 100 100 Td (\001) Tj ET",
                "/Font << /F1 5 0 R /T3 10 0 R >>"};
  s.extra = {{10,
              "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 "
              "0.001 0 0] /CharProcs << /A 11 0 R >> /Encoding << /Type /Encoding /Differences "
              "[65 /A] >> /FirstChar 65 /LastChar 65 /Widths [600] /Resources << >> >>"},
             {11, stream_obj("", "600 0 0 0 600 700 d1")}};
  const std::string pdf = pdf_of(s);
  setenv("FOLARIA_TEXT_DEBUG", "", 1);
  text_debug_reset_for_test();
  ::testing::internal::CaptureStderr();
  Extracted e = extract(pdf);
  const std::string err = ::testing::internal::GetCapturedStderr();
  unsetenv("FOLARIA_TEXT_DEBUG");
  text_debug_reset_for_test();
  EXPECT_NE(err.find("t3 \"A\" transform=[1.0, 0.0, 0.0, 1.0, 0.0, 0.0] "
                     "glyph_transform=[0.012, 0.0, 0.0, 0.012, 0.0, 0.0]\n"),
            std::string::npos)
      << err;
  ::testing::internal::CaptureStderr();
  extract(pdf);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(TextDebug, GlyphWithoutTextGetsOnlyTheNoUnicodeLine) {
  // Code 65 is named zzzz, which reads as no text; scaled by 2 through the cm (the page flip
  // undone), the glyph of size 1000 (one unit per em) at (3, 4) prints the product of both
  // matrices.
  PageFixture s{"2 0 0 -2 0 792 cm BT /F3 1000 Tf 3 4 Td (A) Tj ET", "/Font << /F3 10 0 R >>"};
  s.extra = {{10,
              "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /Type "
              "/Encoding /Differences [65 /zzzz] >> >>"}};
  const std::string pdf = pdf_of(s);
  setenv("FOLARIA_TEXT_DEBUG", "1", 1);
  text_debug_reset_for_test();
  ::testing::internal::CaptureStderr();
  Extracted e = extract(pdf);
  const std::string err = ::testing::internal::GetCapturedStderr();
  unsetenv("FOLARIA_TEXT_DEBUG");
  text_debug_reset_for_test();
  EXPECT_TRUE(e.runs.empty());
  EXPECT_EQ(err, "NOUNICODE ol [2.0, 0.0, 0.0, 2.0, 6.0, 8.0]\n");
}

}  // namespace
}  // namespace folaria::text
