// The leaf kernels of the tile stage, in Highway's ops, one copy per SIMD target: a run of tile
// keys, the column ranges of a batch of rows, the small grid's cells and bit rows, and the passes
// the sort makes over the keys. tiles_levels.cpp drives them in portable C++. Only that file
// includes this one (after foreach_target), hence the toggling guard.
#if defined(FOLARIA_RASTER_CORE_TILE_KERNELS_LEVELS_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef FOLARIA_RASTER_CORE_TILE_KERNELS_LEVELS_H_
#undef FOLARIA_RASTER_CORE_TILE_KERNELS_LEVELS_H_
#else
#define FOLARIA_RASTER_CORE_TILE_KERNELS_LEVELS_H_
#endif

#include <hwy/highway.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "pdf/raster/core/lane_gaps_levels.h"
#include "pdf/raster/core/strips.h"

HWY_BEFORE_NAMESPACE();
namespace folaria::raster {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;

// Where a path's tiles fit a small grid (at most 64 columns), they are written into it in
// place and read back row by row in key order (AVX2), which leaves nothing to sort.
struct TileGrid {
  uint32_t x0 = 0, y0 = 0, cols = 0, rows = 0;
};

#if HWY_TARGET != HWY_SCALAR

static_assert(hn::MaxLanes(hn::ScalableTag<float>()) <= 8, "the lane tables hold eight lanes");
using DKey = hn::ScalableTag<uint64_t>;

// Lane k holds k: loaded from memory, where Iota's lanes (and FirstN's, made from them) would be
// stored one by one and then loaded whole, a load that waits for the stores.
alignas(32) constexpr float kLaneF[8] = {0, 1, 2, 3, 4, 5, 6, 7};
alignas(32) constexpr int32_t kLaneI[8] = {0, 1, 2, 3, 4, 5, 6, 7};
alignas(32) constexpr uint64_t kLaneU64[4] = {0, 1, 2, 3};

// The first n lanes of a vector of 32-bit lanes.
template <class D>
HWY_INLINE hn::Mask<D> first_lanes(D d, size_t n) {
  const hn::RebindToSigned<D> di;
  return hn::RebindMask(d, hn::Lt(hn::Load(di, kLaneI), hn::Set(di, int32_t(n))));
}

HWY_INLINE uint64_t* key_ptr(Tile* t) { return reinterpret_cast<uint64_t*>(t); }

// The keys of a run from `base`, a column apart, with the winding flag on the one at offset
// `at` (none when at is outside the run), as vectors of keys and of offsets.
struct KeyRun {
  hn::Vec<DKey> key, lane, at, kstep, kstride, wflag;
  explicit HWY_INLINE KeyRun(uint64_t base, int64_t flag_at) {
    const DKey d;
    lane = hn::Load(d, kLaneU64);
    key = hn::Add(hn::Set(d, base), hn::ShiftLeft<32>(lane));
    at = hn::Set(d, uint64_t(flag_at));
    kstep = hn::Set(d, uint64_t(hn::Lanes(d)) << 32);
    kstride = hn::Set(d, uint64_t(hn::Lanes(d)));
    wflag = hn::Set(d, 16);
  }
  HWY_INLINE hn::Vec<DKey> keys() const {
    return hn::Or(key, hn::And(hn::VecFromMask(DKey(), hn::Eq(lane, at)), wflag));
  }
  HWY_INLINE void next() {
    key = hn::Add(key, kstep);
    lane = hn::Add(lane, kstride);
  }
};

// `cnt` (at least one) keys of a run into o, in whole vectors: up to a vector less one past the
// run is written too, which the list keeps as slack.
HWY_INLINE void store_key_run(Tile* o, uint64_t base, int64_t at, size_t cnt) {
  const DKey d;
  const size_t N = hn::Lanes(d);
  KeyRun run(base, at);
  for (size_t m = 0;;) {
    hn::StoreU(run.keys(), d, key_ptr(o + m));
    m += N;
    if (m >= cnt) break;
    run.next();
  }
}

// A batch of rows of one line, a row a lane: their column ranges, worked out together where
// nothing can be NaN. In tile units, as the one-row path.
struct BatchLine {
  float y0, m, x0, min_x, max_x, y_top, y_bottom;
  uint32_t columns, idx, first_row;
  bool right, first_own, first_flag;
};

// Per row: its top and bottom (kept for rows reaching left of the target, bit k of `left`),
// the key of its first tile, its tile count, its first column and the offset of the flagged
// tile in the row (-1: none; only the line's first row may lack the flag).
struct RowBatch {
  alignas(32) float T[8], B[8];
  alignas(32) uint64_t BASE[8];
  alignas(32) int64_t FO[8];
  alignas(32) int32_t N[8], C0[8];
  unsigned left = 0;
};

// The lanes of the rows whose bits are set in `left`.
template <class D>
HWY_INLINE hn::Mask<D> left_mask(D d, unsigned left) {
  const uint8_t bits[8] = {uint8_t(left)};
  return hn::LoadMaskBits(d, bits);
}

HWY_INLINE void batch_rows(const BatchLine& L, uint32_t rs, RowBatch& b) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::RebindToUnsigned<decltype(df)> du;
  const hn::Half<decltype(di)> dih;
  const hn::Half<decltype(du)> duh;
  const hn::Repartition<int64_t, decltype(di)> di64;
  const hn::Repartition<uint64_t, decltype(du)> du64;
  static_assert(hn::MaxLanes(df) <= 8, "a batch holds at most eight rows");
  const auto zero = hn::Zero(df), k65535 = hn::Set(df, 65535.0f);
  const auto vy0 = hn::Set(df, L.y0), vm = hn::Set(df, L.m), vx0 = hn::Set(df, L.x0);
  const bool first = rs == L.first_row && L.first_own;
  const auto rv = hn::Add(hn::Set(df, float(rs)), hn::Load(df, kLaneF));
  auto top = rv;
  if (first) top = hn::IfThenElse(first_lanes(df, 1), hn::Set(df, L.y_top), rv);
  const auto bottom = hn::Min(hn::Add(rv, hn::Set(df, 1.0f)), hn::Set(df, L.y_bottom));
  const auto xa = hn::Add(hn::Mul(hn::Sub(top, vy0), vm), vx0);
  const auto xb = hn::Add(hn::Mul(hn::Sub(bottom, vy0), vm), vx0);
  const auto lo = hn::Max(hn::Min(xa, xb), hn::Set(df, L.min_x));
  const auto hi = hn::Min(hn::Max(xa, xb), hn::Set(df, L.max_x));
  uint8_t bits[8] = {};
  hn::StoreMaskBits(df, hn::Lt(lo, zero), bits);
  b.left = bits[0];
  const auto c0 = trunc_in_range(df, hn::Min(hn::Max(lo, zero), k65535));
  const auto c1 = hn::Min(trunc_in_range(df, hn::Min(hn::Max(hi, zero), k65535)),
                          hn::Set(di, int32_t(L.columns - 1)));
  const auto n = hn::Max(hn::Add(hn::Sub(c1, c0), hn::Set(di, 1)), hn::Zero(di));
  auto fo = L.right ? hn::Zero(di) : hn::Sub(c1, c0);
  if (first && !L.first_flag) fo = hn::IfThenElse(first_lanes(di, 1), hn::Set(di, -1), fo);
  const auto rv_i = hn::Add(hn::Set(di, int32_t(rs)), hn::Load(di, kLaneI));
  const auto rc = hn::BitCast(du, hn::Or(hn::ShiftLeft<16>(rv_i), c0));
  const auto lbits = hn::Set(du64, uint64_t(L.idx) << 5);
  const size_t H = hn::Lanes(du64);
  hn::Store(hn::Or(hn::ShiftLeft<32>(hn::PromoteTo(du64, hn::LowerHalf(duh, rc))), lbits), du64,
            b.BASE);
  hn::Store(hn::Or(hn::ShiftLeft<32>(hn::PromoteTo(du64, hn::UpperHalf(duh, rc))), lbits), du64,
            b.BASE + H);
  hn::Store(hn::PromoteTo(di64, hn::LowerHalf(dih, fo)), di64, b.FO);
  hn::Store(hn::PromoteTo(di64, hn::UpperHalf(dih, fo)), di64, b.FO + H);
  hn::Store(n, di, b.N);
  hn::Store(c0, di, b.C0);
  if (b.left) {
    hn::Store(top, df, b.T);
    hn::Store(bottom, df, b.B);
  }
}

#endif  // HWY_TARGET != HWY_SCALAR

#if HWY_TARGET == HWY_AVX2
// The grid's own kernels, which take four keys a vector (the grid is AVX2's).
static_assert(hn::MaxLanes(DKey()) == 4, "the grid's store masks are of four lanes");

// Lane k of entry b is all ones where bit k of b is set: the store masks of four tiles.
alignas(32) constexpr uint64_t kLaneMasks[16][4] = {{0, 0, 0, 0},
                                                    {~0ull, 0, 0, 0},
                                                    {0, ~0ull, 0, 0},
                                                    {~0ull, ~0ull, 0, 0},
                                                    {0, 0, ~0ull, 0},
                                                    {~0ull, 0, ~0ull, 0},
                                                    {0, ~0ull, ~0ull, 0},
                                                    {~0ull, ~0ull, ~0ull, 0},
                                                    {0, 0, 0, ~0ull},
                                                    {~0ull, 0, 0, ~0ull},
                                                    {0, ~0ull, 0, ~0ull},
                                                    {~0ull, ~0ull, 0, ~0ull},
                                                    {0, 0, ~0ull, ~0ull},
                                                    {~0ull, 0, ~0ull, ~0ull},
                                                    {0, ~0ull, ~0ull, ~0ull},
                                                    {~0ull, ~0ull, ~0ull, ~0ull}};

HWY_INLINE hn::Mask<DKey> lane_mask(uint64_t bits) {
  return hn::MaskFromVec(hn::Load(DKey(), kLaneMasks[bits & 15]));
}

// The `cnt` keys of a run stored into the cells of a grid row: into layer 0 (p0) where bit k of
// r0 is set and into layer 1 (p0 + cols) where bit k of r1 is.
HWY_INLINE void store_grid_keys(Tile* p0, size_t cols, uint64_t base, int64_t at, size_t cnt,
                                uint64_t r0, uint64_t r1) {
  const DKey d;
  KeyRun run(base, at);
  for (size_t m = 0;;) {
    const auto kv = run.keys();
    hn::BlendedStore(kv, lane_mask(r0 >> m), d, key_ptr(p0 + m));
    if (r1) hn::BlendedStore(kv, lane_mask(r1 >> m), d, key_ptr(p0 + cols + m));
    m += 4;
    if (m >= cnt) break;
    run.next();
  }
}

// The extremes of the lines' coordinates and their lengths in x and y summed (each twice), two
// lines a vector: x y x y in each of l (lowest), h (highest) and len, eight floats each.
HWY_INLINE void line_extents(const float* f, size_t n, float* l, float* h, float* len) {
  const hn::ScalableTag<float> d;
  static_assert(hn::MaxLanes(d) == 8, "two lines a vector");
  auto lo = hn::Set(d, f[0]), hi = lo, sum = hn::Zero(d);
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const auto v = hn::LoadU(d, f + 4 * i);
    lo = hn::Min(lo, v);
    hi = hn::Max(hi, v);
    sum = hn::Add(sum, hn::Abs(hn::Sub(v, hn::Shuffle1032(v))));
  }
  if (i < n) {
    // The last line in both halves, its length taken from one.
    const auto v = hn::LoadDup128(d, f + 4 * i);
    lo = hn::Min(lo, v);
    hi = hn::Max(hi, v);
    sum = hn::Add(sum,
                  hn::IfThenElseZero(first_lanes(d, 4), hn::Abs(hn::Sub(v, hn::Shuffle1032(v)))));
  }
  hn::Store(lo, d, l);
  hn::Store(hi, d, h);
  hn::Store(sum, d, len);
}

// Per row of a batch: the cells its tiles take in layer 0 (R0) and layer 1 (R1) and those past
// two tiles (OV), from its first column; the offset of its first cell (OFF).
struct GridRows {
  alignas(32) uint64_t R0[8], R1[8], OV[8];
  alignas(32) int32_t OFF[8];
  size_t tiles = 0;  // in all
  bool over = false;
};

// The batch's rows (from grid row rr) marked in the grid's bit rows; false where a tile of them
// falls outside the grid. Rows past the line's end and rows left of the target take no cells.
HWY_INLINE bool grid_batch(const RowBatch& b, uint32_t cnt, const TileGrid& g, uint32_t rr,
                           uint64_t* bw0, uint64_t* bw1, GridRows& out) {
  const hn::ScalableTag<int32_t> di;
  const hn::RebindToUnsigned<decltype(di)> du;
  const hn::Half<decltype(du)> duh;
  const DKey d64;
  const auto own = hn::AndNot(left_mask(di, b.left), first_lanes(di, cnt));
  const auto nv = hn::IfThenElseZero(own, hn::Load(di, b.N));
  const auto has = hn::Gt(nv, hn::Zero(di));
  const auto ca = hn::Sub(hn::Load(di, b.C0), hn::Set(di, int32_t(g.x0)));
  // A tile outside the grid: ca < 0 or ca + n > cols, where n > 0.
  const auto outside = hn::And(
      hn::Or(hn::Gt(hn::Add(ca, nv), hn::Set(di, int32_t(g.cols))), hn::Lt(ca, hn::Zero(di))), has);
  if (!hn::AllFalse(di, outside)) return false;
  // Rows without tiles take nothing, at column 0.
  const auto cam = hn::IfThenElseZero(has, ca);
  const auto ones = hn::Set(d64, ~uint64_t(0)), k64 = hn::Set(d64, 64);
  auto over = hn::Zero(d64);
  for (size_t h = 0; h < 2; h++) {
    const auto nu = hn::BitCast(du, nv), cu = hn::BitCast(du, cam);
    const auto n64 = hn::PromoteTo(d64, h ? hn::UpperHalf(duh, nu) : hn::LowerHalf(duh, nu));
    const auto ca64 = hn::PromoteTo(d64, h ? hn::UpperHalf(duh, cu) : hn::LowerHalf(duh, cu));
    const auto m = hn::IfThenElseZero(hn::Ne(n64, hn::Zero(d64)),
                                      hn::Shl(hn::Shr(ones, hn::Sub(k64, n64)), ca64));
    const auto b0 = hn::LoadU(d64, bw0 + 4 * h), b1 = hn::LoadU(d64, bw1 + 4 * h);
    const auto m1 = hn::AndNot(b1, hn::And(m, b0));
    const auto mo = hn::And(m, b1);
    over = hn::Or(over, mo);
    hn::StoreU(hn::Or(b0, m), d64, bw0 + 4 * h);
    hn::StoreU(hn::Or(b1, m1), d64, bw1 + 4 * h);
    hn::Store(hn::Shr(hn::AndNot(b0, m), ca64), d64, out.R0 + 4 * h);
    hn::Store(hn::Shr(m1, ca64), d64, out.R1 + 4 * h);
    hn::Store(hn::Shr(mo, ca64), d64, out.OV + 4 * h);
  }
  const auto row = hn::Add(hn::Set(di, int32_t(rr)), hn::Load(di, kLaneI));
  hn::Store(hn::Add(hn::Mul(row, hn::Set(di, int32_t(2 * g.cols))), cam), di, out.OFF);
  out.over = !hn::AllFalse(d64, hn::Ne(over, hn::Zero(d64)));
  out.tiles = size_t(hn::GetLane(hn::SumOfLanes(di, nv)));
  return true;
}
#endif  // HWY_TARGET == HWY_AVX2

#if HWY_TARGET != HWY_SCALAR
// How many vectors of row extremes the bounds pass keeps: two at SSE4, so that the extremes do
// not wait on each other.
constexpr size_t kBoundsStreams = HWY_TARGET == HWY_SSE4 ? 2 : 1;

// The extremes of the keys' upper halves (row << 16 | column) and of their columns over the
// first tiles of v, a whole number of steps of the vectors; returns how many tiles it took.
HWY_INLINE size_t key_bounds(const Tile* v, size_t n, uint32_t& pmin, uint32_t& pmax,
                             uint32_t& cmin, uint32_t& cmax) {
  const hn::ScalableTag<uint32_t> d;
  const size_t N = hn::Lanes(d), step = kBoundsStreams * N;
  using V = hn::Vec<decltype(d)>;
  V vpmin[kBoundsStreams], vpmax[kBoundsStreams], vcmin[kBoundsStreams], vcmax[kBoundsStreams];
  for (size_t s = 0; s < kBoundsStreams; s++) {
    vpmin[s] = hn::Set(d, ~0u);
    vpmax[s] = hn::Zero(d);
    vcmin[s] = hn::Set(d, 0xffffu);
    vcmax[s] = hn::Zero(d);
  }
  const auto low16 = hn::Set(d, 0xffffu);
  size_t i = 0;
  for (; i + step <= n; i += step) {
#pragma GCC unroll 2
    for (size_t s = 0; s < kBoundsStreams; s++) {
      const uint32_t* f = reinterpret_cast<const uint32_t*>(v + i + s * N);
      // N tiles' upper halves, in any order.
      const auto p = hn::ConcatOdd(d, hn::LoadU(d, f + N), hn::LoadU(d, f));
      const auto c = hn::And(p, low16);
      vpmin[s] = hn::Min(vpmin[s], p);
      vpmax[s] = hn::Max(vpmax[s], p);
      vcmin[s] = hn::Min(vcmin[s], c);
      vcmax[s] = hn::Max(vcmax[s], c);
    }
  }
  for (size_t s = 1; s < kBoundsStreams; s++) {
    vpmin[0] = hn::Min(vpmin[0], vpmin[s]);
    vpmax[0] = hn::Max(vpmax[0], vpmax[s]);
    vcmin[0] = hn::Min(vcmin[0], vcmin[s]);
    vcmax[0] = hn::Max(vcmax[0], vcmax[s]);
  }
  pmin = std::min(pmin, hn::GetLane(hn::MinOfLanes(d, vpmin[0])));
  pmax = std::max(pmax, hn::GetLane(hn::MaxOfLanes(d, vpmax[0])));
  cmin = std::min(cmin, hn::GetLane(hn::MinOfLanes(d, vcmin[0])));
  cmax = std::max(cmax, hn::GetLane(hn::MaxOfLanes(d, vcmax[0])));
  return i;
}

// All ones in the lanes whose key is above the next one.
template <class D>
HWY_INLINE hn::Vec<D> keys_descend(D d, const Tile* v, hn::Vec<D> top) {
  const int64_t* p = reinterpret_cast<const int64_t*>(v);
  return hn::VecFromMask(d,
                         hn::Gt(hn::Xor(hn::LoadU(d, p), top), hn::Xor(hn::LoadU(d, p + 1), top)));
}

// Whether each of the first keys of v is at most the next, sixteen keys between tests so that a
// list in line order stops early; `i` ends where the vectors stopped. Unsigned 64-bit order is
// the signed order of the keys with their top bit flipped.
HWY_INLINE bool keys_ascending_vec(const Tile* v, size_t n, size_t& i) {
  const hn::ScalableTag<int64_t> d;
  const size_t N = hn::Lanes(d);
  const auto top = hn::Set(d, int64_t(uint64_t(1) << 63));
  auto bad = hn::Zero(d);
  for (; i + 17 <= n; i += 16) {
#pragma GCC unroll 8
    for (size_t k = 0; k < 16; k += N) bad = hn::Or(bad, keys_descend(d, v + i + k, top));
    if (!hn::AllFalse(d, hn::MaskFromVec(bad))) return false;
  }
  for (; i + N + 1 <= n; i += N) bad = hn::Or(bad, keys_descend(d, v + i, top));
  return hn::AllFalse(d, hn::MaskFromVec(bad));
}
#endif  // HWY_TARGET != HWY_SCALAR

}  // namespace
}  // namespace HWY_NAMESPACE
}  // namespace folaria::raster
HWY_AFTER_NAMESPACE();

#endif
