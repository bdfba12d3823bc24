// The per-level copies of the fine stage: fills, blending, span painting, packing.
// Compiled once per SIMD target; `madd` is fused only on AVX2.
// Highway compiles this file once per target: the include order below is part of that.
// clang-format off
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pdf/raster/cpu/fine_levels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "pdf/raster/cpu/fine.h"
#include "pdf/raster/cpu/blurred_rect_levels.h"
#include "pdf/raster/cpu/paint_levels.h"
// clang-format on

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

// Where the destination of a source-over alpha fill comes from: the buffer, or one colour that
// every pixel holds (then nothing is loaded), transparent in the cheapest case.
enum class OverDst { Buffer, Const, Clear };

#if HWY_TARGET != HWY_SCALAR
// Source-over of one solid colour with per-pixel alphas, on the even and odd bytes of 16-bit
// lanes: the constants of one fill, then one vector of pixels at a time.
template <class D16>
struct SolidOver {
  hn::Vec<D16> lo_mask, hi_mask, v255, sa, se, so, bge, bgo;
  SolidOver(D16 d16, const PremulRgba8& c, uint32_t bg)
      : lo_mask(hn::Set(d16, uint16_t(0x00ff))),
        hi_mask(hn::Set(d16, uint16_t(0xff00))),
        v255(hn::Set(d16, uint16_t(255))),
        sa(hn::Set(d16, uint16_t(c.a))) {
    const hn::Repartition<uint32_t, D16> d32;
    const auto src16 = hn::BitCast(d16, hn::Set(d32, c.to_u32()));
    se = hn::And(src16, lo_mask);
    so = hn::ShiftRight<8>(src16);
    const auto bg16 = hn::BitCast(d16, hn::Set(d32, bg));
    bge = hn::And(bg16, lo_mask);
    bgo = hn::ShiftRight<8>(bg16);
  }
  // a16: each pixel's alpha in both 16-bit lanes of its word; de, dodd: the destination's even
  // and odd bytes, read only when the destination is not transparent.
  template <bool kOverDst>
  HWY_INLINE hn::Vec<D16> over(hn::Vec<D16> a16, hn::Vec<D16> de, hn::Vec<D16> dodd) const {
    auto even = hn::Add(hn::Mul(se, a16), v255);
    auto odd = hn::Add(hn::Mul(so, a16), v255);
    if constexpr (kOverDst) {
      const auto inv = hn::Sub(v255, hn::ShiftRight<8>(hn::Add(hn::Mul(sa, a16), v255)));
      even = hn::Add(even, hn::Mul(de, inv));
      odd = hn::Add(odd, hn::Mul(dodd, inv));
    }
    return hn::Or(hn::ShiftRight<8>(even), hn::And(odd, hi_mask));
  }
};
#endif

template <OverDst kDst>
void alpha_fill_solid_over_t(uint8_t* dst, size_t npix, const PremulRgba8& c, const uint8_t* al,
                             uint32_t bg = 0) {
  size_t p = 0;
#if HWY_TARGET != HWY_SCALAR
  const hn::ScalableTag<uint8_t> d8;
  const hn::Repartition<uint16_t, decltype(d8)> d16;
  const hn::Repartition<uint32_t, decltype(d8)> d32;
  const hn::Rebind<uint8_t, decltype(d32)> d8q;
  const size_t P = hn::Lanes(d32);  // pixels per vector
  const SolidOver<decltype(d16)> k(d16, c, bg);
  for (; p + P <= npix; p += P) {
    // The pixel's alpha in both 16-bit lanes of its word.
    const auto a32 = hn::PromoteTo(d32, hn::LoadU(d8q, al + p));
    const auto a16 = hn::BitCast(d16, hn::Or(a32, hn::ShiftLeft<16>(a32)));
    auto de = k.bge, dodd = k.bgo;
    if constexpr (kDst == OverDst::Buffer) {
      const auto v = hn::BitCast(d16, hn::LoadU(d8, dst + p * 4));
      de = hn::And(v, k.lo_mask);
      dodd = hn::ShiftRight<8>(v);
    }
    const auto out = k.template over<kDst != OverDst::Clear>(a16, de, dodd);
    hn::StoreU(hn::BitCast(d8, out), d8, dst + p * 4);
  }
#endif
  const uint8_t s[4] = {c.r, c.g, c.b, c.a};
  for (uint8_t* q = dst + p * 4; p < npix; p++, q += 4) {
    const uint32_t a = al[p];
    const uint32_t t = d255(uint32_t(c.a) * a);
    for (int k = 0; k < 4; k++) {
      const uint32_t dk = kDst == OverDst::Buffer ? uint32_t(q[k]) : (bg >> (8 * k)) & 255;
      q[k] = uint8_t((dk * (255 - t) + uint32_t(s[k]) * a + 255) >> 8);
    }
  }
}

void alpha_fill_solid_over(uint8_t* dst, size_t npix, const PremulRgba8& c, const uint8_t* al) {
  alpha_fill_solid_over_t<OverDst::Buffer>(dst, npix, c, al);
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
  // The largest channel becomes s and the smallest 0 exactly; only the middle one is scaled.
  for (int k = 0; k < 3; k++) {
    float v = ((c[k] - m) * s) / den;
    v = c[k] == M ? s : c[k] == m ? 0.0f : v;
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
      case Compose::Clear:
        fa = 0;
        fb = 0;
        break;
      case Compose::Copy:
        fa = 255;
        fb = 0;
        break;
      case Compose::Dest:
        fa = 0;
        fb = 255;
        break;
      case Compose::SrcOver:
        fa = 255;
        fb = 255 - sa;
        break;
      case Compose::DestOver:
        fa = 255 - da;
        fb = 255;
        break;
      case Compose::SrcIn:
        fa = da;
        fb = 0;
        break;
      case Compose::DestIn:
        fa = 0;
        fb = sa;
        break;
      case Compose::SrcOut:
        fa = 255 - da;
        fb = 0;
        break;
      case Compose::DestOut:
        fa = 0;
        fb = 255 - sa;
        break;
      case Compose::SrcAtop:
        fa = da;
        fb = 255 - sa;
        break;
      case Compose::DestAtop:
        fa = 255 - da;
        fb = sa;
        break;
      case Compose::Xor:
        fa = 255 - da;
        fb = 255 - sa;
        break;
      default:
        break;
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
// Span painting and command execution

SharedPixmap resolve_image(const ImageSource& src, const ImageResolver& resolver) {
  if (!src.by_id) return src.pixmap;
  SharedPixmap pm = resolver(src.id);
  if (!pm) throw RasterInvariant("Image " + std::to_string(src.id) + " is not registered");
  return pm;
}

// The tint of an image, over its sampled pixels: integer arithmetic, the same at every level.
void apply_tint(const ImageTint& tint, uint8_t* px, size_t npix) {
  const float a = tint.color[3];
  const uint32_t t[4] = {to_byte(tint.color[0] * a), to_byte(tint.color[1] * a),
                         to_byte(tint.color[2] * a), to_byte(a)};
  const bool mask = tint.mode == TintMode::AlphaMask;
  size_t i = 0;
#if HWY_TARGET != HWY_SCALAR
  const hn::ScalableTag<uint8_t> d8;
  const hn::Repartition<uint16_t, decltype(d8)> d16;
  const hn::Repartition<uint32_t, decltype(d8)> d32;
  const size_t P = hn::Lanes(d32);
  // R and B sit in the even bytes of the 16-bit lanes, G and A in the odd ones.
  const auto even_f = hn::BitCast(d16, hn::Set(d32, t[0] | (t[2] << 16)));
  const auto odd_f = hn::BitCast(d16, hn::Set(d32, t[1] | (t[3] << 16)));
  const auto rep = hn::Set(d32, 0x01010101u);
  for (; i + P <= npix; i += P) {
    auto v = hn::BitCast(d16, hn::LoadU(d8, px + i * 4));
    // AlphaMask scales the tint by the alpha: the alpha copied into all four bytes.
    if (mask) v = hn::BitCast(d16, hn::Mul(hn::ShiftRight<24>(hn::BitCast(d32, v)), rep));
    hn::StoreU(hn::BitCast(d8, scale_bytes(d16, v, even_f, odd_f)), d8, px + i * 4);
  }
#endif
  for (; i < npix; i++) {
    uint8_t* p = px + i * 4;
    const uint32_t pa = p[3];
    for (int k = 0; k < 4; k++) p[k] = d255(t[k] * (mask ? pa : p[k]));
  }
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

// A solid colour without a per-draw mask, by the kernel its blend and coverage select.
void solid_span(uint8_t* dst, size_t npix, const PremulRgba8& c, BlendMode bm,
                const uint8_t* alphas) {
  if (bm.is_default()) {
    if (alphas)
      alpha_fill_solid_over(dst, npix, c, alphas);
    else if (c.a == 255)
      fill_opaque(dst, npix, c.to_u32());
    else
      fill_solid_over(dst, npix, c);
    return;
  }
  const uint8_t s[4] = {c.r, c.g, c.b, c.a};
  blend_span(s, 0, dst, npix, bm, alphas);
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
    if (!mask) {
      solid_span(dst, npix, paint.solid.premul_u8, bm, alphas);
      return;
    }
    const PremulRgba8 c = paint.solid.premul_u8;
    const uint8_t* cov = coverage_of(st, x, npix, alphas, mask, covbuf);
    const uint8_t s[4] = {c.r, c.g, c.b, c.a};
    blend_span(s, 0, dst, npix, bm, cov);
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
  } else if (auto* im = std::get_if<ImageRecord>(&ep)) {
    const ImageRecord& ir = *im;
    SharedPixmap pm = resolve_image(ir.source, resolver);
    translucent = ir.translucent;
    target = (direct_ok && !translucent) ? dst : st.paint_buffer.b + size_t(x) * 16;
    image_fill(ir, pm.get(), X0, Y0, target, width);
    if (ir.tint) apply_tint(*ir.tint, target, npix);
  } else if (auto* br = std::get_if<BlurredRoundedRectRecord>(&ep)) {
    target = st.paint_buffer.b + size_t(x) * 16;
    blurred_rect_fill(*br, X0, Y0, target, width);
  } else {
    throw RasterInvariant("external texture paints are not supported");
  }
  if (target == dst) return;
  if (def && !mask) {
    if (alphas)
      alpha_fill_paint_over(dst, npix, target, alphas);
    else
      fill_paint_over(dst, npix, target);
    return;
  }
  const uint8_t* cov = coverage_of(st, x, npix, alphas, mask, covbuf);
  blend_span(target, 4, dst, npix, bm, cov);
}

const uint8_t* alpha_slice(const std::vector<uint8_t>& alphas, uint64_t start, uint32_t width) {
  FOLARIA_RASTER_CHECK(start + uint64_t(width) * 4 <= alphas.size(), "coverage beyond the buffer");
  return alphas.data() + start;
}

// Writes the colours of the deferred groups in `groups` into the bottom buffer.
void write_deferred(FineRasterizer& st, uint64_t groups) {
  groups &= st.deferred;
  st.deferred &= ~groups;
  uint8_t* base = st.blend_buffers[0].b;
  while (groups) {
    const unsigned g = unsigned(__builtin_ctzll(groups));
    groups &= groups - 1;
    const uint32_t c = (st.deferred_own >> g) & 1 ? st.deferred_color[g] : st.deferred_one;
    uint8_t* d = base + size_t(g) * 64;
#if HWY_TARGET != HWY_SCALAR
    const hn::ScalableTag<uint32_t> d32;
    const size_t N = hn::Lanes(d32);
    const auto v = hn::Set(d32, c);
    for (size_t i = 0; i < 16; i += N) hn::Store(v, d32, reinterpret_cast<uint32_t*>(d) + i);
#else
    for (int i = 0; i < 16; i++) std::memcpy(d + i * 4, &c, 4);
#endif
  }
}

// The deferred colours are written with whole vectors only (a partial write loads the vector
// and stores it back whole), so every later vector read is served from one earlier write.
void begin_deferred(FineRasterizer& st, uint32_t bg) {
  const uint32_t groups = st.live_columns / 4;
  st.deferred = groups >= 64 ? ~uint64_t(0) : (uint64_t(1) << groups) - 1;
  st.deferred_own = 0;
  st.deferred_one = bg;
}

// Bit g set where deferred_color[g] == c, for the groups g0 <= g < g1 (and some around them).
uint64_t equal_bits(const uint32_t* col, uint32_t c, uint32_t g0 = 0, uint32_t g1 = 64) {
  uint64_t bits = 0;
#if HWY_TARGET != HWY_SCALAR
  const hn::ScalableTag<uint32_t> d;
  const size_t N = hn::Lanes(d);
  const auto v = hn::Set(d, c);
  for (size_t i = g0 & ~(N - 1); i < g1; i += N) {
    uint8_t b[8] = {0};
    hn::StoreMaskBits(d, hn::Eq(hn::Load(d, col + i), v), b);
    bits |= uint64_t(b[0]) << i;
  }
#else
  for (size_t i = g0; i < g1; i++) bits |= uint64_t(col[i] == c) << i;
#endif
  return bits;
}

// deferred_color[g] = c for every bit g of `bits`.
void set_colors(uint32_t* col, uint64_t bits, uint32_t c) {
#if HWY_TARGET != HWY_SCALAR
  const hn::ScalableTag<uint32_t> d;
  const size_t N = hn::Lanes(d);
  const uint64_t lanes = (uint64_t(1) << N) - 1;
  const auto v = hn::Set(d, c);
  for (size_t i = 0; i < 64 && (bits >> i); i += N) {
    const uint8_t b = uint8_t((bits >> i) & lanes);
    if (!b) continue;
    if (b == lanes) {
      hn::Store(v, d, col + i);
    } else {
      const uint8_t bb[8] = {b};
      hn::Store(hn::IfThenElse(hn::LoadMaskBits(d, bb), v, hn::Load(d, col + i)), d, col + i);
    }
  }
#else
  for (; bits; bits &= bits - 1) col[__builtin_ctzll(bits)] = c;
#endif
}

// Gives the deferred groups of `groups` that share deferred_one their own colour entries.
void own_groups(FineRasterizer& st, uint64_t groups) {
  groups &= st.deferred & ~st.deferred_own;
  if (!groups) return;
  set_colors(st.deferred_color, groups, st.deferred_one);
  st.deferred_own |= groups;
}

inline uint64_t group_bits(uint32_t g0, uint32_t g1) {
  const uint64_t hi = g1 >= 64 ? ~uint64_t(0) : (uint64_t(1) << g1) - 1;
  return hi & ~((uint64_t(1) << g0) - 1);
}

// Colour `u` after a solid fill at coverage `cov` (full when !with_alphas), as the span kernel
// the fill selects computes it for a pixel.
inline uint32_t map_solid(uint32_t u, const PremulRgba8& c, BlendMode bm, bool with_alphas,
                          int cov) {
  if (bm.is_default()) {
    // The source-over kernels channel by channel, as their vector loops compute them; the
    // word is taken apart with shifts so nothing goes through memory.
    const uint32_t cw = c.to_u32();
    if (!with_alphas && c.a == 255) return cw;
    const uint32_t a = uint32_t(cov), t = with_alphas ? uint32_t(d255(uint32_t(c.a) * a)) : 0;
    uint32_t out = 0;
    for (int k = 0; k < 4; k++) {
      const uint32_t dk = (u >> (8 * k)) & 255, sk = (cw >> (8 * k)) & 255;
      const uint32_t r = with_alphas ? (dk * (255 - t) + sk * a + 255) >> 8
                                     : sk + d255(dk * (255 - uint32_t(c.a)));
      out |= (r & 255) << (8 * k);
    }
    return out;
  }
  alignas(16) uint32_t px[8];
  alignas(16) uint8_t cv[8];
  for (int i = 0; i < 8; i++) px[i] = u;
  std::memset(cv, cov, 8);
  solid_span(reinterpret_cast<uint8_t*>(px), 8, c, bm, with_alphas ? cv : nullptr);
  return px[0];
}

// A fill of the bottom buffer while some of its columns are deferred. A solid colour without
// a mask maps every pixel on its own, so a deferred group whose coverage is one value keeps a
// single colour: that colour is mapped once through the same kernel. Other groups of the span
// are written out first and painted as usual. False when the caller paints the span itself.
bool deferred_fill(FineRasterizer& st, const Cmd& cmd, const FineInputs& in) {
  const uint32_t g0 = cmd.x / 4, g1 = (uint32_t(cmd.x) + cmd.width) / 4;
  const uint64_t span = group_bits(g0, g1);
  const bool aligned = (cmd.x % 4) == 0 && (cmd.width % 4) == 0;
  if (!(st.deferred & span)) return false;
  FOLARIA_RASTER_CHECK(cmd.attrs_idx < in.attrs.fill.size(), "fill attributes out of range");
  const FillAttrs& a = in.attrs.fill[cmd.attrs_idx];
  if (!aligned || a.paint.kind != Paint::Solid || a.mask) {
    write_deferred(st, aligned ? span : st.deferred);
    return false;
  }
  const uint8_t* al = nullptr;
  if (cmd.tag == CmdTag::AlphaFill)
    al = alpha_slice(in.alphas, uint64_t(a.alpha_base_idx) + cmd.alpha_offset, cmd.width);
  const PremulRgba8 c = a.paint.solid.premul_u8;
  const BlendMode bm = a.blend_mode;
  uint8_t* base = st.blend_buffers[0].b;
  // Deferred groups whose coverage is not one value are written out and painted as usual.
  uint64_t lazy = st.deferred & span;
  if (al) {
    for (uint64_t m = lazy; m;) {
      const unsigned g = unsigned(__builtin_ctzll(m));
      m &= m - 1;
      const uint8_t* q = al + size_t(g - g0) * 16;
      uint64_t w0, w1;
      std::memcpy(&w0, q, 8);
      std::memcpy(&w1, q + 8, 8);
      if (w0 != w1 || w0 != uint64_t(q[0]) * 0x0101010101010101ull) lazy &= ~(uint64_t(1) << g);
    }
    write_deferred(st, span & ~lazy);
  }
  // Runs of groups held in the buffer.
  for (uint64_t m = span & ~lazy; m;) {
    const unsigned r0 = unsigned(__builtin_ctzll(m));
    const uint64_t above = ~m & ~((uint64_t(1) << r0) - 1);
    const unsigned r1 = above ? unsigned(__builtin_ctzll(above)) : 64;
    solid_span(base + size_t(r0) * 64, size_t(r1 - r0) * 16, c, bm,
               al ? al + size_t(r0 - g0) * 16 : nullptr);
    m = r1 >= 64 ? 0 : m & ~((uint64_t(1) << r1) - 1);
  }
  // Deferred groups: one colour each, mapped once per distinct colour and coverage.
  auto map = [&](uint32_t u, int cov) __attribute__((always_inline)) {
    return map_solid(u, c, bm, al != nullptr, cov);
  };
  if (!al) {
    if (uint64_t shared = lazy & ~st.deferred_own) {
      // Of the groups sharing deferred_one, the fewer take colours of their own: those the span
      // misses keep the old one, or those it covers take the new one.
      const uint64_t missed = st.deferred & ~st.deferred_own & ~span;
      const uint32_t out = map(st.deferred_one, 255);
      if (__builtin_popcountll(shared) >= __builtin_popcountll(missed)) {
        own_groups(st, missed);
        st.deferred_one = out;
      } else {
        set_colors(st.deferred_color, shared, out);
        st.deferred_own |= shared;
      }
      lazy &= ~shared;
    }
    while (lazy) {
      const uint32_t u = st.deferred_color[__builtin_ctzll(lazy)];
      const uint64_t same = equal_bits(st.deferred_color, u, g0, g1) & lazy;
      set_colors(st.deferred_color, same, map(u, 255));
      lazy &= ~same;
    }
    return true;
  }
  own_groups(st, lazy);
  // Runs of groups with one colour and one coverage share a mapped colour, written at once.
  uint32_t memo_in = 0, memo_out = 0;
  int memo_cov = -1;
  uint64_t run = 0;
  for (uint64_t m = lazy; m;) {
    const unsigned g = unsigned(__builtin_ctzll(m));
    m &= m - 1;
    const int cov = al[size_t(g - g0) * 16];
    const uint32_t u = st.deferred_color[g];
    if (cov != memo_cov || u != memo_in) {
      if (run) set_colors(st.deferred_color, run, memo_out);
      run = 0;
      memo_in = u;
      memo_cov = cov;
      memo_out = map(u, cov);
    }
    run |= uint64_t(1) << g;
  }
  if (run) set_colors(st.deferred_color, run, memo_out);
  return true;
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
  if (st.deferred) {
    if ((cmd.tag == CmdTag::Fill || cmd.tag == CmdTag::AlphaFill) && st.depth == 1) {
      if (deferred_fill(st, cmd, in)) return;
    } else {
      write_deferred(st, st.deferred);
    }
  }
  switch (cmd.tag) {
    case CmdTag::Fill:
    case CmdTag::AlphaFill: {
      FOLARIA_RASTER_CHECK(cmd.attrs_idx < in.attrs.fill.size(), "fill attributes out of range");
      const FillAttrs& a = in.attrs.fill[cmd.attrs_idx];
      const uint8_t* al = nullptr;
      if (cmd.tag == CmdTag::AlphaFill)
        al = alpha_slice(in.alphas, uint64_t(a.alpha_base_idx) + cmd.alpha_offset, cmd.width);
      fill_span(st, cmd.x, cmd.width, a.paint, a.blend_mode, in.eps, in.resolver, al, a.mask.get());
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
      if (cmd.blend.is_default())
        fill_paint_over(dst, size_t(live) * 4, src);
      else
        blend_span(src, 4, dst, size_t(live) * 4, cmd.blend, nullptr);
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
      FOLARIA_RASTER_CHECK(cmd.attrs_idx < in.attrs.masks.size(), "mask command without its mask");
      const MaskRepr* m = in.attrs.masks[cmd.attrs_idx].get();
      uint8_t* b = st.top().b;
      for (uint32_t c = 0; c < live; c++) {
        for (uint32_t r = 0; r < 4; r++) {
          uint32_t X = uint32_t(st.tile_x) * 256 + c, Y = uint32_t(st.tile_y) * 4 + r;
          uint32_t mv =
              (m && X < m->width && Y < m->height) ? m->data[size_t(Y) * m->width + X] : 0;
          uint8_t* p = b + (c * 4 + r) * 4;
          for (int k = 0; k < 4; k++) p[k] = d255(p[k] * mv);
        }
      }
      break;
    }
  }
}

#if HWY_TARGET != HWY_SCALAR
// Four vectors of column-major pixels (four per column, in the order the tile keeps them),
// transposed into the region's four rows from column c on.
template <class D>
HWY_INLINE void store_transposed(D d, hn::Vec<D> a, hn::Vec<D> b, hn::Vec<D> e, hn::Vec<D> f,
                                 const Region& reg, uint32_t c) {
  const hn::Repartition<uint64_t, D> d64;
  auto t0 = hn::BitCast(d64, hn::InterleaveLower(d, a, b));
  auto t1 = hn::BitCast(d64, hn::InterleaveLower(d, e, f));
  auto t2 = hn::BitCast(d64, hn::InterleaveUpper(d, a, b));
  auto t3 = hn::BitCast(d64, hn::InterleaveUpper(d, e, f));
  auto row = [&](int r) { return reinterpret_cast<uint32_t*>(reg.rows[r]) + c; };
  hn::StoreU(hn::BitCast(d, hn::InterleaveLower(d64, t0, t1)), d, row(0));
  hn::StoreU(hn::BitCast(d, hn::InterleaveUpper(d64, t0, t1)), d, row(1));
  hn::StoreU(hn::BitCast(d, hn::InterleaveLower(d64, t2, t3)), d, row(2));
  hn::StoreU(hn::BitCast(d, hn::InterleaveUpper(d64, t2, t3)), d, row(3));
}
#endif

// Transposes columns [c0, c1) of the tile into the region; c0 is a multiple of 4.
void pack_cols(const ScratchTile& t, const Region& reg, uint32_t c0, uint32_t c1) {
  uint32_t c = c0;
#if HWY_TARGET != HWY_SCALAR
  if (reg.height == 4) {
    const hn::FixedTag<uint32_t, 4> d;
    const uint32_t* src = reinterpret_cast<const uint32_t*>(t.b);
#if HWY_TARGET == HWY_AVX2
    // Eight columns at a time: columns c..c+3 in the lower blocks and c+4..c+7 in the upper
    // ones, so the per-block transpose leaves each row's eight pixels in one register.
    const hn::Twice<decltype(d)> d2;
    if (c + 8 <= c1 && (reinterpret_cast<uintptr_t>(reg.rows[0] + size_t(c) * 4) & 31) == 16) {
      // Four columns first, so the rows' 32-byte stores below stay within cache lines.
      store_transposed(d, hn::Load(d, src + c * 4), hn::Load(d, src + c * 4 + 4),
                       hn::Load(d, src + c * 4 + 8), hn::Load(d, src + c * 4 + 12), reg, c);
      c += 4;
    }
    for (; c + 8 <= c1; c += 8) {
      const uint32_t* q = src + c * 4;
      auto a = hn::Combine(d2, hn::Load(d, q + 16), hn::Load(d, q));
      auto b = hn::Combine(d2, hn::Load(d, q + 20), hn::Load(d, q + 4));
      auto e = hn::Combine(d2, hn::Load(d, q + 24), hn::Load(d, q + 8));
      auto f = hn::Combine(d2, hn::Load(d, q + 28), hn::Load(d, q + 12));
      store_transposed(d2, a, b, e, f, reg, c);
    }
#endif
    for (; c + 4 <= c1; c += 4) {
      auto a = hn::Load(d, src + c * 4), b = hn::Load(d, src + c * 4 + 4),
           e = hn::Load(d, src + c * 4 + 8), f = hn::Load(d, src + c * 4 + 12);
      store_transposed(d, a, b, e, f, reg, c);
    }
  }
#endif
  const uint32_t cs = c;
  for (uint32_t r = 0; r < reg.height; r++) {
    uint8_t* row = reg.rows[r];
    for (c = cs; c < c1; c++) std::memcpy(row + c * 4, t.b + (c * 4 + r) * 4, 4);
  }
}

void pack(const ScratchTile& t, const Region& reg) { pack_cols(t, reg, 0, reg.width); }

#if HWY_TARGET != HWY_SCALAR
// alpha_fill_solid_over_t over one colour for columns [c0, c1) of a region of four rows,
// computed in the order the rows want: per 128-bit block of four columns, one byte shuffle
// takes row r's alphas of the four columns (column-major in the buffer) to whole pixels, so the
// results are row r's pixels in order and go straight to the target. Returns the first column
// left (less than a vector's worth).
template <OverDst kDst, class D8>
HWY_INLINE uint32_t alpha_over_rows(D8 d8, const Region& reg, uint32_t c0, uint32_t c1,
                                    const PremulRgba8& c, const uint8_t* al, uint32_t bg) {
  static_assert(kDst != OverDst::Buffer);
  const hn::Repartition<uint16_t, D8> d16;
  const uint32_t step = uint32_t(hn::Lanes(d8) / 4);  // columns: four per 128-bit block
  // Pixel j of a block takes the alpha of row r of the block's column j, in both 16-bit lanes
  // of its word (0x80 gives a zero byte).
  alignas(16) static constexpr uint8_t kRow[4][16] = {
      {0, 0x80, 0, 0x80, 4, 0x80, 4, 0x80, 8, 0x80, 8, 0x80, 12, 0x80, 12, 0x80},
      {1, 0x80, 1, 0x80, 5, 0x80, 5, 0x80, 9, 0x80, 9, 0x80, 13, 0x80, 13, 0x80},
      {2, 0x80, 2, 0x80, 6, 0x80, 6, 0x80, 10, 0x80, 10, 0x80, 14, 0x80, 14, 0x80},
      {3, 0x80, 3, 0x80, 7, 0x80, 7, 0x80, 11, 0x80, 11, 0x80, 15, 0x80, 15, 0x80}};
  const SolidOver<decltype(d16)> ker(d16, c, bg);
  uint32_t col = c0;
  for (; col + step <= c1; col += step) {
    const auto A = hn::LoadU(d8, al + size_t(col - c0) * 4);
    for (int r = 0; r < 4; r++) {
      const auto a16 = hn::BitCast(d16, hn::TableLookupBytesOr0(A, hn::LoadDup128(d8, kRow[r])));
      const auto out = ker.template over<kDst == OverDst::Const>(a16, ker.bge, ker.bgo);
      hn::StoreU(hn::BitCast(d8, out), d8, reg.rows[r] + size_t(col) * 4);
    }
  }
  return col;
}
#endif

// Source-over of solid colour `c` with alphas `al` onto background `bg` in columns [x, e) of
// the bottom buffer's tile, into the target's columns [x, min(e, w)).
template <OverDst kDst>
HWY_INLINE void alpha_over_to_target(FineRasterizer& st, const Region& reg, uint32_t x, uint32_t e,
                                     uint32_t w, const PremulRgba8& c, const uint8_t* al,
                                     uint32_t bg) {
  uint32_t col = x;
  const uint32_t end = std::min(e, w);
#if HWY_TARGET != HWY_SCALAR
  if (reg.height == 4) {
    const hn::ScalableTag<uint8_t> d8;
    const hn::FixedTag<uint8_t, 16> d8b;  // four columns
    // Most spans at the edges of a shape are four or eight columns wide: one step.
    if (end - col == 4) {
      alpha_over_rows<kDst>(d8b, reg, col, end, c, al, bg);
      return;
    }
    if (hn::Lanes(d8) == 32 && end - col == 8) {
      alpha_over_rows<kDst>(d8, reg, col, end, c, al, bg);
      return;
    }
    // Spans start and end on four columns: the full width first, four columns for the rest.
    // A first block of four keeps the rows' wider stores within cache lines.
    if (hn::Lanes(d8) > 16 && end >= col + 12 &&
        (reinterpret_cast<uintptr_t>(reg.rows[0] + size_t(col) * 4) & 31) == 16)
      col = alpha_over_rows<kDst>(d8b, reg, col, col + 4, c, al, bg);
    col = alpha_over_rows<kDst>(d8, reg, col, end, c, al + size_t(col - x) * 4, bg);
    col = alpha_over_rows<kDst>(d8b, reg, col, end, c, al + size_t(col - x) * 4, bg);
  }
#endif
  if (col >= end) return;
  alpha_fill_solid_over_t<kDst>(st.blend_buffers[0].b + size_t(col) * 16, size_t(e - col) * 4, c,
                                al + size_t(col - x) * 4, bg);
  pack_cols(st.blend_buffers[0], reg, col, end);
}

#if HWY_TARGET != HWY_SCALAR
// Columns [c0, c1) (whole groups of four) of four rows of one alignment on 16 bytes, set to one
// colour: the column loop outside and the rows inside, so a run costs one loop of its length (a
// loop per row costs about as much again as the stores). Columns c with (c - lead) % lanes == 0
// start a full vector.
HWY_INLINE void fill_quad(uint32_t* const r[4], uint32_t lead, uint32_t c0, uint32_t c1,
                          uint32_t color) {
  const hn::ScalableTag<uint32_t> d;
  const hn::FixedTag<uint32_t, 4> d4;
  const uint32_t N = uint32_t(hn::Lanes(d));
  const auto v = hn::Set(d, color);
  const auto v4 = hn::Set(d4, color);
  uint32_t c = c0;
  if (N > 4 && c < c1 && ((c - lead) & (N - 1)) != 0) {
    for (int k = 0; k < 4; k++) hn::StoreU(v4, d4, r[k] + c);
    c += 4;
  }
  for (; c + N <= c1; c += N)
    for (int k = 0; k < 4; k++) hn::Store(v, d, r[k] + c);
  for (; c < c1; c += 4)
    for (int k = 0; k < 4; k++) hn::StoreU(v4, d4, r[k] + c);
}
#endif

#if HWY_TARGET != HWY_SCALAR
// Aligned vectors of v from p + i on while a whole one fits below n, four a step; i ends past
// them.
template <class D, class V>
HWY_INLINE void store_run(D d, V v, uint32_t* p, size_t& i, size_t n) {
  const size_t N = hn::Lanes(d);
  for (; i + 4 * N <= n; i += 4 * N) {
    hn::Store(v, d, p + i);
    hn::Store(v, d, p + i + N);
    hn::Store(v, d, p + i + 2 * N);
    hn::Store(v, d, p + i + 3 * N);
  }
  for (; i + N <= n; i += N) hn::Store(v, d, p + i);
}
#endif

// Writes one colour into columns [c0, c1) of every row of the region. Stores are the target's
// bottleneck: runs of whole groups of four on rows aligned to 16 bytes are written with one
// store per byte, full vectors on vector boundaries (a store across two cache lines costs about
// a quarter more) and 16 bytes at either end; other runs with overlapping unaligned vectors.
// Runs shorter than this (in columns) are written four rows per column step; longer ones row by
// row, where the loop per row costs less than interleaving four rows.
constexpr size_t kColumnOuterRun = 128;
constexpr size_t kStringStoreRun = 128;
// Pixels of a run of one colour from which fill_run takes the string store.
constexpr size_t kStringStoreFill = 1024;
void fill_cols(const Region& reg, uint32_t c0, uint32_t c1, uint32_t color, bool string_stores) {
  if (c1 <= c0) return;
  const size_t n = c1 - c0;
#if HWY_TARGET != HWY_SCALAR
  if (reg.height == 4 && n % 4 == 0 && n < kColumnOuterRun) {
    // Four rows of one alignment: the column loop outside and the rows inside, so a run costs
    // one loop of its length (a loop per row costs about as much again as the stores).
    const size_t N = hn::Lanes(hn::ScalableTag<uint32_t>());
    uint32_t* p[4];
    for (int r = 0; r < 4; r++) {
      p[r] = reinterpret_cast<uint32_t*>(reg.rows[r] + size_t(c0) * 4);
      // One load per pointer: the driver has just stored them one by one, and a vector load
      // of all four waits until those stores leave, behind every pending store to the target.
      asm("" : "+r"(p[r]));
    }
    const uintptr_t a0 = reinterpret_cast<uintptr_t>(p[0]);
    const size_t mis = a0 & (N * 4 - 1);
    if (mis % 16 == 0 && ((reinterpret_cast<uintptr_t>(p[1]) - a0) & (N * 4 - 1)) == 0 &&
        ((reinterpret_cast<uintptr_t>(p[2]) - a0) & (N * 4 - 1)) == 0 &&
        ((reinterpret_cast<uintptr_t>(p[3]) - a0) & (N * 4 - 1)) == 0) {
      fill_quad(p, uint32_t((N * 4 - mis) % (N * 4) / 4), 0, uint32_t(n), color);
      return;
    }
  }
#endif
#if defined(__x86_64__) && HWY_TARGET != HWY_AVX2
  // Below AVX2 the string store writes long runs into a target outside the caches faster than
  // 16-byte vectors can. A target in the caches takes the vectors, four a step: about twice as
  // fast there, where the string store's start costs as much as a row's stores. Without vectors
  // the string store is the fastest everywhere.
  if ((string_stores || HWY_TARGET == HWY_SCALAR) && n >= kStringStoreRun) {
    for (uint32_t r = 0; r < reg.height; r++) {
      void* dst = reg.rows[r] + size_t(c0) * 4;
      size_t count = n;
      asm volatile("rep stosl" : "+D"(dst), "+c"(count) : "a"(color) : "memory");
    }
    return;
  }
#else
  (void)string_stores;
#endif
  for (uint32_t r = 0; r < reg.height; r++) {
    uint8_t* row = reg.rows[r] + size_t(c0) * 4;
    size_t i = 0;
#if HWY_TARGET != HWY_SCALAR
    const hn::ScalableTag<uint32_t> d;
    const hn::FixedTag<uint32_t, 4> d4;
    const size_t N = hn::Lanes(d);
    const auto v = hn::Set(d, color);
    const auto v4 = hn::Set(d4, color);
    uint32_t* row32 = reinterpret_cast<uint32_t*>(row);
    const size_t mis = reinterpret_cast<uintptr_t>(row) & (N * 4 - 1);
    if (n % 4 == 0 && mis % 16 == 0) {
      if (mis) {
        hn::StoreU(v4, d4, row32);
        i = 4;
      }
      store_run(d, v, row32, i, n);
      for (; i < n; i += 4) hn::StoreU(v4, d4, row32 + i);
      continue;
    }
    if (n >= N && mis % 4 == 0) {
      hn::StoreU(v, d, row32);
      i = mis ? N - mis / 4 : 0;
      store_run(d, v, row32, i, n);
      hn::StoreU(v, d, row32 + n - N);
      continue;
    }
    for (; i + N <= n; i += N) hn::StoreU(v, d, row32 + i);
#endif
    for (; i < n; i++) std::memcpy(row + i * 4, &color, 4);
  }
}

// `npix` pixels of one colour from `dst` on (4-byte aligned): the long runs of the driver (rows
// across several tiles, bands of one colour across the target). Vector stores on vector
// boundaries, four at a step, with one unaligned store at either end.
void fill_run(uint8_t* dst, size_t npix, uint32_t color) {
  uint32_t* d32 = reinterpret_cast<uint32_t*>(dst);
  size_t i = 0;
#if defined(__x86_64__) && HWY_TARGET != HWY_AVX2 && HWY_TARGET != HWY_SCALAR
  // As in fill_cols, the string store writes long runs faster than 16-byte vectors (from about
  // 4 KB on, by a quarter at 64 KB and more).
  if (npix >= kStringStoreFill) {
    asm volatile("rep stosl" : "+D"(d32), "+c"(npix) : "a"(color) : "memory");
    return;
  }
#endif
#if HWY_TARGET != HWY_SCALAR
  const hn::ScalableTag<uint32_t> d;
  const size_t N = hn::Lanes(d);
  if (npix >= 4 * N) {
    const auto v = hn::Set(d, color);
    hn::StoreU(v, d, d32);
    i = (N - (reinterpret_cast<uintptr_t>(dst) / 4) % N) % N;
    store_run(d, v, d32, i, npix);
    hn::StoreU(v, d, d32 + npix - N);
    return;
  }
#elif defined(__x86_64__)
  asm volatile("rep stosl" : "+D"(d32), "+c"(npix) : "a"(color) : "memory");
  return;
#endif
  for (; i < npix; i++) d32[i] = color;
}

// Bit g set where group g's colour differs from group g - 1's (bit 0 always set).
uint64_t color_changes(const uint32_t* col, uint32_t groups) {
  uint64_t bits = 1;
#if HWY_TARGET != HWY_SCALAR
  const hn::ScalableTag<uint32_t> d;
  const uint32_t N = uint32_t(hn::Lanes(d));
  // Lane j against lane j - 1 of the same vector; the first lane of each vector on its own.
  alignas(32) static constexpr uint32_t kPrev[8] = {0, 0, 1, 2, 3, 4, 5, 6};
  const auto idx = hn::SetTableIndices(d, kPrev);
  for (uint32_t i = 0; i < groups; i += N) {
    const auto cur = hn::Load(d, col + i);
    uint8_t b[8] = {0};
    hn::StoreMaskBits(d, hn::Ne(cur, hn::TableLookupLanes(cur, idx)), b);
    bits |= uint64_t(b[0]) << i;
    if (i > 0) bits |= uint64_t(col[i] != col[i - 1]) << i;
  }
#else
  for (uint32_t i = 1; i < groups; i++) bits |= uint64_t(col[i] != col[i - 1]) << i;
#endif
  return bits;
}

void pack_deferred(FineRasterizer& st, const Region& reg) {
  FOLARIA_RASTER_CHECK(st.depth == 1, "tile packed with layers open");
  const ScratchTile& t = st.blend_buffers[0];
  const uint64_t def = st.deferred;
  st.deferred = 0;
  const uint32_t w = reg.width;
  const uint32_t groups = (w + 3) / 4;
  const uint64_t live = groups >= 64 ? ~uint64_t(0) : (uint64_t(1) << groups) - 1;
  // A run ends where the kind changes (deferred or written) or, among deferred groups, where
  // the colour changes.
  const uint64_t kind_change = (def ^ (def << 1)) | 1;
  // Groups with colours of their own that came out equal to the shared one pack with it.
  bool one = true;
  for (uint64_t o = def & st.deferred_own; o && one; o &= o - 1)
    one = st.deferred_color[__builtin_ctzll(o)] == st.deferred_one;
  if (!one) {
    st.deferred = def;
    own_groups(st, def);
  }
  const uint64_t starts =
      (def && !one ? (color_changes(st.deferred_color, groups) & def) : 0) | kind_change;
  uint64_t m = starts & live;
  while (m) {
    const uint32_t g = unsigned(__builtin_ctzll(m));
    m &= m - 1;
    const uint32_t e = m ? unsigned(__builtin_ctzll(m)) : groups;
    if ((def >> g) & 1)
      fill_cols(reg, g * 4, std::min(e * 4, w), one ? st.deferred_one : st.deferred_color[g],
                st.string_stores);
    else
      pack_cols(t, reg, g * 4, std::min(e * 4, w));
  }
  st.deferred = 0;
}

void unpack(const Region& reg, ScratchTile& t) {
  for (uint32_t r = 0; r < reg.height; r++) {
    const uint8_t* row = reg.rows[r];
    for (uint32_t c = 0; c < reg.width; c++) std::memcpy(t.b + (c * 4 + r) * 4, row + c * 4, 4);
  }
}

// True when the commands are fills of whole groups of four columns in disjoint spans from left
// to right: each span then paints over the background alone.
bool disjoint_fills(const Cmd* cmds, size_t n) {
  uint32_t end = 0;
  for (size_t i = 0; i < n; i++) {
    const Cmd& c = cmds[i];
    if ((c.tag != CmdTag::Fill && c.tag != CmdTag::AlphaFill) || ((c.x | c.width) & 3) != 0 ||
        c.x < end)
      return false;
    end = uint32_t(c.x) + c.width;
  }
  return true;
}

// A solid fill's colour over `bg`, through the memo of the last one mapped.
HWY_INLINE uint32_t memo_solid(SolidMemo& memo, PremulRgba8 c, uint32_t bg, BlendMode bm) {
  if (c.to_u32() != memo.color || bg != memo.bg || bm != memo.blend || !memo.valid) {
    memo.color = c.to_u32();
    memo.bg = bg;
    memo.blend = bm;
    memo.valid = true;
    memo.out = map_solid(bg, c, bm, false, 255);
  }
  return memo.out;
}

// Runs a tile's commands over background `bg` and packs the result into the region. Disjoint
// fills (a single draw's spans, say) go straight to the target: a solid fill over the
// background is one colour, any other span is painted in the scratch tile and packed alone.
void render_tile(FineRasterizer& st, const Cmd* cmds, size_t n, uint32_t bg, const FineInputs& in,
                 const Region& reg) {
  if (!disjoint_fills(cmds, n)) {
    begin_deferred(st, bg);
    for (size_t i = 0; i < n; i++) run_cmd(st, cmds[i], in);
    FOLARIA_RASTER_CHECK(st.depth == 1, "blend stack unbalanced at the end of a tile");
    pack_deferred(st, reg);
    return;
  }
  FOLARIA_RASTER_CHECK(st.depth == 1, "tile started with layers open");
  st.deferred = 0;
  // Tiles without commands (most of a sparse page) are their background.
  if (n == 0) return fill_cols(reg, 0, reg.width, bg, st.string_stores);
  const uint32_t w = reg.width, live = st.live_columns;
  uint8_t* base = st.blend_buffers[0].b;
  uint32_t pos = 0;  // columns before it are in the target
  // The colour of the last solid Fill over its background, kept across tiles: the spans of
  // one draw repeat it, band after band.
  SolidMemo& memo = st.solid_memo;
  // Read once: the stores below could alias them as far as the compiler knows.
  const FillAttrs* const fills = in.attrs.fill.data();
  const size_t n_fills = in.attrs.fill.size();
#if HWY_TARGET != HWY_SCALAR
  // Four rows of one alignment, on 16 bytes: the short runs of one colour are written here, with
  // no call and no alignment test per run (as fill_cols does them).
  const uint32_t kVecCols = uint32_t(hn::Lanes(hn::ScalableTag<uint32_t>()));
  uint32_t* const rows[4] = {
      reinterpret_cast<uint32_t*>(reg.rows[0]), reinterpret_cast<uint32_t*>(reg.rows[1]),
      reinterpret_cast<uint32_t*>(reg.rows[2]), reinterpret_cast<uint32_t*>(reg.rows[3])};
  const uintptr_t a0 = reinterpret_cast<uintptr_t>(rows[0]);
  const bool quad = reg.height == 4 && (a0 & 15) == 0 &&
                    ((reinterpret_cast<uintptr_t>(rows[1]) - a0) & (kVecCols * 4 - 1)) == 0 &&
                    ((reinterpret_cast<uintptr_t>(rows[2]) - a0) & (kVecCols * 4 - 1)) == 0 &&
                    ((reinterpret_cast<uintptr_t>(rows[3]) - a0) & (kVecCols * 4 - 1)) == 0;
  const uint32_t lead = uint32_t((kVecCols - (a0 / 4) % kVecCols) % kVecCols);
  auto solid = [&](uint32_t c0, uint32_t c1, uint32_t color) HWY_ATTR {
    if (quad && ((c1 - c0) & 3) == 0 && c1 - c0 < kColumnOuterRun)
      fill_quad(rows, lead, c0, c1, color);
    else
      fill_cols(reg, c0, c1, color, st.string_stores);
  };
#else
  auto solid = [&](uint32_t c0, uint32_t c1, uint32_t color) {
    fill_cols(reg, c0, c1, color, st.string_stores);
  };
#endif
  for (size_t i = 0; i < n; i++) {
    const Cmd& cmd = cmds[i];
    const uint32_t x = cmd.x;
    if (x >= live) break;  // so do the spans after it
    const uint32_t e = std::min<uint32_t>(x + cmd.width, live);
    // The spans of one draw mostly touch: no call for the empty gap.
    if (x > pos) solid(pos, x, bg);
    FOLARIA_RASTER_CHECK(cmd.attrs_idx < n_fills, "fill attributes out of range");
    const FillAttrs& a = fills[cmd.attrs_idx];
    const bool plain = a.paint.kind == Paint::Solid && !a.mask;
    if (plain && cmd.tag == CmdTag::Fill) {
      solid(x, std::min(e, w), memo_solid(memo, a.paint.solid.premul_u8, bg, a.blend_mode));
    } else if (plain && a.blend_mode.is_default()) {
      const uint8_t* al =
          alpha_slice(in.alphas, uint64_t(a.alpha_base_idx) + cmd.alpha_offset, e - x);
      if (bg == 0)
        alpha_over_to_target<OverDst::Clear>(st, reg, x, e, w, a.paint.solid.premul_u8, al, bg);
      else
        alpha_over_to_target<OverDst::Const>(st, reg, x, e, w, a.paint.solid.premul_u8, al, bg);
    } else {
      fill_opaque(base + size_t(x) * 16, size_t(e - x) * 4, bg);
      run_cmd(st, cmd, in);
      pack_cols(st.blend_buffers[0], reg, x, std::min(e, w));
    }
    pos = e;
  }
  fill_cols(reg, pos, w, bg, st.string_stores);
}

bool tile_colour(FineRasterizer& st, const Cmd* cmds, size_t n, uint32_t bg, uint32_t width,
                 const FineInputs& in, uint32_t* colour) {
  if (n == 0) {
    *colour = bg;
    return true;
  }
  // Solid draws side by side across the tile, each covering its columns fully (a fill, or
  // coverage that is 255 throughout, as at the straight edges of an aligned rectangle), make
  // one colour when each gives the same colour over the background.
  uint32_t pos = 0, out = 0;
  for (size_t i = 0; i < n; i++) {
    const Cmd& cmd = cmds[i];
    if (cmd.tag != CmdTag::Fill && cmd.tag != CmdTag::AlphaFill) return false;
    if (cmd.x >= width) continue;  // draws only columns beyond the target
    if (cmd.x != pos || (cmd.width & 3) != 0 || cmd.attrs_idx >= in.attrs.fill.size()) return false;
    const FillAttrs& a = in.attrs.fill[cmd.attrs_idx];
    if (a.paint.kind != Paint::Solid || a.mask) return false;
    const PremulRgba8 c = a.paint.solid.premul_u8;
    uint32_t px;
    if (cmd.tag == CmdTag::Fill) {
      px = memo_solid(st.solid_memo, c, bg, a.blend_mode);  // as render_tile maps it
    } else {
      if (!a.blend_mode.is_default()) return false;
      const uint32_t bytes = std::min<uint32_t>(cmd.width, width - cmd.x) * 4;
      const uint8_t* al =
          alpha_slice(in.alphas, uint64_t(a.alpha_base_idx) + cmd.alpha_offset, cmd.width);
      for (uint32_t k = 0; k < bytes; k += 8) {
        uint64_t v;
        std::memcpy(&v, al + k, 8);  // whole groups of four columns: 16 bytes at a time
        if (v != ~uint64_t(0)) return false;
      }
      // What render_tile's source-over gives at full coverage (as alpha_fill_solid_over_t).
      const uint8_t s[4] = {c.r, c.g, c.b, c.a};
      const uint32_t t = d255(uint32_t(c.a) * 255);
      px = 0;
      for (int k = 0; k < 4; k++) {
        const uint32_t dk = (bg >> (8 * k)) & 255;
        px |= ((dk * (255 - t) + uint32_t(s[k]) * 255 + 255) >> 8) << (8 * k);
      }
    }
    if (pos != 0 && px != out) return false;
    out = px;
    pos = cmd.x + cmd.width;
  }
  if (pos < width) return false;
  *colour = out;
  return true;
}

}  // namespace

extern const LevelFineOps kFineOps;
const LevelFineOps kFineOps = {&run_cmd,
                               &fill_span,
                               &pack,
                               &render_tile,
                               &unpack,
                               &tile_colour,
                               &fill_run,
                               &blend_exported,
                               &probe_gradient_t,
                               &probe_table_entries,
                               &probe_gradient_pixel,
                               &probe_image_index,
                               &probe_image_sample,
                               &probe_gradient_span_pixel,
                               &probe_image_span_pixel,
                               &probe_blurred_rect_alpha,
                               &probe_blurred_rect_erf};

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
