#include "pdf/render/renderer.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pdf/interpret/context.h"
#include "pdf/raster/cpu/context.h"
#include "pdf/render/decode.h"
#include "pdf/render/page_renderer.h"
#include "pdf/render/resample.h"
#include "pdf/syntax/document.h"
#include "testing/pdf/test_pdf_writer.h"

namespace folaria::render {
namespace {

using syntax::testing::PdfWriter;

// A one-page document: objects from 10 on are the test's; the page's resources are object 9.
struct Fixture {
  std::string media = "[0 0 100 100]";
  std::string page_extra;
  std::string resources = "<< >>";
  std::string catalog_extra;
  std::string content_dict;  // keys of the page's content stream, e.g. " /Filter /FlateDecode"
  std::vector<std::pair<uint32_t, std::string>> objects;
  std::vector<std::tuple<uint32_t, std::string, std::string>> streams;

  void object(uint32_t n, std::string body) { objects.push_back({n, std::move(body)}); }
  void stream(uint32_t n, std::string dict, std::string data) {
    streams.push_back({n, std::move(dict), std::move(data)});
  }
  std::string bytes(const std::string& content) const {
    PdfWriter w;
    w.object(1, "<< /Type /Catalog /Pages 2 0 R" + catalog_extra + " >>");
    w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox " + media + " >>");
    w.object(3,
             "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources 9 0 R" + page_extra + " >>");
    w.stream(4, content_dict, content);
    w.object(9, resources);
    for (const auto& [n, b] : objects) w.object(n, b);
    for (const auto& [n, d, s] : streams) w.stream(n, d, s);
    w.xref_table(" /Root 1 0 R");
    return w.bytes();
  }
};

struct Rendered {
  std::vector<uint8_t> px;
  uint16_t width = 0, height = 0;
  std::set<uint8_t> warnings;
  std::vector<uint8_t> warning_list;
  RenderCounters counters;
  std::optional<std::string> error;
  std::string incomplete_why;
  std::array<uint8_t, 4> at(int x, int y) const {
    const uint8_t* p = &px.at((size_t(y) * width + x) * 4);
    return {p[0], p[1], p[2], p[3]};
  }
};

syntax::PdfDocument open(const std::string& bytes) {
  auto r = syntax::open_document(
      syntax::FileBytes::from_vector(syntax::Bytes(bytes.begin(), bytes.end())),
      syntax::ByteView());
  EXPECT_TRUE(r.doc.has_value());
  return std::move(*r.doc);
}

Rendered render_doc(const syntax::PdfDocument& doc, PageRenderSettings rs = {},
                    RenderCache* cache = nullptr) {
  Rendered out;
  auto [w, h] = pdf_render_page_size(doc.pages.at(0), rs);
  out.width = w;
  out.height = h;
  out.px.assign(size_t(w) * h * 4, 0);
  interpret::InterpreterSettings settings;
  auto list = std::make_shared<std::vector<uint8_t>>();
  settings.warning_sink =
      std::make_shared<const interpret::WarningSinkFn>([list](uint8_t c) { list->push_back(c); });
  RenderCache own = pdf_render_cache_new();
  PageRenderOutcome drawn = pdf_render_page(doc.pages.at(0), cache ? *cache : own, settings, rs,
                                            out.px.data(), out.px.size(), &out.counters);
  out.error = std::move(drawn.error);
  out.incomplete_why = std::move(drawn.incomplete_why);
  out.warning_list = *list;
  out.warnings = std::set<uint8_t>(list->begin(), list->end());
  return out;
}

Rendered render(const Fixture& f, const std::string& content, PageRenderSettings rs = {}) {
  auto doc = open(f.bytes(content));
  return render_doc(doc, rs);
}

using Px = std::array<uint8_t, 4>;
constexpr Px kWhite{255, 255, 255, 255};
constexpr Px kRed{255, 0, 0, 255};
constexpr Px kBlue{0, 0, 255, 255};
constexpr Px kBlack{0, 0, 0, 255};

// Page y is up, device y is down: page point (x, y) on a 100-point page is pixel (x, 99 - y).
Px page_px(const Rendered& r, int x, int y) { return r.at(x, r.height - 1 - y); }

bool near(Px a, Px b, int tol) {
  for (int k = 0; k < 4; k++)
    if (std::abs(int(a[k]) - int(b[k])) > tol) return false;
  return true;
}

std::string zlib(const std::string& s) { return syntax::testing::zlib_compress(s); }

// ---- page boxes, rotation, scale ----

TEST(PageEntry, SizesFollowTheBoxRotationAndScale) {
  struct Case {
    const char* media;
    const char* extra;
    float scale;
    uint16_t w, h;
  } cases[] = {
      {"[0 0 612 792]", "", 1.0f, 612, 792},
      {"[0 0 612 792]", "", 2.0f, 1224, 1584},
      {"[0 0 612 792]", " /Rotate 90", 1.0f, 792, 612},
      {"[0 0 612 792]", " /Rotate 270", 1.0f, 792, 612},
      // A partly covered column or row is a whole pixel, as the peers count them.
      {"[0 0 300.7 100]", "", 1.0f, 301, 100},
      {"[0 0 595.276 841.89]", "", 1.0f, 596, 842},
      {"[0 0 612 792]", "", 150.0f / 72, 1275, 1650},
      // Both peers keep a pixel covered by more than a thousandth: 72.01 and 100.004 points
      // round up; only a thousandth or less is taken as the rounding of the scale.
      {"[0 0 100.004 50]", "", 1.0f, 101, 50},
      {"[0 0 72.01 72.99]", "", 1.0f, 73, 73},
      {"[0 0 100.001 50]", "", 1.0f, 100, 50},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.media = c.media;
    f.page_extra = c.extra;
    auto doc = open(f.bytes(""));
    PageRenderSettings rs;
    rs.scale_x = rs.scale_y = c.scale;
    auto [w, h] = pdf_render_page_size(doc.pages.at(0), rs);
    EXPECT_EQ(w, c.w) << c.media << c.extra << " at " << c.scale;
    EXPECT_EQ(h, c.h) << c.media << c.extra << " at " << c.scale;
  }
  // A crop box outside the media box leaves a degenerate page box: 612 × 792 points of
  // background, clipped to nothing.
  Fixture f;
  auto doc = open(f.bytes("1 0 0 rg 0 0 1000 1000 re f"));
  doc.pages[0].crop_box = {200, 200, 300, 300};
  Rendered r = render_doc(doc);
  EXPECT_EQ(r.width, 612);
  EXPECT_EQ(r.height, 792);
  EXPECT_EQ(r.at(300, 300), kWhite);
}

TEST(PageEntry, WrongBufferLengthIsAnErrorAndLeavesTheBufferAlone) {
  Fixture f;
  auto doc = open(f.bytes("1 0 0 rg 0 0 100 100 re f"));
  interpret::InterpreterSettings settings;
  auto warned = std::make_shared<int>(0);
  settings.warning_sink =
      std::make_shared<const interpret::WarningSinkFn>([warned](uint8_t) { ++*warned; });
  RenderCache cache = pdf_render_cache_new();
  for (long delta : {-1L, 1L}) {
    std::vector<uint8_t> buf(size_t(100 * 100 * 4 + delta), 7);
    auto err = pdf_render_page(doc.pages.at(0), cache, settings, {}, buf.data(), buf.size()).error;
    ASSERT_TRUE(err.has_value()) << delta;
    for (uint8_t b : buf) ASSERT_EQ(b, 7);
  }
  EXPECT_EQ(*warned, 0);
}

TEST(PageEntry, ALateBufferGetsThePixelsOfAGivenOneAndMayBeRefused) {
  Fixture f;
  auto doc = open(f.bytes("1 0 0 rg 0 0 100 100 re f 0 0 1 rg 20 20 30 30 re f"));
  const Rendered given = render_doc(doc);
  ASSERT_FALSE(given.error) << *given.error;
  interpret::InterpreterSettings settings;
  RenderCache cache = pdf_render_cache_new();
  const size_t len = size_t(given.width) * given.height * 4;
  std::vector<uint8_t> buf(len, 7);
  int asked = 0;
  auto err = pdf_render_page(doc.pages.at(0), cache, settings, {}, len, [&] {
               ++asked;
               return buf.data();
             }).error;
  ASSERT_FALSE(err) << *err;
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(buf == given.px) << "the late buffer's pixels differ from the given buffer's";
  // Refused: no error, nothing written; a wrong length is refused before the buffer is asked for.
  for (size_t n : {len, len + 1}) {
    asked = 0;
    err = pdf_render_page(doc.pages.at(0), cache, settings, {}, n, [&]() -> uint8_t* {
            ++asked;
            return nullptr;
          }).error;
    EXPECT_EQ(err.has_value(), n != len) << n;
    EXPECT_EQ(asked, n == len ? 1 : 0) << n;
  }
}

// A raster over the pixel budget is refused in a sentence before its buffer is asked for, and a
// page that large is still drawn a region at a time: a tile is a raster of the size it is given.
TEST(PageEntry, ARasterOverThePixelBudgetIsRefusedAndItsTilesStillDraw) {
  EXPECT_FALSE(pdf_render_size_refusal(16384, 16384));
  EXPECT_FALSE(pdf_render_size_refusal(65535, 4096));
  ASSERT_TRUE(pdf_render_size_refusal(16384, 16385));
  EXPECT_EQ(*pdf_render_size_refusal(65535, 65535),
            "a raster of 65535x65535 pixels (4294836225) is over the renderer's budget of "
            "268435456 pixels: render the page at a lower scale or a region of it at a time");
  Fixture f;
  f.media = "[0 0 65535 65535]";
  auto doc = open(f.bytes("1 0 0 rg 30000 30000 100 100 re f"));
  interpret::InterpreterSettings settings;
  RenderCache cache = pdf_render_cache_new();
  for (float scale : {50.0f / 72, 1.0f, 1000.0f}) {
    PageRenderSettings whole;
    whole.scale_x = whole.scale_y = scale;
    auto [w, h] = pdf_render_page_size(doc.pages.at(0), whole);
    int asked = 0;
    auto err = pdf_render_page(doc.pages.at(0), cache, settings, whole, size_t(w) * h * 4,
                               [&]() -> uint8_t* {
                                 ++asked;
                                 return nullptr;
                               })
                   .error;
    ASSERT_TRUE(err) << scale;
    EXPECT_NE(err->find("over the renderer's budget of 268435456 pixels"), std::string::npos);
    EXPECT_EQ(asked, 0) << scale;
  }
  PageRenderSettings tile;
  tile.width = tile.height = 256;
  tile.offset_x = 30000 - 28;
  tile.offset_y = 65535 - 30100 - 28;
  Rendered t = render_doc(doc, tile);
  ASSERT_FALSE(t.error) << *t.error;
  EXPECT_EQ(t.at(28 + 50, 28 + 50), kRed);
  EXPECT_EQ(t.at(10, 10), kWhite);
  EXPECT_TRUE(t.warnings.empty());
}

TEST(PageEntry, TilesAndRotationPlaceThePage) {
  Fixture f;
  f.media = "[0 0 512 100]";
  // Left half red, right half blue.
  std::string content = "1 0 0 rg 0 0 256 100 re f 0 0 1 rg 256 0 256 100 re f";
  PageRenderSettings tile;
  tile.width = 256;
  tile.height = 100;
  tile.offset_x = 256;
  Rendered t = render(f, content, tile);
  ASSERT_FALSE(t.error) << *t.error;
  EXPECT_EQ(t.at(0, 50), kBlue);
  EXPECT_EQ(t.at(255, 50), kBlue);
  Rendered whole = render(f, content);
  EXPECT_EQ(whole.at(10, 50), kRed);

  // Rotated a quarter turn clockwise, the page's bottom-left corner comes to the top left.
  Fixture g;
  g.page_extra = " /Rotate 90";
  Rendered rot = render(g, "1 0 0 rg 0 0 10 10 re f");
  EXPECT_EQ(rot.at(3, 3), kRed);
  EXPECT_EQ(rot.at(96, 96), kWhite);
}

TEST(PageEntry, BackgroundAndEmptyPage) {
  Fixture f;
  PageRenderSettings rs;
  rs.background[0] = 0;
  rs.background[1] = 1;
  rs.background[2] = 0;
  Rendered r = render(f, "", rs);
  EXPECT_EQ(r.at(50, 50), (Px{0, 255, 0, 255}));
  EXPECT_TRUE(r.warnings.empty());
}

// ---- operation decoding ----

TEST(ContentDecoding, OperandSignatures) {
  struct Case {
    const char* content;
    Op op;
    bool strict = false;
  } cases[] = {
      {"1 2 3 m", Op::m},
      {"1 m", Op::Unrecognized},
      {"1 m", Op::End, true},
      {"(s) w", Op::Unrecognized},
      {"1 2 /N c", Op::Unrecognized},
      {"1 2 3 /P1 scn", Op::scn},
      {"/P1 scn", Op::scn},
      {"/P1 (x) scn", Op::Unrecognized},
      {"SC", Op::SC},
      {"/N 1 SC", Op::Unrecognized},
      {"/Tag << /A 1 >> BDC", Op::BDC},
      {"/Tag /Name BDC", Op::BDC},
      {"1 /Name BDC", Op::Unrecognized},
      {"bt", Op::Unrecognized},
      {"Bt", Op::Unrecognized},
      {"abcd", Op::Unrecognized},
      {"h", Op::h, true},
      {"/F1 12 Tf", Op::Tf},
      {"[1 2] 0 d", Op::d},
      {"1 2 (x) \"", Op::DoubleQuote},
      {"", Op::End},
  };
  for (const Case& c : cases) {
    std::string s = c.content;
    syntax::ContentLexer lx(syntax::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()),
                            c.strict);
    DecodedOperation d = content_decode_operation(lx, c.strict);
    EXPECT_EQ(int(d.op), int(c.op)) << c.content;
  }
  std::string s = "1 2 3 m 3 4 0.5 /P1 scn";
  syntax::ContentLexer lx(syntax::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  DecodedOperation m = content_decode_operation(lx);
  EXPECT_EQ(m.num(0), 2);
  EXPECT_EQ(m.num(1), 3);
  DecodedOperation scn = content_decode_operation(lx);
  ASSERT_EQ(scn.numbers.size(), 3u);
  EXPECT_EQ(scn.numbers[2], 0.5);
  ASSERT_NE(scn.pattern_name, nullptr);
  EXPECT_EQ(scn.pattern_name->text(), "P1");
}

// Every operator keyword, in tag order, with operands its signature takes, decodes to its own tag.
TEST(ContentDecoding, EveryKeywordFindsItsTag) {
  const char* const keywords[] = {
      "BX", "EX", "q",  "Q",  "cm", "w",   "J",  "j",   "M",   "d",   "ri", "i",  "gs", "m",  "l",
      "c",  "v",  "y",  "h",  "re", "S",   "s",  "f",   "F",   "f*",  "B",  "B*", "b",  "b*", "n",
      "W",  "W*", "CS", "cs", "SC", "SCN", "sc", "scn", "G",   "g",   "RG", "rg", "K",  "k",  "sh",
      "Do", "BI", "Tc", "Tw", "Tz", "TL",  "Tf", "Tr",  "Ts",  "BT",  "ET", "Td", "TD", "Tm", "T*",
      "Tj", "'",  "\"", "TJ", "d0", "d1",  "MP", "DP",  "BMC", "BDC", "EMC"};
  const auto operands = [](std::string_view k) -> std::string {
    if (k == "ri" || k == "gs" || k == "CS" || k == "cs" || k == "sh" || k == "Do" || k == "MP" ||
        k == "BMC")
      return "/N";
    if (k == "DP" || k == "BDC") return "/N /M";
    if (k == "Tf") return "/F 1";
    if (k == "d") return "[1] 0";
    if (k == "Tj" || k == "'") return "(s)";
    if (k == "\"") return "1 2 (s)";
    if (k == "TJ") return "[(s)]";
    return "1 2 3 4 5 6";
  };
  ASSERT_EQ(std::size(keywords), size_t(Op::EMC) + 1);
  for (size_t i = 0; i < std::size(keywords); ++i) {
    const std::string_view k = keywords[i];
    const std::string s = k == "BI" ? std::string("BI /W 1 /H 1 /BPC 8 /CS /G ID x EI")
                                    : operands(k) + " " + k.data();
    syntax::ContentLexer lx(syntax::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    EXPECT_EQ(int(content_decode_operation(lx).op), int(i)) << s;
  }
}

// ---- paths ----

TEST(Paths, FillsStrokesAndRules) {
  Fixture f;
  struct Case {
    const char* content;
    int x, y;  // page point
    Px want;
  } cases[] = {
      {"1 0 0 rg 10 10 20 20 re f", 20, 20, kRed},
      {"1 0 0 rg 10 10 20 20 re f", 50, 50, kWhite},
      // Even-odd leaves the inner square of two nested squares empty; non-zero fills it.
      {"1 0 0 rg 10 10 80 80 re 30 30 40 40 re f*", 50, 50, kWhite},
      {"1 0 0 rg 10 10 80 80 re 30 30 40 40 re f*", 20, 20, kRed},
      {"1 0 0 rg 10 10 80 80 re 30 30 40 40 re f", 50, 50, kRed},
      {"0 0 1 RG 4 w 10 50 m 90 50 l S", 50, 50, kBlue},
      {"0 0 1 RG 4 w 10 50 m 90 50 l S", 50, 60, kWhite},
      // Segments before any move-to draw nothing.
      {"1 0 0 rg 10 10 l 90 10 l 90 90 l h f", 80, 30, kWhite},
      // A move-to, a close and a line: the line starts at the subpath start.
      {"0 0 1 RG 4 w 10 10 m 50 10 l h 10 90 l S", 10, 50, kBlue},
      // B paints the fill and then the stroke.
      {"1 0 0 rg 0 0 1 RG 6 w 20 20 60 60 re B", 50, 50, kRed},
      {"1 0 0 rg 0 0 1 RG 6 w 20 20 60 60 re B", 20, 50, kBlue},
  };
  for (const Case& c : cases) {
    Rendered r = render(f, c.content);
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(page_px(r, c.x, c.y), c.want) << c.content << " at " << c.x << "," << c.y;
  }
}

TEST(Paths, EmptyPathFillDrawsNothingAndHairlinesStayVisible) {
  Fixture f;
  // f on an empty path: no dot at the origin (which lies at the bottom-left pixel).
  Rendered empty = render(f, "0 g f 0 0 1 1 re n f");
  EXPECT_EQ(page_px(empty, 0, 0), kWhite);
  // A zero-width line stroked is still one device pixel wide.
  Rendered thin = render(f, "0 G 0 w 10 50.5 m 90 50.5 l S");
  int dark = 0;
  for (int y = 45; y < 56; y++)
    if (page_px(thin, 50, y)[0] < 128) ++dark;
  EXPECT_GE(dark, 1);
  // A fill of a zero-area horizontal path paints a hairline.
  Rendered hair = render(f, "0 g 10 50 m 90 50 l h f");
  int hdark = 0;
  for (int y = 47; y < 53; y++)
    if (page_px(hair, 50, y)[0] < 128) ++hdark;
  EXPECT_GE(hdark, 1);
}

TEST(Paths, SingularAndNonFiniteTransformsSkipTheDraw) {
  Fixture f;
  for (const char* content :
       {"0 0 0 0 0 0 cm 0 G 10 w 0 0 m 50 50 l S", "1 0 0 0 0 0 cm 0 G 10 w 0 0 m 50 50 l S"}) {
    Rendered r = render(f, content);
    ASSERT_FALSE(r.error) << *r.error;
    for (int y = 0; y < 100; y += 7)
      for (int x = 0; x < 100; x += 7) ASSERT_EQ(r.at(x, y), kWhite) << content;
  }
}

// The outline of the square (10, 10)-(90, 90) as n segments a side, or as its four corners
// when n is 1; closed with h on request.
std::string square_outline(size_t n, bool closed) {
  std::string out = "10 10 m ";
  out.reserve(n * 4 * 16 + 32);
  const double corners[5][2] = {{10, 10}, {90, 10}, {90, 90}, {10, 90}, {10, 10}};
  char buf[48];
  for (int side = 0; side < 4; side++)
    for (size_t i = 1; i <= n; i++) {
      if (closed && side == 3 && i == n) break;
      const double t = double(i) / double(n);
      const double x = corners[side][0] + (corners[side + 1][0] - corners[side][0]) * t;
      const double y = corners[side][1] + (corners[side + 1][1] - corners[side][1]) * t;
      std::snprintf(buf, sizeof buf, "%.4f %.4f l ", x, y);
      out += buf;
    }
  return out + (closed ? "h " : "");
}

// A path of more elements than are held as they are (and, for the fill, more than the old cut
// of 2^20 elements) is drawn whole: the same pixels as the path of its corners, under half
// alpha, so a part painted twice would show; and no warning.
TEST(Paths, ALongPathIsDrawnWholeAsItsShortForm) {
  Fixture f;
  f.resources = "<< /ExtGState << /H << /ca 0.5 /CA 0.5 >> >> >>";
  struct Case {
    const char* paint;  // after the path
    size_t n;           // segments a side
    bool closed;
  } cases[] = {
      {"0 0 1 rg f", 300000, false},
      {"0 0 1 rg f*", 40000, true},
      {"0 0 1 RG 6 w 0 j S", 40000, true},
      {"0 0 1 RG 6 w 1 j 2 J S", 40000, false},
      {"0 0 1 RG 4 w 2 j 1 J [7 5] 3 d S", 40000, false},
      {"0 0 1 RG 4 w 0 j 0 J [7 5] 0 d S", 40000, true},
  };
  for (const Case& c : cases) {
    Rendered long_form = render(f, "/H gs " + square_outline(c.n, c.closed) + c.paint);
    Rendered short_form = render(f, "/H gs " + square_outline(1, c.closed) + c.paint);
    ASSERT_FALSE(long_form.error) << *long_form.error;
    EXPECT_TRUE(long_form.warnings.empty()) << c.paint;
    int off = 0;
    for (int y = 0; y < 100; y++)
      for (int x = 0; x < 100; x++) {
        const Px a = page_px(long_form, x, y), b = page_px(short_form, x, y);
        for (int k = 0; k < 3; k++) off += std::abs(int(a[k]) - int(b[k])) > 2;
      }
    EXPECT_EQ(off, 0) << c.paint << " n " << c.n;
    EXPECT_NE(page_px(long_form, 50, 10), kWhite) << c.paint;
  }
}

// A long path of round dots (zero-length subpaths) keeps them: a row of them is painted along
// its whole length and no further than its caps reach.
TEST(Paths, ALongPathOfDotsKeepsItsDots) {
  Fixture f;
  std::string dots;
  char buf[64];
  for (int i = 0; i <= 40000; i++) {
    const double x = 10 + i * 0.002;
    std::snprintf(buf, sizeof buf, "%.3f 50 m %.3f 50 l ", x, x);
    dots += buf;
  }
  Rendered r = render(f, "0 0 1 RG 6 w 1 J " + dots + "S");
  ASSERT_FALSE(r.error) << *r.error;
  for (int x = 10; x <= 89; x++) EXPECT_EQ(page_px(r, x, 50)[0], 0) << x;
  for (int x = 0; x < 100; x += 9) {
    EXPECT_EQ(page_px(r, x, 56), kWhite) << x;
    EXPECT_EQ(page_px(r, x, 43), kWhite) << x;
  }
}

TEST(Paths, UnbalancedSavesAreUnwound) {
  Fixture f;
  Rendered r = render(f, "q q q 10 10 20 20 re W n 1 0 0 rg 0 0 100 100 re f");
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(page_px(r, 20, 20), kRed);
  EXPECT_EQ(page_px(r, 60, 60), kWhite);
}

// ---- clipping ----

TEST(Clipping, ClipsApplyAndRedundantRectanglesAreSkipped) {
  Fixture f;
  Rendered r =
      render(f, "q 20 20 40 40 re W n 1 0 0 rg 0 0 100 100 re f Q 0 0 1 rg 70 70 10 10 re f");
  EXPECT_EQ(page_px(r, 30, 30), kRed);
  EXPECT_EQ(page_px(r, 10, 10), kWhite);
  EXPECT_EQ(page_px(r, 75, 75), kBlue);  // the Q ended the clip
  EXPECT_EQ(r.counters.clips_pushed, 1u);
  // A clip covering the whole target, and one containing the previous clip, push nothing.
  Rendered s = render(f,
                      "0 0 100 100 re W n 10 10 50 50 re W n 0 0 80 80 re W n 1 0 0 rg "
                      "0 0 100 100 re f");
  EXPECT_EQ(s.counters.clips_pushed, 1u);
  EXPECT_EQ(s.counters.clips_skipped, 2u);
  EXPECT_EQ(page_px(s, 70, 70), kWhite);
  // W with q, Q before the painting operator still clips at the f.
  Rendered w = render(f, "10 10 20 20 re W q Q 1 0 0 rg f 0 0 1 rg 50 50 40 40 re f");
  EXPECT_EQ(page_px(w, 60, 60), kWhite);
}

TEST(Clipping, TextClipModeSevenClipsLaterDrawings) {
  Fixture f;
  f.resources = "<< /Font << /F1 10 0 R >> >>";
  f.object(10, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  Rendered r = render(f, "BT /F1 80 Tf 7 Tr 5 20 Td (I) Tj ET 1 0 0 rg 0 0 100 100 re f");
  int red = 0, white = 0;
  for (int y = 0; y < 100; y++)
    for (int x = 0; x < 100; x++) {
      Px p = r.at(x, y);
      if (p == kRed) ++red;
      if (p == kWhite) ++white;
    }
  EXPECT_GT(red, 100);     // inside the I
  EXPECT_GT(white, 5000);  // everything else is clipped away
}

// ---- text ----

TEST(Text, GlyphsDrawAndOutlinesAreBuiltOnce) {
  Fixture f;
  f.resources = "<< /Font << /F1 10 0 R >> >>";
  f.object(10, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  Rendered r = render(f, "BT /F1 30 Tf 5 40 Td (HHH) Tj 0 -30 Td 2 Tr 0 0 1 RG (H) Tj ET");
  ASSERT_FALSE(r.error) << *r.error;
  int dark = 0;
  for (int y = 0; y < 100; y++)
    for (int x = 0; x < 100; x++)
      if (r.at(x, y)[0] < 100) ++dark;
  EXPECT_GT(dark, 200);
  EXPECT_EQ(r.counters.glyph_outlines_built, 1u);
  // Invisible text draws nothing but moves on.
  Rendered inv = render(f, "BT /F1 30 Tf 5 40 Td 3 Tr (HHH) Tj ET");
  for (int y = 0; y < 100; y += 3)
    for (int x = 0; x < 100; x += 3) ASSERT_EQ(inv.at(x, y), kWhite);
}

TEST(Text, UprightGlyphsSitOnTheDeviceGrid) {
  // A glyph moved by less than the grid step draws the very same pixels: across the baseline the
  // grid is one pixel, along it a quarter pixel; a move of half a pixel along the line shows.
  Fixture f;
  f.resources = "<< /Font << /F1 10 0 R >> >>";
  f.object(10, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  struct Case {
    const char* cm;
    double dx, dy;
    bool same;
  } cases[] = {
      {"1 0 0 1 0 0", 0.0, 0.3, true},   {"1 0 0 1 0 0", 0.1, -0.4, true},
      {"1 0 0 1 0 0", 0.5, 0.0, false},  {"1 0 0 1 0 0", 0.0, 1.0, false},
      {"0 1 -1 0 90 0", 0.1, 0.3, true}, {"0 1 -1 0 90 0", 0.5, 0.0, false},
  };
  auto draw = [&](const char* cm, double dx, double dy) {
    std::string c = std::string(cm) + " cm BT /F1 24 Tf " + std::to_string(20 + dx) + " " +
                    std::to_string(30 + dy) + " Td (H) Tj ET";
    Rendered r = render(f, c);
    EXPECT_FALSE(r.error);
    return r.px;
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> base = draw(c.cm, 0, 0);
    EXPECT_NE(std::count(base.begin(), base.end(), 0), 0) << c.cm;
    EXPECT_EQ(draw(c.cm, c.dx, c.dy) == base, c.same) << c.cm << " " << c.dx << " " << c.dy;
  }
}

TEST(Text, FallbackFontDrawsAsciiOnlyAndHiddenContentDrawsNothing) {
  Fixture f;
  auto dark_count = [](const Rendered& r) {
    int n = 0;
    for (int y = 0; y < 100; y++)
      for (int x = 0; x < 100; x++)
        if (r.at(x, y)[0] < 100) ++n;
    return n;
  };
  // No Tf: Tj installs the fallback font.
  EXPECT_GT(dark_count(render(f, "BT 30 0 0 30 5 40 Tm (AB) Tj ET")), 50);
  // A byte of 0x80 or above: the fallback font draws nothing of the string.
  EXPECT_EQ(dark_count(render(f, "BT 30 0 0 30 5 40 Tm (A\\351) Tj ET")), 0);
  // Hidden optional content.
  Fixture g;
  g.resources = "<< /Font << /F1 10 0 R >> /Properties << /OC1 11 0 R >> >>";
  g.object(10, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  g.object(11, "<< /Type /OCG /Name (off) >>");
  g.object(1,
           "<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [11 0 R] /D << /OFF [11 0 R] >> "
           ">> >>");
  EXPECT_EQ(
      dark_count(render(g, "/OC /OC1 BDC BT /F1 30 Tf 5 40 Td (HH) Tj ET 0 g 0 0 50 50 re f EMC")),
      0);
}

// ---- images ----

std::string hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += d[v >> 4];
    s += d[v & 15];
  }
  return s + ">";
}

TEST(Images, InlineAndXObjectImagesLandOnTheirSquare) {
  Fixture f;
  // 2 × 1: red then blue, drawn on the lower half of the page.
  std::string inline_img = "q 100 0 0 50 0 0 cm BI /W 2 /H 1 /CS /RGB /BPC 8 /F /AHx ID " +
                           hex({255, 0, 0, 0, 0, 255}) + " EI Q";
  Rendered r = render(f, inline_img);
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(page_px(r, 20, 20), kRed);
  EXPECT_EQ(page_px(r, 80, 20), kBlue);
  EXPECT_EQ(page_px(r, 50, 80), kWhite);
  EXPECT_EQ(r.counters.images_drawn, 1u);

  Fixture g;
  g.resources = "<< /XObject << /Im1 10 0 R >> >>";
  g.stream(10,
           " /Type /XObject /Subtype /Image /Width 1 /Height 2 /ColorSpace /DeviceGray "
           "/BitsPerComponent 8",
           std::string("\x00\xff", 2));
  Rendered x = render(g, "q 100 0 0 100 0 0 cm /Im1 Do Q");
  EXPECT_EQ(page_px(x, 50, 80), kBlack);  // first row is the top
  EXPECT_EQ(page_px(x, 50, 20), kWhite);
  // Zero sizes draw nothing and report nothing.
  Rendered z = render(f, "q 100 0 0 100 0 0 cm BI /W 0 /H 1 /CS /G /BPC 8 /F /AHx ID 00> EI Q");
  EXPECT_EQ(z.counters.images_drawn, 0u);
  EXPECT_TRUE(z.warnings.empty());
}

TEST(Images, StencilMasksTakeTheFillColourAndAlpha) {
  Fixture f;
  // 1 × 2 stencil: top row paints (sample 0 with the default decode), bottom row does not.
  std::string img = "BI /W 1 /H 2 /IM true /BPC 1 /F /AHx ID 00ff EI";
  Rendered r = render(f, "1 0 0 rg q 100 0 0 100 0 0 cm " + img + " Q");
  EXPECT_EQ(page_px(r, 50, 80), kRed);
  EXPECT_EQ(page_px(r, 50, 20), kWhite);
  Fixture g;
  g.resources = "<< /ExtGState << /A 10 0 R >> >>";
  g.object(10, "<< /ca 0.5 >>");
  Rendered h = render(g, "/A gs 0 0 1 rg q 100 0 0 100 0 0 cm " + img + " Q");
  EXPECT_TRUE(near(page_px(h, 50, 80), Px{127, 127, 255, 255}, 2)) << int(page_px(h, 50, 80)[0]);
}

TEST(Images, LargeImagesDrawnSmallAreReduced) {
  Fixture f;
  f.resources = "<< /XObject << /Im1 10 0 R >> >>";
  const int n = 1000;
  std::string data;
  for (int y = 0; y < n; y++)
    for (int x = 0; x < n; x++) {
      bool red = x < n / 2;
      data += char(red ? 255 : 0);
      data += char(0);
      data += char(red ? 0 : 255);
    }
  f.stream(10,
           " /Type /XObject /Subtype /Image /Width 1000 /Height 1000 /ColorSpace /DeviceRGB "
           "/BitsPerComponent 8 /Filter /FlateDecode",
           zlib(data));
  Rendered r = render(f, "q 100 0 0 100 0 0 cm /Im1 Do Q");
  EXPECT_EQ(r.counters.images_reduced, 1u);
  EXPECT_EQ(page_px(r, 20, 50), kRed);
  EXPECT_EQ(page_px(r, 80, 50), kBlue);
}

TEST(Images, ImagesReducedAsTheyInflateDrawAsTheWholeDecode) {
  // The same samples behind three streams: FlateDecode alone (reduced as it inflates), with an
  // explicit default Decode array (decoded whole first), and cut short (back to the whole
  // decode, which decides what the missing rows become). Each pair draws the same pixels.
  struct Case {
    const char* space;
    int n;
    bool cut;
  } cases[] = {{"/DeviceRGB", 3, false}, {"/DeviceGray", 1, false}, {"/DeviceRGB", 3, true}};
  for (const Case& c : cases) {
    const int w = 301, h = 207;
    std::string data;
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++)
        for (int k = 0; k < c.n; k++) data += char((x * 7 + y * 13 + k * 50 + (x ^ y)) & 255);
    std::string packed = zlib(data);
    if (c.cut) packed.resize(packed.size() / 2);
    std::string dict = " /Type /XObject /Subtype /Image /Width 301 /Height 207 /ColorSpace " +
                       std::string(c.space) + " /BitsPerComponent 8 /Filter /FlateDecode";
    std::string decode = c.n == 3 ? " /Decode [0 1 0 1 0 1]" : " /Decode [0 1]";
    auto draw = [&](const std::string& extra) {
      Fixture f;
      f.resources = "<< /XObject << /Im1 10 0 R >> >>";
      f.stream(10, dict + extra, packed);
      return render(f, "q 61.3 0 0 47.9 13.2 21.7 cm /Im1 Do Q");
    };
    Rendered streamed = draw(""), whole = draw(decode);
    ASSERT_FALSE(streamed.error || whole.error) << c.space;
    EXPECT_EQ(streamed.counters.images_reduced, 1u) << c.space << c.cut;
    EXPECT_EQ(whole.counters.images_reduced, 1u) << c.space << c.cut;
    EXPECT_TRUE(streamed.px == whole.px) << c.space << c.cut;
    EXPECT_NE(page_px(streamed, 40, 64), kWhite) << c.space << c.cut;
  }
}

// ---- forms, groups, soft masks ----

TEST(Forms, FormsDrawAndSelfReferenceIsCutWithWarningTwo) {
  Fixture f;
  f.resources = "<< /XObject << /Fm 10 0 R >> >>";
  f.stream(
      10,
      " /Type /XObject /Subtype /Form /BBox [0 0 50 50] /Resources << /XObject << /Fm 10 0 R >> >>",
      "1 0 0 rg 0 0 100 100 re f /Fm Do");
  Rendered r = render(f, "/Fm Do");
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(page_px(r, 25, 25), kRed);
  EXPECT_EQ(page_px(r, 75, 75), kWhite);  // the BBox clips
  EXPECT_EQ(r.warnings.count(2), 1u);
  EXPECT_EQ(r.warning_list.size(), r.warnings.size());  // one of each, not a storm
}

// A Flate content stream whose data ends before its last block draws what it read and marks the
// page incomplete, as every other cut content does; a whole one is no warning.
TEST(Content, ACutFlateContentStreamMarksThePageIncomplete) {
  std::string content = "1 0 0 rg 0 0 50 50 re f\n";
  for (int i = 0; i < 400; ++i)
    content += "0 0 1 rg " + std::to_string(i % 90) + " 60 2 2 re f % " +
               std::to_string(i * 7919 % 1000) + "\n";
  for (int level : {6, 0}) {  // 0: stored blocks
    SCOPED_TRACE(level);
    const std::string z = syntax::testing::zlib_compress(content, level);
    for (const bool cut : {false, true}) {
      Fixture f;
      f.content_dict = " /Filter /FlateDecode";
      Rendered r = render(f, cut ? z.substr(0, z.size() * 2 / 3) : z);
      ASSERT_FALSE(r.error) << *r.error;
      EXPECT_EQ(page_px(r, 25, 25), kRed);
      EXPECT_EQ(r.warnings.count(2), cut ? 1u : 0u) << (cut ? "cut" : "whole");
    }
  }
}

// An incomplete page says why: which limit or cut, naming the form or image it left out, each
// reason once however often it was met; a whole page gives none.
TEST(Content, AnIncompletePageSaysWhatStoppedIt) {
  std::string pixels;
  for (int i = 0; i < 30000; ++i) pixels += char(i * 7919 % 251);
  const std::string z = zlib(pixels);
  const std::string image =
      " /Type /XObject /Subtype /Image /Width 100 /Height 100 "
      "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode";
  const std::string self_form =
      " /Type /XObject /Subtype /Form /BBox [0 0 50 50] /Resources << /XObject << /X 10 0 R >> >>";
  std::string saves;
  for (int i = 0; i < 5000; ++i) saves += "q ";
  const struct {
    const char* name;
    std::string stream_dict, stream_data, content;
    std::optional<uint64_t> max_coverage;
    std::string why;
  } cases[] = {
      {"whole image", image, z, "q 100 0 0 100 0 0 cm /X Do Q", {}, ""},
      {"cut image",
       image,
       z.substr(0, z.size() * 6 / 10),
       "q 100 0 0 100 0 0 cm /X Do /X Do Q",
       {},
       "image 10 (FlateDecode): its data is damaged or ends early, "},
      {"self-drawing form",
       self_form,
       "0 0 10 10 re f /X Do",
       "/X Do /X Do",
       {},
       "object 10 draws itself: its inner drawing was left out"},
      {"coverage budget", image, z, "0 0 100 100 re f 0 0 50 50 re f", 20000,
       "the rasteriser's coverage budget (2^31 coverage bytes at most) was used up: later draws "
       "were left out"},
      {"saved states",
       image,
       z,
       saves + "0 0 10 10 re f",
       {},
       "more than 4,096 graphics states (or 64 MiB of them) saved at once: later saves were not "
       "kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.resources = "<< /XObject << /X 10 0 R >> >>";
    f.stream(10, c.stream_dict, c.stream_data);
    PageRenderSettings rs;
    rs.max_coverage = c.max_coverage;
    Rendered r = render(f, c.content, rs);
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(r.warnings.count(2), c.why.empty() ? 0u : 1u);
    const std::string& said = r.incomplete_why;
    EXPECT_EQ(said.substr(0, c.why.size()), c.why);
    EXPECT_EQ(said.find(';'), std::string::npos) << "one reason, said once: " << said;
  }
  // A render refused before its page starts tells no reasons, not those of the page before it on
  // this thread.
  Fixture f;
  f.resources = "<< /XObject << /X 10 0 R >> >>";
  f.stream(10, self_form, "0 0 10 10 re f /X Do");
  const syntax::PdfDocument doc = open(f.bytes("/X Do"));
  ASSERT_FALSE(render_doc(doc).incomplete_why.empty());
  RenderCache cache = pdf_render_cache_new();
  std::vector<uint8_t> short_buffer(16);
  PageRenderOutcome refused =
      pdf_render_page(doc.pages.at(0), cache, {}, {}, short_buffer.data(), short_buffer.size());
  EXPECT_TRUE(refused.error);
  EXPECT_EQ(refused.incomplete_why, "");
}

TEST(Forms, TransparencyGroupsBlendAsOneLayer) {
  Fixture f;
  f.resources =
      "<< /XObject << /G 10 0 R /P 11 0 R >> /ExtGState << /Half 12 0 R /Mul 13 0 R >> >>";
  // Two overlapping opaque squares inside a group drawn at half opacity: the overlap is not darker.
  f.stream(10, " /Type /XObject /Subtype /Form /BBox [0 0 100 100] /Group << /S /Transparency >>",
           "1 0 0 rg 10 10 50 50 re f 1 0 0 rg 30 30 50 50 re f");
  f.stream(11, " /Type /XObject /Subtype /Form /BBox [0 0 100 100]",
           "1 0 0 rg 10 10 50 50 re f 1 0 0 rg 30 30 50 50 re f");
  f.object(12, "<< /ca 0.5 >>");
  f.object(13, "<< /BM /Multiply >>");
  Rendered g = render(f, "/Half gs /G Do");
  Px single = page_px(g, 15, 15), overlap = page_px(g, 40, 40);
  EXPECT_TRUE(near(single, Px{255, 127, 127, 255}, 2));
  EXPECT_EQ(single, overlap);
  // Without a group the two halves stack.
  Rendered p = render(f, "/Half gs /P Do");
  EXPECT_NE(page_px(p, 15, 15), page_px(p, 40, 40));
  // Multiply of blue over red gives black.
  Rendered m = render(f, "1 0 0 rg 0 0 100 100 re f /Mul gs 0 0 1 rg 20 20 20 20 re f");
  EXPECT_EQ(page_px(m, 30, 30), kBlack);
  EXPECT_EQ(page_px(m, 70, 70), kRed);
}

TEST(Forms, KnockoutGroupsLetTheLaterElementWin) {
  Fixture f;
  f.resources = "<< /XObject << /K 10 0 R >> >>";
  f.stream(
      10,
      " /Type /XObject /Subtype /Form /BBox [0 0 100 100] /Group << /S /Transparency /K true >>"
      " /Resources << /ExtGState << /H << /ca 0.5 >> >> >>",
      "/H gs 1 0 0 rg 10 10 50 50 re f 0 0 1 rg 30 30 50 50 re f");
  Rendered r = render(f, "/K Do");
  // In the overlap only the later half-transparent blue shows over the white page.
  EXPECT_TRUE(near(page_px(r, 40, 40), Px{127, 127, 255, 255}, 2)) << int(page_px(r, 40, 40)[0]);
  EXPECT_TRUE(near(page_px(r, 15, 15), Px{255, 127, 127, 255}, 2));
}

TEST(SoftMasks, LuminosityAndAlphaMasksAreRenderedOnceEach) {
  Fixture f;
  f.resources = "<< /ExtGState << /L 10 0 R /A 11 0 R >> >>";
  // The mask group paints the left half white (luminosity 1, alpha 1).
  f.stream(12,
           " /Type /XObject /Subtype /Form /BBox [0 0 100 100] /Group << /S /Transparency /CS "
           "/DeviceGray >>",
           "1 g 0 0 50 100 re f");
  f.object(10, "<< /SMask << /S /Luminosity /G 12 0 R >> >>");
  f.object(11, "<< /SMask << /S /Alpha /G 12 0 R >> >>");
  std::string fills;
  for (int i = 0; i < 50; i++) fills += "1 0 0 rg 0 0 100 100 re f ";
  Rendered l = render(f, "q /L gs " + fills + "Q");
  EXPECT_EQ(page_px(l, 25, 50), kRed);
  EXPECT_EQ(page_px(l, 75, 50), kWhite);
  EXPECT_EQ(l.counters.soft_mask_renders, 1u);
  Rendered a = render(f, "q /A gs 1 0 0 rg 0 0 100 100 re f Q");
  EXPECT_EQ(page_px(a, 25, 50), kRed);
  EXPECT_EQ(page_px(a, 75, 50), kWhite);
  // The same group as an alpha and as a luminosity mask: two renderings, never one shared.
  Rendered both =
      render(f, "q /L gs 1 0 0 rg 0 0 100 100 re f Q q /A gs 0 0 1 rg 0 0 100 100 re f Q");
  EXPECT_EQ(both.counters.soft_mask_renders, 2u);
  // After Q the next draw is unmasked.
  Rendered after = render(f, "q /L gs 1 0 0 rg 0 0 100 100 re f Q 0 0 1 rg 60 10 30 30 re f");
  EXPECT_EQ(page_px(after, 75, 25), kBlue);
}

// Each page's context comes from storage the previous page (and its groups and soft masks)
// left on the thread; every page still draws what it draws on storage of its own.
TEST(PageEntry, PagesOnKeptStorageDrawAsOnNewStorage) {
  Fixture f;
  f.resources =
      "<< /XObject << /G 10 0 R /K 11 0 R >>"
      " /ExtGState << /L 12 0 R /Half 13 0 R /Mul 14 0 R >> >>";
  f.stream(10, " /Type /XObject /Subtype /Form /BBox [0 0 100 100] /Group << /S /Transparency >>",
           "1 0 0 rg 10 10 50 50 re f 0 1 0 rg 30 30 50 50 re f");
  f.stream(11,
           " /Type /XObject /Subtype /Form /BBox [0 0 100 100]"
           " /Group << /S /Transparency /K true >> /Resources << /ExtGState << /H << /ca 0.5 >> >>"
           " >>",
           "/H gs 1 0 0 rg 10 10 50 50 re f 0 0 1 rg 30 30 50 50 re f");
  f.object(12, "<< /SMask << /S /Luminosity /G 15 0 R >> >>");
  f.object(13, "<< /ca 0.5 >>");
  f.object(14, "<< /BM /Multiply >>");
  f.stream(15,
           " /Type /XObject /Subtype /Form /BBox [0 0 100 100]"
           " /Group << /S /Transparency /CS /DeviceGray >>",
           "1 g 0 0 50 100 re f 0.5 g 50 0 50 50 re f");
  const std::vector<std::string> pages = {
      "/Half gs /G Do",
      "q /L gs 1 0 0 rg 0 0 100 100 re f Q 0 0 1 rg 60 10 30 30 re f",
      "/K Do /Mul gs 0 0 1 rg 20 20 20 20 re f",
      "q 10 10 80 80 re W n 0 1 0 rg 0 0 100 100 re f Q 1 0 0 RG 3 w 5 5 m 95 60 l S",
      "",
  };
  std::vector<syntax::PdfDocument> docs;
  for (const std::string& c : pages) docs.push_back(open(f.bytes(c)));
  auto settings_at = [](float scale) {
    PageRenderSettings rs;
    rs.scale_x = rs.scale_y = scale;
    return rs;
  };
  const float scales[] = {1.0f, 1.7f};
  const size_t limit = raster::context_storage_limit();
  raster::set_context_storage_limit(0);
  std::vector<std::vector<uint8_t>> want;
  for (const auto& d : docs)
    for (float s : scales) want.push_back(render_doc(d, settings_at(s)).px);
  raster::set_context_storage_limit(limit);
  for (size_t a = 0; a < docs.size(); a++)
    for (size_t b = 0; b < docs.size(); b++)
      for (size_t k = 0; k < 2; k++) {
        Rendered first = render_doc(docs[a], settings_at(scales[1 - k]));
        ASSERT_FALSE(first.error) << *first.error;
        ASSERT_GT(raster::context_storage_kept(), 0u);
        Rendered got = render_doc(docs[b], settings_at(scales[k]));
        ASSERT_FALSE(got.error) << *got.error;
        EXPECT_EQ(got.px, want[b * 2 + k])
            << "page " << b << " after page " << a << " at scale " << scales[k];
      }
}

TEST(SoftMasks, BackdropDecidesWhereTheGroupPaintsNothing) {
  Fixture f;
  f.resources = "<< /ExtGState << /W 10 0 R >> >>";
  f.stream(12,
           " /Type /XObject /Subtype /Form /BBox [0 0 100 100] /Group << /S /Transparency /CS "
           "/DeviceGray >>",
           "");
  f.object(10, "<< /SMask << /S /Luminosity /G 12 0 R /BC [1] >> >>");
  Rendered w = render(f, "q /W gs 1 0 0 rg 0 0 100 100 re f Q");
  EXPECT_EQ(page_px(w, 50, 50), kRed);  // a white backdrop lets everything through
}

// ---- image samples ----

TEST(ImageSamples, AreaReductionKeepsFlatColoursAndAveragesEdges) {
  Samples flat{std::vector<uint8_t>(9 * 7 * 3, 200), 9, 7};
  Samples r = image_area_reduce(flat, 4, 3, SampleLayout::Rgb8);
  ASSERT_EQ(r.width, 4u);
  ASSERT_EQ(r.height, 3u);
  for (uint8_t v : r.data) EXPECT_EQ(v, 200);
  Samples stripes{{0, 255, 0, 255}, 4, 1};
  Samples half = image_area_reduce(stripes, 2, 1, SampleLayout::Gray8);
  EXPECT_EQ(half.data, (std::vector<uint8_t>{128, 128}));
  // Each output pixel is the mean of its own block, across and down, channel by channel.
  for (auto [lay, n] : {std::pair{SampleLayout::Gray8, 1u}, std::pair{SampleLayout::Rgb8, 3u}}) {
    std::vector<uint8_t> ramp;
    for (uint32_t y = 0; y < 4; y++)
      for (uint32_t x = 0; x < 6; x++)
        for (uint32_t c = 0; c < n; c++) ramp.push_back(uint8_t(8 * x + 32 * y + c));
    Samples blocks = image_area_reduce(Samples{ramp, 6, 4}, 3, 2, lay);
    ASSERT_EQ(blocks.data.size(), 3u * 2 * n);
    for (uint32_t j = 0; j < 2; j++)
      for (uint32_t i = 0; i < 3; i++)
        for (uint32_t c = 0; c < n; c++)
          EXPECT_EQ(blocks.data[(j * 3 + i) * n + c], 16 * i + 4 + 64 * j + 16 + c)
              << i << "," << j;
  }
  // Refusals hand back the input.
  Samples grow = image_area_reduce(stripes, 8, 1, SampleLayout::Gray8);
  EXPECT_EQ(grow.width, 4u);
  for (auto [n, m] : {std::pair{10u, 3u}, std::pair{7u, 7u}, std::pair{1000u, 1u}}) {
    uint64_t sum = 0;
    for (const AreaWeights& w : area_reduce_weights(n, m)) {
      uint64_t s = 0;
      for (uint32_t v : w.weights) s += v;
      EXPECT_EQ(s, 65536u) << n << "->" << m;
      sum += s;
    }
    EXPECT_EQ(sum, uint64_t(m) * 65536);
  }
}

TEST(Text, GlyphOutlineCacheStaysWithinItsBudget) {
  // One shared outline a quarter of the budget big, under six keys: the fourth passes the budget
  // and the cache starts again from it.
  auto quarter = std::make_shared<raster::Path>();
  quarter->els.resize(GlyphOutlineCache::kBudget / 4 / sizeof(raster::PathEl) + 1);
  GlyphOutlineCache cache;
  for (uint32_t gid = 0; gid < 6; gid++) {
    cache.insert({gid, {1, 2}}, quarter);
    EXPECT_LE(cache.bytes(), GlyphOutlineCache::kBudget) << gid;
    EXPECT_EQ(cache.find({gid, {1, 2}}), quarter) << gid;
  }
  EXPECT_FALSE(cache.find({0, {1, 2}}));
  EXPECT_TRUE(cache.find({3, {1, 2}}));
  // The whole key decides a hit.
  EXPECT_FALSE(cache.find({5, {1, 3}}));
}

// A document's render cache lives from page to page: pages of large letters at sizes no page
// shares (each size a new coverage and bitmap of every letter) leave the heap at what the first
// pages took, however many pages follow.
TEST(Text, GlyphCoveragesOfAWholeDocumentStayAtTheFirstPagesMemory) {
  constexpr int kPages = 24;
  PdfWriter w;
  std::string kids;
  for (int i = 0; i < kPages; i++) kids += std::to_string(100 + 2 * i) + " 0 R ";
  w.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.object(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPages) +
                  " /MediaBox [0 0 800 800] >>");
  w.object(9, "<< /Font << /F1 10 0 R >> >>");
  w.object(10, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < kPages; i++) {
    std::string content = "BT /F1 1 Tf\n";
    for (int k = 0; k < 3; k++) {
      const double size = 90 + i * 0.37 + k * 23.1;
      for (const char* line : {"ABCDEFGHIJKLM", "NOPQRSTUVWXYZ"}) {
        char op[96];
        std::snprintf(op, sizeof op, "%.2f 0 0 %.2f 10 %d Tm (%s) Tj\n", size, size,
                      700 - 120 * (2 * k + (line[0] == 'N')), line);
        content += op;
      }
    }
    w.object(100 + 2 * i, "<< /Type /Page /Parent 2 0 R /Contents " + std::to_string(101 + 2 * i) +
                              " 0 R /Resources 9 0 R >>");
    w.stream(101 + 2 * i, "", content + "ET");
  }
  w.xref_table(" /Root 1 0 R");
  const syntax::PdfDocument doc = open(w.bytes());
  ASSERT_EQ(doc.pages.size(), size_t(kPages));
  RenderCache cache = pdf_render_cache_new();
  auto in_use = [] {
    const struct mallinfo2 m = mallinfo2();
    return uint64_t(m.uordblks + m.hblkhd);
  };
  std::vector<uint8_t> px(size_t(800) * 800 * 4);
  uint64_t after_first = 0;
  for (int i = 0; i < kPages; i++) {
    std::fill(px.begin(), px.end(), 0);
    interpret::InterpreterSettings settings;
    ASSERT_FALSE(pdf_render_page(doc.pages[i], cache, settings, {}, px.data(), px.size()).error);
    if (i == 0) {
      after_first = in_use();
      // The letters are drawn (from their coverages, which the cache now holds).
      EXPECT_GT(cache.glyphs->coverage_bytes(), 0u);
      EXPECT_NE(std::count(px.begin(), px.end(), 0), std::ptrdiff_t(px.size()));
    }
    EXPECT_LE(cache.glyphs->coverage_bytes(), GlyphOutlineCache::kCoverageBudget) << i;
  }
  // Each page adds some 0.7 MiB of coverages and bitmaps: kept, all 24 pages held 18 MiB more.
  EXPECT_LT(in_use(), after_first + (uint64_t{8} << 20))
      << "heap after the first page " << after_first;
}

TEST(Text, GlyphCoverageIsReusedAndDrawsAsThePathFill) {
  // Each content is drawn with the glyph cache and without one (every glyph a path fill); the
  // pictures agree. Glyphs at one size and one place within a tile share one coverage; at one
  // size and one fraction of a pixel, one rasterised coverage moved by whole pixels.
  Fixture f;
  f.resources = "<< /Font << /F1 10 0 R >> /ExtGState << /G 11 0 R >> >>";
  f.object(10, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  f.object(11, "<< /ca 0.5 >>");
  struct Case {
    const char* content;
    int builds;  // coverages made (a glyph too big for one noted once); -1: any number
    int moved;   // of those, moved from another place within the tile; -1: any number
  } cases[] = {
      {"BT /F1 12 Tf 5 50 Td (H) Tj 8 0 Td (H) Tj 8 -20 Td (H) Tj ET", 1, 0},
      {"BT /F1 12 Tf 5 50 Td (H) Tj 8.5 0 Td (H) Tj 8.25 0 Td (H) Tj 0 -2 Td (H) Tj ET", 4, 1},
      {"BT /F1 12 Tf 5 50 Td (HOH) Tj 0 -12 Td (HOH) Tj ET", 3, -1},
      {"12 12 31 70 re W n BT /F1 24 Tf 5 40 Td (HOH) Tj ET", -1, -1},
      {"BT /F1 24 Tf -6 -6 Td (HH) Tj 90 96 Td (HH) Tj ET", -1, -1},
      {"0 1 -1 0 90 0 cm 1 0 0 rg BT /F1 20 Tf 10 10 Td (Hg) Tj ET", -1, -1},
      {"/G gs 0 0 1 rg BT /F1 20 Tf 10 10 Td (Hg) Tj ET 0 g BT /F1 20 Tf 12 12 Td (Hg) Tj ET", -1,
       -1},
      {"BT /F1 400 Tf -20 0 Td (H) Tj ET", 1, 0},
      // Whole-pixel steps across and down the tile.
      {"BT /F1 12 Tf 5 50 Td (H) Tj 1 0 Td (H) Tj 1 0 Td (H) Tj 1 1 Td (H) Tj 0 1 Td (H) Tj ET", 5,
       4},
      // Big glyphs, whose coverage has whole covered tiles, opaque and half transparent.
      {"BT /F1 80 Tf 2 20 Td (H) Tj 1 1 Td (H) Tj 1 1 Td (H) Tj 1 0 Td (H) Tj ET", 4, 3},
      {"/G gs BT /F1 80 Tf 2 20 Td (H) Tj 1 1 Td (H) Tj 1 1 Td (H) Tj 1 0 Td (H) Tj ET", 4, 3},
      {"BT /F1 60 Tf 3.25 10 Td (O) Tj 2 3 Td (O) Tj -1 2 Td (O) Tj ET", 3, 2},
  };
  for (const Case& c : cases) {
    auto doc = open(f.bytes(c.content));
    Rendered cached = render_doc(doc);
    RenderCache bare{interpret::interp_cache_new(), std::make_shared<GlyphOutlineCache>(0)};
    Rendered paths = render_doc(doc, {}, &bare);
    ASSERT_FALSE(cached.error || paths.error) << c.content;
    ASSERT_EQ(cached.px.size(), paths.px.size());
    int worst = 0, inked = 0;
    for (size_t i = 0; i < cached.px.size(); i++) {
      worst = std::max(worst, std::abs(int(cached.px[i]) - int(paths.px[i])));
      if (paths.px[i] < 128) ++inked;
    }
    EXPECT_LE(worst, 2) << c.content;
    EXPECT_GT(inked, 50) << c.content;
    EXPECT_EQ(paths.counters.glyph_coverages_built, 0u);
    if (c.builds >= 0) {
      EXPECT_EQ(cached.counters.glyph_coverages_built, uint64_t(c.builds)) << c.content;
    }
    if (c.moved >= 0) {
      EXPECT_EQ(cached.counters.glyph_coverages_moved, uint64_t(c.moved)) << c.content;
    }
  }
}

TEST(Text, GlyphPixelsDoNotDependOnThePagesDrawnBefore) {
  // A thread's cache holds the glyphs of whatever pages the scheduler gave that thread before,
  // here the same words a few whole device pixels away: the page still draws, byte for byte, the
  // pixels it draws with a cache of its own.
  Fixture f;
  f.resources = "<< /Font << /F1 10 0 R /F2 11 0 R >> >>";
  f.object(10, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >>");
  f.object(11, "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>");
  struct Case {
    const char* font;
    float scale;
    double size, x;
    int right, up;  // the earlier page's move, in device pixels
  } cases[] = {
      {"/F1", 150.0f / 72, 8, 3.3, 2, 0}, {"/F1", 150.0f / 72, 27.18, 3.3, 0, 1},
      {"/F1", 2, 9.37, 7.9, 1, 0},        {"/F2", 1, 27.18, 3.3, 0, 2},
      {"/F2", 150.0f / 72, 8, 3.3, 1, 1},
  };
  auto words = [](const Case& c, double x, double y) {
    return "BT " + std::string(c.font) + " " + std::to_string(c.size) + " Tf " + std::to_string(x) +
           " " + std::to_string(y) + " Td (Managing gyq) Tj ET";
  };
  for (const Case& c : cases) {
    PageRenderSettings rs;
    rs.scale_x = rs.scale_y = c.scale;
    const double pixel = 1 / double(c.scale);
    const auto page = open(f.bytes(words(c, c.x, 40.7)));
    const Rendered want = render_doc(page, rs);
    ASSERT_FALSE(want.error);
    ASSERT_GT(std::count_if(want.px.begin(), want.px.end(), [](uint8_t v) { return v < 128; }),
              100);
    RenderCache cache = pdf_render_cache_new();
    const auto before = open(f.bytes(words(c, c.x + c.right * pixel, 40.7 + c.up * pixel)));
    ASSERT_FALSE(render_doc(before, rs, &cache).error);
    EXPECT_EQ(render_doc(page, rs, &cache).px, want.px)
        << c.font << " " << c.size << " at scale " << c.scale << " after a move of " << c.right
        << ", " << c.up << " px";
  }
}

TEST(Text, GlyphCoverageStaysWithinItsBudget) {
  // A square glyph at ever new places within a tile: the coverages made pass the small budget
  // and the cache starts again from the newest.
  raster::Path square;
  square.rect(0, 0, 100, 100);
  GlyphOutlineCache cache(4096);
  const GlyphOutlineCache::Key key{7, {1, 2}};
  auto at = [](double x) { return raster::Affine{0.1, 0, 0, -0.1, 20 + x, 40}; };
  for (int i = 0; i < 16; i++) {
    const auto* cov = cache.make_coverage(key, square, at(0.25 * i), raster::SimdLevel::Fallback);
    ASSERT_TRUE(cov);
    EXPECT_FALSE(cov->too_big);
    EXPECT_FALSE(cov->shape.strips.empty());
    EXPECT_LE(cache.coverage_bytes(), 4096u) << i;
    EXPECT_EQ(cache.find_coverage(key, at(0.25 * i)), cov) << i;
    // A move by whole tiles is the same coverage; the full key decides a hit.
    EXPECT_EQ(cache.find_coverage(key, at(0.25 * i + 8)), cov) << i;
    EXPECT_FALSE(cache.find_coverage({8, {1, 2}}, at(0.25 * i))) << i;
  }
  EXPECT_FALSE(cache.find_coverage(key, at(0)));
}

// The reduction is two passes over the weights of area_reduce_weights: down each column, rounded
// to a byte at 16.16, then across. Sizes whose output pixels read one, two, three and more
// source pixels across, in every layout, whole and row by row.
TEST(ImageSamples, AreaReductionIsTheTwoPassAverageAtEverySpan) {
  struct Case {
    uint32_t w, h, dw, dh;
  } cases[] = {{11, 9, 11, 4}, {11, 9, 10, 9}, {10, 6, 7, 5},
               {29, 7, 3, 2},  {64, 3, 5, 1},  {3, 40, 2, 39}};
  for (const Case& c : cases) {
    for (SampleLayout lay : {SampleLayout::Gray8, SampleLayout::Rgb8, SampleLayout::Rgba8}) {
      const uint32_t n = layout_bytes(lay);
      std::vector<uint8_t> data(size_t(c.w) * c.h * n);
      for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t((i * 151) ^ (i >> 2));
      const auto wx = area_reduce_weights(c.w, c.dw), wy = area_reduce_weights(c.h, c.dh);
      std::vector<uint8_t> want;
      for (uint32_t j = 0; j < c.dh; j++)
        for (uint32_t i = 0; i < c.dw; i++)
          for (uint32_t ch = 0; ch < n; ch++) {
            uint64_t across = 0;
            for (size_t kx = 0; kx < wx[i].weights.size(); kx++) {
              uint64_t down = 0;
              for (size_t ky = 0; ky < wy[j].weights.size(); ky++)
                down += uint64_t(data[((wy[j].first + ky) * c.w + wx[i].first + kx) * n + ch]) *
                        wy[j].weights[ky];
              across += std::min<uint64_t>((down + 32768) >> 16, 255) * wx[i].weights[kx];
            }
            want.push_back(uint8_t(std::min<uint64_t>((across + 32768) >> 16, 255)));
          }
      Samples whole = image_area_reduce(Samples{data, c.w, c.h}, c.dw, c.dh, lay);
      EXPECT_TRUE(whole.data == want)
          << c.w << "x" << c.h << " -> " << c.dw << "x" << c.dh << " with " << n << " channels";
      AreaReduceRows rows(c.w, c.h, c.dw, c.dh, lay);
      rows.push(data.data(), data.size());
      EXPECT_TRUE(rows.finish().data == want) << c.w << "x" << c.h << " row by row, " << n;
    }
  }
}

TEST(ImageSamples, RowByRowReductionEqualsTheWholeReduction) {
  // Sizes with whole and fractional ratios, fed in pieces smaller than a row, of a row and a
  // half, and all at once.
  struct Case {
    uint32_t w, h, dw, dh;
    SampleLayout lay;
  } cases[] = {{40, 30, 7, 5, SampleLayout::Rgb8},
               {40, 30, 10, 15, SampleLayout::Gray8},
               {13, 50, 13, 3, SampleLayout::Rgba8},
               {64, 64, 1, 1, SampleLayout::Rgb8},
               {9, 9, 8, 8, SampleLayout::Gray8}};
  for (const Case& c : cases) {
    const uint32_t bpp = layout_bytes(c.lay);
    std::vector<uint8_t> data(size_t(c.w) * c.h * bpp);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t((i * 37) ^ (i >> 3));
    Samples whole = image_area_reduce(Samples{data, c.w, c.h}, c.dw, c.dh, c.lay);
    for (size_t piece : {size_t(5), size_t(c.w) * bpp * 3 / 2, data.size()}) {
      AreaReduceRows rows(c.w, c.h, c.dw, c.dh, c.lay);
      for (size_t at = 0; at < data.size(); at += piece) {
        EXPECT_FALSE(rows.complete());
        rows.push(data.data() + at, std::min(piece, data.size() - at));
      }
      ASSERT_TRUE(rows.complete());
      Samples got = rows.finish();
      EXPECT_EQ(got.width, c.dw);
      EXPECT_EQ(got.height, c.dh);
      EXPECT_TRUE(got.data == whole.data)
          << c.w << "x" << c.h << " -> " << c.dw << "x" << c.dh << " in pieces of " << piece;
    }
  }
}

// Images large enough to be reduced in bands over several threads give the bytes of the row by
// row reduction, which runs on one; the one-pass opaque pixels are those bytes with alpha 255
// (grey repeated), and the pass refuses what the byte reduction hands back unchanged.
TEST(ImageSamples, BandedAndOpaqueReductionsEqualTheRowByRowOne) {
  struct Case {
    uint32_t w, h, dw, dh;
    SampleLayout lay;
  } cases[] = {{1100, 900, 1000, 850, SampleLayout::Rgb8},
               {2000, 700, 640, 300, SampleLayout::Gray8},
               {700, 1300, 650, 1299, SampleLayout::Rgb8},
               {900, 800, 450, 797, SampleLayout::Rgba8},
               {1200, 1000, 3, 2, SampleLayout::Gray8}};
  for (const Case& c : cases) {
    const uint32_t bpp = layout_bytes(c.lay);
    std::vector<uint8_t> data(size_t(c.w) * c.h * bpp);
    for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t((i * 151) ^ (i >> 9));
    AreaReduceRows rows(c.w, c.h, c.dw, c.dh, c.lay);
    rows.push(data.data(), data.size());
    const Samples want = rows.finish();
    const Samples whole = image_area_reduce(Samples{data, c.w, c.h}, c.dw, c.dh, c.lay);
    EXPECT_TRUE(whole.data == want.data) << c.w << "x" << c.h << " -> " << c.dw << "x" << c.dh;
    const auto opaque = image_area_reduce_opaque(Samples{data, c.w, c.h}, c.dw, c.dh, c.lay);
    if (c.lay == SampleLayout::Rgba8) {
      EXPECT_FALSE(opaque) << "straight alpha has no opaque form";
      continue;
    }
    ASSERT_TRUE(opaque) << c.w << "x" << c.h;
    ASSERT_EQ(opaque->size(), size_t(c.dw) * c.dh);
    const auto expanded = opaque_pixels(want.data, bpp, c.dw);
    size_t wrong = 0;
    for (size_t p = 0; p < opaque->size(); p++) {
      const uint8_t* s = want.data.data() + p * bpp;
      const rs::PremulRgba8 e{s[0], s[bpp == 3 ? 1 : 0], s[bpp == 3 ? 2 : 0], 255};
      const rs::PremulRgba8 o = (*opaque)[p], x = expanded[p];
      if (o.to_u32() != e.to_u32() || x.to_u32() != e.to_u32()) ++wrong;
    }
    EXPECT_EQ(wrong, 0u) << c.w << "x" << c.h << " -> " << c.dw << "x" << c.dh;
  }
  const std::vector<uint8_t> small(6 * 4 * 3, 7);
  for (auto [dw, dh] : {std::pair{6u, 4u}, {7u, 4u}, {6u, 5u}, {0u, 2u}})
    EXPECT_FALSE(image_area_reduce_opaque(Samples{small, 6, 4}, dw, dh, SampleLayout::Rgb8))
        << dw << "x" << dh;
}

// A stencil in one colour reduced from its coverage alone gives the bytes of the full-size
// premultiplied merge reduced (the way it went before): over one thread and over bands, with
// blank stretches and odd widths, from bytes or packed bits; a plane with values between 0 and
// 255, or packed rows of the wrong size, is refused.
TEST(ImageSamples, StencilReductionEqualsTheReducedMerge) {
  struct Case {
    uint32_t w, h, dw, dh;
  } cases[] = {{3442, 1524, 540, 239}, {101, 37, 13, 5}, {1300, 900, 1299, 899}, {9, 9, 1, 1}};
  const std::array<uint8_t, 3> rgb{26, 51, 153};
  for (const Case& c : cases) {
    std::vector<uint8_t> alpha(size_t(c.w) * c.h), merged(alpha.size() * 4);
    for (size_t i = 0; i < alpha.size(); i++) {
      const size_t x = i % c.w, y = i / c.w;
      const bool ink = (y / 7) % 3 == 0 ? (x * 31 + y) % 11 < 4 : x % 97 == 5;
      alpha[i] = ink ? 255 : 0;
      if (ink)
        std::copy_n(std::array<uint8_t, 4>{rgb[0], rgb[1], rgb[2], 255}.data(), 4, &merged[i * 4]);
    }
    const Samples want =
        image_area_reduce(Samples{merged, c.w, c.h}, c.dw, c.dh, SampleLayout::Rgba8);
    const auto got = image_area_reduce_stencil(Samples{alpha, c.w, c.h}, rgb, c.dw, c.dh);
    ASSERT_TRUE(got) << c.w << "x" << c.h;
    EXPECT_TRUE(*got == want.data.vec()) << c.w << "x" << c.h << " -> " << c.dw << "x" << c.dh;
    // The same stencil packed, the bits past each row's width set: the same bytes.
    const size_t stride = (size_t(c.w) + 7) / 8;
    std::vector<uint8_t> bits(stride * c.h, 0);
    for (size_t y = 0; y < c.h; y++) {
      for (size_t x = 0; x < c.w; x++)
        if (alpha[y * c.w + x]) bits[y * stride + x / 8] |= uint8_t(0x80 >> (x % 8));
      if (c.w % 8) bits[y * stride + stride - 1] |= uint8_t(0xFF >> (c.w % 8));
    }
    const auto packed = image_area_reduce_stencil_bits(Samples{bits, c.w, c.h}, rgb, c.dw, c.dh);
    ASSERT_TRUE(packed) << c.w << "x" << c.h;
    EXPECT_TRUE(*packed == want.data.vec()) << "packed " << c.w << "x" << c.h;
    bits.pop_back();
    EXPECT_FALSE(image_area_reduce_stencil_bits(Samples{bits, c.w, c.h}, rgb, c.dw, c.dh));
    alpha[alpha.size() / 2] = 128;
    EXPECT_FALSE(image_area_reduce_stencil(Samples{alpha, c.w, c.h}, rgb, c.dw, c.dh));
  }
}

TEST(ImageSamples, ResamplerKeepsFlatColoursAndIsDeterministic) {
  for (SampleLayout lay : {SampleLayout::Gray8, SampleLayout::Rgb8, SampleLayout::Rgba8}) {
    uint32_t bpp = layout_bytes(lay);
    std::vector<uint8_t> data(40 * 30 * bpp, 90);
    for (bool interp : {true, false}) {
      bool did = false;
      Samples out = image_resample(Samples{data, 40, 30}, 13, 71, lay, interp, &did);
      EXPECT_TRUE(did);
      ASSERT_EQ(out.width, 13u);
      ASSERT_EQ(out.height, 71u);
      for (uint8_t v : out.data) ASSERT_EQ(v, 90) << int(lay) << interp;
      Samples again = image_resample(Samples{data, 40, 30}, 13, 71, lay, interp);
      EXPECT_EQ(again.data, out.data);
    }
  }
  // A step edge keeps its two sides when enlarged by nearest neighbour.
  Samples edge = image_resample(Samples{{0, 255}, 2, 1}, 8, 1, SampleLayout::Gray8, false);
  EXPECT_EQ(edge.data, (std::vector<uint8_t>{0, 0, 0, 0, 255, 255, 255, 255}));
  // The 2-byte layout and a wrong sample count are refused, not guessed.
  Samples bad = image_resample(Samples{{1, 2, 3}, 2, 1}, 4, 1, SampleLayout::Rgb8, true);
  EXPECT_EQ(bad.width, 2u);
  EXPECT_FALSE(image_resample_affordable(10, 10, 5, 5, 2, 200, true));
  EXPECT_FALSE(image_resample_affordable(10, 10, 70000, 5, 1, 100, false));
}

// ---- the whole page keeps going ----

TEST(PageEntry, BrokenContentNeverAbortsAndStopsCleanly) {
  Fixture f;
  f.resources = "<< /XObject << /Bad 10 0 R >> /ExtGState << /G 11 0 R >> >>";
  f.stream(10, " /Type /XObject /Subtype /Form", "0 0 m");  // no BBox
  f.object(11, "<< /SMask << /S /Luminosity /G 99 0 R >> /BM /Bogus /ca (x) >>");
  for (const char* content :
       {"/Bad Do", "/G gs 0 0 100 100 re f", "q Q Q Q Q", "BI /W 5 /H 5 ID xx EI", "[ 1 2 ",
        "1 0 0 rg 10 10 m 1e308 1e308 l -1e308 5 l f", "BT /Nope 12 Tf (abc) Tj ET",
        "0 0 1 RG [0 0] 0 d 10 10 m 90 90 l S", "0 0 1 RG [1] 0 d 10 10 m 1000000 10 l S"}) {
    Rendered r = render(f, content);
    EXPECT_FALSE(r.error) << content;
  }
}

}  // namespace
}  // namespace folaria::render

namespace folaria::render {
namespace {

// ---- annotations ----

struct AnnotCase {
  const char* name;
  std::string annots;  // the page's /Annots value
  int x, y;            // page point probed
  Px want;
};

TEST(Annotations, PassesFlagsRepliesAndAppearanceStates) {
  // Object 20: a red square appearance, 21 a blue one (BBox 0 0 10 10).
  auto fixture = [](const std::string& annots) {
    Fixture f;
    f.page_extra = " /Annots " + annots;
    f.stream(20, " /Type /XObject /Subtype /Form /BBox [0 0 10 10]", "1 0 0 rg 0 0 10 10 re f");
    f.stream(21, " /Type /XObject /Subtype /Form /BBox [0 0 10 10]", "0 0 1 rg 0 0 10 10 re f");
    f.object(30, "<< /Subtype /Text /Rect [0 0 1 1] >>");
    return f;
  };
  const std::string sq = "/Rect [10 10 50 50] /AP << /N 20 0 R >>";
  AnnotCase cases[] = {
      {"square drawn", "[<< /Subtype /Square " + sq + " >>]", 30, 30, kRed},
      {"no subtype drawn", "[<< " + sq + " >>]", 30, 30, kRed},
      {"no subtype invisible", "[<< /F 1 " + sq + " >>]", 30, 30, kWhite},
      {"known subtype invisible drawn", "[<< /Subtype /Square /F 1 " + sq + " >>]", 30, 30, kRed},
      {"unknown subtype invisible", "[<< /Subtype /Custom /F 1 " + sq + " >>]", 30, 30, kWhite},
      {"hidden", "[<< /Subtype /Square /F 2 " + sq + " >>]", 30, 30, kWhite},
      {"no view", "[<< /Subtype /Square /F 32 " + sq + " >>]", 30, 30, kWhite},
      {"popup", "[<< /Subtype /Popup " + sq + " >>]", 30, 30, kWhite},
      {"reply skipped", "[<< /Subtype /Text /IRT 30 0 R " + sq + " >>]", 30, 30, kWhite},
      {"group reply drawn", "[<< /Subtype /Text /IRT 30 0 R /RT /Group " + sq + " >>]", 30, 30,
       kRed},
      {"link reply drawn", "[<< /Subtype /Link /IRT 30 0 R " + sq + " >>]", 30, 30, kRed},
      {"missing IRT is no reply", "[<< /Subtype /Text /IRT 99 0 R " + sq + " >>]", 30, 30, kRed},
      {"widget above square",
       "[<< /Subtype /Widget /Rect [10 10 50 50] /AP << /N 21 0 R >> >> << /Subtype /Square " + sq +
           " >>]",
       30, 30, kBlue},
      {"state chosen by AS",
       "[<< /Subtype /Square /Rect [10 10 50 50] /AS /Off /AP << /N << /On 20 0 R /Off 21 0 R >> "
       ">> >>]",
       30, 30, kBlue},
      {"no AS no appearance",
       "[<< /Subtype /Square /Rect [10 10 50 50] /AP << /N << /On 20 0 R >> >> >>]", 30, 30,
       kWhite},
      {"scaled onto the rect", "[<< /Subtype /Square /Rect [60 10 80 50] /AP << /N 20 0 R >> >>]",
       75, 45, kRed},
      {"outside the rect", "[<< /Subtype /Square /Rect [60 10 80 50] /AP << /N 20 0 R >> >>]", 85,
       45, kWhite},
  };
  for (const AnnotCase& c : cases) {
    Fixture f = fixture(c.annots);
    Rendered r = render(f, "");
    ASSERT_FALSE(r.error) << c.name << ": " << *r.error;
    EXPECT_EQ(page_px(r, c.x, c.y), c.want) << c.name;
  }
}

TEST(Annotations, AnAnnotationInAGroupThatIsOffIsNotDrawn) {
  Fixture f;
  f.catalog_extra =
      " /OCProperties << /OCGs [40 0 R 41 0 R] /D << /ON [40 0 R] /OFF [41 0 R] >> >>";
  f.object(40, "<< /Type /OCG /Name (on) >>");
  f.object(41, "<< /Type /OCG /Name (off) >>");
  f.stream(20, " /Type /XObject /Subtype /Form /BBox [0 0 10 10]", "1 0 0 rg 0 0 10 10 re f");
  const std::string sq = "/Subtype /Square /Rect [10 10 50 50] /AP << /N 20 0 R >>";
  struct Case {
    const char* name;
    std::string oc;
    Px want;
  } cases[] = {
      {"group on", "/OC 40 0 R", kRed},
      {"group off", "/OC 41 0 R", kWhite},
      {"membership of the off group", "/OC << /Type /OCMD /OCGs [41 0 R] >>", kWhite},
      {"membership of any group on", "/OC << /Type /OCMD /OCGs [40 0 R 41 0 R] /P /AnyOn >>", kRed},
      {"no group", "", kRed},
  };
  for (const Case& c : cases) {
    Fixture g = f;
    g.page_extra = " /Annots [<< " + sq + " " + c.oc + " >>]";
    Rendered r = render(g, "");
    ASSERT_FALSE(r.error) << c.name << ": " << *r.error;
    EXPECT_EQ(page_px(r, 30, 30), c.want) << c.name;
  }
}

TEST(Annotations, ZeroWidthBBoxSkipsAndHighlightsWithoutAppearanceMultiply) {
  Fixture f;
  f.page_extra = " /Annots [<< /Subtype /Square /Rect [10 10 50 50] /AP << /N 20 0 R >> >>]";
  f.stream(20, " /Type /XObject /Subtype /Form /BBox [0 0 0 10]", "1 0 0 rg 0 0 10 10 re f");
  EXPECT_EQ(page_px(render(f, ""), 30, 30), kWhite);

  Fixture h;
  h.page_extra =
      " /Annots [<< /Subtype /Highlight /Rect [0 0 100 100] /QuadPoints [10 50 90 50 10 10 90 10]"
      " /C [1 1 0] /CA 0.5 >> << /Subtype /Highlight /QuadPoints [1 2 3 4 5 6] /C [1 0 0] >>"
      " << /Subtype /Highlight /QuadPoints [10 90 90 90 10 60 90 60] /C [1 0] >>]";
  Rendered r = render(h, "0 0 1 rg 0 0 50 100 re f");
  // Yellow at half opacity multiplied over white gives light yellow, over blue a dark blue.
  EXPECT_TRUE(near(page_px(r, 70, 30), Px{255, 255, 128, 255}, 2)) << int(page_px(r, 70, 30)[2]);
  EXPECT_TRUE(near(page_px(r, 30, 30), Px{0, 0, 128, 255}, 2)) << int(page_px(r, 30, 30)[2]);
  EXPECT_EQ(page_px(r, 70, 75), kWhite);  // /C of two values draws nothing
}

TEST(Annotations, OverridesAndRestrictedMode) {
  Fixture f;
  f.page_extra = " /Annots [40 0 R 41 0 R]";
  f.stream(20, " /Type /XObject /Subtype /Form /BBox [0 0 10 10]", "1 0 0 rg 0 0 10 10 re f");
  f.stream(21, " /Type /XObject /Subtype /Form /BBox [0 0 10 10]", "0 0 1 rg 0 0 10 10 re f");
  f.object(40, "<< /Subtype /Square /F 2 /Rect [10 10 40 40] /AP << /N 20 0 R >> >>");
  f.object(41, "<< /Subtype /Link /Rect [60 60 90 90] /AP << /N 20 0 R >> >>");
  auto doc = open(f.bytes(""));
  auto draw = [&](auto tweak) {
    interpret::InterpreterSettings s;
    tweak(s);
    Rendered out;
    out.width = out.height = 100;
    out.px.assign(100 * 100 * 4, 0);
    RenderCache cache = pdf_render_cache_new();
    out.error = pdf_render_page(doc.pages.at(0), cache, s, {}, out.px.data(), out.px.size()).error;
    return out;
  };
  Rendered plain = draw([](interpret::InterpreterSettings&) {});
  EXPECT_EQ(page_px(plain, 20, 20), kWhite);  // hidden
  EXPECT_EQ(page_px(plain, 70, 70), kRed);
  Rendered shown = draw([](interpret::InterpreterSettings& s) {
    s.annotation_visibility_overrides =
        std::make_shared<std::vector<interpret::VisibilityOverride>>(
            std::vector<interpret::VisibilityOverride>{{40, 0, true}, {41, 0, false}});
    s.annotation_appearance_overrides =
        std::make_shared<std::vector<interpret::AppearanceOverride>>(
            std::vector<interpret::AppearanceOverride>{{40, 0, 21, 0}});
  });
  EXPECT_EQ(page_px(shown, 20, 20), kBlue);
  EXPECT_EQ(page_px(shown, 70, 70), kWhite);
  Rendered restricted = draw([](interpret::InterpreterSettings& s) {
    s.links_and_widgets_only = true;
    s.annotation_visibility_overrides =
        std::make_shared<std::vector<interpret::VisibilityOverride>>(
            std::vector<interpret::VisibilityOverride>{{40, 0, true}});
  });
  EXPECT_EQ(page_px(restricted, 20, 20), kWhite);
  EXPECT_EQ(page_px(restricted, 70, 70), kRed);
  Rendered off = draw([](interpret::InterpreterSettings& s) { s.render_annotations = false; });
  EXPECT_EQ(page_px(off, 70, 70), kWhite);
}

}  // namespace
}  // namespace folaria::render

namespace folaria::render {
namespace {

// ---- Type 3 glyphs ----

TEST(Type3, ColouredAndUncolouredProceduresAndRecursion) {
  auto fixture = [](const std::string& proc, const std::string& font_extra = "") {
    Fixture f;
    f.resources = "<< /Font << /T3 10 0 R >> >>";
    f.object(10,
             "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 "
             "0.001 0 0] /CharProcs << /sq 11 0 R >> /Encoding << /Differences [97 /sq] >> "
             "/FirstChar 97 /LastChar 97 /Widths [1000]" +
                 font_extra + " >>");
    f.stream(11, "", proc);
    return f;
  };
  // d1: the fill colour of the text paints the square, whatever the procedure sets.
  Rendered u = render(fixture("1000 0 0 0 1000 1000 d1 0 1 0 rg 0 0 1000 1000 re f"),
                      "1 0 0 rg BT /T3 20 Tf 10 10 Td (aa) Tj ET");
  ASSERT_FALSE(u.error) << *u.error;
  EXPECT_EQ(page_px(u, 20, 20), kRed);
  EXPECT_EQ(page_px(u, 40, 20), kRed);  // the second glyph, advanced by 20
  EXPECT_EQ(page_px(u, 60, 20), kWhite);
  EXPECT_EQ(page_px(u, 20, 35), kWhite);  // 20 × 20 user units
  // d0: the procedure's own colour.
  Rendered c = render(fixture("1000 0 d0 0 0 1 rg 0 0 1000 1000 re f q"),
                      "1 0 0 rg BT /T3 20 Tf 10 10 Td (a) Tj ET 0 1 0 rg 60 60 10 10 re f");
  EXPECT_EQ(page_px(c, 20, 20), kBlue);
  EXPECT_EQ(page_px(c, 65, 65), (Px{0, 255, 0, 255}));  // the unbalanced q did not leak
  // A glyph that shows itself again stops at the nesting limit and reports the page incomplete.
  Rendered rec = render(fixture("1000 0 d0 0 0 1 rg 0 0 1000 1000 re f BT /T3 1000 Tf (a) Tj ET",
                                " /Resources << /Font << /T3 10 0 R >> >>"),
                        "BT /T3 20 Tf 10 10 Td (a) Tj ET");
  ASSERT_FALSE(rec.error) << *rec.error;
  EXPECT_EQ(page_px(rec, 20, 20), kBlue);
  EXPECT_EQ(rec.warnings.count(2), 1u);
}

}  // namespace
}  // namespace folaria::render

namespace folaria::render {
namespace {

TEST(Images, InlineColourSpacesAndWarningFour) {
  Fixture f;
  f.resources =
      "<< /ColorSpace << /Pal [/Indexed /DeviceRGB 300 <ff0000>] /NoTable [/Indexed /DeviceRGB 1] "
      ">> >>";
  Rendered big = render(f, "q 100 0 0 100 0 0 cm BI /W 1 /H 1 /CS /Pal /BPC 8 /F /AHx ID 00> EI Q");
  EXPECT_EQ(big.warnings.count(4), 1u);
  EXPECT_EQ(page_px(big, 50, 50), kRed);  // drawn with the clamped table
  Rendered none =
      render(f, "q 100 0 0 100 0 0 cm BI /W 1 /H 1 /CS /NoTable /BPC 8 /F /AHx ID 00> EI Q");
  EXPECT_EQ(none.warnings.count(4), 1u);
  EXPECT_EQ(page_px(none, 50, 50), kWhite);
  // IM true paints the fill colour whatever /CS says; W is read before Width.
  Rendered im = render(f,
                       "0 0 1 rg q 100 0 0 100 0 0 cm BI /W 1 /Width 9 /H 1 /IM true /CS /RGB "
                       "/BPC 1 /F /AHx ID 00> EI Q");
  EXPECT_EQ(page_px(im, 50, 50), kBlue);
}

}  // namespace
}  // namespace folaria::render

namespace folaria::render {
namespace {

// ---- shadings ----

TEST(Shadings, AxialRadialAndFunctionBasedThroughSh) {
  Fixture f;
  f.resources =
      "<< /Shading << /Ax 10 0 R /AxNoExt 11 0 R /Rad 12 0 R /Fn 14 0 R >> "
      "/ExtGState << /Mul << /BM /Multiply >> >> >>";
  const std::string fn = "<< /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >>";
  f.object(10,
           "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 100 0] /Extend [true true] "
           "/Function " +
               fn + " >>");
  f.object(11,
           "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [25 0 75 0] /Function " + fn + " >>");
  f.object(12,
           "<< /ShadingType 3 /ColorSpace /DeviceRGB /Coords [50 50 0 50 50 50] "
           "/Function " +
               fn + " >>");
  f.stream(13, " /FunctionType 4 /Domain [0 100 0 100] /Range [0 1 0 1 0 1]",
           "{ pop 50 lt { 1 0 0 } { 0 1 0 } ifelse }");
  f.object(14,
           "<< /ShadingType 1 /ColorSpace /DeviceRGB /Domain [0 100 0 100] /Function 13 0 R >>");
  struct Case {
    const char* content;
    int x, y;
    Px want;
    int tol;
  } cases[] = {
      {"/Ax sh", 1, 50, kRed, 8},
      {"/Ax sh", 98, 50, kBlue, 8},
      {"/Ax sh", 50, 50, Px{128, 0, 127, 255}, 8},
      {"/AxNoExt sh", 10, 50, kWhite, 0},  // before t = 0 without extension: the page shows
      {"/AxNoExt sh", 50, 50, Px{128, 0, 127, 255}, 8},
      {"/Rad sh", 50, 50, kRed, 12},   // the centre
      {"/Rad sh", 50, 97, kBlue, 16},  // near the rim
      {"/Rad sh", 2, 2, kWhite, 0},    // outside the outer circle
      {"/Fn sh", 30, 30, kRed, 0},
      {"/Fn sh", 70, 30, (Px{0, 255, 0, 255}), 0},
      // Multiply is rasterised pixel by pixel: red over a blue page gives black.
      {"0 0 1 rg 0 0 100 100 re f /Mul gs /Ax sh", 1, 50, kBlack, 8},
      // A clip limits the shading.
      {"20 20 10 10 re W n /Ax sh", 50, 50, kWhite, 0},
      {"20 20 10 10 re W n /Ax sh", 25, 25, Px{191, 0, 64, 255}, 10},
      // Hidden marked content and a singular CTM draw nothing.
      {"/OC /Nope BDC /Ax sh EMC", 50, 50, Px{128, 0, 127, 255}, 8},
      {"0 0 0 0 0 0 cm /Ax sh", 50, 50, kWhite, 0},
  };
  for (const Case& c : cases) {
    Rendered r = render(f, c.content);
    ASSERT_FALSE(r.error) << *r.error;
    Px got = page_px(r, c.x, c.y);
    EXPECT_TRUE(near(got, c.want, c.tol))
        << c.content << " at " << c.x << "," << c.y << ": " << int(got[0]) << " " << int(got[1])
        << " " << int(got[2]) << " " << int(got[3]);
  }
}

// Mesh shadings cover their own triangles once, through sh and as a pattern fill, however much
// larger the area painted: a raster cut to the mesh's extent is not tiled over the rest.
TEST(Shadings, MeshesAreDrawnOnceWithinTheirOwnExtent) {
  Fixture f;
  f.resources = "<< /Shading << /T 10 0 R /L 11 0 R >> /Pattern << /P 12 0 R /Q 13 0 R >> >>";
  // Coordinates of 0..255 map to the page's 0..100; red triangle (5,5) (100,5) (5,100) in the
  // lower-left quarter, and a blue lattice square in the upper-left one.
  auto bytes = [](std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(static_cast<char>(b));
    return s;
  };
  const std::string decode =
      " /Decode [0 100 0 100 0 1 0 1 0 1] /BitsPerCoordinate 8"
      " /BitsPerComponent 8 /ColorSpace /DeviceRGB";
  f.stream(10, " /ShadingType 4 /BitsPerFlag 8" + decode,
           bytes({0, 5, 5, 255, 0, 0, 0, 100, 5, 255, 0, 0, 0, 5, 100, 255, 0, 0}));
  f.stream(11, " /ShadingType 5 /VerticesPerRow 2" + decode,
           bytes({5, 160, 0, 0, 255, 60, 160, 0, 0, 255, 5, 240, 0, 0, 255, 60, 240, 0, 0, 255}));
  f.object(12, "<< /PatternType 2 /Shading 10 0 R >>");
  f.object(13, "<< /PatternType 2 /Shading 11 0 R >>");
  struct Case {
    const char* content;
    int x, y;
    Px want;
  } cases[] = {
      {"/T sh", 8, 8, kRed},
      {"/T sh", 60, 8, kWhite},  // right of the triangle, where a repeat would paint
      {"/T sh", 8, 60, kWhite},  // above it
      {"/T sh", 80, 80, kWhite},
      {"/Pattern cs /P scn 0 0 100 100 re f", 8, 8, kRed},
      {"/Pattern cs /P scn 0 0 100 100 re f", 60, 8, kWhite},
      {"/Pattern cs /P scn 0 0 100 100 re f", 80, 80, kWhite},
      {"/L sh", 10, 75, kBlue},
      {"/L sh", 10, 30, kWhite},  // below the lattice
      {"/L sh", 60, 75, kWhite},  // right of it
      {"/Pattern cs /Q scn 0 0 100 100 re f", 10, 75, kBlue},
      {"/Pattern cs /Q scn 0 0 100 100 re f", 60, 20, kWhite},
  };
  for (const Case& c : cases) {
    Rendered r = render(f, c.content);
    ASSERT_FALSE(r.error) << *r.error;
    Px got = page_px(r, c.x, c.y);
    EXPECT_TRUE(near(got, c.want, 4))
        << c.content << " at " << c.x << "," << c.y << ": " << int(got[0]) << " " << int(got[1])
        << " " << int(got[2]) << " " << int(got[3]);
  }
}

}  // namespace
}  // namespace folaria::render

namespace folaria::render {
namespace {

TEST(Limits, DeepFormNestingIsCutWithWarningTwoAndTheStopFlagEndsContent) {
  auto chain = [](int depth) {
    Fixture f;
    f.resources = "<< /XObject << /F 10 0 R >> >>";
    for (int k = 0; k < depth; k++) {
      uint32_t n = uint32_t(10 + k);
      bool last = k == depth - 1;
      f.stream(n,
               " /Type /XObject /Subtype /Form /BBox [0 0 100 100]" +
                   (last ? std::string()
                         : " /Resources << /XObject << /F " + std::to_string(n + 1) + " 0 R >> >>"),
               last ? "1 0 0 rg 0 0 100 100 re f" : "/F Do");
    }
    return f;
  };
  Rendered ok = render(chain(40), "/F Do");
  EXPECT_EQ(page_px(ok, 50, 50), kRed);
  EXPECT_TRUE(ok.warnings.empty());
  Rendered deep = render(chain(60), "/F Do");
  ASSERT_FALSE(deep.error) << *deep.error;
  EXPECT_EQ(page_px(deep, 50, 50), kWhite);
  EXPECT_EQ(deep.warnings.count(2), 1u);

  Fixture f;
  auto doc = open(f.bytes("1 0 0 rg 0 0 100 100 re f"));
  interpret::InterpreterSettings settings;
  settings.stop_flag = std::make_shared<std::atomic<bool>>(true);
  auto warned = std::make_shared<int>(0);
  settings.warning_sink =
      std::make_shared<const interpret::WarningSinkFn>([warned](uint8_t) { ++*warned; });
  std::vector<uint8_t> buf(100 * 100 * 4, 0x5A);
  RenderCache cache = pdf_render_cache_new();
  // A stopped render is given up, not shown: it ends with an error before a band is rasterised,
  // the buffer as it was.
  EXPECT_EQ(pdf_render_page(doc.pages.at(0), cache, settings, {}, buf.data(), buf.size()).error,
            std::optional<std::string>("the render was stopped"));
  EXPECT_EQ(std::count(buf.begin(), buf.end(), 0x5A), std::ptrdiff_t(buf.size()));
  EXPECT_EQ(*warned, 0);
}

TEST(Annotations, NoRotateKeepsTheUpperLeftCornerOnRotatedPages) {
  Fixture f;
  f.page_extra =
      " /Rotate 90 /Annots [<< /Subtype /Text /F 16 /Rect [10 60 30 90] /AP << /N 20 0 R >> >>"
      " << /Subtype /Link /F 16 /Rect [60 10 80 30] /AP << /N 20 0 R >> >>"
      " << /F 16 /Rect [50 10 60 20] /AP << /N 20 0 R >> >>]";
  f.stream(20, " /Type /XObject /Subtype /Form /BBox [0 0 10 10]", "1 0 0 rg 0 0 10 10 re f");
  Rendered r = render(f, "");
  // The page turns a quarter clockwise: page (x, y) shows at device (y, x). The Text
  // annotation turns a quarter back about its upper-left corner (10, 90), to page x 10..40,
  // y 90..110 (device columns 90 and up, rows 10..40), not where its rectangle lies (device
  // columns 60..90); the Link is placed as its rectangle says.
  EXPECT_EQ(r.at(95, 25), kRed);
  EXPECT_EQ(r.at(75, 20), kWhite);
  EXPECT_EQ(r.at(20, 70), kRed);  // the Link: page (70, 20)
  // Without /Subtype an annotation is neither Link nor Widget: it turns about (50, 20) to page
  // x 50..60, y 20..30 (device columns 20..30), off its rectangle's columns 10..20.
  EXPECT_EQ(r.at(25, 55), kRed);
  EXPECT_EQ(r.at(15, 55), kWhite);
}

}  // namespace
}  // namespace folaria::render

namespace folaria::render {
namespace {

TEST(CmykGroups, IsolatedCmykGroupsAreComposedInPlatesAndImagesFallBack) {
  Fixture f;
  f.resources = "<< /XObject << /C 10 0 R /N 11 0 R /I 12 0 R >> >>";
  const std::string content = "0 1 1 0 k 10 10 40 40 re f 0 0 0 1 k 30 30 40 40 re f";
  f.stream(10,
           " /Type /XObject /Subtype /Form /BBox [0 0 100 100] /Group << /S /Transparency "
           "/CS /DeviceCMYK /I true >>",
           content);
  f.stream(11,
           " /Type /XObject /Subtype /Form /BBox [0 0 100 100] /Group << /S /Transparency "
           "/CS /DeviceCMYK >>",
           content);
  f.stream(12,
           " /Type /XObject /Subtype /Form /BBox [0 0 100 100] /Group << /S /Transparency "
           "/CS /DeviceCMYK /I true >> /Resources << /XObject << /Im 13 0 R >> >>",
           content + " q 10 0 0 10 80 80 cm /Im Do Q");
  f.stream(13,
           " /Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
           "/BitsPerComponent 8",
           std::string("\x80", 1));
  Rendered c = render(f, "/C Do");
  ASSERT_FALSE(c.error) << *c.error;
  EXPECT_EQ(c.counters.cmyk_bands, 2u);  // one band, two plates
  Rendered n = render(f, "/N Do");
  EXPECT_EQ(n.counters.cmyk_bands, 0u);  // not isolated: drawn in RGB
  // Outside the overlap both ways agree on the colours.
  for (auto [x, y] : {std::pair{15, 15}, std::pair{65, 65}})
    EXPECT_TRUE(near(page_px(c, x, y), page_px(n, x, y), 3)) << x << "," << y;
  EXPECT_EQ(page_px(c, 90, 10), kWhite);
  // An image inside makes the composition give up: the group is drawn the ordinary way.
  Rendered i = render(f, "/I Do");
  EXPECT_GE(i.counters.cmyk_bands, 1u);
  EXPECT_TRUE(near(page_px(i, 15, 15), page_px(n, 15, 15), 3));
  EXPECT_TRUE(near(page_px(i, 85, 85), Px{128, 128, 128, 255}, 2));
}

}  // namespace
}  // namespace folaria::render

namespace folaria::render {
namespace {

// ---- tiling patterns ----

TEST(TilingPatterns, CellsRepeatTakeTheirColourAndAreCached) {
  Fixture f;
  f.resources =
      "<< /Pattern << /P 10 0 R /U 11 0 R /N 12 0 R /Self 13 0 R >> "
      "/ColorSpace << /UP [/Pattern /DeviceRGB] >> >>";
  const std::string pat =
      " /Type /Pattern /PatternType 1 /TilingType 1 /BBox [0 0 10 10] "
      "/XStep 20 /YStep 20";
  f.stream(10, pat + " /PaintType 1", "1 0 0 rg 0 0 10 10 re f");
  f.stream(11, pat + " /PaintType 2", "0 1 0 rg 0 0 10 10 re f");
  f.stream(12,
           " /Type /Pattern /PatternType 1 /TilingType 1 /BBox [0 0 10 10] /XStep -20 "
           "/YStep 20 /PaintType 1",
           "1 0 0 rg 0 0 10 10 re f");
  f.stream(13, pat + " /PaintType 1 /Resources << /Pattern << /Self 13 0 R >> >>",
           "/Pattern cs /Self scn 0 0 10 10 re f");
  Rendered c = render(f, "/Pattern cs /P scn 0 0 100 100 re f 0 0 100 50 re f");
  ASSERT_FALSE(c.error) << *c.error;
  EXPECT_EQ(page_px(c, 5, 5), kRed);
  EXPECT_EQ(page_px(c, 15, 5), kWhite);
  EXPECT_EQ(page_px(c, 25, 25), kRed);
  EXPECT_EQ(page_px(c, 65, 85), kRed);
  EXPECT_EQ(c.counters.tiling_cells, 1u);  // the second fill at the same scale reuses the cell
  // Uncoloured: the cell's own colour is ignored; the scn colour paints, and no cell is cached.
  Rendered u = render(f, "/UP cs 0 0 1 /U scn 0 0 100 100 re f 0 0 100 50 re f");
  EXPECT_EQ(page_px(u, 5, 5), kBlue);
  EXPECT_EQ(page_px(u, 15, 15), kWhite);
  EXPECT_EQ(u.counters.tiling_cells, 2u);
  // A negative step puts the copies on the lattice of its magnitude: the same page.
  Rendered n = render(f, "/Pattern cs /N scn 0 0 100 100 re f");
  EXPECT_EQ(n.px, render(f, "/Pattern cs /P scn 0 0 100 100 re f").px);
  EXPECT_EQ(page_px(n, 5, 5), kRed);
  // A cell painting with itself stops at the nesting limit and the page is incomplete.
  Rendered s = render(f, "/Pattern cs /Self scn 0 0 100 100 re f");
  ASSERT_FALSE(s.error) << *s.error;
  EXPECT_EQ(s.warnings.count(2), 1u);
}

}  // namespace
}  // namespace folaria::render

namespace folaria::render {
namespace {

// A /BBox larger than the step: every copy is drawn whole, reaching into its neighbours' cells,
// each copy over the copies to its left and below it (a negative step paints in that order too).
TEST(TilingPatterns, ABBoxPastTheStepDrawsEveryCopyWhole) {
  Fixture f;
  f.resources = "<< /Pattern << /P 10 0 R /N 11 0 R >> >>";
  // Every 10 points: a red bar 4 wide, a blue one at 12 to 15 reaching 5 into the next cell
  // (over its red bar's right half, under its left half) and a green one at 12 to 15 up.
  const std::string cell = "1 0 0 rg 0 0 4 10 re f 0 0 1 rg 12 0 3 10 re f 0 1 0 rg 6 12 2 3 re f";
  for (uint32_t n : {10u, 11u})
    f.stream(n,
             " /Type /Pattern /PatternType 1 /TilingType 1 /BBox [0 0 15 15] /PaintType 1" +
                 std::string(n == 10 ? " /XStep 10 /YStep 10" : " /XStep -10 /YStep -10"),
             cell);
  Rendered r = render(f, "/Pattern cs /P scn 0 0 100 100 re f");
  ASSERT_FALSE(r.error) << *r.error;
  constexpr Px kGreen{0, 255, 0, 255};
  struct Probe {
    int x, y;
    Px want;
  } probes[] = {{1, 5, kRed},    {13, 5, kRed},   {14, 5, kBlue},   {17, 5, kWhite}, {53, 45, kRed},
                {54, 45, kBlue}, {7, 13, kGreen}, {67, 83, kGreen}, {7, 17, kWhite}, {2, 95, kRed}};
  for (const Probe& p : probes) EXPECT_EQ(page_px(r, p.x, p.y), p.want) << p.x << "," << p.y;
  EXPECT_EQ(render(f, "/Pattern cs /N scn 0 0 100 100 re f").px, r.px);
}

TEST(TilingPatterns, StencilMasksPaintThePatternOnlyWhereTheyCover) {
  Fixture f;
  f.resources = "<< /Pattern << /P 10 0 R >> >>";
  f.stream(10,
           " /Type /Pattern /PatternType 1 /TilingType 1 /BBox [0 0 10 10] /XStep 10 "
           "/YStep 10 /PaintType 1",
           "1 0 0 rg 0 0 10 10 re f");
  // 1 × 2 stencil: the top half paints.
  Rendered r = render(f,
                      "0 0 1 rg 0 0 100 100 re f /Pattern cs /P scn q 100 0 0 100 0 0 cm "
                      "BI /W 1 /H 2 /IM true /BPC 1 /F /AHx ID 00ff> EI Q");
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(page_px(r, 50, 80), kRed);
  EXPECT_EQ(page_px(r, 50, 20), kBlue);  // the backdrop stays where the stencil is clear
}

}  // namespace
}  // namespace folaria::render

namespace folaria::render {
namespace {

// One procedure drawn by each of the three devices: as page content, as the one cell of an
// uncoloured tiling pattern painted blue, and as an uncoloured Type 3 glyph shown in blue. The
// cell and the glyph cover the page with the procedure's own 0-100 coordinates.
TEST(Devices, EachDeviceDrawsOneProcedureByItsOwnRules) {
  Fixture f;
  f.resources =
      "<< /Pattern << /U 10 0 R >> /ColorSpace << /UP [/Pattern /DeviceRGB] >> "
      "/Font << /T3 11 0 R >> /Shading << /Sh 13 0 R >> /XObject << /Fm 14 0 R >> "
      "/ExtGState << /Half << /ca 0.5 >> /Hidden << /SMask << /Type /Mask /S /Luminosity "
      "/G 15 0 R >> >> >> >>";
  f.object(11,
           "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 100 100] /FontMatrix [0.01 0 0 0.01 0 0] "
           "/CharProcs << /g 12 0 R >> /Encoding << /Differences [97 /g] >> /FirstChar 97 "
           "/LastChar 97 /Widths [100] /Resources 9 0 R >>");
  f.object(13,
           "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 100 0] /Function << "
           "/FunctionType 2 /Domain [0 1] /C0 [0 1 0] /C1 [0 1 0] /N 1 >> >>");
  f.stream(14, " /Type /XObject /Subtype /Form /BBox [0 0 100 100] /Group << /S /Transparency >>",
           "0 1 0 rg 0 0 100 100 re f");
  // A luminosity mask of black: whatever it masks is not drawn.
  f.stream(15,
           " /Type /XObject /Subtype /Form /BBox [0 0 100 100] /Group << /S /Transparency /CS "
           "/DeviceRGB >>",
           "0 g 0 0 100 100 re f");
  constexpr Px kGreen{0, 255, 0, 255};
  struct Case {
    const char* what;
    std::string procedure;
    Px page, cell, glyph;
  };
  const Case cases[] = {
      {"a path takes the fixed paint", "0 1 0 rg 0 0 100 100 re f", kGreen, kBlue, kBlue},
      {"a sampled image is drawn on the page only",
       "q 100 0 0 100 0 0 cm BI /W 1 /H 1 /CS /RGB /BPC 8 /F /AHx ID ff0000> EI Q", kRed, kWhite,
       kWhite},
      {"a stencil mask takes the fixed paint",
       "0 1 0 rg q 100 0 0 100 0 0 cm BI /W 1 /H 1 /IM true /BPC 1 /F /AHx ID 00> EI Q", kGreen,
       kBlue, kBlue},
      {"sh paints its own shading everywhere", "/Sh sh", kGreen, kGreen, kGreen},
      {"a soft mask reaches the page and the glyph, not the cell",
       "/Hidden gs 0 1 0 rg 0 0 100 100 re f", kWhite, kBlue, kWhite},
      {"a group's opacity makes a layer on the page only", "/Half gs /Fm Do",
       Px{128, 255, 128, 255}, kBlue, kBlue},
  };
  const std::string pattern =
      " /Type /Pattern /PatternType 1 /TilingType 1 /PaintType 2 /BBox [0 0 100 100] /XStep 100 "
      "/YStep 100 /Resources 9 0 R";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture g = f;
    g.stream(10, pattern, c.procedure);
    g.stream(12, "", "100 0 0 0 100 100 d1 " + c.procedure);
    const Rendered page = render(g, c.procedure);
    const Rendered cell = render(g, "/UP cs 0 0 1 /U scn 0 0 100 100 re f");
    const Rendered glyph = render(g, "0 0 1 rg BT /T3 100 Tf (a) Tj ET");
    for (const Rendered* r : {&page, &cell, &glyph}) ASSERT_FALSE(r->error) << *r->error;
    EXPECT_TRUE(near(page_px(page, 50, 50), c.page, 2)) << int(page_px(page, 50, 50)[0]);
    EXPECT_TRUE(near(page_px(cell, 50, 50), c.cell, 2)) << int(page_px(cell, 50, 50)[0]);
    EXPECT_TRUE(near(page_px(glyph, 50, 50), c.glyph, 2)) << int(page_px(glyph, 50, 50)[0]);
  }
}

}  // namespace
}  // namespace folaria::render

namespace folaria::render {
namespace {

// Chains of soft masks, each group drawing under the next one's mask and the last painting
// black: a chain drawn whole masks everything out; a chain cut at its ninth mask (drawn as no
// mask) lets everything through. Two chains one after the other each get the whole depth.
TEST(SoftMasks, NestingIsCountedPerPageAndCutAtTheNinth) {
  auto fixture = [](int a, int b) {
    Fixture f;
    std::string states;
    auto chain = [&](char name, int length, uint32_t base) {
      for (int k = 1; k <= length; k++) {
        states += "/" + std::string(1, name) + std::to_string(k) +
                  " << /SMask << /Type /Mask /S /Luminosity /G " + std::to_string(base + k) +
                  " 0 R >> >> ";
        const std::string content =
            k < length
                ? "/" + std::string(1, name) + std::to_string(k + 1) + " gs 1 g 0 0 100 100 re f"
                : "0 g 0 0 100 100 re f";
        f.stream(base + k,
                 " /Type /XObject /Subtype /Form /BBox [0 0 100 100] /Group << /S /Transparency "
                 "/CS /DeviceRGB >> /Resources 9 0 R",
                 content);
      }
    };
    chain('A', a, 100);
    chain('B', b, 200);
    f.resources = "<< /ExtGState << " + states + ">> >>";
    return f;
  };
  const std::string left = "q /A1 gs 1 0 0 rg 0 0 50 100 re f Q";
  const std::string right = " q /B1 gs 1 0 0 rg 50 0 50 100 re f Q";
  struct Case {
    const char* what;
    int a, b;
    Px left, right;
    bool incomplete;
  };
  const Case cases[] = {
      {"eight deep are drawn", 8, 0, kWhite, kWhite, false},
      {"the ninth is cut", 9, 0, kRed, kWhite, true},
      {"a second chain after the first", 8, 8, kWhite, kWhite, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rendered r = render(fixture(c.a, c.b), left + (c.b ? right : ""));
    ASSERT_FALSE(r.error) << *r.error;
    EXPECT_EQ(page_px(r, 25, 50), c.left);
    EXPECT_EQ(page_px(r, 75, 50), c.right);
    EXPECT_EQ(r.warnings.count(2), c.incomplete ? 1u : 0u);
  }
}

}  // namespace
}  // namespace folaria::render

namespace folaria::render {
namespace {

std::string read_font(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  std::string out;
  if (!f) return out;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

// The page's pixels and warnings, rendered with `decode_budget` for its decoders.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> pixels_and_warnings(const std::string& bytes,
                                                                          uint64_t decode_budget) {
  auto doc = open(bytes);
  auto [w, h] = pdf_render_page_size(doc.pages.at(0), {});
  std::vector<uint8_t> px(size_t(w) * h * 4, 0);
  interpret::InterpreterSettings settings;
  settings.decode_budget = decode_budget;
  auto list = std::make_shared<std::vector<uint8_t>>();
  settings.warning_sink =
      std::make_shared<const interpret::WarningSinkFn>([list](uint8_t c) { list->push_back(c); });
  RenderCache cache = pdf_render_cache_new();
  auto error = pdf_render_page(doc.pages.at(0), cache, settings, {}, px.data(), px.size()).error;
  EXPECT_FALSE(error) << *error;
  return {std::move(px), *list};
}

TEST(PageEntry, APageDrawsTheSameOnAFreshThreadAndAfterOtherDocuments) {
  const std::string ttf = read_font("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  ASSERT_GT(ttf.size(), 10000u);
  // What the page draws depends on every budget and flag a page starts with: an embedded
  // program (the font decode budget), a mesh (the shading budget), a form (the content budget
  // and the forms being drawn) and colours that need no substitute (no warning 3).
  Fixture page;
  page.resources = "<< /Font << /F1 10 0 R >> /Shading << /M 13 0 R >> /XObject << /X 14 0 R >> >>";
  auto font = [&](Fixture& f) {
    f.object(
        10,
        "<< /Type /Font /Subtype /TrueType /BaseFont /ABCDEF+DejaVuSans /FirstChar 65 "
        "/LastChar 90 /Widths [" +
            [] {
              std::string w;
              for (int i = 0; i < 26; ++i) w += " 700";
              return w;
            }() +
            "] /FontDescriptor 11 0 R >>");
    f.object(11,
             "<< /Type /FontDescriptor /FontName /ABCDEF+DejaVuSans /Flags 32 /FontBBox [0 0 "
             "1000 1000] /ItalicAngle 0 /Ascent 900 /Descent -200 /CapHeight 700 /StemV 80 "
             "/FontFile2 12 0 R >>");
    f.stream(12, " /Filter /FlateDecode /Length1 " + std::to_string(ttf.size()), zlib(ttf));
  };
  font(page);
  std::string mesh;
  for (int b : {0, 5, 5, 255, 0, 0, 0, 100, 5, 0, 255, 0, 0, 5, 100, 0, 0, 255})
    mesh.push_back(static_cast<char>(b));
  page.stream(13,
              " /ShadingType 4 /BitsPerFlag 8 /Decode [0 100 0 100 0 1 0 1 0 1] "
              "/BitsPerCoordinate 8 /BitsPerComponent 8 /ColorSpace /DeviceRGB",
              mesh);
  page.stream(14, " /Subtype /Form /BBox [0 0 100 100]", "0 0 1 rg 60 60 30 30 re f");
  const std::string target =
      page.bytes("q 0 0 50 50 re W n /M sh Q /X Do 0.2 0.6 0.1 rg BT /F1 40 Tf 5 55 Td (AW) Tj ET");

  // Documents that leave something behind if a thread kept it: one that spends its font decode
  // budget, one that draws with a substitute colour, one cut short, one whose forms nest past
  // the limit.
  Fixture spent_fonts = page;
  Fixture fallback;
  Fixture deep;
  deep.resources = "<< /XObject << /X 10 0 R >> >>";
  deep.stream(10, " /Subtype /Form /BBox [0 0 100 100] /Resources << /XObject << /X 10 0 R >> >>",
              "0 0 1 rg 10 10 5 5 re f /X Do");
  const std::string cut_content = zlib(std::string(4000, ' ') + "1 0 0 rg 0 0 50 50 re f");
  Fixture cut;
  cut.content_dict = " /Filter /FlateDecode";
  struct Before {
    std::string bytes;
    uint64_t decode_budget;
  };
  const Before before[] = {
      {spent_fonts.bytes("BT /F1 40 Tf 5 55 Td (AW) Tj ET"), 64},
      {fallback.bytes("/Nope cs 1 sc 0 0 50 50 re f /Nope CS 1 SC 0 0 90 90 re S"), 1u << 30},
      {cut.bytes(cut_content.substr(0, cut_content.size() / 2)), 1u << 30},
      {deep.bytes("/X Do"), 1u << 30},
  };

  std::pair<std::vector<uint8_t>, std::vector<uint8_t>> alone;
  std::thread([&] { alone = pixels_and_warnings(target, 1u << 30); }).join();
  ASSERT_TRUE(alone.second.empty()) << int(alone.second.front());
  // The glyphs, the mesh and the form all drew.
  ASSERT_GT(std::count_if(alone.first.begin(), alone.first.end(), [](uint8_t v) { return v < 60; }),
            200);
  for (const Before& b : before) {
    SCOPED_TRACE(b.bytes.substr(b.bytes.size() > 600 ? b.bytes.size() - 600 : 0));
    std::thread([&] {
      pixels_and_warnings(b.bytes, b.decode_budget);
      const auto after = pixels_and_warnings(target, 1u << 30);
      EXPECT_EQ(after.second, alone.second);
      EXPECT_TRUE(after.first == alone.first);
    }).join();
  }
  // And all of them on one thread, each followed by the page.
  std::thread([&] {
    for (const Before& b : before) {
      pixels_and_warnings(b.bytes, b.decode_budget);
      const auto after = pixels_and_warnings(target, 1u << 30);
      EXPECT_EQ(after.second, alone.second);
      EXPECT_TRUE(after.first == alone.first);
    }
  }).join();
}

}  // namespace
}  // namespace folaria::render
