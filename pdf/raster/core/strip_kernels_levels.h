// The leaf kernels of the strip walk, in Highway's ops, one copy per SIMD target: the two passes
// that turn a chunk of sorted tile entries into per-entry contribution records, and the tile
// accumulator the walk adds them into and packs into coverage bytes. strips_levels.cpp drives
// them in portable C++. Only that file includes this one (after foreach_target), hence the
// toggling guard.
//
// Three steps stay raw intrinsics, each in one small op below, as Highway 1.0 has no op that
// gives the same bytes in the same number of steps:
// - `pick_even_pairs`/`pick_odd_pairs` (AVX2): the even (odd) lanes of each 128-bit block of a
//   then those of b, one vshufps; Highway's ConcatEven/ConcatOdd pick across the whole vector,
//   a vpermq more per record vector of the hot per-entry pass.
// - `trunc_wrapping`: the float to int32 truncation whose NaN and out-of-range lanes give
//   INT32_MIN, which the 16-bit pack then saturates; ConvertTo adds a fix-up of three steps per
//   vector to every finished tile.
// - `narrow_pair_u8`: two vectors of 128 bits of 16-bit lanes narrowed to bytes in one packuswb;
//   DemoteTo narrows one vector at a time (on AVX2 a 256-bit pack and a vpermq, where the two
//   halves take a vextracti128 and a 128-bit pack) and ConcatEven of bytes masks both inputs
//   first.
#if defined(FOLARIA_RASTER_CORE_STRIP_KERNELS_LEVELS_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef FOLARIA_RASTER_CORE_STRIP_KERNELS_LEVELS_H_
#undef FOLARIA_RASTER_CORE_STRIP_KERNELS_LEVELS_H_
#else
#define FOLARIA_RASTER_CORE_STRIP_KERNELS_LEVELS_H_
#endif

#include <hwy/highway.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pdf/raster/core/lane_gaps_levels.h"
#include "pdf/raster/core/levels_common.h"
#include "pdf/raster/core/strips.h"

#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_SSE4
#include <immintrin.h>
#endif

// The levels whose strips come from contributions prepared a chunk of entries at a time; the
// portable copy walks one entry at a time.
#undef FOLARIA_CHUNKED_WALK
#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_SSE4
#define FOLARIA_CHUNKED_WALK 1
#else
#define FOLARIA_CHUNKED_WALK 0
#endif

HWY_BEFORE_NAMESPACE();
namespace folaria::raster {
namespace HWY_NAMESPACE {
namespace {

#if FOLARIA_CHUNKED_WALK
namespace hn = hwy::HWY_NAMESPACE;

// Every entry's contribution to its tile, computed ahead of the walk in two passes over a chunk
// of entries, so that the chunk's scratch stays in the first-level cache while the walk reads
// it. The first pass takes a vector of entries at once: the line in its tile (top end, bottom y,
// sign, inverse slope, x at the top), the y at which it meets each of the five column edges and
// the entry's winding step. The second gives per entry one record of the areas of its four
// columns and the cover of its four rows. The steps of each lane and their order are those of
// the portable walk's add_line. A horizontal line is not skipped but gets X = 0: its height is 0
// in every column, so its areas and cover are zeros, and a sum changes at most in the sign of a
// zero, which no coverage byte sees. A fixed scratch of one chunk, not a set-up of every entry,
// also keeps a fresh context from faulting in pages for a large path.
//
// The scratch of a chunk: ten rows of kChunk floats for the first pass, then per entry its walk
// key (the tile's column and row as in the key's upper half in the low word, the winding step in
// the high word), then the records.
constexpr size_t kChunk = 128;
#if HWY_TARGET == HWY_AVX2
// Eight entries per vector in the first pass; in the second two, their pixel rows interleaved
// (lane 2k + j is row k of entry j). Lane order of a record's areas: [c0k0 c0k1 c1k0 c1k1 |
// c0k2 c0k3 c1k2 c1k3] for columns c0, c1, first 0 and 1, then 2 and 3; its cover has the same
// rows: [k0 k1 k0 k1 | k2 k3 k2 k3].
constexpr size_t kRecord = 24;  // floats per entry
#else
// Four entries per vector in the first pass; in the second one, a lane per pixel row. A record
// holds each column's four rows in turn, then the cover.
constexpr size_t kRecord = 20;  // floats per entry
#endif
constexpr size_t kScratchFloats = (10 + 2 + kRecord) * kChunk + 8;

HWY_INLINE float* scratch_row(float* sc, size_t r) { return sc + r * kChunk; }
HWY_INLINE uint64_t* scratch_keys(float* sc) {
  return reinterpret_cast<uint64_t*>(sc + 10 * kChunk);
}
HWY_INLINE float* scratch_records(float* sc) { return sc + 12 * kChunk; }

template <class DF>
HWY_INLINE hn::Vec<hn::RebindToSigned<DF>> trunc_wrapping(DF, hn::Vec<DF> v) {
  using VI = hn::Vec<hn::RebindToSigned<DF>>;
#if HWY_TARGET == HWY_AVX2
  if constexpr (hn::MaxLanes(DF()) == 8)
    return VI{_mm256_cvttps_epi32(v.raw)};
  else
#endif
    return VI{_mm_cvttps_epi32(v.raw)};
}

HWY_INLINE hn::Vec128<uint8_t> narrow_pair_u8(hn::Vec128<uint16_t> a, hn::Vec128<uint16_t> b) {
  return hn::Vec128<uint8_t>{_mm_packus_epi16(a.raw, b.raw)};
}

#if HWY_TARGET == HWY_SSE4
// Constants loaded from memory rather than kept in registers, which the passes' values need:
// each lane's pixel row and the row below it, the column edges, and minus a half.
alignas(16) constexpr float kRows[4] = {0, 1, 2, 3}, kRows1[4] = {1, 2, 3, 4};
alignas(16) constexpr float kColumnEdge[5][4] = {
    {0, 0, 0, 0}, {1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}, {4, 4, 4, 4}};
alignas(16) constexpr float kMinusHalf[4] = {-0.5f, -0.5f, -0.5f, -0.5f};
#endif

// The first pass's common steps, lane for lane: from the line's ends in the tile (p0, p1) and
// the key's low word, the ten rows of the scratch and the winding step.
template <class DF, class V = hn::Vec<DF>>
HWY_INLINE void line_params(DF df, V p0x, V p0y, V p1x, V p1y, hn::Vec<hn::RebindToUnsigned<DF>> lo,
                            float* sc, size_t i0, hn::Vec<hn::RebindToSigned<DF>>& step) {
  const hn::RebindToSigned<DF> di;
  const hn::RebindToUnsigned<DF> du;
  const V one = hn::Set(df, 1.0f), negz = hn::Set(df, -0.0f);
  const V down = hn::VecFromMask(df, hn::Lt(p0y, p1y));
  // minps and maxps pick by the same ordered comparison (and their second operand when it
  // fails) as the choice of x does; the x pair is swapped by one masked xor (fewer steps than
  // two blends). The sign is 1 with the sign bit set unless p0y > p1y.
  const V swap = hn::AndNot(down, hn::Xor(p0x, p1x));
  const V xt = hn::Xor(p0x, swap), yt = hn::Min(p0y, p1y);
  const V xb = hn::Xor(p1x, swap), yb = hn::Max(p1y, p0y);
  const V s = hn::Or(hn::AndNot(hn::VecFromMask(df, hn::Gt(p0y, p1y)), negz), one);
  const V slope = hn::Div(hn::Sub(yb, yt), hn::Sub(xb, xt));
  // Unordered counts as different: a NaN line is not skipped.
  const V flat = hn::VecFromMask(df, hn::Eq(yt, yb));
  const V inv = hn::AndNot(flat, hn::Div(one, slope));
#if HWY_TARGET == HWY_AVX2
  const V x0 = hn::AndNot(flat, hn::MulAdd(hn::Xor(inv, negz), yt, xt));
  for (int e = 0; e < 5; e++)
    hn::Store(hn::MulAdd(hn::Sub(hn::Set(df, float(e)), xt), slope, yt), df,
              scratch_row(sc, size_t(e)) + i0);
#else
  // e − xt as −xt + e, the same value, so that e is an operand from memory.
  const V x0 = hn::AndNot(flat, hn::Add(hn::Mul(hn::Xor(inv, negz), yt), xt));
  const V nxt = hn::Xor(xt, negz);
#pragma GCC unroll 5
  for (int e = 0; e < 5; e++)
    hn::Store(hn::Add(hn::Mul(hn::Add(nxt, hn::Load(df, kColumnEdge[e])), slope), yt), df,
              scratch_row(sc, size_t(e)) + i0);
#endif
  hn::Store(yt, df, scratch_row(sc, 5) + i0);
  hn::Store(yb, df, scratch_row(sc, 6) + i0);
  hn::Store(hn::And(hn::Xor(slope, s), negz), df, scratch_row(sc, 7) + i0);
  hn::Store(inv, df, scratch_row(sc, 8) + i0);
  hn::Store(x0, df, scratch_row(sc, 9) + i0);
  const hn::Vec<decltype(du)> wbit = hn::Set(du, 16);
  const auto flag = hn::BitCast(di, hn::VecFromMask(du, hn::Eq(hn::And(lo, wbit), wbit)));
  step = hn::And(trunc_in_range(df, s), flag);
}

// Four lines loaded as x0 y0 x1 y1 in each 128-bit block, by a 4 by 4 transpose in each block,
// as their end points lane by lane, moved to the tile's origin.
template <class DF, class V = hn::Vec<DF>>
HWY_INLINE void line_ends(DF df, V r0, V r1, V r2, V r3, V ox, V oy, V& p0x, V& p0y, V& p1x,
                          V& p1y) {
  const hn::Repartition<double, DF> dd;
  const auto t0 = hn::BitCast(dd, hn::InterleaveLower(df, r0, r1));
  const auto t1 = hn::BitCast(dd, hn::InterleaveUpper(df, r0, r1));
  const auto t2 = hn::BitCast(dd, hn::InterleaveLower(df, r2, r3));
  const auto t3 = hn::BitCast(dd, hn::InterleaveUpper(df, r2, r3));
  p0x = hn::Sub(hn::BitCast(df, hn::InterleaveLower(dd, t0, t2)), ox);
  p0y = hn::Sub(hn::BitCast(df, hn::InterleaveUpper(dd, t0, t2)), oy);
  p1x = hn::Sub(hn::BitCast(df, hn::InterleaveLower(dd, t1, t3)), ox);
  p1y = hn::Sub(hn::BitCast(df, hn::InterleaveUpper(dd, t1, t3)), oy);
}

// Each entry's tile origin from the key's high word, and the check of its line index.
template <class DU>
HWY_INLINE void tile_origin(DU du, hn::Vec<DU> lo, hn::Vec<DU> hi, size_t nlines,
                            hn::Vec<hn::RebindToFloat<DU>>& ox,
                            hn::Vec<hn::RebindToFloat<DU>>& oy) {
  const hn::RebindToSigned<DU> di;
  const hn::RebindToFloat<DU> df;
  const auto nl = hn::Set(di, int32_t(std::min<size_t>(nlines, 1u << 30)));
  FOLARIA_RASTER_CHECK(hn::AllTrue(di, hn::Gt(nl, hn::BitCast(di, hn::ShiftRight<5>(lo)))),
                       "tile of a line that does not exist");
  const auto low16 = hn::Set(du, 0xffff);
  ox = hn::ConvertTo(df, hn::BitCast(di, hn::ShiftLeft<2>(hn::And(hi, low16))));
  oy = hn::ConvertTo(df, hn::BitCast(di, hn::ShiftLeft<2>(hn::ShiftRight<16>(hi))));
}

// The entries' keys from tb (avail of them left in the list): a whole vector, entries past the
// end repeating the last real one (their results land in the padding).
template <size_t kN>
HWY_INLINE const uint64_t* entry_keys(const Tile* tb, size_t avail, uint64_t (&kb)[kN]) {
  if (avail >= kN) return &tb->key;
  for (size_t j = 0; j < kN; j++) kb[j] = tb[std::min(j, avail - 1)].key;
  return kb;
}

HWY_INLINE const float* line_at(const Line* lines, uint64_t key) {
  static_assert(sizeof(Line) == 4 * sizeof(float));
  return &lines[uint32_t(key) >> 5].p0.x;
}

#if HWY_TARGET == HWY_AVX2

HWY_INLINE hn::Vec256<float> pick_even_pairs(hn::Vec256<float> a, hn::Vec256<float> b) {
  return hn::Vec256<float>{_mm256_shuffle_ps(a.raw, b.raw, 0x88)};
}
HWY_INLINE hn::Vec256<float> pick_odd_pairs(hn::Vec256<float> a, hn::Vec256<float> b) {
  return hn::Vec256<float>{_mm256_shuffle_ps(a.raw, b.raw, 0xdd)};
}

// Entries tb[0 .. cnt - 1] (cnt at most kChunk; avail of them left in the list) into the
// chunk's scratch sc.
HWY_INLINE void prepare_lines(const Tile* tb, size_t avail, size_t cnt, const Line* lines,
                              size_t nlines, float* sc) {
  const hn::Full256<float> df;
  const hn::Full128<float> df4;
  const hn::Full256<uint32_t> du;
  const hn::Full256<uint64_t> du64;
  uint64_t* const okeys = scratch_keys(sc);
  for (size_t i0 = 0; i0 < cnt; i0 += 8) {
    alignas(32) uint64_t kb[8];
    const uint64_t* kp = entry_keys(tb + i0, avail - i0, kb);
    const auto k0 = hn::BitCast(du, hn::LoadU(du64, kp));
    const auto k1 = hn::BitCast(du, hn::LoadU(du64, kp + 4));
    // Each half's low words then its high words, then the low words of both halves together
    // and the high words.
    alignas(32) static constexpr int32_t kHalves[8] = {0, 2, 4, 6, 1, 3, 5, 7};
    const auto ka = hn::TableLookupLanes(k0, hn::SetTableIndices(du, kHalves));
    const auto kc = hn::TableLookupLanes(k1, hn::SetTableIndices(du, kHalves));
    const auto lo = hn::ConcatLowerLower(du, kc, ka), hi = hn::ConcatUpperUpper(du, kc, ka);
    hn::Vec256<float> ox, oy;
    tile_origin(du, lo, hi, nlines, ox, oy);
    // Each entry's line as one 16-byte load, entries j and j + 4 in one vector, then a 4 by 4
    // transpose in each half.
    auto two = [&](int j) FOLARIA_ALWAYS_INLINE {
      return hn::Combine(df, hn::LoadU(df4, line_at(lines, kp[j + 4])),
                         hn::LoadU(df4, line_at(lines, kp[j])));
    };
    const auto r0 = two(0), r1 = two(1), r2 = two(2), r3 = two(3);
    hn::Vec<decltype(df)> p0x, p0y, p1x, p1y;
    line_ends(df, r0, r1, r2, r3, ox, oy, p0x, p0y, p1x, p1y);
    hn::Vec256<int32_t> step;
    line_params(df, p0x, p0y, p1x, p1y, lo, sc, i0, step);
    const auto st = hn::BitCast(du, step);
    const auto k01 = hn::InterleaveLower(du, hi, st), k23 = hn::InterleaveUpper(du, hi, st);
    hn::Store(hn::BitCast(du64, hn::ConcatLowerLower(du, k23, k01)), du64, okeys + i0);
    hn::Store(hn::BitCast(du64, hn::ConcatUpperUpper(du, k23, k01)), du64, okeys + i0 + 4);
  }
}

// The records of entries 0 .. cnt - 1 from the first pass's rows.
HWY_INLINE void prepare_records(float* sc, size_t cnt) {
  const hn::Full256<float> df;
  const hn::Full256<double> dd;
  using V = hn::Vec256<float>;
  alignas(32) static constexpr float kPairRows[8] = {0, 0, 1, 1, 2, 2, 3, 3};
  const V kv = hn::Load(df, kPairRows);
  const V kv1 = hn::Add(kv, hn::Set(df, 1.0f));
  const V mhalf = hn::Set(df, -0.5f);
  float* const orec = scratch_records(sc);
  for (size_t j = 0; j < cnt; j += 2) {
    // Entry j's value in the even lanes, entry j + 1's in the odd ones.
    auto pair = [&](size_t r) FOLARIA_ALWAYS_INLINE {
      double v;
      std::memcpy(&v, scratch_row(sc, r) + j, sizeof v);
      return hn::BitCast(df, hn::Set(dd, v));
    };
    const V sgn = pair(7), inv = pair(8), x0 = pair(9);
    const V ymin = hn::Max(pair(5), kv), ymax = hn::Min(pair(6), kv1);
    V y[5], X[5];
    for (int e = 0; e < 5; e++) {
      // maxps gives its second operand when the first is NaN: a NaN Y takes ymin.
      y[e] = hn::Min(hn::Max(pair(size_t(e)), ymin), ymax);
      X[e] = hn::MulAdd(inv, y[e], x0);
    }
    // The edge ys run the way the slope does, so a column's height |d| is d with the slope's
    // sign taken off, and times s exact: |d| · s is d with the sign bit of slope · s flipped,
    // and the product by it is the one by |d| times s (a zero or a NaN keeps a sign of its own,
    // which no byte sees). c + 1 − (X0 + X1) · 0.5 is one fused step: the halving is exact, or
    // leaves less than c + 1 can hold. The first column adds no cover.
    V cover = hn::Zero(df), area[4];
    for (int c = 0; c < 4; c++) {
      const V hs = hn::Xor(hn::Sub(y[c + 1], y[c]), sgn);
      const V t = hn::MulAdd(hn::Add(X[c], X[c + 1]), mhalf, hn::Set(df, float(c + 1)));
      const V b = hn::Mul(t, hs);
      area[c] = c == 0 ? b : hn::Add(b, cover);
      cover = c == 0 ? hs : hn::Add(hs, cover);
    }
    float* const r0 = orec + kRecord * j;
    float* const r1 = r0 + kRecord;
    hn::Store(pick_even_pairs(area[0], area[1]), df, r0);
    hn::Store(pick_odd_pairs(area[0], area[1]), df, r1);
    hn::Store(pick_even_pairs(area[2], area[3]), df, r0 + 8);
    hn::Store(pick_odd_pairs(area[2], area[3]), df, r1 + 8);
    // The cover's rows k0 k1 | k2 k3 of one entry, each twice.
    hn::Store(pick_even_pairs(cover, cover), df, r0 + 16);
    hn::Store(pick_odd_pairs(cover, cover), df, r1 + 16);
  }
}

// The walk's tile: a0 holds columns 0 and 1, a1 columns 2 and 3, and the carried winding of the
// four pixel rows sits in the lane order of a record's cover.
using WindingVec = hn::Vec256<float>;
struct TileAcc {
  hn::Vec256<float> a0, a1;
};
HWY_INLINE TileAcc acc_of(WindingVec w) { return {w, w}; }
HWY_INLINE WindingVec winding_zero() { return hn::Zero(hn::Full256<float>()); }
HWY_INLINE WindingVec winding_set(float v) { return hn::Set(hn::Full256<float>(), v); }
// The four rows' windings W[0..3] spread to a record's cover lanes.
HWY_INLINE WindingVec winding_load(const float* W) {
  const hn::Full256<float> df;
  alignas(32) static constexpr int32_t kSpreadW[8] = {0, 1, 0, 1, 2, 3, 2, 3};
  return hn::TableLookupLanes(hn::LoadDup128(df, W), hn::SetTableIndices(df, kSpreadW));
}
HWY_INLINE void add_record(TileAcc& acc, WindingVec& wv, const float* r) {
  const hn::Full256<float> df;
  acc.a0 = hn::Add(acc.a0, hn::Load(df, r));
  acc.a1 = hn::Add(acc.a1, hn::Load(df, r + 8));
  wv = hn::Add(wv, hn::Load(df, r + 16));
}

using ThresholdVec = hn::Vec128<uint8_t>;

// Both column pairs of a finished tile at once (lanes as in a record): one pack of the 16
// integers, put into column order, then one 16-byte store.
template <bool kEvenOdd, bool kThreshold>
HWY_INLINE void store_tile(TileAcc acc, ThresholdVec th, uint8_t* out) {
  const hn::Full256<float> df;
  const hn::Full256<int16_t> di16;
  const hn::Full256<uint16_t> du16;
  const hn::Full256<uint32_t> du32;
  const hn::Full128<uint8_t> du8;
  auto a0 = acc.a0, a1 = acc.a1;
  const auto half = hn::Set(df, 0.5f), k255 = hn::Set(df, 255.0f);
  const auto sign = hn::Set(df, -0.0f);
  if (kEvenOdd) {
    const auto two = hn::Set(df, 2.0f);
    a0 = hn::Sub(a0, hn::Mul(two, hn::Floor(hn::Add(hn::Mul(a0, half), half))));
    a1 = hn::Sub(a1, hn::Mul(two, hn::Floor(hn::Add(hn::Mul(a1, half), half))));
  }
  const auto v0 = hn::MulAdd(hn::AndNot(sign, a0), k255, half);
  const auto v1 = hn::MulAdd(hn::AndNot(sign, a1), k255, half);
  // The pack gives, in 32-bit units of two rows each, c0k01 c1k01 c2k01 c3k01 | c0k23 c1k23
  // c2k23 c3k23; the permutation puts each column's two units together. The cap at 255 comes
  // after the signed pack, once for all 16 values: a value of 2^15 or more packs to 32767, and
  // a NaN or one of 2^31 or more converts to -2^31 and packs to -32768, which as unsigned is
  // above 255 too, as min(x, 255) would have it.
  const auto p16 = hn::Min(
      hn::BitCast(du16, hn::ReorderDemote2To(di16, trunc_wrapping(df, v0), trunc_wrapping(df, v1))),
      hn::Set(du16, 255));
  alignas(32) static constexpr int32_t kColumns[8] = {0, 4, 1, 5, 2, 6, 3, 7};
  const auto cols =
      hn::TableLookupLanes(hn::BitCast(du32, p16), hn::SetTableIndices(du32, kColumns));
  const hn::Full128<uint16_t> du16h;
  auto b = narrow_pair_u8(hn::LowerHalf(du16h, hn::BitCast(du16, cols)),
                          hn::UpperHalf(du16h, hn::BitCast(du16, cols)));
  // At least the threshold: the byte is its own maximum with it.
  if (kThreshold) b = hn::VecFromMask(du8, hn::Eq(hn::Max(b, th), b));
  hn::StoreU(b, du8, out);
}

#else  // SSE4

// Entries tb[0 .. cnt - 1] (cnt at most kChunk; avail of them left in the list) into the
// chunk's scratch sc.
HWY_INLINE void prepare_lines(const Tile* tb, size_t avail, size_t cnt, const Line* lines,
                              size_t nlines, float* sc) {
  const hn::Full128<float> df;
  const hn::Full128<uint32_t> du;
  const hn::Full128<uint64_t> du64;
  uint64_t* const okeys = scratch_keys(sc);
  for (size_t i0 = 0; i0 < cnt; i0 += 4) {
    alignas(16) uint64_t kb[4];
    const uint64_t* kp = entry_keys(tb + i0, avail - i0, kb);
    const auto k01 = hn::BitCast(du, hn::LoadU(du64, kp));
    const auto k23 = hn::BitCast(du, hn::LoadU(du64, kp + 2));
    const auto lo = hn::ConcatEven(du, k23, k01), hi = hn::ConcatOdd(du, k23, k01);
    hn::Vec128<float> ox, oy;
    tile_origin(du, lo, hi, nlines, ox, oy);
    // Each entry's line as one 16-byte load, then a 4 by 4 transpose.
    auto line = [&](int j) FOLARIA_ALWAYS_INLINE { return hn::LoadU(df, line_at(lines, kp[j])); };
    const auto r0 = line(0), r1 = line(1), r2 = line(2), r3 = line(3);
    hn::Vec<decltype(df)> p0x, p0y, p1x, p1y;
    line_ends(df, r0, r1, r2, r3, ox, oy, p0x, p0y, p1x, p1y);
    hn::Vec128<int32_t> step;
    line_params(df, p0x, p0y, p1x, p1y, lo, sc, i0, step);
    const auto st = hn::BitCast(du, step);
    hn::Store(hn::BitCast(du64, hn::InterleaveLower(du, hi, st)), du64, okeys + i0);
    hn::Store(hn::BitCast(du64, hn::InterleaveUpper(du, hi, st)), du64, okeys + i0 + 2);
  }
}

// Entry j + kq's record from the first pass's rows.
template <int kq>
HWY_INLINE void entry_record(const float* sc, size_t j, float* orec) {
  const hn::Full128<float> df;
  const hn::Full128<uint32_t> du;
  using V = hn::Vec128<float>;
  // One entry's value in every lane, straight from its row: a shuffle of a memory operand (the
  // 128-bit copy has no broadcast load), so that no row stays in a register across the four
  // entries and no copy is made before the destructive shuffle.
  auto bc = [&](size_t r) FOLARIA_ALWAYS_INLINE {
    return hn::BitCast(df, hn::Broadcast<kq>(hn::Load(
                               du, reinterpret_cast<const uint32_t*>(sc + r * kChunk + j))));
  };
  auto cst = [&](const float* v) FOLARIA_ALWAYS_INLINE { return hn::Load(df, v); };
  const V sgn = bc(7), inv = bc(8), x0 = bc(9);
  const V ymin = hn::Max(bc(5), cst(kRows)), ymax = hn::Min(bc(6), cst(kRows1));
  V y[5], X[5];
#pragma GCC unroll 5
  for (int e = 0; e < 5; e++) {
    // maxps gives its second operand when the first is NaN: a NaN Y takes ymin.
    y[e] = hn::Min(hn::Max(bc(size_t(e)), ymin), ymax);
    X[e] = hn::Add(hn::Mul(inv, y[e]), x0);
  }
  // The edge ys run the way the slope does, so a column's height |d| is d with the slope's sign
  // taken off, and times s exact: |d| · s is d with the sign bit of slope · s flipped, and the
  // product by it is the one by |d| times s (a zero or a NaN keeps a sign of its own, which no
  // byte sees). The first column adds no cover.
  V cover = hn::Zero(df);
  float* const out = orec + kRecord * (j + size_t(kq));
#pragma GCC unroll 4
  for (int c = 0; c < 4; c++) {
    const V hs = hn::Xor(hn::Sub(y[c + 1], y[c]), sgn);
    // c + 1 − (X0 + X1) · 0.5 as (X0 + X1) · −0.5 + (c + 1), the same value, so that the
    // constant is an operand from memory.
    const V t = hn::Add(hn::Mul(hn::Add(X[c], X[c + 1]), cst(kMinusHalf)), cst(kColumnEdge[c + 1]));
    const V b = hn::Mul(t, hs);
    hn::Store(c == 0 ? b : hn::Add(b, cover), df, out + 4 * c);
    cover = c == 0 ? hs : hn::Add(hs, cover);
  }
  hn::Store(cover, df, out + 16);
}

// The records of entries 0 .. cnt - 1 from the first pass's rows.
HWY_INLINE void prepare_records(float* sc, size_t cnt) {
  float* const orec = scratch_records(sc);
  for (size_t j = 0; j < cnt; j += 4) {
    entry_record<0>(sc, j, orec);
    entry_record<1>(sc, j, orec);
    entry_record<2>(sc, j, orec);
    entry_record<3>(sc, j, orec);
  }
}

// The walk's tile: one vector per column, a lane per pixel row, as is the carried winding.
// Named, not an array, so that they stay in registers.
using WindingVec = hn::Vec128<float>;
struct TileAcc {
  hn::Vec128<float> c0, c1, c2, c3;
};
HWY_INLINE TileAcc acc_of(WindingVec w) { return {w, w, w, w}; }
HWY_INLINE WindingVec winding_zero() { return hn::Zero(hn::Full128<float>()); }
HWY_INLINE WindingVec winding_set(float v) { return hn::Set(hn::Full128<float>(), v); }
HWY_INLINE WindingVec winding_load(const float* W) { return hn::LoadU(hn::Full128<float>(), W); }
HWY_INLINE void add_record(TileAcc& acc, WindingVec& wv, const float* r) {
  const hn::Full128<float> df;
  acc.c0 = hn::Add(acc.c0, hn::Load(df, r));
  acc.c1 = hn::Add(acc.c1, hn::Load(df, r + 4));
  acc.c2 = hn::Add(acc.c2, hn::Load(df, r + 8));
  acc.c3 = hn::Add(acc.c3, hn::Load(df, r + 12));
  wv = hn::Add(wv, hn::Load(df, r + 16));
}

using ThresholdVec = hn::Vec128<uint8_t>;

// One column's bytes as 32-bit integers.
template <bool kEvenOdd>
HWY_INLINE hn::Vec128<int32_t> column_ints(hn::Vec128<float> a) {
  const hn::Full128<float> df;
  const auto half = hn::Set(df, 0.5f);
  if (kEvenOdd)
    a = hn::Sub(a, hn::Mul(hn::Set(df, 2.0f), hn::Floor(hn::Add(hn::Mul(a, half), half))));
  return trunc_wrapping(
      df, hn::Add(hn::Mul(hn::AndNot(hn::Set(df, -0.0f), a), hn::Set(df, 255.0f)), half));
}

// A finished tile's four columns: two signed packs and one unsigned into column order, then one
// 16-byte store.
template <bool kEvenOdd, bool kThreshold>
HWY_INLINE void store_tile(TileAcc acc, ThresholdVec th, uint8_t* out) {
  const hn::Full128<int16_t> di16;
  const hn::Full128<uint16_t> du16;
  const hn::Full128<uint8_t> du8;
  // The cap at 255 comes after the signed packs, once for all 16 values: a value of 2^15 or
  // more packs to 32767, and a NaN or one of 2^31 or more converts to -2^31 and packs to
  // -32768, which as unsigned is above 255 too, as min(x, 255) would have it.
  const auto k255w = hn::Set(du16, 255);
  const auto p01 =
      hn::Min(hn::BitCast(du16, hn::ReorderDemote2To(di16, column_ints<kEvenOdd>(acc.c0),
                                                     column_ints<kEvenOdd>(acc.c1))),
              k255w);
  const auto p23 =
      hn::Min(hn::BitCast(du16, hn::ReorderDemote2To(di16, column_ints<kEvenOdd>(acc.c2),
                                                     column_ints<kEvenOdd>(acc.c3))),
              k255w);
  auto b = narrow_pair_u8(p01, p23);
  // At least the threshold: the byte is its own maximum with it.
  if (kThreshold) b = hn::VecFromMask(du8, hn::Eq(hn::Max(b, th), b));
  hn::StoreU(b, du8, out);
}

#endif

HWY_INLINE ThresholdVec threshold_bytes(uint8_t t) { return hn::Set(hn::Full128<uint8_t>(), t); }

#endif  // FOLARIA_CHUNKED_WALK

}  // namespace
}  // namespace HWY_NAMESPACE
}  // namespace folaria::raster
HWY_AFTER_NAMESPACE();

#endif
