/*
 * Checks the stops made from shading functions and the decision whether a gradient may stand in
 * for a shading. parse_function builds a small PDF document in memory and parses object 10 from
 * it, and gradient wraps the result in a hand-filled EncodedShading. The tests then compare
 * offsets and colours, probe the interpolated stops against the function itself, and run a table
 * of rectangles and circles through shading_function_lut. Each test builds its own shadings; only
 * the constant function texts are shared.
 */
#include "pdf/render/gradient_lut.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "testing/interpret/colour_space_test_doc.h"

namespace folaria::render {

using namespace folaria::interpret;
namespace {

using testing::ColourDoc;

// The function written as object 10 (further objects from 11 on), parsed.
// With stream data, body is the stream dictionary's entries.
FunctionRef parse_function(const std::string& body,
                           const std::vector<std::pair<uint32_t, std::string>>& more = {},
                           const std::string& stream_data = "") {
  // All objects have to be added before open, and object 10 is looked up only after it. The
  // document ends with this call, while the parsed function is returned and used later.
  ColourDoc d;
  if (stream_data.empty()) {
    d.object(10, body);
  } else {
    d.stream(10, body, stream_data);
  }
  for (const auto& [n, b] : more) d.object(n, b);
  d.open();
  FunctionRef f = function_from_object(d.obj(10), nullptr);
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed parse is recorded
  // here and the null reference still goes back to the caller.
  EXPECT_TRUE(f) << body;
  return f;
}

// Sets only the function, its input range, the gradient kind and the colour space. Tests adjust
// extensions, radii, opacity and transform on the returned value.
EncodedShading gradient(FunctionRef f, float t0 = 0, float t1 = 1, bool radial = false) {
  EncodedShading e;
  EncodedGradient g;
  g.function.kind = ShadingFunction::Single;
  g.function.single = std::move(f);
  g.t0 = t0;
  g.t1 = t1;
  g.radial = radial;
  e.kind = std::move(g);
  e.color_space = color_space_device_rgb();
  return e;
}

std::vector<float> offsets(const std::vector<LutStop>& stops) {
  std::vector<float> out;
  for (const LutStop& s : stops) out.push_back(s.offset);
  return out;
}

// Linear interpolation of the stops at s.
Rgba interpolate(const std::vector<LutStop>& stops, float s) {
  for (size_t i = 0; i + 1 < stops.size(); ++i) {
    const LutStop& a = stops[i];
    const LutStop& b = stops[i + 1];
    // The two stops at a breakpoint share one offset; skipping that pair avoids dividing zero by
    // zero. For s exactly on a breakpoint the segment before it answers.
    if (s < a.offset || s > b.offset || b.offset == a.offset) continue;
    const float f = (s - a.offset) / (b.offset - a.offset);
    auto mix = [&](float x, float y) { return x + f * (y - x); };
    return Rgba{mix(a.color.r, b.color.r), mix(a.color.g, b.color.g), mix(a.color.b, b.color.b),
                mix(a.color.a, b.color.a)};
  }
  // Reached when no segment holds s, such as beyond the last offset. The list must not be empty.
  return stops.back().color;
}

const char* kLinear = "<< /FunctionType 2 /Domain [0 1] /C0 [0 0 0] /C1 [1 0.5 0.25] /N 1 >>";
const char* kStitched =
    "<< /FunctionType 3 /Domain [0 1] /Functions [11 0 R 12 0 R 13 0 R] /Bounds [0.3 0.7] "
    "/Encode [0 1 0 1 0 1] >>";
// Neighbouring pieces disagree where they meet: green against blue at 0.3, white against black at
// 0.7. A stop taken from the wrong side therefore shows up clearly.
const std::vector<std::pair<uint32_t, std::string>> kPieces = {
    {11, "<< /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 1 0] /N 1 >>"},
    {12, "<< /FunctionType 2 /Domain [0 1] /C0 [0 0 1] /C1 [1 1 1] /N 1 >>"},
    {13, "<< /FunctionType 2 /Domain [0 1] /C0 [0 0 0] /C1 [1 0 1] /N 1 >>"},
};

// A straight ramp needs no refinement: 8-bit rounding moves a probe and the line it is compared
// with by about 0.002 each, well below the 0.01 limit. The end colour is rounded too, as 0.5 * 255
// = 127.5 gives 128 and 0.25 * 255 = 63.75 gives 64.
TEST(GradientLut, LinearFunctionGivesTwoStops) {
  auto e = gradient(parse_function(kLinear));
  auto stops = gradient_lut_stops(e);
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[0].offset, 0.0f);
  EXPECT_EQ(stops[1].offset, 1.0f);
  EXPECT_EQ(stops[0].color, (Rgba{0, 0, 0, 1}));
  EXPECT_EQ(stops[1].color, (Rgba{1, 128 / 255.0f, 64 / 255.0f, 1}));
}

TEST(GradientLut, StitchingBoundsBecomeDoubleStops) {
  struct Case {
    float t0, t1;
    // Compared exactly, so the expected offsets repeat the float arithmetic of the code: (0.7f -
    // 1) / -1.0f need not equal 0.3f bit for bit. For the range 0.5..1 the bound 0.3 maps to -0.4
    // and is dropped.
    std::vector<float> want;
  } cases[] = {
      {0, 1, {0, 0.3f, 0.3f, 0.7f, 0.7f, 1}},
      // Reversed domain: the breakpoints map to 0.7 and 0.3 and are reversed into order.
      {1,
       0,
       {0, (0.7f - 1) / -1.0f, (0.7f - 1) / -1.0f, (0.3f - 1) / -1.0f, (0.3f - 1) / -1.0f, 1}},
      // Only part of the function: one breakpoint inside.
      {0.5f, 1, {0, (0.7f - 0.5f) / 0.5f, (0.7f - 0.5f) / 0.5f, 1}},
      {0.4f, 0.4f, {0, 1}},
  };
  FunctionRef f = parse_function(kStitched, kPieces);
  for (const Case& k : cases) {
    auto stops = gradient_lut_stops(gradient(f, k.t0, k.t1));
    EXPECT_EQ(offsets(stops), k.want) << k.t0 << " " << k.t1;
    for (size_t i = 0; i + 1 < stops.size(); ++i) EXPECT_LE(stops[i].offset, stops[i + 1].offset);
  }
  // The two stops at a breakpoint hold the colours of the two pieces.
  auto stops = gradient_lut_stops(gradient(f));
  // Exact comparison works because the colours are 8-bit steps: moving the input one float into
  // its piece is too little to change them.
  EXPECT_EQ(stops[1].color, (Rgba{0, 1, 0, 1}));
  EXPECT_EQ(stops[2].color, (Rgba{0, 0, 1, 1}));
}

TEST(GradientLut, BreakpointsOfNestedStitching) {
  // The outer function hands [0.5, 1] to an inner stitching function with Bounds [0.5] over
  // Encode [0 1]: its breakpoint lands at 0.75.
  FunctionRef f = parse_function(
      "<< /FunctionType 3 /Domain [0 1] /Functions [11 0 R 14 0 R] /Bounds [0.5] "
      "/Encode [0 1 0 1] >>",
      {kPieces[0],
       kPieces[1],
       kPieces[2],
       {14,
        "<< /FunctionType 3 /Domain [0 1] /Functions [12 0 R 13 0 R] /Bounds [0.5] "
        "/Encode [0 1 0 1] >>"}});
  // The pieces span the boundary list, whose ends lie 0.0001 outside the domain.
  auto bps = function_breakpoints(*f);
  // The outer bound is copied unchanged and can be compared exactly. The nested one is mapped
  // through a piece ending at 1.0001, giving 0.5 + 0.5 * 0.5001 = 0.75005, hence the tolerance.
  ASSERT_EQ(bps.size(), 2u);
  EXPECT_EQ(bps[0], 0.5f);
  EXPECT_NEAR(bps[1], 0.75f, 1e-4);
  EXPECT_TRUE(function_breakpoints(*parse_function(kLinear)).empty());
}

// Covers a smooth curve, two curves joined at 0.4 with the first run backwards by Encode 1 0, and
// a calculator program. That program leaves x cubed, 1 minus x cubed and 0.5 on the stack, so an
// input of 0.5 gives 0.125, 0.875 and 0.5.
TEST(GradientLut, StopsFollowTheFunctionWithinTolerance) {
  struct Case {
    const char* what;
    FunctionRef f;
  } cases[] = {
      {"exponential N 2.5", parse_function("<< /FunctionType 2 /Domain [0 1] /C0 [0 0.2 1] "
                                           "/C1 [1 0.9 0] /N 2.5 >>")},
      {"stitched curves",
       parse_function(
           "<< /FunctionType 3 /Domain [0 1] /Functions [11 0 R 12 0 R] /Bounds [0.4] "
           "/Encode [1 0 0 1] >>",
           {{11, "<< /FunctionType 2 /Domain [0 1] /C0 [0 0 0] /C1 [1 1 0] /N 3 >>"},
            {12, "<< /FunctionType 2 /Domain [0 1] /C0 [0 1 1] /C1 [1 0 1] /N 0.3 >>"}})},
      {"type 4 cubic", parse_function(" /FunctionType 4 /Domain [0 1] /Range [0 1 0 1 0 1]", {},
                                      "{ dup dup mul mul dup 1 exch sub 0.5 }")},
  };
  for (const Case& k : cases) {
    ASSERT_TRUE(k.f) << k.what;
    auto e = gradient(k.f);
    auto stops = gradient_lut_stops(e);
    float worst = 0;
    // Probes between the breakpoints, where the colour is continuous.
    for (int i = 0; i < 1000; ++i) {
      // The half step keeps probes off the join: around 0.4 they fall at 0.3995 and 0.4005, where
      // only one piece applies.
      const float s = (i + 0.5f) / 1000.0f;
      const Rgba want = lut_stop_color(e, s);
      const Rgba got = interpolate(stops, s);
      for (float d : {got.r - want.r, got.g - want.g, got.b - want.b, got.a - want.a})
        worst = std::max(worst, std::fabs(d));
    }
    // Refinement holds the three probes of every segment within 0.01 of colours that are
    // multiples of 1/255; between the probes the 8-bit rounding of the compared colours adds up
    // to one step.
    EXPECT_LE(worst, 0.01f + 1.0f / 255) << k.what << " with " << stops.size() << " stops";
    // More than two stops shows that the curve was not passed on as one straight ramp.
    EXPECT_GT(stops.size(), 2u) << k.what;
  }
}

TEST(GradientLut, StopColoursApplyOpacityAndMarkFailures) {
  auto e = gradient(parse_function(kLinear));
  e.opacity = 0.5f;
  EXPECT_EQ(lut_stop_color(e, 1).a, 0.5f);
  // A function that can never be evaluated: transparent black, still a LUT.
  EncodedShading broken = gradient(nullptr);
  auto lut = shading_function_lut(broken, Rect{0, 0, 1, 1});
  ASSERT_TRUE(lut);
  // Every probe equals both end colours, so nothing is split and only the two ends remain.
  ASSERT_EQ(lut->stops.size(), 2u);
  for (const LutStop& s : lut->stops) EXPECT_EQ(s.color, (Rgba{0, 0, 0, 0}));
}

// Each row can be checked by hand. For the end circle at (50, 0) the corner (0, -10) is 2600 away
// squared: within radius 100 (10000) but outside radius 20 (400). For the concentric ring 10..50,
// the box 15..30 by 0..20 has its nearest point at 225, above 100, and its farthest corner at
// 1300, below 2500; stretched to x = 60 the corner reaches 4000 and is declined unless the outer
// side is extended.
TEST(GradientLut, Applicability) {
  FunctionRef f = parse_function(kLinear);
  struct Case {
    const char* what;
    bool radial;
    double dx, r0, r1;
    bool ext0, ext1;
    Rect rect;
    bool background;
    bool lut;
  } cases[] = {
      // Axial over x in [0, 100]: a rectangle from -20 to 80 maps to t in [-0.2, 0.8].
      {"axial before the start", false, 0, 0, 0, false, false, {-20, 0, 80, 10}, false, false},
      {"axial before the start, extended",
       false,
       0,
       0,
       0,
       true,
       false,
       {-20, 0, 80, 10},
       false,
       true},
      {"axial past the end", false, 0, 0, 0, true, false, {20, 0, 120, 10}, false, false},
      {"axial inside, with a Background",
       false,
       0,
       0,
       0,
       false,
       false,
       {0, 0, 100, 10},
       true,
       true},
      // Radial, distinct centres: start (0, 0) r0 0, end (50, 0) r1 r.
      {"end circle holds the rectangle",
       true,
       50,
       0,
       100,
       false,
       false,
       {0, -10, 60, 10},
       false,
       true},
      {"end circle misses a corner", true, 50, 0, 20, false, false, {0, -10, 60, 10}, false, false},
      {"end circle misses, extended", true, 50, 0, 20, false, true, {0, -10, 60, 10}, false, true},
      {"start radius without extend",
       true,
       50,
       5,
       100,
       false,
       false,
       {0, -10, 60, 10},
       false,
       false},
      {"both extended", true, 50, 5, 20, true, true, {-500, -500, 500, 500}, false, true},
      {"both extended, with a Background", true, 50, 5, 20, true, true, {0, 0, 1, 1}, true, false},
      // Concentric: inner 10, outer 50.
      {"concentric ring holds it", true, 0, 10, 50, false, false, {15, 0, 30, 20}, false, true},
      {"concentric reaches the hole", true, 0, 10, 50, false, false, {5, 0, 30, 20}, false, false},
      {"concentric hole extended", true, 0, 10, 50, true, false, {5, 0, 30, 20}, false, true},
      {"concentric beyond the outer", true, 0, 10, 50, true, false, {5, 0, 60, 20}, false, false},
      {"concentric radii swapped", true, 0, 50, 10, false, true, {5, 0, 60, 20}, false, false},
      {"concentric radii swapped, extended",
       true,
       0,
       50,
       10,
       true,
       true,
       {5, 0, 60, 20},
       false,
       true},
  };
  for (const Case& k : cases) {
    EncodedShading e = gradient(f, 0, 1, k.radial);
    auto& g = std::get<EncodedGradient>(e.kind);
    g.extend_start = k.ext0;
    g.extend_end = k.ext1;
    g.dx = k.dx;
    g.r0 = k.r0;
    g.r1 = k.r1;
    // Scales x from 0..100 down to 0..1 for the axial rows. The radial rows keep the default
    // transform.
    if (!k.radial) e.inverse_transform = Affine{0.01, 0, 0, 0.01, 0, 0};
    if (k.background) e.background = Rgba{1, 1, 1, 1};
    auto lut = shading_function_lut(e, k.rect);
    EXPECT_EQ(lut.has_value(), k.lut) << k.what;
    if (lut && k.radial) {
      // std::get throws if the geometry is of the other kind, so this line also checks that a
      // radial shading yields circles.
      const auto& geo = std::get<LutRadial>(lut->geometry);
      EXPECT_EQ(geo.c1, (Vec2{k.dx, 0})) << k.what;
      EXPECT_EQ(geo.r1, static_cast<float>(k.r1)) << k.what;
    }
  }
  // Not a gradient, or a transform that maps the rectangle to infinity: none.
  EncodedShading dummy;
  EXPECT_FALSE(shading_function_lut(dummy, Rect{0, 0, 1, 1}));
  EncodedShading wild = gradient(f);
  std::get<EncodedGradient>(wild.kind).extend_start = true;
  std::get<EncodedGradient>(wild.kind).extend_end = true;
  // 1e308 times 10 overflows to infinity. Both extensions are on, so the axial range test would
  // accept the box and the refusal has to come from elsewhere.
  wild.inverse_transform = Affine{1e308, 0, 0, 1e308, 0, 0};
  EXPECT_FALSE(shading_function_lut(wild, Rect{-10, -10, 10, 10}));
}

TEST(GradientLut, TransformUndoesTheEncoding) {
  EncodedShading e = gradient(parse_function(kLinear));
  // With both ends extended, the position of the rectangle cannot make the axial case decline.
  std::get<EncodedGradient>(e.kind).extend_start = true;
  std::get<EncodedGradient>(e.kind).extend_end = true;
  // A quarter turn with unequal scales and a shift, so swapped axes or a lost offset would show.
  e.inverse_transform = Affine{0, 0.5, -0.25, 0, 3, 4};
  auto lut = shading_function_lut(e, Rect{0, 0, 10, 10});
  ASSERT_TRUE(lut);
  EXPECT_TRUE(std::holds_alternative<LutLinear>(lut->geometry));
  for (Vec2 p : {Vec2{0, 0}, Vec2{1, 0}, Vec2{7, -3}}) {
    // Gradient space goes to the device and back again; the order matters, as the result's
    // transform is the forward half and the encoding's the return.
    const Vec2 back = affine_apply(e.inverse_transform, affine_apply(lut->transform, p));
    EXPECT_NEAR(back.x, p.x, 1e-12);
    EXPECT_NEAR(back.y, p.y, 1e-12);
  }
}

}  // namespace
}  // namespace folaria::render
