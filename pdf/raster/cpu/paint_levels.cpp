// The per-level copies of the gradient and image paints: positions, colour tables and the
// image samplers. Compiled once per SIMD target; `madd` is fused only on AVX2.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pdf/raster/cpu/paint_levels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "pdf/raster/core/paint.h"
#include "pdf/raster/cpu/paint_levels.h"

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

constexpr float kZero12 = 1.0f / 4096.0f;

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
  if (!(v > 0.0f)) return 0;  // negative and NaN
  return v >= 255.0f ? 255 : uint8_t(v);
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

}  // namespace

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

namespace {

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
    out[ch] = table_byte(c);  // NaN from undefined coordinates gives 0
  }
}

}  // namespace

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

}  // namespace HWY_NAMESPACE
}  // namespace folaria::raster
HWY_AFTER_NAMESPACE();
