/*
 * Checks shadings in two stages: reading them from PDF objects into a Shading, then turning a
 * ShadingPattern into the form the renderer paints from. The reading tests write numbered objects
 * into a small document, open it and pass one object to the reader, so malformed entries go
 * through real parsing. Most encoding tests build the shading kind by hand, which lets them choose
 * exact coordinates and matrices. A PageState carries the decode and shading budgets and the
 * incomplete flag through both stages, so tests that measure cost set these before each call. The
 * last test fills meshes by two independent routes and compares them byte by byte.
 */
#include "pdf/interpret/shading.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "pdf/interpret/context.h"
#include "pdf/render/render_control.h"
#include "pdf/render/shading_encode.h"
#include "testing/interpret/colour_space_test_doc.h"

namespace folaria::render {

using namespace folaria::interpret;
namespace {

using testing::ColourDoc;

// Kind indices of ShadingKind.
enum Kind : size_t { kFunctionBased, kRadialAxial, kTriangles, kCoons, kTensor, kDummy };

// With exponent 1 the function is a straight blend from C0 to C1: an input of 0.5 gives (0.5,
// 0.25, 0.125). Its three outputs match the components of DeviceRGB, the space most cases name.
constexpr const char* kLinearRgb =
    "<< /FunctionType 2 /Domain [0 1] /C0 [0 0 0] /C1 [1 0.5 0.25] /N 1 >>";

// Reads object num of the document as the shading it holds (a dictionary, or a stream), on the
// given page or else on a fresh one.
std::optional<Shading> read_shading(const ColourDoc& d, uint32_t num, bool with_defaults = false,
                                    PageState* on = nullptr) {
  // Declared outside the choice below so that it lives for the whole read. A caller that wants to
  // see what the read charged or flagged has to pass its own page, since this one is dropped on
  // return.
  PageState fresh;
  PageState& page = on ? *on : fresh;
  syntax::PdfObject o = d.obj(num);
  // The cache and the defaults end with this function while callers go on using the shading's
  // colour space, so the result has to keep alive whatever it needs from them.
  InterpretCache cache;
  cache.color_spaces = std::make_shared<ColorSpaceCache>();
  DefaultColorSpaces defaults;
  // The defaults use the same colour space cache as the read itself.
  defaults.cache = cache.color_spaces;
  // Without the page's resources a DefaultRGB or DefaultGray entry cannot be found, so device
  // spaces stay as they are.
  if (with_defaults) defaults.resources = d.page().resources;
  // A plain dictionary is read with a null stream. That is enough for types 1 to 3, while a mesh
  // type fails because it has no vertex data.
  if (auto* dict = std::get_if<syntax::DictRef>(&o))
    return shading_from_dict(page, **dict, nullptr, cache, defaults);
  // For a stream both the dictionary and the stream are handed over: the first holds the entries,
  // the second the mesh data.
  if (auto* s = std::get_if<syntax::PdfStream>(&o))
    return shading_from_dict(page, *s->dict, s, cache, defaults);
  return std::nullopt;
}

// An empty kind means the read must fail, which differs from kDummy, a valid shading that has
// collapsed. An axis of length 0.003 collapses and one of 0.004 does not. A radial shading
// collapses when centres and radii both coincide, so radii 0 and 5 round one centre still make a
// gradient. A wrong number of Coords fails the read and gives no dummy.
TEST(ShadingDict, KindsAndFailures) {
  struct Case {
    std::string body;
    std::optional<size_t> kind;
  } cases[] = {
      {"/ShadingType 0 /ColorSpace /DeviceRGB /Function 20 0 R", std::nullopt},
      {"/ShadingType 8 /ColorSpace /DeviceRGB /Function 20 0 R", std::nullopt},
      {"/ShadingType 1 /Function 20 0 R", std::nullopt},  // no ColorSpace
      {"/ShadingType 1 /ColorSpace /Nonsense /Function 20 0 R", std::nullopt},
      {"/ShadingType 1 /ColorSpace /DeviceRGB", std::nullopt},  // no Function
      {"/ShadingType 1 /ColorSpace /DeviceRGB /Function 20 0 R", kFunctionBased},
      {"/ShadingType 2 /ColorSpace /DeviceRGB /Function 20 0 R /Coords [0 0 0.003 0]", kDummy},
      {"/ShadingType 2 /ColorSpace /DeviceRGB /Function 20 0 R /Coords [0 0 0.004 0]",
       kRadialAxial},
      {"/ShadingType 2 /ColorSpace /DeviceRGB /Function 20 0 R /Coords [0 0 1 0 5]", std::nullopt},
      {"/ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 1 0]", std::nullopt},
      {"/ShadingType 3 /ColorSpace /DeviceRGB /Function 20 0 R /Coords [10 10 5 10 10 5]", kDummy},
      {"/ShadingType 3 /ColorSpace /DeviceRGB /Function 20 0 R /Coords [10 10 0 10 10 5]",
       kRadialAxial},
      {"/ShadingType 3 /ColorSpace /DeviceRGB /Function 20 0 R /Coords [10 10 0 10 10]",
       std::nullopt},
      // A mesh type without its stream.
      {"/ShadingType 4 /ColorSpace /DeviceRGB /BitsPerCoordinate 8 /BitsPerComponent 8 "
       "/BitsPerFlag 8 /Decode [0 1 0 1 0 1 0 1 0 1]",
       std::nullopt},
  };
  // Each case has a document of its own, so object 10 can be defined anew. Object 20 is there even
  // for the cases that leave out Function; they must fail because the entry is absent.
  for (const Case& k : cases) {
    ColourDoc d;
    d.object(10, "<< " + k.body + " >>");
    d.object(20, kLinearRgb);
    d.open();
    auto s = read_shading(d, 10);
    // A fatal check: past it both optionals are either full or empty, so k.kind can be
    // dereferenced whenever s holds a value.
    ASSERT_EQ(s.has_value(), k.kind.has_value()) << k.body;
    if (s) {
      EXPECT_EQ(s->kind->index(), *k.kind) << k.body;
    }
  }
}

// An optional array of the wrong length counts as absent as a whole; its leading numbers are not
// used and the shading is still read.
TEST(ShadingDict, DefaultsOfDomainMatrixAndExtend) {
  ColourDoc d;
  // Extend has one entry and Domain three, so both fall back: the true in Extend must not reach
  // the start side.
  d.object(10,
           "<< /ShadingType 2 /ColorSpace /DeviceRGB /Function 20 0 R /Coords [0 0 1 0] "
           "/Extend [true] /Domain [0 1 2] >>");
  // Here Extend is too long, and again its first true must be ignored.
  d.object(11,
           "<< /ShadingType 2 /ColorSpace /DeviceRGB /Function 20 0 R /Coords [0 0 1 0] "
           "/Extend [true false true] >>");
  // Well-formed arrays are kept as written, including a Domain that runs downwards from 2 to -1.
  d.object(12,
           "<< /ShadingType 3 /ColorSpace /DeviceRGB /Function 20 0 R "
           "/Coords [1 2 3 4 5 6] /Extend [false true] /Domain [2 -1] >>");
  d.object(13,
           "<< /ShadingType 1 /ColorSpace /DeviceRGB /Function 20 0 R "
           "/Domain [0 2 0 3] /Matrix [1 0 0 1 0] >>");
  d.object(20, kLinearRgb);
  d.open();
  for (uint32_t n : {10u, 11u}) {
    auto s = read_shading(d, n);
    ASSERT_TRUE(s);
    const auto& g = std::get<ShadingRadialAxial>(*s->kind);
    EXPECT_EQ(g.extend, (std::array<bool, 2>{false, false})) << n;
    EXPECT_EQ(g.domain, (std::array<float, 2>{0, 1})) << n;
    EXPECT_TRUE(g.axial);
    // The four axial numbers fill the front of the six-element array and the rest is zero. In the
    // radial layout the third number is a radius, so code that reads coords must look at axial
    // first.
    EXPECT_EQ(g.coords, (std::array<float, 6>{0, 0, 1, 0, 0, 0}));
  }
  auto r = read_shading(d, 12);
  ASSERT_TRUE(r);
  const auto& g = std::get<ShadingRadialAxial>(*r->kind);
  EXPECT_FALSE(g.axial);
  EXPECT_EQ(g.extend, (std::array<bool, 2>{false, true}));
  // The two ends are not sorted: swapping them would reverse the direction of the gradient.
  EXPECT_EQ(g.domain, (std::array<float, 2>{2, -1}));
  EXPECT_EQ(g.coords, (std::array<float, 6>{1, 2, 3, 4, 5, 6}));
  auto f = read_shading(d, 13);
  ASSERT_TRUE(f);
  const auto& fb = std::get<ShadingFunctionBased>(*f->kind);
  // The order is x0, x1, y0, y1 as in the PDF array, not the x0, y0, x1, y1 of a Rect.
  EXPECT_EQ(fb.domain, (std::array<float, 4>{0, 2, 0, 3}));
  EXPECT_EQ(fb.matrix, Affine::identity());  // five numbers are no matrix
}

// Neither entry can make the read fail; a bad one is dropped or shortened. Background is taken up
// to the first element that is not a number, so [1 /X 0] gives {1} and the last 0 is lost too. An
// empty array gives a background that is present but has no components, which is not the same as
// none. A BBox needs four numbers, in either corner order.
TEST(ShadingDict, BackgroundAndBBox) {
  struct Case {
    std::string extra;
    std::optional<std::vector<float>> background;
    bool bbox;
  } cases[] = {
      {"/Background [1 /X 0]", std::vector<float>{1}, false},
      {"/Background /DeviceRGB", std::nullopt, false},
      {"/Background []", std::vector<float>{}, false},
      {"/Background [0.5 0.25 1]", std::vector<float>{0.5f, 0.25f, 1}, false},
      {"/BBox [100 100 0 0]", std::nullopt, true},
      {"/BBox [1 2 3]", std::nullopt, false},
  };
  for (const Case& k : cases) {
    ColourDoc d;
    d.object(10, "<< /ShadingType 2 /ColorSpace /DeviceRGB /Function 20 0 R /Coords [0 0 1 0] " +
                     k.extra + " >>");
    d.object(20, kLinearRgb);
    d.open();
    auto s = read_shading(d, 10);
    ASSERT_TRUE(s) << k.extra;
    // Presence is compared before the contents, so that {} and no background at all stay distinct
    // results.
    ASSERT_EQ(s->background.has_value(), k.background.has_value()) << k.extra;
    if (s->background) {
      EXPECT_EQ(std::vector<float>(s->background->begin(), s->background->end()), *k.background)
          << k.extra;
    }
    ASSERT_EQ(s->bbox.has_value(), k.bbox) << k.extra;
    if (k.bbox) {
      // Normalised: from (0, 0) through (100, 0), (100, 100), (0, 100), closed.
      const std::vector<std::pair<PathVerb, Vec2>> want = {{PathVerb::MoveTo, {0, 0}},
                                                           {PathVerb::LineTo, {100, 0}},
                                                           {PathVerb::LineTo, {100, 100}},
                                                           {PathVerb::LineTo, {0, 100}},
                                                           {PathVerb::Close, {}}};
      ASSERT_EQ(s->bbox->size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ((*s->bbox)[i].verb, want[i].first) << i;
        // Close carries no point of its own, so only its verb is compared.
        if (want[i].first != PathVerb::Close) {
          EXPECT_EQ((*s->bbox)[i].p[0], want[i].second) << i;
        }
      }
    }
  }
}

// A device space named by a shading is replaced by the page's default for it when the resources
// have one. Object 10 is read with and without the resources to show that the replacement comes
// from them, and object 11 names its space inside an array.
TEST(ShadingDict, DeviceSpacesTakeThePageDefaults) {
  ColourDoc d;
  d.object(10, "<< /ShadingType 2 /ColorSpace /DeviceRGB /Function 20 0 R /Coords [0 0 1 0] >>");
  d.object(11, "<< /ShadingType 2 /ColorSpace [/DeviceGray] /Function 21 0 R /Coords [0 0 1 0] >>");
  d.object(20, kLinearRgb);
  d.object(21, "<< /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >>");
  // CalRGB is used as the replacement because its kind differs from DeviceRGB, which makes the
  // substitution visible through kind().
  d.object(30, "<< /ColorSpace << /DefaultRGB [/CalRGB << /WhitePoint [0.9505 1 1.089] >>] >> >>");
  d.open(" /Resources 30 0 R");
  auto with = read_shading(d, 10, true);
  ASSERT_TRUE(with);
  EXPECT_EQ(with->color_space->kind(), ColorSpaceKind::CalRGB);
  auto without = read_shading(d, 10, false);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->color_space->kind(), ColorSpaceKind::DeviceRGB);
  // No DefaultGray: the device space itself.
  auto gray = read_shading(d, 11, true);
  ASSERT_TRUE(gray);
  EXPECT_EQ(gray->color_space->kind(), ColorSpaceKind::DeviceGray);
}

// Three free-form vertices of 8-bit flag, coordinates and components (RGB).
std::string free_form_data() {
  // Each vertex takes six bytes, so the result is 18 bytes long; the second vertex is 00 C8 00 10
  // 20 30. All flags are 0, so the three vertices form one new triangle.
  std::string s;
  for (auto [x, y] : {std::pair{0, 0}, {200, 0}, {0, 200}}) {
    s += '\0';
    s += static_cast<char>(x);
    s += static_cast<char>(y);
    // The length is passed explicitly, as it would have to be for bytes that include a zero.
    s += std::string("\x10\x20\x30", 3);
  }
  return s;
}

// An empty triangles count means the read must fail. With a Function each vertex carries one
// parametric value instead of three colours: its record shrinks to 4 bytes and Decode to 6
// numbers, so 12 bytes make one triangle. A lattice has no flags, so 20 bytes are four 5-byte
// vertices; with two per row they bound one cell, which is split into two triangles.
TEST(ShadingDict, MeshStreams) {
  const std::string mesh =
      " /ShadingType 4 /ColorSpace /DeviceRGB /BitsPerCoordinate 8 /BitsPerComponent 8 "
      "/BitsPerFlag 8";
  struct Case {
    std::string extra;
    std::string data;
    std::optional<size_t> triangles;
    bool function = false;
  } cases[] = {
      {mesh + " /Decode [0 255 0 255 0 1 0 1 0 1]", free_form_data(), 1},
      {mesh + " /Decode [0 255 0 255 0 1] /Function 20 0 R",
       std::string("\0\0\0\x10\0\xC8\0\x20\0\0\xC8\x30", 12), 1, true},
      {mesh, free_form_data(), std::nullopt},                       // no Decode
      {mesh + " /Decode [0 1 0]", free_form_data(), std::nullopt},  // too few numbers
      {" /ShadingType 4 /ColorSpace /DeviceRGB /BitsPerCoordinate 8 /BitsPerComponent 8 "
       "/Decode [0 255 0 255 0 1 0 1 0 1]",
       free_form_data(), std::nullopt},  // no BitsPerFlag
      {mesh + " /Decode [0 255 0 255 0 1 0 1 0 1] /Filter /ASCIIHexDecode", "zz", std::nullopt},
      {mesh + " /Decode [0 255 0 255 0 1 0 1 0 1] /Filter /ASCIIHexDecode",
       "00 00 00 10 20 30 00 C8 00 10 20 30 00 00 C8 10 20 30>", 1},
      // Lattice without VerticesPerRow, then with it.
      {" /ShadingType 5 /ColorSpace /DeviceRGB /BitsPerCoordinate 8 /BitsPerComponent 8 "
       "/Decode [0 255 0 255 0 1 0 1 0 1]",
       std::string(20, '\0'), std::nullopt},
      {" /ShadingType 5 /ColorSpace /DeviceRGB /BitsPerCoordinate 8 /BitsPerComponent 8 "
       "/Decode [0 255 0 255 0 1 0 1 0 1] /VerticesPerRow 2",
       std::string(20, '\0'), 2},
  };
  for (const Case& k : cases) {
    ColourDoc d;
    d.stream(10, k.extra, k.data);
    d.object(20, "<< /FunctionType 2 /Domain [0 1] /C0 [0 0 0] /C1 [1 1 1] /N 1 >>");
    d.open();
    auto s = read_shading(d, 10);
    ASSERT_EQ(s.has_value(), k.triangles.has_value()) << k.extra;
    // A read that failed as expected has no mesh to look at.
    if (!s) continue;
    const auto& m = std::get<ShadingTriangleMesh>(*s->kind);
    EXPECT_EQ(m.triangles.size(), *k.triangles) << k.extra;
    EXPECT_EQ(m.function.has_value(), k.function) << k.extra;
  }
  // A type 2 shading given as a stream is read from its dictionary alone.
  ColourDoc d;
  // The one byte of data is no valid content for anything; the read must succeed without needing
  // it.
  d.stream(10, " /ShadingType 2 /ColorSpace /DeviceRGB /Function 20 0 R /Coords [0 0 1 0]", "x");
  d.object(20, kLinearRgb);
  d.open();
  auto s = read_shading(d, 10);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kind->index(), kRadialAxial);
}

// The budget is charged by decoded bytes, not by the longer hexadecimal text: four vertices of 6
// bytes cost 24. The fourth vertex has flag 1 and so reuses an edge of the first triangle, which
// makes two triangles out of four vertices.
TEST(ShadingDict, MeshStreamDrawsFromTheDecodeBudget) {
  ColourDoc d;
  d.stream(10,
           " /ShadingType 4 /ColorSpace /DeviceRGB /BitsPerCoordinate 8 /BitsPerComponent 8 "
           "/BitsPerFlag 8 /Decode [0 255 0 255 0 1 0 1 0 1] /Filter /ASCIIHexDecode",
           "00 00 00 10 20 30 00 C8 00 10 20 30 00 00 C8 10 20 30 01 C8 C8 10 20 30>");
  d.open();
  PageState page;
  // Far more than the 24 bytes needed, so this first read must leave the page complete.
  page.decode.budget = 1000;
  auto s = read_shading(d, 10, false, &page);
  ASSERT_TRUE(s);
  EXPECT_EQ(std::get<ShadingTriangleMesh>(*s->kind).triangles.size(), 2u);
  EXPECT_EQ(page.decode.budget, 1000u - 24u);
  EXPECT_FALSE(page.incomplete);
  // A budget that cuts the data keeps what was decoded and says the page is incomplete.
  page.decode.budget = 18;
  // 18 bytes hold exactly the first three vertices, so one triangle survives and the fourth vertex
  // is lost. The read still succeeds; the page's flag is what tells that something is missing.
  auto cut = read_shading(d, 10, false, &page);
  ASSERT_TRUE(cut);
  EXPECT_EQ(std::get<ShadingTriangleMesh>(*cut->kind).triangles.size(), 1u);
  EXPECT_EQ(page.decode.budget, 0u);
  EXPECT_TRUE(page.incomplete);
}

// ---- encoding ----

ShadingPattern pattern_of(ShadingKind kind, Affine matrix = {},
                          std::optional<Components> background = std::nullopt) {
  // The shading is filled in while it is still mutable and handed to the pattern afterwards.
  auto s = std::make_shared<Shading>();
  s->kind = std::make_shared<const ShadingKind>(std::move(kind));
  s->color_space = color_space_device_rgb();
  s->background = std::move(background);
  ShadingPattern p;
  p.shading = std::move(s);
  p.matrix = matrix;
  // Any value but 1 would show that opacity is carried over. It also means that
  // shading_mesh_bytes_box refuses patterns made here, so the byte-filling test builds its own.
  p.opacity = 0.5f;
  return p;
}

// Compares mapped points rather than matrix entries, with a small tolerance, because inverting a
// slanted axis rounds.
void expect_maps(const Affine& m, Vec2 from, Vec2 to) {
  const Vec2 got = affine_apply(m, from);
  EXPECT_NEAR(got.x, to.x, 1e-12) << from.x << "," << from.y;
  EXPECT_NEAR(got.y, to.y, 1e-12) << from.x << "," << from.y;
}

// The inverse must undo the pattern matrix and the kind's own placement together, ending in the
// own space described for each encoded kind.
TEST(ShadingEncode, InverseTransformsOfTheGeometricKinds) {
  PageState page;
  ShadingFunctionBased fb;
  // x goes to 2x + 10, so the inverse is 0.5x - 5. Halves and small integers are exact in binary,
  // which is why this matrix can be compared with equality.
  fb.matrix = Affine{2, 0, 0, 2, 10, 10};
  fb.domain = {0, 2, 1, 3};
  auto f = shading_encode(page, pattern_of(fb), std::nullopt);
  ASSERT_TRUE(std::holds_alternative<EncodedFunctionBased>(f.kind));
  EXPECT_EQ(f.inverse_transform, (Affine{0.5, 0, 0, 0.5, -5, -5}));
  // The array {0, 2, 1, 3} holds the x range and then the y range; as a Rect it becomes corner (0,
  // 1) and corner (2, 3).
  EXPECT_EQ(std::get<EncodedFunctionBased>(f.kind).domain, (Rect{0, 1, 2, 3}));

  ShadingRadialAxial ax;
  ax.coords = {100, 0, 300, 0, 0, 0};
  auto a = shading_encode(page, pattern_of(ax), std::nullopt);
  ASSERT_TRUE(std::holds_alternative<EncodedGradient>(a.kind));
  EXPECT_FALSE(std::get<EncodedGradient>(a.kind).radial);
  expect_maps(a.inverse_transform, {100, 0}, {0, 0});
  expect_maps(a.inverse_transform, {300, 0}, {1, 0});
  // Both directions are divided by the axis length of 200: 100 along it gives 0.5 and 50 across it
  // gives 0.25.
  expect_maps(a.inverse_transform, {200, 50}, {0.5, 0.25});
  // A slanted axis under a scaling pattern matrix: its end still maps to (1, 0).
  ShadingRadialAxial slant;
  slant.coords = {10, 20, 40, 60, 0, 0};
  auto s = shading_encode(page, pattern_of(slant, Affine{2, 0, 0, 3, 5, 7}), std::nullopt);
  // The pattern matrix sends the start (10, 20) to (2 * 10 + 5, 3 * 20 + 7) = (25, 67), and the
  // end (40, 60) to (85, 187).
  expect_maps(s.inverse_transform, {25, 67}, {0, 0});
  expect_maps(s.inverse_transform, {85, 187}, {1, 0});

  ShadingRadialAxial rad;
  rad.axial = false;
  // Radial order is x, y, radius for each circle, so the centres are (50, 60) and (80, 100), and
  // their difference gives dx = 30 and dy = 40.
  rad.coords = {50, 60, 5, 80, 100, 30};
  rad.extend = {true, false};
  rad.domain = {1, 2};
  auto r = shading_encode(page, pattern_of(rad), std::nullopt);
  const auto& g = std::get<EncodedGradient>(r.kind);
  EXPECT_TRUE(g.radial);
  // The radial own space is only shifted, not scaled, so the radii 5 and 30 pass through
  // unchanged.
  EXPECT_EQ(r.inverse_transform, (Affine{1, 0, 0, 1, -50, -60}));
  EXPECT_EQ(g.dx, 30);
  EXPECT_EQ(g.dy, 40);
  EXPECT_EQ(g.r0, 5);
  EXPECT_EQ(g.r1, 30);
  EXPECT_TRUE(g.extend_start);
  EXPECT_FALSE(g.extend_end);
  EXPECT_EQ(g.t0, 1);
  EXPECT_EQ(g.t1, 2);
  EXPECT_EQ(r.opacity, 0.5f);
}

TEST(ShadingEncode, SingularMatricesPaintNothingAndMakeNoNaN) {
  PageState page;
  ShadingFunctionBased fb;
  // The determinant is 1 * 4 - 2 * 2 = 0: the second column is a multiple of the first, so the
  // plane falls onto a line.
  fb.matrix = Affine{1, 2, 2, 4, 0, 0};
  ShadingRadialAxial ax;
  ax.coords = {0, 0, 10, 0, 0, 0};
  // Drops y altogether, so an axial shading that is sound by itself loses its inverse through the
  // pattern matrix.
  const Affine flat{1, 0, 0, 0, 0, 0};
  for (const ShadingPattern& p :
       {pattern_of(fb), pattern_of(ax, flat), pattern_of(fb, Affine{1e300, 0, 0, 1e300, 0, 0})}) {
    auto e = shading_encode(page, p, std::nullopt);
    EXPECT_TRUE(std::holds_alternative<EncodedDummy>(e.kind));
    // Identity is the value a dummy must carry, so that no infinity or NaN from a failed inversion
    // reaches code that maps points with it.
    EXPECT_EQ(e.inverse_transform, Affine::identity());
  }
  // A mesh squeezed onto a line writes nothing.
  ShadingTriangleMesh m;
  MeshTriangle t;
  t.v = {ShadingVertex{{0, 0}, {1, 0, 0}}, ShadingVertex{{50, 0}, {0, 1, 0}},
         ShadingVertex{{0, 50}, {0, 0, 1}}};
  m.triangles.push_back(t);
  // This matrix sends (x, y) to (x + y, x + y), so the vertices land on (0, 0), (50, 50) and (50,
  // 50) and the triangle has no area.
  auto e = shading_encode(page, pattern_of(m, Affine{1, 1, 1, 1, 0, 0}), Rect{0, 0, 100, 100});
  EXPECT_EQ(std::get<EncodedMesh>(e.kind).pixels->size(), 0u);
  // An empty rectangle, not a missing one: for a mesh without a Background, missing bounds would
  // not say that nothing was reached.
  EXPECT_EQ(e.bounds, (Rect{0, 0, 0, 0}));
}

ShadingTriangleMesh box_mesh(double x0, double y0, double x1, double y1) {
  ShadingTriangleMesh m;
  // Every vertex has the same components, so the colour is constant and tests can look at coverage
  // alone.
  const Components c{0.25f, 0.5f, 0.75f};
  MeshTriangle a, b;
  // The two triangles meet along the diagonal from (x1, y0) to (x0, y1) and together cover the
  // whole box.
  a.v = {ShadingVertex{{x0, y0}, c}, ShadingVertex{{x1, y0}, c}, ShadingVertex{{x0, y1}, c}};
  b.v = {ShadingVertex{{x1, y1}, c}, ShadingVertex{{x1, y0}, c}, ShadingVertex{{x0, y1}, c}};
  m.triangles = {a, b};
  return m;
}

// Bounds are whole pixels with exclusive ends: a mesh reaching x = 10.9 touches pixel 10, so x1 is
// 11, and y = 12.9 likewise gives 13. With a Background the pixels outside the mesh are painted
// too, so there are no bounds to give.
TEST(ShadingEncode, MeshBoundsAndBackground) {
  PageState page;
  struct Case {
    const char* what;
    ShadingTriangleMesh mesh;
    std::optional<Components> background;
    std::optional<Rect> bounds;
  } cases[] = {
      {"dirty (3, 4)-(10, 12)", box_mesh(3, 4, 10.9, 12.9), std::nullopt, Rect{3, 4, 11, 13}},
      {"outside the rectangle", box_mesh(300, 300, 400, 400), std::nullopt, Rect{0, 0, 0, 0}},
      {"with a Background", box_mesh(3, 4, 10.9, 12.9), Components{0, 0, 1}, std::nullopt},
  };
  for (Case& k : cases) {
    auto e = shading_encode(page, pattern_of(k.mesh, {}, k.background), Rect{0, 0, 100, 100});
    EXPECT_EQ(e.bounds, k.bounds) << k.what;
    ASSERT_TRUE(std::holds_alternative<EncodedMesh>(e.kind)) << k.what;
    // A mesh's map is already indexed by device pixel, so nothing is left to transform.
    EXPECT_EQ(e.inverse_transform, Affine::identity());
    if (k.background) {
      EXPECT_EQ(e.background, (Rgba{0, 0, 1, 1})) << k.what;
    } else {
      // Alpha 0 marks the lack of a Background; black with alpha 1 would be a real one.
      EXPECT_EQ(e.background, (Rgba{0, 0, 0, 0})) << k.what;
    }
  }
}

// A collapsed shading still paints its Background, so everything that affects that colour has to
// survive. The pattern matrix, although invertible here, is left out because there is no geometry
// to map.
TEST(ShadingEncode, DummyKeepsBackgroundOpacityAndTransfer) {
  PageState page;
  ShadingPattern p = pattern_of(ShadingDummy{}, Affine{3, 0, 0, 3, 1, 1}, Components{1, 0, 0});
  TransferFunctions tf;
  p.transfer = tf;
  auto e = shading_encode(page, p, Rect{0, 0, 10, 10});
  EXPECT_TRUE(std::holds_alternative<EncodedDummy>(e.kind));
  EXPECT_EQ(e.inverse_transform, Affine::identity());
  EXPECT_FALSE(e.bounds);
  EXPECT_EQ(e.background, (Rgba{1, 0, 0, 1}));
  // Opacity stays a separate field and is not multiplied into the background, whose alpha remains
  // 1.
  EXPECT_EQ(e.opacity, 0.5f);
  EXPECT_TRUE(e.transfer.has_value());
  EXPECT_EQ(e.color_space->kind(), ColorSpaceKind::DeviceRGB);
}

// Streams of every mesh type over a 64 x 64 square (8-bit coordinates and grey components).
std::string mesh_stream_data(int type) {
  // Appends each integer as one raw byte, zeros included.
  auto b = [](std::initializer_list<int> v) {
    std::string s;
    for (int x : v) s += static_cast<char>(x);
    return s;
  };
  switch (type) {
    case 4:
      // Records are flag, x, y, grey. The last vertex has flag 1 and joins an edge of the first
      // triangle, which completes the square.
      return b({0, 0, 0, 10}) + b({0, 64, 0, 20}) + b({0, 0, 64, 30}) + b({1, 64, 64, 40});
    case 5:
      // The lattice records have no flag; the dictionary's VerticesPerRow of 2 turns these four
      // vertices into two rows.
      return b({0, 0, 10}) + b({64, 0, 20}) + b({0, 64, 30}) + b({64, 64, 40});
    case 6: {
      // One flag of 0, then twelve boundary points walked from (0, 0) by way of (0, 64), (64, 64)
      // and (64, 0). The four greys follow the corners in that order, so (64, 64) gets 30.
      std::string s = b({0});
      for (auto [x, y] : {std::pair{0, 0},
                          {0, 21},
                          {0, 43},
                          {0, 64},
                          {21, 64},
                          {43, 64},
                          {64, 64},
                          {64, 43},
                          {64, 21},
                          {64, 0},
                          {43, 0},
                          {21, 0}})
        s += b({x, y});
      return s + b({10, 20, 30, 40});
    }
    default: {
      std::string s = b({0});
      // k and l are the column and row of each point in a 4 x 4 grid, in stream order: twelve
      // round the boundary, then the inner four. The integer steps are 0, 21, 42 and 64.
      const int k[16] = {0, 0, 0, 0, 1, 2, 3, 3, 3, 3, 2, 1, 1, 1, 2, 2};
      const int l[16] = {0, 1, 2, 3, 3, 3, 3, 2, 1, 0, 0, 0, 1, 2, 2, 1};
      for (int n = 0; n < 16; ++n) s += b({k[n] * 64 / 3, l[n] * 64 / 3});
      return s + b({10, 20, 30, 40});
    }
  }
}

TEST(ShadingEncode, MeshTypesRasteriseWithinTheirBudgets) {
  PageState page;
  struct Case {
    int type;
    uint64_t cost;  // triangles charged to the shading budget
    float far;      // the component at (64, 64): a vertex's, or the corner colour of p33
  } cases[] = {{4, 2, 40}, {5, 2, 40}, {6, 722, 30}, {7, 722, 30}};
  // The same shading is encoded twice, first with the full budget and then with one triangle fewer
  // than it costs.
  for (const Case& k : cases) {
    ColourDoc d;
    d.stream(10,
             " /ShadingType " + std::to_string(k.type) +
                 " /ColorSpace /DeviceGray /BitsPerCoordinate 8 /BitsPerComponent 8"
                 " /BitsPerFlag 8 /VerticesPerRow 2 /Decode [0 255 0 255 0 255]",
             mesh_stream_data(k.type));
    d.open();
    auto s = read_shading(d, 10);
    ASSERT_TRUE(s) << k.type;
    ShadingPattern p;
    p.shading = std::make_shared<const Shading>(*s);
    for (uint64_t budget : {kShadingBudget, k.cost - 1}) {
      // The page is shared by all cases, so budget and flag are set again each time; otherwise one
      // case's spending would change the next.
      page.shading_budget = budget;
      page.incomplete = false;
      auto e = shading_encode(page, p, Rect{0, 0, 64, 64});
      const auto& map = *std::get<EncodedMesh>(e.kind).pixels;
      if (budget == kShadingBudget) {
        EXPECT_EQ(page.shading_budget, kShadingBudget - k.cost) << k.type;
        EXPECT_FALSE(page.incomplete) << k.type;
        // Every pixel of the square is present, so no gap is left between neighbouring triangles.
        EXPECT_EQ(map.size(), 64u * 64u) << k.type;
        // Grey 10 at the origin corner (components as decoded, 0..255).
        EXPECT_NEAR(map.find(0, 0)[0], 10, 0.5) << k.type;
        // The last pixel lies just inside the corner at (64, 64), hence the wider tolerance. The
        // expected grey is 40 for the vertex meshes but 30 for the patches, whose colours go round
        // the boundary.
        EXPECT_NEAR(map.find(63, 63)[0], k.far, 1.5) << k.type;
        EXPECT_EQ(e.bounds, (Rect{0, 0, 64, 64})) << k.type;
      } else {
        // Being short by a single triangle leaves the map empty rather than partly filled, and the
        // rest of the budget is used up.
        EXPECT_EQ(page.shading_budget, 0u) << k.type;
        EXPECT_TRUE(page.incomplete) << k.type;
        EXPECT_EQ(map.size(), 0u) << k.type;
      }
    }
  }
}

// Meshes filled straight into bytes hold, pixel for pixel, what the map's components turned into
// colours give (opaque, zero where the map has nothing), with the same bounds and budget used:
// curved and skewed patches stay inside the box found for them, which hugs them, and a mesh with a
// function, a Background or an opacity is left to the map. The large ones are filled in bands of
// rows on several threads, a triangle over the whole page among them; each case is filled with the
// vector lanes and without.
TEST(ShadingEncode, MeshBytesMatchTheMapTurnedIntoColours) {
  // One page serves every case, with its shading budget reset before each of the two ways.
  PageState page;
  auto mesh_of = [](ShadingKind kind, ColorSpaceRef space) {
    auto sh = std::make_shared<Shading>();
    sh->kind = std::make_shared<const ShadingKind>(std::move(kind));
    sh->color_space = std::move(space);
    return sh;
  };
  const Components red{1, 0, 0}, green{0, 1, 0}, blue{0, 0, 1}, white{1, 1, 1};
  // A Coons patch whose sides bulge well outside its corners, and a tensor patch whose inner
  // points pull the surface outside its boundary.
  CoonsPatch coons;
  // The corners are (10, 10), (10, 80), (80, 80) and (80, 10), while the control points between
  // them reach -20 and 110.
  coons.points = {Vec2{10, 10}, {-20, 30}, {-20, 60}, {10, 80}, {30, 110}, {60, 110},
                  {80, 80},     {110, 60}, {110, 30}, {80, 10}, {60, -20}, {30, -20}};
  coons.colors = {red, green, blue, white};
  TensorPatch tensor;
  static constexpr int kK[16] = {0, 0, 0, 0, 1, 2, 3, 3, 3, 3, 2, 1, 1, 1, 2, 2};
  static constexpr int kL[16] = {0, 1, 2, 3, 3, 3, 3, 2, 1, 0, 0, 0, 1, 2, 2, 1};
  for (int i = 0; i < 16; ++i) tensor.points[i] = {15.0 + 20 * kK[i], 15.0 + 20 * kL[i]};
  // Entries 12 and 14 are inner points that would otherwise sit at (35, 35) and (55, 55) on the
  // even grid.
  tensor.points[12] = {-30, -30};
  tensor.points[14] = {130, 120};
  tensor.colors = {red, green, blue, white};
  MeshTriangle tri;
  tri.v = {ShadingVertex{{5, 5}, {0.2f, 0.4f, 0.6f}}, ShadingVertex{{90, 20}, {0.9f, 0.1f, 0.3f}},
           ShadingVertex{{30, 95}, {0.5f, 0.5f, 0.0f}}};
  MeshTriangle tri2 = tri;
  // Moves one vertex across the edge it shares nothing with, so the two triangles lie on either
  // side of their common edge from (90, 20) to (30, 95).
  tri2.v[0].p = {95, 95};
  CoonsPatch gray_patch = coons;
  gray_patch.colors = {Components{0.1f}, Components{0.9f}, Components{0.5f}, Components{0.3f}};
  CoonsPatch shifted = coons;
  // The shifted patch overlaps the first one, so both ways must also agree on which patch ends up
  // on top.
  for (Vec2& q : shifted.points) q = {q.x + 40, q.y + 25};
  shifted.colors = {white, blue, red, green};
  MeshTriangle page_tri;
  // All three vertices lie outside the large rectangle, so the triangle is clipped while its
  // colours still have to be interpolated from the vertices beyond.
  page_tri.v = {ShadingVertex{{-40, 10}, {0.9f, 0.2f, 0.1f}},
                ShadingVertex{{1000, 60}, {0.1f, 0.8f, 0.3f}},
                ShadingVertex{{300, 1000}, {0.2f, 0.3f, 1.0f}}};
  const Rect small{0, 0, 150, 140}, large{0, 0, 957, 843};
  struct Case {
    const char* name;
    std::shared_ptr<Shading> shading;
    Affine matrix;
    Rect rect;
  } cases[] = {
      {"coons", mesh_of(ShadingCoonsMesh{{coons}, std::nullopt}, color_space_device_rgb()),
       Affine{1.3, 0.4, -0.3, 1.1, 20, 5}, small},
      {"tensor", mesh_of(ShadingTensorMesh{{tensor}, std::nullopt}, color_space_device_rgb()),
       Affine{0.9, 0, 0, -1.2, 10, 150}, small},
      {"triangles",
       mesh_of(ShadingTriangleMesh{{tri, tri2}, std::nullopt}, color_space_device_rgb()),
       Affine{1.1, 0.2, 0.1, 1.0, 3.5, 2.25}, small},
      {"gray", mesh_of(ShadingCoonsMesh{{gray_patch}, std::nullopt}, color_space_device_gray()),
       Affine{1, 0, 0, 1, 30, 30}, small},
      {"large coons",
       mesh_of(ShadingCoonsMesh{{coons, shifted}, std::nullopt}, color_space_device_rgb()),
       Affine{7.7, 2.1, -1.9, 6.3, 150, 40}, large},
      {"large tensor", mesh_of(ShadingTensorMesh{{tensor}, std::nullopt}, color_space_device_rgb()),
       Affine{6.1, 0, 0, -5.3, 33.5, 800.25}, large},
      {"large gray",
       mesh_of(ShadingCoonsMesh{{gray_patch}, std::nullopt}, color_space_device_gray()),
       Affine{-7, 0.5, 0.3, 8, 900, 11}, large},
      {"page triangle",
       mesh_of(ShadingTriangleMesh{{page_tri, tri}, std::nullopt}, color_space_device_rgb()),
       Affine{1, 0, 0, 1, 0, 0}, large},
  };
  // The lane switch outlives this test. A destructor puts it back even when a fatal check returns
  // early, so later tests do not run without lanes.
  struct LanesBack {
    ~LanesBack() { control::allow_mesh_lanes(true); }
  } lanes_back;
  for (const bool lanes : {true, false})
    for (const Case& k : cases) {
      SCOPED_TRACE(lanes ? "with lanes" : "without lanes");
      control::allow_mesh_lanes(lanes);
      const Rect& rect = k.rect;
      // The rectangles start at (0, 0), so x1 and y1 are also the width and height.
      const auto rect_w = static_cast<uint16_t>(rect.x1), rect_h = static_cast<uint16_t>(rect.y1);
      // Opacity and transfer keep their defaults, because the byte route takes no pattern that
      // changes them.
      ShadingPattern p;
      p.shading = k.shading;
      p.matrix = k.matrix;
      page.shading_budget = kShadingBudget;
      // Must outlive the MeshColours below, which keeps references to it and to the mesh inside
      // it.
      const EncodedShading e = shading_encode(page, p, rect);
      const uint64_t used = kShadingBudget - page.shading_budget;
      const auto& mesh = std::get<EncodedMesh>(e.kind);
      // Starts the second way from the same budget, so that the two amounts used can be compared.
      page.shading_budget = kShadingBudget;
      auto box = shading_mesh_bytes_box(p, rect);
      ASSERT_TRUE(box) << k.name;
      // The vector starts as zeros, which the fill requires: pixels the mesh misses are not
      // written and must read as transparent.
      std::vector<uint8_t> px(size_t{box->w} * box->h * 4);
      auto bounds = shading_mesh_bytes_fill(page, p, rect, *box, px);
      ASSERT_TRUE(bounds) << k.name << ": a pixel fell outside the box";
      EXPECT_EQ(bounds, e.bounds) << k.name;
      // The box is the filled triangles' with its margin, not the far wider one of the control
      // points: every pixel of it is zeroed and scanned.
      EXPECT_LE(bounds->x0 - box->x0, 4) << k.name;
      EXPECT_LE(bounds->y0 - box->y0, 4) << k.name;
      EXPECT_LE(box->x0 + box->w - bounds->x1, 4) << k.name;
      EXPECT_LE(box->y0 + box->h - bounds->y1, 4) << k.name;
      EXPECT_EQ(kShadingBudget - page.shading_budget, used) << k.name;
      MeshColours colours(e, mesh);
      std::vector<uint16_t> xs(rect_w);
      // Asks for every column of the rectangle, not just those of the box, so that a pixel the box
      // missed is noticed.
      for (uint16_t x = 0; x < rect_w; ++x) xs[x] = x;
      std::vector<uint8_t> rgb(size_t{rect_w} * 3), has(rect_w);
      size_t painted = 0;
      for (uint16_t y = 0; y < rect_h; ++y) {
        colours.row_bytes(y, xs, rgb, has);
        for (uint16_t x = 0; x < rect_w; ++x) {
          // The two lower-bound tests come first, so the differences are not negative by the time
          // they are compared with the size.
          const bool in =
              x >= box->x0 && y >= box->y0 && x - box->x0 < box->w && y - box->y0 < box->h;
          // Rows of the buffer are box.w pixels wide and start at the box's corner. With a box at
          // (20, 5) and 100 wide, pixel (23, 6) is at byte 4 * (1 * 100 + 3) = 412.
          const uint8_t* got =
              in ? px.data() + 4 * ((size_t{y} - box->y0) * box->w + (x - box->x0)) : nullptr;
          ASSERT_TRUE(in || !has[x]) << k.name << " " << x << "," << y << " outside the box";
          if (!has[x]) {
            if (in) {
              ASSERT_EQ(got[3], 0) << k.name << " " << x << "," << y;
            }
            continue;
          }
          ++painted;
          // At alpha 255 the premultiplied and the straight colour are the same, so the map's
          // bytes can be compared directly and exactly.
          const uint8_t want[4] = {rgb[3 * x], rgb[3 * x + 1], rgb[3 * x + 2], 255};
          for (int c = 0; c < 4; ++c) ASSERT_EQ(got[c], want[c]) << k.name << " " << x << "," << y;
        }
      }
      // Two empty results would agree everywhere, so each case must also have painted a fair area.
      EXPECT_GT(painted, 1000u) << k.name;
    }
  // Left to the map.
  ShadingPattern faded;
  // The same shading was accepted above, so the opacity alone must be what turns it down.
  faded.shading = cases[0].shading;
  faded.opacity = 0.5f;
  EXPECT_FALSE(shading_mesh_bytes_box(faded, small));
  // A copy, since cases[0] shares its shading with the pattern above. Its black background is all
  // zeros yet still counts, as presence is what matters.
  auto with_background = std::make_shared<Shading>(*cases[0].shading);
  with_background->background = Components{0, 0, 0};
  ShadingPattern backed;
  backed.shading = with_background;
  EXPECT_FALSE(shading_mesh_bytes_box(backed, small));
}

}  // namespace
}  // namespace folaria::render
