// The per-level copies of the fine stage: fills, blending, gradient and image paints, packing.
// Compiled once per SIMD target; `madd` is fused only on AVX2.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pdf/raster/cpu/fine_levels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "pdf/raster/cpu/fine.h"

HWY_BEFORE_NAMESPACE();
namespace folaria::raster {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_AVX2
inline float madd(float a, float b, float c) { return __builtin_fmaf(a, b, c); }
#else
inline float madd(float a, float b, float c) { return a * b + c; }
#endif

inline uint8_t d255(uint32_t n) { return uint8_t((n + 255) >> 8); }

// trunc(x * 255 + 0.5) limited to 0..255 (negative and NaN give 0).
inline uint8_t to_byte(float x) {
  float v = madd(x, 255.0f, 0.5f);
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return uint8_t(v);
}

// ---------------------------------------------------------------------------------------------
// Source-over fast kernels (integer, identical at every level)

void fill_opaque(uint8_t* dst, size_t npix, uint32_t color) {
  FOLARIA_RASTER_CHECK((reinterpret_cast<uintptr_t>(dst) & 3) == 0, "layer buffer misaligned");
  uint32_t* d = reinterpret_cast<uint32_t*>(dst);
  for (size_t i = 0; i < npix; i++) d[i] = color;
}

#if HWY_TARGET != HWY_SCALAR
// div255 of every byte times a per-16-bit-lane factor, on full vectors: the even and odd bytes
// of each 16-bit lane are scaled separately, so no lane crossing is needed.
template <class D16>
HWY_INLINE hn::Vec<D16> scale_bytes(D16 d16, hn::Vec<D16> v, hn::Vec<D16> even_f,
                                    hn::Vec<D16> odd_f) {
  const auto lo_mask = hn::Set(d16, uint16_t(0x00ff));
  const auto bias = hn::Set(d16, uint16_t(255));
  auto even = hn::And(v, lo_mask);
  auto odd = hn::ShiftRight<8>(v);
  even = hn::ShiftRight<8>(hn::Add(hn::Mul(even, even_f), bias));
  odd = hn::ShiftRight<8>(hn::Add(hn::Mul(odd, odd_f), bias));
  return hn::Or(even, hn::ShiftLeft<8>(odd));
}
#endif

void fill_solid_over(uint8_t* dst, size_t npix, const PremulRgba8& c) {
  const size_t nbytes = npix * 4;
  const uint32_t inv = 255 - c.a;
  size_t i = 0;
#if HWY_TARGET != HWY_SCALAR
  const hn::ScalableTag<uint8_t> d8;
  const hn::Repartition<uint16_t, decltype(d8)> d16;
  const hn::Repartition<uint32_t, decltype(d8)> d32;
  const size_t N = hn::Lanes(d8);
  const auto src = hn::BitCast(d8, hn::Set(d32, c.to_u32()));
  const auto f = hn::Set(d16, uint16_t(inv));
  for (; i + N <= nbytes; i += N) {
    auto v = hn::BitCast(d16, hn::LoadU(d8, dst + i));
    auto m = hn::BitCast(d8, scale_bytes(d16, v, f, f));
    hn::StoreU(hn::Add(m, src), d8, dst + i);
  }
#endif
  const uint8_t s[4] = {c.r, c.g, c.b, c.a};
  for (; i < nbytes; i++) dst[i] = uint8_t(s[i & 3] + d255(dst[i] * inv));
}

void alpha_fill_solid_over(uint8_t* dst, size_t npix, const PremulRgba8& c, const uint8_t* al) {
  const uint8_t s[4] = {c.r, c.g, c.b, c.a};
  size_t p = 0;
#if HWY_TARGET != HWY_SCALAR
  const hn::ScalableTag<uint8_t> d8;
  const hn::Repartition<uint16_t, decltype(d8)> d16;
  const hn::Repartition<uint32_t, decltype(d8)> d32;
  const hn::Rebind<uint8_t, decltype(d32)> d8q;
  const size_t P = hn::Lanes(d32);  // pixels per vector
  const auto sa = hn::Set(d32, uint32_t(c.a));
  const auto b255 = hn::Set(d32, 255u);
  const auto v255 = hn::Set(d16, uint16_t(255));
  const auto src16 = hn::BitCast(d16, hn::Set(d32, c.to_u32()));
  const auto lo_mask = hn::Set(d16, uint16_t(0x00ff));
  for (; p + P <= npix; p += P) {
    auto a = hn::PromoteTo(d32, hn::LoadU(d8q, al + p));
    auto t = hn::ShiftRight<8>(hn::Add(hn::Mul(sa, a), b255));
    auto inv32 = hn::Sub(b255, t);
    auto inv = hn::BitCast(d16, hn::Or(inv32, hn::ShiftLeft<16>(inv32)));
    auto a16 = hn::BitCast(d16, hn::Or(a, hn::ShiftLeft<16>(a)));
    auto v = hn::BitCast(d16, hn::LoadU(d8, dst + p * 4));
    auto even = hn::And(v, lo_mask), odd = hn::ShiftRight<8>(v);
    auto se = hn::And(src16, lo_mask), so = hn::ShiftRight<8>(src16);
    even = hn::ShiftRight<8>(hn::Add(hn::Add(hn::Mul(even, inv), hn::Mul(se, a16)), v255));
    odd = hn::ShiftRight<8>(hn::Add(hn::Add(hn::Mul(odd, inv), hn::Mul(so, a16)), v255));
    hn::StoreU(hn::BitCast(d8, hn::Or(even, hn::ShiftLeft<8>(odd))), d8, dst + p * 4);
  }
#endif
  for (; p < npix; p++) {
    uint32_t a = al[p];
    uint32_t t = d255(uint32_t(c.a) * a);
    for (int k = 0; k < 4; k++) {
      uint8_t& d = dst[p * 4 + k];
      d = uint8_t((uint32_t(d) * (255 - t) + uint32_t(s[k]) * a + 255) >> 8);
    }
  }
}

void fill_paint_over(uint8_t* dst, size_t npix, const uint8_t* src) {
  const size_t nbytes = npix * 4;
  size_t i = 0;
#if HWY_TARGET != HWY_SCALAR
  const hn::ScalableTag<uint8_t> d8;
  const hn::Repartition<uint16_t, decltype(d8)> d16;
  const hn::Repartition<uint32_t, decltype(d8)> d32;
  const size_t N = hn::Lanes(d8);
  const auto v255 = hn::Set(d16, uint16_t(255));
  for (; i + N <= nbytes; i += N) {
    auto s8 = hn::LoadU(d8, src + i);
    auto a32 = hn::ShiftRight<24>(hn::BitCast(d32, s8));
    auto a16 = hn::BitCast(d16, hn::Or(a32, hn::ShiftLeft<16>(a32)));
    auto f = hn::Sub(v255, a16);
    auto v = hn::BitCast(d16, hn::LoadU(d8, dst + i));
    auto m = hn::BitCast(d8, scale_bytes(d16, v, f, f));
    hn::StoreU(hn::Add(m, s8), d8, dst + i);
  }
#endif
  for (; i < nbytes; i++) {
    uint32_t sa = src[(i & ~size_t(3)) + 3];
    dst[i] = uint8_t(src[i] + d255(dst[i] * (255 - sa)));
  }
}

void alpha_fill_paint_over(uint8_t* dst, size_t npix, const uint8_t* src, const uint8_t* al) {
  for (size_t p = 0; p < npix; p++) {
    uint32_t a = al[p];
    uint32_t t = d255(uint32_t(src[p * 4 + 3]) * a);
    for (int k = 0; k < 4; k++) {
      uint8_t& d = dst[p * 4 + k];
      d = uint8_t((uint32_t(d) * (255 - t) + uint32_t(src[p * 4 + k]) * a + 255) >> 8);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Blend step: mix in f32, compose in 16-bit integers

constexpr float k255inv = 0.003921569f;

inline float lum(const float c[3]) { return (0.3f * c[0] + 0.59f * c[1]) + 0.11f * c[2]; }
inline float sat(const float c[3]) {
  return std::max(c[0], std::max(c[1], c[2])) - std::min(c[0], std::min(c[1], c[2]));
}
inline void set_sat(float c[3], float s) {
  float m = std::min(c[0], std::min(c[1], c[2]));
  float M = std::max(c[0], std::max(c[1], c[2]));
  float den = M - m;
  for (int k = 0; k < 3; k++) {
    float v = ((c[k] - m) * s) / den;
    c[k] = den == 0.0f ? 0.0f : v;
  }
}
inline void set_lum(float c[3], float l) {
  float d = l - lum(c);
  for (int k = 0; k < 3; k++) c[k] = c[k] + d;
  float L = lum(c);
  float n = std::min(c[0], std::min(c[1], c[2]));
  float x = std::max(c[0], std::max(c[1], c[2]));
  if (n < 0.0f && L - n > 0.0f) {
    for (int k = 0; k < 3; k++) c[k] = ((c[k] - L) * L) / (L - n) + L;
  }
  if (x > 1.0f && x - L > 0.0f) {
    for (int k = 0; k < 3; k++) c[k] = ((c[k] - L) * (1.0f - L)) / (x - L) + L;
  }
}

inline float blend_sep(Mix m, float cb, float cs) {
  switch (m) {
    case Mix::Multiply:
      return cb * cs;
    case Mix::Screen:
      return (cb + cs) - cb * cs;
    case Mix::Overlay: {
      if (cb <= 0.5f) return (cb + cb) * cs;
      float t = (cb + cb) - 1.0f;
      return (t + cs) - t * cs;
    }
    case Mix::Darken:
      return std::min(cs, cb);
    case Mix::Lighten:
      return std::max(cs, cb);
    case Mix::ColorDodge: {
      float q = std::min(1.0f, cb / (1.0f - cs));
      return cb == 0.0f ? 0.0f : (cs == 1.0f ? 1.0f : q);
    }
    case Mix::ColorBurn: {
      float q = 1.0f - std::min(1.0f, (1.0f - cb) / cs);
      return cb == 1.0f ? 1.0f : (cs == 0.0f ? 0.0f : q);
    }
    case Mix::HardLight: {
      if (cs <= 0.5f) return cb * (cs + cs);
      float t = (cs + cs) - 1.0f;
      return (cb + t) - t * cb;
    }
    case Mix::SoftLight: {
      if (cs <= 0.5f) return cb - (1.0f - cb) * ((1.0f - (cs + cs)) * cb);
      float D = cb <= 0.25f ? ((16.0f * cb - 12.0f) * cb + 4.0f) * cb : std::sqrt(cb);
      return (D - cb) * ((cs + cs) - 1.0f) + cb;
    }
    case Mix::Difference:
      return cs <= cb ? cb - cs : cs - cb;
    case Mix::Exclusion: {
      float p = cb * cs;
      return (cb + cs) - (p + p);
    }
    default:
      return cs;
  }
}

// Mixes one source pixel against the destination; returns the mixed premultiplied source.
inline void mix_pixel(const uint8_t* s, const uint8_t* d, Mix m, uint8_t* out) {
  float sf[4], df[4];
  for (int k = 0; k < 4; k++) {
    sf[k] = float(s[k]) * k255inv;
    df[k] = float(d[k]) * k255inv;
  }
  float as = sf[3], ab = df[3];
  float Cs[3], Cb[3];
  for (int k = 0; k < 3; k++) {
    float q1 = sf[k] / as, q2 = df[k] / ab;
    Cs[k] = as == 0.0f ? 0.0f : q1;
    Cb[k] = ab == 0.0f ? 0.0f : q2;
  }
  float B[3];
  if (uint8_t(m) < uint8_t(Mix::Hue)) {
    for (int k = 0; k < 3; k++) B[k] = blend_sep(m, Cb[k], Cs[k]);
  } else {
    switch (m) {
      case Mix::Hue: {
        for (int k = 0; k < 3; k++) B[k] = Cs[k];
        set_sat(B, sat(Cb));
        set_lum(B, lum(Cb));
        break;
      }
      case Mix::Saturation: {
        for (int k = 0; k < 3; k++) B[k] = Cb[k];
        set_sat(B, sat(Cs));
        set_lum(B, lum(Cb));
        break;
      }
      case Mix::Color: {
        for (int k = 0; k < 3; k++) B[k] = Cs[k];
        set_lum(B, lum(Cb));
        break;
      }
      default: {
        for (int k = 0; k < 3; k++) B[k] = Cb[k];
        set_lum(B, lum(Cs));
        break;
      }
    }
  }
  for (int k = 0; k < 3; k++) {
    float r = (B[k] * ab + Cs[k] * (1.0f - ab)) * as;
    out[k] = to_byte(r);
  }
  out[3] = s[3];
}

inline void compose_pixel(const uint8_t* s, uint8_t* d, Compose op, const uint8_t* cov) {
  uint32_t sa = s[3], da = d[3];
  uint8_t out[4];
  if (op == Compose::Plus || op == Compose::PlusLighter) {
    for (int k = 0; k < 4; k++) out[k] = uint8_t(std::min<uint32_t>(uint32_t(s[k]) + d[k], 255));
  } else {
    uint32_t fa = 0, fb = 0;
    switch (op) {
      case Compose::Clear: fa = 0; fb = 0; break;
      case Compose::Copy: fa = 255; fb = 0; break;
      case Compose::Dest: fa = 0; fb = 255; break;
      case Compose::SrcOver: fa = 255; fb = 255 - sa; break;
      case Compose::DestOver: fa = 255 - da; fb = 255; break;
      case Compose::SrcIn: fa = da; fb = 0; break;
      case Compose::DestIn: fa = 0; fb = sa; break;
      case Compose::SrcOut: fa = 255 - da; fb = 0; break;
      case Compose::DestOut: fa = 0; fb = 255 - sa; break;
      case Compose::SrcAtop: fa = da; fb = 255 - sa; break;
      case Compose::DestAtop: fa = 255 - da; fb = sa; break;
      case Compose::Xor: fa = 255 - da; fb = 255 - sa; break;
      default: break;
    }
    for (int k = 0; k < 4; k++) out[k] = uint8_t(d255(s[k] * fa) + d255(d[k] * fb));
  }
  if (cov) {
    uint32_t kk = *cov;
    for (int k = 0; k < 4; k++) d[k] = uint8_t((out[k] * kk + d[k] * (255 - kk) + 255) >> 8);
  } else {
    for (int k = 0; k < 4; k++) d[k] = out[k];
  }
}

// src: one pixel per 4 bytes (stride 0 for a solid colour); cov: one byte per pixel or null.
void blend_span(const uint8_t* src, size_t src_stride, uint8_t* dst, size_t npix, BlendMode bm,
                const uint8_t* cov) {
  if (bm.mix == Mix::Normal) {
    for (size_t p = 0; p < npix; p++)
      compose_pixel(src + p * src_stride, dst + p * 4, bm.compose, cov ? cov + p : nullptr);
  } else {
    for (size_t p = 0; p < npix; p++) {
      uint8_t mixed[4];
      mix_pixel(src + p * src_stride, dst + p * 4, bm.mix, mixed);
      compose_pixel(mixed, dst + p * 4, bm.compose, cov ? cov + p : nullptr);
    }
  }
}

void blend_exported(const uint8_t* src, uint8_t* dst, size_t n, BlendMode bm, const uint8_t* cov) {
  blend_span(src, 4, dst, n, bm, cov);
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
    if (std::isnan(e) || e < 0) ei = 0;
    else if (e >= 1.8e19f) ei = ~uint64_t(0);
    else ei = uint64_t(e);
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

template <typename Store>
void build_table(const std::vector<ColorSegment>& segs, size_t n, Store store) {
  const float fn = float(n);
  const float inv = 1.0f / float(n - 1);
  float prev = 0.0f;
  for (const ColorSegment& s : segs) {
    size_t a = size_t(trunc_u32(prev * fn));
    size_t b = std::min(size_t(trunc_u32(s.end * fn)), n);
    prev = s.end;
    for (size_t j = a; j < b; j += 4) {
      for (size_t k = 0; k < 4 && j + k < n; k++) {
        float t = madd(float(k), inv, float(j) * inv);
        float c[4];
        for (int ch = 0; ch < 4; ch++) c[ch] = madd(s.slope[ch], t, s.base[ch]);
        if (s.straight)
          for (int ch = 0; ch < 3; ch++) c[ch] = c[ch] * c[3];
        float alpha = c[3];
        for (int ch = 0; ch < 4; ch++) c[ch] = std::min(std::min(c[ch], 1.0f), alpha);
        store(j + k, c);
      }
    }
  }
}

inline uint8_t table_byte(float c) {
  float v = madd(c, 255.0f, 0.5f);
  v = std::min(std::max(v, 0.0f), 255.0f);
  return uint8_t(v);
}

void ensure_table8(const GradientRecord& g) {
  std::call_once(g.table8_once, [&] {
    size_t n = table_size(g.segments);
    g.table8.entries.assign(n, 0u);
    build_table(g.segments, n, [&](size_t i, const float c[4]) {
      g.table8.entries[i] = uint32_t(table_byte(c[0])) | (uint32_t(table_byte(c[1])) << 8) |
                            (uint32_t(table_byte(c[2])) << 16) | (uint32_t(table_byte(c[3])) << 24);
    });
    g.table8.index_scale = float(n - 1);
  });
}

void ensure_tablef(const GradientRecord& g) {
  std::call_once(g.tablef_once, [&] {
    size_t n = table_size(g.segments);
    g.tablef.entries.assign(n * 4, 0.0f);
    build_table(g.segments, n, [&](size_t i, const float c[4]) {
      for (int k = 0; k < 4; k++) g.tablef.entries[i * 4 + k] = c[k];
    });
    g.tablef.index_scale = float(n - 1);
  });
}

constexpr float kZero12 = 1.0f / 4096.0f;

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

void gradient_positions(const GradientRecord& g, double px, double py, float* pos, size_t npix) {
  Vec2 p = g.to_gradient.apply({px, py});
  const float sxx = float(g.step_x[0]), sxy = float(g.step_x[1]);
  const float syx = float(g.step_y[0]), syy = float(g.step_y[1]);
  const size_t ncols = npix / 4;
  for (size_t c = 0; c < ncols; c += 2) {
    float bx = float(p.x), by = float(p.y);
    for (size_t half = 0; half < 2 && c + half < ncols; half++) {
      float cx = half ? bx + sxx : bx, cy = half ? by + sxy : by;
      for (int r = 0; r < 4; r++) {
        float x = madd(float(r), syx, cx), y = madd(float(r), syy, cy);
        pos[(c + half) * 4 + r] = t_of(g.shape, x, y);
      }
    }
    p.x = p.x + 2.0 * g.step_x[0];
    p.y = p.y + 2.0 * g.step_x[1];
  }
}

void gradient_fill(const GradientRecord& g, const float* pos, uint8_t* out, size_t npix) {
  if (!g.may_be_undefined) {
    ensure_table8(g);
    const auto& tab = g.table8;
    for (size_t i = 0; i < npix; i++) {
      float t = spread(pos[i], g.spread);
      uint32_t idx = trunc_u32(t * tab.index_scale);
      FOLARIA_RASTER_CHECK(idx < tab.entries.size(), "gradient index beyond its table");
      std::memcpy(out + i * 4, &tab.entries[idx], 4);
    }
    return;
  }
  ensure_tablef(g);
  const auto& tab = g.tablef;
  const size_t n = tab.entries.size() / 4;
  for (size_t i = 0; i < npix; i++) {
    float t = spread(pos[i], g.spread);
    uint32_t idx = trunc_u32(t * tab.index_scale);
    if (std::isnan(pos[i])) idx = 0xffffffffu;
    idx = std::min<uint32_t>(idx, uint32_t(n - 1));
    const float* e = &tab.entries[size_t(idx) * 4];
    for (int k = 0; k < 4; k++) out[i * 4 + k] = table_byte(e[k]);
    if (std::isnan(pos[i])) std::memset(out + i * 4, 0, 4);
  }
}

// ---------------------------------------------------------------------------------------------
// Images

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
        bits -= uint32_t(int32_t(k));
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

inline void cubic_weights(float t, float w[4]) {
  static const float C[4][4] = {{-0.3888889f, 0.8333334f, -0.5f, 0.05555556f},
                                {1.1666666f, -1.9999999f, 0.0f, 0.8888889f},
                                {-1.1666666f, 1.4999998f, 0.5f, 0.05555556f},
                                {0.3888889f, -0.33333334f, 0.0f, 0.0f}};
  for (int i = 0; i < 4; i++) w[i] = madd(madd(madd(C[i][0], t, C[i][1]), t, C[i][2]), t, C[i][3]);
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
    float c = std::min(std::max(s[ch], 0.0f), 1.0f);
    out[ch] = uint8_t(madd(c, 255.0f, 0.5f));
  }
}

void image_fill(const ImageRecord& rec, const Pixmap* pm, uint32_t X0, uint32_t Y0, uint8_t* out,
                size_t ncols) {
  if (!pm || pm->width == 0 || pm->height == 0 ||
      pm->data.size() < size_t(pm->width) * pm->height) {
    std::memset(out, 0, ncols * 16);
    return;
  }
  ImageCtx ic{rec, *pm, pm->width, pm->height, 1.0f / float(pm->width),
              1.0f / float(pm->height)};
  const Affine& T = rec.to_image;
  double X = double(uint16_t(X0)) + 0.5, Y = double(uint16_t(Y0)) + 0.5;
  Vec2 start{(T.a * X + T.c * Y) + T.e, (T.b * X + T.d * Y) + T.f};
  const float syx = float(rec.step_y[0]), syy = float(rec.step_y[1]);
  const float sxy = float(rec.step_x[1]);
  const bool axis = std::abs(sxy) <= kZero12 && std::abs(syx) <= kZero12;
  const uint8_t q = rec.quality;
  if (axis && q < 2) {
    float u[4], v[4];
    for (int r = 0; r < 4; r++) {
      u[r] = madd(float(r), syx, float(start.x));
      v[r] = madd(float(r), syy, float(start.y));
    }
    const float dx = float(rec.step_x[0]);
    for (size_t c = 0; c < ncols; c++) {
      for (int r = 0; r < 4; r++) {
        if (q == 0) {
          sample_nearest(ic, u[r], v[r], out + c * 16 + r * 4);
        } else {
          sample_bilinear(ic, u[r], v[r], out + c * 16 + r * 4);
        }
        u[r] = u[r] + dx;
      }
    }
    return;
  }
  Vec2 p = start;
  for (size_t c = 0; c < ncols; c++) {
    for (int r = 0; r < 4; r++) {
      float u = madd(float(r), syx, float(p.x));
      float v = madd(float(r), syy, float(p.y));
      uint8_t* o = out + c * 16 + r * 4;
      if (q == 0) sample_nearest(ic, u, v, o);
      else if (q == 1) sample_bilinear(ic, u, v, o);
      else sample_bicubic(ic, u, v, o);
    }
    p.x = p.x + rec.step_x[0];
    p.y = p.y + rec.step_x[1];
  }
}

// ---------------------------------------------------------------------------------------------
// Span painting and command execution

SharedPixmap resolve_image(const ImageSource& src, const ImageResolver& resolver) {
  if (!src.by_id) return src.pixmap;
  SharedPixmap pm = resolver(src.id);
  if (!pm) throw RasterInvariant("Image " + std::to_string(src.id) + " is not registered");
  return pm;
}

// Coverage per pixel from alphas and the per-draw mask, or null when full.
const uint8_t* coverage_of(FineRasterizer& st, uint32_t x, size_t npix, const uint8_t* alphas,
                           const MaskRepr* mask, uint8_t* scratch) {
  if (!mask) return alphas;
  const uint32_t X = uint32_t(st.tile_x) * 256 + x, Y = uint32_t(st.tile_y) * 4;
  for (size_t p = 0; p < npix; p++) {
    uint32_t col = X + uint32_t(p / 4), row = Y + uint32_t(p % 4);
    uint32_t m = (col < mask->width && row < mask->height)
                     ? mask->data[size_t(row) * mask->width + col]
                     : 255;
    scratch[p] = alphas ? d255(m * alphas[p]) : uint8_t(m);
  }
  return scratch;
}

void fill_span(FineRasterizer& st, uint32_t x, uint32_t width, const Paint& paint, BlendMode bm,
               const EncodedPaints& eps, const ImageResolver& resolver, const uint8_t* alphas,
               const MaskRepr* mask) {
  FOLARIA_RASTER_CHECK(x <= 256 && x + width <= 256, "span leaves the tile");
  FOLARIA_RASTER_CHECK(st.depth >= 1, "fill with no buffer");
  uint8_t* dst = st.top().b + size_t(x) * 16;
  const size_t npix = size_t(width) * 4;
  const bool def = bm.is_default();
  uint8_t covbuf[1024];
  if (paint.kind == Paint::Solid) {
    const PremulRgba8 c = paint.solid.premul_u8;
    if (c.a == 255 && def && !alphas && !mask) {
      fill_opaque(dst, npix, c.to_u32());
    } else if (def && !mask) {
      if (alphas) alpha_fill_solid_over(dst, npix, c, alphas);
      else fill_solid_over(dst, npix, c);
    } else {
      const uint8_t* cov = coverage_of(st, x, npix, alphas, mask, covbuf);
      const uint8_t s[4] = {c.r, c.g, c.b, c.a};
      blend_span(s, 0, dst, npix, bm, cov);
    }
    return;
  }
  FOLARIA_RASTER_CHECK(paint.index < eps.size(), "paint index beyond the encoded paints");
  const EncodedPaint& ep = eps[paint.index];
  const uint32_t X0 = uint32_t(uint16_t(uint32_t(st.tile_x) * 256 + x));
  const uint32_t Y0 = uint32_t(st.tile_y) * 4;
  bool translucent;
  const bool direct_ok = def && !mask && !alphas;
  uint8_t* target;
  if (auto* g = std::get_if<std::unique_ptr<GradientRecord>>(&ep)) {
    const GradientRecord& gr = **g;
    translucent = gr.translucent;
    target = (direct_ok && !translucent) ? dst : st.paint_buffer.b + size_t(x) * 16;
    gradient_positions(gr, double(X0) + 0.5, double(uint16_t(Y0)) + 0.5, st.positions, npix);
    gradient_fill(gr, st.positions, target, npix);
  } else {
    const ImageRecord& ir = std::get<ImageRecord>(ep);
    SharedPixmap pm = resolve_image(ir.source, resolver);
    translucent = ir.translucent;
    target = (direct_ok && !translucent) ? dst : st.paint_buffer.b + size_t(x) * 16;
    image_fill(ir, pm.get(), X0, Y0, target, width);
  }
  if (target == dst) return;
  if (def && !mask) {
    if (alphas) alpha_fill_paint_over(dst, npix, target, alphas);
    else fill_paint_over(dst, npix, target);
    return;
  }
  const uint8_t* cov = coverage_of(st, x, npix, alphas, mask, covbuf);
  blend_span(target, 4, dst, npix, bm, cov);
}

const uint8_t* alpha_slice(const std::vector<uint8_t>& alphas, uint64_t start, uint32_t width) {
  FOLARIA_RASTER_CHECK(start + uint64_t(width) * 4 <= alphas.size(), "coverage beyond the buffer");
  return alphas.data() + start;
}

void run_cmd(FineRasterizer& st, const Cmd& in_cmd, const FineInputs& in) {
  // Spans past the live columns only touch pixels that are never packed.
  const uint32_t live = st.live_columns;
  Cmd clipped_storage;
  const Cmd* cp = &in_cmd;
  if (in_cmd.tag <= CmdTag::ClipStrip && in_cmd.tag != CmdTag::PushBuf &&
      in_cmd.tag != CmdTag::PopBuf && uint32_t(in_cmd.x) + in_cmd.width > live) {
    if (in_cmd.x >= live) return;
    clipped_storage.tag = in_cmd.tag;
    clipped_storage.x = in_cmd.x;
    clipped_storage.width = uint16_t(live - in_cmd.x);
    clipped_storage.alpha_offset = in_cmd.alpha_offset;
    clipped_storage.attrs_idx = in_cmd.attrs_idx;
    cp = &clipped_storage;
  }
  const Cmd& cmd = *cp;
  switch (cmd.tag) {
    case CmdTag::Fill:
    case CmdTag::AlphaFill: {
      FOLARIA_RASTER_CHECK(cmd.attrs_idx < in.attrs.fill.size(), "fill attributes out of range");
      const FillAttrs& a = in.attrs.fill[cmd.attrs_idx];
      const uint8_t* al = nullptr;
      if (cmd.tag == CmdTag::AlphaFill)
        al = alpha_slice(in.alphas, uint64_t(a.alpha_base_idx) + cmd.alpha_offset, cmd.width);
      fill_span(st, cmd.x, cmd.width, a.paint, a.blend_mode, in.eps, in.resolver, al,
                a.mask.get());
      break;
    }
    case CmdTag::PushBuf:
      st.push_zero();
      break;
    case CmdTag::PopBuf:
      st.pop();
      break;
    case CmdTag::ClipFill:
    case CmdTag::ClipStrip: {
      FOLARIA_RASTER_CHECK(st.depth >= 2, "clip with fewer than two buffers");
      FOLARIA_RASTER_CHECK(uint32_t(cmd.x) + cmd.width <= 256, "clip span leaves the tile");
      const uint8_t* src = st.blend_buffers[st.depth - 1].b + size_t(cmd.x) * 16;
      uint8_t* dst = st.blend_buffers[st.depth - 2].b + size_t(cmd.x) * 16;
      if (cmd.tag == CmdTag::ClipFill) {
        fill_paint_over(dst, size_t(cmd.width) * 4, src);
      } else {
        FOLARIA_RASTER_CHECK(cmd.attrs_idx < in.attrs.clip.size(), "clip attributes out of range");
        const ClipAttrs& ca = in.attrs.clip[cmd.attrs_idx];
        const uint8_t* al =
            alpha_slice(in.alphas, uint64_t(ca.alpha_base_idx) + cmd.alpha_offset, cmd.width);
        alpha_fill_paint_over(dst, size_t(cmd.width) * 4, src, al);
      }
      break;
    }
    case CmdTag::PushZeroClip:
    case CmdTag::PopZeroClip:
      // Markers for the filtered-layer pass; they draw nothing.
      break;
    case CmdTag::Filter:
    case CmdTag::BatchEnd:
      break;
    case CmdTag::Blend: {
      FOLARIA_RASTER_CHECK(st.depth >= 2, "blend with fewer than two buffers");
      const uint8_t* src = st.blend_buffers[st.depth - 1].b;
      uint8_t* dst = st.blend_buffers[st.depth - 2].b;
      if (cmd.blend.is_default()) fill_paint_over(dst, size_t(live) * 4, src);
      else blend_span(src, 4, dst, size_t(live) * 4, cmd.blend, nullptr);
      break;
    }
    case CmdTag::Opacity: {
      if (cmd.opacity == 1.0f) break;
      float o = cmd.opacity;
      // An opacity above 1 must not wrap around.
      if (o > 1.0f) o = 1.0f;
      float v = madd(o, 255.0f, 0.5f);
      uint32_t op8 = v > 0.0f ? uint32_t(std::min(v, 255.0f)) : 0;
      uint8_t* b = st.top().b;
      for (size_t i = 0; i < size_t(live) * 16; i++) b[i] = d255(b[i] * op8);
      break;
    }
    case CmdTag::Mask: {
      const MaskRepr* m = cmd.mask.get();
      uint8_t* b = st.top().b;
      for (uint32_t c = 0; c < live; c++) {
        for (uint32_t r = 0; r < 4; r++) {
          uint32_t X = uint32_t(st.tile_x) * 256 + c, Y = uint32_t(st.tile_y) * 4 + r;
          uint32_t mv = (m && X < m->width && Y < m->height) ? m->data[size_t(Y) * m->width + X] : 0;
          uint8_t* p = b + (c * 4 + r) * 4;
          for (int k = 0; k < 4; k++) p[k] = d255(p[k] * mv);
        }
      }
      break;
    }
  }
}

void pack(const ScratchTile& t, const Region& reg) {
  uint32_t c = 0;
#if HWY_TARGET != HWY_SCALAR
  if (reg.height == 4) {
    const hn::FixedTag<uint32_t, 4> d;
    const hn::Repartition<uint64_t, decltype(d)> d64;
    const uint32_t* src = reinterpret_cast<const uint32_t*>(t.b);
    for (; c + 4 <= reg.width; c += 4) {
      auto a = hn::Load(d, src + c * 4), b = hn::Load(d, src + c * 4 + 4),
           e = hn::Load(d, src + c * 4 + 8), f = hn::Load(d, src + c * 4 + 12);
      auto t0 = hn::BitCast(d64, hn::InterleaveLower(d, a, b));
      auto t1 = hn::BitCast(d64, hn::InterleaveLower(d, e, f));
      auto t2 = hn::BitCast(d64, hn::InterleaveUpper(d, a, b));
      auto t3 = hn::BitCast(d64, hn::InterleaveUpper(d, e, f));
      hn::StoreU(hn::BitCast(d, hn::InterleaveLower(d64, t0, t1)), d, reinterpret_cast<uint32_t*>(reg.rows[0]) + c);
      hn::StoreU(hn::BitCast(d, hn::InterleaveUpper(d64, t0, t1)), d, reinterpret_cast<uint32_t*>(reg.rows[1]) + c);
      hn::StoreU(hn::BitCast(d, hn::InterleaveLower(d64, t2, t3)), d, reinterpret_cast<uint32_t*>(reg.rows[2]) + c);
      hn::StoreU(hn::BitCast(d, hn::InterleaveUpper(d64, t2, t3)), d, reinterpret_cast<uint32_t*>(reg.rows[3]) + c);
    }
  }
#endif
  const uint32_t c0 = c;
  for (uint32_t r = 0; r < reg.height; r++) {
    uint8_t* row = reg.rows[r];
    for (c = c0; c < reg.width; c++) std::memcpy(row + c * 4, t.b + (c * 4 + r) * 4, 4);
  }
}

void unpack(const Region& reg, ScratchTile& t) {
  for (uint32_t r = 0; r < reg.height; r++) {
    const uint8_t* row = reg.rows[r];
    for (uint32_t c = 0; c < reg.width; c++) std::memcpy(t.b + (c * 4 + r) * 4, row + c * 4, 4);
  }
}


float probe_gradient_t(const GradientRecord& g, double x, double y) {
  Vec2 p = g.to_gradient.apply({x, y});
  return t_of(g.shape, float(p.x), float(p.y));
}
size_t probe_table_entries(const GradientRecord& g) {
  if (g.may_be_undefined) {
    ensure_tablef(g);
    return g.tablef.entries.size() / 4;
  }
  ensure_table8(g);
  return g.table8.entries.size();
}
uint32_t probe_gradient_pixel(const GradientRecord& g, float t) {
  uint8_t out[4];
  gradient_fill(g, &t, out, 1);
  uint32_t v;
  std::memcpy(&v, out, 4);
  return v;
}
uint32_t probe_image_index(float t, uint32_t n, SpreadMode m) {
  return index_of(extend(t, n, 1.0f / float(n), m), n);
}
uint32_t probe_image_sample(const ImageRecord& rec, float u, float v) {
  SharedPixmap keep = rec.source.pixmap;
  if (!keep || keep->width == 0 || keep->height == 0) return 0;
  ImageCtx ic{rec, *keep, keep->width, keep->height, 1.0f / float(keep->width),
              1.0f / float(keep->height)};
  uint8_t out[4];
  if (rec.quality == 0) sample_nearest(ic, u, v, out);
  else if (rec.quality == 1) sample_bilinear(ic, u, v, out);
  else sample_bicubic(ic, u, v, out);
  uint32_t r;
  std::memcpy(&r, out, 4);
  return r;
}

}  // namespace

extern const LevelFineOps kFineOps;
const LevelFineOps kFineOps = {&run_cmd,          &fill_span,          &pack,
                               &unpack,               &blend_exported,     &probe_gradient_t,
                               &probe_table_entries,  &probe_gradient_pixel, &probe_image_index,
                               &probe_image_sample};

}  // namespace HWY_NAMESPACE
}  // namespace folaria::raster
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace folaria::raster {

const LevelFineOps& fine_ops(SimdLevel level) {
  switch (level) {
    case SimdLevel::Fallback:
      return N_SCALAR::kFineOps;
    case SimdLevel::Sse4_2:
      return N_SSE4::kFineOps;
    default:
      return N_AVX2::kFineOps;
  }
}

}  // namespace folaria::raster
#endif
