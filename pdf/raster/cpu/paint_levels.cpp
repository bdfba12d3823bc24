// The per-level copies of the gradient and image paints: positions, colour tables and the
// image samplers. Compiled once per SIMD target; `madd` and `MulAdd` are fused only on AVX2.
//
// The span kernels run across the lanes of a vector (8 pixels, two columns, at AVX2). Every
// lane does exactly the arithmetic of the per-pixel functions below, which stay as the
// reference that the probes expose; comparisons and selects spell out the scalar min/max
// forms so that NaN and signed zeros take the same branch in both.
// Highway compiles this file once per target: the include order below is part of that.
// clang-format off
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pdf/raster/cpu/paint_levels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "pdf/raster/core/lane_gaps_levels.h"
#include "pdf/raster/core/paint.h"
#include "pdf/raster/cpu/paint_lanes_levels.h"
#include "pdf/raster/cpu/paint_levels.h"
// clang-format on

HWY_BEFORE_NAMESPACE();
namespace folaria::raster {
namespace HWY_NAMESPACE {
namespace {

#if HWY_TARGET == HWY_AVX2
inline float madd(float a, float b, float c) { return __builtin_fmaf(a, b, c); }
#else
inline float madd(float a, float b, float c) { return a * b + c; }
#endif

constexpr float kZero12 = 1.0f / 4096.0f;

// Floor and truncation; the portable copy calls the C library, which is quicker than
// Highway's bitwise emulation and gives the same values.
HWY_INLINE VF floor_v(VF v) {
#if HWY_TARGET == HWY_SCALAR
  return hn::Set(DF(), std::floor(hn::GetLane(v)));
#else
  return hn::Floor(v);
#endif
}
HWY_INLINE VF trunc_v(VF v) {
#if HWY_TARGET == HWY_SCALAR
  return hn::Set(DF(), std::trunc(hn::GetLane(v)));
#else
  return hn::Trunc(v);
#endif
}

// a < b ? a : b and the like, as std::min / std::max pick them.
HWY_INLINE VF min_std(VF a, VF b) { return hn::IfThenElse(hn::Lt(b, a), b, a); }
HWY_INLINE VF max_std(VF a, VF b) { return hn::IfThenElse(hn::Lt(a, b), b, a); }

// Truncation toward zero of lanes already inside the int32 range.
HWY_INLINE VI trunc_in_range(VF v) { return trunc_in_range(DF(), v); }

// Truncation of max(v, 0) limited to hi (a small whole number); NaN gives 0, since Highway's
// Max and Min return their second operand when the lanes are unordered.
HWY_INLINE VI trunc_clamped(VF v, VF hi) {
  const DF df;
  return trunc_in_range(hn::Min(hn::Max(v, hn::Zero(df)), hi));
}

// ---------------------------------------------------------------------------------------------
// Gradients

inline float spread(float t, SpreadMode m) {
  switch (m) {
    case SpreadMode::Pad:
      if (std::isnan(t)) return 0.0f;
      return std::min(std::max(t, 0.0f), 1.0f);
    case SpreadMode::Repeat:
      t = t - std::floor(t);
      return t - std::trunc(t);
    default: {
      float u = t - 1.0f;
      u = u - 2.0f * std::floor(u * 0.5f);
      t = std::abs(u - 1.0f);
      if (std::isnan(t)) return 0.0f;
      return std::min(std::max(t, 0.0f), 1.0f);
    }
  }
}

template <SpreadMode M>
HWY_INLINE VF spread_v(VF t) {
  const DF df;
  const VF zero = hn::Zero(df), one = hn::Set(df, 1.0f);
  if constexpr (M == SpreadMode::Repeat) {
    t = hn::Sub(t, floor_v(t));
    return hn::Sub(t, trunc_v(t));
  } else {
    if constexpr (M == SpreadMode::Reflect) {
      VF u = hn::Sub(t, one);
      u = hn::Sub(u, hn::Mul(hn::Set(df, 2.0f), floor_v(hn::Mul(u, hn::Set(df, 0.5f)))));
      t = hn::Abs(hn::Sub(u, one));
    }
    const VF c = min_std(max_std(t, zero), one);
    return hn::IfThenZeroElse(hn::IsNaN(t), c);
  }
}

inline uint32_t trunc_u32(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967040.0f) return 0xffffffffu;
  return uint32_t(v);
}

size_t table_size(const std::vector<ColorSegment>& segs) {
  uint64_t need = 1;
  float prev = 0.0f;
  for (const ColorSegment& s : segs) {
    float w = s.end - prev;
    prev = s.end;
    float e = std::ceil(1.0f / w);
    uint64_t ei;
    if (std::isnan(e) || e < 0)
      ei = 0;
    else if (e >= 1.8e19f)
      ei = ~uint64_t(0);
    else
      ei = uint64_t(e);
    uint64_t n = 1;
    if (ei >= 2) {
      ei = std::min<uint64_t>(ei, 4096);
      n = 1;
      while (n < ei) n <<= 1;
    }
    need = std::max(need, n);
  }
  uint64_t base = segs.size() == 1 ? 256 : segs.size() == 2 ? 512 : 1024;
  return size_t(std::max(base, need));
}

// Entries are made in groups of four from each segment's first entry, two groups per pass of 8
// lanes. A pass may run up to 7 entries past the segment; the later segments overwrite those,
// and past the table's end they land in the caller's 8 entries of slack.
template <typename Store>
void build_table(const std::vector<ColorSegment>& segs, size_t n, Store store) {
  const DF df;
  const size_t N = hn::Lanes(df);
  const float fn = float(n);
  const VF inv = hn::Set(df, 1.0f / float(n - 1));
  const VF one = hn::Set(df, 1.0f), four = hn::Set(df, 4.0f);
  float prev = 0.0f;
  for (const ColorSegment& s : segs) {
    size_t a = size_t(trunc_u32(prev * fn));
    size_t b = std::min(size_t(trunc_u32(s.end * fn)), n);
    prev = s.end;
    VF slope[4], base[4];
    for (int ch = 0; ch < 4; ch++) {
      slope[ch] = hn::Set(df, s.slope[ch]);
      base[ch] = hn::Set(df, s.base[ch]);
    }
    for (size_t j = a; j < b; j += kPair) {
      for (size_t off = 0; off < kPair; off += N) {
        // Group start j or j + 4 (exact in f32), then t = k × inv + start × inv.
        const VF start = hn::MulAdd(hn::Load(df, kPairCol + off), four, hn::Set(df, float(j)));
        const VF t = hn::MulAdd(hn::Load(df, kPairRow + off), inv, hn::Mul(start, inv));
        VF c[4];
        for (int ch = 0; ch < 4; ch++) c[ch] = hn::MulAdd(slope[ch], t, base[ch]);
        if (s.straight)
          for (int ch = 0; ch < 3; ch++) c[ch] = hn::Mul(c[ch], c[3]);
        // min(min(c, 1), alpha) for every channel, alpha included.
        c[3] = hn::Min(c[3], one);
        for (int ch = 0; ch < 3; ch++) c[ch] = hn::Min(c[ch], c[3]);
        store(j + off, c);
      }
    }
  }
}

void ensure_table8(const GradientRecord& g) {
  if (!g.table8.entries.empty()) return;
  const DU du;
  const size_t n = table_size(g.segments);
  g.table8.entries.resize(n + kPair);
  uint32_t* e = g.table8.entries.data();
  // Entries are at most 1, so c × 255 + 0.5 stays below 256 and needs no upper clamp.
  const DF df;
  const VF k255 = hn::Set(df, 255.0f), half = hn::Set(df, 0.5f), zero = hn::Zero(df);
  auto byte = [&](VF c) HWY_ATTR {
    return hn::BitCast(du, trunc_in_range(hn::Max(hn::MulAdd(c, k255, half), zero)));
  };
  build_table(g.segments, n, [&](size_t i, const VF* c) HWY_ATTR {
    hn::StoreU(pack_bytes(byte(c[0]), byte(c[1]), byte(c[2]), byte(c[3])), du, e + i);
  });
  g.table8.entries.resize(n);
  g.table8.index_scale = float(n - 1);
}

inline float t_of(const GradientShape& shape, float x, float y) {
  switch (shape.index()) {
    case 0:
      return x;
    case 1: {
      const ShapeSweep& s = std::get<ShapeSweep>(shape);
      float ax = std::abs(x), ay = std::abs(y);
      float a = std::min(ax, ay) / std::max(ax, ay);
      float sq = a * a;
      float p = madd(-0.0070547382f, sq, 0.024761019f);
      p = madd(sq, p, -0.05185397f);
      p = madd(sq, p, 0.15912117f);
      float r = a * p;
      if (ax < ay) r = 0.25f - r;
      if (x < 0) r = 0.5f - r;
      if (y < 0) r = 1.0f - r;
      float angle = std::isnan(r) ? 0.0f : 6.2831855f * r;
      return (angle - s.angle_from) * s.inv_span;
    }
    case 2: {
      const ShapeConcentric& s = std::get<ShapeConcentric>(shape);
      return madd(std::sqrt(madd(x, x, y * y)), s.t_scale, s.t_offset);
    }
    case 3: {
      const ShapeBand& s = std::get<ShapeBand>(shape);
      float q = madd(-y, y, s.r0_squared);
      return q < 0.0f ? NAN : x + std::sqrt(q);
    }
    default: {
      const ShapeFocal& f = std::get<ShapeFocal>(shape);
      float t;
      if (std::abs(1.0f - f.r1) <= kZero12) {
        t = x + (y * y) / x;
        if (t <= 0.0f) t = NAN;
      } else if (f.r1 > 1.0f) {
        t = madd(-x, f.inv_r1, std::sqrt(madd(x, x, y * y)));
      } else {
        float s = std::sqrt(madd(x, x, -(y * y)));
        if (f.swapped || f.focus_x > 1.0f) s = -s;
        t = madd(-x, f.inv_r1, s);
        if (t <= 0.0f) t = NAN;
      }
      if (f.focus_x > 1.0f) t = -t;
      if (std::abs(f.focus_x) > kZero12) t = t + f.shift;
      if (f.swapped) t = 1.0f - t;
      return t;
    }
  }
}

// Position kernels per shape, lane-wise copies of `t_of`.
struct TLinear {
  HWY_INLINE VF operator()(VF x, VF) const { return x; }
};

struct TSweep {
  float angle_from, inv_span;
  HWY_INLINE VF operator()(VF x, VF y) const {
    const DF df;
    const VF zero = hn::Zero(df);
    const VF ax = hn::Abs(x), ay = hn::Abs(y);
    const VF a = hn::Div(min_std(ax, ay), max_std(ax, ay));
    const VF sq = hn::Mul(a, a);
    VF p = hn::MulAdd(hn::Set(df, -0.0070547382f), sq, hn::Set(df, 0.024761019f));
    p = hn::MulAdd(sq, p, hn::Set(df, -0.05185397f));
    p = hn::MulAdd(sq, p, hn::Set(df, 0.15912117f));
    VF r = hn::Mul(a, p);
    r = hn::IfThenElse(hn::Lt(ax, ay), hn::Sub(hn::Set(df, 0.25f), r), r);
    r = hn::IfThenElse(hn::Lt(x, zero), hn::Sub(hn::Set(df, 0.5f), r), r);
    r = hn::IfThenElse(hn::Lt(y, zero), hn::Sub(hn::Set(df, 1.0f), r), r);
    const VF angle = hn::IfThenZeroElse(hn::IsNaN(r), hn::Mul(hn::Set(df, 6.2831855f), r));
    return hn::Mul(hn::Sub(angle, hn::Set(df, angle_from)), hn::Set(df, inv_span));
  }
};

struct TConcentric {
  float t_offset, t_scale;
  HWY_INLINE VF operator()(VF x, VF y) const {
    const DF df;
    return hn::MulAdd(hn::Sqrt(hn::MulAdd(x, x, hn::Mul(y, y))), hn::Set(df, t_scale),
                      hn::Set(df, t_offset));
  }
};

struct TBand {
  float r0_squared;
  HWY_INLINE VF operator()(VF x, VF y) const {
    const DF df;
    const VF q = hn::MulAdd(hn::Neg(y), y, hn::Set(df, r0_squared));
    return hn::IfThenElse(hn::Lt(q, hn::Zero(df)), hn::Set(df, NAN), hn::Add(x, hn::Sqrt(q)));
  }
};

// Kind: 0 focus on the end circle, 1 well behaved, 2 the rest.
template <int Kind>
struct TFocal {
  ShapeFocal f;
  HWY_INLINE VF operator()(VF x, VF y) const {
    const DF df;
    const VF zero = hn::Zero(df), nan = hn::Set(df, NAN);
    VF t;
    if constexpr (Kind == 0) {
      t = hn::Add(x, hn::Div(hn::Mul(y, y), x));
      t = hn::IfThenElse(hn::Le(t, zero), nan, t);
    } else if constexpr (Kind == 1) {
      t = hn::MulAdd(hn::Neg(x), hn::Set(df, f.inv_r1), hn::Sqrt(hn::MulAdd(x, x, hn::Mul(y, y))));
    } else {
      VF s = hn::Sqrt(hn::MulAdd(x, x, hn::Neg(hn::Mul(y, y))));
      if (f.swapped || f.focus_x > 1.0f) s = hn::Neg(s);
      t = hn::MulAdd(hn::Neg(x), hn::Set(df, f.inv_r1), s);
      t = hn::IfThenElse(hn::Le(t, zero), nan, t);
    }
    if (f.focus_x > 1.0f) t = hn::Neg(t);
    if (std::abs(f.focus_x) > kZero12) t = hn::Add(t, hn::Set(df, f.shift));
    if (f.swapped) t = hn::Sub(hn::Set(df, 1.0f), t);
    return t;
  }
};

template <class T>
void positions_with(const GradientRecord& g, double px, double py, float* pos, size_t npix,
                    const T& t_of_xy) {
  walk_column_pairs(g.to_gradient.apply({px, py}), g.step_x, g.step_y, pos, npix / 4, t_of_xy);
}

// The scalar fill of one pixel: the reference of the vector fill. Records that may be
// undefined share the byte table: its entries are the bytes the float entries would convert to,
// and the index rule is the same, so only the undefined (NaN) pixels need their own rule.
uint32_t gradient_pixel_of(const GradientRecord& g, float pos) {
  if (g.may_be_undefined && std::isnan(pos)) return 0;
  const auto& tab = g.table8;
  uint32_t idx = trunc_u32(spread(pos, g.spread) * tab.index_scale);
  FOLARIA_RASTER_CHECK(idx < tab.entries.size(), "gradient index beyond its table");
  return tab.entries[idx];
}

// `Undefined`: NaN positions give transparent pixels.
template <SpreadMode M, bool Undefined>
void fill8_with(const GradientRecord& g, const float* pos, uint8_t* out, size_t npix) {
  const DF df;
  const DU du;
  const size_t N = hn::Lanes(df);
  const auto& tab = g.table8;
  const VF scale = hn::Set(df, tab.index_scale);
  uint32_t* o = reinterpret_cast<uint32_t*>(out);
  size_t i = 0;
  for (; i + N <= npix; i += N) {
    const VF raw = hn::LoadU(df, pos + i);
    const VF t = spread_v<M>(raw);
    // t ≤ 1, so the clamp to the last entry only keeps a broken table from being overrun.
    const VI idx = trunc_clamped(hn::Mul(t, scale), scale);
    VU px = hn::GatherIndex(du, tab.entries.data(), idx);
    if constexpr (Undefined) px = hn::IfThenZeroElse(hn::RebindMask(du, hn::IsNaN(raw)), px);
    hn::StoreU(px, du, o + i);
  }
  for (; i < npix; i++) o[i] = gradient_pixel_of(g, pos[i]);
}

// ---------------------------------------------------------------------------------------------
// Images

// Bound on the mirrored-half step of Reflect before it is applied to the bit pattern; only
// coordinates far beyond float precision reach it, and their index is clamped anyway.
constexpr float kMaxReflectStep = 1048576.0f;

inline float extend(float t, uint32_t n, float inv, SpreadMode m) {
  const float fn = float(n);
  const float mx = fn - 1.0f;
  auto minm = [&](float v) { return v < mx ? v : mx; };
  switch (m) {
    case SpreadMode::Pad: {
      float v = minm(t);
      return v > 0.0f ? v : 0.0f;
    }
    case SpreadMode::Repeat:
      return minm(madd(-std::floor(t * inv), fn, t));
    default: {
      float t1 = t - fn * (2.0f * std::floor((t * inv) * 0.5f));
      float k = std::floor(t1 * inv);
      float t2 = t1 - (t1 - fn) * (2.0f * k);
      if (k != 0.0f && std::isfinite(k)) {
        uint32_t bits;
        std::memcpy(&bits, &t2, 4);
        bits -= uint32_t(int32_t(std::min(std::max(k, -kMaxReflectStep), kMaxReflectStep)));
        std::memcpy(&t2, &bits, 4);
      }
      return minm(t2);
    }
  }
}

// Every index is kept inside the image, whatever rounding or huge coordinates produce.
inline uint32_t index_of(float v, uint32_t n) {
  if (!(v > 0.0f)) return 0;
  if (v >= float(n)) return n - 1;
  return std::min(uint32_t(v), n - 1);
}

struct ImageCtx {
  const ImageRecord& rec;
  const Pixmap& pm;
  uint32_t w, h;
  float invw, invh;
  uint32_t ix(float u) const { return index_of(extend(u, w, invw, rec.extend_x), w); }
  uint32_t iy(float v) const { return index_of(extend(v, h, invh, rec.extend_y), h); }
  const uint8_t* px(uint32_t i, uint32_t j) const {
    return reinterpret_cast<const uint8_t*>(&pm.data[size_t(j) * w + i]);
  }
};

inline uint8_t bil_weight(float c) {
  float f = (c + 0.5f) - std::floor(c + 0.5f);
  float v = madd(f, 255.0f, 0.5f);
  if (!(v > 0.0f)) return 0;
  return uint8_t(std::min(v, 255.0f));
}

inline void sample_nearest(const ImageCtx& ic, float u, float v, uint8_t* out) {
  std::memcpy(out, ic.px(ic.ix(u), ic.iy(v)), 4);
}

inline void sample_bilinear(const ImageCtx& ic, float u, float v, uint8_t* out) {
  uint32_t i0 = ic.ix(u - 0.5f), i1 = ic.ix(u + 0.5f);
  uint32_t j0 = ic.iy(v - 0.5f), j1 = ic.iy(v + 0.5f);
  uint32_t wx = bil_weight(u), wy = bil_weight(v);
  const uint8_t *a = ic.px(i0, j0), *b = ic.px(i1, j0), *c = ic.px(i0, j1), *d = ic.px(i1, j1);
  for (int k = 0; k < 4; k++) {
    uint32_t top = (a[k] * (255 - wx) + b[k] * wx + 255) >> 8;
    uint32_t bot = (c[k] * (255 - wx) + d[k] * wx + 255) >> 8;
    out[k] = uint8_t((top * (255 - wy) + bot * wy + 255) >> 8);
  }
}

constexpr float kCubic[4][4] = {{-0.3888889f, 0.8333334f, -0.5f, 0.05555556f},
                                {1.1666666f, -1.9999999f, 0.0f, 0.8888889f},
                                {-1.1666666f, 1.4999998f, 0.5f, 0.05555556f},
                                {0.3888889f, -0.33333334f, 0.0f, 0.0f}};

inline void cubic_weights(float t, float w[4]) {
  for (int i = 0; i < 4; i++)
    w[i] = madd(madd(madd(kCubic[i][0], t, kCubic[i][1]), t, kCubic[i][2]), t, kCubic[i][3]);
}

inline void sample_bicubic(const ImageCtx& ic, float u, float v, uint8_t* out) {
  uint32_t I[4], J[4];
  const float offs[4] = {-1.5f, -0.5f, 0.5f, 1.5f};
  for (int k = 0; k < 4; k++) {
    I[k] = ic.ix(u + offs[k]);
    J[k] = ic.iy(v + offs[k]);
  }
  float tx = (u + 0.5f) - std::floor(u + 0.5f), ty = (v + 0.5f) - std::floor(v + 0.5f);
  float wx[4], wy[4];
  cubic_weights(tx, wx);
  cubic_weights(ty, wy);
  float s[4] = {0, 0, 0, 0};
  for (int hh = 0; hh < 4; hh++) {
    for (int kk = 0; kk < 4; kk++) {
      float wgt = wx[hh] * wy[kk];
      const uint8_t* p = ic.px(I[hh], J[kk]);
      for (int ch = 0; ch < 4; ch++) s[ch] = madd(wgt, float(p[ch]), s[ch]);
    }
  }
  for (int ch = 0; ch < 4; ch++) s[ch] = s[ch] * 0.003921569f;
  for (int ch = 0; ch < 3; ch++) s[ch] = std::min(s[ch], s[3]);
  for (int ch = 0; ch < 4; ch++) {
    // NaN (from non-finite coordinates) counts as 0.
    float c = s[ch] > 0.0f ? std::min(s[ch], 1.0f) : 0.0f;
    out[ch] = uint8_t(madd(c, 255.0f, 0.5f));
  }
}

inline void sample_one(const ImageCtx& ic, uint8_t q, float u, float v, uint8_t* out) {
  if (q == 0)
    sample_nearest(ic, u, v, out);
  else if (q == 1)
    sample_bilinear(ic, u, v, out);
  else
    sample_bicubic(ic, u, v, out);
}

// One axis of the image for the vector samplers.
struct AxisV {
  VF fn, mx, inv;
  SpreadMode mode;
  AxisV(uint32_t n, float invn, SpreadMode m) {
    const DF df;
    fn = hn::Set(df, float(n));
    mx = hn::Set(df, float(n) - 1.0f);
    inv = hn::Set(df, invn);
    mode = m;
  }
};

// Lane-wise `index_of(extend(t, ...))`.
HWY_INLINE VU index_v(VF t, const AxisV& a) {
  const DF df;
  const DI di;
  const DU du;
  VF v;
  switch (a.mode) {
    case SpreadMode::Pad:
      v = hn::IfThenElse(hn::Lt(t, a.mx), t, a.mx);
      break;
    case SpreadMode::Repeat: {
      const VF r = hn::MulAdd(hn::Neg(floor_v(hn::Mul(t, a.inv))), a.fn, t);
      v = hn::IfThenElse(hn::Lt(r, a.mx), r, a.mx);
      break;
    }
    default: {
      const VF two = hn::Set(df, 2.0f);
      const VF t1 = hn::Sub(
          t, hn::Mul(a.fn, hn::Mul(two, floor_v(hn::Mul(hn::Mul(t, a.inv), hn::Set(df, 0.5f))))));
      const VF k = floor_v(hn::Mul(t1, a.inv));
      VF t2 = hn::Sub(t1, hn::Mul(hn::Sub(t1, a.fn), hn::Mul(two, k)));
      const auto step =
          hn::And(hn::Ne(k, hn::Zero(df)), hn::Lt(hn::Abs(k), hn::Set(df, HUGE_VALF)));
      const VF kc =
          hn::Min(hn::Max(k, hn::Set(df, -kMaxReflectStep)), hn::Set(df, kMaxReflectStep));
      const VI ki = hn::IfThenElseZero(hn::RebindMask(di, step), trunc_in_range(kc));
      t2 = hn::BitCast(df, hn::Sub(hn::BitCast(di, t2), ki));
      v = hn::IfThenElse(hn::Lt(t2, a.mx), t2, a.mx);
      break;
    }
  }
  return hn::BitCast(du, trunc_clamped(v, a.mx));
}

// Lane-wise `bil_weight`.
HWY_INLINE VU bil_weight_v(VF c) {
  const DF df;
  const DU du;
  const VF h = hn::Add(c, hn::Set(df, 0.5f));
  const VF f = hn::Sub(h, floor_v(h));
  const VF v = hn::MulAdd(f, hn::Set(df, 255.0f), hn::Set(df, 0.5f));
  return hn::BitCast(du, trunc_clamped(v, hn::Set(df, 255.0f)));
}

// Image pixels at the given word indices. Gathers take signed 32-bit indices, so pixmaps of
// 2^31 pixels or more are read one lane at a time.
struct Pixels {
  const uint32_t* base;
  uint32_t w;
  bool wide;
  HWY_INLINE VU at(VU row_start, VU i) const {
    const DU du;
    const DI di;
    const VU idx = hn::Add(row_start, i);
    if (!wide) return hn::GatherIndex(du, base, hn::BitCast(di, idx));
    alignas(64) uint32_t lanes[kPair];
    hn::Store(idx, du, lanes);
    for (size_t l = 0; l < hn::Lanes(du); l++) lanes[l] = base[lanes[l]];
    return hn::Load(du, lanes);
  }
  // Whether every lane's second tap is the pixel right after its first, so that a pair of taps
  // can be read as one 8-byte word. That halves the loads where gathers are single loads (SSE4);
  // AVX2's gather of eight words is quicker than two gathers of four pairs.
  HWY_INLINE bool adjacent(VU i0, VU i1) const {
#if HWY_TARGET != HWY_SSE4
    (void)i0;
    (void)i1;
    return false;
#else
    const DU du;
    return !wide && hn::AllTrue(du, hn::Eq(i1, hn::Add(i0, hn::Set(du, 1u))));
#endif
  }
  // Pixels i and i + 1 of each lane's row; only where `adjacent` holds.
  HWY_INLINE void pair_at(VU row_start, VU i, VU& first, VU& second) const {
#if HWY_TARGET != HWY_SSE4
    first = at(row_start, i);
    second = at(row_start, hn::Add(i, hn::Set(DU(), 1u)));
#else
    const DU du;
    const hn::Half<DU> dh;
    const hn::Repartition<uint64_t, DU> d64;
    const hn::Repartition<int64_t, DU> di64;
    const VU idx = hn::Add(row_start, i);
    // Byte offsets in 64 bits: pixel indices reach 2^31 here, four times that does not fit.
    const auto lo = hn::BitCast(di64, hn::ShiftLeft<2>(hn::PromoteTo(d64, hn::LowerHalf(dh, idx))));
    const auto hi = hn::BitCast(di64, hn::ShiftLeft<2>(hn::PromoteTo(d64, hn::UpperHalf(dh, idx))));
    const uint64_t* b64 = reinterpret_cast<const uint64_t*>(base);
    const VU a = hn::BitCast(du, hn::GatherOffset(d64, b64, lo));
    const VU b = hn::BitCast(du, hn::GatherOffset(d64, b64, hi));
    first = hn::ConcatEven(du, b, a);
    second = hn::ConcatOdd(du, b, a);
#endif
  }
  // Taps (i0, i1) of two rows.
  HWY_INLINE void taps2(VU r0, VU r1, VU i0, VU i1, VU* p) const {
    if (adjacent(i0, i1)) {
      pair_at(r0, i0, p[0], p[1]);
      pair_at(r1, i0, p[2], p[3]);
    } else {
      p[0] = at(r0, i0);
      p[1] = at(r0, i1);
      p[2] = at(r1, i0);
      p[3] = at(r1, i1);
    }
  }
};

#if HWY_TARGET != HWY_SCALAR
using D16 = hn::Repartition<uint16_t, DU>;
using V16 = hn::Vec<D16>;

// One horizontal step of the bilinear blend: r and b (even bytes) and g and a (odd bytes) of
// each pixel in the two 16-bit halves of its word.
struct BilinearH {
  V16 even, odd;
};

HWY_INLINE V16 lerp16(V16 p, V16 q, V16 w, V16 iw) {
  const D16 d16;
  return hn::ShiftRight<8>(
      hn::Add(hn::Add(hn::Mul(p, iw), hn::Mul(q, w)), hn::Set(d16, uint16_t(255))));
}

HWY_INLINE V16 weight16(VU w) { return hn::BitCast(D16(), hn::Or(w, hn::ShiftLeft<16>(w))); }

HWY_INLINE BilinearH bilinear_h(VU a, VU b, VU wx) {
  const D16 d16;
  const V16 lo = hn::Set(d16, uint16_t(0x00ff));
  const V16 w = weight16(wx), iw = hn::Sub(hn::Set(d16, uint16_t(255)), w);
  const V16 a16 = hn::BitCast(d16, a), b16 = hn::BitCast(d16, b);
  return {lerp16(hn::And(a16, lo), hn::And(b16, lo), w, iw),
          lerp16(hn::ShiftRight<8>(a16), hn::ShiftRight<8>(b16), w, iw)};
}

HWY_INLINE VU bilinear_v(const BilinearH& top, const BilinearH& bottom, VU wy) {
  const D16 d16;
  const V16 w = weight16(wy), iw = hn::Sub(hn::Set(d16, uint16_t(255)), w);
  const V16 even = lerp16(top.even, bottom.even, w, iw);
  const V16 odd = lerp16(top.odd, bottom.odd, w, iw);
  return hn::BitCast(DU(), hn::Or(even, hn::ShiftLeft<8>(odd)));
}
#endif

// The 8-bit blend of `sample_bilinear` on whole pixels: r and b (even bytes) and g and a (odd
// bytes) are weighted in separate 16-bit halves of each word, which never carry into each other.
HWY_INLINE VU bilinear_blend(VU a, VU b, VU c, VU d, VU wx, VU wy) {
#if HWY_TARGET == HWY_SCALAR
  // One weight times both halves of a word: no cross terms, no carry between the halves.
  const DU du;
  const VU lo = hn::Set(du, 0x00ff00ffu), bias = hn::Set(du, 0x00ff00ffu);
  const VU ix = hn::Sub(hn::Set(du, 255u), wx), iy = hn::Sub(hn::Set(du, 255u), wy);
  auto lerp = [&](VU p, VU q, VU w, VU iw) HWY_ATTR {
    return hn::And(hn::ShiftRight<8>(hn::Add(hn::Add(hn::Mul(p, iw), hn::Mul(q, w)), bias)), lo);
  };
  auto half = [&](VU p, VU q, VU r, VU s)
                  HWY_ATTR { return lerp(lerp(p, q, wx, ix), lerp(r, s, wx, ix), wy, iy); };
  const VU even = half(hn::And(a, lo), hn::And(b, lo), hn::And(c, lo), hn::And(d, lo));
  const VU odd = half(hn::And(hn::ShiftRight<8>(a), lo), hn::And(hn::ShiftRight<8>(b), lo),
                      hn::And(hn::ShiftRight<8>(c), lo), hn::And(hn::ShiftRight<8>(d), lo));
  return hn::Or(even, hn::ShiftLeft<8>(odd));
#else
  return bilinear_v(bilinear_h(a, b, wx), bilinear_h(c, d, wx), wy);
#endif
}

struct ImageV {
  Pixels px;
  AxisV ax, ay;
  VU w;

  HWY_INLINE VU nearest(VF u, VF v) const {
    return px.at(hn::Mul(index_v(v, ay), w), index_v(u, ax));
  }

  HWY_INLINE VU bilinear(VF u, VF v) const {
    const DF df;
    const VF half = hn::Set(df, 0.5f);
    const VU i0 = index_v(hn::Sub(u, half), ax), i1 = index_v(hn::Add(u, half), ax);
    const VU r0 = hn::Mul(index_v(hn::Sub(v, half), ay), w);
    const VU r1 = hn::Mul(index_v(hn::Add(v, half), ay), w);
    VU p[4];
    px.taps2(r0, r1, i0, i1, p);
    return bilinear_blend(p[0], p[1], p[2], p[3], bil_weight_v(u), bil_weight_v(v));
  }

  HWY_INLINE VU bicubic(VF u, VF v) const {
    const DF df;
    const DI di;
    const DU du;
    const float offs[4] = {-1.5f, -0.5f, 0.5f, 1.5f};
    VU I[4], R[4];
    for (int k = 0; k < 4; k++) {
      I[k] = index_v(hn::Add(u, hn::Set(df, offs[k])), ax);
      R[k] = hn::Mul(index_v(hn::Add(v, hn::Set(df, offs[k])), ay), w);
    }
    const VF half = hn::Set(df, 0.5f);
    const VF hu = hn::Add(u, half), hv = hn::Add(v, half);
    const VF tx = hn::Sub(hu, floor_v(hu)), ty = hn::Sub(hv, floor_v(hv));
    VF wx[4], wy[4];
    for (int i = 0; i < 4; i++) {
      const VF c0 = hn::Set(df, kCubic[i][0]), c1 = hn::Set(df, kCubic[i][1]);
      const VF c2 = hn::Set(df, kCubic[i][2]), c3 = hn::Set(df, kCubic[i][3]);
      wx[i] = hn::MulAdd(hn::MulAdd(hn::MulAdd(c0, tx, c1), tx, c2), tx, c3);
      wy[i] = hn::MulAdd(hn::MulAdd(hn::MulAdd(c0, ty, c1), ty, c2), ty, c3);
    }
    const VU m8 = hn::Set(du, 0xffu);
    auto chan = [&](VU p) HWY_ATTR { return hn::ConvertTo(df, hn::BitCast(di, hn::And(p, m8))); };
    // P[k][h]: row tap k, column tap h.
    VU P[4][4];
    const bool adj01 = px.adjacent(I[0], I[1]), adj23 = px.adjacent(I[2], I[3]);
    for (int kk = 0; kk < 4; kk++) {
      if (adj01) {
        px.pair_at(R[kk], I[0], P[kk][0], P[kk][1]);
      } else {
        P[kk][0] = px.at(R[kk], I[0]);
        P[kk][1] = px.at(R[kk], I[1]);
      }
      if (adj23) {
        px.pair_at(R[kk], I[2], P[kk][2], P[kk][3]);
      } else {
        P[kk][2] = px.at(R[kk], I[2]);
        P[kk][3] = px.at(R[kk], I[3]);
      }
    }
    VF s0 = hn::Zero(df), s1 = s0, s2 = s0, s3 = s0;
    for (int hh = 0; hh < 4; hh++) {
      for (int kk = 0; kk < 4; kk++) {
        const VF wgt = hn::Mul(wx[hh], wy[kk]);
        const VU p = P[kk][hh];
        s0 = hn::MulAdd(wgt, chan(p), s0);
        s1 = hn::MulAdd(wgt, chan(hn::ShiftRight<8>(p)), s1);
        s2 = hn::MulAdd(wgt, chan(hn::ShiftRight<16>(p)), s2);
        s3 = hn::MulAdd(wgt, hn::ConvertTo(df, hn::BitCast(di, hn::ShiftRight<24>(p))), s3);
      }
    }
    const VF k255 = hn::Set(df, 0.003921569f);
    s0 = hn::Mul(s0, k255);
    s1 = hn::Mul(s1, k255);
    s2 = hn::Mul(s2, k255);
    s3 = hn::Mul(s3, k255);
    s0 = min_std(s0, s3);
    s1 = min_std(s1, s3);
    s2 = min_std(s2, s3);
    const VF zero = hn::Zero(df), one = hn::Set(df, 1.0f);
    auto byte = [&](VF s) HWY_ATTR {
      const VF c = hn::Min(hn::Max(s, zero), one);
      return hn::BitCast(du, trunc_in_range(hn::MulAdd(c, hn::Set(df, 255.0f), half)));
    };
    return pack_bytes(byte(s0), byte(s1), byte(s2), byte(s3));
  }
};

// Validated pixmap of an image span, or null when it has no pixel to sample.
const Pixmap* usable(const Pixmap* pm) {
  if (!pm || pm->width == 0 || pm->height == 0 || pm->data.size() < size_t(pm->width) * pm->height)
    return nullptr;
  return pm;
}

Vec2 image_start(const ImageRecord& rec, uint32_t X0, uint32_t Y0) {
  const Affine& T = rec.to_image;
  double X = double(uint16_t(X0)) + 0.5, Y = double(uint16_t(Y0)) + 0.5;
  return {(T.a * X + T.c * Y) + T.e, (T.b * X + T.d * Y) + T.f};
}

bool image_axis_aligned(const ImageRecord& rec) {
  return std::abs(float(rec.step_x[1])) <= kZero12 && std::abs(float(rec.step_y[0])) <= kZero12;
}

// Runs `sample(u, v)` over pairs of columns, u and v formed per column from the f64 point.
template <class Sample>
void image_general(const ImageRecord& rec, Vec2 p, uint8_t* out, size_t ncols,
                   const Sample& sample) {
  walk_column_pairs<ColumnStart::EachInF64>(p, rec.step_x, rec.step_y,
                                            reinterpret_cast<uint32_t*>(out), ncols, sample);
}

// Axis-aligned spans in the portable copy: u starts per row from the first column and grows by
// dx (in f32) per column; `sample(u, lane offset)` reads the per-row data set up once for the
// span.
template <class Sample>
void image_axis(const float* u_first, float dx, uint8_t* out, size_t ncols, const Sample& sample) {
  const DF df;
  const DU du;
  const size_t N = hn::Lanes(df);
  alignas(64) float u[kPair];
  for (int r = 0; r < 4; r++) {
    u[r] = u_first[r];
    u[4 + r] = u_first[r] + dx;
  }
  const VF vdx = hn::Set(df, dx);
  alignas(64) uint32_t part[kPair];
  for (size_t c = 0; c < ncols; c += 2) {
    uint32_t* dst = c + 2 <= ncols ? reinterpret_cast<uint32_t*>(out + c * 16) : part;
    for (size_t off = 0; off < kPair; off += N) {
      const VF uu = hn::Load(df, u + off);
      hn::StoreU(sample(uu, off), du, dst + off);
      hn::Store(hn::Add(hn::Add(uu, vdx), vdx), df, u + off);
    }
    if (dst == part) std::memcpy(out + c * 16, part, 16);
  }
}

#if HWY_TARGET != HWY_SCALAR
// Four rows of N columns each into the scratch tile's column-major order.
HWY_INLINE void store_columns(const VU* rows, uint32_t* o) {
  const DU du;
  const hn::Repartition<uint64_t, DU> d64;
  const VU t0 = hn::InterleaveLower(rows[0], rows[1]), t1 = hn::InterleaveLower(rows[2], rows[3]);
  const VU t2 = hn::InterleaveUpper(du, rows[0], rows[1]);
  const VU t3 = hn::InterleaveUpper(du, rows[2], rows[3]);
  auto lo64 = [&](VU a, VU b) HWY_ATTR {
    return hn::BitCast(du, hn::InterleaveLower(hn::BitCast(d64, a), hn::BitCast(d64, b)));
  };
  auto hi64 = [&](VU a, VU b) HWY_ATTR {
    return hn::BitCast(du, hn::InterleaveUpper(d64, hn::BitCast(d64, a), hn::BitCast(d64, b)));
  };
  // Per 128-bit block: columns 0..3 of the block, four rows each.
  const VU c0 = lo64(t0, t1), c1 = hi64(t0, t1), c2 = lo64(t2, t3), c3 = hi64(t2, t3);
#if HWY_TARGET == HWY_AVX2
  hn::StoreU(hn::ConcatLowerLower(du, c1, c0), du, o);
  hn::StoreU(hn::ConcatLowerLower(du, c3, c2), du, o + 8);
  hn::StoreU(hn::ConcatUpperUpper(du, c1, c0), du, o + 16);
  hn::StoreU(hn::ConcatUpperUpper(du, c3, c2), du, o + 24);
#else
  hn::StoreU(c0, du, o);
  hn::StoreU(c1, du, o + 4);
  hn::StoreU(c2, du, o + 8);
  hn::StoreU(c3, du, o + 12);
#endif
}

// Axis-aligned spans in the vector copies, with the lanes along a row (N columns of one row at a
// time), which gives the same pixels as `image_axis`: u still grows by dx column after column in
// f32. The horizontal taps and weights of N columns serve all four rows when the rows start at the
// same u, and where the N columns read from a run of N image pixels, one load and a lane
// permutation stand in for a gather.
template <bool Bilinear>
void image_axis_rows(const ImageV& iv, size_t npixels, const float* u_first, float dx,
                     const uint32_t* r0, const uint32_t* r1, const uint32_t* wy, uint8_t* out,
                     size_t ncols) {
  const DF df;
  const DU du;
  const size_t N = hn::Lanes(df);
  bool shared = true;
  for (int r = 1; r < 4; r++) shared = shared && std::memcmp(&u_first[r], &u_first[0], 4) == 0;
  const int nu = shared ? 1 : 4;
  alignas(64) float U[4][kPair];
  for (int r = 0; r < nu; r++) {
    U[r][0] = u_first[r];
    for (size_t l = 1; l < N; l++) U[r][l] = U[r][l - 1] + dx;
  }
  const VF vdx = hn::Set(df, dx), half = hn::Set(df, 0.5f);
  alignas(64) uint32_t part[kPair * 4];
  // The pixels of lanes i of the row starting at `row` (a word index).
  auto fetch = [&](uint32_t row, VU i, bool run, uint32_t lo) HWY_ATTR {
    if (run && size_t(row) + lo + N <= npixels)
      return hn::TableLookupLanes(hn::LoadU(du, iv.px.base + size_t(row) + lo),
                                  hn::IndicesFromVec(du, hn::Sub(i, hn::Set(du, lo))));
    return iv.px.at(hn::Set(du, row), i);
  };
  for (size_t c = 0; c < ncols; c += N) {
    VU rows[4];
    VU i0, i1, wx;
    BilinearH top, bottom;
    bool run = false;
    uint32_t lo = 0;
    for (int r = 0; r < 4; r++) {
      if (r < nu) {
        const VF u = hn::Load(df, U[r]);
        VF next = u;
        for (size_t k = 0; k < N; k++) next = hn::Add(next, vdx);
        hn::Store(next, df, U[r]);
        if (Bilinear) {
          i0 = index_v(hn::Sub(u, half), iv.ax);
          i1 = index_v(hn::Add(u, half), iv.ax);
          wx = bil_weight_v(u);
        } else {
          i0 = i1 = index_v(u, iv.ax);
        }
        lo = hn::GetLane(hn::MinOfLanes(du, hn::Min(i0, i1)));
        const uint32_t hi = hn::GetLane(hn::MaxOfLanes(du, hn::Max(i0, i1)));
        run = hi - lo <= uint32_t(N - 1) && !iv.px.wide;
      }
      if (Bilinear) {
        // With shared taps, an image row already blended for the row above is reused.
        const bool reuse = shared && r > 0;
        if (reuse && r0[r] == r0[r - 1]) {
        } else if (reuse && r0[r] == r1[r - 1]) {
          top = bottom;
        } else {
          top = bilinear_h(fetch(r0[r], i0, run, lo), fetch(r0[r], i1, run, lo), wx);
        }
        if (reuse && r1[r] == r1[r - 1]) {
        } else if (r1[r] == r0[r]) {
          bottom = top;
        } else {
          bottom = bilinear_h(fetch(r1[r], i0, run, lo), fetch(r1[r], i1, run, lo), wx);
        }
        rows[r] = bilinear_v(top, bottom, hn::Set(du, wy[r]));
      } else {
        rows[r] = fetch(r0[r], i0, run, lo);
      }
    }
    uint32_t* dst = c + N <= ncols ? reinterpret_cast<uint32_t*>(out + c * 16) : part;
    store_columns(rows, dst);
    if (dst == part) std::memcpy(out + c * 16, part, (ncols - c) * 16);
  }
}
#endif

}  // namespace

// ---------------------------------------------------------------------------------------------
// Span entry points

void gradient_positions(const GradientRecord& g, double px, double py, float* pos, size_t npix) {
  FOLARIA_RASTER_CHECK(hn::Lanes(DF()) <= kPair, "vector wider than a pair of columns");
  switch (g.shape.index()) {
    case 0:
      return positions_with(g, px, py, pos, npix, TLinear{});
    case 1: {
      const ShapeSweep& s = std::get<ShapeSweep>(g.shape);
      return positions_with(g, px, py, pos, npix, TSweep{s.angle_from, s.inv_span});
    }
    case 2: {
      const ShapeConcentric& s = std::get<ShapeConcentric>(g.shape);
      return positions_with(g, px, py, pos, npix, TConcentric{s.t_offset, s.t_scale});
    }
    case 3:
      return positions_with(g, px, py, pos, npix, TBand{std::get<ShapeBand>(g.shape).r0_squared});
    default: {
      const ShapeFocal& f = std::get<ShapeFocal>(g.shape);
      if (std::abs(1.0f - f.r1) <= kZero12)
        return positions_with(g, px, py, pos, npix, TFocal<0>{f});
      if (f.r1 > 1.0f) return positions_with(g, px, py, pos, npix, TFocal<1>{f});
      return positions_with(g, px, py, pos, npix, TFocal<2>{f});
    }
  }
}

void gradient_fill(const GradientRecord& g, const float* pos, uint8_t* out, size_t npix) {
  ensure_table8(g);
  FOLARIA_RASTER_CHECK(g.table8.entries.size() == size_t(g.table8.index_scale) + 1,
                       "gradient table does not match its scale");
  const bool u = g.may_be_undefined;
  switch (g.spread) {
    case SpreadMode::Pad:
      return u ? fill8_with<SpreadMode::Pad, true>(g, pos, out, npix)
               : fill8_with<SpreadMode::Pad, false>(g, pos, out, npix);
    case SpreadMode::Repeat:
      return u ? fill8_with<SpreadMode::Repeat, true>(g, pos, out, npix)
               : fill8_with<SpreadMode::Repeat, false>(g, pos, out, npix);
    default:
      return u ? fill8_with<SpreadMode::Reflect, true>(g, pos, out, npix)
               : fill8_with<SpreadMode::Reflect, false>(g, pos, out, npix);
  }
}

void image_fill(const ImageRecord& rec, const Pixmap* pm_in, uint32_t X0, uint32_t Y0, uint8_t* out,
                size_t ncols) {
  const Pixmap* pm = usable(pm_in);
  if (!pm) {
    std::memset(out, 0, ncols * 16);
    return;
  }
  const DF df;
  const DU du;
  const uint32_t w = pm->width, h = pm->height;
  const float invw = 1.0f / float(w), invh = 1.0f / float(h);
  const ImageV iv{{reinterpret_cast<const uint32_t*>(pm->data.data()), w,
                   uint64_t(w) * h > uint64_t(INT32_MAX)},
                  AxisV(w, invw, rec.extend_x),
                  AxisV(h, invh, rec.extend_y),
                  hn::Set(du, w)};
  const Vec2 start = image_start(rec, X0, Y0);
  const uint8_t q = rec.quality;
  if (image_axis_aligned(rec) && q < 2) {
    // The rows' vertical taps and weights, once per span (twice over for a pair of columns).
    const ImageCtx ic{rec, *pm, w, h, invw, invh};
    const float syx = float(rec.step_y[0]), syy = float(rec.step_y[1]);
    float u0[4];
    alignas(64) uint32_t r0[kPair] = {}, r1[kPair] = {}, wy[kPair] = {};
    for (int r = 0; r < 4; r++) {
      u0[r] = madd(float(r), syx, float(start.x));
      const float v = madd(float(r), syy, float(start.y));
      if (q == 0) {
        r0[r] = r0[r + 4] = ic.iy(v) * w;
      } else {
        r0[r] = r0[r + 4] = ic.iy(v - 0.5f) * w;
        r1[r] = r1[r + 4] = ic.iy(v + 0.5f) * w;
        wy[r] = wy[r + 4] = bil_weight(v);
      }
    }
    const float dx = float(rec.step_x[0]);
#if HWY_TARGET != HWY_SCALAR
    if (q == 0)
      image_axis_rows<false>(iv, pm->data.size(), u0, dx, r0, r0, wy, out, ncols);
    else
      image_axis_rows<true>(iv, pm->data.size(), u0, dx, r0, r1, wy, out, ncols);
#else
    if (q == 0) {
      image_axis(u0, dx, out, ncols, [&](VF u, size_t off) HWY_ATTR {
        return iv.px.at(hn::Load(du, r0 + off), index_v(u, iv.ax));
      });
    } else {
      image_axis(u0, dx, out, ncols, [&](VF u, size_t off) HWY_ATTR {
        const VF half = hn::Set(df, 0.5f);
        const VU i0 = index_v(hn::Sub(u, half), iv.ax), i1 = index_v(hn::Add(u, half), iv.ax);
        VU p[4];
        iv.px.taps2(hn::Load(du, r0 + off), hn::Load(du, r1 + off), i0, i1, p);
        return bilinear_blend(p[0], p[1], p[2], p[3], bil_weight_v(u), hn::Load(du, wy + off));
      });
    }
#endif
    return;
  }
  if (q == 0)
    image_general(rec, start, out, ncols, [&](VF u, VF v) HWY_ATTR { return iv.nearest(u, v); });
  else if (q == 1)
    image_general(rec, start, out, ncols, [&](VF u, VF v) HWY_ATTR { return iv.bilinear(u, v); });
  else
    image_general(rec, start, out, ncols, [&](VF u, VF v) HWY_ATTR { return iv.bicubic(u, v); });
}

// ---------------------------------------------------------------------------------------------
// Probes

float probe_gradient_t(const GradientRecord& g, double x, double y) {
  Vec2 p = g.to_gradient.apply({x, y});
  return t_of(g.shape, float(p.x), float(p.y));
}

size_t probe_table_entries(const GradientRecord& g) {
  ensure_table8(g);
  return g.table8.entries.size();
}

uint32_t probe_gradient_pixel(const GradientRecord& g, float t) {
  ensure_table8(g);
  return gradient_pixel_of(g, t);
}

uint32_t probe_gradient_span_pixel(const GradientRecord& g, double px, double py, uint32_t col,
                                   uint32_t row) {
  Vec2 p = g.to_gradient.apply({px, py});
  for (uint32_t c = 0; c + 1 < col; c += 2) {
    p.x = p.x + 2.0 * g.step_x[0];
    p.y = p.y + 2.0 * g.step_x[1];
  }
  float cx = float(p.x), cy = float(p.y);
  if (col & 1) {
    cx = cx + float(g.step_x[0]);
    cy = cy + float(g.step_x[1]);
  }
  const float x = madd(float(row), float(g.step_y[0]), cx);
  const float y = madd(float(row), float(g.step_y[1]), cy);
  return probe_gradient_pixel(g, t_of(g.shape, x, y));
}

uint32_t probe_image_index(float t, uint32_t n, SpreadMode m) {
  return index_of(extend(t, n, 1.0f / float(n), m), n);
}

uint32_t probe_image_sample(const ImageRecord& rec, float u, float v) {
  SharedPixmap keep = rec.source.pixmap;
  const Pixmap* pm = usable(keep.get());
  if (!pm) return 0;
  ImageCtx ic{rec, *pm, pm->width, pm->height, 1.0f / float(pm->width), 1.0f / float(pm->height)};
  uint8_t out[4];
  sample_one(ic, rec.quality, u, v, out);
  uint32_t r;
  std::memcpy(&r, out, 4);
  return r;
}

uint32_t probe_image_span_pixel(const ImageRecord& rec, uint32_t X0, uint32_t Y0, uint32_t col,
                                uint32_t row) {
  const Vec2 start = image_start(rec, X0, Y0);
  const float syx = float(rec.step_y[0]), syy = float(rec.step_y[1]);
  float u, v;
  if (image_axis_aligned(rec) && rec.quality < 2) {
    u = madd(float(row), syx, float(start.x));
    v = madd(float(row), syy, float(start.y));
    for (uint32_t c = 0; c < col; c++) u = u + float(rec.step_x[0]);
  } else {
    Vec2 p = start;
    for (uint32_t c = 0; c < col; c++) p = {p.x + rec.step_x[0], p.y + rec.step_x[1]};
    u = madd(float(row), syx, float(p.x));
    v = madd(float(row), syy, float(p.y));
  }
  return probe_image_sample(rec, u, v);
}

}  // namespace HWY_NAMESPACE
}  // namespace folaria::raster
HWY_AFTER_NAMESPACE();
