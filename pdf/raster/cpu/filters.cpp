#include "pdf/raster/cpu/filters.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "pdf/raster/cpu/layer_manager.h"

namespace folaria::raster {

namespace {

using Px = PremulRgba8;

int32_t round_sat(float v) {
  if (std::isnan(v)) return 0;
  float r = std::round(v);
  if (r >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
  if (r <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return int32_t(r);
}

// Half away from zero, limited to 0..255; NaN gives 0. The fraction v - trunc(v) is exact, so
// this equals rounding with std::round without a library call.
inline uint8_t round_byte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  const uint32_t i = uint32_t(v);
  return uint8_t(i + (v - float(i) >= 0.5f ? 1u : 0u));
}

// The mean of the two singular values of the linear part, times the deviation.
float device_sigma(float sd, const Affine& t) {
  float a = float(t.a), b = float(t.b), c = float(t.c), d = float(t.d);
  float S = a * a + b * b + c * c + d * d;
  float q = a * b + c * d, r = a * a - b * b + c * c - d * d;
  float D = std::sqrt(4.0f * q * q + r * r);
  auto root = [](float v) {
    float s = v >= 0.0f ? std::sqrt(v) : 0.0f;
    return std::max(s, 1e-6f);
  };
  float s1 = root((S + D) * 0.5f), s2 = root((S - D) * 0.5f);
  return (s1 + s2) * 0.5f * sd;
}

// Where a read at i of a line of n pixels lands; -1 for a transparent pixel.
inline int64_t edge_index(int64_t i, int64_t n, EdgeMode m) {
  if (i >= 0 && i < n) return i;
  switch (m) {
    case EdgeMode::Duplicate:
      return i < 0 ? 0 : n - 1;
    case EdgeMode::Wrap: {
      int64_t r = i % n;
      return r < 0 ? r + n : r;
    }
    case EdgeMode::Mirror: {
      int64_t p = 2 * n;
      int64_t r = i % p;
      if (r < 0) r += p;
      return r < n ? r : p - 1 - r;
    }
    default:
      return -1;
  }
}

constexpr Px kClear{};

// (3 · near + far + 2) / 4 of a doubling.
inline Px twice(const Px& n, const Px& f) {
  auto g = [](uint32_t p, uint32_t q) { return uint8_t((3 * p + q + 2) >> 2); };
  return {g(n.r, f.r), g(n.g, f.g), g(n.b, f.b), g(n.a, f.a)};
}

// A pixmap level: w × h pixels at the top-left of rows `stride` pixels long.
struct Level {
  Px* px;
  size_t stride;
  uint32_t w, h;
  Px* row(int64_t y) const { return px + size_t(y) * stride; }
};

// Bytes of the (1, 3, 3, 1) / 8 halving: out[i] = taps at a, b, c, d.
inline void halve_bytes(const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* d,
                        uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; i++)
    out[i] = uint8_t((uint32_t(a[i]) + 3 * uint32_t(b[i]) + 3 * uint32_t(c[i]) + d[i] + 4) >> 3);
}

// The line of n pixels with `before` and `after` pixels read through the edge mode around it.
void pad_line(const Px* src, int64_t n, int64_t before, int64_t after, EdgeMode m,
              std::vector<Px>& out) {
  out.resize(size_t(n + before + after));
  for (int64_t i = -before; i < 0; i++) {
    int64_t j = edge_index(i, n, m);
    out[size_t(i + before)] = j < 0 ? kClear : src[j];
  }
  std::memcpy(out.data() + before, src, size_t(n) * sizeof(Px));
  for (int64_t i = n; i < n + after; i++) {
    int64_t j = edge_index(i, n, m);
    out[size_t(i + before)] = j < 0 ? kClear : src[j];
  }
}

void decimate(Level& lv, std::vector<Px>& line, std::vector<Px>& saved, std::vector<Px>& zero,
              EdgeMode m) {
  const uint32_t w = lv.w, h = lv.h, w2 = w - w / 2, h2 = h - h / 2;
  // Rows: output x reads input 2x - 1 .. 2x + 2, so one pixel before and two after the row.
  for (uint32_t y = 0; y < h; y++) {
    Px* row = lv.row(y);
    pad_line(row, w, 1, 2, m, line);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(line.data());
    uint8_t* out = reinterpret_cast<uint8_t*>(row);
    for (uint32_t x = 0; x < w2; x++) {
      const uint8_t* q = p + size_t(x) * 8;
      halve_bytes(q, q + 4, q + 8, q + 12, out + size_t(x) * 4, 4);
    }
  }
  // Columns, row by row in place: output row y' reads input rows from 2y' - 1 on, so only a
  // wrapped read of row 0 or 1 can land on a row already written; those two are kept.
  const uint32_t keep = std::min<uint32_t>(h, 2);
  saved.resize(size_t(keep) * w2);
  for (uint32_t k = 0; k < keep; k++)
    std::memcpy(saved.data() + size_t(k) * w2, lv.row(k), size_t(w2) * sizeof(Px));
  zero.assign(w2, kClear);
  for (uint32_t y = 0; y < h2; y++) {
    const uint8_t* src[4];
    for (int k = 0; k < 4; k++) {
      int64_t j = edge_index(2 * int64_t(y) - 1 + k, h, m);
      const Px* r = j < 0            ? zero.data()
                    : j < int64_t(y) ? saved.data() + size_t(j) * w2  // j < 2
                                     : lv.row(j);
      src[k] = reinterpret_cast<const uint8_t*>(r);
    }
    halve_bytes(src[0], src[1], src[2], src[3], reinterpret_cast<uint8_t*>(lv.row(y)),
                size_t(w2) * 4);
  }
  lv.w = w2;
  lv.h = h2;
}

// Bytes of a doubling: even[i] = (3 p + before + 2) / 4, odd[i] = (3 p + after + 2) / 4; each
// index is read before it is written, so the rows may be the same.
inline void twice_bytes(const uint8_t* before, const uint8_t* p, const uint8_t* after,
                        uint8_t* even, uint8_t* odd, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const uint32_t c = 3 * uint32_t(p[i]);
    const uint8_t e = uint8_t((c + before[i] + 2) >> 2), o = uint8_t((c + after[i] + 2) >> 2);
    even[i] = e;
    if (odd) odd[i] = o;
  }
}

void upsample(Level& lv, uint32_t W2, uint32_t H2, std::vector<Px>& line, std::vector<Px>& saved,
              std::vector<Px>& zero, EdgeMode m) {
  const uint32_t w = lv.w, h = lv.h;
  for (uint32_t y = 0; y < h; y++) {
    Px* row = lv.row(y);
    pad_line(row, w, 1, 1, m, line);
    for (uint32_t x = 0; x < w; x++) {
      const Px& p = line[x + 1];
      row[2 * x] = twice(p, line[x]);
      if (2 * x + 1 < W2) row[2 * x + 1] = twice(p, line[x + 2]);
    }
  }
  // Columns, from the last row up: rows from 2y + 2 on are written by then, which only a
  // wrapped read of the last row reaches; that row is kept.
  saved.resize(W2);
  std::memcpy(saved.data(), lv.row(h - 1), size_t(W2) * sizeof(Px));
  zero.assign(W2, kClear);
  for (int64_t y = int64_t(h) - 1; y >= 0; y--) {
    const uint8_t* src[3];
    for (int k = 0; k < 3; k++) {
      int64_t j = edge_index(y - 1 + k, h, m);
      const Px* r = j < 0            ? zero.data()
                    : j >= 2 * y + 2 ? saved.data()  // j == h - 1
                                     : lv.row(j);
      src[k] = reinterpret_cast<const uint8_t*>(r);
    }
    uint8_t* even = reinterpret_cast<uint8_t*>(lv.row(2 * y));
    uint8_t* odd =
        2 * y + 1 < int64_t(H2) ? reinterpret_cast<uint8_t*>(lv.row(2 * y + 1)) : nullptr;
    twice_bytes(src[0], src[1], src[2], even, odd, size_t(W2) * 4);
  }
  lv.w = W2;
  lv.h = H2;
}

}  // namespace

std::optional<BlurPlan> canvas_blur_plan_device(float sigma) {
  if (!(sigma > 0.0f)) return std::nullopt;
  // From 2^18 on, a target of any size is decimated to a single pixel, so a larger deviation
  // shows nothing more (and an infinite one would never leave the loop below).
  sigma = std::min(sigma, 262144.0f);
  BlurPlan p;
  p.sigma = sigma;
  float v = sigma * sigma;
  p.n = 0;
  while (v > 4.0f) {
    v = (v - 3.0f) * 0.25f;
    p.n++;
  }
  float sr = std::sqrt(v);
  unsigned r = unsigned(std::ceil(3.0f * sr));
  p.taps = std::min(2u * r + 1u, 13u);
  const unsigned c = p.taps / 2;
  const float two_var = (sr + sr) * sr;
  float sum = 0;
  for (unsigned k = 0; k < p.taps; k++) {
    float x = float(int(k) - int(c));
    p.w[k] = std::pow(2.7182817f, -(x * x) / two_var);
    sum += p.w[k];
  }
  const float inv = 1.0f / sum;
  for (unsigned k = 0; k < p.taps; k++) p.w[k] *= inv;
  return p;
}

std::optional<BlurPlan> canvas_blur_plan(float std_deviation, const Affine& t) {
  return canvas_blur_plan_device(device_sigma(std_deviation, t));
}

namespace {

// One output pixel of the kernel along a line of n pixels read through the edge mode.
inline Px convolve_at(const Px* line, size_t stride, int64_t n, int64_t x, const float* kernel,
                      unsigned taps, EdgeMode m) {
  const int64_t c = taps / 2;
  float s[4] = {0, 0, 0, 0};
  for (unsigned k = 0; k < taps; k++) {
    int64_t j = edge_index(x - c + k, n, m);
    if (j < 0) continue;
    const Px& p = line[size_t(j) * stride];
    s[0] = s[0] + kernel[k] * float(p.r);
    s[1] = s[1] + kernel[k] * float(p.g);
    s[2] = s[2] + kernel[k] * float(p.b);
    s[3] = s[3] + kernel[k] * float(p.a);
  }
  return {round_byte(s[0]), round_byte(s[1]), round_byte(s[2]), round_byte(s[3])};
}

// Sums kernel[k] · src[k][i] over k in order for the n bytes of a run; every source reads
// inside its image, so the loop runs over bytes alone.
inline void convolve_run(const uint8_t* const* src, const float* kernel, unsigned taps, size_t n,
                         float* acc, uint8_t* out) {
  std::fill(acc, acc + n, 0.0f);
  for (unsigned k = 0; k < taps; k++) {
    const uint8_t* p = src[k];
    if (!p) continue;
    const float w = kernel[k];
    for (size_t i = 0; i < n; i++) acc[i] = acc[i] + w * float(p[i]);
  }
  for (size_t i = 0; i < n; i++) out[i] = round_byte(acc[i]);
}

}  // namespace

void canvas_blur_convolve(Pixmap& pm, Pixmap& scratch, uint32_t W, uint32_t H, const float* kernel,
                          unsigned taps, EdgeMode m) {
  if (W == 0 || H == 0) return;
  FOLARIA_RASTER_CHECK(scratch.width >= W && scratch.height >= H, "blur scratch too small");
  FOLARIA_RASTER_CHECK(taps >= 1 && taps <= 13, "blur kernel of more than 13 taps");
  const int64_t c = taps / 2;
  const size_t ss = scratch.width;
  std::vector<float> acc(size_t(W) * 4);
  // Rows: the columns whose taps all fall inside the row run as one span.
  const int64_t in0 = std::min<int64_t>(c, W),
                in1 = std::max<int64_t>(in0, int64_t(W) - (taps - 1 - c));
  for (uint32_t y = 0; y < H; y++) {
    const Px* row = pm.data.data() + size_t(y) * pm.width;
    Px* out = scratch.data.data() + size_t(y) * ss;
    for (int64_t x = 0; x < in0; x++) out[x] = convolve_at(row, 1, W, x, kernel, taps, m);
    if (in1 > in0) {
      const uint8_t* src[13];
      for (unsigned k = 0; k < taps; k++)
        src[k] = reinterpret_cast<const uint8_t*>(row + (in0 - c + k));
      convolve_run(src, kernel, taps, size_t(in1 - in0) * 4, acc.data(),
                   reinterpret_cast<uint8_t*>(out + in0));
    }
    for (int64_t x = std::max(in0, in1); x < int64_t(W); x++)
      out[x] = convolve_at(row, 1, W, x, kernel, taps, m);
  }
  // Columns: each output row sums whole source rows, chosen once through the edge mode.
  const uint8_t* src[13];
  for (uint32_t y = 0; y < H; y++) {
    for (unsigned k = 0; k < taps; k++) {
      int64_t j = edge_index(int64_t(y) - c + k, H, m);
      src[k] =
          j < 0 ? nullptr : reinterpret_cast<const uint8_t*>(scratch.data.data() + size_t(j) * ss);
    }
    convolve_run(src, kernel, taps, size_t(W) * 4, acc.data(),
                 reinterpret_cast<uint8_t*>(pm.data.data() + size_t(y) * pm.width));
  }
}

void canvas_gaussian_blur(Pixmap& pm, Pixmap& scratch, const BlurPlan& plan, EdgeMode edge) {
  if (pm.width == 0 || pm.height == 0) return;
  if (plan.n == 0) {
    canvas_blur_convolve(pm, scratch, pm.width, pm.height, plan.w, plan.taps, edge);
    return;
  }
  Level lv{pm.data.data(), pm.width, pm.width, pm.height};
  std::vector<Px> line, saved, zero;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  sizes.reserve(plan.n);
  for (unsigned i = 0; i < plan.n; i++) {
    sizes.push_back({lv.w, lv.h});
    decimate(lv, line, saved, zero, edge);
  }
  canvas_blur_convolve(pm, scratch, lv.w, lv.h, plan.w, plan.taps, edge);
  while (!sizes.empty()) {
    auto [pw, ph] = sizes.back();
    sizes.pop_back();
    upsample(lv, std::min(pw, 2 * lv.w), std::min(ph, 2 * lv.h), line, saved, zero, edge);
  }
}

void canvas_pixmap_offset(Pixmap& pm, float fdx, float fdy) {
  const int64_t dx = round_sat(fdx), dy = round_sat(fdy);
  const int64_t w = pm.width, h = pm.height;
  if ((dx == 0 && dy == 0) || w == 0 || h == 0) return;
  Px* px = pm.data.data();
  if (dx >= w || -dx >= w || dy >= h || -dy >= h) {
    std::fill(pm.data.begin(), pm.data.end(), kClear);
    return;
  }
  // Destination columns [cx0, cx1) come from columns shifted by dx.
  const int64_t cx0 = std::max<int64_t>(0, dx), cx1 = std::min<int64_t>(w, w + dx);
  const size_t n = size_t(cx1 - cx0);
  auto move_row = [&](int64_t y) {
    Px* dst = px + size_t(y) * w;
    const int64_t sy = y - dy;
    if (sy < 0 || sy >= h) {
      std::fill(dst, dst + w, kClear);
      return;
    }
    const Px* src = px + size_t(sy) * w;
    std::memmove(dst + cx0, src + (cx0 - dx), n * sizeof(Px));
    std::fill(dst, dst + cx0, kClear);
    std::fill(dst + cx1, dst + w, kClear);
  };
  // Visit rows so that every source row is read before it is overwritten.
  if (dy > 0) {
    for (int64_t y = h - 1; y >= 0; y--) move_row(y);
  } else {
    for (int64_t y = 0; y < h; y++) move_row(y);
  }
}

const char* canvas_filter_unsupported(const Filter& filter) {
  if (!filter.graph || filter.graph->primitives.size() != 1)
    return "unsupported filter: a filter graph must have exactly one primitive";
  switch (filter.graph->primitives[0].kind) {
    case FilterKind::Flood:
    case FilterKind::GaussianBlur:
    case FilterKind::DropShadow:
    case FilterKind::Offset:
      return nullptr;
    default:
      return "unsupported filter primitive";
  }
}

namespace {

// Moves the pixels by the primitive's (dx, dy), a distance in user space: only the linear part
// of the transform applies.
void offset_by(Pixmap& pm, const FilterPrimitive& p, const Affine& t) {
  const double dx = t.a * double(p.dx) + t.c * double(p.dy);
  const double dy = t.b * double(p.dx) + t.d * double(p.dy);
  canvas_pixmap_offset(pm, float(dx), float(dy));
}

void drop_shadow(const FilterPrimitive& p, Pixmap& pm, LayerManager& lm, const Affine& t) {
  std::optional<BlurPlan> plan = canvas_blur_plan(p.std_deviation, t);
  Pixmap shadow = pm;
  offset_by(shadow, p, t);
  if (plan)
    canvas_gaussian_blur(shadow, layer_manager_scratch(lm, pm.width, pm.height), *plan,
                         p.edge_mode);
  const uint32_t cr = round_byte(p.color[0] * 255.0f), cg = round_byte(p.color[1] * 255.0f),
                 cb = round_byte(p.color[2] * 255.0f);
  const float ca = p.color[3];
  // Every operand is a byte, so the per-byte terms come from tables of the same float values.
  float unit[256], inv[256];
  uint8_t cover[256], tint[3][256];
  for (uint32_t v = 0; v < 256; v++) {
    unit[v] = float(v) / 255.0f;
    inv[v] = 1.0f - unit[v];
    cover[v] = round_byte(std::min(unit[v] * ca, 1.0f) * 255.0f);
    tint[0][v] = uint8_t(cr * v / 255);
    tint[1][v] = uint8_t(cg * v / 255);
    tint[2][v] = uint8_t(cb * v / 255);
  }
  auto over = [&](uint8_t s, uint8_t own, float inv_a) {
    return round_byte((unit[s] * inv_a + unit[own]) * 255.0f);
  };
  for (size_t i = 0; i < pm.data.size(); i++) {
    const uint8_t k = cover[shadow.data[i].a];
    Px& l = pm.data[i];
    const float inv_a = inv[l.a];
    l = {over(tint[0][k], l.r, inv_a), over(tint[1][k], l.g, inv_a), over(tint[2][k], l.b, inv_a),
         over(k, l.a, inv_a)};
  }
}

}  // namespace

void canvas_apply_filter_layer(const Filter& filter, Pixmap& pm, LayerManager& lm,
                               const Affine& t) {
  // Filters the back end cannot apply leave the layer as drawn.
  if (canvas_filter_unsupported(filter)) return;
  const FilterPrimitive& p = filter.graph->primitives[0];
  // Nor can a blur of no finite deviation: neither a blur nor a hard shadow is its meaning.
  if ((p.kind == FilterKind::GaussianBlur || p.kind == FilterKind::DropShadow) &&
      !std::isfinite(p.std_deviation))
    return;
  switch (p.kind) {
    case FilterKind::Flood: {
      const PremulColor c =
          PremulColor::from_straight(p.color[0], p.color[1], p.color[2], p.color[3]);
      std::fill(pm.data.begin(), pm.data.end(), c.premul_u8);
      break;
    }
    case FilterKind::GaussianBlur:
      if (auto plan = canvas_blur_plan(p.std_deviation, t))
        canvas_gaussian_blur(pm, layer_manager_scratch(lm, pm.width, pm.height), *plan,
                             p.edge_mode);
      break;
    case FilterKind::Offset:
      offset_by(pm, p, t);
      break;
    case FilterKind::DropShadow:
      drop_shadow(p, pm, lm, t);
      break;
    default:
      break;
  }
}

}  // namespace folaria::raster
