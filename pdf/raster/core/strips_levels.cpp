// Strips: the walk over the sorted tiles into strips and alpha masks, and the strips of a
// rectangle.
// Compiled once per SIMD target (levels.cpp gathers the targets' stages into their tables).
// The chunked walks (AVX2, SSE4) drive the leaf kernels of strip_kernels_levels.h; the portable
// copy walks one entry at a time.
// Highway compiles this file once per target: the include order below is part of that.
// clang-format off
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pdf/raster/core/strips_levels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "pdf/raster/core/levels_common.h"
#include "pdf/raster/core/strip_kernels_levels.h"
// clang-format on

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
  // Per chunk entry, from the chunk's scratch (strip_kernels_levels.h): the walk key and the
  // record of its contribution.
  const uint64_t* walk_keys = nullptr;
  const float* records = nullptr;
  float* scratch = nullptr;

  void init_scratch() {
    std::vector<float>& v = tiles.line_params;
    if (v.size() < kScratchFloats) v.resize(kScratchFloats);
    scratch = v.data() + ((32 - reinterpret_cast<uintptr_t>(v.data()) % 32) % 32) / 4;
    walk_keys = scratch_keys(scratch);
    records = scratch_records(scratch);
  }
  // Entries first .. first + cnt - 1 (cnt at most kChunk) into the chunk's scratch.
  void prepare_chunk(size_t first, size_t cnt) {
    const size_t n = tiles.tile_buf.size();
    prepare_lines(tiles.tile_buf.data() + first, n - first, cnt, lines.data(), lines.size(),
                  scratch);
    prepare_records(scratch, cnt);
  }

  // The walk over the prepared contributions.
  template <bool kCulled, bool kEvenOdd, bool kThreshold>
  void walk() {
    const size_t n = tiles.tile_buf.size();
    const uint32_t rows = tiles.rows;
    const ThresholdVec th = threshold_bytes(threshold.value_or(0));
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
    WindingVec Wv = winding_zero();
    int32_t wl = 0;
    if (kCulled) {
      to_members();
      gap = row_start(cur >> 16, cur & 0xffff);
      from_members();
      Wv = winding_load(W);
      wl = w;
    }
    uint64_t P = strip64(cur << 2, alpha_now(), gap);
    TileAcc acc = acc_of(Wv);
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
          store_tile<kEvenOdd, kThreshold>(acc, th, tile_out());
          if ((pos >> 16) == (cur >> 16)) {
            acc = acc_of(Wv);
            if (pos != cur + 1) {
              // A gap: the next strip starts where the winding says.
              put(P);
              P = strip64(pos << 2, alpha_now(), filled(wl) && (pos & 0xffff) != 0);
              Wv = winding_set(float(wl));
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
              Wv = winding_load(W);
              wl = w;
            } else {
              Wv = winding_zero();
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
    store_tile<kEvenOdd, kThreshold>(acc, th, tile_out());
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
