// Tiles: the cells the lines cross with their coverage (the small-grid pass among them), and the
// sort of the tiles into key order.
// Compiled once per SIMD target (levels.cpp gathers the targets' stages into their tables).
// Highway compiles this file once per target: the include order below is part of that.
// clang-format off
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pdf/raster/core/tiles_levels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "pdf/raster/core/levels_common.h"
#include "pdf/raster/core/tile_kernels_levels.h"
// clang-format on

HWY_BEFORE_NAMESPACE();
namespace folaria::raster {
namespace HWY_NAMESPACE {

// ---------------------------------------------------------------------------------------------
// Tiles

namespace {

inline float nanmin(float a, float b) {
  if (std::isnan(b)) return a;
  if (std::isnan(a)) return b;
  return std::min(a, b);
}
inline float nanmax(float a, float b) {
  if (std::isnan(b)) return a;
  if (std::isnan(a)) return b;
  return std::max(a, b);
}

FOLARIA_OUT_OF_LINE_BELOW_AVX2 inline void add_cov(float* partial, float s, float lo, float hi,
                                                   uint32_t r, bool minus_s) {
  for (int k = 0; k < 4; k++) {
    float c = std::max(0.0f, std::min(float(k + 1), 4.0f * (hi - float(r))) -
                                 std::max(float(k), 4.0f * (lo - float(r))));
    partial[k] = madd(s, c, partial[k]);
    if (minus_s) partial[k] = partial[k] - s;
  }
}

// Lines of fewer rows take the one-row path: a batch's set-up (its lanes' broadcasts, the
// stores of its rows) costs more than it saves there, at AVX2 as at SSE4 (bench polygons and
// strokes at 8 to 32 px).
constexpr uint32_t kBatchMinRows = HWY_TARGET == HWY_SSE4 || HWY_TARGET == HWY_AVX2 ? 4 : 1;

#if HWY_TARGET == HWY_AVX2
// The grid over the lines' bounds, where it is small enough and every coordinate is finite.
bool plan_grid(const std::vector<Line>& lines, size_t n, uint32_t columns, uint32_t rows,
               TileGrid& g) {
  // More lines than rows crowd the cells (many with three tiles and more, which take the
  // slow way): known before any pass over the lines where the target has fewer rows.
  if (n == 0 || n > rows) return false;
  static_assert(sizeof(Line) == 16, "a line is its four coordinates");
  alignas(32) float l[8], h[8], d[8];
  line_extents(&lines[0].p0.x, n, l, h, d);
  float x_lo = l[0], x_hi = h[0], y_lo = l[1], y_hi = h[1], length = 0.0f;
  for (int k = 0; k < 8; k += 2) {
    x_lo = std::min(x_lo, l[k]);
    x_hi = std::max(x_hi, h[k]);
    y_lo = std::min(y_lo, l[k + 1]);
    y_hi = std::max(y_hi, h[k + 1]);
  }
  for (int k = 0; k < 8; k++) length += d[k];
  length *= 0.5f;
  if (!std::isfinite(length) || !std::isfinite(x_lo + x_hi + y_lo + y_hi)) return false;
  // Short lines cost more in the grid than their share of the sort, and a handful of tiles
  // sorts at once: the grid wants some eight tiles per line (a line over r rows and c columns
  // has about r + c of them) and more than a few in all (measured, as the limit on lines
  // below: bench polygons and strokes at 8 to 256 pixels).
  const float tiles = length * 0.25f + float(n);
  if (tiles < 8.0f * float(n) || tiles < 24.0f) return false;
  const uint32_t x0 = u16sat(x_lo * 0.25f), x1 = std::min<uint32_t>(columns, u16sat(x_hi * 0.25f));
  const uint32_t y0 = u16sat(y_lo * 0.25f);
  const uint32_t y1 = std::min<uint32_t>(rows, u16sat(std::ceil(y_hi * 0.25f)));
  // At most 8192 cells: two layers of 64 KB, and their bit rows.
  if (x1 < x0 || x1 - x0 >= 64 || y1 <= y0 || (y1 - y0) * (x1 - x0 + 1) > 8192) return false;
  if (n > y1 - y0) return false;
  g = {x0, y0, x1 - x0 + 1, y1 - y0};
  return true;
}
#endif

// Where the tiles of a path go: the list grown to its capacity and written in place (growing
// does not clear it), cut to the count at the end; or, with kGrid (AVX2), the small grid.
// Columns of a run are below 16384 and rows below the target's (at most 16384).
template <bool kGrid>
struct TileWriter {
  Tiles& t;
  CulledWindings& cw;
  const TileGrid& g;
  std::vector<Tile>& buf;
  Tile* out = nullptr;
  size_t count = 0, room = 0;
  // The grid: a bit row per tile row of the cells that hold a tile, then one of those that
  // hold two (each with eight rows of slack for the eight-row batches), and the cells, two
  // layers of g.cols per row. Tiles past two in a cell go to the side list.
  uint64_t* gbits = nullptr;
  Tile* gcells = nullptr;
  bool gbad = false;

  TileWriter(Tiles& tiles, const TileGrid& grid)
      : t(tiles), cw(tiles.windings), g(grid), buf(tiles.tile_buf) {
    if constexpr (kGrid) {
      t.grid_bits.assign(2 * (size_t(g.rows) + 8), 0);
      t.grid_cells.resize(size_t(g.rows) * 2 * g.cols + 8);
      t.grid_over.clear();
      gbits = t.grid_bits.data();
      gcells = t.grid_cells.data();
    } else {
      // Room for a vector of keys past the count.
      buf.resize(std::max<size_t>(buf.capacity(), 64));
      out = buf.data();
      room = buf.size() - 4;
    }
  }

  HWY_INLINE void grow(size_t more) {
    buf.resize(std::max(2 * buf.size(), count + more + 64));
    out = buf.data();
    room = buf.size() - 4;
  }

#if HWY_TARGET == HWY_AVX2
  // The `cnt` tiles of row r from column a on, keys from `base` with the flag at offset `at`.
  // Each goes to the lowest free layer of its cell, so that a cell's layers are in line order.
  HWY_INLINE void grid_put(uint32_t r, uint32_t a, size_t cnt, uint64_t base, int64_t at) {
    if (cnt == 0) return;
    const uint32_t rr = r - g.y0, ca = a - g.x0;
    if (rr >= g.rows || ca >= g.cols || cnt > g.cols - ca) {
      gbad = true;
      return;
    }
    const uint64_t m = (cnt >= 64 ? ~uint64_t(0) : (uint64_t(1) << cnt) - 1) << ca;
    uint64_t* bw = gbits + rr;
    const uint64_t b0 = bw[0], b1 = bw[g.rows + 8];
    const uint64_t m1 = m & b0 & ~b1, over = m & b1;
    bw[0] = b0 | m;
    bw[g.rows + 8] = b1 | m1;
    store_grid_keys(gcells + size_t(rr) * 2 * g.cols + ca, g.cols, base, at, cnt, (m & ~b0) >> ca,
                    m1 >> ca);
    for (uint64_t o = over; o; o &= o - 1) {
      const uint32_t c = uint32_t(__builtin_ctzll(o)) - ca;
      t.grid_over.push_back(Tile(base + (uint64_t(c) << 32) + (int64_t(c) == at ? 16 : 0)));
    }
  }
#endif

  // Columns a .. b of row r, with the winding flag on column fc (none when fc is outside).
  HWY_INLINE void span(uint32_t r, uint32_t a, uint32_t b, uint32_t idx, uint32_t fc) {
    const size_t cnt = size_t(b - a) + 1;
    const uint64_t base = (uint64_t(r) << 48) | (uint64_t(a) << 32) | (uint64_t(idx) << 5);
#if HWY_TARGET == HWY_AVX2
    if constexpr (kGrid) {
      grid_put(r, a, cnt, base, int64_t(uint32_t(fc - a)));
      count += cnt;
      return;
    }
#endif
    if (count + cnt > room) grow(cnt);
    Tile* o = out + count;
    count += cnt;
#if HWY_TARGET == HWY_AVX2
    store_key_run(o, base, int64_t(uint32_t(fc - a)), cnt);
#else
    // The keys step by a column; the flag is set after, on the one tile that has it (none
    // when fc is left of a or past b).
    uint64_t key = base;
    for (size_t m = 0; m < cnt; m++, key += uint64_t(1) << 32) o[m].key = key;
    if (size_t(fc - a) < cnt) o[fc - a].key |= 16;
#endif
  }
  HWY_INLINE void push(uint32_t x, uint32_t y, uint32_t idx, bool flag) {
    span(y, x, x, idx, flag ? x : ~0u);
  }

#if HWY_TARGET == HWY_AVX2
  // Row by row, cells in column order and a cell's layers in line order: key order. A row
  // with tiles in the side list merges them in.
  void read_grid() {
    buf.resize(count + 2);
    Tile* o = buf.data();
    std::vector<Tile>& over = t.grid_over;
    auto by_key = [](const Tile& x, const Tile& y) { return x.key < y.key; };
    if (!over.empty()) std::sort(over.begin(), over.end(), by_key);
    size_t k = 0, oi = 0;
    for (uint32_t rr = 0; rr < g.rows; rr++) {
      uint64_t b0 = gbits[rr];
      const uint64_t b1 = gbits[rr + g.rows + 8];
      const Tile* c0 = gcells + size_t(rr) * 2 * g.cols;
      const Tile* c1 = c0 + g.cols;
      const size_t row_begin = k;
      if (b1 == 0) {
        for (; b0; b0 &= b0 - 1) o[k++] = c0[__builtin_ctzll(b0)];
      } else {
        for (; b0; b0 &= b0 - 1) {
          const unsigned c = unsigned(__builtin_ctzll(b0));
          o[k] = c0[c];
          o[k + 1] = c1[c];
          k += 1 + ((b1 >> c) & 1);
        }
      }
      // Few: each moved down into place (a merge without a buffer).
      for (; oi < over.size() && over[oi].y() == g.y0 + rr; oi++) {
        size_t i = k++;
        for (; i > row_begin && o[i - 1].key > over[oi].key; i--) o[i] = o[i - 1];
        o[i] = over[oi];
      }
    }
  }
#endif

  // False where a tile fell outside the grid.
  bool finish() {
#if HWY_TARGET == HWY_AVX2
    if constexpr (kGrid) {
      if (gbad) return false;
      read_grid();
    }
#endif
    buf.resize(count);
    return true;
  }
};

// One line in tile units, as the rows it crosses see it.
struct LineRows {
  uint32_t idx = 0;
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0, min_x = 0, max_x = 0;
  float y_top = 0, y_bottom = 0, x_top = 0, x_bottom = 0;
  uint32_t j = 0, row_end = 0;  // the first row, and past the last
  float s = 0;                  // -1 going down, 1 going up
  int8_t si = 0;
  // Set for lines that are neither a point nor upright.
  float dx = 0, dy = 0, m = 0;
  bool right = false;
  float X(float y) const { return (y - y0) * m + x0; }
};

// A line wholly left of the target: its windings only, on the rows it crosses.
FOLARIA_OUT_OF_LINE_BELOW_AVX2 inline void line_left_of_target(CulledWindings& cw,
                                                               const LineRows& L, uint32_t rows) {
  const uint32_t j = L.j;
  uint32_t J = j;
  if (L.y_top >= 0.0f) {
    cw.set_active(j);
    bool on_edge = float(j) >= L.y_top;
    if (on_edge) cw.coarse[j] = int8_t(cw.coarse[j] + L.si);
    add_cov(&cw.partial[j * 4], L.s, L.y_top, L.y_bottom, j, on_edge);
    J = j + 1;
  }
  uint32_t fb = u16sat(std::floor(L.y_bottom));
  uint32_t end = std::min(rows, fb);
  for (uint32_t r = J; r < end; r++) {
    cw.coarse[r] = int8_t(cw.coarse[r] + L.si);
    cw.set_active(r);
  }
  if (L.y_bottom != std::floor(L.y_bottom) && fb < rows && (L.y_top < 0.0f || end != j)) {
    cw.set_active(end);
    cw.coarse[end] = int8_t(cw.coarse[end] + L.si);
    add_cov(&cw.partial[end * 4], L.s, L.y_top, L.y_bottom, end, true);
  }
  cw.culled = true;
}

// Row r of a slanted line, from `top` to `bottom`: the part left of the target to the culled
// windings, the rest as a run of tiles.
template <bool kGrid>
HWY_INLINE void do_row(TileWriter<kGrid>& w, const LineRows& L, uint32_t columns, uint32_t r,
                       float top, float bottom, bool top_flag) {
  CulledWindings& cw = w.cw;
  float xa = L.X(top), xb = L.X(bottom);
  float lo = nanmax(nanmin(xa, xb), L.min_x);
  float hi = nanmin(nanmax(xa, xb), L.max_x);
  if (lo < 0.0f) {
    cw.culled = true;
    if (hi < 0.0f) {
      cw.set_active(r);
      if (top_flag) cw.coarse[r] = int8_t(cw.coarse[r] + L.si);
      add_cov(&cw.partial[r * 4], L.s, top, bottom, r, top_flag);
      return;
    }
    float y_cross = top - (L.dy / L.dx) * xa;
    float ilo, ihi;
    if (xa < 0.0f) {
      ilo = top;
      ihi = nanmin(bottom, y_cross);
    } else {
      ilo = nanmax(top, y_cross);
      ihi = bottom;
    }
    if (ilo < ihi) {
      cw.set_active(r);
      add_cov(&cw.partial[r * 4], L.s, ilo, ihi, r, false);
    }
  }
  uint32_t c0 = u16sat(lo);
  uint32_t c1 = std::min<uint32_t>(columns - 1, u16sat(hi));
  if (c0 > c1) return;
  w.span(r, c0, c1, L.idx, !top_flag ? ~0u : (c0 == c1 || L.right) ? c0 : c1);
}

// Whether the first row of the line is its own (it starts inside the target) and, if so,
// whether it holds the winding flag.
inline bool first_own(const LineRows& L) { return L.y_top >= 0.0f; }
inline bool first_flag(const LineRows& L) { return float(L.j) >= L.y_top; }
inline bool row_flag(const LineRows& L, uint32_t r) {
  return (r == L.j && first_own(L)) ? first_flag(L) : true;
}

#if HWY_TARGET != HWY_SCALAR
// A batch's rows into the list: rows that reach left of the target take the one-row path, the
// others have their keys written from the batch. The list's count and end stay in registers
// for the batch: the writer's live in memory, where each row's count would wait on the store
// of the one before.
template <bool kGrid>
HWY_INLINE void list_batch(TileWriter<kGrid>& w, const LineRows& L, uint32_t columns, uint32_t rs,
                           uint32_t cnt, const RowBatch& b) {
  size_t c = w.count, rm = w.room;
  Tile* ob = w.out;
  for (uint32_t k = 0; k < cnt; k++) {
    if ((b.left >> k) & 1) {
      w.count = c;
      do_row(w, L, columns, rs + k, b.T[k], b.B[k], row_flag(L, rs + k));
      c = w.count;
      rm = w.room;
      ob = w.out;
      continue;
    }
    const size_t nk = size_t(b.N[k]);
    if (c + nk > rm) {
      w.count = c;
      w.grow(nk);
      rm = w.room;
      ob = w.out;
    }
    store_key_run(ob + c, b.BASE[k], b.FO[k], nk);
    c += nk;
  }
  w.count = c;
}

#if HWY_TARGET == HWY_AVX2
// A batch's rows into the grid: each row's tiles stored under the masks of the cells they take
// in each layer. False where a tile falls outside the grid.
inline bool grid_batch_rows(TileWriter<true>& w, const LineRows& L, uint32_t columns, uint32_t rs,
                            uint32_t cnt, const RowBatch& b) {
  const TileGrid& g = w.g;
  if (rs < g.y0 || rs + cnt > g.y0 + g.rows) return false;
  const uint32_t rr = rs - g.y0;
  GridRows gr;
  if (!grid_batch(b, cnt, g, rr, w.gbits + rr, w.gbits + rr + g.rows + 8, gr)) return false;
  // The batch's count at once: summed per row, it would wait on each row's store.
  w.count += gr.tiles;
  for (uint32_t k = 0; k < cnt; k++) {
    if ((b.left >> k) & 1) {
      do_row(w, L, columns, rs + k, b.T[k], b.B[k], row_flag(L, rs + k));
      continue;
    }
    store_grid_keys(w.gcells + gr.OFF[k], g.cols, b.BASE[k], b.FO[k], size_t(b.N[k]), gr.R0[k],
                    gr.R1[k]);
  }
  if (gr.over) [[unlikely]] {
    for (uint32_t k = 0; k < cnt; k++)
      for (uint64_t o = gr.OV[k]; o; o &= o - 1) {
        const uint32_t ct = uint32_t(__builtin_ctzll(o));
        w.t.grid_over.push_back(
            Tile(b.BASE[k] + (uint64_t(ct) << 32) + (int64_t(ct) == b.FO[k] ? 16 : 0)));
      }
  }
  return true;
}
#endif

// A line's rows a vector of rows at a time, where nothing can be NaN.
template <bool kGrid>
HWY_INLINE void batched_rows(TileWriter<kGrid>& w, const LineRows& L, uint32_t columns) {
  const BatchLine bl{L.y0,    L.m,   L.x0, L.min_x, L.max_x,      L.y_top,      L.y_bottom,
                     columns, L.idx, L.j,  L.right, first_own(L), first_flag(L)};
  const uint32_t N = uint32_t(hn::Lanes(hn::ScalableTag<float>()));
  RowBatch b;
  for (uint32_t rs = L.j; rs < L.row_end; rs += N) {
    batch_rows(bl, rs, b);
    const uint32_t cnt = std::min<uint32_t>(N, L.row_end - rs);
#if HWY_TARGET == HWY_AVX2
    if constexpr (kGrid) {
      if (!grid_batch_rows(w, L, columns, rs, cnt, b)) {
        w.gbad = true;
        return;
      }
      continue;
    }
#endif
    list_batch(w, L, columns, rs, cnt, b);
  }
}
#endif  // HWY_TARGET != HWY_SCALAR

// The tiles (or the culled windings) of one line.
template <bool kGrid>
HWY_INLINE void line_tiles(TileWriter<kGrid>& w, const Line& ln, uint32_t idx, uint32_t columns,
                           uint32_t rows) {
  LineRows L;
  L.idx = idx;
  const float x0 = L.x0 = ln.p0.x * 0.25f, y0 = L.y0 = ln.p0.y * 0.25f;
  const float x1 = L.x1 = ln.p1.x * 0.25f, y1 = L.y1 = ln.p1.y * 0.25f;
  L.min_x = std::min(x0, x1);
  if (L.min_x > float(columns)) return;
  L.y_top = std::min(y0, y1);
  L.y_bottom = std::max(y0, y1);
  if (y0 < y1) {
    L.x_top = x0;
    L.x_bottom = x1;
  } else {
    L.x_top = x1;
    L.x_bottom = x0;
  }
  const uint32_t row_top = u16sat(L.y_top);
  L.row_end = std::min<uint32_t>(rows, u16sat(std::ceil(L.y_bottom)));
  if (row_top >= L.row_end) return;
  const uint32_t j = L.j = row_top;
  L.s = y0 < y1 ? -1.0f : 1.0f;
  L.si = y0 < y1 ? -1 : 1;
  L.max_x = std::max(x0, x1);
  if (L.max_x < 0.0f) {
    line_left_of_target(w.cw, L, rows);
    return;
  }
  if (std::floor(L.y_top) == std::floor(L.y_bottom) &&
      std::floor(L.x_top) == std::floor(L.x_bottom)) {
    w.push(std::min<uint32_t>(u16sat(L.min_x), 16383), j, idx, first_flag(L));
    return;
  }
  if (x0 == x1) {
    uint32_t col = std::min<uint32_t>(columns - 1, u16sat(L.min_x));
    uint32_t r = j;
    if (first_own(L)) {
      w.push(col, j, idx, first_flag(L));
      r = j + 1;
    }
    for (; r < L.row_end; r++) w.push(col, r, idx, true);
    return;
  }
  L.dx = x1 - x0;
  L.dy = y1 - y0;
  L.m = L.dx / L.dy;
  L.right = L.x_bottom >= L.x_top;
#if HWY_TARGET != HWY_SCALAR
  if (L.row_end - j >= kBatchMinRows && std::isfinite(L.m) && std::isfinite(x0) &&
      std::isfinite(y0) && std::isfinite(L.min_x) && std::isfinite(L.max_x) &&
      std::isfinite(L.y_bottom) && std::isfinite(L.y_top)) {
    batched_rows(w, L, columns);
    return;
  }
#endif
  uint32_t r = j;
  if (first_own(L)) {
    do_row(w, L, columns, j, L.y_top, std::min(L.y_bottom, float(j + 1)), first_flag(L));
    r = j + 1;
  }
  for (; r < L.row_end; r++)
    do_row(w, L, columns, r, float(r), std::min(float(r + 1), L.y_bottom), true);
}

// The tiles of the first n lines into t.tile_buf: in line order, or in key order through the
// grid g (false if a tile falls outside it).
template <bool kGrid>
bool make_tiles_in(Tiles& t, const std::vector<Line>& lines, size_t n, uint32_t columns,
                   uint32_t rows, const TileGrid& g) {
  TileWriter<kGrid> w(t, g);
  for (size_t li = 0; li < n; li++) {
    line_tiles(w, lines[li], uint32_t(li), columns, rows);
    if constexpr (kGrid) {
      if (w.gbad) return false;
    }
  }
  return w.finish();
}

}  // namespace

bool make_tiles(Tiles& t, const std::vector<Line>& lines, uint16_t width, uint16_t height) {
  CulledWindings& cw = t.windings;
  auto clear_windings = [&] {
    if (!cw.culled) return;
    std::fill(cw.partial.begin(), cw.partial.end(), 0.0f);
    std::fill(cw.coarse.begin(), cw.coarse.end(), int8_t(0));
    std::fill(cw.active.begin(), cw.active.end(), 0u);
    cw.culled = false;
  };
  clear_windings();
  t.sorted = false;
  if (width == 0 || height == 0) {
    t.tile_buf.clear();
    return false;
  }
  const uint32_t columns = (uint32_t(width) + 3) / 4;
  const uint32_t rows = (uint32_t(height) + 3) / 4;
  const size_t n = std::min(lines.size(), kMaxPathLines);
#if HWY_TARGET == HWY_AVX2
  TileGrid g;
  if (plan_grid(lines, n, columns, rows, g)) {
    if (make_tiles_in<true>(t, lines, n, columns, rows, g)) {
      // Read back from the grid in key order: sorting them is already done.
      t.sorted = true;
      return cw.culled;
    }
    clear_windings();
  }
#endif
  make_tiles_in<false>(t, lines, n, columns, rows, TileGrid{});
  return cw.culled;
}

// ---------------------------------------------------------------------------------------------
// Sorting the tiles

namespace {

void insertion_sort(Tile* v, size_t n) {
  for (size_t i = 1; i < n; i++) {
    Tile t = v[i];
    size_t j = i;
    while (j > 0 && v[j - 1].key > t.key) {
      v[j] = v[j - 1];
      j--;
    }
    v[j] = t;
  }
}

// One stable counting pass by key(t) - lo < range. With kStreams = 4 the list is read as four
// interleaved quarters with counters of their own, so that neighbouring tiles of one bucket
// do not wait on each other's counter; a quarter's tiles still land after the earlier
// quarters' in a bucket. The counters are counted here unless `counted`; placed(t, at) sees
// each tile where it lands.
template <int kStreams, class Key, class Placed>
void counting_pass(const Tile* in, Tile* out, size_t n, uint32_t lo, size_t range,
                   uint32_t* counters, bool counted, Key key, Placed placed) {
  const size_t q = n / kStreams;
  const Tile* part[kStreams];
  uint32_t* c[kStreams];
  for (int p = 0; p < kStreams; p++) {
    part[p] = in + p * q;
    c[p] = counters + p * range;
  }
  if (!counted) {
    std::fill(counters, counters + kStreams * range, 0u);
    for (size_t i = 0; i < q; i++)
      for (int p = 0; p < kStreams; p++) c[p][key(part[p][i]) - lo]++;
    for (size_t i = kStreams * q; i < n; i++) c[kStreams - 1][key(in[i]) - lo]++;
  }
  uint32_t sum = 0;
  for (size_t b = 0; b < range; b++)
    for (int p = 0; p < kStreams; p++) sum += std::exchange(c[p][b], sum);
  for (size_t i = 0; i < q; i++)
    for (int p = 0; p < kStreams; p++) {
      const Tile t = part[p][i];
      const uint32_t at = c[p][key(t) - lo]++;
      out[at] = t;
      placed(t, at);
    }
  for (size_t i = kStreams * q; i < n; i++) {
    const Tile t = in[i];
    const uint32_t at = c[kStreams - 1][key(t) - lo]++;
    out[at] = t;
    placed(t, at);
  }
}

// The smallest and largest column and row of the list.
void tile_bounds(const Tile* v, size_t n, uint32_t& xmin, uint32_t& xmax, uint32_t& ymin,
                 uint32_t& ymax) {
  size_t i = 0;
  uint32_t pmin = 0xffffffffu, pmax = 0, cmin = 0xffff, cmax = 0;
#if HWY_TARGET != HWY_SCALAR
  i = key_bounds(v, n, pmin, pmax, cmin, cmax);
#endif
  for (; i < n; i++) {
    const uint32_t p = uint32_t(v[i].key >> 32), c = p & 0xffff;
    pmin = std::min(pmin, p);
    pmax = std::max(pmax, p);
    cmin = std::min(cmin, c);
    cmax = std::max(cmax, c);
  }
  xmin = cmin;
  xmax = cmax;
  ymin = pmin >> 16;
  ymax = pmax >> 16;
}

bool keys_ascending(const Tile* v, size_t n) {
  size_t i = 0;
#if HWY_TARGET != HWY_SCALAR
  if (!keys_ascending_vec(v, n, i)) return false;
#endif
  for (; i + 1 < n; i++)
    if (v[i].key > v[i + 1].key) return false;
  return true;
}

}  // namespace

void sort_tiles(Tiles& tiles) {
  // Small paths come from make_tiles in key order already (at AVX2).
  if (tiles.sorted) return;
  tiles.sorted = true;
  auto& v = tiles.tile_buf;
  const size_t n = v.size();
  if (n <= 20) {
    insertion_sort(v.data(), n);
    return;
  }
  if (keys_ascending(v.data(), n)) return;
  // Other tiles come line by line, in line order: two stable counting passes, by column and
  // then by row, leave equal positions in line order, which is the full key order. A list that
  // was not made that way is caught by the check at the end and sorted in full.
  uint32_t xmin, xmax, ymin, ymax;
  tile_bounds(v.data(), n, xmin, xmax, ymin, ymax);
  const size_t xrange = size_t(xmax - xmin) + 1, yrange = size_t(ymax - ymin) + 1;
  auto by_key = [](const Tile& a, const Tile& b) { return a.key < b.key; };
  if (xrange > 4 * n || yrange > 4 * n) {
    std::sort(v.begin(), v.end(), by_key);
    return;
  }
  // The column pass's counters, then the row pass's: those are counted as the column pass
  // places each tile, by the half of its output that the row pass reads it in.
  auto& cnt = tiles.row_starts;
  cnt.resize(4 * xrange + 2 * yrange);
  uint32_t* const by_row = cnt.data() + 4 * xrange;
  std::fill(by_row, by_row + 2 * yrange, 0u);
  auto& out = tiles.sort_buf;
  out.resize(n);
  const size_t half = n / 2;
  counting_pass<4>(
      v.data(), out.data(), n, xmin, xrange, cnt.data(), false,
      [](const Tile& t) { return uint32_t(t.x()); },
      [&](const Tile& t, uint32_t at) { by_row[(at >= half ? yrange : 0) + t.y() - ymin]++; });
  // In column order a row's tiles seldom follow each other: two streams are enough.
  counting_pass<2>(
      out.data(), v.data(), n, ymin, yrange, by_row, true,
      [](const Tile& t) { return uint32_t(t.y()); }, [](const Tile&, uint32_t) {});
  if (!keys_ascending(v.data(), n)) std::sort(v.begin(), v.end(), by_key);
}

}  // namespace HWY_NAMESPACE
}  // namespace folaria::raster
HWY_AFTER_NAMESPACE();
