// Paint encoding and the gradient and image stages at their sample points.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "pdf/raster/cpu/context.h"
#include "pdf/raster/cpu/fine.h"
#include "testing/raster/runnable_levels.h"

namespace folaria::raster {
namespace {

// Colours are given unpremultiplied, with channels and alpha in 0 to 1. Leaving out alpha gives an
// opaque stop, so a translucent gradient has to name it.
GradientStop stop(float pos, float r, float g, float b, float a = 1) {
  return {pos, ColorValue::srgb(r, g, b, a)};
}

// The result refers to the record behind a unique_ptr in `eps`. It stays valid when further paints
// are encoded, because growth of `eps` moves only the pointer, but it must not outlive `eps`. A
// paint that was lowered to a solid has no such record, so callers pass only gradients they expect
// to be indexed.
const GradientRecord& grad(const EncodedPaints& eps, const Paint& p) {
  EXPECT_EQ(p.kind, Paint::Indexed);
  return *std::get<std::unique_ptr<GradientRecord>>(eps.at(p.index));
}

// Leaves the first of the two transforms as the identity. The span tests call canvas_encode_paint
// themselves because they need both transforms set.
Paint encode(const GradientPaint& g, EncodedPaints& eps, Affine t = {}) {
  return canvas_encode_paint(g, Affine{}, t, eps);
}

// `paint` under the paint transform `pt`, filled over the whole w × h target at level l.
Pixmap render_filled(SimdLevel l, const ContextPaint& paint, const Affine& pt, uint16_t w,
                     uint16_t h) {
  // The context is made for one SIMD level, so the same call repeated with another `l` differs
  // only in the kernels that run.
  RenderContext ctx(w, h, settings_for_level(l));
  ctx.set_paint(paint);
  ctx.set_paint_transform(pt);
  // Covers the target exactly, so no pixel has partial coverage and the output shows the paint
  // alone.
  ctx.fill_rect(0, 0, w, h);
  Pixmap out = canvas_pixmap_new(w, h);
  // The buffer length is in bytes, four per pixel. The result is empty on success and otherwise
  // holds the error text, which is why it is dereferenced only in the failure message.
  auto err = ctx.render_to_buffer(out.bytes(), out.data.size() * 4, w, h);
  EXPECT_FALSE(err) << *err;
  return out;
}

// Over 16 × 4 pixels every level gives valid premultiplied pixels and the levels without fused
// multiply-adds the same bytes: fused ones move positions far out (undefined ones included) to
// other pixels altogether.
void expect_same_bytes_without_fused_steps(const ContextPaint& paint, const Affine& pt,
                                           const std::string& what) {
  // Filled in the order of runnable_levels(), so outs[i] belongs to runnable_levels()[i]. The
  // comparison below relies on that pairing.
  std::vector<Pixmap> outs;
  for (SimdLevel l : runnable_levels()) {
    outs.push_back(render_filled(l, paint, pt, 16, 4));
    for (const PremulRgba8& p : outs.back().data)
      EXPECT_TRUE(p.r <= p.a && p.g <= p.a && p.b <= p.a) << what << " " << simd_level_name(l);
  }
  // outs[0] is the reference, so the first runnable level has to be one without fused
  // multiply-adds. AVX2 is left out of the byte comparison, but its pixels have already been
  // checked for being premultiplied.
  for (size_t i = 1; i < outs.size(); i++) {
    if (runnable_levels()[i] == SimdLevel::Avx2) continue;
    EXPECT_EQ(0, std::memcmp(outs[0].bytes(), outs[i].bytes(), 16 * 4 * 4)) << what;
  }
}

// A gradient that cannot be evaluated is lowered to a solid colour while encoding, so the fine
// stage never sees it. Without stops the colour is opaque black, and with stops it is that of the
// first one, whatever made the gradient degenerate.
TEST(PaintEncoding, DegenerateGradientsBecomeSolid) {
  EncodedPaints eps;
  GradientPaint g;
  g.geometry = LinearGeometry{{0, 0}, {10, 0}};
  // `g` has a usable line but no stops at this point, which is the only case here that has no
  // first colour to fall back on.
  Paint p = encode(g, eps);
  EXPECT_EQ(p.kind, Paint::Solid);
  EXPECT_EQ(p.solid.premul_u8, (PremulRgba8{0, 0, 0, 255}));
  struct Case {
    const char* what;
    GradientGeometry geo;
    std::vector<GradientStop> stops;
  } cases[] = {
      {"one stop", LinearGeometry{{0, 0}, {10, 0}}, {stop(0.3f, 1, 0, 0)}},
      {"descending", LinearGeometry{{0, 0}, {10, 0}}, {stop(0.5f, 1, 0, 0), stop(0.4f, 0, 1, 0)}},
      {"beyond 1", LinearGeometry{{0, 0}, {10, 0}}, {stop(0, 1, 0, 0), stop(1.5f, 0, 1, 0)}},
      {"below 0", LinearGeometry{{0, 0}, {10, 0}}, {stop(-0.1f, 1, 0, 0), stop(1, 0, 1, 0)}},
      {"equal points", LinearGeometry{{3, 3}, {3, 3}}, {stop(0, 1, 0, 0), stop(1, 0, 1, 0)}},
      {"empty sweep", SweepGeometry{{0, 0}, 1, 1}, {stop(0, 1, 0, 0), stop(1, 0, 1, 0)}},
      {"same circles", RadialGeometry{{1, 1}, {1, 1}, 2, 2}, {stop(0, 1, 0, 0), stop(1, 0, 1, 0)}},
      {"negative radius",
       RadialGeometry{{1, 1}, {5, 1}, -1, 2},
       {stop(0, 1, 0, 0), stop(1, 0, 1, 0)}},
  };
  // The first stop is red in all the cases, even where its own position of -0.1 is the invalid
  // one, so a single expected pixel serves the whole table.
  for (const Case& c : cases) {
    GradientPaint h;
    h.geometry = c.geo;
    h.stops = c.stops;
    Paint q = encode(h, eps);
    EXPECT_EQ(q.kind, Paint::Solid) << c.what;
    EXPECT_EQ(q.solid.premul_u8, (PremulRgba8{255, 0, 0, 255})) << c.what;
  }
}

// Covers what encoding derives from the stops and the geometry: stops added at the ends, the shape
// chosen for radial gradients, the translucency flag and the colour segments.
TEST(PaintEncoding, PaddingShapesAndFlags) {
  EncodedPaints eps;
  GradientPaint g;
  g.geometry = LinearGeometry{{0, 0}, {10, 0}};
  g.stops = {stop(0.2f, 1, 0, 0), stop(0.8f, 0, 0, 1)};
  const GradientRecord& r = grad(eps, encode(g, eps));
  // Stops at 0.2 and 0.8 do not reach the ends, so one is added at 0 and one at 1, giving four.
  // This is an ASSERT because the next lines index up to stops[3].
  ASSERT_EQ(r.stops.size(), 4u);
  EXPECT_EQ(r.stops[0].position, 0.0f);
  EXPECT_EQ(r.stops[3].position, 1.0f);
  EXPECT_FALSE(r.translucent);
  // Encoding an equal gradient again appends a second record instead of finding the first, so the
  // index goes from 0 to 1.
  Paint again = encode(g, eps);
  EXPECT_EQ(again.index, 1u);

  GradientPaint c;
  // Equal centres select the concentric shape. The scale is 1 although the outer radius is 10, so
  // offset and scale apply to a distance in units of the radius and not in pixels.
  c.geometry = RadialGeometry{{0, 0}, {0, 0}, 0, 10};
  c.stops = {stop(0, 1, 1, 1), stop(1, 0, 0, 0)};
  const GradientRecord& cr = grad(eps, encode(c, eps));
  ASSERT_TRUE(std::holds_alternative<ShapeConcentric>(cr.shape));
  EXPECT_EQ(std::get<ShapeConcentric>(cr.shape).t_offset, 0.0f);
  EXPECT_EQ(std::get<ShapeConcentric>(cr.shape).t_scale, 1.0f);

  GradientPaint b;
  // Equal radii with different centres sweep out a band of constant width. Lengths are relative to
  // the distance between the centres, so the radius 2 over a distance of 4 is 0.5, and its square
  // is 0.25.
  b.geometry = RadialGeometry{{0, 0}, {4, 0}, 2, 2};
  b.stops = {stop(0, 1, 1, 1), stop(1, 0, 0, 0)};
  const GradientRecord& br = grad(eps, encode(b, eps));
  ASSERT_TRUE(std::holds_alternative<ShapeBand>(br.shape));
  EXPECT_EQ(std::get<ShapeBand>(br.shape).r0_squared, 0.25f);
  // Points further from the axis than the radius lie on no circle and have no position. They paint
  // transparent, so the record counts as translucent although both stops are opaque.
  EXPECT_TRUE(br.may_be_undefined);
  EXPECT_TRUE(br.translucent);

  GradientPaint t;
  t.geometry = LinearGeometry{{0, 0}, {10, 0}};
  // Here the geometry defines a position everywhere, so the flag can only come from the stop with
  // alpha 0.5.
  t.stops = {stop(0, 1, 0, 0, 0.5f), stop(1, 0, 0, 1)};
  EXPECT_TRUE(grad(eps, encode(t, eps)).translucent);

  GradientPaint pm;
  pm.geometry = LinearGeometry{{0, 0}, {10, 0}};
  pm.stops = {stop(0, 1, 0, 0, 1), stop(1, 0, 0, 1, 0)};
  const GradientRecord& pr = grad(eps, encode(pm, eps));
  // Stops at 0 and 1 need no padding and form one segment, whose colour at t is base + slope · t.
  // Premultiplied, the ends are (1, 0, 0, 1) and (0, 0, 0, 0), so alpha falls by 1 over the
  // segment while blue stays at 0. Interpolating before premultiplying would give blue a slope of
  // 1.
  ASSERT_EQ(pr.segments.size(), 1u);
  EXPECT_EQ(pr.segments[0].base[0], 1.0f);
  EXPECT_EQ(pr.segments[0].slope[2], 0.0f);  // premultiplied transparent blue is all zero
  EXPECT_EQ(pr.segments[0].slope[3], -1.0f);
}

// Bilinear sampling is requested throughout. Under a shift by whole pixels the samples fall on
// pixel centres, where bilinear gives the same result as nearest, so the record takes the cheaper
// quality 0. A shift by 3.5 or a scale by 2 puts samples between centres and keeps quality 1.
TEST(PaintEncoding, ImageQualityLowering) {
  auto pm = std::make_shared<const Pixmap>(canvas_pixmap_new(4, 4));
  struct Case {
    Affine t;
    uint8_t quality;
  } cases[] = {{Affine{}, 0},
               {Affine::translate(3.5, 0), 1},
               {Affine::translate(3, 7), 0},
               {Affine::scale(2, 2), 1}};
  for (const Case& c : cases) {
    EncodedPaints eps;
    ImagePaint ip;
    ip.source = pm;
    ip.quality = SamplingQuality::Bilinear;
    Paint p = canvas_encode_paint(ip, Affine{}, c.t, eps);
    EXPECT_EQ(std::get<ImageRecord>(eps.at(p.index)).quality, c.quality);
  }
}

// The table has to resolve the narrowest segment, so it grows as stops move closer together: one
// segment takes 256 entries, halves take 512, and two stops at one position take the largest size
// here, 4096.
TEST(Gradients, TableSizesAndEnds) {
  struct Case {
    std::vector<float> positions;
    size_t entries;
  } cases[] = {
      {{0, 1}, 256}, {{0, 0.5f, 1}, 512}, {{0, 0.001f, 1}, 1024}, {{0, 0.5f, 0.5f, 1}, 4096}};
  for (SimdLevel l : runnable_levels()) {
    for (const Case& c : cases) {
      // Made anew for each level and case, since the table stored in the record is built by the
      // level that first uses it.
      EncodedPaints eps;
      GradientPaint g;
      g.geometry = LinearGeometry{{0, 0}, {256, 0}};
      // Only the first stop is red and only the last is blue, with black in between. The first and
      // last entries therefore show that the table reaches both ends of the gradient exactly.
      for (size_t i = 0; i < c.positions.size(); i++)
        g.stops.push_back(stop(c.positions[i], i == 0 ? 1.0f : 0.0f, 0,
                               i + 1 == c.positions.size() ? 1.0f : 0.0f));
      const GradientRecord& r = grad(eps, encode(g, eps));
      // This call comes before table8 is read because it is what makes the level fill the table;
      // encoding knows nothing of the level.
      EXPECT_EQ(fine_ops(l).gradient_table_entries(r), c.entries);
      EXPECT_EQ(r.table8.entries.front(), PremulRgba8({255, 0, 0, 255}).to_u32());
      EXPECT_EQ(r.table8.entries.back(), PremulRgba8({0, 0, 255, 255}).to_u32());
    }
  }
}

// Compares the pixel at a position outside 0 to 1 with the table entry of the position inside that
// the spread mode maps it to.
TEST(Gradients, SpreadModes) {
  for (SimdLevel l : runnable_levels()) {
    for (SpreadMode m : {SpreadMode::Pad, SpreadMode::Repeat, SpreadMode::Reflect}) {
      EncodedPaints eps;
      GradientPaint g;
      g.geometry = LinearGeometry{{0, 0}, {256, 0}};
      // A ramp from black to white makes the red channel rise with the position, so one channel is
      // enough to tell positions apart.
      g.stops = {stop(0, 0, 0, 0), stop(1, 1, 1, 1)};
      g.spread = m;
      const GradientRecord& r = grad(eps, encode(g, eps));
      auto px = [&](float t) { return PremulRgba8::from_u32(fine_ops(l).gradient_pixel(r, t)).r; };
      // Looks up the entry directly, with the index cut down to a whole number: 0.25 · 255 = 63.75
      // gives entry 63 of 256, and 1 gives the last entry, 255.
      auto at = [&](float t) {
        return r.table8.entries.empty()
                   ? 0
                   : PremulRgba8::from_u32(r.table8.entries[size_t(t * 255)]).r;
      };
      // Has the level fill the table. Without this call `at` could find it empty and return 0,
      // depending on which side of the comparison is evaluated first.
      px(0);
      struct P {
        float t, as;
      };
      std::vector<P> probes;
      // Pad limits the position to the ends, so -3 gives 0 and 7.5 gives 1.
      if (m == SpreadMode::Pad) probes = {{-3, 0}, {0, 0}, {1, 1}, {7.5f, 1}};
      // Repeat keeps the fractional part above the floor: 1.25 gives 0.25, and -0.25 - (-1) gives
      // 0.75. The position 1 already belongs to the next period and gives 0, unlike under Pad.
      if (m == SpreadMode::Repeat) probes = {{1, 0}, {1.25f, 0.25f}, {-0.25f, 0.75f}};
      // Reflect has a period of 2 and runs backwards in its second half: 1.25 gives 2 - 1.25 =
      // 0.75, 2.25 gives 0.25, and -0.25 is mirrored at 0 to 0.25.
      if (m == SpreadMode::Reflect) probes = {{1.25f, 0.75f}, {2.25f, 0.25f}, {-0.25f, 0.25f}};
      for (const P& p : probes) EXPECT_EQ(px(p.t), at(p.as)) << int(m) << " " << p.t;
    }
  }
}

TEST(Gradients, PositionsOfShapes) {
  for (SimdLevel l : runnable_levels()) {
    EncodedPaints eps;
    GradientPaint lin;
    lin.geometry = LinearGeometry{{0, 0}, {256, 0}};
    lin.stops = {stop(0, 0, 0, 0), stop(1, 1, 1, 1)};
    const GradientRecord& lr = grad(eps, encode(lin, eps));
    // The line is 256 long, a power of two, so 127.5 / 256 = 0.498046875 is exact in float and can
    // be compared for equality. The y coordinate does not matter on a horizontal line.
    float t = fine_ops(l).gradient_t(lr, 127.5, 3.5);
    EXPECT_EQ(t, 0.498046875f);
    EXPECT_EQ(uint32_t(t * 255.0f), 127u);

    GradientPaint sw;
    // The angle grows from the positive x axis towards positive y, so (0, 10) is a quarter of the
    // full turn and (-10, 0) is half of it.
    sw.geometry = SweepGeometry{{0, 0}, 0, 6.2831853f};
    sw.stops = lin.stops;
    const GradientRecord& sr = grad(eps, encode(sw, eps));
    EXPECT_NEAR(fine_ops(l).gradient_t(sr, 0, 10), 0.25, 1e-3);
    EXPECT_NEAR(fine_ops(l).gradient_t(sr, -10, 0), 0.5, 1e-3);

    GradientPaint fo;
    // The circle at t has its centre at (4t, 0) and radius 1 + 2t. The centres are 4 apart while
    // the radius changes by only 2, so the circles do not nest and some points lie on none of
    // them.
    fo.geometry = RadialGeometry{{0, 0}, {4, 0}, 1, 3};
    fo.stops = lin.stops;
    const GradientRecord& fr = grad(eps, encode(fo, eps));
    ASSERT_TRUE(std::holds_alternative<ShapeFocal>(fr.shape));
    EXPECT_TRUE(fr.may_be_undefined);
    // On the circle at t this point satisfies 16t² + 1 = (1 + 2t)², so 12t² = 4t and t is 0 or
    // 1/3. The larger solution is taken.
    EXPECT_NEAR(fine_ops(l).gradient_t(fr, 0, 1), 1.0 / 3, 1e-4);
    // The point (3, 0) lies on the circles at t = 1/3 and t = 2, and (7, 0) on those at 1 and 4.
    // In both cases the larger t with a radius of at least 0 wins. The result is not limited to 0
    // to 1, which is left to the spread mode.
    EXPECT_NEAR(fine_ops(l).gradient_t(fr, 3, 0), 2, 1e-4);
    EXPECT_NEAR(fine_ops(l).gradient_t(fr, 7, 0), 4, 1e-4);

    GradientPaint rv;
    // The radius now shrinks as 3 - 2t and turns negative beyond t = 1.5, which makes solutions
    // past that point invalid.
    rv.geometry = RadialGeometry{{0, 0}, {4, 0}, 3, 1};
    rv.stops = lin.stops;
    const GradientRecord& rr = grad(eps, encode(rv, eps));
    // The candidates for (7, 0) are t = 2 with radius -1 and t = 5/3 with radius -1/3. Neither is
    // a circle, so the position is NaN. For (3, 0) the candidates are 0 and 1, both valid, and 1
    // is taken.
    EXPECT_TRUE(std::isnan(fine_ops(l).gradient_t(rr, 7, 0)));
    EXPECT_NEAR(fine_ops(l).gradient_t(rr, 3, 0), 1, 1e-4);
    // Undefined pixels stay transparent, even with opaque stops.
    EXPECT_EQ(fine_ops(l).gradient_pixel(rr, NAN), 0u);
  }
}

TEST(Gradients, UndefinedPositionsGiveTheSameBytesWithoutFusedSteps) {
  // Covers linear, concentric, band, two-circle gradients with growing and with shrinking radius,
  // and sweep, since the position is computed differently for them.
  const GradientGeometry shapes[] = {
      LinearGeometry{{0, 0}, {4, 0}},       RadialGeometry{{0, 0}, {0, 0}, 0, 4},
      RadialGeometry{{0, 0}, {3, 0}, 2, 2}, RadialGeometry{{0, 0}, {2, 0}, 0.5f, 3},
      RadialGeometry{{0, 0}, {4, 0}, 3, 1}, SweepGeometry{{1, 1}, 0, 3}};
  // The scale by 0 has no inverse, the scale by 1e-30 inverts to a factor of 1e30, and the shift
  // by 1e30 moves the target that far from the gradient.
  const Affine transforms[] = {Affine::scale(0, 0), Affine::scale(1e-30, 1e-30),
                               Affine::translate(1e30, 0)};
  for (const GradientGeometry& g : shapes) {
    for (const Affine& t : transforms) {
      for (SpreadMode m : {SpreadMode::Pad, SpreadMode::Repeat, SpreadMode::Reflect}) {
        GradientPaint gp;
        gp.geometry = g;
        gp.spread = m;
        // The half-transparent first stop makes a wrongly limited colour visible as a channel
        // above its alpha.
        gp.stops = {stop(0, 1, 0, 0, 0.5f), stop(0.5f, 0, 1, 0), stop(1, 0, 0, 1)};
        expect_same_bytes_without_fused_steps(
            gp, t,
            (testing::Message() << g.index() << " " << t.a << " " << t.e << " " << int(m))
                .GetString());
      }
    }
  }
}

// The image is 4 pixels wide. Repeat takes the floor modulo 4, so -4.5 gives -5 and then 3.
// Reflect has a period of 8 and maps the upper half i to 7 - i, so 5.0 gives 2 and -0.3, with
// floor -1, gives 7 and then 0. 3e9 is beyond a signed 32-bit integer but still has to wrap, to 0
// here, and NaN under Pad ends on the last pixel.
TEST(Images, ExtendExamples) {
  struct Case {
    SpreadMode m;
    float t;
    uint32_t index;
  } cases[] = {{SpreadMode::Pad, -3.2f, 0},
               {SpreadMode::Pad, 5.7f, 3},
               {SpreadMode::Repeat, -0.3f, 3},
               {SpreadMode::Repeat, 4.0f, 0},
               {SpreadMode::Repeat, 5.7f, 1},
               {SpreadMode::Repeat, -4.5f, 3},
               {SpreadMode::Reflect, 4.5f, 3},
               {SpreadMode::Reflect, 5.0f, 2},
               {SpreadMode::Reflect, 7.9f, 0},
               {SpreadMode::Reflect, 9.25f, 1},
               {SpreadMode::Reflect, -0.3f, 0},
               {SpreadMode::Reflect, -1.0f, 0},
               {SpreadMode::Reflect, -0.0000001f, 0},
               {SpreadMode::Repeat, 3e9f, 0},
               {SpreadMode::Pad, NAN, 3}};
  for (SimdLevel l : runnable_levels())
    for (const Case& c : cases)
      EXPECT_EQ(fine_ops(l).image_index(c.t, 4, c.m), c.index) << int(c.m) << " " << c.t;
  // Huge coordinates stay inside the image.
  for (SimdLevel l : runnable_levels())
    for (float t : {1e30f, -1e30f, 16777217.0f, -8.0000001f})
      for (SpreadMode m : {SpreadMode::Pad, SpreadMode::Repeat, SpreadMode::Reflect})
        EXPECT_LT(fine_ops(l).image_index(t, 4, m), 4u);
}

ImageRecord image(std::vector<PremulRgba8> px, uint16_t w, uint16_t h, uint8_t q,
                  SpreadMode m = SpreadMode::Pad) {
  // Fills the record directly instead of encoding an ImagePaint, so the quality stays as given and
  // cannot be lowered. The samples taken from it use image coordinates, in which pixel i has its
  // centre at i + 0.5.
  ImageRecord r;
  r.source = std::make_shared<const Pixmap>(canvas_pixmap_from_data(std::move(px), w, h, true));
  r.quality = q;
  r.extend_x = r.extend_y = m;
  return r;
}

// Checks the samplers at chosen image coordinates, including the rounding of the bilinear weights
// and the neighbours that lie outside the image.
TEST(Images, BilinearAndBicubicSamples) {
  const PremulRgba8 k{0, 0, 0, 0}, w{255, 255, 255, 255};
  for (SimdLevel l : runnable_levels()) {
    auto s = [&](const ImageRecord& r, float u, float v) {
      return PremulRgba8::from_u32(fine_ops(l).image_sample(r, u, v));
    };
    ImageRecord a = image({k, w}, 2, 1, 1);
    // Halfway between the pixels the integer weights are 127 and 128, which add up to 255, with
    // the larger one on the right pixel. White on the right gives (255 · 128 + 255) >> 8 = 128,
    // and the mirrored image below gives (255 · 127 + 255) >> 8 = 127.
    EXPECT_EQ(s(a, 1.0f, 0.5f).a, 128);
    ImageRecord b = image({w, k}, 2, 1, 1);
    EXPECT_EQ(s(b, 1.0f, 0.5f).a, 127);
    // Pad next to the left edge repeats the edge pixel.
    ImageRecord p = image({w, k, k, k}, 4, 1, 1);
    EXPECT_EQ(s(p, 0.2f, 0.5f), w);
    // Repeat joins the right edge to the left one.
    ImageRecord r = image({w, k, k, k}, 4, 1, 1, SpreadMode::Repeat);
    // The sample lies 0.3 past the centre of the last pixel at 3.5, so the weights are 178 and 77.
    // The right neighbour wraps to the white pixel 0, and the result is 77.
    EXPECT_EQ(s(r, 3.8f, 0.5f).a, (0 * 178 + 255 * 77 + 255) >> 8);
    ImageRecord f = image({k, k, k, w}, 4, 1, 1, SpreadMode::Reflect);
    // The right neighbour, pixel 4, is mirrored back to pixel 3, so both contributions are the
    // same white pixel.
    EXPECT_EQ(s(f, 3.8f, 0.5f), w);
    // Bicubic keeps a uniform image and premultiplied output.
    ImageRecord u = image(std::vector<PremulRgba8>(9, PremulRgba8{40, 80, 120, 200}), 3, 3, 2);
    // The cubic weights add up to 1, so a uniform colour has to come back unchanged at a position
    // between pixels, with all four channels rounded alike.
    EXPECT_EQ(s(u, 1.3f, 1.7f), (PremulRgba8{40, 80, 120, 200}));
    // One white pixel in a transparent surround gives the strongest contrast the filter can meet,
    // so this is where rounding or limiting would first push a colour above its alpha.
    std::vector<PremulRgba8> dot(9, k);
    dot[4] = w;
    ImageRecord d = image(dot, 3, 3, 2);
    for (float uu : {0.5f, 1.0f, 1.5f, 2.2f}) {
      PremulRgba8 v = s(d, uu, 1.5f);
      EXPECT_LE(v.r, v.a);
    }
    // A pixmap without pixels paints transparent.
    ImageRecord e = image({}, 0, 0, 1);
    EXPECT_EQ(fine_ops(l).image_sample(e, 1, 1), 0u);
  }
}

// The paint transforms the span tests run under: plain, scaled, rotated and mirrored maps, and
// maps that put the samples far outside float precision.
std::vector<Affine> span_transforms() {
  // Tests report a transform by its index in this list, and the image test appends its own after
  // these ten, starting at index 10. The last entries use offsets at which the spacing of floats
  // is far larger than a pixel, so neighbouring samples may coincide.
  return {Affine{},
          Affine::translate(0.25, -0.5),
          Affine::scale(3.7, 0.4),
          Affine::rotate(0.3) * Affine::scale(2.5, 2.5),
          Affine::rotate(2.2) * Affine::scale(0.05, 0.07),
          Affine{-1.5, 0.2, 0.1, 1.25, 30, -7},
          Affine::scale(1e-4, 1e-4),
          Affine::scale(4e5, 3e5) * Affine::rotate(0.7),
          Affine::translate(-3e9, 7e8),
          Affine::translate(1e30, -1e30) * Affine::scale(1e-3, 1e-3)};
}

// Spans at several tile positions, offsets and widths (odd widths end on half a column pair).
struct SpanPlace {
  // Tiles are 256 pixels wide and 4 rows high, and these are tile counts, not pixels.
  uint16_t tile_x, tile_y;
  // First column within the tile and number of columns. x + width must not exceed 256, the width
  // of the tile buffer.
  uint32_t x, width;
};
// The third place reaches the end of the 16-bit coordinate range: it starts at 255 · 256 + 250 =
// 65530, and its sixth column is 65535.
const SpanPlace kSpanPlaces[] = {
    {0, 0, 0, 256}, {3, 17, 4, 100}, {255, 2, 250, 6}, {1, 0, 7, 3}, {9, 9, 0, 1}};

// Paints each span through the level's fill and compares every pixel with the level's
// one-pixel-at-a-time probe; `probe(X0, Y0, col, row)` gives the expected word.
template <class Probe>
void expect_span_matches(SimdLevel l, const EncodedPaints& eps, const Probe& probe,
                         const std::string& what) {
  for (const SpanPlace& sp : kSpanPlaces) {
    FineRasterizer st;
    st.tile_x = sp.tile_x;
    st.tile_y = sp.tile_y;
    // Starts from transparent black, so compositing leaves the paint's own pixels in the buffer,
    // translucent ones included. Anything left in the buffer would mix into the comparison.
    std::fill(st.top().b, st.top().b + sizeof(st.top().b), uint8_t(0));
    // Paints the record at index 0, so callers must encode the paint under test first into an
    // empty `eps`.
    fine_ops(l).fill_span(st, sp.x, sp.width, Paint::make_indexed(0), BlendMode{}, eps,
                          ImageResolver{}, nullptr, nullptr);
    // Device position of the span's first pixel, as the probe expects it. For tile (3, 17) and x =
    // 4 that is (772, 68).
    const uint32_t X0 = uint16_t(uint32_t(sp.tile_x) * 256 + sp.x), Y0 = uint32_t(sp.tile_y) * 4;
    // Ends the span after three wrong pixels, so a broken kernel does not print up to 1024
    // failures per span.
    int bad = 0;
    for (uint32_t c = 0; c < sp.width && bad < 3; c++)
      for (uint32_t r = 0; r < 4 && bad < 3; r++) {
        uint32_t got;
        // The buffer is column-major with 4 rows to a column: column 5, row 2 is pixel 5 · 4 + 2 =
        // 22, at byte 88. Copying with memcpy avoids reading the byte array through a pointer of
        // another type.
        std::memcpy(&got, st.top().b + (size_t(sp.x + c) * 4 + r) * 4, 4);
        const uint32_t want = probe(X0, Y0, c, r);
        if (got != want) bad++;
        EXPECT_EQ(got, want) << what << " level " << simd_level_name(l) << " tile " << sp.tile_x
                             << "," << sp.tile_y << " column " << sp.x + c << " row " << r;
      }
  }
}

TEST(PaintSpans, GradientSpansMatchThePerPixelProbe) {
  // Two stops at 0.3 make a hard edge, where the smallest error in the position picks a clearly
  // different colour.
  const std::vector<GradientStop> opaque = {stop(0, 1, 0, 0), stop(0.3f, 0, 1, 0),
                                            stop(0.3f, 0, 0.5f, 1), stop(1, 1, 1, 0)};
  const std::vector<GradientStop> soft = {stop(0, 1, 0.5f, 0, 0.25f), stop(1, 0, 0.2f, 1)};
  // The five focal pairs have centres 20, 50, 40, 40 and 40 apart while the radius changes by 50,
  // 50, 20, -20 and -20, so nested, touching and non-nested circles occur. For the long line, a
  // position of about -3e-9 less its floor is 1 - 3e-9, which rounds to 1 in float and would read
  // the far end of the ramp.
  struct Geo {
    const char* what;
    GradientGeometry geo;
  } geos[] = {
      {"linear", LinearGeometry{{3, 5}, {90, 40}}},
      // Positions a hair below 0 next to the start: Repeat must not give 1.
      {"long linear", LinearGeometry{{40.5, 0}, {40.5 + 3e8, 0}}},
      {"sweep", SweepGeometry{{60, 9}, 0.5f, 5.0f}},
      {"concentric", RadialGeometry{{40, 6}, {40, 6}, 3, 70}},
      {"band", RadialGeometry{{0, 0}, {30, 4}, 9, 9}},
      {"focal outside", RadialGeometry{{10, 2}, {30, 2}, 0, 50}},
      {"focal on circle", RadialGeometry{{0, 0}, {50, 0}, 0, 50}},
      {"focal inside", RadialGeometry{{0, 0}, {40, 0}, 10, 30}},
      {"focal reversed", RadialGeometry{{0, 0}, {40, 0}, 30, 10}},
      {"focal swapped", RadialGeometry{{0, 0}, {40, 0}, 20, 0}},
  };
  for (SimdLevel l : runnable_levels())
    for (const Geo& g : geos)
      for (SpreadMode m : {SpreadMode::Pad, SpreadMode::Repeat, SpreadMode::Reflect})
        for (size_t ti = 0; ti < span_transforms().size(); ti++)
          for (int s = 0; s < 2; s++) {
            // A new list per combination puts the record at index 0, where expect_span_matches
            // looks for it.
            EncodedPaints eps;
            GradientPaint gp;
            gp.geometry = g.geo;
            gp.stops = s ? soft : opaque;
            // Ties the alpha mode to the stops: translucent ones are interpolated straight and
            // premultiplied afterwards, which is where the two modes differ. For opaque stops both
            // give the same colours.
            gp.alpha_mode = s ? AlphaMode::Straight : AlphaMode::Premultiplied;
            gp.spread = m;
            Paint p = canvas_encode_paint(gp, span_transforms()[ti], Affine::scale(1.5, 0.75), eps);
            // A geometry lowered to a solid would leave no record to paint, so the test ends here
            // instead of reading a missing one.
            ASSERT_EQ(p.kind, Paint::Indexed) << g.what;
            const GradientRecord& r = grad(eps, p);
            expect_span_matches(
                l, eps,
                [&](uint32_t X0, uint32_t Y0, uint32_t c, uint32_t row) {
                  // The gradient probe takes the centre of the span's first pixel, hence the added
                  // 0.5. The image probe in the next test takes whole device pixels instead.
                  return fine_ops(l).gradient_span_pixel(r, double(X0) + 0.5, double(Y0) + 0.5, c,
                                                         row);
                },
                std::string(g.what) + " spread " + std::to_string(int(m)) + " transform " +
                    std::to_string(ti) + " stops " + std::to_string(s));
          }
}

TEST(PaintSpans, ImageSpansMatchThePerPixelProbe) {
  std::vector<PremulRgba8> px;
  // The channels are fractions of the alpha of at most 1, so the pixels are validly premultiplied,
  // and 40 + 13 · 14 = 222 still fits a byte. For i = 1 the pixel is (26, 53, 26, 53).
  for (int i = 0; i < 15; i++) {
    uint8_t a = uint8_t(i % 4 == 0 ? 255 : 40 + i * 13);
    px.push_back({uint8_t(a * ((i * 7) % 5) / 4), uint8_t(a * ((i * 3) % 4) / 3),
                  uint8_t(a / (1 + i % 3)), a});
  }
  // Neither 5 nor 3 is a power of two, so wrapping cannot be done by masking bits, and the unequal
  // sizes reveal a mix-up of width and height.
  auto pm = std::make_shared<const Pixmap>(canvas_pixmap_from_data(px, 5, 3, true));
  std::vector<Affine> transforms = span_transforms();
  // Axis-aligned maps take their own samplers.
  transforms.push_back(Affine::scale(2.3, 1.7) * Affine::translate(0.3, 0.45));
  transforms.push_back(Affine::scale(-0.6, 4.1) * Affine::translate(-11, 2));
  // Samples here lie far outside the image, where Repeat and Reflect have to bring very large
  // coordinates back into range.
  transforms.push_back(Affine::translate(5e8, -1e9) * Affine::scale(1e4, 1e4));
  // Nearly axis-aligned: the rows start at slightly different u.
  transforms.push_back(Affine{2.0, 8e-4, 8e-4, 1.5, 0.3, 0.2});
  const SpreadMode modes[] = {SpreadMode::Pad, SpreadMode::Repeat, SpreadMode::Reflect};
  for (SimdLevel l : runnable_levels())
    for (SamplingQuality q :
         {SamplingQuality::Nearest, SamplingQuality::Bilinear, SamplingQuality::Bicubic})
      for (SpreadMode mx : modes)
        for (SpreadMode my : modes)
          for (size_t ti = 0; ti < transforms.size(); ti++) {
            EncodedPaints eps;
            ImagePaint ip;
            ip.source = pm;
            ip.quality = q;
            // The modes are set separately for x and y and combined in all nine ways, since the
            // samplers must not apply one axis's mode to the other.
            ip.extend_x = mx;
            ip.extend_y = my;
            canvas_encode_paint(ip, transforms[ti], Affine::scale(1.25, 1.25), eps);
            // The paint returned by the encoder is not needed: with an empty list the record is at
            // index 0.
            const ImageRecord& r = std::get<ImageRecord>(eps.at(0));
            expect_span_matches(
                l, eps,
                [&](uint32_t X0, uint32_t Y0, uint32_t c, uint32_t row) {
                  return fine_ops(l).image_span_pixel(r, X0, Y0, c, row);
                },
                "quality " + std::to_string(int(q)) + " extend " + std::to_string(int(mx)) + "," +
                    std::to_string(int(my)) + " transform " + std::to_string(ti));
          }
}

// Table entries as the colour rule gives them, with the level's multiply-add.
std::vector<uint32_t> reference_table8(const GradientRecord& g, size_t n, bool fused) {
  // A fused multiply-add rounds once and the separate operations round twice, so the results can
  // differ in the last bit. The reference uses the same kind as the level because the entries are
  // compared for equality.
  auto madd = [&](float a, float b, float c) { return fused ? std::fmaf(a, b, c) : a * b + c; };
  auto byte = [&](float c) -> uint32_t {
    float v = madd(c, 255.0f, 0.5f);
    // The comparison is false for NaN, so undefined values become 0 like negative ones. Converting
    // them to an integer directly would be undefined behaviour.
    return v > 0.0f ? uint32_t(std::min(v, 255.0f)) : 0u;
  };
  // Marks entries that no segment writes, so a gap in the table shows up as a mismatch instead of
  // passing for transparent black.
  std::vector<uint32_t> out(n, 0xdeadbeef);
  // Positions are spaced by 1 / (n - 1), which puts entry 0 at t = 0 and the last at t = 1, while
  // the segment limits below are scaled by n.
  const float fn = float(n), inv = 1.0f / float(n - 1);
  float prev = 0;
  for (const ColorSegment& s : g.segments) {
    // A segment owns the entries from its start to its end, both cut down to whole numbers.
    // Between two stops at one position a equals b, so nothing is written and the colour jumps.
    const size_t a = size_t(prev * fn), b = std::min(size_t(s.end * fn), n);
    prev = s.end;
    // Entries are made in groups of four, so the last group may run past b. With n = 512 and an
    // end at 0.37, b is 189 and the group at 188 also writes 189 to 191. The next segment starts
    // at 189 and overwrites them, so the segments have to be handled in ascending order.
    for (size_t j = a; j < b; j += 4)
      for (size_t k = 0; k < 4 && j + k < n; k++) {
        // The group's start is multiplied out first and the step within the group added to it.
        // Computing (j + k) · inv in one go could round differently and miss the exact match.
        const float t = madd(float(k), inv, float(j) * inv);
        float c[4];
        for (int ch = 0; ch < 4; ch++) c[ch] = madd(s.slope[ch], t, s.base[ch]);
        // Straight segments interpolate unpremultiplied colours, so alpha is multiplied in per
        // entry, before the limits below.
        if (s.straight)
          for (int ch = 0; ch < 3; ch++) c[ch] *= c[3];
        const float alpha = c[3];
        // Limits colours to 1 and to the alpha, in that order, so that the result is validly
        // premultiplied even if the interpolation overshoots.
        for (float& v : c) v = std::min(std::min(v, 1.0f), alpha);
        // Red goes into the lowest byte and alpha into the highest, the word layout in which
        // table8 is compared.
        out[j + k] = byte(c[0]) | byte(c[1]) << 8 | byte(c[2]) << 16 | byte(c[3]) << 24;
      }
  }
  return out;
}

TEST(Gradients, TablesFollowTheColourRule) {
  const std::vector<std::vector<GradientStop>> ramps = {
      {stop(0, 1, 0, 0), stop(1, 0, 0, 1)},
      {stop(0, 0.2f, 0.9f, 0.1f, 0.6f), stop(0.37f, 1, 1, 0), stop(0.5f, 0, 0, 0, 0.1f),
       stop(0.93f, 0.3f, 0.4f, 0.5f)},
      {stop(0, 1, 1, 1), stop(0.25f, 0, 0, 0), stop(0.25f, 1, 0, 0, 0.5f), stop(1, 0, 1, 0)},
      {stop(0, 0, 0, 0), stop(0.001f, 1, 1, 1), stop(1, 0.5f, 0.25f, 0.125f, 0.75f)}};
  for (SimdLevel l : runnable_levels())
    for (size_t i = 0; i < ramps.size(); i++)
      for (AlphaMode am : {AlphaMode::Premultiplied, AlphaMode::Straight}) {
        EncodedPaints eps;
        GradientPaint g;
        g.geometry = LinearGeometry{{0, 0}, {100, 0}};
        g.stops = ramps[i];
        g.alpha_mode = am;
        const GradientRecord& r = grad(eps, encode(g, eps));
        // Has the level build the table before it is read in the comparison, and supplies the
        // entry count, which the reference takes as given.
        const size_t n = fine_ops(l).gradient_table_entries(r);
        // AVX2 is the one level treated as fusing its multiply-adds, matching the exemption in
        // expect_same_bytes_without_fused_steps.
        EXPECT_EQ(r.table8.entries, reference_table8(r, n, l == SimdLevel::Avx2))
            << "ramp " << i << " straight " << int(am) << " level " << simd_level_name(l);
      }
}

TEST(Gradients, SweepCentreAndLimitedColours) {
  for (SimdLevel l : runnable_levels()) {
    EncodedPaints eps;
    GradientPaint sw;
    sw.geometry = SweepGeometry{{5, 5}, 0, 6.2831853f};
    sw.stops = {stop(0, 1, 0, 0), stop(1, 0, 0, 1)};
    const GradientRecord& sr = grad(eps, encode(sw, eps));
    // The centre has no angle: it takes the colour at angle 0.
    EXPECT_EQ(fine_ops(l).gradient_t(sr, 5, 5), 0.0f);
    // Straight stops are premultiplied per entry.
    GradientPaint st;
    st.geometry = LinearGeometry{{0, 0}, {10, 0}};
    st.alpha_mode = AlphaMode::Straight;
    // Both stops are the same half-transparent red, so the position plays no part: red becomes 1 ·
    // 0.5, and 0.5 · 255 + 0.5 gives 128, the same as alpha.
    st.stops = {stop(0, 1, 0, 0, 0.5f), stop(1, 1, 0, 0, 0.5f)};
    const GradientRecord& str = grad(eps, encode(st, eps));
    EXPECT_EQ(PremulRgba8::from_u32(fine_ops(l).gradient_pixel(str, 0.5f)),
              (PremulRgba8{128, 0, 0, 128}));
    // A colour above its alpha is limited to the alpha.
    auto hand = std::make_unique<GradientRecord>();
    // Stops with channels up to 1 never premultiply to more than their alpha, so this segment is
    // set up by hand. The colour 0.9 over alpha 0.5 is cut to 0.5, which is 128 in all channels.
    ColorSegment seg;
    for (int k = 0; k < 3; k++) seg.base[k] = 0.9f;
    seg.base[3] = 0.5f;
    hand->segments = {seg};
    // Taken before the pointer is moved into `eps`. The record itself stays where it is on the
    // heap, so the reference remains valid.
    const GradientRecord& hr = *hand;
    eps.emplace_back(std::move(hand));
    EXPECT_EQ(PremulRgba8::from_u32(fine_ops(l).gradient_pixel(hr, 0.3f)),
              (PremulRgba8{128, 128, 128, 128}));
  }
}

// Samples at pixel centres, where the expected values follow from the filter weights alone.
TEST(Images, ExactSizeSamplesAndTheBicubicSpread) {
  const PremulRgba8 k{0, 0, 0, 0}, w{255, 255, 255, 255};
  for (SimdLevel l : runnable_levels()) {
    auto s = [&](const ImageRecord& r, float u) {
      return PremulRgba8::from_u32(fine_ops(l).image_sample(r, u, 0.5f));
    };
    // At pixel centres nearest and bilinear reproduce the pixels (bilinear weight 0).
    for (uint8_t q : {uint8_t(0), uint8_t(1)}) {
      ImageRecord r = image({k, w, k, w}, 4, 1, q);
      for (int i = 0; i < 4; i++) EXPECT_EQ(s(r, i + 0.5f), i % 2 ? w : k) << int(q) << " " << i;
    }
    // Bicubic spreads a pixel as 1/18, 8/9, 1/18 at its centre and its neighbours'.
    ImageRecord b = image({k, w, k, k}, 4, 1, 2);
    // The white pixel is the right neighbour here, and the padded left one is black, so the result
    // is 255 / 18 = 14.2, rounded to 14. At its own centre the white pixel gives 255 · 8 / 9 =
    // 226.7, rounded to 227. At 3.5 it is two pixels away and no longer counts.
    EXPECT_EQ(s(b, 0.5f), (PremulRgba8{14, 14, 14, 14}));
    EXPECT_EQ(s(b, 1.5f), (PremulRgba8{227, 227, 227, 227}));
    EXPECT_EQ(s(b, 2.5f), (PremulRgba8{14, 14, 14, 14}));
    EXPECT_EQ(s(b, 3.5f), k);
  }
}

TEST(Images, QuarterTurnMapsPixelsThroughTheGeneralPainter) {
  // Pixels r g / b w turned by 90 degrees and scaled by 4 about the origin, then moved into view.
  auto pm = std::make_shared<const Pixmap>(canvas_pixmap_from_data(
      {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}}, 2, 2, false));
  ImagePaint ip;
  ip.source = pm;
  ip.quality = SamplingQuality::Nearest;
  for (SimdLevel l : runnable_levels()) {
    // The matrix maps image (x, y) to (8 - 4y, 4x). Going back, the centre of target pixel (6, 1)
    // is (6.5, 1.5), which gives x = 0.375 and y = 0.375, the red pixel. Pixel (1, 6) gives x =
    // 1.625 and y = 1.625, the white one.
    Pixmap out = render_filled(l, ip, Affine{0, 4, -4, 0, 8, 0}, 8, 8);
    // Image x runs down the target, image y runs right to left.
    EXPECT_EQ(out.at(6, 1), (PremulRgba8{255, 0, 0, 255})) << simd_level_name(l);
    EXPECT_EQ(out.at(6, 6), (PremulRgba8{0, 255, 0, 255})) << simd_level_name(l);
    EXPECT_EQ(out.at(1, 1), (PremulRgba8{0, 0, 255, 255})) << simd_level_name(l);
    EXPECT_EQ(out.at(1, 6), (PremulRgba8{255, 255, 255, 255})) << simd_level_name(l);
  }
}

TEST(Images, UndefinedPositionsGiveTheSameInRangeBytesAtEveryLevel) {
  std::vector<PremulRgba8> px;
  // The nine pixels differ in red and blue, so picking another pixel changes the bytes. No channel
  // exceeds 200, the common alpha, as the check for premultiplied output requires.
  for (int i = 0; i < 9; i++) px.push_back({uint8_t(20 * i), 0, uint8_t(200 - 20 * i), 200});
  auto pm = std::make_shared<const Pixmap>(canvas_pixmap_from_data(px, 3, 3, true));
  // Positions of 1e30 and beyond, infinite and undefined ones.
  const Affine transforms[] = {Affine::scale(1e-30, 1e-30), Affine{1e-30, 1e-31, 0, 1e-30, 0, 0},
                               Affine::scale(0, 0), Affine::translate(1e30, -1e30)};
  for (const Affine& t : transforms) {
    for (SamplingQuality q :
         {SamplingQuality::Nearest, SamplingQuality::Bilinear, SamplingQuality::Bicubic}) {
      ImagePaint ip;
      ip.source = pm;
      ip.quality = q;
      // These modes have to compute a wrapped index from the huge position, whereas Pad would
      // simply end at an edge.
      ip.extend_x = SpreadMode::Repeat;
      ip.extend_y = SpreadMode::Reflect;
      expect_same_bytes_without_fused_steps(
          ip, t, (testing::Message() << int(q) << " " << t.a << " " << t.e).GetString());
    }
  }
}

// Resolver callback: `ctx` must point to a vector of exactly the type it is cast to, because the
// type is lost on the way through the void pointer.
SharedPixmap resolve_from_map(const void* ctx, uint32_t id) {
  const auto& m = *static_cast<const std::vector<std::pair<uint32_t, SharedPixmap>>*>(ctx);
  for (const auto& [k, v] : m)
    if (k == id) return v;
  // Null stands for an unknown id. The render then ends with an error that names the id, as the
  // test below expects.
  return nullptr;
}

TEST(Images, IdsResolveAtRenderTime) {
  std::vector<std::pair<uint32_t, SharedPixmap>> table = {
      {7, std::make_shared<const Pixmap>(canvas_pixmap_from_data(
              std::vector<PremulRgba8>(64, PremulRgba8{10, 20, 30, 255}), 8, 8, false))}};
  // Holds only the address of `table`, so the table must stay alive until rendering is done.
  const ImageResolver resolver{&table, &resolve_from_map};
  for (SimdLevel l : runnable_levels()) {
    for (uint32_t id : {7u, 8u}) {
      RenderContext ctx(8, 8, settings_for_level(l));
      ImagePaint ip;
      ip.source = ImageSource::from_id(id);
      ip.quality = SamplingQuality::Nearest;
      ctx.set_paint(ip);
      // Recording the fill does not look up the id, so an unknown one raises no error yet. It is
      // reported by render_to_buffer, which receives the resolver.
      ctx.fill_rect(0, 0, 8, 8);
      Pixmap out = canvas_pixmap_new(8, 8);
      auto err = ctx.render_to_buffer(out.bytes(), out.data.size() * 4, 8, 8, resolver);
      if (id == 7) {
        ASSERT_FALSE(err) << *err;
        // Index 27 is the pixel (3, 3) of the 8-wide target, well inside the fill.
        EXPECT_EQ(out.data[27], (PremulRgba8{10, 20, 30, 255}));
      } else {
        ASSERT_TRUE(err);
        EXPECT_NE(err->find("Image 8 is not registered"), std::string::npos) << *err;
      }
    }
  }
}

}  // namespace
}  // namespace folaria::raster

namespace folaria::raster {
namespace {

// ---------------------------------------------------------------------------------------------
// Image tints

// One 4 x 4 fill of a 1 x 1 image under nearest sampling through the fine stage.
PremulRgba8 tinted(SimdLevel l, PremulRgba8 px, std::optional<ImageTint> tint,
                   PremulRgba8 dst = {0, 0, 0, 0}) {
  EncodedPaints eps;
  ImagePaint ip;
  // The last argument states whether the image has translucent pixels. It follows the pixel's
  // alpha, so an opaque pixel can take the path that skips compositing.
  ip.source = std::make_shared<const Pixmap>(canvas_pixmap_from_data({px}, 1, 1, px.a != 255));
  ip.quality = SamplingQuality::Nearest;
  ip.tint = tint;
  Paint p = canvas_encode_paint(ip, Affine{}, Affine{}, eps);
  FineRasterizer st;
  // 1024 pixels are the 256 columns of 4 rows of a tile, so `dst` lies under the whole fill.
  for (int i = 0; i < 1024; i++) std::memcpy(st.top().b + i * 4, &dst, 4);
  fine_ops(l).fill_span(st, 0, 4, p, BlendMode{}, eps, ImageResolver{}, nullptr, nullptr);
  PremulRgba8 out;
  // Pixel 5 is column 1, row 1 of the column-major buffer, inside the four filled columns.
  std::memcpy(&out, st.top().b + 4 * 5, 4);
  return out;
}

// A mask uses only the image's alpha and scales the premultiplied tint by it: alpha 128 turns
// (255, 128, 0, 255) into (128, 64, 0, 128), and the image's colour is ignored. Modulate
// multiplies channel by channel, so (200, 100, 50) times (1, 0.5, 0) is (200, 50, 0).
TEST(Images, TintModes) {
  const ImageTint orange_mask{{1.0f, 0.5f, 0.0f, 1.0f}, TintMode::AlphaMask};
  const ImageTint half_blue_mask{{0.0f, 0.0f, 1.0f, 0.5f}, TintMode::AlphaMask};
  const ImageTint orange_mod{{1.0f, 0.5f, 0.0f, 1.0f}, TintMode::Modulate};
  struct Case {
    const char* what;
    PremulRgba8 px;
    ImageTint tint;
    PremulRgba8 want;
  } cases[] = {
      // The premultiplied tint is (255, 128, 0, 255) and (0, 0, 128, 128).
      {"mask on opaque", {10, 200, 30, 255}, orange_mask, {255, 128, 0, 255}},
      {"mask on transparent", {0, 0, 0, 0}, orange_mask, {0, 0, 0, 0}},
      {"mask on half alpha", {20, 20, 20, 128}, orange_mask, {128, 64, 0, 128}},
      {"translucent mask on opaque", {9, 9, 9, 255}, half_blue_mask, {0, 0, 128, 128}},
      {"modulate", {200, 100, 50, 255}, orange_mod, {200, 50, 0, 255}},
      {"modulate keeps alpha", {60, 40, 20, 100}, orange_mod, {60, 20, 0, 100}},
  };
  for (SimdLevel l : runnable_levels())
    for (const Case& c : cases)
      EXPECT_EQ(tinted(l, c.px, c.tint), c.want) << c.what << " at " << simd_level_name(l);
}

// In the second case the tint is (0, 0, 128, 128) when premultiplied. Over white, 255 - 128 = 127
// of the backdrop remains, which gives (127, 127, 255, 255).
TEST(Images, TintAppliesWhenPaintedInPlaceAndMakesTranslucent) {
  for (SimdLevel l : runnable_levels()) {
    // Opaque image, opaque tint: painted straight into the destination, still tinted.
    EXPECT_EQ(tinted(l, {10, 20, 30, 255}, ImageTint{{0, 1, 0, 1}, TintMode::AlphaMask},
                     {200, 200, 200, 255}),
              (PremulRgba8{0, 255, 0, 255}));
    // A translucent tint is composited over what lies below.
    EXPECT_EQ(tinted(l, {10, 20, 30, 255}, ImageTint{{0, 0, 1, 0.5f}, TintMode::AlphaMask},
                     {255, 255, 255, 255}),
              (PremulRgba8{127, 127, 255, 255}));
  }
  EncodedPaints eps;
  ImagePaint ip;
  ip.source = std::make_shared<const Pixmap>(
      canvas_pixmap_from_data(std::vector<PremulRgba8>(4, PremulRgba8{1, 2, 3, 255}), 2, 2, false));
  canvas_encode_paint(ip, Affine{}, Affine{}, eps);
  // An alpha just below 1 is enough to make the second record translucent, even though the image
  // itself is opaque. If the flag ignored the tint, the fill would replace the backdrop instead of
  // blending with it.
  ip.tint = ImageTint{{1, 1, 1, 0.99f}, TintMode::Modulate};
  canvas_encode_paint(ip, Affine{}, Affine{}, eps);
  EXPECT_FALSE(std::get<ImageRecord>(eps[0]).translucent);
  EXPECT_TRUE(std::get<ImageRecord>(eps[1]).translucent);
}

// ---------------------------------------------------------------------------------------------
// Kinds the back end refuses, and bytes from undefined floats

TEST(Paints, ExternalTextureEndsTheRenderWithAnError) {
  RenderContext ctx(8, 8, 0);
  EncodedPaints eps;
  eps.emplace_back(ExternalTextureRecord{3});
  // Goes to the dispatcher directly with a hand-made list of paints. The fill refers to its paint
  // only by index, so the same list has to be handed to rasterize again.
  ctx.dispatcher().fill_rect(0, 0, 8, 8, Paint::make_indexed(0), BlendMode{}, nullptr, eps);
  Pixmap out = canvas_pixmap_new(8, 8);
  auto err = ctx.dispatcher().rasterize(out.bytes(), out.data.size() * 4, 8, 8, eps);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("external texture"), std::string::npos) << *err;
}

// Stops may hold undefined or out-of-range channels, and the limits applied to them must not
// depend on how a level's minimum and maximum treat NaN.
TEST(Paints, UndefinedColoursGiveTheSameBytesAtEveryLevel) {
  uint32_t first = 0;
  for (SimdLevel l : runnable_levels()) {
    EncodedPaints eps;
    GradientPaint g;
    g.geometry = LinearGeometry{{0, 0}, {16, 0}};
    // Red is undefined throughout, green is constant and blue falls from 2 to -1, so near t = 0.25
    // it is about 1.25 and has to be limited.
    g.stops = {stop(0, NAN, 0.5f, 2.0f), stop(1, NAN, 0.5f, -1.0f)};
    const GradientRecord& r = grad(eps, encode(g, eps));
    const uint32_t px = fine_ops(l).gradient_pixel(r, 0.25f);
    // Sets the reference for the other levels, so Fallback has to come first in runnable_levels().
    // Otherwise the earlier levels would be compared with 0.
    if (l == SimdLevel::Fallback) first = px;
    EXPECT_EQ(px, first) << simd_level_name(l);
    EXPECT_EQ(PremulRgba8::from_u32(px).g, 128) << simd_level_name(l);
    // A tint channel of undefined value limits to 0.
    PremulRgba8 t = tinted(l, {9, 9, 9, 255}, ImageTint{{NAN, 1, 1, 1}, TintMode::Modulate});
    EXPECT_EQ(t, (PremulRgba8{0, 9, 9, 255})) << simd_level_name(l);
  }
}

// ---------------------------------------------------------------------------------------------
// Blurred rounded rectangles

const BlurredRoundedRectRecord& blurred(EncodedPaints& eps, const BlurredRoundedRectPaint& b,
                                        Affine t = {}) {
  // Unlike gradient records, this one is stored in `eps` itself and not behind a pointer. The
  // reference may not survive another encode, so a test that encodes two rectangles keeps copies.
  Paint p = canvas_encode_paint(b, Affine{}, t, eps);
  EXPECT_EQ(p.kind, Paint::Indexed);
  return std::get<BlurredRoundedRectRecord>(eps.at(p.index));
}

// The approximation has to be exactly odd, so that opposite sides of a rectangle match, and
// constant from 10 on, so that huge arguments stay harmless. Its accuracy of 2e-3 is below one
// step of an 8-bit channel.
TEST(BlurredRect, ErrorFunction) {
  for (SimdLevel l : runnable_levels()) {
    auto erf = fine_ops(l).blurred_rect_erf;
    EXPECT_EQ(erf(0.0f), 0.0f);
    for (float x : {0.01f, 0.3f, 0.9f, 1.7f, 3.0f, 9.5f}) {
      EXPECT_EQ(erf(-x), -erf(x)) << x;
      EXPECT_NEAR(erf(x), std::erf(x), 2e-3) << x;
    }
    EXPECT_EQ(erf(25.0f), erf(10.0f));
    EXPECT_EQ(erf(-1e30f), erf(-10.0f));
    EXPECT_NEAR(erf(10.0f), 1.0f, 1e-6);
    EXPECT_NEAR(erf(0.7f), blurred_rect_erf(0.7f), 1e-6);
  }
}

TEST(BlurredRect, CoverageAtSamplePoints) {
  EncodedPaints eps;
  const BlurredRoundedRectRecord big = blurred(eps, {0, 0, 400, 300, 10, 2, {1, 1, 1, 1}});
  // Corners (10, 10) and (16, 40) make a rectangle of 6 by 30, centred at (3, 15) in its own
  // space. The blur of 5 is nearly as large as its width.
  const BlurredRoundedRectRecord small = blurred(eps, {10, 10, 16, 40, 1, 5, {1, 1, 1, 1}});
  for (SimdLevel l : runnable_levels()) {
    auto alpha = fine_ops(l).blurred_rect_alpha;
    // Much larger than the blur: 2 · scale at the centre, which is 1.
    EXPECT_NEAR(alpha(big, 200, 150), 2 * big.scale, 1e-5);
    EXPECT_NEAR(alpha(big, 200, 150), 1.0f, 1e-5);
    // Far outside both erf values are about 1 and the coverage vanishes.
    EXPECT_LT(alpha(big, -40, 150), 1e-4);
    EXPECT_LT(alpha(big, 200, 400), 1e-4);
    // Halfway at a straight edge.
    EXPECT_NEAR(alpha(big, 0, 150), 0.5f, 2e-3);
    // Symmetric about the centre lines, on which x0 = r1 − adjusted_width / 2.
    for (float d : {0.0f, 1.5f, 7.25f, 33.0f}) {
      // Compared for equality, not within a tolerance: both points are equally far from the centre
      // line, and the offsets are exact in float.
      EXPECT_EQ(alpha(small, 3 + d, 9), alpha(small, 3 - d, 9)) << d;
      EXPECT_EQ(alpha(small, 2, 15 + d), alpha(small, 2, 15 - d)) << d;
    }
    // A rectangle thinner than its blur never reaches full coverage.
    EXPECT_LT(alpha(small, 3, 15), 0.5f);
    // An unrounded 6-wide strip blurred by 5 has about 0.45 coverage in the middle, as 3 / 5 of a
    // deviation on either side holds 45 % of a normal distribution. The limits of 0.3 and 0.5
    // enclose that.
    EXPECT_GT(alpha(small, 3, 15), 0.3f);
  }
  // Under the transform the rectangle's own space starts at its corner.
  EXPECT_EQ(small.to_rect.apply({10, 10}).x, 0.0);
  EXPECT_EQ(small.to_rect.apply({16, 40}).y, 30.0);
  // An empty colour or a rectangle with an undefined corner paints nothing.
  Paint none = canvas_encode_paint(BlurredRoundedRectPaint{0, 0, 4, 4, 0, 1, {1, 1, 1, 0}},
                                   Affine{}, Affine{}, eps);
  EXPECT_EQ(none.kind, Paint::Solid);
  EXPECT_EQ(none.solid.premul_u8.a, 0);
  Paint nan = canvas_encode_paint(BlurredRoundedRectPaint{0, NAN, 4, 4, 0, 1, {1, 1, 1, 1}},
                                  Affine{}, Affine{}, eps);
  EXPECT_EQ(nan.kind, Paint::Solid);
  EXPECT_EQ(nan.solid.premul_u8.a, 0);
}

// The exact blurred rounded rectangle at (x, y): the separable blur of the plain rectangle
// less the blur of the four corner pieces outside the rounding, each integrated exactly along
// y and numerically along x.
double exact_blurred(double w, double h, double r, double s, double x, double y) {
  // Normal distribution function with deviation s, written with erfc so that it stays accurate far
  // to the left, where 1 + erf would cancel.
  auto phi = [&](double v) { return 0.5 * std::erfc(-v / (std::sqrt(2.0) * s)); };
  auto g = [&](double v) { return std::exp(-v * v / (2 * s * s)) / (std::sqrt(2 * M_PI) * s); };
  // A difference of two distribution values is the blurred coverage of an interval, and the
  // product over x and y that of the plain rectangle.
  double plain = (phi(x) - phi(x - w)) * (phi(y) - phi(y - h));
  const int n = 200;
  const double cell = r / n;
  double cut = 0;
  // Integrates over r in 200 slices by the midpoint rule, and is skipped for square corners. The
  // corner pieces must not overlap, so r may be at most half the shorter side, a limit that three
  // of the test cases reach.
  for (int i = 0; i < n && r > 0; i++) {
    const double u = (i + 0.5) * cell;  // from the corner inwards
    // Height of the piece cut off at distance u from the side. It falls from r at the side to 0 at
    // u = r; for r = 10 and u = 2 it is 10 - sqrt(100 - 64) = 4. The maximum keeps rounding from
    // putting a negative number under the root.
    const double v = r - std::sqrt(std::max(r * r - (r - u) * (r - u), 0.0));
    const double top = phi(y) - phi(y - v), bottom = phi(y - h + v) - phi(y - h);
    // One slice accounts for all four corners: the two densities stand for the left and right
    // side, and top + bottom for the two ends.
    cut += cell * (g(x - u) + g(x - (w - u))) * (top + bottom);
  }
  return plain - cut;
}

TEST(BlurredRect, CloseToTheExactBlur) {
  struct Case {
    double w, h, r, s;
    // Largest accepted difference in coverage, where 0.01 is about 2.5 levels of 255.
    double tolerance;
  } cases[] = {
      // Larger than the blur: within a few levels of 255.
      {60, 40, 0, 3, 0.01},
      {60, 40, 8, 3, 0.02},
      {60, 40, 20, 2, 0.025},
      {50, 50, 6, 6, 0.03},
      {24, 24, 8, 4, 0.02},
      {50, 20, 10, 3, 0.07},
      {100, 30, 0, 10, 0.055},
      // A few deviations wide or less: the shape of the blob is rougher.
      {80, 12, 3, 5, 0.07},
      {12, 60, 6, 8, 0.075},
      {30, 30, 0, 12, 0.01},
      {40, 20, 0, 6, 0.05},
  };
  for (const Case& c : cases) {
    EncodedPaints eps;
    const auto& rec = blurred(eps, {0, 0, c.w, c.h, float(c.r), float(c.s), {1, 1, 1, 1}});
    double worst = 0;
    // Samples every half deviation and starts three deviations outside the rectangle, beyond which
    // the blur has almost vanished.
    for (double y = -3 * c.s; y <= c.h + 3 * c.s; y += c.s / 2)
      for (double x = -3 * c.s; x <= c.w + 3 * c.s; x += c.s / 2)
        worst = std::max(
            worst,
            std::abs(fine_ops(SimdLevel::Fallback).blurred_rect_alpha(rec, float(x), float(y)) -
                     exact_blurred(c.w, c.h, c.r, c.s, x, y)));
    EXPECT_LE(worst, c.tolerance) << c.w << "x" << c.h << " r " << c.r << " s " << c.s;
  }
}

TEST(BlurredRect, RenderedPixelsAndLevels) {
  // Rotated and scaled, partly off the target, two tiles wide.
  auto draw = [](SimdLevel l) {
    RenderContext ctx(300, 40, settings_for_level(l));
    ctx.set_transform(Affine{0.96, 0.28, -0.28, 0.96, 20, -6});
    BlurredRoundedRectPaint b{10, 5, 270, 30, 6, 4, {0.2f, 0.5f, 0.9f, 0.8f}};
    ctx.set_paint(b);
    // Reaches at least 15 units beyond the rectangle, almost four deviations of 4, so the edge of
    // the fill cuts off next to nothing of the blur.
    ctx.fill_rect(-5, -10, 290, 45);
    Pixmap out = canvas_pixmap_new(300, 40);
    auto err = ctx.render_to_buffer(out.bytes(), out.data.size() * 4, 300, 40);
    EXPECT_FALSE(err) << *err;
    return out;
  };
  // The Fallback level is the reference for both the peak value here and the byte comparison
  // below.
  Pixmap base = draw(SimdLevel::Fallback);
  uint8_t top = 0;
  for (const PremulRgba8& p : base.data) {
    EXPECT_TRUE(p.r <= p.a && p.g <= p.a && p.b <= p.a);
    top = std::max(top, p.a);
  }
  EXPECT_EQ(top, 204);  // 0.8 at full coverage
  for (SimdLevel l : runnable_levels()) {
    Pixmap pm = draw(l);
    int worst = 0;
    for (size_t i = 0; i < pm.data.size(); i++) {
      const uint8_t* a = reinterpret_cast<const uint8_t*>(&pm.data[i]);
      const uint8_t* b = reinterpret_cast<const uint8_t*>(&base.data[i]);
      for (int k = 0; k < 4; k++) worst = std::max(worst, std::abs(int(a[k]) - int(b[k])));
    }
    // Fused multiply-adds may tip a value over a rounding limit, so AVX2 may differ by one step
    // per channel. The other levels must match exactly.
    EXPECT_LE(worst, l == SimdLevel::Avx2 ? 1 : 0) << simd_level_name(l);
  }
  // Singular or extreme paint transforms give undefined positions: nothing is painted.
  for (SimdLevel l : runnable_levels()) {
    // The second matrix can still be inverted, but its positions are so large that they have to
    // end up as no coverage, just as with the singular one.
    for (const Affine& pt : {Affine::scale(0, 0), Affine::scale(1e-30, 1e-30)}) {
      Pixmap out =
          render_filled(l, BlurredRoundedRectPaint{0, 0, 4, 4, 1, 2, {1, 1, 1, 1}}, pt, 8, 8);
      for (const PremulRgba8& p : out.data) EXPECT_EQ(p.a, 0) << simd_level_name(l) << " " << pt.a;
    }
  }
}

}  // namespace
}  // namespace folaria::raster
