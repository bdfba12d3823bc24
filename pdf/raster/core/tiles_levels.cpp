// Tiles: the cells the lines cross with their coverage (the small-grid pass among them), and the
// sort of the tiles into key order.
// Compiled once per SIMD target (levels.cpp gathers the targets' stages into their tables).
// Highway compiles this file once per target: the include order below is part of that.
// clang-format off
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pdf/raster/core/tiles_levels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "pdf/raster/core/levels_common.h"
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

// Where a path's tiles fit a small grid (at most 64 columns), they are written into it in
// place and read back row by row in key order (AVX2), which leaves nothing to sort.
struct TileGrid {
  uint32_t x0 = 0, y0 = 0, cols = 0, rows = 0;
};

#if HWY_TARGET == HWY_AVX2
// Lane k of entry b is all ones where bit k of b is set: the store masks of four tiles.
alignas(32) constexpr int64_t kLaneMasks[16][4] = {
    {0, 0, 0, 0},   {-1, 0, 0, 0},   {0, -1, 0, 0},   {-1, -1, 0, 0},
    {0, 0, -1, 0},  {-1, 0, -1, 0},  {0, -1, -1, 0},  {-1, -1, -1, 0},
    {0, 0, 0, -1},  {-1, 0, 0, -1},  {0, -1, 0, -1},  {-1, -1, 0, -1},
    {0, 0, -1, -1}, {-1, 0, -1, -1}, {0, -1, -1, -1}, {-1, -1, -1, -1}};

// The grid over the lines' bounds, where it is small enough and every coordinate is finite.
bool plan_grid(const std::vector<Line>& lines, size_t n, uint32_t columns, uint32_t rows,
               TileGrid& g) {
  // More lines than rows crowd the cells (many with three tiles and more, which take the
  // slow way): known before any pass over the lines where the target has fewer rows.
  if (n == 0 || n > rows) return false;
  static_assert(sizeof(Line) == 16, "a line is its four coordinates");
  // Two lines per vector (x y x y of each): the extremes of the coordinates, and the lines'
  // lengths in x and y summed (each twice), NaN or infinite where a coordinate is.
  const float* f = &lines[0].p0.x;
  __m256 lo = _mm256_set1_ps(f[0]), hi = lo, len = _mm256_setzero_ps();
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const __m256 v = _mm256_loadu_ps(f + 4 * i);
    lo = _mm256_min_ps(lo, v);
    hi = _mm256_max_ps(hi, v);
    len = _mm256_add_ps(len, _mm256_and_ps(_mm256_sub_ps(v, _mm256_permute_ps(v, 0x4e)), abs_mask));
  }
  if (i < n) {
    // The last line in both halves, its length taken from one.
    const __m256 v = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(f + 4 * i));
    lo = _mm256_min_ps(lo, v);
    hi = _mm256_max_ps(hi, v);
    len = _mm256_add_ps(
        len, _mm256_blend_ps(_mm256_and_ps(_mm256_sub_ps(v, _mm256_permute_ps(v, 0x4e)), abs_mask),
                             _mm256_setzero_ps(), 0xf0));
  }
  alignas(32) float l[8], h[8], d[8];
  _mm256_store_ps(l, lo);
  _mm256_store_ps(h, hi);
  _mm256_store_ps(d, len);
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

// The tiles of the first n lines into t.tile_buf: in line order, or in key order through the
// grid g (false if a tile falls outside it).
template <bool kGrid>
bool make_tiles_in(Tiles& t, const std::vector<Line>& lines, size_t n, uint32_t columns,
                   uint32_t rows, const TileGrid& g) {
  CulledWindings& cw = t.windings;
  (void)g;  // only the AVX2 copy has the grid
  // Tiles are written in place into the list grown to its capacity (growing does not clear
  // it), four keys per store where the level has the lanes; the list is cut to the count at
  // the end. Columns of a span are below 16384 and rows below `rows` (at most 16384).
  std::vector<Tile>& buf = t.tile_buf;
  Tile* out = nullptr;
  size_t count = 0, room = 0;
  if constexpr (!kGrid) {
    buf.resize(std::max<size_t>(buf.capacity(), 64));
    out = buf.data();
    room = buf.size() - 4;
  }
#if HWY_TARGET == HWY_AVX2
  // The grid: a bit row per tile row of the cells that hold a tile, then one of those that
  // hold two (each with eight rows of slack for the eight-row batches), and the cells, two
  // layers of g.cols per row. Tiles past two in a cell go to the side list.
  [[maybe_unused]] uint64_t* gbits = nullptr;
  [[maybe_unused]] Tile* gcells = nullptr;
  [[maybe_unused]] bool gbad = false;
  if constexpr (kGrid) {
    t.grid_bits.assign(2 * (size_t(g.rows) + 8), 0);
    t.grid_cells.resize(size_t(g.rows) * 2 * g.cols + 8);
    t.grid_over.clear();
    gbits = t.grid_bits.data();
    gcells = t.grid_cells.data();
  }
  // The `cnt` tiles of row r from column a on, keys from `base` with the flag at offset `at`.
  // Each goes to the lowest free layer of its cell, so that a cell's layers are in line order.
  [[maybe_unused]] auto gput = [&](uint32_t r, uint32_t a, size_t cnt, uint64_t base,
                                   int64_t at) FOLARIA_ALWAYS_INLINE {
    if (cnt == 0) return;
    const uint32_t rr = r - g.y0, ca = a - g.x0;
    if (rr >= g.rows || ca >= g.cols || cnt > g.cols - ca) {
      gbad = true;
      return;
    }
    const uint64_t m = _bzhi_u64(~uint64_t(0), uint32_t(cnt)) << ca;
    uint64_t* bw = gbits + rr;
    const uint64_t b0 = bw[0], b1 = bw[g.rows + 8];
    const uint64_t m1 = m & b0 & ~b1, over = m & b1;
    const uint64_t r0 = (m & ~b0) >> ca, r1 = m1 >> ca;
    bw[0] = b0 | m;
    bw[g.rows + 8] = b1 | m1;
    const __m256i k1248 = _mm256_setr_epi64x(1, 2, 4, 8);
    const __m256i atv = _mm256_set1_epi64x(at), wflag = _mm256_set1_epi64x(16);
    const __m256i step = _mm256_set1_epi64x(int64_t(4) << 32), four = _mm256_set1_epi64x(4);
    __m256i key = _mm256_add_epi64(
        _mm256_set1_epi64x(int64_t(base)),
        _mm256_setr_epi64x(0, int64_t(1) << 32, int64_t(2) << 32, int64_t(3) << 32));
    __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
    Tile* p0 = gcells + size_t(rr) * 2 * g.cols + ca;
    Tile* p1 = p0 + g.cols;
    for (size_t k = 0; k < cnt; k += 4) {
      const __m256i kv =
          _mm256_or_si256(key, _mm256_and_si256(_mm256_cmpeq_epi64(lane, atv), wflag));
      const __m256i s0 = _mm256_and_si256(_mm256_set1_epi64x(int64_t(r0 >> k)), k1248);
      const __m256i s1 = _mm256_and_si256(_mm256_set1_epi64x(int64_t(r1 >> k)), k1248);
      _mm256_maskstore_epi64(reinterpret_cast<long long*>(p0 + k), _mm256_cmpeq_epi64(s0, k1248),
                             kv);
      _mm256_maskstore_epi64(reinterpret_cast<long long*>(p1 + k), _mm256_cmpeq_epi64(s1, k1248),
                             kv);
      key = _mm256_add_epi64(key, step);
      lane = _mm256_add_epi64(lane, four);
    }
    for (uint64_t o = over; o; o &= o - 1) {
      const uint32_t c = uint32_t(__builtin_ctzll(o)) - ca;
      t.grid_over.push_back(Tile(base + (uint64_t(c) << 32) + (int64_t(c) == at ? 16 : 0)));
    }
  };
#endif
  auto grow = [&](size_t more) FOLARIA_ALWAYS_INLINE {
    buf.resize(std::max(2 * buf.size(), count + more + 64));
    out = buf.data();
    room = buf.size() - 4;
  };
  // Columns a .. b of row r, with the winding flag on column fc (none when fc is outside).
  auto span = [&](uint32_t r, uint32_t a, uint32_t b, uint32_t idx,
                  uint32_t fc) FOLARIA_ALWAYS_INLINE {
    const size_t cnt = size_t(b - a) + 1;
#if HWY_TARGET == HWY_AVX2
    if constexpr (kGrid) {
      gput(r, a, cnt, (uint64_t(r) << 48) | (uint64_t(a) << 32) | (uint64_t(idx) << 5),
           int64_t(uint32_t(fc - a)));
      count += cnt;
      return;
    }
#endif
    if (count + cnt > room) grow(cnt);
    const uint64_t base = (uint64_t(r) << 48) | (uint64_t(a) << 32) | (uint64_t(idx) << 5);
    Tile* o = out + count;
    count += cnt;
#if HWY_TARGET == HWY_AVX2
    const __m256i step = _mm256_set1_epi64x(int64_t(4) << 32);
    const __m256i four = _mm256_set1_epi64x(4), wflag = _mm256_set1_epi64x(16);
    const __m256i at = _mm256_set1_epi64x(int64_t(uint32_t(fc - a)));
    __m256i key = _mm256_add_epi64(
        _mm256_set1_epi64x(int64_t(base)),
        _mm256_setr_epi64x(0, int64_t(1) << 32, int64_t(2) << 32, int64_t(3) << 32));
    __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
    for (size_t m = 0; m < cnt; m += 4) {
      const __m256i f = _mm256_and_si256(_mm256_cmpeq_epi64(lane, at), wflag);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + m), _mm256_or_si256(key, f));
      key = _mm256_add_epi64(key, step);
      lane = _mm256_add_epi64(lane, four);
    }
#else
    // The keys step by a column; the flag is set after, on the one tile that has it (none
    // when fc is left of a or past b).
    uint64_t key = base;
    for (size_t m = 0; m < cnt; m++, key += uint64_t(1) << 32) o[m].key = key;
    if (size_t(fc - a) < cnt) o[fc - a].key |= 16;
#endif
  };
  auto push = [&](uint32_t x, uint32_t y, uint32_t idx, bool flag)
                  FOLARIA_ALWAYS_INLINE { span(y, x, x, idx, flag ? x : ~0u); };
  for (size_t li = 0; li < n; li++) {
    const Line& ln = lines[li];
    const uint32_t idx = uint32_t(li);
    float x0 = ln.p0.x * 0.25f, y0 = ln.p0.y * 0.25f, x1 = ln.p1.x * 0.25f, y1 = ln.p1.y * 0.25f;
    float min_x = std::min(x0, x1);
    if (min_x > float(columns)) continue;
    float y_top = std::min(y0, y1), y_bottom = std::max(y0, y1);
    float x_top, x_bottom;
    if (y0 < y1) {
      x_top = x0;
      x_bottom = x1;
    } else if (y1 < y0) {
      x_top = x1;
      x_bottom = x0;
    } else {
      x_top = x1;
      x_bottom = x0;
    }
    uint32_t row_top = u16sat(y_top);
    uint32_t row_end = std::min<uint32_t>(rows, u16sat(std::ceil(y_bottom)));
    if (row_top >= row_end) continue;
    uint32_t j = row_top;
    float s = y0 < y1 ? -1.0f : 1.0f;
    int8_t si = y0 < y1 ? -1 : 1;
    float max_x = std::max(x0, x1);
    if (max_x < 0.0f) {
      uint32_t J = j;
      if (y_top >= 0.0f) {
        cw.set_active(j);
        bool on_edge = float(j) >= y_top;
        if (on_edge) cw.coarse[j] = int8_t(cw.coarse[j] + si);
        add_cov(&cw.partial[j * 4], s, y_top, y_bottom, j, on_edge);
        J = j + 1;
      }
      uint32_t fb = u16sat(std::floor(y_bottom));
      uint32_t end = std::min(rows, fb);
      for (uint32_t r = J; r < end; r++) {
        cw.coarse[r] = int8_t(cw.coarse[r] + si);
        cw.set_active(r);
      }
      if (y_bottom != std::floor(y_bottom) && fb < rows && (y_top < 0.0f || end != j)) {
        cw.set_active(end);
        cw.coarse[end] = int8_t(cw.coarse[end] + si);
        add_cov(&cw.partial[end * 4], s, y_top, y_bottom, end, true);
      }
      cw.culled = true;
      continue;
    }
    if (std::floor(y_top) == std::floor(y_bottom) && std::floor(x_top) == std::floor(x_bottom)) {
      push(std::min<uint32_t>(u16sat(min_x), 16383), j, idx, float(j) >= y_top);
      continue;
    }
    if (x0 == x1) {
      uint32_t col = std::min<uint32_t>(columns - 1, u16sat(min_x));
      uint32_t r = j;
      if (y_top >= 0.0f) {
        push(col, j, idx, float(j) >= y_top);
        r = j + 1;
      }
      for (; r < row_end; r++) push(col, r, idx, true);
      continue;
    }
    float dx = x1 - x0, dy = y1 - y0;
    float m = dx / dy;
    bool right = x_bottom >= x_top;
    auto X = [&](float y) { return (y - y0) * m + x0; };
    auto do_row = [&](uint32_t r, float top, float bottom, bool top_flag) FOLARIA_ALWAYS_INLINE {
      float xa = X(top), xb = X(bottom);
      float lo = nanmax(nanmin(xa, xb), min_x);
      float hi = nanmin(nanmax(xa, xb), max_x);
      if (lo < 0.0f) {
        cw.culled = true;
        if (hi < 0.0f) {
          cw.set_active(r);
          if (top_flag) cw.coarse[r] = int8_t(cw.coarse[r] + si);
          add_cov(&cw.partial[r * 4], s, top, bottom, r, top_flag);
          return;
        }
        float y_cross = top - (dy / dx) * xa;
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
          add_cov(&cw.partial[r * 4], s, ilo, ihi, r, false);
        }
      }
      uint32_t c0 = u16sat(lo);
      uint32_t c1 = std::min<uint32_t>(columns - 1, u16sat(hi));
      if (c0 > c1) return;
      span(r, c0, c1, idx, !top_flag ? ~0u : (c0 == c1 || right) ? c0 : c1);
    };
    // A batch of rows after its vector pass: rows that reach left of the target take the
    // one-row path, the others have their tiles' keys written by `keys`. The list's count and
    // end stay in registers for the batch: the shared ones live in memory (the lambdas take them
    // by reference), where each row's count would wait on the store of the one before.
    [[maybe_unused]] auto push_batch = [&](uint32_t rs, uint32_t cnt, unsigned left, bool first_own,
                                           bool first_flag, const float* T, const float* B,
                                           const int32_t* N, auto&& keys) FOLARIA_ALWAYS_INLINE {
      size_t c = count, rm = room;
      Tile* ob = out;
      for (uint32_t k = 0; k < cnt; k++) {
        if ((left >> k) & 1) {
          const uint32_t r = rs + k;
          count = c;
          do_row(r, T[k], B[k], (r == j && first_own) ? first_flag : true);
          c = count;
          rm = room;
          ob = out;
          continue;
        }
        const size_t nk = size_t(N[k]);
        if (c + nk > rm) {
          count = c;
          grow(nk);
          rm = room;
          ob = out;
        }
        keys(k, ob + c, nk);
        c += nk;
      }
      count = c;
    };
#if HWY_TARGET == HWY_AVX2
    // Eight rows at a time where nothing can be NaN: the same row ranges in one pass, then the
    // tiles pushed row by row. Rows that reach left of the target take the one-row path.
    if (std::isfinite(m) && std::isfinite(x0) && std::isfinite(y0) && std::isfinite(min_x) &&
        std::isfinite(max_x) && std::isfinite(y_bottom) && std::isfinite(y_top)) {
      const __m256 vy0 = _mm256_set1_ps(y0), vm = _mm256_set1_ps(m), vx0 = _mm256_set1_ps(x0);
      const __m256 vminx = _mm256_set1_ps(min_x), vmaxx = _mm256_set1_ps(max_x);
      const __m256 vyb = _mm256_set1_ps(y_bottom), one = _mm256_set1_ps(1.0f);
      const __m256 zero = _mm256_setzero_ps(), k65535 = _mm256_set1_ps(65535.0f);
      const __m256 iota = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
      const __m256i last_col = _mm256_set1_epi32(int32_t(columns - 1));
      const bool first_own = y_top >= 0.0f;
      const bool first_flag = float(j) >= y_top;
      const __m256i iota_i = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
      const __m256i kcols =
          _mm256_setr_epi64x(0, int64_t(1) << 32, int64_t(2) << 32, int64_t(3) << 32);
      const __m256i klanes = _mm256_setr_epi64x(0, 1, 2, 3), kfour = _mm256_set1_epi64x(4);
      const __m256i kstep = _mm256_set1_epi64x(int64_t(4) << 32), wflag = _mm256_set1_epi64x(16);
      alignas(32) float T[8], B[8];
      alignas(32) uint64_t BASE[8];
      alignas(32) int64_t FO[8];
      alignas(32) int32_t N[8];
      [[maybe_unused]] alignas(32) uint64_t R0[8], R1[8], OV[8];
      [[maybe_unused]] alignas(32) int32_t OFF[8];
      for (uint32_t rs = j; rs < row_end; rs += 8) {
        const __m256 rv = _mm256_add_ps(_mm256_set1_ps(float(rs)), iota);
        __m256 top = rv;
        if (rs == j && first_own) top = _mm256_blend_ps(rv, _mm256_set1_ps(y_top), 1);
        const __m256 bottom = _mm256_min_ps(_mm256_add_ps(rv, one), vyb);
        const __m256 xa = _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(top, vy0), vm), vx0);
        const __m256 xb = _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(bottom, vy0), vm), vx0);
        const __m256 lo = _mm256_max_ps(_mm256_min_ps(xa, xb), vminx);
        const __m256 hi = _mm256_min_ps(_mm256_max_ps(xa, xb), vmaxx);
        const unsigned left = unsigned(_mm256_movemask_ps(_mm256_cmp_ps(lo, zero, _CMP_LT_OQ)));
        const __m256i c0 = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(lo, zero), k65535));
        const __m256i c1 = _mm256_min_epi32(
            _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(hi, zero), k65535)), last_col);
        // Per row: the key of its first tile, its tile count and the offset of the flagged
        // tile in the row (-1: none; only the first row may lack the flag).
        const __m256i rv_i = _mm256_add_epi32(_mm256_set1_epi32(int32_t(rs)), iota_i);
        const __m256i n =
            _mm256_max_epi32(_mm256_add_epi32(_mm256_sub_epi32(c1, c0), _mm256_set1_epi32(1)),
                             _mm256_setzero_si256());
        __m256i fo = right ? _mm256_setzero_si256() : _mm256_sub_epi32(c1, c0);
        if (rs == j && first_own && !first_flag)
          fo = _mm256_blend_epi32(fo, _mm256_set1_epi32(-1), 1);
        const __m256i rc = _mm256_or_si256(_mm256_slli_epi32(rv_i, 16), c0);
        const __m256i lbits = _mm256_set1_epi64x(int64_t(idx) << 5);
        _mm256_store_si256(
            reinterpret_cast<__m256i*>(BASE),
            _mm256_or_si256(
                _mm256_slli_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(rc)), 32), lbits));
        _mm256_store_si256(
            reinterpret_cast<__m256i*>(BASE + 4),
            _mm256_or_si256(
                _mm256_slli_epi64(_mm256_cvtepu32_epi64(_mm256_extracti128_si256(rc, 1)), 32),
                lbits));
        _mm256_store_si256(reinterpret_cast<__m256i*>(FO),
                           _mm256_cvtepi32_epi64(_mm256_castsi256_si128(fo)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(FO + 4),
                           _mm256_cvtepi32_epi64(_mm256_extracti128_si256(fo, 1)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(N), n);
        if (left) {
          _mm256_store_ps(T, top);
          _mm256_store_ps(B, bottom);
        }
        const uint32_t cnt = std::min<uint32_t>(8, row_end - rs);
#if HWY_TARGET == HWY_AVX2
        if constexpr (kGrid) {
          // The eight rows' cell masks and layers in vectors (rows past the line's end and
          // rows left of the target count no tiles here), then each row's tiles stored under
          // the masks of the cells they take in each layer.
          const __m256i own =
              _mm256_andnot_si256(_mm256_castps_si256(_mm256_cmp_ps(lo, zero, _CMP_LT_OQ)),
                                  _mm256_cmpgt_epi32(_mm256_set1_epi32(int32_t(cnt)), iota_i));
          const __m256i nv = _mm256_and_si256(n, own);
          const __m256i ca = _mm256_sub_epi32(c0, _mm256_set1_epi32(int32_t(g.x0)));
          // A tile outside the grid: ca < 0 or ca + n > cols, where n > 0.
          const __m256i outside = _mm256_and_si256(
              _mm256_or_si256(
                  _mm256_cmpgt_epi32(_mm256_add_epi32(ca, nv), _mm256_set1_epi32(int32_t(g.cols))),
                  _mm256_cmpgt_epi32(_mm256_setzero_si256(), ca)),
              _mm256_cmpgt_epi32(nv, _mm256_setzero_si256()));
          if (!_mm256_testz_si256(outside, outside) || rs < g.y0 || rs + cnt > g.y0 + g.rows) {
            gbad = true;
            break;
          }
          const uint32_t rr = rs - g.y0;
          uint64_t* bw0 = gbits + rr;
          uint64_t* bw1 = gbits + rr + g.rows + 8;
          const __m256i ones = _mm256_set1_epi64x(-1), k64 = _mm256_set1_epi64x(64);
          __m256i over_any = _mm256_setzero_si256();
          for (int h = 0; h < 2; h++) {
            const __m128i n4 = h ? _mm256_extracti128_si256(nv, 1) : _mm256_castsi256_si128(nv);
            const __m128i c4 = h ? _mm256_extracti128_si256(ca, 1) : _mm256_castsi256_si128(ca);
            const __m256i n64 = _mm256_cvtepu32_epi64(n4), ca64 = _mm256_cvtepu32_epi64(c4);
            const __m256i m =
                _mm256_sllv_epi64(_mm256_srlv_epi64(ones, _mm256_sub_epi64(k64, n64)), ca64);
            const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bw0 + 4 * h));
            const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bw1 + 4 * h));
            const __m256i m1 = _mm256_andnot_si256(b1, _mm256_and_si256(m, b0));
            over_any = _mm256_or_si256(over_any, _mm256_and_si256(m, b1));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(bw0 + 4 * h), _mm256_or_si256(b0, m));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(bw1 + 4 * h), _mm256_or_si256(b1, m1));
            _mm256_store_si256(reinterpret_cast<__m256i*>(R0 + 4 * h),
                               _mm256_srlv_epi64(_mm256_andnot_si256(b0, m), ca64));
            _mm256_store_si256(reinterpret_cast<__m256i*>(R1 + 4 * h), _mm256_srlv_epi64(m1, ca64));
            _mm256_store_si256(reinterpret_cast<__m256i*>(OV + 4 * h),
                               _mm256_srlv_epi64(_mm256_and_si256(m, b1), ca64));
          }
          // Rows without tiles store nothing, at column 0.
          _mm256_store_si256(
              reinterpret_cast<__m256i*>(OFF),
              _mm256_add_epi32(
                  _mm256_mullo_epi32(_mm256_add_epi32(_mm256_set1_epi32(int32_t(rr)), iota_i),
                                     _mm256_set1_epi32(int32_t(2 * g.cols))),
                  _mm256_and_si256(ca, _mm256_cmpgt_epi32(nv, _mm256_setzero_si256()))));
          // The batch's count at once: summed per row, it would wait on each row's store.
          {
            const __m128i s4 =
                _mm_add_epi32(_mm256_castsi256_si128(nv), _mm256_extracti128_si256(nv, 1));
            const __m128i s2 = _mm_add_epi32(s4, _mm_unpackhi_epi64(s4, s4));
            count += uint32_t(_mm_cvtsi128_si32(_mm_add_epi32(s2, _mm_shuffle_epi32(s2, 1))));
          }
          for (uint32_t k = 0; k < cnt; k++) {
            if ((left >> k) & 1) {
              const uint32_t r = rs + k;
              do_row(r, T[k], B[k], (r == j && first_own) ? first_flag : true);
              continue;
            }
            const size_t nk = size_t(N[k]);
            const uint64_t r0 = R0[k], r1 = R1[k];
            const __m256i at = _mm256_set1_epi64x(FO[k]);
            __m256i key = _mm256_add_epi64(_mm256_set1_epi64x(int64_t(BASE[k])), kcols);
            __m256i lane = klanes;
            Tile* p0 = gcells + OFF[k];
            for (size_t m = 0;;) {
              const __m256i kv =
                  _mm256_or_si256(key, _mm256_and_si256(_mm256_cmpeq_epi64(lane, at), wflag));
              _mm256_maskstore_epi64(
                  reinterpret_cast<long long*>(p0 + m),
                  _mm256_load_si256(reinterpret_cast<const __m256i*>(kLaneMasks[(r0 >> m) & 15])),
                  kv);
              if (r1)
                _mm256_maskstore_epi64(
                    reinterpret_cast<long long*>(p0 + g.cols + m),
                    _mm256_load_si256(reinterpret_cast<const __m256i*>(kLaneMasks[(r1 >> m) & 15])),
                    kv);
              m += 4;
              if (m >= nk) break;
              key = _mm256_add_epi64(key, kstep);
              lane = _mm256_add_epi64(lane, kfour);
            }
          }
          if (!_mm256_testz_si256(over_any, over_any)) [[unlikely]] {
            for (uint32_t k = 0; k < cnt; k++)
              for (uint64_t o = OV[k]; o; o &= o - 1) {
                const uint32_t ct = uint32_t(__builtin_ctzll(o));
                t.grid_over.push_back(
                    Tile(BASE[k] + (uint64_t(ct) << 32) + (int64_t(ct) == FO[k] ? 16 : 0)));
              }
          }
          continue;
        }
#endif
        push_batch(rs, cnt, left, first_own, first_flag, T, B, N,
                   [&](uint32_t k, Tile* o, size_t nk) FOLARIA_ALWAYS_INLINE {
                     const __m256i at = _mm256_set1_epi64x(FO[k]);
                     __m256i key = _mm256_add_epi64(_mm256_set1_epi64x(int64_t(BASE[k])), kcols);
                     __m256i lane = klanes;
                     for (size_t m = 0;;) {
                       const __m256i f = _mm256_and_si256(_mm256_cmpeq_epi64(lane, at), wflag);
                       _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + m),
                                           _mm256_or_si256(key, f));
                       m += 4;
                       if (m >= nk) break;
                       key = _mm256_add_epi64(key, kstep);
                       lane = _mm256_add_epi64(lane, kfour);
                     }
                   });
      }
      continue;
    }
#elif HWY_TARGET == HWY_SSE4
    // Four rows at a time where nothing can be NaN, as at AVX2: the rows' ranges in one pass,
    // then each row's tiles two keys per store. Rows that reach left of the target take the
    // one-row path, as do lines of fewer than four rows, for which the batch's set-up costs
    // more than it saves (bench polygons at 8 and 16 px).
    if (row_end - j > 3 && std::isfinite(m) && std::isfinite(x0) && std::isfinite(y0) &&
        std::isfinite(min_x) && std::isfinite(max_x) && std::isfinite(y_bottom) &&
        std::isfinite(y_top)) {
      const __m128 vy0 = _mm_set1_ps(y0), vm = _mm_set1_ps(m), vx0 = _mm_set1_ps(x0);
      const __m128 vminx = _mm_set1_ps(min_x), vmaxx = _mm_set1_ps(max_x);
      const __m128 vyb = _mm_set1_ps(y_bottom), one = _mm_set1_ps(1.0f);
      const __m128 zero = _mm_setzero_ps(), k65535 = _mm_set1_ps(65535.0f);
      const __m128 iota = _mm_setr_ps(0, 1, 2, 3);
      const __m128i last_col = _mm_set1_epi32(int32_t(columns - 1));
      const bool first_own = y_top >= 0.0f;
      const bool first_flag = float(j) >= y_top;
      const __m128i iota_i = _mm_setr_epi32(0, 1, 2, 3);
      const __m128i kcols = _mm_set_epi64x(int64_t(1) << 32, 0);
      const __m128i klanes = _mm_set_epi64x(1, 0), ktwo = _mm_set1_epi64x(2);
      const __m128i kstep = _mm_set1_epi64x(int64_t(2) << 32), wflag = _mm_set1_epi64x(16);
      const __m128i lbits = _mm_set1_epi64x(int64_t(idx) << 5);
      alignas(16) float T[4], B[4];
      alignas(16) uint64_t BASE[4];
      alignas(16) int64_t FO[4];
      alignas(16) int32_t N[4];
      for (uint32_t rs = j; rs < row_end; rs += 4) {
        const __m128 rv = _mm_add_ps(_mm_set1_ps(float(rs)), iota);
        __m128 top = rv;
        if (rs == j && first_own) top = _mm_blend_ps(rv, _mm_set1_ps(y_top), 1);
        const __m128 bottom = _mm_min_ps(_mm_add_ps(rv, one), vyb);
        const __m128 xa = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(top, vy0), vm), vx0);
        const __m128 xb = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(bottom, vy0), vm), vx0);
        const __m128 lo = _mm_max_ps(_mm_min_ps(xa, xb), vminx);
        const __m128 hi = _mm_min_ps(_mm_max_ps(xa, xb), vmaxx);
        const unsigned left = unsigned(_mm_movemask_ps(_mm_cmplt_ps(lo, zero)));
        const __m128i c0 = _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(lo, zero), k65535));
        const __m128i c1 =
            _mm_min_epi32(_mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(hi, zero), k65535)), last_col);
        // Per row: the key of its first tile, its tile count and the offset of the flagged
        // tile in the row (-1: none; only the first row may lack the flag).
        const __m128i rv_i = _mm_add_epi32(_mm_set1_epi32(int32_t(rs)), iota_i);
        const __m128i n = _mm_max_epi32(_mm_add_epi32(_mm_sub_epi32(c1, c0), _mm_set1_epi32(1)),
                                        _mm_setzero_si128());
        __m128i fo = right ? _mm_setzero_si128() : _mm_sub_epi32(c1, c0);
        if (rs == j && first_own && !first_flag) fo = _mm_blend_epi16(fo, _mm_set1_epi32(-1), 3);
        const __m128i rc = _mm_or_si128(_mm_slli_epi32(rv_i, 16), c0);
        _mm_store_si128(reinterpret_cast<__m128i*>(BASE),
                        _mm_or_si128(_mm_slli_epi64(_mm_cvtepu32_epi64(rc), 32), lbits));
        _mm_store_si128(
            reinterpret_cast<__m128i*>(BASE + 2),
            _mm_or_si128(_mm_slli_epi64(_mm_cvtepu32_epi64(_mm_unpackhi_epi64(rc, rc)), 32),
                         lbits));
        _mm_store_si128(reinterpret_cast<__m128i*>(FO), _mm_cvtepi32_epi64(fo));
        _mm_store_si128(reinterpret_cast<__m128i*>(FO + 2),
                        _mm_cvtepi32_epi64(_mm_unpackhi_epi64(fo, fo)));
        _mm_store_si128(reinterpret_cast<__m128i*>(N), n);
        if (left) {
          _mm_store_ps(T, top);
          _mm_store_ps(B, bottom);
        }
        const uint32_t cnt = std::min<uint32_t>(4, row_end - rs);
        push_batch(rs, cnt, left, first_own, first_flag, T, B, N,
                   [&](uint32_t k, Tile* o, size_t nk) FOLARIA_ALWAYS_INLINE {
                     const __m128i at = _mm_set1_epi64x(FO[k]);
                     __m128i key = _mm_add_epi64(_mm_set1_epi64x(int64_t(BASE[k])), kcols);
                     __m128i lane = klanes;
                     for (size_t mm = 0;;) {
                       const __m128i f = _mm_and_si128(_mm_cmpeq_epi64(lane, at), wflag);
                       _mm_storeu_si128(reinterpret_cast<__m128i*>(o + mm), _mm_or_si128(key, f));
                       mm += 2;
                       if (mm >= nk) break;
                       key = _mm_add_epi64(key, kstep);
                       lane = _mm_add_epi64(lane, ktwo);
                     }
                   });
      }
      continue;
    }
#endif
    uint32_t r = j;
    if (y_top >= 0.0f) {
      do_row(j, y_top, std::min(y_bottom, float(j + 1)), float(j) >= y_top);
      r = j + 1;
    }
    for (; r < row_end; r++) do_row(r, float(r), std::min(float(r + 1), y_bottom), true);
  }
#if HWY_TARGET == HWY_AVX2
  if constexpr (kGrid) {
    if (gbad) return false;
    // Row by row, cells in column order and a cell's layers in line order: key order. A row
    // with tiles in the side list merges them in.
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
      if (oi < over.size() && over[oi].y() == g.y0 + rr) {
        // Few: each moved down into place (a merge without a buffer).
        for (; oi < over.size() && over[oi].y() == g.y0 + rr; oi++) {
          size_t i = k++;
          for (; i > row_begin && o[i - 1].key > over[oi].key; i--) o[i] = o[i - 1];
          o[i] = over[oi];
        }
      }
    }
    buf.resize(count);
    return true;
  }
#endif
  buf.resize(count);
  return true;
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
#if HWY_TARGET == HWY_AVX2
  // The keys' upper halves (row << 16 | column) of eight tiles per vector, in any order: the
  // extremes of the halves give the rows, those of their low 16 bits the columns.
  __m256i vpmin = _mm256_set1_epi32(-1), vpmax = _mm256_setzero_si256();
  __m256i vcmin = _mm256_set1_epi32(0xffff), vcmax = _mm256_setzero_si256();
  const __m256i low16 = _mm256_set1_epi32(0xffff);
  for (; i + 8 <= n; i += 8) {
    const __m256 a = _mm256_loadu_ps(reinterpret_cast<const float*>(v + i));
    const __m256 b = _mm256_loadu_ps(reinterpret_cast<const float*>(v + i + 4));
    const __m256i p = _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0xdd));
    const __m256i c = _mm256_and_si256(p, low16);
    vpmin = _mm256_min_epu32(vpmin, p);
    vpmax = _mm256_max_epu32(vpmax, p);
    vcmin = _mm256_min_epu32(vcmin, c);
    vcmax = _mm256_max_epu32(vcmax, c);
  }
  alignas(32) uint32_t l0[8], l1[8], l2[8], l3[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(l0), vpmin);
  _mm256_store_si256(reinterpret_cast<__m256i*>(l1), vpmax);
  _mm256_store_si256(reinterpret_cast<__m256i*>(l2), vcmin);
  _mm256_store_si256(reinterpret_cast<__m256i*>(l3), vcmax);
  for (int k = 0; k < 8; k++) {
    pmin = std::min(pmin, l0[k]);
    pmax = std::max(pmax, l1[k]);
    cmin = std::min(cmin, l2[k]);
    cmax = std::max(cmax, l3[k]);
  }
#elif HWY_TARGET == HWY_SSE4
  // Four tiles per vector, two vectors per step so that the extremes do not wait on each other.
  __m128i vpmin[2] = {_mm_set1_epi32(-1), _mm_set1_epi32(-1)};
  __m128i vpmax[2] = {_mm_setzero_si128(), _mm_setzero_si128()};
  __m128i vcmin[2] = {_mm_set1_epi32(0xffff), _mm_set1_epi32(0xffff)};
  __m128i vcmax[2] = {_mm_setzero_si128(), _mm_setzero_si128()};
  const __m128i low16 = _mm_set1_epi32(0xffff);
  for (; i + 8 <= n; i += 8) {
#pragma GCC unroll 2
    for (int h = 0; h < 2; h++) {
      const float* f = reinterpret_cast<const float*>(v + i + 4 * h);
      const __m128i p =
          _mm_castps_si128(_mm_shuffle_ps(_mm_loadu_ps(f), _mm_loadu_ps(f + 4), 0xdd));
      const __m128i c = _mm_and_si128(p, low16);
      vpmin[h] = _mm_min_epu32(vpmin[h], p);
      vpmax[h] = _mm_max_epu32(vpmax[h], p);
      vcmin[h] = _mm_min_epu32(vcmin[h], c);
      vcmax[h] = _mm_max_epu32(vcmax[h], c);
    }
  }
  alignas(16) uint32_t l0[4], l1[4], l2[4], l3[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(l0), _mm_min_epu32(vpmin[0], vpmin[1]));
  _mm_store_si128(reinterpret_cast<__m128i*>(l1), _mm_max_epu32(vpmax[0], vpmax[1]));
  _mm_store_si128(reinterpret_cast<__m128i*>(l2), _mm_min_epu32(vcmin[0], vcmin[1]));
  _mm_store_si128(reinterpret_cast<__m128i*>(l3), _mm_max_epu32(vcmax[0], vcmax[1]));
  for (int k = 0; k < 4; k++) {
    pmin = std::min(pmin, l0[k]);
    pmax = std::max(pmax, l1[k]);
    cmin = std::min(cmin, l2[k]);
    cmax = std::max(cmax, l3[k]);
  }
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
#if HWY_TARGET == HWY_AVX2
  // Unsigned 64-bit order as signed order of the keys with their top bit flipped.
  const __m256i top = _mm256_set1_epi64x(int64_t(uint64_t(1) << 63));
  __m256i bad = _mm256_setzero_si256();
  auto step = [&](size_t k) FOLARIA_ALWAYS_INLINE {
    const __m256i a =
        _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + k)), top);
    const __m256i b =
        _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + k + 1)), top);
    bad = _mm256_or_si256(bad, _mm256_cmpgt_epi64(a, b));
  };
  // Sixteen keys between tests: a list in line order stops early.
  for (; i + 17 <= n; i += 16) {
    step(i);
    step(i + 4);
    step(i + 8);
    step(i + 12);
    if (!_mm256_testz_si256(bad, bad)) return false;
  }
  for (; i + 5 <= n; i += 4) step(i);
  if (!_mm256_testz_si256(bad, bad)) return false;
#elif HWY_TARGET == HWY_SSE4
  // Two keys per vector, compared as at AVX2.
  const __m128i top = _mm_set1_epi64x(int64_t(uint64_t(1) << 63));
  __m128i bad = _mm_setzero_si128();
  auto step = [&](size_t k) FOLARIA_ALWAYS_INLINE {
    const __m128i a = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + k)), top);
    const __m128i b =
        _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + k + 1)), top);
    bad = _mm_or_si128(bad, _mm_cmpgt_epi64(a, b));
  };
  for (; i + 17 <= n; i += 16) {
#pragma GCC unroll 8
    for (size_t k = 0; k < 16; k += 2) step(i + k);
    if (!_mm_testz_si128(bad, bad)) return false;
  }
  for (; i + 3 <= n; i += 2) step(i);
  if (!_mm_testz_si128(bad, bad)) return false;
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
