// The per-level copies of the blurred rounded rectangle: a superellipse distance to the
// rectangle and two values of a fast erf give each pixel's coverage. Compiled once per SIMD
// target; `madd` is fused only on AVX2.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pdf/raster/cpu/blurred_rect_levels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>

#include "pdf/raster/cpu/blurred_rect_levels.h"

HWY_BEFORE_NAMESPACE();
namespace folaria::raster {
namespace HWY_NAMESPACE {
namespace {

#if HWY_TARGET == HWY_AVX2
inline float madd(float a, float b, float c) { return __builtin_fmaf(a, b, c); }
#else
inline float madd(float a, float b, float c) { return a * b + c; }
#endif

// trunc(x * 255 + 0.5) limited to 0..255 (negative and NaN give 0).
inline uint8_t to_byte(float x) {
  float v = madd(x, 255.0f, 0.5f);
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return uint8_t(v);
}

inline float erf_fast(float x) {
  x = std::min(std::max(x, -10.0f), 10.0f) * 1.1283792f;
  const float x2 = x * x;
  float p = madd(0.0104f, x2, 0.03395f);
  p = madd(x2, p, 0.24295f);
  const float y = madd(x2 * x, p, x);
  return y / std::sqrt(madd(y, y, 1.0f));
}

inline float coverage(const BlurredRoundedRectRecord& r, float half_w, float half_h, float off_x,
                      float off_y, float px, float py) {
  const float x0 = std::abs(px - half_w) - off_x;
  const float y0 = std::abs(py - half_h) - off_y;
  const float mx = x0 > 0.0f ? x0 : 0.0f;  // an undefined x0 counts as 0
  const float my = y0 > 0.0f ? y0 : 0.0f;
  // pow(0, e) + pow(0, e) is 0 and so is its root: the inside skips both calls.
  const float dp = (mx == 0.0f && my == 0.0f)
                       ? 0.0f
                       : std::pow(std::pow(mx, r.exponent) + std::pow(my, r.exponent),
                                  r.inv_exponent);
  const float dn = std::min(std::max(x0, y0), 0.0f);
  const float d = (dp + dn) - r.r1;
  return r.scale * (erf_fast(r.inv_std_dev * (r.min_edge + d)) - erf_fast(r.inv_std_dev * d));
}

}  // namespace

void blurred_rect_fill(const BlurredRoundedRectRecord& r, uint32_t X0, uint32_t Y0, uint8_t* out,
                       size_t ncols) {
  const float half_w = r.width * 0.5f, half_h = r.height * 0.5f;
  const float off_x = r.adjusted_width * 0.5f - r.r1, off_y = r.adjusted_height * 0.5f - r.r1;
  const float sxx = float(r.step_x[0]), sxy = float(r.step_x[1]);
  const float syx = float(r.step_y[0]), syy = float(r.step_y[1]);
  Vec2 p = r.to_rect.apply({double(X0) + 0.5, double(Y0) + 0.5});
  for (size_t c = 0; c < ncols; c += 2) {
    const float bx = float(p.x), by = float(p.y);
    for (size_t half = 0; half < 2 && c + half < ncols; half++) {
      const float cx = half ? bx + sxx : bx, cy = half ? by + sxy : by;
      for (int row = 0; row < 4; row++) {
        const float x = madd(float(row), syx, cx), y = madd(float(row), syy, cy);
        const float a = coverage(r, half_w, half_h, off_x, off_y, x, y);
        uint8_t* o = out + ((c + half) * 4 + size_t(row)) * 4;
        for (int k = 0; k < 4; k++) o[k] = to_byte(r.color[k] * a);
      }
    }
    p.x = p.x + 2.0 * r.step_x[0];
    p.y = p.y + 2.0 * r.step_x[1];
  }
}

float probe_blurred_rect_alpha(const BlurredRoundedRectRecord& r, float px, float py) {
  return coverage(r, r.width * 0.5f, r.height * 0.5f, r.adjusted_width * 0.5f - r.r1,
                  r.adjusted_height * 0.5f - r.r1, px, py);
}

float probe_blurred_rect_erf(float x) { return erf_fast(x); }

}  // namespace HWY_NAMESPACE
}  // namespace folaria::raster
HWY_AFTER_NAMESPACE();
