// Strips: the walk over the sorted tiles into strips and alpha masks, and the strips of a
// rectangle.
// Compiled once per SIMD target (levels.cpp gathers the targets' stages into their tables).
// The chunked walks keep raw intrinsics: the AVX2 record layout relies on in-lane two-input
// shuffles that Highway 1.0 lacks, and the SSE4 walk mirrors it.
// Highway compiles this file once per target: the include order below is part of that.
// clang-format off
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pdf/raster/core/strips_levels.cpp"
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

// ---------------------------------------------------------------------------------------------
// Strips

namespace {

struct StripWalker {
  const Tiles& tiles;
  std::vector<Strip>& strips;
  std::vector<uint8_t>& alphas;
  FillRule rule;
  std::optional<uint8_t> threshold;
  const std::vector<Line>& lines;

  StripWalker(const Tiles& t, std::vector<Strip>& s, std::vector<uint8_t>& a, FillRule r,
              std::optional<uint8_t> th, const std::vector<Line>& l)
      : tiles(t), strips(s), alphas(a), rule(r), threshold(th), lines(l) {}

  alignas(32) float acc[4][4];
  alignas(16) float W[4];
  // Coverage bytes not yet appended to `alphas`; alpha indices count them.
  static constexpr size_t kStage = 4096;
  alignas(32) uint8_t stage[kStage];
  size_t staged = 0;

  size_t alpha_len() const { return alphas.size() + staged; }
  HWY_INLINE uint8_t* stage_16() {
    if (staged + 16 > kStage) flush_stage();
    uint8_t* p = stage + staged;
    staged += 16;
    return p;
  }
  void flush_stage() {
    alphas.insert(alphas.end(), stage, stage + staged);
    staged = 0;
    strips.insert(strips.end(), strip_stage, strip_stage + strips_staged);
    strips_staged = 0;
  }
  // Strips not yet appended to `strips`.
  static constexpr size_t kStripStage = 512;
  // Left uninitialised (Strip is trivial): only the staged prefix is ever read.
  Strip strip_stage[kStripStage];
  size_t strips_staged = 0;
  HWY_INLINE void emit(Strip s) {
    if (strips_staged == kStripStage) {
      strips.insert(strips.end(), strip_stage, strip_stage + strips_staged);
      strips_staged = 0;
    }
    strip_stage[strips_staged++] = s;
  }
  int32_t w = 0;
  uint32_t tx = 0, ty = 0;
  Strip P;

  const Tile& tile_at(size_t i) const { return tiles.tile_buf[i]; }
  bool filled(int32_t v) const { return rule == FillRule::NonZero ? v != 0 : (v & 1) != 0; }

  HWY_INLINE void push_strip(uint16_t x, uint16_t y, bool gap) {
    emit(Strip::make(x, y, alpha_len(), gap));
  }
  void push_full_tile() { std::memset(stage_16(), 255, 16); }

  FOLARIA_OUT_OF_LINE_BELOW_AVX2 void culled_row_fill(uint32_t r) {
    if (filled(tiles.windings.coarse[r])) {
      push_strip(0, uint16_t(r * 4), false);
      push_full_tile();
      push_strip(65535, uint16_t(r * 4), true);
    }
  }
  // Returns the gap flag of the row's first strip.
  bool row_start(uint32_t r, uint32_t x) {
    int32_t c = tiles.windings.coarse[r];
    w = c;
    if (x == 0) {
      for (int k = 0; k < 4; k++) W[k] = float(c) + tiles.windings.partial[r * 4 + k];
      return false;
    }
    for (int k = 0; k < 4; k++) W[k] = float(c);
    if (filled(c)) {
      push_strip(0, uint16_t(r * 4), false);
      push_full_tile();
      return true;
    }
    return false;
  }
  void load_acc() {
    for (int c = 0; c < 4; c++)
      for (int k = 0; k < 4; k++) acc[c][k] = W[k];
  }

#if !FOLARIA_CHUNKED_WALK
  void add_line(const Tile& tile) {
    FOLARIA_RASTER_CHECK(tile.line_idx() < lines.size(), "tile of a line that does not exist");
    const Line& ln = lines[tile.line_idx()];
    float oy = 4.0f * float(ty), ox = 4.0f * float(tx);
    float p0y = ln.p0.y - oy, p1y = ln.p1.y - oy;
    float s = p0y > p1y ? 1.0f : -1.0f;
    if (p0y != p1y) {
      float p0x = ln.p0.x - ox, p1x = ln.p1.x - ox;
      float xt, yt, xb, yb;
      if (p0y < p1y) {
        xt = p0x, yt = p0y, xb = p1x, yb = p1y;
      } else {
        xt = p1x, yt = p1y, xb = p0x, yb = p0y;
      }
      float slope = (yb - yt) / (xb - xt);
      float inv = 1.0f / slope;
      float x0 = madd(-inv, yt, xt);
      for (int k = 0; k < 4; k++) {
        float ymin = std::max(yt, float(k)), ymax = std::min(yb, float(k + 1));
        float y[5], X[5];
        for (int e = 0; e < 5; e++) {
          float Y = madd(float(e) - xt, slope, yt);
          float yc = std::isnan(Y) ? ymin : std::max(Y, ymin);
          y[e] = std::min(yc, ymax);
          X[e] = madd(inv, y[e], x0);
        }
        float cover = 0.0f;
        for (int c = 0; c < 4; c++) {
          float h = std::abs(y[c + 1] - y[c]);
          float area = ((float(c + 1) - (X[c] + X[c + 1]) * 0.5f) * h) * s + cover;
          acc[c][k] = acc[c][k] + area;
          cover = h * s + cover;
        }
        W[k] = W[k] + cover;
      }
    }
    if (tile.winding()) w += s > 0.0f ? 1 : -1;
  }

  void finish_tile() {
    uint8_t* out = stage_16();
    for (int c = 0; c < 4; c++) {
      for (int k = 0; k < 4; k++) {
        float a = acc[c][k];
        if (rule == FillRule::EvenOdd) a = a - 2.0f * std::floor(a * 0.5f + 0.5f);
        float v = std::min(madd(std::abs(a), 255.0f, 0.5f), 255.0f);
        uint8_t b = std::isnan(v) ? 255 : uint8_t(v);
        if (threshold) b = b >= *threshold ? 255 : 0;
        out[c * 4 + k] = b;
      }
    }
  }

#else
  // Every entry's contribution to its tile, computed ahead of the walk in two passes over a
  // chunk of entries, so that the chunk's scratch stays in the first-level cache while the
  // walk reads it. The first pass takes a vector of entries at once: the line in its tile (top
  // end, bottom y, sign, inverse slope, x at the top), the y at which it meets each of the
  // five column edges and the entry's winding step. The second gives per entry one record of
  // the areas of its four columns and the cover of its four rows. The steps of each lane and
  // their order are those of add_line. A horizontal line is not skipped but gets X = 0: its
  // height is 0 in every column, so its areas and cover are zeros, and a sum changes at most
  // in the sign of a zero, which no coverage byte sees. A fixed scratch of one chunk, not a
  // set-up of every entry, also keeps a fresh context from faulting in pages for a large path.
  static constexpr size_t kChunk = 128;
#if HWY_TARGET == HWY_AVX2
  // Eight entries per vector in the first pass; in the second two, their pixel rows
  // interleaved (lane 2k + j is row k of entry j). Lane order of a record's areas:
  // [c0k0 c0k1 c1k0 c1k1 | c0k2 c0k3 c1k2 c1k3] for columns c0, c1, first 0 and 1, then 2 and
  // 3; its cover has the same rows: [k0 k1 k0 k1 | k2 k3 k2 k3].
  alignas(32) static constexpr int32_t kSpreadW[8] = {0, 1, 0, 1, 2, 3, 2, 3};
  static constexpr size_t kRecord = 24;  // floats per entry
#else
  // Four entries per vector in the first pass; in the second one, a lane per pixel row. A
  // record holds each column's four rows in turn, then the cover.
  static constexpr size_t kRecord = 20;  // floats per entry
  // Constants loaded from memory rather than kept in registers, which the passes' values
  // need: each lane's pixel row and the row below it, the column edges, and minus a half.
  alignas(16) static constexpr float kRows[4] = {0, 1, 2, 3}, kRows1[4] = {1, 2, 3, 4};
  alignas(16) static constexpr float kColumnEdge[5][4] = {
      {0, 0, 0, 0}, {1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}, {4, 4, 4, 4}};
  alignas(16) static constexpr float kMinusHalf[4] = {-0.5f, -0.5f, -0.5f, -0.5f};
#endif
  // Per chunk entry: the tile's column and row as in the key's upper half (low word) and the
  // winding step (high word).
  const uint64_t* walk_keys = nullptr;
  const float* records = nullptr;
  float* scratch = nullptr;

  void init_scratch() {
    // Ten rows of kChunk floats for the first pass, the walk keys, then the records.
    constexpr size_t kFloats = (10 + 2 + kRecord) * kChunk + 8;
    std::vector<float>& v = tiles.line_params;
    if (v.size() < kFloats) v.resize(kFloats);
    scratch = v.data() + ((32 - reinterpret_cast<uintptr_t>(v.data()) % 32) % 32) / 4;
    walk_keys = reinterpret_cast<const uint64_t*>(scratch + 10 * kChunk);
    records = scratch + 12 * kChunk;
  }

#if HWY_TARGET == HWY_AVX2
  // Entries first .. first + cnt - 1 (cnt at most kChunk) into the chunk's scratch.
  void prepare_chunk(size_t first, size_t cnt) {
    const size_t n = tiles.tile_buf.size();
    // Vector stores may alias any member: the scratch pointer is held in a local.
    float* const sc = scratch;
    auto row = [sc](size_t r) FOLARIA_ALWAYS_INLINE { return sc + r * kChunk; };
    uint64_t* const okeys = reinterpret_cast<uint64_t*>(sc + 10 * kChunk);
    float* const orec = sc + 12 * kChunk;
    static_assert(sizeof(Line) == 4 * sizeof(float));
    const float* lbase = &lines.data()->p0.x;
    const __m256i nlines = _mm256_set1_epi32(int32_t(std::min<size_t>(lines.size(), 1u << 30)));
    const __m256i perm = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const __m256i low16 = _mm256_set1_epi32(0xffff), wbit = _mm256_set1_epi32(16);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 negz = _mm256_set1_ps(-0.0f), half = _mm256_set1_ps(0.5f);
    const Tile* tb = tiles.tile_buf.data() + first;
    for (size_t i0 = 0; i0 < cnt; i0 += 8) {
      // Entries past the end repeat a real one; their results land in the padding.
      alignas(32) uint64_t kb[8];
      const uint64_t* kp = &tb[i0].key;
      if (first + i0 + 8 > n) {
        for (size_t j = 0; j < 8; j++) kb[j] = tb[std::min(i0 + j, n - 1 - first)].key;
        kp = kb;
      }
      const auto* keys = reinterpret_cast<const __m256i*>(kp);
      const __m256i ka = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(keys), perm);
      const __m256i kc = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(keys + 1), perm);
      const __m256i lo = _mm256_permute2x128_si256(ka, kc, 0x20);
      const __m256i hi = _mm256_permute2x128_si256(ka, kc, 0x31);
      const __m256i li = _mm256_srli_epi32(lo, 5);
      FOLARIA_RASTER_CHECK(
          _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(nlines, li))) == 0xff,
          "tile of a line that does not exist");
      const __m256 ox = _mm256_cvtepi32_ps(_mm256_slli_epi32(_mm256_and_si256(hi, low16), 2));
      const __m256 oy = _mm256_cvtepi32_ps(_mm256_slli_epi32(_mm256_srli_epi32(hi, 16), 2));
      // Each entry's line as one 16-byte load, entries j and j + 4 in one register, then a
      // 4 by 4 transpose in each half.
      auto line = [&](int j)
                      FOLARIA_ALWAYS_INLINE { return lbase + 4 * size_t(uint32_t(kp[j]) >> 5); };
      auto two = [&](int j) FOLARIA_ALWAYS_INLINE {
        return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(line(j))),
                                    _mm_loadu_ps(line(j + 4)), 1);
      };
      const __m256 r0 = two(0), r1 = two(1), r2 = two(2), r3 = two(3);
      const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
      const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
      const __m256 p0x = _mm256_sub_ps(_mm256_shuffle_ps(t0, t2, 0x44), ox);
      const __m256 p0y = _mm256_sub_ps(_mm256_shuffle_ps(t0, t2, 0xee), oy);
      const __m256 p1x = _mm256_sub_ps(_mm256_shuffle_ps(t1, t3, 0x44), ox);
      const __m256 p1y = _mm256_sub_ps(_mm256_shuffle_ps(t1, t3, 0xee), oy);
      const __m256 down = _mm256_cmp_ps(p0y, p1y, _CMP_LT_OQ);
      // minps and maxps pick by the same ordered comparison (and their second operand when
      // it fails) as the blends of x would.
      // The x pair is swapped by one masked xor (fewer steps than two blends); the sign is
      // 1 with the sign bit set unless p0y > p1y.
      const __m256 swap = _mm256_andnot_ps(down, _mm256_xor_ps(p0x, p1x));
      const __m256 xt = _mm256_xor_ps(p0x, swap), yt = _mm256_min_ps(p0y, p1y);
      const __m256 xb = _mm256_xor_ps(p1x, swap), yb = _mm256_max_ps(p1y, p0y);
      const __m256 s =
          _mm256_or_ps(_mm256_andnot_ps(_mm256_cmp_ps(p0y, p1y, _CMP_GT_OQ), negz), one);
      const __m256 slope = _mm256_div_ps(_mm256_sub_ps(yb, yt), _mm256_sub_ps(xb, xt));
      // Unordered counts as different: a NaN line is not skipped.
      const __m256 keep = _mm256_cmp_ps(yt, yb, _CMP_NEQ_UQ);
      const __m256 inv = _mm256_and_ps(_mm256_div_ps(one, slope), keep);
      const __m256 x0 = _mm256_and_ps(_mm256_fmadd_ps(_mm256_xor_ps(inv, negz), yt, xt), keep);
      const __m256i flag = _mm256_cmpeq_epi32(_mm256_and_si256(lo, wbit), wbit);
      for (int e = 0; e < 5; e++)
        _mm256_store_ps(row(e) + i0,
                        _mm256_fmadd_ps(_mm256_sub_ps(_mm256_set1_ps(float(e)), xt), slope, yt));
      _mm256_store_ps(row(5) + i0, yt);
      _mm256_store_ps(row(6) + i0, yb);
      _mm256_store_ps(row(7) + i0, _mm256_and_ps(_mm256_xor_ps(slope, s), negz));
      _mm256_store_ps(row(8) + i0, inv);
      _mm256_store_ps(row(9) + i0, x0);
      const __m256i step = _mm256_and_si256(_mm256_cvttps_epi32(s), flag);
      const __m256i k01 = _mm256_unpacklo_epi32(hi, step), k23 = _mm256_unpackhi_epi32(hi, step);
      _mm256_store_si256(reinterpret_cast<__m256i*>(okeys + i0),
                         _mm256_permute2x128_si256(k01, k23, 0x20));
      _mm256_store_si256(reinterpret_cast<__m256i*>(okeys + i0 + 4),
                         _mm256_permute2x128_si256(k01, k23, 0x31));
    }
    const __m256 kv = _mm256_setr_ps(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256 kv1 = _mm256_add_ps(kv, one);
    const __m256 mhalf = _mm256_set1_ps(-0.5f);
    for (size_t j = 0; j < cnt; j += 2) {
      // Entry j's value in the even lanes, entry j + 1's in the odd ones.
      auto pair = [&](size_t r) FOLARIA_ALWAYS_INLINE {
        return _mm256_castpd_ps(_mm256_broadcast_sd(reinterpret_cast<const double*>(row(r) + j)));
      };
      const __m256 sgn = pair(7), inv = pair(8), x0 = pair(9);
      const __m256 ymin = _mm256_max_ps(pair(5), kv), ymax = _mm256_min_ps(pair(6), kv1);
      __m256 y[5], X[5];
      for (int e = 0; e < 5; e++) {
        // maxps gives its second operand when the first is NaN: a NaN Y takes ymin.
        y[e] = _mm256_min_ps(_mm256_max_ps(pair(size_t(e)), ymin), ymax);
        X[e] = _mm256_fmadd_ps(inv, y[e], x0);
      }
      // The edge ys run the way the slope does, so a column's height |d| is d with the
      // slope's sign taken off, and times s exact: |d| · s is d with the sign bit of
      // slope · s flipped, and the product by it is the one by |d| times s (a zero or a NaN
      // keeps a sign of its own, which no byte sees). c + 1 − (X0 + X1) · 0.5 is one fused
      // step: the halving is exact, or leaves less than c + 1 can hold. The first column
      // adds no cover.
      __m256 cover = _mm256_setzero_ps(), area[4];
      for (int c = 0; c < 4; c++) {
        const __m256 hs = _mm256_xor_ps(_mm256_sub_ps(y[c + 1], y[c]), sgn);
        const __m256 t =
            _mm256_fmadd_ps(_mm256_add_ps(X[c], X[c + 1]), mhalf, _mm256_set1_ps(float(c + 1)));
        const __m256 b = _mm256_mul_ps(t, hs);
        area[c] = c == 0 ? b : _mm256_add_ps(b, cover);
        cover = c == 0 ? hs : _mm256_add_ps(hs, cover);
      }
      float* const r0 = orec + kRecord * j;
      float* const r1 = r0 + kRecord;
      _mm256_store_ps(r0, _mm256_shuffle_ps(area[0], area[1], 0x88));
      _mm256_store_ps(r1, _mm256_shuffle_ps(area[0], area[1], 0xdd));
      _mm256_store_ps(r0 + 8, _mm256_shuffle_ps(area[2], area[3], 0x88));
      _mm256_store_ps(r1 + 8, _mm256_shuffle_ps(area[2], area[3], 0xdd));
      // The cover's rows k0 k1 | k2 k3 of one entry, each twice, by an in-lane shuffle.
      _mm256_store_ps(r0 + 16, _mm256_shuffle_ps(cover, cover, 0x88));
      _mm256_store_ps(r1 + 16, _mm256_shuffle_ps(cover, cover, 0xdd));
    }
  }

  // The walk's tile: acc.a0 holds columns 0 and 1, acc.a1 columns 2 and 3, and the carried
  // winding of the four pixel rows sits in the lane order of a record's cover.
  using WVec = __m256;
  struct Acc {
    __m256 a0, a1;
  };
  static HWY_INLINE Acc acc_of(WVec w) { return {w, w}; }
  static HWY_INLINE WVec w_zero() { return _mm256_setzero_ps(); }
  static HWY_INLINE WVec w_set(float v) { return _mm256_set1_ps(v); }
  HWY_INLINE WVec loaded_w() const {
    return _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm_loadu_ps(W)),
                                    _mm256_load_si256(reinterpret_cast<const __m256i*>(kSpreadW)));
  }
  static HWY_INLINE void add_record(Acc& acc, WVec& wv, const float* r) {
    acc.a0 = _mm256_add_ps(acc.a0, _mm256_load_ps(r));
    acc.a1 = _mm256_add_ps(acc.a1, _mm256_load_ps(r + 8));
    wv = _mm256_add_ps(wv, _mm256_load_ps(r + 16));
  }

  // Both column pairs of a finished tile at once (lanes as in a record): one pack of the
  // 16 integers into column order, then one 16-byte store.
  template <bool kEvenOdd, bool kThreshold>
  static HWY_INLINE void store_alphas(Acc acc, __m128i th, uint8_t* out) {
    __m256 a0 = acc.a0, a1 = acc.a1;
    const __m256 half = _mm256_set1_ps(0.5f), k255 = _mm256_set1_ps(255.0f);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    if (kEvenOdd) {
      const __m256 two = _mm256_set1_ps(2.0f);
      a0 = _mm256_sub_ps(
          a0, _mm256_mul_ps(two, _mm256_floor_ps(_mm256_add_ps(_mm256_mul_ps(a0, half), half))));
      a1 = _mm256_sub_ps(
          a1, _mm256_mul_ps(two, _mm256_floor_ps(_mm256_add_ps(_mm256_mul_ps(a1, half), half))));
    }
    const __m256 v0 = _mm256_fmadd_ps(_mm256_andnot_ps(sign, a0), k255, half);
    const __m256 v1 = _mm256_fmadd_ps(_mm256_andnot_ps(sign, a1), k255, half);
    // packs gives, in 32-bit units of two rows each, c0k01 c1k01 c2k01 c3k01 | c0k23 c1k23
    // c2k23 c3k23; the permutation puts each column's two units together. The cap at 255
    // comes after the signed pack, once for all 16 values: a value of 2^15 or more packs
    // to 32767, and a NaN or one of 2^31 or more converts to -2^31 and packs to -32768,
    // which as unsigned is above 255 too, as min(x, 255) would have it.
    const __m256i p16 = _mm256_permutevar8x32_epi32(
        _mm256_min_epu16(_mm256_packs_epi32(_mm256_cvttps_epi32(v0), _mm256_cvttps_epi32(v1)),
                         _mm256_set1_epi16(255)),
        _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    __m128i b = _mm_packus_epi16(_mm256_castsi256_si128(p16), _mm256_extracti128_si256(p16, 1));
    // At least the threshold: the byte is its own maximum with it.
    if (kThreshold) b = _mm_cmpeq_epi8(_mm_max_epu8(b, th), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), b);
  }

#else
  // Entries first .. first + cnt - 1 (cnt at most kChunk) into the chunk's scratch.
  void prepare_chunk(size_t first, size_t cnt) {
    const size_t n = tiles.tile_buf.size();
    // Vector stores may alias any member: the scratch pointer is held in a local.
    float* const sc = scratch;
    auto row = [sc](size_t r) FOLARIA_ALWAYS_INLINE { return sc + r * kChunk; };
    uint64_t* const okeys = reinterpret_cast<uint64_t*>(sc + 10 * kChunk);
    float* const orec = sc + 12 * kChunk;
    static_assert(sizeof(Line) == 4 * sizeof(float));
    const float* lbase = &lines.data()->p0.x;
    const __m128i nlines = _mm_set1_epi32(int32_t(std::min<size_t>(lines.size(), 1u << 30)));
    const __m128i low16 = _mm_set1_epi32(0xffff), wbit = _mm_set1_epi32(16);
    const __m128 one = _mm_set1_ps(1.0f), negz = _mm_set1_ps(-0.0f);
    const Tile* tb = tiles.tile_buf.data() + first;
    for (size_t i0 = 0; i0 < cnt; i0 += 4) {
      // Entries past the end repeat a real one; their results land in the padding.
      alignas(16) uint64_t kb[4];
      const uint64_t* kp = &tb[i0].key;
      if (first + i0 + 4 > n) {
        for (size_t j = 0; j < 4; j++) kb[j] = tb[std::min(i0 + j, n - 1 - first)].key;
        kp = kb;
      }
      const __m128 k01 = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kp)));
      const __m128 k23 =
          _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kp + 2)));
      const __m128i lo = _mm_castps_si128(_mm_shuffle_ps(k01, k23, _MM_SHUFFLE(2, 0, 2, 0)));
      const __m128i hi = _mm_castps_si128(_mm_shuffle_ps(k01, k23, _MM_SHUFFLE(3, 1, 3, 1)));
      FOLARIA_RASTER_CHECK(
          _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(nlines, _mm_srli_epi32(lo, 5)))) == 0xf,
          "tile of a line that does not exist");
      const __m128 ox = _mm_cvtepi32_ps(_mm_slli_epi32(_mm_and_si128(hi, low16), 2));
      const __m128 oy = _mm_cvtepi32_ps(_mm_slli_epi32(_mm_srli_epi32(hi, 16), 2));
      // Each entry's line as one 16-byte load, then a 4 by 4 transpose.
      auto line = [&](int j) FOLARIA_ALWAYS_INLINE {
        return _mm_loadu_ps(lbase + 4 * size_t(uint32_t(kp[j]) >> 5));
      };
      __m128 r0 = line(0), r1 = line(1), r2 = line(2), r3 = line(3);
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      const __m128 p0x = _mm_sub_ps(r0, ox), p0y = _mm_sub_ps(r1, oy);
      const __m128 p1x = _mm_sub_ps(r2, ox), p1y = _mm_sub_ps(r3, oy);
      const __m128 down = _mm_cmplt_ps(p0y, p1y);
      // minps and maxps pick by the same ordered comparison (and their second operand when
      // it fails) as the choice of x does; the x pair is swapped by one masked xor. The sign
      // is 1 with the sign bit set unless p0y > p1y.
      const __m128 swap = _mm_andnot_ps(down, _mm_xor_ps(p0x, p1x));
      const __m128 xt = _mm_xor_ps(p0x, swap), yt = _mm_min_ps(p0y, p1y);
      const __m128 xb = _mm_xor_ps(p1x, swap), yb = _mm_max_ps(p1y, p0y);
      const __m128 s = _mm_or_ps(_mm_andnot_ps(_mm_cmpgt_ps(p0y, p1y), negz), one);
      const __m128 slope = _mm_div_ps(_mm_sub_ps(yb, yt), _mm_sub_ps(xb, xt));
      // Unordered counts as different: a NaN line is not skipped.
      const __m128 keep = _mm_cmpneq_ps(yt, yb);
      const __m128 inv = _mm_and_ps(_mm_div_ps(one, slope), keep);
      const __m128 x0 = _mm_and_ps(_mm_add_ps(_mm_mul_ps(_mm_xor_ps(inv, negz), yt), xt), keep);
      const __m128i flag = _mm_cmpeq_epi32(_mm_and_si128(lo, wbit), wbit);
      // e − xt as −xt + e, the same value, so that e is an operand from memory.
      const __m128 nxt = _mm_xor_ps(xt, negz);
#pragma GCC unroll 5
      for (int e = 0; e < 5; e++)
        _mm_store_ps(
            row(e) + i0,
            _mm_add_ps(_mm_mul_ps(_mm_add_ps(nxt, _mm_load_ps(kColumnEdge[e])), slope), yt));
      _mm_store_ps(row(5) + i0, yt);
      _mm_store_ps(row(6) + i0, yb);
      _mm_store_ps(row(7) + i0, _mm_and_ps(_mm_xor_ps(slope, s), negz));
      _mm_store_ps(row(8) + i0, inv);
      _mm_store_ps(row(9) + i0, x0);
      const __m128i step = _mm_and_si128(_mm_cvttps_epi32(s), flag);
      _mm_store_si128(reinterpret_cast<__m128i*>(okeys + i0), _mm_unpacklo_epi32(hi, step));
      _mm_store_si128(reinterpret_cast<__m128i*>(okeys + i0 + 2), _mm_unpackhi_epi32(hi, step));
    }
    for (size_t j = 0; j < cnt; j += 4) {
      // One entry's value in every lane, straight from its row: a shuffle of a memory operand
      // (the 128-bit copy has no broadcast load), so that no row stays in a register across
      // the four entries and no copy is made before the destructive shuffle.
      auto entry = [&](auto q) FOLARIA_ALWAYS_INLINE {
        constexpr int kq = decltype(q)::value;
        auto bc = [&](size_t r) FOLARIA_ALWAYS_INLINE {
          return _mm_castsi128_ps(_mm_shuffle_epi32(
              _mm_load_si128(reinterpret_cast<const __m128i*>(row(r) + j)), kq * 0x55));
        };
        auto cst = [](const float* v) FOLARIA_ALWAYS_INLINE { return _mm_load_ps(v); };
        const __m128 sgn = bc(7), inv = bc(8), x0 = bc(9);
        const __m128 ymin = _mm_max_ps(bc(5), cst(kRows)), ymax = _mm_min_ps(bc(6), cst(kRows1));
        __m128 y[5], X[5];
#pragma GCC unroll 5
        for (int e = 0; e < 5; e++) {
          // maxps gives its second operand when the first is NaN: a NaN Y takes ymin.
          y[e] = _mm_min_ps(_mm_max_ps(bc(size_t(e)), ymin), ymax);
          X[e] = _mm_add_ps(_mm_mul_ps(inv, y[e]), x0);
        }
        // The edge ys run the way the slope does, so a column's height |d| is d with the
        // slope's sign taken off, and times s exact: |d| · s is d with the sign bit of
        // slope · s flipped, and the product by it is the one by |d| times s (a zero or a
        // NaN keeps a sign of its own, which no byte sees). The first column adds no cover.
        __m128 cover = _mm_setzero_ps();
        float* const out = orec + kRecord * (j + size_t(kq));
#pragma GCC unroll 4
        for (int c = 0; c < 4; c++) {
          const __m128 hs = _mm_xor_ps(_mm_sub_ps(y[c + 1], y[c]), sgn);
          // c + 1 − (X0 + X1) · 0.5 as (X0 + X1) · −0.5 + (c + 1), the same value, so that the
          // constant is an operand from memory.
          const __m128 t = _mm_add_ps(_mm_mul_ps(_mm_add_ps(X[c], X[c + 1]), cst(kMinusHalf)),
                                      cst(kColumnEdge[c + 1]));
          const __m128 b = _mm_mul_ps(t, hs);
          _mm_store_ps(out + 4 * c, c == 0 ? b : _mm_add_ps(b, cover));
          cover = c == 0 ? hs : _mm_add_ps(hs, cover);
        }
        _mm_store_ps(out + 16, cover);
      };
      entry(std::integral_constant<int, 0>{});
      entry(std::integral_constant<int, 1>{});
      entry(std::integral_constant<int, 2>{});
      entry(std::integral_constant<int, 3>{});
    }
  }

  // The walk's tile: one vector per column, a lane per pixel row, as is the carried winding.
  // Named, not an array, so that they stay in registers.
  using WVec = __m128;
  struct Acc {
    __m128 c0, c1, c2, c3;
  };
  static HWY_INLINE Acc acc_of(WVec w) { return {w, w, w, w}; }
  static HWY_INLINE WVec w_zero() { return _mm_setzero_ps(); }
  static HWY_INLINE WVec w_set(float v) { return _mm_set1_ps(v); }
  HWY_INLINE WVec loaded_w() const { return _mm_loadu_ps(W); }
  static HWY_INLINE void add_record(Acc& acc, WVec& wv, const float* r) {
    acc.c0 = _mm_add_ps(acc.c0, _mm_load_ps(r));
    acc.c1 = _mm_add_ps(acc.c1, _mm_load_ps(r + 4));
    acc.c2 = _mm_add_ps(acc.c2, _mm_load_ps(r + 8));
    acc.c3 = _mm_add_ps(acc.c3, _mm_load_ps(r + 12));
    wv = _mm_add_ps(wv, _mm_load_ps(r + 16));
  }

  // One column's bytes as 32-bit integers.
  template <bool kEvenOdd>
  static HWY_INLINE __m128i column_ints(__m128 a) {
    const __m128 half = _mm_set1_ps(0.5f);
    if (kEvenOdd)
      a = _mm_sub_ps(
          a, _mm_mul_ps(_mm_set1_ps(2.0f), _mm_floor_ps(_mm_add_ps(_mm_mul_ps(a, half), half))));
    return _mm_cvttps_epi32(
        _mm_add_ps(_mm_mul_ps(_mm_andnot_ps(_mm_set1_ps(-0.0f), a), _mm_set1_ps(255.0f)), half));
  }

  // A finished tile's four columns: two signed packs and one unsigned into column order,
  // then one 16-byte store.
  template <bool kEvenOdd, bool kThreshold>
  static HWY_INLINE void store_alphas(Acc acc, __m128i th, uint8_t* out) {
    // The cap at 255 comes after the signed packs, once for all 16 values: a value of 2^15
    // or more packs to 32767, and a NaN or one of 2^31 or more converts to -2^31 and packs
    // to -32768, which as unsigned is above 255 too, as min(x, 255) would have it.
    const __m128i k255w = _mm_set1_epi16(255);
    const __m128i p01 = _mm_min_epu16(
        _mm_packs_epi32(column_ints<kEvenOdd>(acc.c0), column_ints<kEvenOdd>(acc.c1)), k255w);
    const __m128i p23 = _mm_min_epu16(
        _mm_packs_epi32(column_ints<kEvenOdd>(acc.c2), column_ints<kEvenOdd>(acc.c3)), k255w);
    __m128i b = _mm_packus_epi16(p01, p23);
    // At least the threshold: the byte is its own maximum with it.
    if (kThreshold) b = _mm_cmpeq_epi8(_mm_max_epu8(b, th), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), b);
  }
#endif

  // The walk over the prepared contributions.
  template <bool kCulled, bool kEvenOdd, bool kThreshold>
  void walk() {
    const size_t n = tiles.tile_buf.size();
    const uint32_t rows = tiles.rows;
    const __m128i th = _mm_set1_epi8(char(threshold.value_or(0)));
    if (kCulled) {
      const uint32_t first_row = n ? tiles.tile_buf[0].y() : rows;
      for (uint32_t r = 0; r < first_row && r < rows; r++)
        if (tiles.windings.is_active(r)) culled_row_fill(r);
    }
    if (n == 0) return;
    init_scratch();
    flush_stage();
    // The walk's state lives in locals, so that it stays in registers; the culled-row helpers
    // work on the members, which are brought up to date around their calls.
    size_t abase = alphas.size(), na = 0, ns = 0;
    // Room in both stages is made for a whole chunk at once: each entry ends at most one
    // tile and puts at most two strips, and the end of the walk one tile and two strips.
    static_assert(kStage >= 16 * (kChunk + 1) && kStripStage >= 2 * (kChunk + 1));
    auto make_room = [&](size_t entries) FOLARIA_ALWAYS_INLINE {
      if (na + 16 * (entries + 1) > kStage) {
        alphas.insert(alphas.end(), stage, stage + na);
        abase = alphas.size();
        na = 0;
      }
      if (ns + 2 * (entries + 1) > kStripStage) {
        strips.insert(strips.end(), strip_stage, strip_stage + ns);
        ns = 0;
      }
    };
    auto tile_out = [&]() FOLARIA_ALWAYS_INLINE {
      uint8_t* p = stage + na;
      na += 16;
      return p;
    };
    auto put = [&](uint64_t v) FOLARIA_ALWAYS_INLINE { std::memcpy(strip_stage + ns++, &v, 8); };
    auto alpha_now = [&]() FOLARIA_ALWAYS_INLINE {
      const size_t a = abase + na;
      FOLARIA_RASTER_CHECK(a < (size_t(1) << 31), "alpha index beyond 31 bits");
      return uint64_t(a) << 32;
    };
    auto strip64 = [](uint32_t xy, uint64_t alpha, bool gap)
                       FOLARIA_ALWAYS_INLINE { return uint64_t(xy) | alpha | uint64_t(gap) << 63; };
    auto filled = [](int32_t v) FOLARIA_ALWAYS_INLINE { return kEvenOdd ? (v & 1) != 0 : v != 0; };
    // Around a culled-row helper: hand it the staged counts and take back what it added.
    auto to_members = [&]() FOLARIA_ALWAYS_INLINE {
      staged = na;
      strips_staged = ns;
    };
    auto from_members = [&]() FOLARIA_ALWAYS_INLINE {
      abase = alphas.size();
      na = staged;
      ns = strips_staged;
    };
    // The column and row of the current tile as they sit in the key's upper half; x × 4 and
    // y × 4 of a strip are the same bits shifted left by 2 (x is below 2^14). The first entry
    // finds its tile current.
    uint32_t cur = uint32_t(tiles.tile_buf[0].key >> 32);
    bool gap = false;
    WVec Wv = w_zero();
    int32_t wl = 0;
    if (kCulled) {
      to_members();
      gap = row_start(cur >> 16, cur & 0xffff);
      from_members();
      Wv = loaded_w();
      wl = w;
    }
    uint64_t P = strip64(cur << 2, alpha_now(), gap);
    Acc acc = acc_of(Wv);
    for (size_t first = 0; first < n; first += kChunk) {
      const size_t cnt = std::min(kChunk, n - first);
      prepare_chunk(first, cnt);
      const uint64_t* const wk = walk_keys;
      const float* const rec = records;
      make_room(cnt);
      for (size_t q = 0; q < cnt; q++) {
        const uint64_t k = wk[q];
        const uint32_t pos = uint32_t(k);
        const float* const r = rec + kRecord * q;
        if (pos != cur) {
          store_alphas<kEvenOdd, kThreshold>(acc, th, tile_out());
          if ((pos >> 16) == (cur >> 16)) {
            acc = acc_of(Wv);
            if (pos != cur + 1) {
              // A gap: the next strip starts where the winding says.
              put(P);
              P = strip64(pos << 2, alpha_now(), filled(wl) && (pos & 0xffff) != 0);
              Wv = w_set(float(wl));
            }
          } else {
            put(P);
            if (wl != 0) put(strip64((cur & 0xffff0000u) << 2 | 0xffff, alpha_now(), filled(wl)));
            bool g = false;
            if (kCulled) {
              to_members();
              for (uint32_t y = (cur >> 16) + 1; y < (pos >> 16); y++)
                if (tiles.windings.is_active(y)) culled_row_fill(y);
              g = row_start(pos >> 16, pos & 0xffff);
              from_members();
              make_room(cnt - q);
              Wv = loaded_w();
              wl = w;
            } else {
              Wv = w_zero();
              wl = 0;
            }
            acc = acc_of(Wv);
            P = strip64(pos << 2, alpha_now(), g);
          }
          cur = pos;
        }
        add_record(acc, Wv, r);
        wl += int32_t(k >> 32);
      }
    }
    store_alphas<kEvenOdd, kThreshold>(acc, th, tile_out());
    put(P);
    put(strip64((cur & 0xffff0000u) << 2 | 0xffff, alpha_now(), filled(wl)));
    to_members();
    if (kCulled) {
      for (uint32_t y = (cur >> 16) + 1; y < rows; y++)
        if (tiles.windings.is_active(y)) culled_row_fill(y);
    }
  }

  template <bool kCulled>
  void walk_rule() {
    const bool eo = rule == FillRule::EvenOdd;
    if (threshold) {
      eo ? walk<kCulled, true, true>() : walk<kCulled, false, true>();
    } else {
      eo ? walk<kCulled, true, false>() : walk<kCulled, false, false>();
    }
  }
  void run_v() {
    if (tiles.tile_buf.empty() && !tiles.windings.culled) return;
    FOLARIA_RASTER_CHECK(tiles.sorted, "tiles read before sorting");
    tiles.windings.culled ? walk_rule<true>() : walk_rule<false>();
  }
#endif
#if !FOLARIA_CHUNKED_WALK

  void run() {
    const bool culled = tiles.windings.culled;
    const size_t n = tiles.tile_buf.size();
    if (!culled && n == 0) return;
    FOLARIA_RASTER_CHECK(tiles.sorted, "tiles read before sorting");
    const uint32_t rows = tiles.rows;
    uint32_t first_row = n ? tile_at(0).y() : rows;
    if (culled) {
      for (uint32_t r = 0; r < first_row && r < rows; r++)
        if (tiles.windings.is_active(r)) culled_row_fill(r);
    }
    if (n == 0) return;
    const Tile& t0 = tile_at(0);
    tx = t0.x();
    ty = t0.y();
    bool gap = false;
    if (culled) {
      gap = row_start(ty, tx);
    } else {
      for (float& v : W) v = 0;
      w = 0;
    }
    P = Strip::make(uint16_t(tx * 4), uint16_t(ty * 4), alpha_len(), gap);
    load_acc();
    for (size_t i = 0; i <= n; i++) {
      if (i < n) {
        const Tile& t = tile_at(i);
        if (t.x() == tx && t.y() == ty) {
          add_line(t);
          continue;
        }
      }
      finish_tile();
      if (i < n) {
        const Tile& t = tile_at(i);
        if (t.y() == ty && t.x() == tx + 1) {
          load_acc();
          tx = t.x();
          add_line(t);
          continue;
        }
        if (t.y() == ty) {
          emit(P);
          P = Strip::make(uint16_t(t.x() * 4), uint16_t(t.y() * 4), alpha_len(),
                          filled(w) && t.x() != 0);
          load_acc();
          for (float& v : W) v = float(w);
          tx = t.x();
          add_line(t);
          continue;
        }
      }
      emit(P);
      if (w != 0 || i == n) push_strip(65535, uint16_t(ty * 4), filled(w));
      if (i == n) break;
      const Tile& t = tile_at(i);
      bool g = false;
      if (culled) {
        for (uint32_t r = ty + 1; r < t.y(); r++)
          if (tiles.windings.is_active(r)) culled_row_fill(r);
        g = row_start(t.y(), t.x());
      } else {
        for (float& v : W) v = 0;
        w = 0;
      }
      tx = t.x();
      ty = t.y();
      P = Strip::make(uint16_t(tx * 4), uint16_t(ty * 4), alpha_len(), g);
      load_acc();
      add_line(t);
    }
    if (culled) {
      for (uint32_t r = ty + 1; r < rows; r++)
        if (tiles.windings.is_active(r)) culled_row_fill(r);
    }
  }
#endif
};

}  // namespace

void tiles_to_strips(const Tiles& tiles, std::vector<Strip>& strips, std::vector<uint8_t>& alphas,
                     FillRule rule, std::optional<uint8_t> threshold,
                     const std::vector<Line>& lines) {
  StripWalker wk(tiles, strips, alphas, rule, threshold, lines);
#if FOLARIA_CHUNKED_WALK
  wk.run_v();
#else
  wk.run();
#endif
  wk.flush_stage();
}

// ---------------------------------------------------------------------------------------------
// Rectangle strips

void rect_to_strips(double x0, double y0, double x1, double y1, std::vector<Strip>& strips,
                    std::vector<uint8_t>& alphas) {
  RectCoverage rc;
  if (!rc.init(x0, y0, x1, y1)) return;
  // At most two strips per row and the row end, written in place; likewise the coverage: two
  // blocks per full row, and at most two rows (those holding y0 and y1) are partial.
  const size_t first = strips.size();
  const size_t nrows = rc.row1 - rc.row0;
  strips.resize(first + 2 * nrows + 1);
  Strip* sp = strips.data() + first;
  const size_t ntiles = rc.groups();
  const size_t npartial =
      size_t(rc.partial(rc.row0)) + size_t(nrows > 1 && rc.partial(rc.row1 - 1));
  const size_t abase = alphas.size();
  alphas.resize(abase + nrows * 32 + npartial * ntiles * 16);
  uint8_t* const a0 = alphas.data();
  uint8_t* ap = a0 + abase;
  for (uint32_t row = rc.row0; row < rc.row1; row++) {
    *sp++ = Strip::make(uint16_t(rc.xs), uint16_t(4 * row), size_t(ap - a0), false);
    if (rc.partial(row)) {
      FOLARIA_RASTER_CHECK(row == rc.row0 || row + 1 == rc.row1, "partial row inside a rectangle");
      rc.partial_row(row, ap);
      ap += ntiles * 16;
    } else {
      std::memcpy(ap, rc.left, 16);
      ap += 16;
      if (rc.xr > rc.xs) {
        *sp++ = Strip::make(uint16_t(rc.xr), uint16_t(4 * row), size_t(ap - a0), true);
        std::memcpy(ap, rc.right, 16);
        ap += 16;
      }
    }
  }
  *sp++ = Strip::make(65535, uint16_t(4 * rc.row1 - 4), size_t(ap - a0), false);
  alphas.resize(size_t(ap - a0));
  strips.resize(size_t(sp - strips.data()));
}

}  // namespace HWY_NAMESPACE
}  // namespace folaria::raster
HWY_AFTER_NAMESPACE();
