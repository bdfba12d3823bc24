// The wide-tile drivers: the plain pass, the pass over filtered layers, region mode and the
// errors of a broken recording.
#include "pdf/raster/cpu/drivers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "pdf/raster/cpu/context.h"
#include "testing/raster/runnable_levels.h"

namespace folaria::raster {
namespace {

constexpr PremulRgba8 kClear{0, 0, 0, 0};
constexpr PremulRgba8 kRed{255, 0, 0, 255};
constexpr PremulRgba8 kGreen{0, 255, 0, 255};
constexpr PremulRgba8 kBlue{0, 0, 255, 255};

Filter one(FilterPrimitive p, double reach = 0) {
  auto g = std::make_shared<FilterGraph>();
  g->primitives.push_back(p);
  g->expansion_rect = {-reach, -reach, reach, reach};
  return Filter{g};
}
Filter flood(float r, float g, float b, double reach = 0) {
  FilterPrimitive p;
  p.kind = FilterKind::Flood;
  p.color[0] = r;
  p.color[1] = g;
  p.color[2] = b;
  p.color[3] = 1;
  return one(p, reach);
}
Filter offset(float dx, float dy, double reach) {
  FilterPrimitive p;
  p.kind = FilterKind::Offset;
  p.dx = dx;
  p.dy = dy;
  return one(p, reach);
}

void rect(RenderContext& c, SolidColor col, double x0, double y0, double x1, double y1) {
  c.set_paint(col);
  c.fill_rect(x0, y0, x1, y1);
}
const SolidColor kR{{1, 0, 0, 1}}, kG{{0, 1, 0, 1}}, kB{{0, 0, 1, 1}};

std::optional<std::string> try_render(RenderContext& ctx, Pixmap& pm) {
  pm = canvas_pixmap_new(ctx.width(), ctx.height());
  return ctx.render_to_buffer(pm.bytes(), pm.data.size() * 4, ctx.width(), ctx.height());
}
Pixmap render(RenderContext& ctx) {
  Pixmap pm;
  auto e = try_render(ctx, pm);
  EXPECT_FALSE(e) << *e;
  return pm;
}

TEST(Drivers, SplitRegionsCutsBandsThenColumns) {
  std::vector<uint8_t> buf(300 * 6 * 4);
  std::vector<Region> rs;
  canvas_split_regions(300, 6, 0, 0, 300, 6, buf.data(), buf.size(), rs);
  ASSERT_EQ(rs.size(), 4u);
  const uint16_t want[4][4] = {{0, 0, 256, 4}, {1, 0, 44, 4}, {0, 1, 256, 2}, {1, 1, 44, 2}};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ((std::array<uint16_t, 4>{rs[i].x, rs[i].y, rs[i].width, rs[i].height}),
              (std::array<uint16_t, 4>{want[i][0], want[i][1], want[i][2], want[i][3]}));
    for (uint32_t r = rs[i].height; r < 4; r++) EXPECT_EQ(rs[i].rows[r], nullptr);
  }
  EXPECT_EQ(rs[3].rows[1], buf.data() + (5 * 300 + 256) * 4);
}

TEST(Drivers, PlainPassWritesEveryTileAndOnlyTheTarget) {
  for (SimdLevel l : runnable_levels()) {
    // 300 × 6: the right column of tiles is 44 pixels wide, the bottom band 2 rows high.
    RenderContext ctx(300, 6, settings_for_level(l));
    rect(ctx, kR, 0, 0, 300, 6);  // whole tiles become backgrounds
    rect(ctx, kB, 290, 5, 300, 6);
    Pixmap pm = render(ctx);
    EXPECT_EQ(pm.at(0, 0), kRed);
    EXPECT_EQ(pm.at(299, 0), kRed);
    EXPECT_EQ(pm.at(289, 5), kRed);
    EXPECT_EQ(pm.at(299, 5), kBlue);
    // A tile without commands keeps its background: transparent here.
    RenderContext empty(300, 6, settings_for_level(l));
    Pixmap e = render(empty);
    for (auto p : e.data) ASSERT_EQ(p, kClear);
  }
}

TEST(Drivers, NestedFilteredLayersRenderInnerFirstWithTheRootAround) {
  for (SimdLevel l : runnable_levels()) {
    RenderContext ctx(600, 8, settings_for_level(l));
    rect(ctx, kR, 0, 0, 8, 8);      // root, below the layers, same tile
    rect(ctx, kR, 400, 0, 600, 8);  // root, a tile the layers never reach
    ctx.push_filter_layer(offset(6, 0, 8));
    rect(ctx, kB, 100, 0, 104, 4);
    ctx.push_filter_layer(flood(0, 1, 0));  // floods its own box: tile (0, 1)
    rect(ctx, kB, 20, 4, 24, 8);
    ctx.pop_layer();
    ctx.pop_layer();
    rect(ctx, kR, 200, 0, 202, 8);  // root, drawn over the layers
    Pixmap pm = render(ctx);
    const char* lv = simd_level_name(l);
    // The outer offset moved the inner flood as the outer pixmap held it.
    EXPECT_EQ(pm.at(5, 5), kRed) << lv;  // uncovered by the shifted flood
    EXPECT_EQ(pm.at(6, 5), kGreen) << lv;
    EXPECT_EQ(pm.at(261, 5), kGreen) << lv;  // the shift carried it into the next tile
    EXPECT_EQ(pm.at(262, 5), kClear) << lv;
    EXPECT_EQ(pm.at(100, 2), kClear) << lv;
    EXPECT_EQ(pm.at(106, 2), kBlue) << lv;
    EXPECT_EQ(pm.at(2, 2), kRed) << lv;
    EXPECT_EQ(pm.at(201, 6), kRed) << lv;
    EXPECT_EQ(pm.at(500, 3), kRed) << lv;
    const auto& order = ctx.dispatcher().render_graph.node_execution_order;
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(ctx.dispatcher().render_graph.nodes[order[0]].layer_id, 2u);
  }
}

TEST(Drivers, FilteredLayerClippedAwayInATileLeavesItUntouched) {
  for (SimdLevel l : runnable_levels()) {
    RenderContext ctx(512, 4, settings_for_level(l));
    rect(ctx, kR, 300, 0, 310, 4);
    Path clip;
    clip.rect(0, 0, 100, 4);
    // The reach takes the layer's box into tile 1, where the clip leaves nothing of it: the
    // flood there is never loaded.
    FilterPrimitive p;
    p.kind = FilterKind::Flood;
    p.color[1] = 1;
    p.color[3] = 1;
    auto g = std::make_shared<FilterGraph>();
    g->primitives.push_back(p);
    g->expansion_rect = {-300, 0, 300, 0};
    ctx.push_filter_layer(Filter{g}, std::nullopt, std::nullopt, &clip);
    rect(ctx, kB, 10, 0, 20, 4);
    ctx.pop_layer();
    const WideTile& t1 = ctx.dispatcher().wide.tile(1, 0);
    auto push = std::find_if(t1.cmds.begin(), t1.cmds.end(),
                             [](const Cmd& c) { return c.tag == CmdTag::PushBuf; });
    ASSERT_TRUE(push != t1.cmds.end() && push + 1 != t1.cmds.end());
    EXPECT_EQ(push[1].tag, CmdTag::PushZeroClip);
    Pixmap pm = render(ctx);
    EXPECT_EQ(pm.at(50, 1), kGreen);
    EXPECT_EQ(pm.at(100, 1), kClear);  // clipped
    EXPECT_EQ(pm.at(305, 1), kRed);
    EXPECT_EQ(pm.at(400, 1), kClear);
  }
}

Path tri(double x0, double x1, double x2, double h) {
  Path p;
  p.move_to({x0, 0});
  p.line_to({x1, 0});
  p.line_to({x2, h});
  p.close();
  return p;
}

TEST(Drivers, NestedClippedFilteredLayersKeepEveryTileBalanced) {
  // Layers inside a clipped filtered layer, and clipped filtered layers inside clip layers,
  // once left tiles with buffers that were never closed.
  for (SimdLevel l : runnable_levels()) {
    RenderContext ctx(205, 33, settings_for_level(l));
    FilterPrimitive blur;
    blur.kind = FilterKind::GaussianBlur;
    blur.std_deviation = 2;
    Path c1 = tri(172, 272, 232, 33), c2 = tri(138, 238, 198, 33), c3 = tri(160, 260, 220, 33);
    ctx.push_filter_layer(offset(7, -3, 0), std::nullopt, std::nullopt, &c1);
    ctx.push_filter_layer(one(blur, 20), std::nullopt, std::nullopt, &c2);
    FilterPrimitive fl;
    fl.kind = FilterKind::Flood;
    fl.color[1] = 1;
    fl.color[3] = 128.0f / 255.0f;
    ctx.push_filter_layer(one(fl), std::nullopt, std::nullopt, &c3);
    ctx.push_filter_layer(offset(7, -3, 0));
    rect(ctx, kB, 64, -1, 350, 14);
    for (int i = 0; i < 4; i++) ctx.pop_layer();
    Pixmap pm = render(ctx);
    EXPECT_EQ(pm.at(200, 2), (PremulRgba8{0, 128, 0, 128})) << simd_level_name(l);
    EXPECT_EQ(pm.at(150, 2), kClear);
    EXPECT_EQ(pm.at(200, 30), kClear);
  }
  RenderContext ctx(331, 23, 0);
  Path a = tri(76, 276, 106, 23), b = tri(122, 322, 152, 23), c = tri(70, 170, 130, 23);
  ctx.dispatcher().push_layer(&a, FillRule::NonZero, Affine{}, {}, 0.7f, std::nullopt, nullptr,
                              std::nullopt);
  ctx.dispatcher().push_layer(&b, FillRule::NonZero, Affine{}, {}, 0.7f, std::nullopt, nullptr,
                              std::nullopt);
  ctx.push_filter_layer(flood(0, 1, 0), std::nullopt, std::nullopt, &c);
  rect(ctx, kB, 0, 0, 331, 23);
  for (int i = 0; i < 3; i++) ctx.pop_layer();
  Pixmap pm = render(ctx);
  EXPECT_EQ(pm.at(140, 3), (PremulRgba8{0, 126, 0, 126}));  // under two layers of 0.7
  EXPECT_EQ(pm.at(60, 3), kClear);
}

TEST(Drivers, LayerTooWideForAPixmapIsDrawnUnfiltered) {
  // 65 281 pixels need 256 wide tiles: a box over all of them has no 16-bit pixmap width.
  RenderContext ctx(65281, 4, 0);
  ctx.push_filter_layer(flood(0, 1, 0));
  rect(ctx, kB, 0, 0, 65281, 2);
  ctx.pop_layer();
  ctx.push_filter_layer(flood(0, 1, 0));  // a narrow sibling still filters
  rect(ctx, kR, 40000, 2, 40002, 4);
  ctx.pop_layer();
  Pixmap pm = render(ctx);
  EXPECT_EQ(pm.at(0, 0), kBlue);
  EXPECT_EQ(pm.at(65280, 1), kBlue);
  EXPECT_EQ(pm.at(100, 3), kClear);
  EXPECT_EQ(pm.at(39936, 3), kGreen);  // the sibling's tile, flooded
}

TEST(Drivers, TilesALayerDidNotDrawIntoStartFromTheClearColour) {
  // The filtered layer draws into tile (0, 0) only: its pixmap starts clear in tile (0, 1) and
  // the root's tiles start from their backgrounds.
  RenderContext ctx(256, 8, 0);
  rect(ctx, kR, 0, 4, 256, 8);  // background of tile (0, 1)
  FilterPrimitive shadow;
  shadow.kind = FilterKind::DropShadow;
  shadow.dy = 4;
  shadow.color[3] = 1;
  ctx.push_filter_layer(one(shadow, 4));
  rect(ctx, kB, 0, 0, 4, 4);
  ctx.pop_layer();
  Pixmap pm = render(ctx);
  EXPECT_EQ(pm.at(1, 1), kBlue);
  // The shadow landed in the layer's own row below, which the layer had no content in.
  EXPECT_EQ(pm.at(1, 5), (PremulRgba8{0, 0, 0, 255}));
  EXPECT_EQ(pm.at(10, 5), kRed);
  EXPECT_EQ(pm.at(10, 1), kClear);
}

TEST(Drivers, RegionModeDrawsOverThePixelsAndSkipsFilters) {
  RenderContext ctx(32, 8, 0);
  rect(ctx, SolidColor{{0, 0, 1, 0.5f}}, 0, 0, 16, 8);
  ctx.push_filter_layer(flood(0, 1, 0));
  rect(ctx, kB, 20, 0, 24, 8);
  ctx.pop_layer();
  std::vector<uint8_t> buf(40 * 10 * 4, 0);
  for (size_t i = 0; i < buf.size(); i += 4) buf[i + 3] = buf[i] = 255;  // opaque red
  auto e = ctx.dispatcher().rasterize_region(buf.data(), buf.size(), 32, 8, 4, 1, 40, 10,
                                             ctx.encoded_paints());
  ASSERT_FALSE(e) << *e;
  auto px = [&](int x, int y) {
    const uint8_t* p = &buf[(size_t(y) * 40 + x) * 4];
    return PremulRgba8{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(px(3, 1), kRed);                             // outside the area
  EXPECT_EQ(px(4, 1), (PremulRgba8{127, 0, 128, 255}));  // half blue over red
  EXPECT_EQ(px(4 + 22, 3), kBlue);                       // layer content, no flood
  EXPECT_EQ(px(4 + 28, 3), kRed);                        // untouched destination
}

// Tiles drawing what the tile above drew may take its pixels; anything that tells them apart
// (coverage, background, a mask, a paint that depends on the position) must not. Region mode
// paints every tile itself, so over a cleared buffer it gives the bytes to expect.
TEST(Drivers, TilesLikeTheOneAboveGiveTheirOwnPixels) {
  const SolidColor half{{0.8f, 0.2f, 0.1f, 0.8f}};
  GradientPaint down;
  down.geometry = LinearGeometry{{0, 0}, {0, 16}};
  down.stops = {{0, ColorValue::srgb(1, 0, 0, 0.9f)}, {1, ColorValue::srgb(0, 0, 1, 0.9f)}};
  std::vector<uint8_t> ramp(600 * 16);
  for (size_t i = 0; i < ramp.size(); i++) ramp[i] = uint8_t(i * 7);
  struct Case {
    const char* what;
    void (*draw)(RenderContext&, const SolidColor&, const GradientPaint&,
                 const std::vector<uint8_t>&);
  } cases[] = {
      {"aligned", [](RenderContext& c, const SolidColor& h, const GradientPaint&,
                     const std::vector<uint8_t>&) { rect(c, h, 0, 0, 600, 16); }},
      {"fractional", [](RenderContext& c, const SolidColor& h, const GradientPaint&,
                        const std::vector<uint8_t>&) { rect(c, h, 0.3, 0.7, 590.6, 15.2); }},
      {"one band differs",
       [](RenderContext& c, const SolidColor& h, const GradientPaint&,
          const std::vector<uint8_t>&) {
         rect(c, h, 0, 0, 600, 16);
         rect(c, h, 10.5, 9.25, 580, 10);  // inside band 2 only: band 3 is like band 1
       }},
      {"coverage differs",
       [](RenderContext& c, const SolidColor& h, const GradientPaint&,
          const std::vector<uint8_t>&) {
         // The left edge leans within the first four columns: every band has the same
         // commands over other coverage.
         Path p;
         p.move_to({0.2, 0});
         p.line_to({590, 0});
         p.line_to({590, 16});
         p.line_to({3.8, 16});
         p.close();
         c.set_paint(h);
         c.fill_path(p);
       }},
      {"opaque bands",
       [](RenderContext& c, const SolidColor& h, const GradientPaint&,
          const std::vector<uint8_t>&) {
         rect(c, kG, 0, 4, 600, 8);  // the middle tile of band 1 takes it as its background
         rect(c, h, 2, 0, 598, 16);
       }},
      {"gradient",
       [](RenderContext& c, const SolidColor&, const GradientPaint& g,
          const std::vector<uint8_t>&) {
         c.set_paint(g);
         c.fill_rect(1, 0, 299, 16);
       }},
      {"mask",
       [](RenderContext& c, const SolidColor& h, const GradientPaint&,
          const std::vector<uint8_t>& r) {
         c.set_mask(canvas_mask_from_data(r, 600, 16));
         rect(c, h, 0, 0, 600, 16);
         c.clear_mask();
       }},
  };
  for (SimdLevel l : runnable_levels()) {
    for (const Case& k : cases) {
      // Three tile columns, and narrow ones of rows under and over 512 bytes; the last band is
      // cut short.
      for (uint16_t w : {600, 100, 200}) {
        SCOPED_TRACE(std::string(k.what) + " at " + simd_level_name(l) + ", width " +
                     std::to_string(w));
        RenderContext ctx(w, 14, settings_for_level(l));
        k.draw(ctx, half, down, ramp);
        Pixmap whole = render(ctx);
        std::vector<uint8_t> buf(size_t(w) * 14 * 4, 0);
        auto e = ctx.dispatcher().rasterize_region(buf.data(), buf.size(), w, 14, 0, 0, w, 14,
                                                   ctx.encoded_paints());
        ASSERT_FALSE(e) << *e;
        ASSERT_EQ(std::memcmp(whole.bytes(), buf.data(), buf.size()), 0);
      }
    }
  }
}

// Tiles of disjoint spans are written straight into the target (solid runs, alpha spans of one
// step or more, empty tiles); region mode runs every command through the general path. Seeded
// polygons and rotated rectangles, on targets whose rows are alike in alignment (256, 512, 600)
// and not (300), over a clear and an opaque background.
TEST(Drivers, DirectTilesMatchTheGeneralPath) {
  std::mt19937 rng(21);
  std::uniform_real_distribution<double> u(0, 1);
  for (SimdLevel l : runnable_levels()) {
    for (uint16_t w : {256, 512, 600, 300}) {
      for (int round = 0; round < 6; round++) {
        SCOPED_TRACE(std::string(simd_level_name(l)) + ", width " + std::to_string(w) + ", round " +
                     std::to_string(round));
        const uint16_t h = 37;
        RenderContext ctx(w, h, settings_for_level(l));
        if (round % 3 == 2) rect(ctx, kB, -5, -5, w + 5.0, h + 5.0);
        for (int k = 0; k < 1 + round % 2; k++) {
          Path p;
          const int n = 3 + int(rng() % 12);
          for (int i = 0; i < n; i++) {
            const Vec2 v{u(rng) * (w + 40) - 20, u(rng) * (h + 10) - 5};
            if (i == 0)
              p.move_to(v);
            else
              p.line_to(v);
          }
          p.close();
          ctx.set_fill_rule(rng() % 2 ? FillRule::NonZero : FillRule::EvenOdd);
          ctx.set_paint(
              SolidColor{{float(u(rng)), float(u(rng)), float(u(rng)), float(0.3 + 0.7 * u(rng))}});
          ctx.fill_path(p);
        }
        const double a = u(rng) * 3, c = std::cos(a), s = std::sin(a);
        ctx.set_transform(Affine{c, s, -s, c, w / 2.0, h / 2.0});
        rect(ctx, SolidColor{{0.8f, 0.2f, 0.1f, 0.8f}}, -w / 3.0, -7.3, w / 3.0, 6.1);
        ctx.set_transform(Affine{});
        Pixmap whole = render(ctx);
        std::vector<uint8_t> buf(size_t(w) * h * 4, 0);
        auto e = ctx.dispatcher().rasterize_region(buf.data(), buf.size(), w, h, 0, 0, w, h,
                                                   ctx.encoded_paints());
        ASSERT_FALSE(e) << *e;
        ASSERT_EQ(std::memcmp(whole.bytes(), buf.data(), buf.size()), 0);
      }
    }
  }
}

// Neighbouring tiles of one colour are written as runs across them, and bands of one colour
// across the target as one run with the bands after them; every other tile as before. The
// target starts as garbage, so a pixel no run wrote shows. Widths of one tile, of a narrow
// tile and of several with a narrow last one; the last band is cut short. Each also on a target
// large enough to be streamed to memory, off the vector alignment, once just short of a page
// end (the band scratch takes the target's offsets within a page). Each again on a target the
// pass is told holds zeros, which leaves the clear runs unwritten: one of zeros, and one of a mark
// that shows which pixels were left.
TEST(Drivers, RunsOfOneColourMatchTheGeneralPath) {
  std::vector<uint8_t> ramp(1100 * 1907);
  for (size_t i = 0; i < ramp.size(); i++) ramp[i] = uint8_t(i * 7);
  struct Case {
    const char* what;
    void (*draw)(RenderContext&, double w, const std::vector<uint8_t>&);
  };
  static const SolidColor kHalf{{0.8f, 0.2f, 0.1f, 0.8f}}, kPale{{0.1f, 0.3f, 0.9f, 0.5f}};
  const Case cases[] = {
      {"nothing", [](RenderContext&, double, const std::vector<uint8_t>&) {}},
      {"opaque everywhere",
       [](RenderContext& c, double w, const std::vector<uint8_t>&) { rect(c, kG, 0, 0, w, 23); }},
      {"translucent everywhere", [](RenderContext& c, double w,
                                    const std::vector<uint8_t>&) { rect(c, kHalf, 0, 0, w, 23); }},
      {"bands of other colours",
       [](RenderContext& c, double w, const std::vector<uint8_t>&) {
         rect(c, kHalf, 0, 4, w, 8);
         rect(c, kR, 0, 12, w, 20);
         rect(c, kPale, 0, 16, w, 20);
       }},
      {"runs within bands",
       [](RenderContext& c, double w, const std::vector<uint8_t>&) {
         rect(c, kHalf, 0, 0, 768, 23);  // three tiles of one colour where the target is wider
         rect(c, kPale, w - 300, 8, w, 12);
         rect(c, kB, 256, 12, 512, 16);  // one tile of another colour amid a run
       }},
      {"blend mode over a background",
       [](RenderContext& c, double w, const std::vector<uint8_t>&) {
         rect(c, kB, 0, 0, w, 23);
         c.set_blend_mode(BlendMode{Mix::Multiply, Compose::SrcOver});
         rect(c, kHalf, 0, 0, w, 23);
         c.set_blend_mode(BlendMode{});
       }},
      {"mask",
       [](RenderContext& c, double w, const std::vector<uint8_t>& r) {
         const uint16_t h = c.height();
         c.set_mask(canvas_mask_from_data(
             std::vector<uint8_t>(r.begin(), r.begin() + std::ptrdiff_t(w) * h), uint16_t(w), h));
         rect(c, kHalf, 0, 0, w, 23);
         c.clear_mask();
       }},
      {"edges", [](RenderContext& c, double w,
                   const std::vector<uint8_t>&) { rect(c, kHalf, 0.5, 1.25, w - 3.5, 21.5); }},
      // Whole-pixel edges give full coverage at a tile's first columns: one colour only when
      // that coverage composes to what the fill beside it gives over the same background.
      {"translucent over an opaque background",
       [](RenderContext& c, double w, const std::vector<uint8_t>&) {
         // A path over the whole target: every tile, the first column's too, gets a background.
         Path p;
         p.move_to({-5, -5});
         p.line_to({w + 5, -5});
         p.line_to({w + 5, 30});
         p.line_to({-5, 30});
         p.close();
         c.set_paint(kB);
         c.fill_path(p);
         rect(c, kHalf, 0, 0, w, 23);
         rect(c, kPale, 0, 4, 32, 8);
       }},
      // Edges in every band down to a short last one, from the first column to the last: on a
      // streamed target, drawn tiles and runs in every band and at the target's right end.
      {"a sliver across the whole target",
       [](RenderContext& c, double w, const std::vector<uint8_t>&) {
         const double h = c.height();
         Path p;
         p.move_to({0.5, 0.25});
         p.line_to({9.5, 0.25});
         p.line_to({w - 0.25, h - 0.1});
         p.line_to({w - 9.25, h - 0.1});
         p.close();
         c.set_paint(kHalf);
         c.fill_path(p);
       }},
      {"two colours meeting on whole pixels",
       [](RenderContext& c, double w, const std::vector<uint8_t>&) {
         rect(c, kHalf, 0, 0, 64, 23);
         rect(c, kPale, 64, 0, w, 23);
         rect(c, kHalf, 0, 8, 260, 12);
       }},
  };
  // Kept from render to render: targets this large, freed and made anew, cost page faults.
  std::vector<uint8_t> store, buf;
  for (SimdLevel l : runnable_levels()) {
    for (const Case& k : cases) {
      for (uint16_t w : {256, 100, 1100}) {
        // 8 MB and more are streamed; the ramp holds the tallest one's mask.
        const uint16_t tall = uint16_t((size_t(8) << 20) / (4 * w) + 1);
        for (int v = 0; v < (w == 1100 ? 3 : 2); v++) {
          const uint16_t h = v == 0 ? uint16_t(23) : tall;
          const bool page_end = v == 2;
          SCOPED_TRACE(std::string(k.what) + " at " + simd_level_name(l) + ", " +
                       std::to_string(w) + " x " + std::to_string(h) +
                       (page_end ? ", ending a page" : ""));
          RenderContext ctx(w, h, settings_for_level(l));
          k.draw(ctx, w, ramp);
          const size_t len = size_t(w) * h * 4;
          store.assign(len + 4096, 0xa5);
          size_t skew = h == 23 ? 0 : 4;
          if (page_end) skew = (4092 - (reinterpret_cast<uintptr_t>(store.data()) & 4095)) & 4095;
          uint8_t* const whole = store.data() + skew;
          auto e = ctx.render_to_buffer(whole, len, w, h);
          ASSERT_FALSE(e) << *e;
          buf.assign(len, 0);
          e = ctx.dispatcher().rasterize_region(buf.data(), buf.size(), w, h, 0, 0, w, h,
                                                ctx.encoded_paints());
          ASSERT_FALSE(e) << *e;
          auto same = [&] {
            if (std::memcmp(whole, buf.data(), len) == 0) return;
            for (size_t i = 0; i < len; i += 4)
              ASSERT_EQ(std::memcmp(whole + i, buf.data() + i, 4), 0)
                  << "pixel " << i / 4 % w << ", " << i / 4 / w;
          };
          same();
          // Told that the target holds zeros (as a new pixmap does), the pass leaves its clear
          // runs unwritten: a target of zeros comes out the same.
          std::memset(whole, 0, len);
          e = ctx.render_to_buffer(whole, len, w, h, {}, TargetHolds::Zeros);
          ASSERT_FALSE(e) << *e;
          SCOPED_TRACE("a target of zeros");
          same();
          // On a target of anything else told so, what the pass leaves unwritten shows: only
          // clear pixels, and with nothing drawn none is written.
          constexpr uint32_t kMark = 0x5a5a5a5a;
          std::fill_n(reinterpret_cast<uint32_t*>(whole), len / 4, kMark);
          e = ctx.render_to_buffer(whole, len, w, h, {}, TargetHolds::Zeros);
          ASSERT_FALSE(e) << *e;
          size_t unwritten = 0;
          for (size_t i = 0; i < len; i += 4) {
            uint32_t got, want;
            std::memcpy(&got, whole + i, 4);
            std::memcpy(&want, buf.data() + i, 4);
            if (got == want) continue;
            ASSERT_TRUE(got == kMark && want == 0) << "pixel " << i / 4 % w << ", " << i / 4 / w;
            ++unwritten;
          }
          if (std::string(k.what) == "nothing") {
            EXPECT_EQ(unwritten, len / 4);
          }
        }
      }
    }
  }
}

// A bare command of `tag` at the end of tile (1, 1), with the filter pass dropped so that the
// plain driver runs it.
void append_bare_cmd(SingleThreadedDispatcher& d, CmdTag tag) {
  Cmd c;
  c.tag = tag;
  d.wide.tile(1, 1).cmds.push_back(c);
  d.render_graph.has_filters = false;
}

TEST(Drivers, BrokenRecordingsEndTheRenderWithAnError) {
  auto recorded = [] {
    auto ctx = std::make_unique<RenderContext>(300, 8, 0);
    ctx->push_filter_layer(offset(2, 0, 4));
    rect(*ctx, kB, 10, 0, 20, 4);
    ctx->push_filter_layer(flood(0, 1, 0));
    rect(*ctx, kG, 30, 0, 40, 4);
    ctx->pop_layer();
    ctx->pop_layer();
    return ctx;
  };
  struct Case {
    const char* what;
    void (*spoil)(SingleThreadedDispatcher&);
  } cases[] = {
      {"render graph node out of range",
       [](SingleThreadedDispatcher& d) { d.render_graph.node_execution_order.push_back(99); }},
      {"nested filtered layer without command ranges in the tile",
       [](SingleThreadedDispatcher& d) {
         WideTile& t = d.wide.tile(0, 0);
         LayerCommandRanges outer = *t.layer_cmd_ranges.find(1);
         LayerCommandRanges root = *t.layer_cmd_ranges.find(0);
         t.layer_cmd_ranges.reset_to(0);
         t.layer_cmd_ranges.set(0, root);
         t.layer_cmd_ranges.set(1, outer);
       }},
      {"blend stack unbalanced at the end of a tile",
       [](SingleThreadedDispatcher& d) { append_bare_cmd(d, CmdTag::PushBuf); }},
      {"blend with fewer than two buffers",
       [](SingleThreadedDispatcher& d) { append_bare_cmd(d, CmdTag::Blend); }},
      {"layer command range beyond the tile's commands",
       [](SingleThreadedDispatcher& d) {
         d.wide.tile(0, 0).layer_cmd_ranges.find(0)->render_range.end = 1000;
       }},
      {"render graph without a root node",
       [](SingleThreadedDispatcher& d) { d.render_graph.root_node.reset(); }},
  };
  for (const Case& c : cases) {
    auto ctx = recorded();
    c.spoil(ctx->dispatcher());
    Pixmap pm;
    auto e = try_render(*ctx, pm);
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(*e, std::string("rasteriser invariant broken: ") + c.what);
  }
  // Unspoilt, the same recording renders.
  auto ctx = recorded();
  Pixmap pm;
  EXPECT_FALSE(try_render(*ctx, pm));
  EXPECT_EQ(pm.at(31, 1), kGreen);
}

}  // namespace
}  // namespace folaria::raster
