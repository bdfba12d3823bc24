// Blend and compose tables, fill kernels, layer commands and packing of the fine stage.
#include "pdf/raster/cpu/fine.h"

#include <gtest/gtest.h>

#include <cstring>

#include "testing/raster/runnable_levels.h"

namespace folaria::raster {
namespace {

using Px = std::array<uint8_t, 4>;

// Blends eight copies of one pixel pair and returns the first result. An absent `cov` passes a
// null coverage pointer, which is not the same call as an array full of 255, so the table can
// probe both.
Px blend_one(SimdLevel l, Px src, Px dst, BlendMode bm, std::optional<uint8_t> cov = {}) {
  uint8_t s[32], d[32], c[8];
  for (int i = 0; i < 8; i++) {
    std::memcpy(s + i * 4, src.data(), 4);
    std::memcpy(d + i * 4, dst.data(), 4);
    c[i] = cov.value_or(255);
  }
  fine_ops(l).blend(s, d, 8, bm, cov ? c : nullptr);
  Px out;
  std::memcpy(out.data(), d, 4);
  return out;
}

// The wanted bytes are exact, rounding included, and each level must give the same ones. Half
// black over white keeps 255 × 127 / 255 = 127; multiply of grey with grey is 128 × 128 / 255,
// rounded to 64, and screen is 128 + 128 - 64 = 192. Clear at coverage 128 keeps 127/255 of 200,
// which is 99.6 and comes out as 100.
TEST(Blend, ComposeAndMixProbes) {
  const Px white{255, 255, 255, 255}, grey{128, 128, 128, 255}, red{255, 0, 0, 255},
      blue{0, 0, 255, 255}, orange{255, 128, 0, 255};
  auto bm = [](Mix m, Compose c = Compose::SrcOver) { return BlendMode{m, c}; };
  struct Case {
    const char* what;
    Px src, dst;
    BlendMode mode;
    // Empty means no coverage array at all; 0 is a real coverage and must leave the destination as
    // it was, as the copy case shows.
    std::optional<uint8_t> cov;
    Px want;
  } cases[] = {
      {"src-over half black", {0, 0, 0, 128}, white, bm(Mix::Normal), {}, {127, 127, 127, 255}},
      {"clear, coverage 128",
       {10, 10, 10, 10},
       {200, 200, 200, 200},
       bm(Mix::Normal, Compose::Clear),
       128,
       {100, 100, 100, 100}},
      {"clear",
       {10, 10, 10, 10},
       {200, 200, 200, 200},
       bm(Mix::Normal, Compose::Clear),
       {},
       {0, 0, 0, 0}},
      {"plus",
       {200, 200, 200, 200},
       {100, 100, 100, 100},
       bm(Mix::Normal, Compose::Plus),
       {},
       {255, 255, 255, 255}},
      {"plus lighter",
       {200, 200, 200, 200},
       {100, 100, 100, 100},
       bm(Mix::Normal, Compose::PlusLighter),
       {},
       {255, 255, 255, 255}},
      {"copy, coverage 0", red, blue, bm(Mix::Normal, Compose::Copy), 0, blue},
      {"copy, coverage 255", red, blue, bm(Mix::Normal, Compose::Copy), 255, red},
      {"multiply red on blue", red, blue, bm(Mix::Multiply), {}, {0, 0, 0, 255}},
      {"screen red on blue", red, blue, bm(Mix::Screen), {}, {255, 0, 255, 255}},
      {"multiply grey", grey, grey, bm(Mix::Multiply), {}, {64, 64, 64, 255}},
      {"screen grey", grey, grey, bm(Mix::Screen), {}, {192, 192, 192, 255}},
      {"exclusion grey", grey, grey, bm(Mix::Exclusion), {}, {127, 127, 127, 255}},
      {"difference grey", grey, grey, bm(Mix::Difference), {}, {0, 0, 0, 255}},
      {"multiply translucent",
       {100, 50, 0, 200},
       {10, 200, 30, 255},
       bm(Mix::Multiply),
       {},
       {7, 82, 7, 255}},
      {"color red on grey", red, grey, bm(Mix::Color), {}, {255, 74, 74, 255}},
      {"luminosity red on grey", red, grey, bm(Mix::Luminosity), {}, {77, 77, 77, 255}},
      {"luminosity blue on orange", blue, orange, bm(Mix::Luminosity), {}, {47, 24, 0, 255}},
      {"color blue on orange", blue, orange, bm(Mix::Color), {}, {139, 139, 255, 255}},
      {"dodge on black channel",
       {200, 0, 0, 200},
       {0, 100, 100, 255},
       bm(Mix::ColorDodge),
       {},
       {0, 100, 100, 255}},
      {"transparent source", {0, 0, 0, 0}, {10, 20, 30, 255}, bm(Mix::Hue), {}, {10, 20, 30, 255}},
      // The largest channels take the saturation exactly and the smallest 0; scaling every
      // channel through the division gives green 2 in the first and blue 198 in the second.
      {"saturation, two largest equal",
       {4, 139, 224, 255},
       {192, 22, 192, 255},
       bm(Mix::Saturation),
       {},
       {222, 1, 222, 255}},
      {"hue", {112, 66, 181, 255}, {139, 4, 179, 255}, bm(Mix::Hue), {}, {94, 23, 199, 255}},
  };
  for (SimdLevel l : runnable_levels()) {
    for (const Case& c : cases) {
      Px got = blend_one(l, c.src, c.dst, c.mode, c.cov);
      EXPECT_EQ(got, c.want) << c.what << " at " << simd_level_name(l);
    }
  }
}

// Over a destination of alpha 0 there is no backdrop to mix with, so each mix mode tried must hand
// back the source bytes unchanged, without a rounding step on the way.
TEST(Blend, MixOverTransparentReturnsSource) {
  for (SimdLevel l : runnable_levels()) {
    for (int m = 1; m < 16; m++) {
      Px src{40, 90, 20, 120};
      uint8_t s[32], d[32];
      for (int i = 0; i < 8; i++) {
        std::memcpy(s + i * 4, src.data(), 4);
        std::memset(d + i * 4, 0, 4);
      }
      fine_ops(l).blend(s, d, 8, BlendMode{Mix(m), Compose::SrcOver}, nullptr);
      EXPECT_EQ(0, std::memcmp(d, s, 4)) << mix_name(Mix(m));
    }
  }
}

// A rasterizer together with the tables its commands refer to. A test first adds attributes and
// coverage, then runs commands that name them by index; state such as pushed buffers carries over
// from one `run` to the next.
struct Tile {
  FineRasterizer st;
  CommandAttrs attrs;
  std::vector<uint8_t> alphas;
  EncodedPaints eps;
  void fill_all(Px c) {
    // 1024 pixels are the whole tile, 256 columns of 4 rows, in the top buffer only.
    for (int i = 0; i < 1024; i++) std::memcpy(st.top().b + i * 4, c.data(), 4);
  }
  // Pixels lie column by column, four rows each, so column 3, row 2 is pixel 14 and starts at byte
  // 56. The read is from the top buffer, so after a push it shows the layer and not the tile
  // below.
  Px at(int col, int row) {
    Px p;
    std::memcpy(p.data(), st.top().b + (col * 4 + row) * 4, 4);
    return p;
  }
  void run(SimdLevel l, const Cmd& c) {
    ImageResolver resolver;
    FineInputs in{alphas, eps, attrs, resolver};
    fine_ops(l).run_cmd(st, c, in);
  }
  // Takes a premultiplied colour and returns the index to put in a command's `attrs_idx`. `base`
  // is where the fill's coverage starts in `alphas`.
  uint32_t add_fill(Px c, BlendMode bm = {}, Mask m = nullptr, uint32_t base = 0) {
    FillAttrs a;
    a.paint.kind = Paint::Solid;
    a.paint.solid.premul_u8 = {c[0], c[1], c[2], c[3]};
    // Only the alpha of the float colour is set, in step with the byte colour; its other channels
    // keep their initial values.
    a.paint.solid.premul_f32[3] = c[3] / 255.0f;
    a.blend_mode = bm;
    a.mask = std::move(m);
    a.alpha_base_idx = base;
    attrs.fill.push_back(a);
    return uint32_t(attrs.fill.size() - 1);
  }
};

// By default the command spans all 256 columns. Opacity and blend mode are not parameters, so
// tests that need them set those fields on the returned command.
Cmd cmd(CmdTag t, uint16_t x = 0, uint16_t w = 256, uint32_t attrs = 0) {
  Cmd c;
  c.tag = t;
  c.x = x;
  c.width = w;
  c.attrs_idx = attrs;
  return c;
}

// The two {1, 1, 1, 1} cases have the same colour and coverage and differ only in having a mask,
// yet expect 254 and 255: the two paths round differently, and the test pins both results.
TEST(Fine, KernelProbes) {
  const Px white{255, 255, 255, 255};
  struct Case {
    const char* what;
    Px color;
    std::optional<uint8_t> alpha;
    bool with_mask;
    Px want;
  } cases[] = {
      {"opaque fill", {10, 20, 30, 255}, {}, false, {10, 20, 30, 255}},
      {"translucent fill", {0, 0, 0, 128}, {}, false, {127, 127, 127, 255}},
      {"red alpha fill", {255, 0, 0, 255}, 128, false, {255, 127, 127, 255}},
      {"fast path rounding", {1, 1, 1, 1}, 1, false, {254, 254, 254, 254}},
      {"general path with mask", {1, 1, 1, 1}, 1, true, {255, 255, 255, 255}},
  };
  for (SimdLevel l : runnable_levels()) {
    for (const Case& c : cases) {
      Tile t;
      t.fill_all(white);
      // A mask of 255 over the whole tile takes nothing away from the coverage; it is there to
      // select the path that handles masks.
      Mask m =
          c.with_mask ? canvas_mask_from_data(std::vector<uint8_t>(256 * 4, 255), 256, 4) : nullptr;
      // Mask with a non-default path: give it explicitly through the attributes.
      uint32_t ai = t.add_fill(c.color, {}, m);
      Cmd k = cmd(c.alpha ? CmdTag::AlphaFill : CmdTag::Fill, 0, 8, ai);
      // Eight columns of four rows need 32 coverage bytes, so 64 are enough. A plain Fill gets the
      // same array but carries no coverage of its own.
      t.alphas.assign(64, c.alpha.value_or(255));
      t.run(l, k);
      EXPECT_EQ(t.at(3, 2), c.want) << c.what << " at " << simd_level_name(l);
      // Column 9 lies past the eight filled columns and must still be white, which catches a
      // kernel that writes beyond its span.
      EXPECT_EQ(t.at(9, 0), white) << c.what;
    }
  }
}

// The order matters: opacity has to scale the pushed layer before Blend composites it onto the
// buffer below, and PopBuf comes last. Red 128 at alpha 128 becomes 64 at alpha 64; over white
// that leaves 255 × 191 / 255 = 191 in green and blue, and 64 + 191 = 255 in red.
TEST(Fine, LayerWithOpacityOverWhite) {
  for (SimdLevel l : runnable_levels()) {
    Tile t;
    t.fill_all({255, 255, 255, 255});
    uint32_t ai = t.add_fill({128, 0, 0, 128});
    t.run(l, cmd(CmdTag::PushBuf));
    t.run(l, cmd(CmdTag::Fill, 0, 256, ai));
    Cmd op = cmd(CmdTag::Opacity);
    op.opacity = 0.5f;
    t.run(l, op);
    t.run(l, cmd(CmdTag::Blend));
    t.run(l, cmd(CmdTag::PopBuf));
    // Push and pop must balance, leaving just the bottom buffer, which is also what `at` reads
    // below.
    EXPECT_EQ(t.st.depth, 1u);
    Px want{255, 191, 191, 255};
    EXPECT_EQ(t.at(0, 0), want);
    EXPECT_EQ(t.at(255, 3), want);
  }
}

// Opacity is clamped to 0..1 and NaN counts as 0. At 0.5 the exact value of 127.5 is expected to
// round up to 128.
TEST(Fine, OpacityValues) {
  struct Case {
    float opacity;
    uint8_t from255;
  } cases[] = {{1.0f, 255}, {0.5f, 128}, {0.0f, 0}, {NAN, 0}, {1.5f, 255}, {-0.5f, 0}};
  for (SimdLevel l : runnable_levels()) {
    for (const Case& c : cases) {
      Tile t;
      t.fill_all({255, 255, 255, 255});
      Cmd op = cmd(CmdTag::Opacity);
      op.opacity = c.opacity;
      t.run(l, op);
      EXPECT_EQ(t.at(7, 1)[0], c.from255) << c.opacity;
    }
  }
}

// The mask is 10 × 2 pixels with value 128, so inside it 200 becomes 200 × 128 / 255, about 100.
// Column 10 and row 2 are the first ones beyond it and must become fully transparent.
TEST(Fine, MaskCommandClearsOutsideTheMask) {
  for (SimdLevel l : runnable_levels()) {
    Tile t;
    t.fill_all({200, 100, 50, 255});
    // The size is read before the push, so it is the index the new mask is about to get.
    Cmd m = cmd(CmdTag::Mask, 0, 256, uint32_t(t.attrs.masks.size()));
    t.attrs.masks.push_back(canvas_mask_from_data(std::vector<uint8_t>(10 * 2, 128), 10, 2));
    t.run(l, m);
    EXPECT_EQ(t.at(0, 0), (Px{100, 50, 25, 128}));
    EXPECT_EQ(t.at(10, 0), (Px{0, 0, 0, 0}));
    EXPECT_EQ(t.at(0, 2), (Px{0, 0, 0, 0}));
  }
}

TEST(Fine, ClearBlendAndNoOpCommands) {
  for (SimdLevel l : runnable_levels()) {
    Tile t;
    t.fill_all({9, 9, 9, 9});
    t.run(l, cmd(CmdTag::Filter));
    t.run(l, cmd(CmdTag::BatchEnd));
    EXPECT_EQ(t.at(4, 2), (Px{9, 9, 9, 9}));
    t.run(l, cmd(CmdTag::PushBuf));
    // The pushed layer is empty, but Clear does not depend on its content: blending it wipes the
    // tile underneath.
    Cmd b = cmd(CmdTag::Blend);
    b.blend = {Mix::Normal, Compose::Clear};
    t.run(l, b);
    t.run(l, cmd(CmdTag::PopBuf));
    EXPECT_EQ(t.at(4, 2), (Px{0, 0, 0, 0}));
  }
}

// The source-over formulas round differently for translucent colours; opaque ones agree.
TEST(Fine, AlphaFillOfFullCoverageEqualsFill) {
  for (SimdLevel l : runnable_levels()) {
    Tile a, b;
    a.fill_all({30, 60, 90, 200});
    b.fill_all({30, 60, 90, 200});
    uint32_t ia = a.add_fill({100, 50, 25, 255});
    uint32_t ib = b.add_fill({100, 50, 25, 255});
    // One byte per pixel: the 64 columns use 256 of these.
    b.alphas.assign(1024, 255);
    a.run(l, cmd(CmdTag::Fill, 16, 64, ia));
    b.run(l, cmd(CmdTag::AlphaFill, 16, 64, ib));
    // All 4096 bytes are compared, so the columns outside 16..79 must agree as well.
    EXPECT_EQ(0, std::memcmp(a.st.top().b, b.st.top().b, 4096));
  }
}

// The target rows are 200 pixels wide while the region takes only the first 44, as at the right
// edge of a page. Bytes of 0xAB mark what pack must not touch.
TEST(Fine, PackWritesOnlyTheRegion) {
  std::vector<uint8_t> buf(2 * 200 * 4, 0xAB);
  Region r;
  r.width = 44;
  r.height = 2;
  r.rows[0] = buf.data();
  r.rows[1] = buf.data() + 200 * 4;
  ScratchTile t;
  std::memset(t.b, 7, sizeof t.b);
  fine_ops(SimdLevel::Fallback).pack(t, r);
  for (size_t i = 0; i < buf.size(); i++) {
    // A row is 800 bytes, so the remainder is the position within the row. Byte 976 is at 176 in
    // the second row, column 44, the first that must keep its marker.
    size_t col = (i % 800) / 4;
    EXPECT_EQ(buf[i], col < 44 ? 7 : 0xAB) << i;
  }
}

// An indexed fill of columns [x, x + w) of a tile whose pixels all start as `dst`.
struct PaintTile {
  FineRasterizer st;
  // `gradient` adds its record here and the paint it returns refers to it by index, so a paint has
  // to be filled through the same PaintTile that made it.
  EncodedPaints eps;
  explicit PaintTile(Px dst) {
    for (int i = 0; i < 1024; i++) std::memcpy(st.top().b + i * 4, dst.data(), 4);
  }
  // A linear gradient between two straight colours given as bytes.
  Paint gradient(PremulRgba8 c0, PremulRgba8 c1) {
    GradientPaint g;
    g.geometry = LinearGeometry{{0, 0}, {256, 0}};
    auto col = [](PremulRgba8 c) {
      return ColorValue::srgb(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f);
    };
    // With equal colours at both stops the gradient is constant, and the expected pixel does not
    // depend on its position.
    g.stops = {{0, col(c0)}, {1, col(c1)}};
    return canvas_encode_paint(g, Affine{}, Affine{}, eps);
  }
  void fill(SimdLevel l, const Paint& p, uint32_t x, uint32_t w, BlendMode bm = {},
            const uint8_t* alphas = nullptr, const MaskRepr* mask = nullptr) {
    fine_ops(l).fill_span(st, x, w, p, bm, eps, ImageResolver{}, alphas, mask);
  }
  Px at(int col, int row) {
    Px p;
    std::memcpy(p.data(), st.top().b + (col * 4 + row) * 4, 4);
    return p;
  }
};

TEST(Fine, IndexedPaintsAreBlendedUnlessOpaqueUnderTheDefaultBlend) {
  const PremulRgba8 grey{128, 128, 128, 255};
  for (SimdLevel l : runnable_levels()) {
    // Opaque under the default blend: the destination is replaced.
    PaintTile a({10, 200, 10, 255});
    a.fill(l, a.gradient(grey, grey), 0, 8);
    EXPECT_EQ(a.at(5, 1), (Px{128, 128, 128, 255})) << simd_level_name(l);
    // The same under Multiply goes through the blend.
    PaintTile m({10, 200, 10, 255});
    // 10 × 128 / 255 gives 5 and 200 × 128 / 255 gives 100; a plain replacement would have left
    // grey.
    m.fill(l, m.gradient(grey, grey), 0, 8, BlendMode{Mix::Multiply, Compose::SrcOver});
    EXPECT_EQ(m.at(5, 1), (Px{5, 100, 5, 255})) << simd_level_name(l);
    // Translucent stops are composited even without coverage.
    PaintTile t({0, 0, 255, 255});
    // The straight red is premultiplied to 128 at alpha 128, and blue keeps 255 × 127 / 255 = 127.
    t.fill(l, t.gradient({255, 0, 0, 128}, {255, 0, 0, 128}), 0, 8);
    EXPECT_EQ(t.at(5, 1), (Px{128, 0, 127, 255})) << simd_level_name(l);
    // A per-draw mask of 2 × 2 pixels masks only those pixels.
    PaintTile k({0, 0, 255, 255});
    // The zero mask hides the paint on its own four pixels, while column 2 and row 2 are painted
    // in full. This is the reverse of the Mask command, which clears whatever lies outside its
    // mask.
    Mask small = canvas_mask_from_data(std::vector<uint8_t>(4, 0), 2, 2);
    k.fill(l, k.gradient(grey, grey), 0, 8, BlendMode{}, nullptr, small.get());
    EXPECT_EQ(k.at(1, 1), (Px{0, 0, 255, 255})) << simd_level_name(l);
    EXPECT_EQ(k.at(2, 1), (Px{128, 128, 128, 255})) << simd_level_name(l);
    EXPECT_EQ(k.at(0, 2), (Px{128, 128, 128, 255})) << simd_level_name(l);
  }
}

// Columns 252 to 255 are the last valid run, whereas 254 + 4 = 258 passes the tile's 256 columns
// and must throw. Index 3 must throw too, since no paint was encoded into this tile.
TEST(Fine, RunsEndAtTheLastColumn) {
  for (SimdLevel l : runnable_levels()) {
    PaintTile t({0, 0, 0, 0});
    Paint red = Paint::make_solid(PremulColor::from_straight(1, 0, 0, 1));
    t.fill(l, red, 252, 4);
    EXPECT_EQ(t.at(255, 3), (Px{255, 0, 0, 255}));
    EXPECT_THROW(t.fill(l, red, 254, 4), RasterInvariant);
    EXPECT_THROW(t.fill(l, Paint::make_indexed(3), 0, 4), RasterInvariant);
  }
}

// 300 × 6 pixels make two columns and two rows of 256 × 4 tiles. The right ones are cut to 300 -
// 256 = 44 pixels and the lower ones to 6 - 4 = 2 rows.
TEST(Regions, SplitGivesRowMajorTiles) {
  std::vector<uint8_t> buf(300 * 6 * 4);
  std::vector<Region> rs;
  canvas_split_regions(300, 6, 0, 0, 300, 6, buf.data(), buf.size(), rs);
  // Stops the test here on a wrong count, before the loop indexes four regions.
  ASSERT_EQ(rs.size(), 4u);
  struct W {
    int x, y, w, h;
  } want[] = {{0, 0, 256, 4}, {1, 0, 44, 4}, {0, 1, 256, 2}, {1, 1, 44, 2}};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(rs[i].x, want[i].x);
    EXPECT_EQ(rs[i].y, want[i].y);
    EXPECT_EQ(rs[i].width, want[i].w);
    EXPECT_EQ(rs[i].height, want[i].h);
  }
  // The last tile starts at pixel (256, 4), so its second row is image row 5.
  EXPECT_EQ(rs[3].rows[1], buf.data() + (5 * 300 + 256) * 4);
}

}  // namespace
}  // namespace folaria::raster
