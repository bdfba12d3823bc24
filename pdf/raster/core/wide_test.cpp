// Commands recorded in the wide tiles by draws, layers and clip layers.
#include "pdf/raster/core/wide.h"

#include <gtest/gtest.h>

#include <random>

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

// Tiles' command lists grow side by side in the grid's shared storage: each keeps its own
// commands through every growth (past the storage's chunk size too), a reset keeps them
// usable, and a copy owns its commands apart from the grid.
TEST(Wide, TileCommandListsGrowApart) {
  Wide w(600, 8);
  const uint32_t counts[] = {1, 9, 3000, 17,
                             40};  // one per tile of the 3 x 2 grid (one left empty)
  auto cmd = [](uint32_t tile, uint32_t i) {
    Cmd c;
    c.tag = CmdTag::Fill;
    c.x = uint16_t(tile);
    c.alpha_offset = i;
    return c;
  };
  for (int round = 0; round < 2; round++) {
    w.tiles_dirty = true;
    w.mark_rows(0, w.rows());
    for (uint32_t i = 0; i < 3000; i++)
      for (uint32_t t = 0; t < 5; t++)
        if (i < counts[t]) w.tiles[t].cmds.push_back(cmd(t, i));
    for (uint32_t t = 0; t < 5; t++) {
      const CmdList& l = w.tiles[t].cmds;
      ASSERT_EQ(l.size(), counts[t]) << t;
      for (uint32_t i = 0; i < counts[t]; i++) {
        ASSERT_EQ(l[i].x, t) << t << " " << i;
        ASSERT_EQ(l[i].alpha_offset, i) << t << " " << i;
      }
    }
    EXPECT_TRUE(w.tiles[5].cmds.empty());
    CmdList copy = w.tiles[1].cmds;
    for (uint32_t i = 0; i < 100; i++) copy.push_back(cmd(9, i));
    w.tiles[1].cmds.push_back(cmd(1, 9));
    EXPECT_EQ(copy.size(), 109u);
    EXPECT_EQ(copy[8].alpha_offset, 8u);
    EXPECT_EQ(copy[9].x, 9);
    EXPECT_EQ(w.tiles[1].cmds[9].x, 1);
    w.tiles[1].cmds.pop_back();
    w.reset();
    // The rows read as blank after the reset, and are made again from their old tiles in the
    // next round.
    const Wide& cw = w;
    for (uint32_t r = 0; r < w.rows(); r++)
      for (uint32_t c = 0; c < w.columns(); c++) EXPECT_TRUE(cw.tile(c, r).cmds.empty());
  }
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
  m.coarse_generate(full, solid(1.0f), {},
                    canvas_mask_from_data(std::vector<uint8_t>(1024, 255), 256, 4), {});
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
    EXPECT_EQ(tags(w.tile(0, 0)),
              (std::vector<CmdTag>{CmdTag::PushBuf, CmdTag::AlphaFill, CmdTag::Fill,
                                   CmdTag::AlphaFill, CmdTag::Blend, CmdTag::PopBuf}));
    EXPECT_TRUE(w.tile(1, 0).cmds.empty());
  }
  {
    Wide w(512, 4);
    Mask m = canvas_mask_from_data(std::vector<uint8_t>(512 * 4, 255), 512, 4);
    w.push_layer(1, nullptr, {}, 0.5f, m, std::nullopt, {}, g);
    w.coarse_generate(rect(0, 0, 4, 4), solid(0.5f), {}, nullptr, {});
    w.pop_layer(g);
    EXPECT_EQ(tags(w.tile(0, 0)),
              (std::vector<CmdTag>{CmdTag::PushBuf, CmdTag::AlphaFill, CmdTag::AlphaFill,
                                   CmdTag::Mask, CmdTag::Opacity, CmdTag::Blend, CmdTag::PopBuf}));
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
    EXPECT_EQ(
        t, (std::vector<CmdTag>{CmdTag::PushBuf, CmdTag::Fill, CmdTag::ClipStrip, CmdTag::PopBuf}))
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

// The draw rules taken one piece at a time, with no staging or shortcuts of the recorder.
void record_piecewise(Wide& w, const std::vector<Strip>& s, const Paint& paint, bool bg_ok) {
  if (s.empty()) return;
  const uint32_t base = s[0].alpha_idx();
  w.attrs.fill.push_back({0, paint, {}, base, nullptr});
  const uint32_t ai = uint32_t(w.attrs.fill.size() - 1);
  const WideTilesBbox box = w.clipped_filter_layer_depth > 0 ? w.whole() : w.current_clip_box();
  const uint32_t key = w.layer_stack.empty() ? 0 : w.layer_stack.back().layer_id;
  const uint32_t cap = std::min<uint32_t>(box.bbox.x1, w.columns());
  auto record = [&](uint32_t c, uint32_t row, Cmd cmd, bool full) {
    if (!w.layer_stack.empty()) w.layer_stack.back().wtile_bbox.include(uint16_t(c), uint16_t(row));
    WideTile& t = w.tile(c, row);
    if (!(t.n_zero_clip == 0 || t.in_clipped_filter_layer)) return;
    if (t.n_bufs - t.n_clip < w.layers_needing_buf_stack.len)
      w.ensure_layer_bufs(t, uint64_t(row) * w.columns() + c);
    if (full && bg_ok && t.n_clip == 0 && t.n_bufs == 0 && !t.had_filter_layer) {
      t.cmds.clear();
      t.layer_cmd_ranges.reset_to(key);
      if (paint.kind == Paint::Solid) {
        t.bg = paint.solid;
        return;
      }
      // An opaque image hides what the tile held but is drawn as a command.
      t.bg = PremulColor{};
    }
    const uint64_t L = t.cmds.size();
    if (LayerCommandRanges* r = t.layer_cmd_ranges.find(key)) {
      r->full_range.end = L + 1;
      if (r->render_range.empty()) r->render_range.start = L;
      r->render_range.end = L + 1;
    }
    t.cmds.push_back(cmd);
  };
  for (size_t i = 0; i + 1 < s.size(); i++) {
    const Strip st = s[i], nx = s[i + 1];
    if (st.x >= w.width) continue;
    const uint32_t row = st.y / 4;
    if (row < box.bbox.y0) continue;
    if (row >= box.bbox.y1) break;
    const int64_t wd = int64_t(nx.alpha_idx() / 4) - int64_t(st.alpha_idx() / 4);
    const uint32_t x1 = std::min<uint32_t>(st.x + uint32_t(std::max<int64_t>(wd, 0)), 65535);
    uint32_t p = std::max<uint32_t>(st.x, box.bbox.x0 * 256u);
    uint64_t k = st.alpha_idx() / 4 + (p - st.x);
    for (uint32_t c = std::max<uint32_t>(st.x / 256, box.bbox.x0);
         c < std::min((x1 + 255) / 256, cap); c++) {
      const uint32_t e = std::min((c + 1) * 256, x1);
      if (e > p) {
        Cmd cmd;
        cmd.tag = CmdTag::AlphaFill;
        cmd.x = uint16_t(p % 256);
        cmd.width = uint16_t(e - p);
        cmd.alpha_offset = uint32_t(4 * k - base);
        cmd.attrs_idx = ai;
        record(c, row, cmd, false);
        k += e - p;
        p = e;
      } else if (!w.layer_stack.empty()) {
        w.layer_stack.back().wtile_bbox.include(uint16_t(c), uint16_t(row));
      }
    }
    if (!(nx.fill_gap() && nx.y / 4 == row)) continue;
    const uint32_t g1 = std::min<uint32_t>(nx.x, std::min<uint32_t>(65535, w.columns() * 256u));
    p = std::max<uint32_t>(x1, box.bbox.x0 * 256u);
    for (uint32_t c = std::max<uint32_t>(x1 / 256, box.bbox.x0);
         c < std::min((g1 + 255) / 256, cap); c++) {
      const uint32_t e = std::min((c + 1) * 256, g1);
      if (e > p) {
        Cmd cmd;
        cmd.tag = CmdTag::Fill;
        cmd.x = uint16_t(p % 256);
        cmd.width = uint16_t(e - p);
        cmd.attrs_idx = ai;
        record(c, row, cmd, p % 256 == 0 && e - p == 256);
        p = e;
      } else if (!w.layer_stack.empty()) {
        w.layer_stack.back().wtile_bbox.include(uint16_t(c), uint16_t(row));
      }
    }
  }
}

// Seeded strip lists over several tile columns: strips of any width (also 0 and across tile
// borders), filled gaps of any length (also whole tiles), skipped rows.
std::vector<Strip> random_strips(std::mt19937& rng, uint16_t width, uint16_t height) {
  std::vector<Strip> s;
  uint32_t alpha = 0;
  auto u = [&](uint32_t n) { return uint32_t(rng() % n); };
  for (uint32_t y = 0; y < height; y += 4) {
    if (u(5) == 0) continue;
    uint32_t x = 4 * u(40);
    // Some rows are dense: many short strips in one tile.
    const uint32_t dense = u(4) == 0 ? 10 + u(40) : 0;
    for (uint32_t k = 0; x < width && (k < dense || (dense == 0 && u(6) != 0)); k++) {
      s.push_back(Strip::make(uint16_t(x), uint16_t(y), alpha, u(2) == 0));
      const uint32_t w = dense ? 4 : u(4) == 0 ? 4 * u(120) : 4 * u(6);
      alpha += 4 * w;
      x += w + (dense ? 4 * u(2) : u(3) == 0 ? 256 * u(3) : 4 * u(30));
    }
    s.push_back(Strip::make(65535, uint16_t(y), alpha, u(2) == 0));
  }
  s.push_back(Strip::make(65535, uint16_t(height), alpha, false));
  return s;
}

void expect_same_tiles(const Wide& a, const Wide& b, int round) {
  // Through tile(): a row one recording made and the other did not reads as blank there.
  for (size_t i = 0; i < a.tiles.size(); i++) {
    const WideTile& x = a.tile(uint32_t(i % a.columns()), uint32_t(i / a.columns()));
    const WideTile& y = b.tile(uint32_t(i % b.columns()), uint32_t(i / b.columns()));
    ASSERT_EQ(x.cmds.size(), y.cmds.size()) << "round " << round << " tile " << i;
    for (size_t j = 0; j < x.cmds.size(); j++) {
      const Cmd& p = x.cmds[j];
      const Cmd& q = y.cmds[j];
      ASSERT_TRUE(p.tag == q.tag && p.x == q.x && p.width == q.width &&
                  p.alpha_offset == q.alpha_offset && p.attrs_idx == q.attrs_idx &&
                  p.kind == q.kind && p.layer_id == q.layer_id && p.opacity == q.opacity)
          << "round " << round << " tile " << i << " cmd " << j;
    }
    EXPECT_EQ(x.bg.premul_u8, y.bg.premul_u8) << "round " << round << " tile " << i;
    EXPECT_EQ(x.n_bufs, y.n_bufs);
    EXPECT_EQ(x.layer_ids.above_root, y.layer_ids.above_root);
    for (uint32_t id = 0; id < 4; id++) {
      const LayerCommandRanges* r = x.layer_cmd_ranges.find(id);
      const LayerCommandRanges* q = y.layer_cmd_ranges.find(id);
      ASSERT_EQ(r == nullptr, q == nullptr) << "round " << round << " tile " << i;
      if (r) {
        EXPECT_EQ(*r, *q) << "round " << round << " tile " << i << " layer " << id;
      }
    }
  }
  ASSERT_EQ(a.layer_stack.size(), b.layer_stack.size());
  for (size_t i = 0; i < a.layer_stack.size(); i++)
    EXPECT_EQ(a.layer_stack[i].wtile_bbox.bbox, b.layer_stack[i].wtile_bbox.bbox);
}

// Rounds alternate: no layer, a layer that needs buffers, a clip layer that limits the box.
void open_round_layers(int round, const std::vector<Strip>& clip, RenderGraph& g,
                       std::initializer_list<Wide*> ws) {
  for (Wide* w : ws) {
    if (round % 3 == 1) w->push_layer(1, nullptr, {}, 0.5f, nullptr, std::nullopt, {}, g);
    if (round % 3 == 2) w->push_layer(2, &clip, {}, 1.0f, nullptr, std::nullopt, {}, g);
  }
}

TEST(Wide, DrawsMatchThePiecewiseRecording) {
  std::mt19937 rng(11);
  // Paint 0: an opaque image.
  EncodedPaints eps;
  ImageRecord opaque_image;
  opaque_image.translucent = false;
  eps.emplace_back(std::move(opaque_image));
  for (int round = 0; round < 60; round++) {
    const uint16_t width = uint16_t(200 + rng() % 900), height = uint16_t(8 + rng() % 40);
    RenderGraph g;
    render_graph_reset(g, width, height);
    Wide fast(width, height), plain(width, height);
    open_round_layers(round, random_strips(rng, width, height), g, {&fast, &plain});
    for (int draw = 0; draw < 4; draw++) {
      // An opaque colour, a translucent one or an opaque image.
      const uint32_t kind = rng() % 3;
      const bool opaque = kind != 1;
      const Paint p = kind == 2 ? Paint::make_indexed(0) : solid(opaque ? 1.0f : 0.5f);
      const std::vector<Strip> s = random_strips(rng, width, height);
      fast.coarse_generate(s, p, {}, nullptr, eps);
      record_piecewise(plain, s, p, opaque);
      expect_same_tiles(fast, plain, round);
    }
  }
}

// A recording reset between pictures holds what a new one holds: rows reached before and not
// since read as blank, rows reached again start from blank, and layers reach rows left by the
// reset as they reach new ones. Enough pictures to use up the grid's marks of rows made.
TEST(Wide, ResetRecordingMatchesANewOne) {
  std::mt19937 rng(5);
  const uint16_t width = 700, height = 48;
  Wide kept(width, height);
  for (int round = 0; round < 900; round++) {
    RenderGraph g;
    render_graph_reset(g, width, height);
    kept.reset();
    Wide fresh(width, height);
    // Some pictures reach only the top rows.
    const uint16_t h = round % 4 == 3 ? 12 : height;
    open_round_layers(round, random_strips(rng, width, h), g, {&kept, &fresh});
    for (int draw = 0; draw < 3; draw++) {
      const Paint p = solid(rng() % 2 == 0 ? 1.0f : 0.5f);
      const std::vector<Strip> s = random_strips(rng, width, h);
      kept.coarse_generate(s, p, {}, nullptr, {});
      fresh.coarse_generate(s, p, {}, nullptr, {});
    }
    expect_same_tiles(kept, fresh, round);
  }
}

// Rows that repeat the row before (rectangles, and random rows copied with a change now and
// then) replay that row's pieces: the recording must not tell.
TEST(Wide, RepeatedRowsMatchThePiecewiseRecording) {
  std::mt19937 rng(12);
  for (int round = 0; round < 60; round++) {
    const uint16_t width = uint16_t(200 + rng() % 900), height = uint16_t(8 + rng() % 40);
    RenderGraph g;
    render_graph_reset(g, width, height);
    Wide rows(width, height), plain(width, height);
    open_round_layers(round, random_strips(rng, width, height), g, {&rows, &plain});
    for (int draw = 0; draw < 4; draw++) {
      const bool opaque = rng() % 2 == 0;
      const Paint p = solid(opaque ? 1.0f : 0.5f);
      std::vector<Strip> s;
      if (draw % 2 == 0) {
        auto u = [&](uint32_t n) { return double(rng() % n); };
        std::vector<uint8_t> a(rng() % 64);
        const double x0 = u(width + 20) + u(4) / 4, y0 = u(height + 8) + u(4) / 4;
        canvas_rect_to_strips(SimdLevel::Fallback, x0, y0, x0 + u(700) + u(8) / 8,
                              y0 + u(40) + u(8) / 8, s, a);
      } else {
        // One random row, repeated row after row with its coverage moved on; some rows change.
        const std::vector<Strip> src = random_strips(rng, width, 4);
        uint32_t alpha = 0;
        for (uint32_t y = 0; y < height; y += 4) {
          const bool other = rng() % 5 == 0;
          const uint32_t dx = other ? 4 * (rng() % 3) : 0;
          const uint32_t len = src.back().alpha_idx();
          for (size_t i = 0; i + 1 < src.size(); i++) {
            const Strip& o = src[i];
            const uint32_t x = o.x == 65535 ? 65535 : std::min<uint32_t>(o.x + dx, 65000);
            s.push_back(Strip::make(uint16_t(x), uint16_t(y), alpha + o.alpha_idx(), o.fill_gap()));
          }
          alpha += len + (other ? 4 * (rng() % 3) : 0);
        }
        s.push_back(Strip::make(65535, uint16_t(height), alpha, false));
      }
      rows.coarse_generate_rows(s, p, {}, nullptr, {});
      record_piecewise(plain, s, p, opaque);
      expect_same_tiles(rows, plain, round);
    }
  }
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
