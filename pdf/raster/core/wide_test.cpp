// Commands recorded in the wide tiles by draws, layers and clip layers.
#include <gtest/gtest.h>

#include "pdf/raster/core/wide.h"

namespace folaria::raster {
namespace {

Paint solid(float a) { return Paint::make_solid(PremulColor::from_straight(1, 0, 0, a)); }

std::vector<CmdTag> tags(const WideTile& t) {
  std::vector<CmdTag> out;
  for (const Cmd& c : t.cmds) out.push_back(c.tag);
  return out;
}

// Strips for a rectangle through the rectangle path.
std::vector<Strip> rect(double x0, double y0, double x1, double y1) {
  std::vector<Strip> s;
  std::vector<uint8_t> a;
  canvas_rect_to_strips(SimdLevel::Fallback, x0, y0, x1, y1, s, a);
  return s;
}

TEST(Wide, GridShape) {
  Wide w(300, 10);
  EXPECT_EQ(w.columns(), 2);
  EXPECT_EQ(w.rows(), 3);
  EXPECT_EQ(w.tile(1, 2).x, 256);
  EXPECT_EQ(w.tile(1, 2).y, 8);
  EXPECT_THROW(w.tile(2, 0), RasterInvariant);
}

TEST(Wide, StripAcrossATileBorderSplitsIntoPieces) {
  Wide w(600, 4);
  std::vector<Strip> s = {Strip::make(248, 0, 0, false), Strip::make(65535, 0, 64, false)};
  w.coarse_generate(s, solid(0.5f), {}, nullptr, {});
  ASSERT_EQ(w.tile(0, 0).cmds.size(), 1u);
  ASSERT_EQ(w.tile(1, 0).cmds.size(), 1u);
  const Cmd& a = w.tile(0, 0).cmds[0];
  const Cmd& b = w.tile(1, 0).cmds[0];
  EXPECT_EQ(a.tag, CmdTag::AlphaFill);
  EXPECT_EQ(a.x, 248);
  EXPECT_EQ(a.width, 8);
  EXPECT_EQ(a.alpha_offset, 0u);
  EXPECT_EQ(b.x, 0);
  EXPECT_EQ(b.width, 8);
  EXPECT_EQ(b.alpha_offset, 32u);
}

TEST(Wide, GapToRowEndReachesTheGridEdge) {
  Wide w(300, 4);
  // Strip at 0 of 4 px, then a filled gap to the row end.
  std::vector<Strip> s = {Strip::make(0, 0, 0, false), Strip::make(65535, 0, 16, true)};
  w.coarse_generate(s, solid(0.5f), {}, nullptr, {});
  ASSERT_EQ(tags(w.tile(1, 0)), std::vector<CmdTag>{CmdTag::Fill});
  EXPECT_EQ(w.tile(1, 0).cmds[0].width, 256);
}

TEST(Wide, WideTargetsRecordInTheLastColumn) {
  Wide w(65535, 4);
  std::vector<Strip> s = {Strip::make(65300, 0, 0, false), Strip::make(65535, 0, 16, true)};
  w.coarse_generate(s, solid(0.5f), {}, nullptr, {});
  EXPECT_EQ(w.tile(255, 0).cmds.size(), 2u);
}

TEST(Wide, OpaqueFullTileBecomesBackground) {
  Wide w(256, 4);
  w.coarse_generate(rect(0, 0, 10, 4), solid(0.5f), {}, nullptr, {});
  EXPECT_FALSE(w.tile(0, 0).cmds.empty());
  w.coarse_generate(rect(0, 0, 256, 4), solid(1.0f), {}, nullptr, {});
  // The rectangle path makes an AlphaFill for the first 4 columns, so only check the bg when
  // the whole tile is one Fill piece.
  std::vector<Strip> full = {Strip::make(0, 0, 0, false), Strip::make(65535, 0, 0, true)};
  w.coarse_generate(full, solid(1.0f), {}, nullptr, {});
  EXPECT_TRUE(w.tile(0, 0).cmds.empty());
  EXPECT_EQ(w.tile(0, 0).bg.premul_u8, (PremulRgba8{255, 0, 0, 255}));
  w.coarse_generate(rect(0, 0, 10, 4), solid(0.5f), {}, nullptr, {});
  // Strip of the left block, the gap, strip of the right block.
  EXPECT_EQ(tags(w.tile(0, 0)),
            (std::vector<CmdTag>{CmdTag::AlphaFill, CmdTag::Fill, CmdTag::AlphaFill}));
  // With a mask or a blend mode the shortcut is off.
  Wide m(256, 4);
  m.coarse_generate(full, solid(1.0f), {}, canvas_mask_from_data(std::vector<uint8_t>(1024, 255), 256, 4), {});
  EXPECT_EQ(tags(m.tile(0, 0)), std::vector<CmdTag>{CmdTag::Fill});
  Wide b(256, 4);
  b.coarse_generate(full, solid(1.0f), {Mix::Multiply, Compose::SrcOver}, nullptr, {});
  EXPECT_EQ(tags(b.tile(0, 0)), std::vector<CmdTag>{CmdTag::Fill});
}

TEST(Wide, LayerCommandPatterns) {
  RenderGraph g;
  render_graph_reset(g, 512, 4);
  {
    Wide w(512, 4);
    w.push_layer(1, nullptr, {}, 1.0f, nullptr, std::nullopt, {}, g);
    w.pop_layer(g);
    EXPECT_TRUE(w.tile(0, 0).cmds.empty());
    EXPECT_TRUE(w.tile(1, 0).cmds.empty());
  }
  {
    Wide w(512, 4);
    w.push_layer(1, nullptr, {}, 1.0f, nullptr, std::nullopt, {}, g);
    w.coarse_generate(rect(0, 0, 10, 4), solid(0.5f), {}, nullptr, {});
    w.pop_layer(g);
    EXPECT_EQ(tags(w.tile(0, 0)), (std::vector<CmdTag>{CmdTag::PushBuf, CmdTag::AlphaFill,
                                                        CmdTag::Fill, CmdTag::AlphaFill,
                                                        CmdTag::Blend, CmdTag::PopBuf}));
    EXPECT_TRUE(w.tile(1, 0).cmds.empty());
  }
  {
    Wide w(512, 4);
    Mask m = canvas_mask_from_data(std::vector<uint8_t>(512 * 4, 255), 512, 4);
    w.push_layer(1, nullptr, {}, 0.5f, m, std::nullopt, {}, g);
    w.coarse_generate(rect(0, 0, 4, 4), solid(0.5f), {}, nullptr, {});
    w.pop_layer(g);
    EXPECT_EQ(tags(w.tile(0, 0)), (std::vector<CmdTag>{CmdTag::PushBuf, CmdTag::AlphaFill,
                                                        CmdTag::AlphaFill, CmdTag::Mask,
                                                        CmdTag::Opacity,
                                                        CmdTag::Blend, CmdTag::PopBuf}));
  }
  {
    // A destructive layer opens buffers everywhere; empty tiles still blend.
    Wide w(512, 8);
    render_graph_reset(g, 512, 8);
    w.push_layer(1, nullptr, {Mix::Normal, Compose::DestIn}, 1.0f, nullptr, std::nullopt, {}, g);
    w.coarse_generate(rect(0, 0, 4, 4), solid(0.5f), {}, nullptr, {});
    w.pop_layer(g);
    for (int r = 0; r < 2; r++)
      for (int c = 0; c < 2; c++) {
        std::vector<CmdTag> want = {CmdTag::PushBuf, CmdTag::Blend, CmdTag::PopBuf};
        if (r == 0 && c == 0) want.insert(want.begin() + 1, 2, CmdTag::AlphaFill);
        EXPECT_EQ(tags(w.tile(c, r)), want) << c << "," << r;
      }
  }
  {
    // Nested layers: the outer buffer opens first.
    Wide w(256, 4);
    render_graph_reset(g, 256, 4);
    w.push_layer(1, nullptr, {}, 1.0f, nullptr, std::nullopt, {}, g);
    w.push_layer(2, nullptr, {}, 1.0f, nullptr, std::nullopt, {}, g);
    w.coarse_generate(rect(0, 0, 4, 4), solid(0.5f), {}, nullptr, {});
    w.pop_layer(g);
    w.pop_layer(g);
    const auto& c = w.tile(0, 0).cmds;
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ(c[0].kind.id, 1u);
    EXPECT_EQ(c[1].kind.id, 2u);
    w.reset();
    EXPECT_TRUE(w.tile(0, 0).cmds.empty());
  }
}

TEST(Wide, ClipLayerBracketsEdgeTilesOnly) {
  RenderGraph g;
  render_graph_reset(g, 1024, 4);
  Wide w(1024, 4);
  // Clip coverage in tile 0 (x 0..4) and tile 2 (x 700..704); tile 1 lies between them, outside
  // the shape; tile 3 lies outside the clip's box.
  std::vector<Strip> clip = {Strip::make(0, 0, 0, false), Strip::make(700, 0, 16, false),
                             Strip::make(65535, 0, 32, false)};
  w.push_layer(1, &clip, {}, 1.0f, nullptr, std::nullopt, {}, g);
  EXPECT_EQ(w.tile(1, 0).n_zero_clip, 1u);
  EXPECT_EQ(w.tile(0, 0).n_clip, 1u);
  EXPECT_EQ(w.tile(2, 0).n_clip, 1u);
  std::vector<Strip> full = {Strip::make(0, 0, 0, false), Strip::make(65535, 0, 0, true)};
  w.coarse_generate(full, solid(0.5f), {}, nullptr, {});
  w.pop_layer(g);
  EXPECT_TRUE(w.tile(1, 0).cmds.empty());
  EXPECT_TRUE(w.tile(3, 0).cmds.empty());
  for (int c : {0, 2}) {
    auto t = tags(w.tile(c, 0));
    EXPECT_EQ(t, (std::vector<CmdTag>{CmdTag::PushBuf, CmdTag::Fill, CmdTag::ClipStrip,
                                      CmdTag::PopBuf}))
        << c;
  }
  for (const WideTile& t : w.tiles) {
    EXPECT_EQ(t.n_bufs, 0u);
    EXPECT_EQ(t.n_clip, 0u);
    EXPECT_EQ(t.n_zero_clip, 0u);
    EXPECT_EQ(t.layer_ids.size(), 1u);
  }
}

TEST(Wide, EmptyClipSuppressesDraws) {
  RenderGraph g;
  render_graph_reset(g, 256, 4);
  Wide w(256, 4);
  std::vector<Strip> none;
  w.push_layer(1, &none, {}, 1.0f, nullptr, std::nullopt, {}, g);
  w.coarse_generate(rect(0, 0, 256, 4), solid(1.0f), {}, nullptr, {});
  w.pop_layer(g);
  EXPECT_TRUE(w.tile(0, 0).cmds.empty());
  EXPECT_EQ(w.tile(0, 0).bg.premul_u8.a, 0);
}

TEST(RenderGraph, NodesEdgesAndBoxes) {
  RenderGraph g;
  render_graph_reset(g, 1000, 1000);
  ASSERT_EQ(g.nodes.size(), 1u);
  EXPECT_EQ(g.nodes[0].wtile_bbox.bbox, (RectU16{0, 0, 4, 250}));
  render_graph_reset(g, 0, 0);
  EXPECT_EQ(g.nodes[0].wtile_bbox.bbox, (RectU16{0, 0, 0, 0}));

  render_graph_reset(g, 1024, 64);
  Wide w(1024, 64);
  auto fg = std::make_shared<FilterGraph>();
  fg->primitives.push_back({});
  fg->expansion_rect = {-1, -1, 1, 1};
  Filter f{fg};
  w.push_layer(1, nullptr, {}, 1.0f, nullptr, f, {}, g);
  w.push_layer(2, nullptr, {}, 1.0f, nullptr, f, {}, g);
  w.coarse_generate(rect(300, 20, 310, 24), solid(1.0f), {}, nullptr, {});
  w.pop_layer(g);
  w.pop_layer(g);
  ASSERT_EQ(g.nodes.size(), 3u);
  ASSERT_EQ(g.edges.size(), 2u);
  EXPECT_EQ(g.edges[0].from, 1u);
  EXPECT_EQ(g.edges[0].to, 0u);
  EXPECT_EQ(g.edges[1].from, 2u);
  EXPECT_EQ(g.edges[1].to, 1u);
  EXPECT_EQ(g.node_execution_order, (std::vector<uint64_t>{2, 1}));
  // Layer 2 touched tile (1, 5); one tile of reach on each side.
  EXPECT_EQ(g.nodes[2].wtile_bbox.bbox, (RectU16{0, 4, 3, 7}));
  // The outer layer grows from the inner box.
  EXPECT_EQ(g.nodes[1].wtile_bbox.bbox, (RectU16{0, 3, 4, 8}));
  EXPECT_TRUE(g.has_filters);
}

}  // namespace
}  // namespace folaria::raster
