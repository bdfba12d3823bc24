// The blur plan and edge modes, the filter primitives on a layer's pixmap, and the store of
// filtered layers.
#include "pdf/raster/cpu/filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pdf/raster/cpu/layer_manager.h"

namespace folaria::raster {
namespace {

// Drives the blur plan, the convolution, the four supported primitives and the layer store on
// pixmaps small enough to work out by hand. Filter tests wrap a primitive in a one-node graph,
// apply it to a pixmap in place through a LayerManager, then compare pixels with exact bytes. Blur
// tests also call the plan and convolution directly, with a scratch pixmap of their own, so each
// stage can be checked apart from the layer code. The manager carries state between calls: its
// scratch appears with the first blur and stays, so checks on it depend on the order of the calls
// before them.
constexpr PremulRgba8 kClear{0, 0, 0, 0};

// One primitive per graph is what canvas_filter_unsupported demands; any other count would make
// the filter a no-op and leave the layer as drawn.
Filter filter_of(FilterPrimitive p) {
  auto g = std::make_shared<FilterGraph>();
  g->primitives.push_back(p);
  return Filter{g};
}

Pixmap uniform(uint16_t w, uint16_t h, PremulRgba8 c) {
  Pixmap p = canvas_pixmap_new(w, h);
  std::fill(p.data.begin(), p.data.end(), c);
  return p;
}

TEST(Blur, PlanTable) {
  struct Case {
    float sigma;
    // While the variance is above 4, each halving maps v to (v - 3) / 4, and the taps are 2 ·
    // ceil(3 · sqrt(v)) + 1. Deviation 10 goes 100, 24.25, 5.3125, 0.578: three halvings, then
    // ceil(2.28) = 3 gives 7 taps. Deviation 2 has v = 4 exactly, which stays at full size with
    // the widest kernel of 13, while 2.0001 just passes the limit and drops to about 0.25 and 5
    // taps.
    unsigned n, taps;
  } cases[] = {{1, 0, 7}, {2, 0, 13}, {2.0001f, 1, 5}, {3, 1, 9}, {10, 3, 7}, {0.1f, 0, 3}};
  for (const Case& c : cases) {
    auto plan = canvas_blur_plan_device(c.sigma);
    ASSERT_TRUE(plan) << c.sigma;
    EXPECT_EQ(plan->n, c.n) << c.sigma;
    EXPECT_EQ(plan->taps, c.taps) << c.sigma;
    const float* k = plan->w;
    float sum = 0;
    for (unsigned i = 0; i < plan->taps; i++) sum += k[i];
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
    // The neighbours one pixel away weigh exp(-1 / 0.02), about e^-50, so the three taps act as an
    // identity kernel.
    if (c.sigma == 0.1f) {
      EXPECT_LT(k[0], 1e-6f);
      EXPECT_NEAR(k[1], 1.0f, 1e-6f);
    }
  }
  EXPECT_FALSE(canvas_blur_plan_device(0));
  EXPECT_FALSE(canvas_blur_plan_device(-1));
  // NaN fails the plan's test `sigma > 0`, which is written so that it is rejected along with zero
  // and negative values.
  EXPECT_FALSE(canvas_blur_plan_device(std::numeric_limits<float>::quiet_NaN()));
}

TEST(Blur, TransformScalesTheDeviation) {
  struct Case {
    Affine t;
    // The wanted value is the deviation times the mean of the two singular values: scale(3, 1)
    // gives (3 + 1) / 2 = 2. The all-zero matrix still yields a plan, because each singular value
    // is held at 1e-6 or more.
    float sd, want;
  } cases[] = {
      {Affine::scale(2, 2), 1, 2},
      {Affine{0.6, 0.8, -0.8, 0.6, 40, 9}, 1.5f, 1.5f},  // rotation and translation
      {Affine::scale(3, 1), 1, 2},
      {Affine{0, 0, 0, 0, 0, 0}, 1, 1e-6f},
  };
  for (const Case& c : cases) {
    auto plan = canvas_blur_plan(c.sd, c.t);
    ASSERT_TRUE(plan);
    EXPECT_NEAR(plan->sigma, c.want, 1e-5f) << c.t.a << " " << c.t.b;
  }
}

TEST(Blur, UniformStaysUniformButNoneFades) {
  const PremulRgba8 c{30, 90, 150, 200};
  // These deviations take 0, 1 and 3 halvings, so both the direct convolution and the path through
  // smaller levels are run. Six rows are fewer than the 7 taps of deviation 1, so its column pass
  // reads past an edge for every row.
  for (float sigma : {1.0f, 3.0f, 10.0f}) {
    for (EdgeMode m : {EdgeMode::Duplicate, EdgeMode::Wrap, EdgeMode::Mirror, EdgeMode::None}) {
      Pixmap p = uniform(300, 6, c);
      Pixmap s = canvas_pixmap_new(300, 6);
      auto plan = canvas_blur_plan_device(sigma);
      ASSERT_TRUE(plan);
      canvas_gaussian_blur(p, s, *plan, m);
      ASSERT_EQ(p.data.size(), 300u * 6);
      bool all_same = true;
      for (auto q : p.data) all_same = all_same && q == c;
      if (m == EdgeMode::None) {
        EXPECT_FALSE(all_same) << sigma;
        // Reads outside the pixmap count as transparent and the weights are not rescaled for them,
        // so the corner loses coverage.
        EXPECT_LT(p.at(0, 0).a, c.a);
      } else {
        // Exact equality can hold because the integer steps keep a constant c: halving gives (8c +
        // 4) >> 3 = c and doubling (4c + 2) >> 2 = c. The float kernel sums to 1 closely enough
        // for rounding to return the same byte.
        EXPECT_TRUE(all_same) << sigma << " mode " << int(m);
      }
    }
  }
}

TEST(Blur, EdgeModesReadPastTheBorder) {
  // A one-tap-at-the-end kernel reads a single neighbour: out[x] = in[x + shift].
  const PremulRgba8 a{10, 0, 0, 10}, b{20, 0, 0, 20}, c{30, 0, 0, 30};
  struct Case {
    EdgeMode m;
    int k;  // the tap with weight 1 of a 5-tap kernel: reads x - 2 + k
    uint32_t x;
    PremulRgba8 want;
  } cases[] = {
      {EdgeMode::Duplicate, 4, 2, c}, {EdgeMode::Duplicate, 0, 0, a},
      {EdgeMode::Wrap, 4, 2, b},      {EdgeMode::Wrap, 0, 0, b},
      {EdgeMode::Mirror, 3, 2, c},    {EdgeMode::Mirror, 0, 0, b},  // -2 reads index 1
      {EdgeMode::Mirror, 1, 0, a},                                  // -1 reads index 0
      {EdgeMode::None, 4, 2, kClear}, {EdgeMode::None, 0, 1, kClear},
  };
  for (const Case& t : cases) {
    Pixmap p = canvas_pixmap_new(3, 1);
    p.data = {a, b, c};
    Pixmap s = canvas_pixmap_new(3, 1);
    float k[5] = {0, 0, 0, 0, 0};
    // The same kernel also runs down the columns. With a single row, Duplicate, Wrap and Mirror
    // fold every row index back to 0, so that pass leaves the result of the row pass as it is.
    k[t.k] = 1;
    canvas_blur_convolve(p, s, 3, 1, k, 5, t.m);
    EXPECT_EQ(p.at(t.x, 0), t.want) << int(t.m) << " tap " << t.k << " x " << t.x;
  }
}

TEST(Blur, OddLevelsComeBackToTheirSizeAndStayInside) {
  // 300 × 6 halves to 150 × 3 and 75 × 2 (σ = 5: two halvings); nothing is written outside the
  // pixmap's pixels, which a wider scratch would show.
  Pixmap p = canvas_pixmap_new(300, 6);
  p.at(150, 3) = {255, 255, 255, 255};
  // The scratch is larger than the pixmap and filled with a marker, so its row length differs from
  // the pixmap's and a stray write shows up.
  Pixmap s = uniform(400, 9, {1, 2, 3, 4});
  auto plan = canvas_blur_plan_device(5);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->n, 2u);
  canvas_gaussian_blur(p, s, *plan, EdgeMode::None);
  // Growing back is limited by the recorded sizes: 2 rows double to 4 but are cut to 3, and those
  // then double to 6.
  EXPECT_EQ(p.width, 300);
  EXPECT_EQ(p.height, 6);
  ASSERT_EQ(p.data.size(), 1800u);
  EXPECT_GT(p.at(150, 3).a, 0);
  EXPECT_LT(p.at(150, 3).a, 255);
  EXPECT_EQ(p.at(0, 0), kClear);
  for (uint32_t y = 0; y < 9; y++)
    for (uint32_t x = 0; x < 400; x++)
      if (x >= 75 || y >= 2) {
        // The scratch is used for the convolution alone, which runs at the smallest level, so just
        // its top-left 75 × 2 pixels may change.
        ASSERT_EQ(s.at(x, y), (PremulRgba8{1, 2, 3, 4})) << x << "," << y;
      }
}

TEST(Filters, FloodCoversTheWholeLayer) {
  LayerManager lm;
  Pixmap p = canvas_pixmap_new(4, 4);
  p.at(1, 1) = {9, 9, 9, 255};
  FilterPrimitive flood;
  flood.kind = FilterKind::Flood;
  flood.color[0] = 1;
  flood.color[1] = 0.5f;
  flood.color[3] = 0.5f;
  canvas_apply_filter_layer(filter_of(flood), p, lm, Affine{});
  // The colour is given unpremultiplied: green 0.5 · 0.5 · 255 = 63.75 becomes 64 and alpha 127.5
  // becomes 128. The pixel drawn beforehand is replaced, not blended with.
  for (auto q : p.data) EXPECT_EQ(q, (PremulRgba8{128, 64, 0, 128}));
}

TEST(Filters, OffsetRoundsAndFollowsTheLinearPart) {
  struct Case {
    float dx, dy;
    Affine t;
    int mx, my;  // expected device move
  } cases[] = {
      {0.4f, -0.6f, Affine{}, 0, -1},
      {2.5f, -2.5f, Affine{}, 3, -3},
      {1, 2, Affine{2, 0, 0, 2, 50, -70}, 2, 4},  // scale doubles, translation ignored
      {1, 0, Affine{0, 1, -1, 0, 0, 0}, 0, 1},    // a quarter turn
      {std::numeric_limits<float>::quiet_NaN(), 1, Affine{}, 0, 0},  // NaN reaches both: no move
  };
  for (const Case& c : cases) {
    LayerManager lm;
    Pixmap p = canvas_pixmap_new(9, 9);
    p.at(4, 4) = {7, 7, 7, 7};
    FilterPrimitive off;
    off.kind = FilterKind::Offset;
    off.dx = c.dx;
    off.dy = c.dy;
    canvas_apply_filter_layer(filter_of(off), p, lm, c.t);
    int n = 0;
    // Exactly one pixel with coverage means that the old position was cleared and that no second
    // copy was left behind.
    for (auto q : p.data) n += q.a != 0;
    EXPECT_EQ(n, 1) << c.dx << "," << c.dy;
    EXPECT_EQ(p.at(uint32_t(4 + c.mx), uint32_t(4 + c.my)).a, 7) << c.dx << "," << c.dy;
  }
}

TEST(Filters, PixmapOffsetMovesInPlaceAndClearsTheRest) {
  Pixmap base = canvas_pixmap_new(5, 4);
  for (uint32_t y = 0; y < 4; y++)
    for (uint32_t x = 0; x < 5; x++) base.at(x, y) = {uint8_t(x), uint8_t(y), 0, 255};
  for (int dx : {-6, -2, 0, 1, 4, 5}) {
    // Positive dy must walk the rows from the bottom up and negative dy from the top down. With dy
    // = 0 source and destination share a row and overlap.
    for (int dy : {-4, -1, 0, 3}) {
      Pixmap p = base;
      canvas_pixmap_offset(p, float(dx), float(dy));
      for (int y = 0; y < 4; y++) {
        for (int x = 0; x < 5; x++) {
          int sx = x - dx, sy = y - dy;
          PremulRgba8 want = (sx >= 0 && sx < 5 && sy >= 0 && sy < 4) ? base.at(sx, sy) : kClear;
          ASSERT_EQ(p.at(x, y), want) << dx << "," << dy << " at " << x << "," << y;
        }
      }
    }
  }
  Pixmap p = base;
  // 3e9 is above the 32-bit maximum, so it is held at 2147483647, which is still wider than the
  // pixmap.
  canvas_pixmap_offset(p, 3e9f, 0);  // saturates, everything leaves
  for (auto q : p.data) EXPECT_EQ(q, kClear);
  Pixmap empty;
  canvas_pixmap_offset(empty, 2, 2);
  EXPECT_TRUE(empty.data.empty());
}

TEST(Filters, DropShadowSitsUnderTheLayer) {
  FilterPrimitive sh;
  sh.kind = FilterKind::DropShadow;
  sh.dx = 2;
  sh.dy = 1;
  sh.color[0] = 1;
  sh.color[3] = 1;
  // Deviation 0: a hard-edged, moved, tinted copy under the layer.
  LayerManager lm;
  Pixmap p = canvas_pixmap_new(8, 4);
  p.at(1, 1) = {0, 0, 255, 255};
  p.at(3, 2) = {0, 0, 100, 100};
  canvas_apply_filter_layer(filter_of(sh), p, lm, Affine{});
  EXPECT_EQ(p.at(1, 1), (PremulRgba8{0, 0, 255, 255}));
  // The shadow of (1, 1) lands here with full coverage and shows through the 155 / 255 that the
  // layer pixel leaves open: red is 155, alpha 155 + 100 = 255.
  EXPECT_EQ(p.at(3, 2), (PremulRgba8{155, 0, 100, 255}));  // the layer pixel over the shadow
  EXPECT_EQ(p.at(5, 3), (PremulRgba8{100, 0, 0, 100}));
  EXPECT_EQ(p.at(0, 0), kClear);
  EXPECT_FALSE(lm.scratch);  // no blur, no scratch
  // Half the colour's alpha: an opaque pixel is unchanged, the shadow shows at half coverage.
  sh.color[3] = 0.5f;
  Pixmap q = canvas_pixmap_new(8, 4);
  q.at(1, 1) = {0, 0, 255, 255};
  q.at(3, 2) = {0, 0, 255, 255};
  canvas_apply_filter_layer(filter_of(sh), q, lm, Affine{});
  EXPECT_EQ(q.at(3, 2), (PremulRgba8{0, 0, 255, 255}));
  // Coverage is 255 · 0.5 = 127.5, rounded to 128, and the red tint is 255 · 128 / 255 = 128.
  EXPECT_EQ(q.at(5, 3), (PremulRgba8{128, 0, 0, 128}));
  // Out-of-range colours are limited, never wrapped.
  sh.color[0] = 7;
  sh.color[3] = -1;
  Pixmap r = canvas_pixmap_new(8, 4);
  r.at(1, 1) = {0, 0, 255, 255};
  canvas_apply_filter_layer(filter_of(sh), r, lm, Affine{});
  // Red 7 is held at 255, but alpha -1 gives zero coverage, and the tint is scaled by coverage, so
  // nothing is drawn.
  EXPECT_EQ(r.at(3, 2), kClear);
  // With a deviation the shadow is blurred through the manager's scratch.
  sh.color[0] = 0;
  sh.color[3] = 1;
  sh.std_deviation = 1;
  sh.edge_mode = EdgeMode::None;
  Pixmap b = canvas_pixmap_new(16, 8);
  b.at(4, 3) = {0, 0, 255, 255};
  canvas_apply_filter_layer(filter_of(sh), b, lm, Affine{});
  ASSERT_TRUE(lm.scratch);
  EXPECT_GE(lm.scratch->width, 16);
  EXPECT_GE(lm.scratch->height, 8);
  EXPECT_EQ(b.at(4, 3), (PremulRgba8{0, 0, 255, 255}));
  // The blurred shadow is centred on (4 + 2, 3 + 1) = (6, 4) and fades outwards; (8, 4) is two
  // pixels off, within the three-pixel reach of the 7 taps.
  EXPECT_GT(b.at(6, 4).a, b.at(8, 4).a);
  EXPECT_GT(b.at(8, 4).a, 0);
}

TEST(Filters, GaussianBlurFollowsTheLayerTransform) {
  LayerManager lm;
  FilterPrimitive blur;
  blur.kind = FilterKind::GaussianBlur;
  blur.edge_mode = EdgeMode::None;
  Pixmap dot = canvas_pixmap_new(33, 33);
  dot.at(16, 16) = {255, 255, 255, 255};
  Pixmap same = dot;
  canvas_apply_filter_layer(filter_of(blur), same, lm, Affine{});  // deviation 0
  EXPECT_EQ(same.data, dot.data);
  blur.std_deviation = -3;
  canvas_apply_filter_layer(filter_of(blur), same, lm, Affine{});
  EXPECT_EQ(same.data, dot.data);
  blur.std_deviation = 1;
  Pixmap a = dot, b = dot;
  canvas_apply_filter_layer(filter_of(blur), a, lm, Affine::scale(3, 1));
  blur.std_deviation = 2;
  canvas_apply_filter_layer(filter_of(blur), b, lm, Affine{});
  // scale(3, 1) with deviation 1 averages to a device deviation of 2, the same plan as deviation 2
  // untransformed. The blur is equally wide on both axes, not stretched along x.
  EXPECT_EQ(a.data, b.data);
  EXPECT_LT(a.at(16, 16).a, 255);
}

TEST(Filters, UnsupportedFiltersLeaveTheLayerAsDrawn) {
  const char* prim = "unsupported filter primitive";
  const char* count = "unsupported filter: a filter graph must have exactly one primitive";
  for (FilterKind k :
       {FilterKind::ColorMatrix, FilterKind::Composite, FilterKind::Blend, FilterKind::Morphology,
        FilterKind::ConvolveMatrix, FilterKind::Turbulence, FilterKind::DisplacementMap,
        FilterKind::ComponentTransfer, FilterKind::Image, FilterKind::Tile,
        FilterKind::DiffuseLighting, FilterKind::SpecularLighting}) {
    FilterPrimitive p;
    p.kind = k;
    Filter f = filter_of(p);
    ASSERT_TRUE(canvas_filter_unsupported(f));
    EXPECT_STREQ(canvas_filter_unsupported(f), prim);
    LayerManager lm;
    Pixmap px = uniform(3, 3, {1, 2, 3, 4});
    canvas_apply_filter_layer(f, px, lm, Affine{});
    EXPECT_EQ(px.data, uniform(3, 3, {1, 2, 3, 4}).data);
  }
  FilterPrimitive flood;
  flood.kind = FilterKind::Flood;
  flood.color[3] = 1;
  auto two = std::make_shared<FilterGraph>();
  two->primitives = {flood, flood};
  auto none = std::make_shared<FilterGraph>();
  // The last filter has no graph at all, so the null test has to come before the count of
  // primitives.
  for (const Filter& f : {Filter{two}, Filter{none}, Filter{}}) {
    EXPECT_STREQ(canvas_filter_unsupported(f), count);
    LayerManager lm;
    Pixmap px = uniform(3, 3, {1, 2, 3, 4});
    canvas_apply_filter_layer(f, px, lm, Affine{});
    EXPECT_EQ(px.at(1, 1), (PremulRgba8{1, 2, 3, 4}));
  }
  for (FilterKind k :
       {FilterKind::Flood, FilterKind::GaussianBlur, FilterKind::DropShadow, FilterKind::Offset}) {
    FilterPrimitive p;
    p.kind = k;
    EXPECT_FALSE(canvas_filter_unsupported(filter_of(p)));
  }
}

TEST(Filters, DeviationsWithoutAFiniteValueLeaveTheLayerAndHugeOnesAverageIt) {
  // A pixmap of two halves, to see whether anything moved.
  auto halves = [] {
    Pixmap p = uniform(40, 8, {0, 0, 0, 0});
    for (uint16_t y = 0; y < 8; y++)
      for (uint16_t x = 0; x < 20; x++) p.at(x, y) = {200, 100, 0, 200};
    return p;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (FilterKind k : {FilterKind::GaussianBlur, FilterKind::DropShadow}) {
    for (float sd : {inf, -inf, nan}) {
      FilterPrimitive p;
      p.kind = k;
      p.std_deviation = sd;
      // A NaN deviation yields no blur plan, which drop_shadow takes as a hard shadow. The offset
      // and full alpha would make such a shadow visible if the finite check were not made first.
      p.dx = 3;
      p.color[3] = 1;
      LayerManager lm;
      Pixmap px = halves();
      canvas_apply_filter_layer(filter_of(p), px, lm, Affine{});
      EXPECT_EQ(px.data, halves().data) << int(k) << " " << sd;
    }
  }
  // Finite but beyond what any target shows, directly or through the transform: the plan stays
  // finite and a duplicating edge averages the layer to one colour.
  for (float sigma : {3e5f, 1e30f, inf}) {
    auto plan = canvas_blur_plan_device(sigma);
    ASSERT_TRUE(plan) << sigma;
    // The deviation is capped at 2^18, a variance of 2^36, which takes 17 halvings to come down to
    // 4 or less. Without the cap an infinite variance would never shrink and the loop would not
    // end.
    EXPECT_LE(plan->n, 20u) << sigma;
  }
  struct Case {
    float sd;
    Affine t;
  } cases[] = {{1e30f, Affine{}}, {1e6f, Affine::scale(1e15, 1e15)}};
  for (const Case& c : cases) {
    FilterPrimitive p;
    p.kind = FilterKind::GaussianBlur;
    p.std_deviation = c.sd;
    p.edge_mode = EdgeMode::Duplicate;
    LayerManager lm;
    Pixmap px = halves();
    canvas_apply_filter_layer(filter_of(p), px, lm, c.t);
    // The 40 × 8 layer reaches 1 × 1 after six halvings and stays there for the rest; growing back
    // then copies that one pixel everywhere.
    for (auto q : px.data) EXPECT_EQ(q, px.data[0]) << c.sd;
    EXPECT_GT(px.data[0].a, 0);
  }
}

TEST(LayerManager, TileRegionsComeFromTheStoredBox) {
  LayerManager lm;
  // Box of wide tiles (2, 1)..(4, 3): a 512 × 8 pixmap.
  Pixmap pm = canvas_pixmap_new(512, 8);
  // Tiles are 256 × 4 pixels, so this is pixel (3, 2) of the second tile across and down in the
  // box, wide tile (3, 2).
  pm.at(256 + 3, 4 + 2) = {5, 6, 7, 8};
  layer_manager_insert(lm, 7, WideTilesBbox{{2, 1, 4, 3}}, std::move(pm));
  auto r = layer_manager_tile_region(lm, 7, 3, 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->x, 1);
  EXPECT_EQ(r->y, 1);
  EXPECT_EQ(r->width, 256);
  EXPECT_EQ(r->height, 4);
  // Rows are byte pointers with four bytes a pixel: row 2, pixel 3, alpha byte.
  EXPECT_EQ(r->rows[2][3 * 4 + 3], 8);
  struct Miss {
    uint32_t id;
    uint16_t tx, ty;
  } misses[] = {{8, 2, 1}, {7, 1, 1}, {7, 4, 1}, {7, 2, 0}, {7, 2, 3}};
  // An unknown id, then one step outside each side of the box; its right and bottom bounds are
  // exclusive, so 4 and 3 already miss.
  for (const Miss& m : misses) EXPECT_FALSE(layer_manager_tile_region(lm, m.id, m.tx, m.ty));
  // A short pixmap gives short regions, and a second insert replaces the first.
  layer_manager_insert(lm, 7, WideTilesBbox{{0, 0, 1, 2}}, canvas_pixmap_new(100, 6));
  auto s = layer_manager_tile_region(lm, 7, 0, 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->width, 100);
  // Tile row 1 starts at pixel row 4, and 6 rows leave 2 for it; row pointers past the region's
  // height are null.
  EXPECT_EQ(s->height, 2);
  EXPECT_EQ(s->rows[2], nullptr);
  EXPECT_FALSE(layer_manager_tile_region(lm, 7, 3, 2));
  EXPECT_FALSE(layer_manager_tile_region(lm, 9, 0, 0));
  // An empty pixmap (a 16-bit width that wrapped) yields nothing.
  layer_manager_insert(lm, 9, WideTilesBbox{{0, 0, 1, 1}}, canvas_pixmap_new(0, 4));
  EXPECT_FALSE(layer_manager_tile_region(lm, 9, 0, 0));
}

TEST(LayerManager, ScratchIsMadeOnceAndGrows) {
  LayerManager lm;
  Pixmap& a = layer_manager_scratch(lm, 20, 8);
  EXPECT_EQ(a.width, 20);
  EXPECT_EQ(a.data.size(), 160u);
  Pixmap& b = layer_manager_scratch(lm, 10, 4);  // big enough: unchanged
  EXPECT_EQ(&a, &b);
  // The scratch may be wider than asked for, so its rows must be stepped by its own width, not by
  // the requested one.
  EXPECT_EQ(b.width, 20);
  Pixmap& c = layer_manager_scratch(lm, 30, 2);
  EXPECT_EQ(c.width, 30);
  // Growing takes the requested size, not the larger of old and new on each axis: the height falls
  // from 8 to 2.
  EXPECT_EQ(c.height, 2);
  EXPECT_GE(c.data.size(), 60u);
}

}  // namespace
}  // namespace folaria::raster
