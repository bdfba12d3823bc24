// Flattening, tiles, strips, rectangle strips and clip intersection, byte for byte.
#include "pdf/raster/core/strips.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace folaria::raster {
namespace {

const SimdLevel kLevels[] = {SimdLevel::Fallback, SimdLevel::Sse4_2, SimdLevel::Avx2};

// Only levels this processor runs; the others are skipped, not failed.
std::vector<SimdLevel> runnable_levels() {
  std::vector<SimdLevel> out{SimdLevel::Fallback};
  __builtin_cpu_init();
  if (__builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("popcnt"))
    out.push_back(SimdLevel::Sse4_2);
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
      __builtin_cpu_supports("bmi2"))
    out.push_back(SimdLevel::Avx2);
  return out;
}

struct Strips {
  std::vector<Strip> strips;
  std::vector<uint8_t> alphas;
};

Strips fill(const Path& p, uint16_t w, uint16_t h, FillRule rule = FillRule::NonZero,
            SimdLevel level = SimdLevel::Fallback, std::optional<uint8_t> threshold = {}) {
  StripGenerator g(w, h, level);
  g.flatten(p, Affine{}, RectU16{0, 0, w, h});
  StripStorage s;
  g.generate_strips(threshold, s, rule, nullptr);
  return {s.strips, s.alphas};
}

Path poly(std::initializer_list<Vec2> pts, bool close = true) {
  Path p;
  bool first = true;
  for (Vec2 v : pts) {
    if (first)
      p.move_to(v);
    else
      p.line_to(v);
    first = false;
  }
  if (close) p.close();
  return p;
}

TEST(Strips, SmallSquareOnEightByEight) {
  for (SimdLevel l : runnable_levels()) {
    Strips s = fill(poly({{1, 1}, {3, 1}, {3, 3}, {1, 3}}), 8, 8, FillRule::NonZero, l);
    ASSERT_EQ(s.strips.size(), 2u);
    EXPECT_EQ(s.strips[0], Strip::make(0, 0, 0, false));
    EXPECT_EQ(s.strips[1], Strip::make(65535, 0, 16, false));
    std::vector<uint8_t> want = {0, 0, 0, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 0, 0, 0};
    EXPECT_EQ(s.alphas, want);
  }
}

TEST(Strips, WideRectangleUsesFillGapToTheRowEnd) {
  Strips s = fill(poly({{2, 0}, {1000, 0}, {1000, 8}, {2, 8}}), 100, 8);
  ASSERT_EQ(s.strips.size(), 4u);
  for (int row = 0; row < 2; row++) {
    const Strip& a = s.strips[row * 2];
    const Strip& e = s.strips[row * 2 + 1];
    EXPECT_EQ(a.x, 0);
    EXPECT_EQ(a.y, row * 4);
    EXPECT_FALSE(a.fill_gap());
    EXPECT_EQ(e.x, 65535);
    EXPECT_TRUE(e.fill_gap());
    const uint8_t* cov = &s.alphas[a.alpha_idx()];
    for (int c = 0; c < 4; c++)
      for (int k = 0; k < 4; k++) EXPECT_EQ(cov[c * 4 + k], c >= 2 ? 255 : 0);
  }
}

TEST(Strips, FillRulesOnOverlappingSquares) {
  Path p = poly({{0, 0}, {8, 0}, {8, 8}, {0, 8}});
  Path q = poly({{0, 0}, {8, 0}, {8, 8}, {0, 8}});
  p.els.insert(p.els.end(), q.els.begin(), q.els.end());
  struct Case {
    FillRule rule;
    uint8_t inside;
  } cases[] = {{FillRule::NonZero, 255}, {FillRule::EvenOdd, 0}};
  for (const Case& c : cases) {
    Strips s = fill(p, 16, 16, c.rule);
    ASSERT_FALSE(s.strips.empty());
    // Pixel (1, 1) sits in the first strip's second column, row 1.
    EXPECT_EQ(s.alphas[s.strips[0].alpha_idx() + 4 + 1], c.inside);
  }
}

// Coverage of every pixel of a w × h target: strip bytes, 255 in filled gaps, 0 elsewhere.
std::vector<uint8_t> coverage_image(const Strips& s, uint16_t w, uint16_t h) {
  std::vector<uint8_t> img(size_t(w) * h, 0);
  for (size_t i = 0; i + 1 < s.strips.size(); i++) {
    const Strip& a = s.strips[i];
    const Strip& b = s.strips[i + 1];
    if (a.x == 65535) continue;
    const uint32_t cols = (b.alpha_idx() - a.alpha_idx()) / 4;
    for (uint32_t c = 0; c < cols; c++)
      for (uint32_t k = 0; k < 4; k++)
        if (a.x + c < w && a.y + k < h)
          img[(a.y + k) * w + a.x + c] = s.alphas[a.alpha_idx() + c * 4 + k];
    if (b.fill_gap() && b.y == a.y) {
      const uint32_t end = std::min<uint32_t>(b.x, w);
      for (uint32_t x = a.x + cols; x < end; x++)
        for (uint32_t k = 0; k < 4; k++)
          if (a.y + k < h) img[(a.y + k) * w + x] = 255;
    }
  }
  return img;
}

// Two squares 2 px wide, the second 1 px right and down of the first: their edges cross in the
// middle of two pixels, which hold a quarter of each square alone, a quarter of both and a quarter
// of neither. Under the even-odd rule half of such a pixel is inside, where the fold of its mean
// winding (1) read it full; its neighbours hold two windings only and keep their bytes.
TEST(Strips, EvenOddPixelsWhereEdgesCrossAreHalfCovered) {
  struct Case {
    FillRule rule;
    std::optional<uint8_t> threshold;
    uint8_t crossed, beside;  // pixels (ox + 2, oy + 1) and (ox + 1, oy + 2); (ox + 1, oy + 1)
  } cases[] = {{FillRule::EvenOdd, {}, 128, 191}, {FillRule::EvenOdd, 129, 0, 255}};
  // At the origin and across a tile corner, so that the pair of lines reaches into four tiles.
  for (Vec2 o : {Vec2{0, 0}, Vec2{6, 5}}) {
    Path p = poly({{o.x + 0.5, o.y + 0.5},
                   {o.x + 2.5, o.y + 0.5},
                   {o.x + 2.5, o.y + 2.5},
                   {o.x + 0.5, o.y + 2.5}});
    const Path q = poly({{o.x + 1.5, o.y + 1.5},
                         {o.x + 3.5, o.y + 1.5},
                         {o.x + 3.5, o.y + 3.5},
                         {o.x + 1.5, o.y + 3.5}});
    p.els.insert(p.els.end(), q.els.begin(), q.els.end());
    const int x = int(o.x), y = int(o.y);
    for (const Case& c : cases)
      for (SimdLevel l : runnable_levels()) {
        const std::vector<uint8_t> img =
            coverage_image(fill(p, 16, 16, c.rule, l, c.threshold), 16, 16);
        EXPECT_EQ(img[(y + 1) * 16 + x + 2], c.crossed) << simd_level_name(l) << " at " << x;
        EXPECT_EQ(img[(y + 2) * 16 + x + 1], c.crossed) << simd_level_name(l) << " at " << x;
        EXPECT_EQ(img[(y + 1) * 16 + x + 1], c.beside) << simd_level_name(l) << " at " << x;
      }
  }
}

TEST(Strips, HighWindingsSaturateAtEveryLevel) {
  // A square wound n times on whole pixels: every coverage value is exact, and a winding of
  // 150 or more takes the byte conversion past 2^15, where the cap at 255 must still hold.
  for (int n : {1, 2, 150, 151, 200, 1000}) {
    Path p;
    p.move_to({3, 2});
    for (int i = 0; i < n; i++) {
      p.line_to({13, 2});
      p.line_to({13, 11});
      p.line_to({3, 11});
      p.line_to({3, 2});
    }
    for (FillRule rule : {FillRule::NonZero, FillRule::EvenOdd}) {
      const uint8_t inside = rule == FillRule::EvenOdd && n % 2 == 0 ? 0 : 255;
      for (SimdLevel l : runnable_levels()) {
        const std::vector<uint8_t> img = coverage_image(fill(p, 16, 16, rule, l), 16, 16);
        for (int y = 0; y < 16; y++)
          for (int x = 0; x < 16; x++) {
            const bool in = x >= 3 && x < 13 && y >= 2 && y < 11;
            ASSERT_EQ(img[y * 16 + x], in ? inside : 0)
                << "n " << n << " rule " << int(rule) << " level " << int(l) << " at " << x << ","
                << y;
          }
      }
    }
  }
  // Off the pixel grid the partly covered pixels saturate too once the winding is high.
  Path q;
  q.move_to({2.3f, 1.6f});
  for (int i = 0; i < 300; i++) {
    q.line_to({12.7f, 1.6f});
    q.line_to({12.7f, 10.2f});
    q.line_to({2.3f, 10.2f});
    q.line_to({2.3f, 1.6f});
  }
  for (SimdLevel l : runnable_levels()) {
    const std::vector<uint8_t> img = coverage_image(fill(q, 16, 16, FillRule::NonZero, l), 16, 16);
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++) {
        const bool in = x >= 2 && x < 13 && y >= 1 && y < 11;
        ASSERT_EQ(img[y * 16 + x], in ? 255 : 0) << "level " << int(l) << " at " << x << "," << y;
      }
  }
}

// A path of many long lines is tiled in bands of rows; the bands must give exactly the strips
// of the whole (lines that leave the target on every side, both fill rules, a threshold).
TEST(Strips, BandsOfRowsGiveTheStripsOfTheWhole) {
  std::mt19937 rng(3);
  // Sixty-fourths of a pixel: moving a line up by a whole band is exact.
  auto coord = [&](int lo, int hi) {
    return float(std::uniform_int_distribution<int>(lo * 64, hi * 64)(rng)) / 64.0f;
  };
  Path p;
  p.move_to({coord(-20, 90), coord(-20, 90)});
  for (int i = 0; i < 300; i++)
    p.line_to({i % 2 ? coord(-20, 10) : coord(50, 90), coord(-30, 100)});
  p.close();
  const uint16_t w = 70, h = 61;
  for (SimdLevel level : runnable_levels()) {
    for (FillRule rule : {FillRule::NonZero, FillRule::EvenOdd}) {
      for (std::optional<uint8_t> threshold :
           {std::optional<uint8_t>{}, std::optional<uint8_t>{128}}) {
        auto run = [&](size_t band_tiles) {
          StripGenerator g(w, h, level);
          g.band_tiles = band_tiles;
          g.flatten(p, Affine{}, RectU16{0, 0, w, h});
          StripStorage s;
          g.generate_strips(threshold, s, rule, nullptr);
          // A row end without a gap before another row draws nothing; the whole walk leaves
          // some where a band ends elsewhere.
          std::vector<Strip> kept;
          for (size_t i = 0; i < s.strips.size(); i++)
            if (i + 1 == s.strips.size() || s.strips[i].x != 0xFFFF || s.strips[i].fill_gap())
              kept.push_back(s.strips[i]);
          return Strips{kept, s.alphas};
        };
        const Strips whole = run(size_t(1) << 40);
        for (size_t band_tiles : {size_t(1), size_t(200), size_t(2000)}) {
          const Strips banded = run(band_tiles);
          EXPECT_EQ(banded.strips, whole.strips)
              << simd_level_name(level) << " band " << band_tiles;
          EXPECT_EQ(banded.alphas, whole.alphas)
              << simd_level_name(level) << " band " << band_tiles;
        }
      }
    }
  }
}

// Lines that the vector walks take apart from the per-entry one: horizontal and point lines
// (which give no coverage but still sit in tiles), vertical lines on tile edges and at -0,
// slopes that underflow or overflow, a NaN or infinite end, a thousand lines through one
// tile and strips longer than one prepared batch of entries. SSE4.2 must give the portable
// level's strips and bytes exactly; AVX2, whose multiply-adds are fused, the same strips.
TEST(Strips, OddLinesGiveThePortableStrips) {
  const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
  auto ring = [](std::initializer_list<Point> pts) {
    std::vector<Line> out;
    const std::vector<Point> v(pts);
    for (size_t i = 0; i < v.size(); i++) out.push_back({v[i], v[(i + 1) % v.size()]});
    return out;
  };
  std::vector<Line> fan;  // many lines through tile (2, 2)
  for (int i = 0; i < 1000; i++) {
    const float a = 0.0031f * float(i);
    fan.push_back({{9.5f - 40 * std::cos(a), 9.5f - 40 * std::sin(a)},
                   {9.5f + 40 * std::cos(a), 9.5f + 40 * std::sin(a)}});
  }
  std::vector<Line> comb;  // one row of teeth: a strip far longer than a batch
  for (int i = 0; i < 300; i++) {
    const float x = 1.3f + 0.9f * float(i);
    comb.push_back({{x, 2.2f}, {x + 0.45f, 13.7f}});
    comb.push_back({{x + 0.45f, 13.7f}, {x + 0.9f, 2.2f}});
  }
  comb.push_back({{271.3f, 2.2f}, {1.3f, 2.2f}});
  struct Case {
    const char* name;
    std::vector<Line> lines;
  } cases[] = {
      {"horizontal edges inside tiles and on their borders",
       ring({{1.25f, 4}, {13.5f, 4}, {13.5f, 9.75f}, {1.25f, 9.75f}})},
      {"vertical lines on tile edges and at -0",
       ring({{-0.0f, 1.5f}, {8, 1.5f}, {8, 14}, {-0.0f, 14}})},
      {"points and lines back on themselves",
       {{{5, 5}, {5, 5}}, {{3.5f, 7.25f}, {3.5f, 7.25f}}, {{2, 2}, {9, 11}}, {{9, 11}, {2, 2}}}},
      {"slopes that underflow and overflow",
       ring({{-300, 3}, {400, 3.000001f}, {6.000001f, 60}, {6, -5}})},
      {"a NaN end", {{{2, 2}, {nan, 9}}, {{nan, 1}, {12, nan}}, {{3, 1}, {3, 12}}}},
      {"an infinite end", {{{2, 2}, {inf, 9}}, {{5, -inf}, {7, 12}}, {{3, 1}, {3, 12}}}},
      {"huge coordinates", ring({{-1e30f, -1e30f}, {1e30f, 5}, {7, 1e30f}})},
      {"a thousand lines through one tile", fan},
      {"a long row of teeth", comb},
  };
  const uint16_t w = 300, h = 40;
  for (const Case& c : cases) {
    for (FillRule rule : {FillRule::NonZero, FillRule::EvenOdd}) {
      for (std::optional<uint8_t> th :
           {std::optional<uint8_t>{}, std::optional<uint8_t>{1}, std::optional<uint8_t>{128}}) {
        auto run = [&](SimdLevel l) {
          StripGenerator g(w, h, l);
          g.line_buf = c.lines;
          StripStorage s;
          g.generate_strips(th, s, rule, nullptr);
          return Strips{s.strips, s.alphas};
        };
        const Strips want = run(SimdLevel::Fallback);
        for (SimdLevel l : runnable_levels()) {
          const Strips got = run(l);
          EXPECT_EQ(got.strips, want.strips) << c.name << " level " << simd_level_name(l);
          if (l != SimdLevel::Avx2) {
            EXPECT_EQ(got.alphas, want.alphas) << c.name << " level " << simd_level_name(l);
          }
        }
      }
    }
  }
}

TEST(Strips, ThresholdMakesCoverageBinary) {
  Strips s = fill(poly({{0.5, 0.5}, {7.3, 0.5}, {7.3, 7.7}, {0.5, 7.7}}), 8, 8, FillRule::NonZero,
                  SimdLevel::Fallback, 128);
  for (uint8_t a : s.alphas) EXPECT_TRUE(a == 0 || a == 255) << int(a);
  Strips all = fill(poly({{0.5, 0.5}, {7.3, 0.5}, {7.3, 7.7}, {0.5, 7.7}}), 8, 8, FillRule::NonZero,
                    SimdLevel::Fallback, 0);
  for (uint8_t a : all.alphas) EXPECT_EQ(a, 255);
}

TEST(Strips, RowsCoveredByShapeLeftOfTarget) {
  // Starts at x = -20 and ends at x = -10 inside rows: only culled windings reach the target.
  Path p = poly({{-20, 0}, {2, 0}, {2, 2}, {-10, 2}, {-10, 12}, {-20, 12}});
  Strips s = fill(p, 16, 12);
  // Rows 1 and 2 are wholly covered left of x = 0, so only culled windings fill them.
  int full_rows = 0;
  for (size_t i = 0; i + 1 < s.strips.size(); i++) {
    if (s.strips[i].x == 0 && s.strips[i + 1].x == 65535 && s.strips[i + 1].fill_gap()) {
      const uint8_t* c = &s.alphas[s.strips[i].alpha_idx()];
      bool all255 = true;
      for (int k = 0; k < 16; k++) all255 = all255 && c[k] == 255;
      if (all255) full_rows++;
    }
  }
  EXPECT_EQ(full_rows, 0);  // the shape ends at x = -10 below row 0
  Path q = poly({{-20, 0}, {-10, 0}, {-10, 12}, {-20, 12}});
  Strips none = fill(q, 16, 12);
  EXPECT_TRUE(none.strips.empty());
  Path r = poly({{-20, 0}, {40, 0}, {40, 12}, {-20, 12}});
  Strips wide = fill(r, 16, 12);
  // Each row: a strip that starts at column 0 and a row end with the gap set.
  EXPECT_EQ(wide.strips.size(), 6u);
}

TEST(Tiles, EdgeCases) {
  struct Case {
    Line line;
    std::vector<std::tuple<int, int, bool>> want;  // column, row, winding flag
  } cases[] = {
      {{{0, 8}, {20, 8}}, {}},
      {{{0, 9}, {7, 9}}, {{0, 2, false}, {1, 2, false}}},
      {{{0, 9}, {8, 9}}, {{0, 2, false}, {1, 2, false}, {2, 2, false}}},
      {{{5, 4}, {5, 12}}, {{1, 1, true}, {1, 2, true}}},
      {{{5, 5}, {5, 12}}, {{1, 1, false}, {1, 2, true}}},
      {{{8, 1}, {8, 7}}, {{2, 0, false}, {2, 1, true}}},
      // Spans of several columns from a tile's top edge: the flag on the column where the
      // line leaves the top, the first going right and the last going left.
      {{{1, 4}, {13, 7}}, {{0, 1, true}, {1, 1, false}, {2, 1, false}, {3, 1, false}}},
      {{{13, 4}, {1, 7}}, {{0, 1, false}, {1, 1, false}, {2, 1, false}, {3, 1, true}}},
      {{{13, 5}, {1, 7}}, {{0, 1, false}, {1, 1, false}, {2, 1, false}, {3, 1, false}}},
  };
  for (SimdLevel l : runnable_levels()) {
    for (const Case& c : cases) {
      Tiles t;
      t.level = l;
      t.init(64, 16);
      ASSERT_FALSE(canvas_make_tiles(t, {c.line}, 64, 16));
      canvas_sort_tiles(t);
      ASSERT_EQ(t.tile_buf.size(), c.want.size()) << simd_level_name(l);
      for (size_t i = 0; i < c.want.size(); i++) {
        EXPECT_EQ(t.get(i).x(), std::get<0>(c.want[i])) << simd_level_name(l);
        EXPECT_EQ(t.get(i).y(), std::get<1>(c.want[i])) << simd_level_name(l);
        EXPECT_EQ(t.get(i).winding(), std::get<2>(c.want[i])) << simd_level_name(l);
      }
    }
  }
}

// The sort must give plain ascending key order whatever the mix of rows, at every level: tiles
// of random lines, random keys in few or many rows, rows far apart, and lists in key order but
// for one swapped neighbour pair (the check for a list already in order reads the keys in
// vector steps, so every length and every position of the pair counts).
TEST(Tiles, SortGivesAscendingKeys) {
  auto check = [](const Tiles& t, const std::string& what) {
    std::vector<uint64_t> want;
    for (const Tile& x : t.tile_buf) want.push_back(x.key);
    std::sort(want.begin(), want.end());
    for (SimdLevel l : runnable_levels()) {
      Tiles u = t;
      u.level = l;
      u.sorted = false;
      canvas_sort_tiles(u);
      std::vector<uint64_t> got;
      for (const Tile& x : u.tile_buf) got.push_back(x.key);
      EXPECT_EQ(got, want) << what << " level " << simd_level_name(l);
    }
  };
  std::mt19937 rng(11);
  for (int round = 0; round < 60; round++) {
    Tiles t;
    t.init(1024, 1024);
    const int kind = round % 3;
    if (kind == 0) {
      std::vector<Line> lines;
      std::uniform_real_distribution<float> c(-20.0f, 1040.0f);
      for (int i = 0; i < 1 + round; i++) lines.push_back({{c(rng), c(rng)}, {c(rng), c(rng)}});
      canvas_make_tiles(t, lines, 1024, 1024);
    } else {
      const uint32_t rows = kind == 1 ? 3 : 16000;
      std::uniform_int_distribution<uint32_t> y(0, rows - 1), x(0, 300), line(0, 5000);
      const int n = 10 + round * 7;
      for (int i = 0; i < n; i++)
        t.tile_buf.push_back(Tile::make(uint16_t(x(rng)), uint16_t(y(rng)), line(rng), rng() & 1));
    }
    check(t, "round " + std::to_string(round));
  }
  for (int n = 21; n <= 41; n++) {
    for (int at = -1; at + 1 < n; at++) {
      Tiles t;
      t.init(1024, 1024);
      for (int i = 0; i < n; i++)
        t.tile_buf.push_back(Tile::make(uint16_t(i % 7), uint16_t(i / 7), uint32_t(i), i & 1));
      if (at >= 0) std::swap(t.tile_buf[size_t(at)], t.tile_buf[size_t(at) + 1]);
      check(t, std::to_string(n) + " keys, swapped at " + std::to_string(at));
    }
  }
}

// Small paths of long lines take a grid at AVX2 that yields the tiles already in key order;
// every level must give the same sorted tiles and the same windings left of the target.
// Shapes: star polygons, long lines all through one cell (three and more tiles in it), lines
// reaching past each edge, vertical and horizontal lines, bounds of exactly 64 and 65
// columns, paths too wide for the grid, random walks of tiny lines (no grid) and a NaN line.
TEST(Tiles, EveryLevelSortsTheSameTiles) {
  struct Made {
    std::vector<uint64_t> keys;
    bool culled;
    std::vector<int8_t> coarse;
    std::vector<uint32_t> active;
    bool key_order_before_sort;
  };
  auto make = [](SimdLevel l, const std::vector<Line>& lines, uint16_t w, uint16_t h) {
    Tiles t;
    t.level = l;
    t.init(w, h);
    Made m;
    // Twice on the same scratch: the second run must not see the first one's grid.
    canvas_make_tiles(t, lines, w, h);
    m.culled = canvas_make_tiles(t, lines, w, h);
    m.key_order_before_sort = std::is_sorted(t.tile_buf.begin(), t.tile_buf.end(),
                                             [](Tile a, Tile b) { return a.key < b.key; });
    canvas_sort_tiles(t);
    for (const Tile& x : t.tile_buf) m.keys.push_back(x.key);
    m.coarse = t.windings.coarse;
    m.active = t.windings.active;
    return m;
  };
  std::mt19937 rng(23);
  int grid_runs = 0;
  for (int round = 0; round < 240; round++) {
    const int kind = round % 8;
    const uint16_t sizes[][2] = {{256, 256}, {64, 64}, {300, 200}, {1024, 64}};
    const uint16_t w = sizes[round / 8 % 4][0], h = sizes[round / 8 % 4][1];
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<Line> lines;
    std::vector<Point> pts;
    const int n = kind == 5 ? 60 + int(rng() % 60) : 3 + int(rng() % 30);
    const float cx = 0.2f * w + 0.6f * w * u(rng), cy = 0.2f * h + 0.6f * h * u(rng);
    for (int i = 0; i < n; i++) {
      float x, y;
      if (kind == 5) {  // a random walk of sub-pixel steps
        x = (pts.empty() ? cx : pts.back().x) + 3.0f * (u(rng) - 0.5f);
        y = (pts.empty() ? cy : pts.back().y) + 3.0f * (u(rng) - 0.5f);
      } else if (kind == 1) {  // long lines all through one cell: many tiles in it
        const float a = 3.1415927f * (float(i) + 0.2f * u(rng)), r = 30.0f + 60.0f * u(rng);
        x = cx + r * std::cos(a * 1.01f);
        y = cy + r * std::sin(a * 1.01f);
      } else {
        const float a = 6.2831853f * float(i) / float(n) * 3.0f, r = 10.0f + 100.0f * u(rng);
        x = cx + r * std::cos(a);
        y = cy + r * std::sin(a);
      }
      if (kind == 2) x -= 0.5f * w;                                 // partly left of the target
      if (kind == 3) x += 0.5f * w, y -= 0.3f * h;                  // past the right and top edges
      if (kind == 4) x = std::round(x), y = std::round(y / 4) * 4;  // on tile edges
      if (kind == 6) x = std::fmod(std::fabs(x), 256.0f);           // up to 64 columns wide
      if (kind == 7) x = std::fmod(std::fabs(x), 260.0f), y += 0.5f * h;  // 65, past the bottom
      pts.push_back({x, y});
    }
    for (int i = 0; i < n; i++) lines.push_back({pts[i], pts[(i + 1) % n]});
    if (kind == 4) {  // vertical and horizontal lines
      lines.push_back({{pts[0].x, pts[0].y}, {pts[0].x, pts[1].y}});
      lines.push_back({{pts[1].x, pts[0].y}, {pts[2].x, pts[0].y}});
      lines.push_back({{float(w), 1.0f}, {float(w), 11.0f}});
    }
    if (kind == 5 && round % 16 == 5) lines.push_back({{std::nanf(""), 3.0f}, {10.0f, 20.0f}});
    // Finite lines within 64 tile columns (and 8192 tiles) of the target take the grid.
    float x_lo = lines[0].p0.x, x_hi = x_lo, y_lo = lines[0].p0.y, y_hi = y_lo, length = 0;
    bool finite = true;
    for (const Line& ln : lines)
      length += std::fabs(ln.p1.x - ln.p0.x) + std::fabs(ln.p1.y - ln.p0.y);
    for (const Line& ln : lines)
      for (Point p : {ln.p0, ln.p1}) {
        finite = finite && std::isfinite(p.x) && std::isfinite(p.y);
        x_lo = std::min(x_lo, p.x), x_hi = std::max(x_hi, p.x);
        y_lo = std::min(y_lo, p.y), y_hi = std::max(y_hi, p.y);
      }
    const int col_lo = std::max(0, int(std::floor(x_lo / 4))),
              col_hi = std::min((w + 3) / 4, int(x_hi / 4));
    const int row_lo = std::max(0, int(std::floor(y_lo / 4))),
              row_hi = std::min((h + 3) / 4, int(std::ceil(y_hi / 4)));
    // ... where its lines are long enough (about eight tiles per line: x and y length / 4)
    // and no more than its rows.
    const float tiles = length / 4 + float(lines.size());
    const bool grid = finite && col_hi >= col_lo && col_hi - col_lo < 64 && row_hi > row_lo &&
                      (row_hi - row_lo) * (col_hi - col_lo + 1) <= 8192 &&
                      tiles >= 8.0f * float(lines.size()) && tiles >= 24.0f &&
                      int(lines.size()) <= row_hi - row_lo;
    const Made want = make(SimdLevel::Fallback, lines, w, h);
    std::vector<uint64_t> sorted = want.keys;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(want.keys, sorted) << round;
    for (SimdLevel l : runnable_levels()) {
      const Made got = make(l, lines, w, h);
      EXPECT_EQ(got.keys, want.keys) << round << " level " << int(l);
      EXPECT_EQ(got.culled, want.culled) << round << " level " << int(l);
      EXPECT_EQ(got.coarse, want.coarse) << round << " level " << int(l);
      EXPECT_EQ(got.active, want.active) << round << " level " << int(l);
      if (l == SimdLevel::Avx2 && grid) {
        EXPECT_TRUE(got.key_order_before_sort) << round;
        grid_runs++;
      }
    }
  }
  if (runnable_levels().back() == SimdLevel::Avx2) {
    EXPECT_GT(grid_runs, 100);
  }
}

TEST(Tiles, VerticalLineOnTheRightEdge) {
  Tiles t;
  t.init(16, 16);
  canvas_make_tiles(t, {{{16, 1}, {16, 11}}}, 16, 16);
  canvas_sort_tiles(t);
  for (const Tile& x : t.tile_buf) EXPECT_EQ(x.x(), 3);
  canvas_make_tiles(t, {{{16, 1}, {16, 3}}}, 16, 16);
  ASSERT_EQ(t.tile_buf.size(), 1u);
  EXPECT_EQ(t.tile_buf[0].x(), 4);
  canvas_make_tiles(t, {{{17, 1}, {17, 11}}}, 16, 16);
  EXPECT_TRUE(t.tile_buf.empty());
}

TEST(Tiles, LineCrossingTheLeftEdge) {
  Tiles t;
  t.init(64, 16);
  EXPECT_TRUE(canvas_make_tiles(t, {{{-8, 0}, {8, 4}}}, 64, 16));
  canvas_sort_tiles(t);
  ASSERT_EQ(t.tile_buf.size(), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(t.get(i).x(), i);
    EXPECT_EQ(t.get(i).winding(), i == 0);
  }
  EXPECT_EQ(t.windings.coarse[0], 0);
  EXPECT_FLOAT_EQ(t.windings.partial[0], -1.0f);
  EXPECT_FLOAT_EQ(t.windings.partial[1], -1.0f);
  EXPECT_FLOAT_EQ(t.windings.partial[2], 0.0f);
}

TEST(Tiles, OutlineReachingLeftOfTheTarget) {
  // Left edge drawn downward at x = -10 from y = 0 to 6 on a 100 x 8 target.
  Tiles t;
  t.init(100, 8);
  canvas_make_tiles(t, {{{-10, 0}, {-10, 6}}}, 100, 8);
  EXPECT_EQ(t.windings.coarse[0], -1);
  EXPECT_EQ(t.windings.coarse[1], -1);
  for (int k = 0; k < 4; k++) EXPECT_FLOAT_EQ(t.windings.partial[k], 0.0f);
  const float want1[4] = {0, 0, 1, 1};
  for (int k = 0; k < 4; k++) EXPECT_FLOAT_EQ(t.windings.partial[4 + k], want1[k]);
}

TEST(RectStrips, Examples) {
  for (SimdLevel l : runnable_levels()) {
    std::vector<Strip> s;
    std::vector<uint8_t> a;
    canvas_rect_to_strips(l, 0, 0, 8, 8, s, a);
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s[0], Strip::make(0, 0, 0, false));
    EXPECT_EQ(s[1], Strip::make(8, 0, 16, true));
    EXPECT_EQ(s[2], Strip::make(0, 4, 32, false));
    EXPECT_EQ(s[3], Strip::make(8, 4, 48, true));
    EXPECT_EQ(s[4], Strip::make(65535, 4, 64, false));
    for (int i = 0; i < 16; i++) {
      EXPECT_EQ(a[i], 255);
      EXPECT_EQ(a[16 + i], 0);
    }

    s.clear();
    a.clear();
    canvas_rect_to_strips(l, 1.5, 2.25, 6.5, 3.75, s, a);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0], Strip::make(0, 0, 0, false));
    EXPECT_EQ(s[1].x, 65535);
    EXPECT_EQ(s[1].y, 0);
    EXPECT_FALSE(s[1].fill_gap());
    ASSERT_EQ(a.size(), 32u);
    const uint8_t col0[4] = {0, 0, 0, 0}, col1[4] = {0, 0, 96, 96}, col2[4] = {0, 0, 191, 191};
    for (int k = 0; k < 4; k++) {
      EXPECT_EQ(a[0 + k], col0[k]);
      EXPECT_EQ(a[4 + k], col1[k]);
      EXPECT_EQ(a[8 + k], col2[k]);
    }

    s.clear();
    a.clear();
    canvas_rect_to_strips(l, 2, 0, 3, 4, s, a);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0], Strip::make(0, 0, 0, false));
    EXPECT_EQ(s[1], Strip::make(65535, 0, 16, false));
    for (int c = 0; c < 4; c++)
      for (int k = 0; k < 4; k++) EXPECT_EQ(a[c * 4 + k], c == 2 ? 255 : 0);

    s.clear();
    a.clear();
    canvas_rect_to_strips(l, 3, 3, 3, 9, s, a);
    EXPECT_TRUE(s.empty());
    canvas_rect_to_strips(l, 0, 0, 70000, 8, s, a);
    EXPECT_EQ(s.back().x, 65535);
  }
}

TEST(ClipIntersection, CoverageProducts) {
  struct Case {
    uint8_t a, b, out;
  } cases[] = {{255, 255, 255}, {128, 255, 128}, {1, 255, 1}, {0, 77, 0}, {16, 16, 1}};
  for (const Case& c : cases) {
    for (SimdLevel l : runnable_levels()) {
      std::vector<Strip> sa = {Strip::make(0, 0, 0, false), Strip::make(65535, 0, 16, false)};
      std::vector<uint8_t> aa(16, c.a), ab(16, c.b);
      StripView A{sa.data(), sa.size(), aa.data(), aa.size()};
      StripView B{sa.data(), sa.size(), ab.data(), ab.size()};
      StripStorage t;
      canvas_intersect_clip(l, A, B, t);
      ASSERT_EQ(t.alphas.size(), 16u);
      for (uint8_t v : t.alphas) EXPECT_EQ(v, c.out);
      EXPECT_EQ(t.strips.back().x, 65535);
    }
  }
}

TEST(ClipIntersection, EmptyAndDisjointInputs) {
  std::vector<Strip> row0 = {Strip::make(0, 0, 0, false), Strip::make(65535, 0, 16, false)};
  std::vector<Strip> row2 = {Strip::make(0, 8, 0, false), Strip::make(65535, 8, 16, false)};
  std::vector<uint8_t> full(16, 255);
  StripStorage t;
  canvas_intersect_clip(SimdLevel::Fallback, {}, {row0.data(), 2, full.data(), 16}, t);
  EXPECT_TRUE(t.strips.empty());
  canvas_intersect_clip(SimdLevel::Fallback, {row0.data(), 2, full.data(), 16},
                        {row2.data(), 2, full.data(), 16}, t);
  ASSERT_EQ(t.strips.size(), 1u);
  EXPECT_EQ(t.strips[0].x, 65535);
  EXPECT_TRUE(t.alphas.empty());
}

TEST(ClipIntersection, FilledSpansOverlapWithoutBytes) {
  // Both inputs: strip at 0 (4 px) then a filled gap to x = 64, then a strip at 64.
  std::vector<Strip> s = {Strip::make(0, 0, 0, false), Strip::make(64, 0, 16, true),
                          Strip::make(65535, 0, 32, false)};
  std::vector<uint8_t> cov(32, 255);
  StripStorage t;
  canvas_intersect_clip(SimdLevel::Fallback, {s.data(), 3, cov.data(), 32},
                        {s.data(), 3, cov.data(), 32}, t);
  // 4 px strip, then the gap as a fill-gap strip at 64 with the second strip's bytes.
  ASSERT_GE(t.strips.size(), 3u);
  EXPECT_EQ(t.strips[0].x, 0);
  EXPECT_EQ(t.strips[1].x, 64);
  EXPECT_TRUE(t.strips[1].fill_gap());
  EXPECT_EQ(t.alphas.size(), 32u);
}

TEST(ClipIntersection, SmallPathUnderTallClip) {
  // The clip covers rows 0 to 9: a 4 px strip at 0, then a filled gap up to a strip at 64.
  std::vector<Strip> clip;
  std::vector<uint8_t> clip_cov;
  for (uint16_t r = 0; r < 10; r++) {
    clip.push_back(Strip::make(0, uint16_t(4 * r), clip_cov.size(), false));
    clip.push_back(Strip::make(64, uint16_t(4 * r), clip_cov.size() + 16, true));
    clip.push_back(Strip::make(65535, uint16_t(4 * r), clip_cov.size() + 32, false));
    clip_cov.insert(clip_cov.end(), 32, 255);
  }
  // A 4 px path strip at x = 8 in one row: inside the filled gap, so its coverage passes as is.
  for (uint16_t row : {0, 1, 5, 9}) {
    std::vector<Strip> path = {Strip::make(8, uint16_t(4 * row), 0, false),
                               Strip::make(65535, uint16_t(4 * row), 16, false)};
    std::vector<uint8_t> cov(16, 100);
    for (SimdLevel l : runnable_levels()) {
      StripStorage t;
      canvas_intersect_clip(l, {clip.data(), clip.size(), clip_cov.data(), clip_cov.size()},
                            {path.data(), path.size(), cov.data(), cov.size()}, t);
      ASSERT_EQ(t.strips.size(), 2u) << row;
      EXPECT_EQ(t.strips[0], Strip::make(8, uint16_t(4 * row), 0, false)) << row;
      EXPECT_EQ(t.strips[1].x, 65535) << row;
      EXPECT_EQ(t.alphas, cov) << row;
    }
  }
}

TEST(Flatten, PathWalk) {
  std::vector<Line> lines;
  FlattenCtx ctx;
  RectU16 cull{0, 0, 100, 100};
  Path one;
  one.move_to({1, 1});
  canvas_flatten_path(SimdLevel::Fallback, one, Affine{}, lines, ctx, cull);
  EXPECT_TRUE(lines.empty());
  Path starts_with_line;
  starts_with_line.line_to({1, 1});
  starts_with_line.line_to({5, 1});
  canvas_flatten_path(SimdLevel::Fallback, starts_with_line, Affine{}, lines, ctx, cull);
  EXPECT_TRUE(lines.empty());
  canvas_flatten_path(SimdLevel::Fallback, poly({{0, 0}, {10, 0}, {5, 5}}, false), Affine{}, lines,
                      ctx, cull);
  EXPECT_EQ(lines.size(), 3u);
  canvas_flatten_path(SimdLevel::Fallback, poly({{0, 0}, {10, 0}, {5, 5}}, true), Affine{}, lines,
                      ctx, cull);
  EXPECT_EQ(lines.size(), 3u);
  Path back = poly({{0, 0}, {10, 0}, {5, 5}, {0, 0}}, true);
  canvas_flatten_path(SimdLevel::Fallback, back, Affine{}, lines, ctx, cull);
  EXPECT_EQ(lines.size(), 3u);
  Path two = poly({{0, 0}, {10, 0}, {5, 5}}, false);
  Path second = poly({{20, 20}, {30, 20}, {25, 25}}, false);
  two.els.insert(two.els.end(), second.els.begin(), second.els.end());
  canvas_flatten_path(SimdLevel::Fallback, two, Affine{}, lines, ctx, cull);
  EXPECT_EQ(lines.size(), 6u);
}

TEST(Flatten, NanDiscardsThePathAndControlPointNanGivesChord) {
  std::vector<Line> lines;
  FlattenCtx ctx;
  RectU16 cull{0, 0, 100, 100};
  Path p = poly({{0, 0}, {10, 0}, {5, 5}}, false);
  p.line_to({NAN, 3});
  canvas_flatten_path(SimdLevel::Fallback, p, Affine{}, lines, ctx, cull);
  EXPECT_TRUE(lines.empty());
  Path q;
  q.move_to({0, 0});
  q.quad_to({NAN, 50}, {40, 0});
  canvas_flatten_path(SimdLevel::Fallback, q, Affine{}, lines, ctx, cull);
  EXPECT_EQ(lines.size(), 2u);  // the chord and the closing line
  for (SimdLevel l : kLevels) {
    for (Vec2 bad : {Vec2{NAN, 50}, Vec2{30, NAN}, Vec2{INFINITY, 50}, Vec2{-INFINITY, 50}}) {
      Path c;
      c.move_to({0, 0});
      c.cubic_to({10, 40}, bad, {40, 0});
      canvas_flatten_path(l, c, Affine{}, lines, ctx, cull);
      ASSERT_EQ(lines.size(), 2u) << bad.x << " " << bad.y;
      EXPECT_EQ(lines[0].p1.x, 40.0f);
      EXPECT_EQ(lines[0].p1.y, 0.0f);
    }
  }
}

TEST(Flatten, CullingKeepsCurrentPoint) {
  std::vector<Line> lines;
  FlattenCtx ctx;
  RectU16 cull{0, 6, 100, 100};
  Path p;
  p.move_to({150, 50});
  p.quad_to({300, 60}, {200, 70});  // wholly right of the rectangle
  p.line_to({50, 60});
  canvas_flatten_path(SimdLevel::Fallback, p, Affine{}, lines, ctx, cull);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_FLOAT_EQ(lines[0].p0.x, 200);
  EXPECT_FLOAT_EQ(lines[0].p0.y, 70);
  Path above;
  above.move_to({10, 4.5});
  above.quad_to({20, 5.5}, {30, 4.5});  // between y = 4 and 6: kept, the test uses 4
  above.line_to({10, 4.5});
  canvas_flatten_path(SimdLevel::Fallback, above, Affine{}, lines, ctx, cull);
  EXPECT_GE(lines.size(), 2u);
}

TEST(Flatten, NearLineCurvesBecomeOneLine) {
  std::vector<Line> lines;
  FlattenCtx ctx;
  RectU16 cull{0, 0, 100, 100};
  Path q;
  q.move_to({0, 0});
  q.quad_to({5, 0.5}, {10, 0});
  canvas_flatten_path(SimdLevel::Fallback, q, Affine{}, lines, ctx, cull);
  EXPECT_EQ(lines.size(), 2u);  // one line, plus the close back
  Path c;
  c.move_to({0, 0});
  c.cubic_to({3, 0.3}, {6, -0.3}, {10, 0});
  canvas_flatten_path(SimdLevel::Fallback, c, Affine{}, lines, ctx, cull);
  EXPECT_EQ(lines.size(), 2u);
}

// Distance from p to the polyline.
double dist_to_lines(Vec2 p, const std::vector<Line>& lines, size_t n) {
  double best = 1e300;
  for (size_t i = 0; i < n; i++) {
    Vec2 a{lines[i].p0.x, lines[i].p0.y}, b{lines[i].p1.x, lines[i].p1.y};
    Vec2 ab = b - a;
    double l2 = hypot2(ab);
    double t = l2 > 0 ? std::clamp(dot(p - a, ab) / l2, 0.0, 1.0) : 0.0;
    best = std::min(best, std::sqrt(hypot2((p - a) - ab * t)));
  }
  return best;
}

// Curves of every size, from a few pixels to many thousand (long cubics are cut into parts
// before their quadratic pieces), and curves with a sharp turn: every level stays within
// 0.25 px of the true curve, and the end points are the curve's own.
TEST(Flatten, SeededCurvesStayWithinAQuarterPixel) {
  struct Family {
    const char* name;
    double min_size, max_size;
    double squeeze;  // a second control point this close to the first gives a sharp turn
  } families[] = {
      {"page sized", 400, 400, 1}, {"any size", 2, 12000, 1}, {"sharp turns", 50, 3000, 0.01}};
  for (SimdLevel l : runnable_levels()) {
    std::mt19937 rng(20261215);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<Line> lines;
    FlattenCtx ctx;
    for (const Family& fam : families) {
      for (int iter = 0; iter < 240; iter++) {
        double size = fam.min_size * std::pow(fam.max_size / fam.min_size, u(rng));
        auto pt = [&] { return Vec2{u(rng) * size, u(rng) * size}; };
        Vec2 p0 = pt(), p1 = pt(), p2 = pt(), p3 = pt();
        p2 = p1 + (p2 - p1) * fam.squeeze;
        bool cubic = iter % 2 == 0;
        Path p;
        p.move_to(p0);
        if (cubic)
          p.cubic_to(p1, p2, p3);
        else
          p.quad_to(p1, p2);
        Vec2 end = cubic ? p3 : p2;
        canvas_flatten_path(l, p, Affine{}, lines, ctx, {0, 0, 65535, 65535});
        ASSERT_GE(lines.size(), 2u);
        size_t n = lines.size() - 1;  // the last line closes the subpath
        EXPECT_EQ(lines[0].p0.x, float(p0.x));
        EXPECT_EQ(lines[0].p0.y, float(p0.y));
        EXPECT_EQ(lines[n - 1].p1.x, float(end.x));
        EXPECT_EQ(lines[n - 1].p1.y, float(end.y));
        for (size_t i = 0; i + 1 < n; i++) {
          EXPECT_EQ(lines[i].p1.x, lines[i + 1].p0.x);
          EXPECT_EQ(lines[i].p1.y, lines[i + 1].p0.y);
        }
        double worst = 0;
        for (int k = 0; k <= 400; k++) {
          double t = k / 400.0, mt = 1 - t;
          Vec2 q = cubic ? p0 * (mt * mt * mt) + p1 * (3 * mt * mt * t) + p2 * (3 * mt * t * t) +
                               p3 * (t * t * t)
                         : p0 * (mt * mt) + p1 * (2 * mt * t) + p2 * (t * t);
          worst = std::max(worst, dist_to_lines(q, lines, n));
        }
        EXPECT_LE(worst, 0.25) << fam.name << (cubic ? " cubic " : " quadratic ") << iter
                               << " level " << int(l);
      }
    }
  }
}

// The fallback and SSE4.2 copies take the same single-precision steps: their lines agree bit
// for bit (the AVX2 copy fuses multiply-adds and may differ in the last bits).
TEST(Flatten, FallbackAndSse4AgreeBitForBit) {
  std::vector<SimdLevel> levels = runnable_levels();
  if (levels.size() < 2) GTEST_SKIP() << "no SSE4.2 here";
  std::mt19937 rng(77);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<Line> a, b;
  FlattenCtx ca, cb;
  for (int iter = 0; iter < 300; iter++) {
    double size = 2 * std::pow(5000.0, u(rng));
    auto pt = [&] { return Vec2{u(rng) * size, u(rng) * size}; };
    Path p;
    p.move_to(pt());
    p.cubic_to(pt(), pt(), pt());
    p.quad_to(pt(), pt());
    canvas_flatten_path(SimdLevel::Fallback, p, Affine{}, a, ca, {0, 0, 65535, 65535});
    canvas_flatten_path(SimdLevel::Sse4_2, p, Affine{}, b, cb, {0, 0, 65535, 65535});
    ASSERT_EQ(a.size(), b.size()) << iter;
    for (size_t i = 0; i < a.size(); i++) {
      ASSERT_EQ(a[i].p1.x, b[i].p1.x) << iter << " line " << i;
      ASSERT_EQ(a[i].p1.y, b[i].p1.y) << iter << " line " << i;
    }
  }
}

// The number of quadratic pieces follows e = |(3·p2 − p3) − (3·p1 − p0)|² / (432 · 0.025²):
// the least k with k⁶ ≥ e, at most 16. These cubics have e = 9·k² / 0.27 for the given k.
TEST(Flatten, QuadraticPiecesOfACubic) {
  struct Case {
    double k;
    unsigned n_quads;
  } cases[] = {{0.17, 1}, {0.18, 2}, {1.38, 2}, {1.39, 3}, {4.67, 3}, {4.68, 4}, {600, 16}};
  for (SimdLevel l : runnable_levels()) {
    for (const Case& c : cases) {
      std::vector<Line> lines;
      FlattenCtx ctx;
      Path p;
      p.move_to({0, 0});
      p.cubic_to({10, 10}, {20, 10 + c.k}, {30, 0});
      canvas_flatten_path(l, p, Affine{}, lines, ctx, {0, 0, 65535, 65535});
      EXPECT_EQ(ctx.n_quads, c.n_quads) << c.k;
    }
  }
}

TEST(Flatten, HostileTransformIsBounded) {
  std::vector<Line> lines;
  FlattenCtx ctx;
  Path p;
  p.move_to({0, 0});
  p.cubic_to({1, 0}, {1, 1}, {0, 1});
  p.quad_to({-1, 2}, {0, 3});
  Affine huge = Affine::scale(1e12, 1e12);
  canvas_flatten_path(SimdLevel::Fallback, p, huge, lines, ctx, {0, 0, 65535, 65535});
  EXPECT_LE(lines.size(), size_t(2 * kMaxCurveLines + 2));
  EXPECT_LE(ctx.flattened_cubics.size(), size_t(kMaxCurveLines + 4));
}

TEST(Mask, Luminance) {
  struct Case {
    PremulRgba8 px;
    uint8_t lum;
  } cases[] = {
      {{255, 255, 255, 255}, 255}, {{255, 0, 0, 255}, 54},      {{0, 255, 0, 255}, 182},
      {{0, 0, 255, 255}, 18},      {{128, 128, 128, 255}, 128}, {{1, 1, 1, 255}, 1},
      {{100, 150, 200, 255}, 143}, {{0, 0, 0, 255}, 0},         {{128, 128, 128, 128}, 128}};
  for (const Case& c : cases) {
    Pixmap pm = canvas_pixmap_from_data({c.px}, 1, 1, true);
    EXPECT_EQ(canvas_mask_from_pixmap(pm, false)->data[0], c.lum);
    EXPECT_EQ(canvas_mask_from_pixmap(pm, true)->data[0], c.px.a);
  }
  Pixmap empty = canvas_pixmap_new(0, 7);
  EXPECT_TRUE(empty.data.empty());
  Mask m = canvas_mask_from_pixmap(empty, true);
  EXPECT_EQ(m->width, 0);
  EXPECT_EQ(m->height, 7);
}

// Random polygons (some on whole and quarter pixels, some reaching past every edge, both fill
// rules, some with a threshold) through one generator per level, so the windings of one draw
// must also be cleared for the next. The digest of every sorted tile list, strip list and
// coverage byte was recorded from the plain per-tile walk; any faster walk must reproduce it.
uint64_t seeded_shapes_digest(SimdLevel level) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](uint64_t v) {
    for (int i = 0; i < 8; i++) {
      h ^= (v >> (8 * i)) & 0xff;
      h *= 1099511628211ull;
    }
  };
  std::mt19937 rng(20261215);
  const uint16_t sizes[][2] = {{256, 256}, {61, 37}, {130, 9}};
  for (auto [w, hgt] : sizes) {
    StripGenerator g(w, hgt, level);
    for (int shape = 0; shape < 1000; shape++) {
      std::uniform_int_distribution<int> nd(3, 40), kind(0, 7);
      const int n = nd(rng), k = kind(rng);
      std::uniform_real_distribution<float> xs(-0.3f * w, 1.3f * w), ys(-0.3f * hgt, 1.3f * hgt);
      const float cx = xs(rng), cy = ys(rng);
      std::uniform_real_distribution<float> rad(0.5f, 0.6f * std::max(w, hgt));
      g.line_buf.clear();
      std::vector<Point> pts;
      for (int i = 0; i < n; i++) {
        float x, y;
        if (k < 3) {
          float a = 6.2831853f * float(i) / float(n) * float(1 + shape % 3), r = rad(rng);
          x = cx + r * std::cos(a);
          y = cy + r * std::sin(a);
        } else {
          x = xs(rng);
          y = ys(rng);
        }
        if (k == 3 || k == 4) x = std::round(x), y = std::round(y);
        if (k == 5) x = std::round(x * 4) / 4, y = std::round(y * 4) / 4;
        pts.push_back({x, y});
      }
      for (int i = 0; i < n; i++) g.line_buf.push_back({pts[i], pts[(i + 1) % n]});
      const FillRule rule = shape % 2 ? FillRule::EvenOdd : FillRule::NonZero;
      std::optional<uint8_t> th;
      if (shape % 8 == 7) th = uint8_t(rng() % 256);
      StripStorage s;
      g.generate_strips(th, s, rule, nullptr);
      for (const Tile& t : g.tiles.tile_buf) mix(t.key);
      for (const Strip& st : s.strips)
        mix(uint64_t(st.x) | uint64_t(st.y) << 16 | uint64_t(st.packed_alpha_idx_fill_gap) << 32);
      mix(s.alphas.size());
      for (uint8_t a : s.alphas) mix(a);
    }
  }
  return h;
}

TEST(Strips, SeededShapesMatchRecordedDigest) {
  // Fallback and SSE4.2 agree bit for bit; AVX2 fuses its multiply-adds.
  for (SimdLevel l : runnable_levels())
    EXPECT_EQ(seeded_shapes_digest(l),
              l == SimdLevel::Avx2 ? 0xef3046d50af40f8ull : 0x4fe4f5c8585f822aull)
        << "level " << int(l);
}

}  // namespace
}  // namespace folaria::raster
