// The per-level copies of the blurred rounded rectangle: a superellipse distance to the
// rectangle and two values of a fast erf give each pixel's coverage, 8 pixels (two columns)
// per step across the lanes of a vector. Compiled once per SIMD target; multiply-adds are
// fused only on AVX2.
// Highway compiles this file once per target: the include order below is part of that.
// clang-format off
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pdf/raster/cpu/blurred_rect_levels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <hwy/contrib/math/math-inl.h>

#include "pdf/raster/cpu/blurred_rect_levels.h"
#include "pdf/raster/cpu/paint_lanes_levels.h"
// clang-format on

HWY_BEFORE_NAMESPACE();
namespace folaria::raster {
namespace HWY_NAMESPACE {
namespace {

struct Consts {
  VF half_w, half_h, off_x, off_y, exponent, inv_exponent, r1, k, min_edge, scale;
  VF color[4];
  explicit Consts(const BlurredRoundedRectRecord& r) {
    const DF df;
    half_w = hn::Set(df, r.width * 0.5f);
    half_h = hn::Set(df, r.height * 0.5f);
    off_x = hn::Set(df, r.adjusted_width * 0.5f - r.r1);
    off_y = hn::Set(df, r.adjusted_height * 0.5f - r.r1);
    exponent = hn::Set(df, r.exponent);
    inv_exponent = hn::Set(df, r.inv_exponent);
    r1 = hn::Set(df, r.r1);
    k = hn::Set(df, r.inv_std_dev);
    min_edge = hn::Set(df, r.min_edge);
    scale = hn::Set(df, r.scale);
    for (int c = 0; c < 4; c++) color[c] = hn::Set(df, r.color[c]);
  }
};

HWY_INLINE VF erf_fast(VF x) {
  const DF df;
  x = hn::Mul(hn::Min(hn::Max(x, hn::Set(df, -10.0f)), hn::Set(df, 10.0f)),
              hn::Set(df, 1.1283792f));
  const VF x2 = hn::Mul(x, x);
  VF p = hn::MulAdd(hn::Set(df, 0.0104f), x2, hn::Set(df, 0.03395f));
  p = hn::MulAdd(x2, p, hn::Set(df, 0.24295f));
  const VF y = hn::MulAdd(hn::Mul(x2, x), p, x);
  return hn::Div(y, hn::Sqrt(hn::MulAdd(y, y, hn::Set(df, 1.0f))));
}

// b^e for b ≥ 0 (0 for b = 0), as exp(e · log b).
HWY_INLINE VF pow_nonneg(VF b, VF e) {
  const DF df;
  const auto pos = hn::Gt(b, hn::Zero(df));
  const VF safe = hn::IfThenElse(pos, b, hn::Set(df, 1.0f));
  return hn::IfThenElseZero(pos, hn::Exp(df, hn::Mul(e, hn::Log(df, safe))));
}

HWY_INLINE VF coverage(const Consts& c, VF px, VF py) {
  const DF df;
  const VF zero = hn::Zero(df);
  const VF x0 = hn::Sub(hn::Abs(hn::Sub(px, c.half_w)), c.off_x);
  const VF y0 = hn::Sub(hn::Abs(hn::Sub(py, c.half_h)), c.off_y);
  // An undefined x0 or y0 counts as 0; distances beyond 1e9 (whose powers would overflow)
  // are far outside any blur anyway.
  const VF big = hn::Set(df, 1e9f);
  const VF mx = hn::Min(hn::IfThenElseZero(hn::Gt(x0, zero), x0), big);
  const VF my = hn::Min(hn::IfThenElseZero(hn::Gt(y0, zero), y0), big);
  const VF sum = hn::Add(mx, my);
  VF dp = zero;
  // Pixels inside the straight parts need no power at all.
  if (!hn::AllTrue(df, hn::Eq(sum, zero))) {
    const VF s = hn::Add(pow_nonneg(mx, c.exponent), pow_nonneg(my, c.exponent));
    dp = pow_nonneg(s, c.inv_exponent);
  }
  const VF dn = hn::Min(hn::Max(x0, y0), zero);
  const VF d = hn::Sub(hn::Add(dp, dn), c.r1);
  const VF a = hn::Mul(
      c.scale, hn::Sub(erf_fast(hn::Mul(c.k, hn::Add(c.min_edge, d))), erf_fast(hn::Mul(c.k, d))));
  // Vector minimum and maximum drop an undefined operand; an undefined position must still
  // paint nothing.
  return hn::IfThenElseZero(hn::Not(hn::IsNaN(hn::Add(x0, y0))), a);
}

// trunc(x * 255 + 0.5) limited to 0..255 (negative and NaN give 0), in the low byte.
HWY_INLINE VU to_byte(VF x) {
  const DF df;
  const DU du;
  VF v = hn::MulAdd(x, hn::Set(df, 255.0f), hn::Set(df, 0.5f));
  v = hn::IfThenElseZero(hn::Gt(v, hn::Zero(df)), v);
  v = hn::Min(v, hn::Set(df, 255.0f));
  return hn::BitCast(du, hn::ConvertTo(DI(), v));
}

HWY_INLINE VU pixels(const Consts& c, VF px, VF py) {
  const VF a = coverage(c, px, py);
  return pack_bytes(to_byte(hn::Mul(c.color[0], a)), to_byte(hn::Mul(c.color[1], a)),
                    to_byte(hn::Mul(c.color[2], a)), to_byte(hn::Mul(c.color[3], a)));
}

}  // namespace

void blurred_rect_fill(const BlurredRoundedRectRecord& r, uint32_t X0, uint32_t Y0, uint8_t* out,
                       size_t ncols) {
  const Consts c(r);
  walk_column_pairs(r.to_rect.apply({double(X0) + 0.5, double(Y0) + 0.5}), r.step_x, r.step_y,
                    reinterpret_cast<uint32_t*>(out), ncols,
                    [&](VF x, VF y) HWY_ATTR { return pixels(c, x, y); });
}

float probe_blurred_rect_alpha(const BlurredRoundedRectRecord& r, float px, float py) {
  const DF df;
  return hn::GetLane(coverage(Consts(r), hn::Set(df, px), hn::Set(df, py)));
}

float probe_blurred_rect_erf(float x) {
  const DF df;
  return hn::GetLane(erf_fast(hn::Set(df, x)));
}

}  // namespace HWY_NAMESPACE
}  // namespace folaria::raster
HWY_AFTER_NAMESPACE();
