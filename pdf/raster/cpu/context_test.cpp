// The render context and dispatcher: budget, rectangle routes, regions, masks, filters and
// the allocation behaviour of repeated recordings.
#include "pdf/raster/cpu/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <tuple>

#include "testing/alloc_count/alloc_count.h"
#include "testing/raster/runnable_levels.h"

namespace folaria::raster {
namespace {

Pixmap render(RenderContext& ctx) {
  Pixmap pm = canvas_pixmap_new(ctx.width(), ctx.height());
  auto e = ctx.render_to_buffer(pm.bytes(), pm.data.size() * 4, ctx.width(), ctx.height());
  EXPECT_FALSE(e) << *e;
  return pm;
}

Path tri() {
  Path p;
  p.move_to({3, 3});
  p.line_to({90, 10});
  p.cubic_to({60, 40}, {30, 80}, {10, 90});
  p.close();
  return p;
}

TEST(Context, CoverageBudget) {
  RenderContext ctx(100, 100, 0);
  ctx.set_max_coverage(0);
  ctx.fill_rect(0, 0, 50, 50);
  EXPECT_TRUE(ctx.coverage_full());
  Path clip;
  clip.rect(0, 0, 10, 10);
  // An over-budget clip must not leave the layer unclipped: it draws nothing at all.
  ctx.set_max_coverage(~uint64_t(0));
  RenderContext c2(100, 100, 0);
  c2.set_max_coverage(20001);
  c2.fill_rect(0, 0, 100, 100);
  EXPECT_FALSE(c2.coverage_full());
  c2.fill_path(tri());
  EXPECT_TRUE(c2.coverage_full());
  RenderContext c3(100, 100, 0);
  c3.set_max_coverage(0);
  c3.push_clip_layer(clip);
  c3.set_max_coverage(~uint64_t(0));
  c3.fill_rect(0, 0, 100, 100);
  c3.pop_layer();
  Pixmap pm = render(c3);
  for (const auto& p : pm.data) EXPECT_EQ(p.a, 0);
}

TEST(Context, RectangleRouteDependsOnSkew) {
  for (double b : {0.0002, 0.0003}) {
    RenderContext ctx(64, 64, 0);
    ctx.set_transform({1, b, 0, 1, 0, 0});
    ctx.fill_rect(0, 0, 60, 60);
    Pixmap pm = render(ctx);
    // The skewed quadrilateral misses a sliver at the bottom right corner's far edge; the
    // rectangle route fills the bounding box (rows up to ceil(60 + 60 b)).
    uint8_t a = pm.at(59, 60).a;
    if (b < 1.0 / 4096)
      EXPECT_GT(a, 0) << b;
    else
      EXPECT_LT(a, 10) << b;
  }
}

TEST(Context, RectangleFastPathBoundaryAndNan) {
  struct Case {
    double b;
    bool fast;
  } cases[] = {{1.0 / 4096, true}, {std::nextafter(1.0 / 4096, 1.0), false}};
  for (const Case& c : cases) {
    RenderContext ctx(64, 64, 0);
    ctx.set_transform({1, c.b, 0, 1, 0, 0});
    ctx.fill_rect(0, 0, 60, 60);
    // The rectangle route records no lines; the path route flattens four of them.
    EXPECT_EQ(ctx.dispatcher().strip_generator.line_buf.empty(), c.fast) << c.b;
  }
  // A NaN skew fails the test; the path route then drops the NaN path entirely.
  RenderContext nan(64, 64, 0);
  nan.set_transform({1, NAN, 0, 1, 0, 0});
  nan.fill_rect(0, 0, 60, 60);
  EXPECT_TRUE(nan.dispatcher().strip_storage.alphas.empty());
  RenderContext th(64, 64, 0);
  th.set_coverage_threshold(128);
  th.fill_rect(0, 0, 10, 10);
  EXPECT_FALSE(th.dispatcher().strip_generator.line_buf.empty());
}

// The rows a rectangle covers wholly are cut once and repeated; the picture must be the one of
// the same rectangle drawn in slices too short for that (every pixel lies in one slice), bare,
// in a clip layer whose box starts below the rectangle's top, and in a layer with opacity.
TEST(Context, RectangleRowsRecordedOnceDrawAsSlices) {
  struct Rect {
    double x0, y0, x1, y1;
  } rects[] = {
      {0.3, 0.7, 599.6, 63.4},   // partial rows at both ends, across three tiles
      {0, 0, 600, 64},           // whole tiles: the background shortcut when opaque
      {1.5, 2.5, 3.25, 57.5},    // within one group of four columns
      {-2, 5, 2.5, 41},          // off the left edge
      {250.5, 3.75, 262.5, 40},  // across a tile border
      {10, 0.25, 300, 64},
  };
  auto draw = [](RenderContext& ctx, int setting, const Rect& r, float alpha, bool sliced) {
    ctx.set_paint(SolidColor{{0.1f, 0.5f, 0.9f, 1}});
    ctx.fill_rect(0, 20, 600, 30);
    if (setting == 1) {
      Path clip;
      clip.rect(20, 26, 580, 60);
      ctx.push_clip_layer(clip);
    } else if (setting == 2) {
      ctx.push_layer(std::nullopt, 0.5f, nullptr);
    }
    ctx.set_paint(SolidColor{{0.8f, 0.2f, 0.1f, alpha}});
    if (!sliced) {
      ctx.fill_rect(r.x0, r.y0, r.x1, r.y1);
    } else {
      // Cut on multiples of 8: each slice holds at most two whole bands.
      double a = r.y0;
      while (a < r.y1) {
        const double b = std::min(r.y1, 8 * std::floor(a / 8) + 8);
        ctx.fill_rect(r.x0, a, r.x1, b);
        a = b;
      }
    }
    if (setting != 0) ctx.pop_layer();
  };
  for (SimdLevel l : runnable_levels())
    for (int setting = 0; setting < 3; setting++)
      for (float alpha : {1.0f, 0.6f})
        for (const Rect& r : rects) {
          RenderContext whole(600, 64, settings_for_level(l)),
              slices(600, 64, settings_for_level(l));
          draw(whole, setting, r, alpha, false);
          draw(slices, setting, r, alpha, true);
          const Pixmap a = render(whole), b = render(slices);
          size_t diff = 0;
          for (size_t i = 0; i < a.data.size(); i++) diff += !(a.data[i] == b.data[i]);
          EXPECT_EQ(diff, 0u) << simd_level_name(l) << " setting " << setting << " alpha " << alpha
                              << " rect " << r.x0 << "," << r.y0;
        }
}

// A rectangle in one tile column is recorded without strips; its picture must be the one its
// strips give, over a backdrop, for rectangles aligned, fractional, within one pixel, tall,
// cut by the target's edges, at and across the tiles' borders, in each paint and blend.
TEST(Context, RectangleRecordedWithoutStripsDrawsAsItsStrips) {
  struct Rect {
    double x0, y0, x1, y1;
  } rects[] = {
      {0, 0, 8, 8},           {0.3, 0.7, 7.6, 7.4},       {2.2, 1.1, 2.6, 1.3},
      {1.5, 2.5, 3.25, 37.5}, {-5, -3, 20.5, 10.25},      {250, 3, 255.5, 21},
      {252.5, 2, 256, 9},     {250.5, 3.75, 262.5, 40},   {280.25, 30.5, 320, 45},
      {0, 0, 300, 40},        {100, 13.5, 100.5, 13.75},  {4, 4, 4, 10},
      {10, 36.2, 60, 41},     {3.75, 0.25, 255.75, 39.5}, {256, 4, 300, 8},
  };
  const PremulColor backdrop = PremulColor::from_straight(0.1f, 0.5f, 0.9f, 0.7f);
  const BlendMode blends[] = {{}, {Mix::Multiply, Compose::SrcOver}, {Mix::Normal, Compose::Copy}};
  for (SimdLevel l : runnable_levels())
    for (uint16_t w : {300, 20})
      for (float alpha : {1.0f, 0.6f})
        for (const BlendMode& bm : blends)
          for (const Rect& r : rects) {
            const uint16_t h = 40;
            const Paint paint =
                Paint::make_solid(PremulColor::from_straight(0.8f, 0.2f, 0.1f, alpha));
            const Paint under = Paint::make_solid(backdrop);
            SingleThreadedDispatcher direct(w, h, l), strips(w, h, l);
            for (SingleThreadedDispatcher* d : {&direct, &strips})
              d->fill_rect(0, 10, w, 30, under, BlendMode{}, nullptr, {});
            direct.fill_rect(r.x0, r.y0, r.x1, r.y1, paint, bm, nullptr, {});
            // The strip route, on the rectangle as the target cuts it.
            const double x0 = std::max(r.x0, 0.0), y0 = std::max(r.y0, 0.0);
            strips.strip_storage.strips.clear();
            canvas_rect_to_strips(l, x0, y0, std::max(std::min(r.x1, double(w)), x0),
                                  std::max(std::min(r.y1, double(h)), y0),
                                  strips.strip_storage.strips, strips.strip_storage.alphas);
            strips.wide.coarse_generate(strips.strip_storage.strips, paint, bm, nullptr, {});
            std::vector<uint8_t> a(size_t(w) * h * 4), b(a.size());
            ASSERT_FALSE(direct.rasterize(a.data(), a.size(), w, h, {}));
            ASSERT_FALSE(strips.rasterize(b.data(), b.size(), w, h, {}));
            size_t diff = 0;
            for (size_t i = 0; i < a.size(); i++) diff += a[i] != b[i];
            EXPECT_EQ(diff, 0u) << simd_level_name(l) << " width " << w << " alpha " << alpha
                                << " blend " << int(bm.mix) << "/" << int(bm.compose) << " rect "
                                << r.x0 << "," << r.y0 << "," << r.x1 << "," << r.y1;
          }
}

// The full rows of a rectangle across the target repeat one another, and the render takes
// them as repeats unseen; a draw reaching them after the rectangle, rows drawn before it (in
// them or above them) and its partial rows must still show. Each picture is the one drawn with
// every rectangle cut into single tile rows, which repeat nothing.
TEST(Context, RectangleRowsTakenAsRepeatsShowLaterDraws) {
  using Rect = void (*)(RenderContext&, double, double, double, double);
  using Scene = void (*)(RenderContext&, Rect);
  const Scene scenes[] = {
      [](RenderContext& c, Rect r) {
        r(c, 0, 0, 64, 64);
        c.set_paint(SolidColor{{0.1f, 0.7f, 0.2f, 0.9f}});
        r(c, 20, 21, 30, 23);  // inside the repeats
      },
      [](RenderContext& c, Rect r) {
        r(c, 0, 0, 64, 64);
        Path clip;
        clip.rect(10, 17, 20, 47);
        c.push_clip(clip);
        c.set_paint(SolidColor{{0.1f, 0.7f, 0.2f, 0.9f}});
        r(c, 0, 0, 64, 64);
        c.pop_clip();
      },
      [](RenderContext& c, Rect r) {
        c.set_paint(SolidColor{{0.1f, 0.7f, 0.2f, 0.9f}});
        r(c, 20, 21, 30, 23);  // before the rectangle
        c.set_paint(SolidColor{{0.8f, 0.2f, 0.1f, 0.6f}});
        r(c, 0, 0, 64, 64);
      },
      [](RenderContext& c, Rect r) {
        c.set_paint(SolidColor{{0.1f, 0.7f, 0.2f, 0.9f}});
        r(c, 0, 0, 64, 8);  // above it, of one other colour
        c.set_paint(SolidColor{{0.8f, 0.2f, 0.1f, 0.6f}});
        r(c, 0, 8, 64, 64);
      },
      [](RenderContext& c, Rect r) { r(c, 0, 2.5, 64, 61.5); },  // partial rows at either end
      // Edges within pixels: bands copied from the band above.
      [](RenderContext& c, Rect r) {
        r(c, 0.5, 0, 63.5, 64);
        c.set_paint(SolidColor{{0.1f, 0.7f, 0.2f, 0.9f}});
        r(c, 20, 21, 30, 23);
      },
      [](RenderContext& c, Rect r) { r(c, 0.5, 2.5, 63.5, 61.5); },
  };
  const Rect whole = [](RenderContext& c, double x0, double y0, double x1, double y1) {
    c.fill_rect(x0, y0, x1, y1);
  };
  const Rect rows = [](RenderContext& c, double x0, double y0, double x1, double y1) {
    for (double a = y0; a < y1;) {
      const double b = std::min(y1, 4 * std::floor(a / 4) + 4);
      c.fill_rect(x0, a, x1, b);
      a = b;
    }
  };
  for (SimdLevel l : runnable_levels())
    for (float alpha : {1.0f, 0.6f})
      for (size_t i = 0; i < std::size(scenes); i++) {
        RenderContext a(64, 64, settings_for_level(l)), b(64, 64, settings_for_level(l));
        for (RenderContext* c : {&a, &b}) c->set_paint(SolidColor{{0.8f, 0.2f, 0.1f, alpha}});
        scenes[i](a, whole);
        scenes[i](b, rows);
        EXPECT_EQ(render(a).data, render(b).data)
            << simd_level_name(l) << " alpha " << alpha << " scene " << i;
      }
}

// A reset clears only the tile rows draws reached; a picture drawn after one must be the one a
// new context draws, whichever rows the draws before it reached (rectangles, paths, wide
// rectangles of repeated rows, opaque ones taking whole tiles, the whole target, clips and
// layers). The new context makes only the rows its draws reach, the reset one has made more:
// rows first reached after a clip or layer, and rows never reached, must not tell.
TEST(Context, ResetAfterDrawsInSomeRowsLeavesNothingBehind) {
  using Draw = void (*)(RenderContext&);
  const Draw draws[] = {
      [](RenderContext& c) { c.fill_rect(2.5, 1, 40, 7.5); },
      [](RenderContext& c) {
        c.set_transform(Affine::translate(300, 40));
        c.fill_path(tri());
      },
      [](RenderContext& c) {
        c.set_paint(SolidColor{{0.2f, 0.4f, 0.6f, 1}});
        c.fill_rect(0, 20, 600, 52);
      },
      [](RenderContext& c) { c.fill_rect(500, 60, 590, 64); },
      [](RenderContext& c) { c.fill_rect(0, 0, 600, 64); },
      [](RenderContext& c) {
        c.fill_rect(10, 0, 30, 3);
        Path clip;
        clip.rect(100, 36, 400, 50);
        c.push_clip(clip);
        c.fill_rect(0, 30, 600, 60);
        c.pop_clip();
        c.fill_rect(200.5, 14, 260, 26.5);
      },
      [](RenderContext& c) {
        c.fill_rect(10, 0, 30, 3);
        c.push_layer(std::nullopt, 0.5f, nullptr);
        c.set_transform(Affine::translate(100, 30));
        c.fill_path(tri());
        c.pop_layer();
        Path clip;
        clip.rect(0, 40, 300, 64);
        c.push_clip_layer(clip);
        c.fill_rect(50, 10, 550, 62);
        c.pop_layer();
      },
  };
  for (SimdLevel l : runnable_levels())
    for (const Draw first : draws)
      for (const Draw then : draws) {
        RenderContext reused(600, 64, settings_for_level(l)), fresh(600, 64, settings_for_level(l));
        first(reused);
        render(reused);
        reused.reset();
        then(reused);
        then(fresh);
        EXPECT_EQ(render(reused).data, render(fresh).data) << simd_level_name(l);
      }
}

TEST(Context, FilterEffectWrapsEachFill) {
  auto g = std::make_shared<FilterGraph>();
  FilterPrimitive off;
  off.kind = FilterKind::Offset;
  off.dx = 4;
  g->primitives.push_back(off);
  g->expansion_rect = {0, 0, 8, 0};
  RenderContext ctx(64, 8, 0);
  ctx.set_filter_effect(Filter{g});
  ctx.fill_rect(0, 0, 4, 8);
  Path p;
  p.rect(20, 0, 24, 8);
  ctx.fill_path(p);
  EXPECT_TRUE(ctx.dispatcher().wide.layer_stack.empty());
  EXPECT_EQ(ctx.dispatcher().render_graph.node_execution_order.size(), 2u);
  Pixmap pm = render(ctx);
  EXPECT_EQ(pm.at(1, 1).a, 0);
  EXPECT_EQ(pm.at(5, 1).a, 255);
  EXPECT_EQ(pm.at(25, 1).a, 255);
}

TEST(Context, LayerMaskOfAnotherSizeIsIgnored) {
  RenderContext a(32, 8, 0), b(32, 8, 0);
  Mask small = canvas_mask_from_data(std::vector<uint8_t>(4, 0), 2, 2);
  a.push_layer(std::nullopt, std::nullopt, small);
  a.fill_rect(0, 0, 32, 8);
  a.pop_layer();
  b.push_layer(std::nullopt, std::nullopt, nullptr);
  b.fill_rect(0, 0, 32, 8);
  b.pop_layer();
  EXPECT_EQ(render(a).data, render(b).data);
}

TEST(Context, UnbalancedAndWrongBuffersAreErrors) {
  RenderContext ctx(16, 16, 0);
  ctx.push_layer(std::nullopt, std::nullopt, nullptr);
  std::vector<uint8_t> buf(16 * 16 * 4);
  EXPECT_TRUE(ctx.render_to_buffer(buf.data(), buf.size(), 16, 16));
  ctx.pop_layer();
  EXPECT_TRUE(ctx.render_to_buffer(buf.data(), buf.size() - 4, 16, 16));
  EXPECT_FALSE(ctx.render_to_buffer(buf.data(), buf.size(), 16, 16));
  RenderContext bad(16, 16, 0);
  bad.pop_clip();
  EXPECT_TRUE(bad.render_to_buffer(buf.data(), buf.size(), 16, 16));
}

// A stopped render is an error whatever the road of its target (drawn, streamed or through
// filtered layers) and draws nothing; draws after the stop are dropped, and a reset forgets it.
TEST(Context, AStoppedRenderEndsWithAnErrorAndDrawsNoMore) {
  auto flood = [] {
    auto g = std::make_shared<FilterGraph>();
    FilterPrimitive p;
    p.kind = FilterKind::Flood;
    p.color[3] = 1;
    g->primitives.push_back(p);
    return Filter{g};
  };
  for (const auto& [w, h, filtered] :
       {std::tuple{64, 64, false}, std::tuple{3000, 1000, false}, std::tuple{600, 16, true}}) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    RenderContext ctx(uint16_t(w), uint16_t(h), 0);
    ctx.set_stop(stop);
    ctx.fill_rect(0, 0, 8, 8);
    if (filtered) {
      ctx.push_filter_layer(flood());
      ctx.fill_rect(300, 4, 304, 8);
      ctx.pop_layer();
    }
    const size_t before = ctx.dispatcher().strip_storage.alphas.size();
    stop->store(true);
    ctx.fill_path(tri());
    EXPECT_EQ(ctx.dispatcher().strip_storage.alphas.size(), before) << w;
    std::vector<uint8_t> buf(size_t(w) * h * 4, 0x5A);
    EXPECT_EQ(ctx.render_to_buffer(buf.data(), buf.size(), uint16_t(w), uint16_t(h)),
              std::optional<std::string>("the render was stopped"))
        << w;
    // Not a band or tile of it was drawn.
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0x5A), std::ptrdiff_t(buf.size())) << w;
    ctx.reset();
    EXPECT_FALSE(ctx.stop()) << w;
    ctx.fill_rect(0, 0, 8, 8);
    EXPECT_FALSE(ctx.render_to_buffer(buf.data(), buf.size(), uint16_t(w), uint16_t(h))) << w;
  }
}

TEST(Context, RegionRenderingDrawsOverExistingPixels) {
  RenderContext ctx(30, 17, 0);
  ctx.set_paint(SolidColor{{1, 0, 0, 1}});
  ctx.fill_rect(0, 0, 256, 4);  // becomes the tile background
  ctx.set_paint(SolidColor{{0, 0, 1, 0.5f}});
  ctx.fill_rect(0, 4, 30, 17);
  std::vector<uint8_t> buf(40 * 20 * 4, 0);
  for (size_t i = 0; i < buf.size(); i += 4) buf[i + 1] = buf[i + 3] = 255;  // opaque green
  auto e = ctx.dispatcher().rasterize_region(buf.data(), buf.size(), 30, 17, 10, 3, 40, 20,
                                             ctx.encoded_paints());
  ASSERT_FALSE(e) << *e;
  auto px = [&](int x, int y) {
    const uint8_t* p = &buf[(size_t(y) * 40 + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(px(9, 10), (std::array<int, 4>{0, 255, 0, 255}));
  EXPECT_EQ(px(10, 2), (std::array<int, 4>{0, 255, 0, 255}));
  EXPECT_EQ(px(10, 3), (std::array<int, 4>{255, 0, 0, 255}));
  EXPECT_EQ(px(39, 19), (std::array<int, 4>{0, 127, 128, 255}));
}

TEST(Context, FilterLayersRenderWithTheirRoot) {
  auto graph_of = [](FilterPrimitive p, double reach = 0) {
    auto g = std::make_shared<FilterGraph>();
    g->primitives.push_back(p);
    g->expansion_rect = {-reach, -reach, reach, reach};
    return Filter{g};
  };
  FilterPrimitive flood;
  flood.kind = FilterKind::Flood;
  flood.color[1] = 1;
  flood.color[3] = 1;
  // The flood covers exactly the wide tile the layer touched (column 1, row 1).
  RenderContext ctx(600, 16, 0);
  ctx.set_paint(SolidColor{{1, 0, 0, 1}});
  ctx.fill_rect(0, 0, 8, 16);
  ctx.push_filter_layer(graph_of(flood));
  ctx.fill_rect(300, 4, 304, 8);
  ctx.pop_layer();
  Pixmap pm = render(ctx);
  EXPECT_EQ(pm.at(2, 2), (PremulRgba8{255, 0, 0, 255}));  // root content stays
  EXPECT_EQ(pm.at(400, 5), (PremulRgba8{0, 255, 0, 255}));
  EXPECT_EQ(pm.at(400, 1).a, 0);
  EXPECT_EQ(pm.at(520, 6).a, 0);
  FilterPrimitive off;
  off.kind = FilterKind::Offset;
  off.dx = 4;
  RenderContext c2(64, 16, 0);
  c2.push_filter_layer(graph_of(off, 8));
  c2.fill_rect(20, 4, 24, 8);
  c2.pop_layer();
  Pixmap p2 = render(c2);
  EXPECT_EQ(p2.at(21, 5).a, 0);
  EXPECT_EQ(p2.at(25, 5).a, 255);
}

TEST(Context, RecordingAgainAfterResetDoesNotAllocate) {
  for (SimdLevel l : runnable_levels()) {
    RenderContext ctx(300, 120, settings_for_level(l));
    Path p = tri();
    Path clip;
    clip.rect(5, 5, 200, 100);
    StrokeStyle st;
    st.width = 3;
    ctx.set_stroke(st);
    auto record = [&] {
      ctx.dispatcher().push_clip(clip, FillRule::NonZero, Affine{}, std::nullopt);
      for (int i = 0; i < 20; i++) {
        ctx.dispatcher().fill_path(p, FillRule::NonZero, Affine::translate(i * 7, i),
                                   Paint::make_solid(PremulColor::from_straight(1, 0, 0, 0.5f)), {},
                                   std::nullopt, nullptr, ctx.encoded_paints());
        ctx.dispatcher().fill_rect(i, i, 100 + i * 3.5, 50.25,
                                   Paint::make_solid(PremulColor::from_straight(0, 0, 1, 1)), {},
                                   nullptr, ctx.encoded_paints());
        st.join = uint8_t(i % 3);
        st.dash_pattern.assign(i % 2 ? 2 : 0, 4.0);
        ctx.dispatcher().stroke_path(p, st, Affine::translate(i * 5, i * 2),
                                     Paint::make_solid(PremulColor::from_straight(0, 1, 0, 1)), {},
                                     std::nullopt, nullptr, ctx.encoded_paints());
      }
      ctx.dispatcher().pop_clip();
      ctx.dispatcher().push_layer(nullptr, FillRule::NonZero, Affine{}, {}, 0.5f, std::nullopt,
                                  nullptr, std::nullopt);
      ctx.dispatcher().fill_path(p, FillRule::EvenOdd, Affine{},
                                 Paint::make_solid(PremulColor::from_straight(0, 1, 0, 1)), {},
                                 std::nullopt, nullptr, ctx.encoded_paints());
      ctx.dispatcher().pop_layer();
    };
    record();
    ctx.dispatcher().reset();
    record();
    ctx.dispatcher().reset();
    EXPECT_EQ(testing::allocations_during(record), 0u) << simd_level_name(l);
  }
}

// Finished contexts leave their storage to the next context on the thread: within the byte
// bound, holding nothing of the picture they drew, and not when the context broke mid-draw.
TEST(Context, KeptStorageIsBoundedAndHoldsNothingOfThePicture) {
  const size_t limit = context_storage_limit();
  const size_t bound = size_t(4) << 20;
  auto empty_pool = [&] {
    set_context_storage_limit(0);
    set_context_storage_limit(bound);
  };
  set_context_storage_limit(0);
  {
    RenderContext c(64, 64, 0);
    c.fill_path(tri());
  }
  EXPECT_EQ(context_storage_kept(), 0u);

  empty_pool();
  Mask m = canvas_mask_from_data(std::vector<uint8_t>(64 * 64, 200), 64, 64);
  {
    RenderContext c(64, 64, 0), d(64, 64, 0);
    c.set_mask(m);
    c.fill_path(tri());
    c.push_layer(std::nullopt, 0.5f, m);
    c.fill_rect(0, 0, 64, 64);
    c.pop_layer();
    c.clear_mask();
    render(c);
    d.fill_path(tri());
  }
  const size_t two = context_storage_kept();
  EXPECT_GT(two, 0u);
  EXPECT_EQ(m.use_count(), 1) << "kept storage still refers to the mask";
  // A lower bound drops the oldest until the rest fits.
  set_context_storage_limit(two - 1);
  EXPECT_GT(context_storage_kept(), 0u);
  EXPECT_LT(context_storage_kept(), two);

  // Storage that grows past the bound is freed with its context.
  set_context_storage_limit(bound);
  {
    RenderContext c(2000, 2000, 0);
    Path p;
    p.move_to({0, 0});
    p.line_to({2000, 1999});
    p.line_to({3, 2000});
    p.close();
    for (int i = 0; i < 400; i++) c.fill_path(p);
    EXPECT_GT(c.dispatcher().retained_bytes(), bound);
  }
  EXPECT_EQ(context_storage_kept(), 0u);

  // A context whose draw broke an invariant, or that is unwound by an exception, keeps nothing.
  empty_pool();
  {
    RenderContext bad(16, 16, 0);
    bad.pop_clip();
  }
  EXPECT_EQ(context_storage_kept(), 0u);
  try {
    RenderContext c(16, 16, 0);
    c.fill_path(tri());
    throw std::runtime_error("out");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(context_storage_kept(), 0u);
  set_context_storage_limit(limit);
}
}  // namespace
}  // namespace folaria::raster

namespace folaria::raster {
namespace {

// A reset context draws exactly what a new one draws: no state, paint, clip, budget or
// coverage of the earlier picture leaks into the next, and redrawing allocates nothing.
TEST(Context, ResetContextDrawsLikeANewOne) {
  const Path shape = tri();
  auto draw = [&](RenderContext& c) {
    c.set_paint(SolidColor{{0.2f, 0.4f, 0.9f, 0.7f}});
    c.fill_path(shape);
    c.fill_rect(10.5, 20.25, 70, 80.5);
  };
  for (SimdLevel l : runnable_levels()) {
    RenderContext fresh(120, 100, settings_for_level(l));
    draw(fresh);
    Pixmap want = render(fresh);

    RenderContext ctx(120, 100, settings_for_level(l));
    Path clip;
    clip.rect(0, 0, 30, 30);
    ctx.set_transform(Affine::translate(5, 5));
    ctx.set_fill_rule(FillRule::EvenOdd);
    ctx.set_blend_mode(BlendMode{Mix::Multiply, Compose::SrcOver});
    ctx.set_coverage_threshold(uint8_t(100));
    ctx.push_clip(clip);
    ctx.fill_rect(0, 0, 120, 100);
    ctx.set_max_coverage(0);
    ctx.fill_path(tri());
    EXPECT_TRUE(ctx.coverage_full());
    ctx.reset();
    EXPECT_FALSE(ctx.coverage_full());
    draw(ctx);
    Pixmap got = render(ctx);
    EXPECT_EQ(got.data, want.data) << simd_level_name(l);

    ctx.reset();
    draw(ctx);
    render(ctx);
    ctx.reset();
    EXPECT_EQ(testing::allocations_during([&] { draw(ctx); }), 0u) << simd_level_name(l);
    // Rendering again into a buffer of the caller's needs no storage of its own either.
    Pixmap out = canvas_pixmap_new(ctx.width(), ctx.height());
    std::optional<std::string> e;
    EXPECT_EQ(testing::allocations_during([&] {
                e = ctx.render_to_buffer(out.bytes(), out.data.size() * 4, ctx.width(),
                                         ctx.height());
              }),
              0u)
        << simd_level_name(l);
    EXPECT_FALSE(e);
    EXPECT_EQ(out.data, want.data) << simd_level_name(l);
  }
}

// A recording that outgrows its bound is rasterised part way and goes on over the picture so far
// and the layers still open: the same pixels, bit for bit, as one recording of the whole, with
// the coverage budget counting every part. Each scene draws several bounds' worth.
TEST(Context, DrawsRasterisedInPartsComeOutAsOneRecording) {
  using Scene = std::function<void(RenderContext&)>;
  auto draws = [](RenderContext& c, uint32_t seed, int n, bool opaque_covers = false) {
    uint32_t s = seed;
    auto next = [&](double lo, double hi) {
      s = s * 1664525u + 1013904223u;
      return lo + (hi - lo) * double(s >> 8) / double(1u << 24);
    };
    // Three times over: carrying a part costs the target's size for the picture and each layer
    // open, and the recording must pass that several times.
    for (int i = 0; i < 3 * n; i++) {
      const float alpha = opaque_covers && i % 50 == 0 ? 1.0f : float(next(0.2, 0.9));
      c.set_paint(SolidColor{{float(next(0, 1)), float(next(0, 1)), float(next(0, 1)), alpha}});
      const double x = next(-20, 300), y = next(-20, 200);
      if (opaque_covers && i % 50 == 0) {
        c.fill_rect(0, 0, 300, 200);  // hides what each tile held: the background shortcut
      } else if (i % 3 == 0) {
        c.fill_rect(x, y, x + next(1, 60), y + next(1, 60));
      } else if (i % 3 == 1) {
        Path p;
        p.move_to({x, y});
        p.line_to({x + next(-50, 50), y + next(0, 50)});
        p.cubic_to({x + next(-50, 50), y}, {x, y + next(-50, 50)}, {x + 30, y + 10});
        p.close();
        c.fill_path(p);
      } else {
        Path p;
        p.move_to({x, y});
        p.line_to({x + next(-80, 80), y + next(-80, 80)});
        StrokeStyle st;
        st.width = next(0.5, 6);
        c.set_stroke(st);
        c.stroke_path(p);
      }
    }
  };
  std::vector<uint8_t> ramp(300 * 200);
  for (size_t i = 0; i < ramp.size(); i++) ramp[i] = uint8_t(i * 7);
  const Mask mask = canvas_mask_from_data(ramp, 300, 200);
  Path clip;
  clip.move_to({20, 10});
  clip.line_to({280, 40});
  clip.line_to({150, 190});
  clip.close();
  const BlendMode multiply{Mix::Multiply, Compose::SrcOver};
  const std::vector<std::pair<const char*, Scene>> scenes = {
      {"draws alone", [&](RenderContext& c) { draws(c, 1, 900); }},
      {"in a page group",
       [&](RenderContext& c) {
         c.push_layer(std::nullopt, std::nullopt, nullptr);
         draws(c, 2, 900);
         c.pop_layer();
       }},
      {"layers with blend, opacity and mask open across the parts",
       [&](RenderContext& c) {
         c.push_layer(std::nullopt, std::nullopt, nullptr);
         draws(c, 3, 200);
         c.push_layer(multiply, 0.6f, mask);
         draws(c, 4, 400);
         c.push_layer(std::nullopt, 0.5f, nullptr);
         draws(c, 5, 300);
         c.pop_layer();
         c.pop_layer();
         draws(c, 6, 200);
         c.pop_layer();
       }},
      {"a layer ended with nothing drawn in it since the last part",
       [&](RenderContext& c) {
         c.push_layer(BlendMode{Mix::Screen, Compose::SrcOver}, 0.8f, nullptr);
         draws(c, 7, 700);
         c.pop_layer();
       }},
      {"opaque covers after layers end",
       [&](RenderContext& c) {
         c.push_layer(multiply, 0.7f, nullptr);
         draws(c, 8, 500);
         c.pop_layer();
         // Over whole tiles that carry the layer just ended: its end must stay recorded.
         Path cover;
         cover.rect(-10, -10, 310, 100);
         c.set_paint(SolidColor{{0.1f, 0.5f, 0.2f, 1}});
         c.fill_path(cover);
         draws(c, 9, 600, true);
       }},
      {"under a clip path and a clip layer",
       [&](RenderContext& c) {
         c.push_clip(clip);
         draws(c, 10, 500);
         c.push_clip_layer(tri());
         draws(c, 11, 200);
         c.pop_layer();
         draws(c, 12, 300);
         c.pop_clip();
       }},
      {"under the coverage budget",
       [&](RenderContext& c) {
         c.set_max_coverage(2 * 300 * 200 + 500000);
         draws(c, 13, 900);
         EXPECT_TRUE(c.coverage_full());
       }},
  };
  for (SimdLevel l : runnable_levels()) {
    for (const auto& [name, scene] : scenes) {
      RenderContext whole(300, 200, ContextSettings(settings_for_level(l), 0));
      // The least bound: what carrying costs.
      RenderContext parts(300, 200, ContextSettings(settings_for_level(l), 1));
      scene(whole);
      scene(parts);
      EXPECT_GE(parts.dispatcher().carried_batches(), 2u) << name;
      EXPECT_EQ(whole.dispatcher().carried_batches(), 0u) << name;
      EXPECT_EQ(render(parts).data, render(whole).data) << name << " " << simd_level_name(l);
    }
  }
}

}  // namespace
}  // namespace folaria::raster
