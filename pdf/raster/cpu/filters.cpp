#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "pdf/raster/cpu/dispatcher.h"

namespace folaria::raster {

namespace {

int32_t round_sat(float v) {
  if (std::isnan(v)) return 0;
  float r = std::round(v);
  if (r >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
  if (r <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return int32_t(r);
}

// Effective deviation under the linear part of the transform: the mean singular value.
float effective_sigma(float sd, const Affine& t) {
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

}  // namespace

bool canvas_blur_plan(float sigma, unsigned& n, float* kernel, unsigned& taps) {
  if (!(sigma > 0.0f)) return false;
  float v = sigma * sigma;
  n = 0;
  while (v > 4.0f) {
    v = (v - 3.0f) * 0.25f;
    n++;
  }
  float sr = std::sqrt(v);
  unsigned r = unsigned(std::ceil(3.0f * sr));
  taps = std::min(2u * r + 1u, 13u);
  unsigned c = taps / 2;
  float two_var = (sr + sr) * sr;
  float sum = 0;
  for (unsigned k = 0; k < taps; k++) {
    float x = float(int(k) - int(c));
    kernel[k] = std::pow(2.7182817f, -(x * x) / two_var);
    sum += kernel[k];
  }
  float inv = 1.0f / sum;
  for (unsigned k = 0; k < taps; k++) kernel[k] *= inv;
  return true;
}

namespace {

// Index of a read outside 0..n-1 by edge mode; -1 for a transparent pixel.
int64_t edge_index(int64_t i, int64_t n, EdgeMode m) {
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

using Px = PremulRgba8;

// A line of pixels read through the edge mode.
struct LineRead {
  const Px* base;
  int64_t n;
  size_t stride;
  EdgeMode m;
  Px operator()(int64_t i) const {
    int64_t j = edge_index(i, n, m);
    return j < 0 ? Px{} : base[size_t(j) * stride];
  }
};

inline uint8_t ch(const Px& p, int k) { return k == 0 ? p.r : k == 1 ? p.g : k == 2 ? p.b : p.a; }
inline void set_ch(Px& p, int k, uint32_t v) {
  uint8_t b = uint8_t(v);
  if (k == 0) p.r = b;
  else if (k == 1) p.g = b;
  else if (k == 2) p.b = b;
  else p.a = b;
}

// Image of w × h pixels, rows of w.
struct Img {
  std::vector<Px> px;
  uint32_t w = 0, h = 0;
};

void decimate(Img& im, std::vector<Px>& tmp, EdgeMode m) {
  uint32_t w = im.w, h = im.h, w2 = w - w / 2, h2 = h - h / 2;
  tmp.assign(size_t(w2) * h, Px{});
  for (uint32_t y = 0; y < h; y++) {
    LineRead rd{im.px.data() + size_t(y) * w, w, 1, m};
    for (uint32_t x = 0; x < w2; x++) {
      Px a = rd(2 * int64_t(x) - 1), b = rd(2 * x), c = rd(2 * x + 1), d = rd(2 * x + 2);
      Px o;
      for (int k = 0; k < 4; k++)
        set_ch(o, k, (ch(a, k) + 3u * ch(b, k) + 3u * ch(c, k) + ch(d, k) + 4) >> 3);
      tmp[size_t(y) * w2 + x] = o;
    }
  }
  im.px.assign(size_t(w2) * h2, Px{});
  for (uint32_t x = 0; x < w2; x++) {
    LineRead rd{tmp.data() + x, h, w2, m};
    for (uint32_t y = 0; y < h2; y++) {
      Px a = rd(2 * int64_t(y) - 1), b = rd(2 * y), c = rd(2 * y + 1), d = rd(2 * y + 2);
      Px o;
      for (int k = 0; k < 4; k++)
        set_ch(o, k, (ch(a, k) + 3u * ch(b, k) + 3u * ch(c, k) + ch(d, k) + 4) >> 3);
      im.px[size_t(y) * w2 + x] = o;
    }
  }
  im.w = w2;
  im.h = h2;
}

void upsample(Img& im, std::vector<Px>& tmp, uint32_t W2, uint32_t H2, EdgeMode m) {
  uint32_t w = im.w, h = im.h;
  tmp.assign(size_t(W2) * h, Px{});
  auto mix = [](Px p, Px q) {
    Px o;
    for (int k = 0; k < 4; k++) set_ch(o, k, (3u * ch(p, k) + ch(q, k) + 2) >> 2);
    return o;
  };
  for (uint32_t y = 0; y < h; y++) {
    LineRead rd{im.px.data() + size_t(y) * w, w, 1, m};
    for (uint32_t x = 0; x < w; x++) {
      if (2 * x < W2) tmp[size_t(y) * W2 + 2 * x] = mix(rd(x), rd(int64_t(x) - 1));
      if (2 * x + 1 < W2) tmp[size_t(y) * W2 + 2 * x + 1] = mix(rd(x), rd(int64_t(x) + 1));
    }
  }
  im.px.assign(size_t(W2) * H2, Px{});
  for (uint32_t x = 0; x < W2; x++) {
    LineRead rd{tmp.data() + x, h, W2, m};
    for (uint32_t y = 0; y < h; y++) {
      if (2 * y < H2) im.px[size_t(2 * y) * W2 + x] = mix(rd(y), rd(int64_t(y) - 1));
      if (2 * y + 1 < H2) im.px[size_t(2 * y + 1) * W2 + x] = mix(rd(y), rd(int64_t(y) + 1));
    }
  }
  im.w = W2;
  im.h = H2;
}

inline uint8_t round_byte(float v) {
  float r = std::round(v);
  if (!(r > 0.0f)) return 0;
  return uint8_t(std::min(r, 255.0f));
}

void convolve(Img& im, std::vector<Px>& tmp, const float* k, unsigned taps, EdgeMode m) {
  const uint32_t W = im.w, H = im.h;
  if (W == 0 || H == 0) return;
  const int64_t c = taps / 2;
  tmp.assign(size_t(W) * H, Px{});
  for (uint32_t y = 0; y < H; y++) {
    LineRead rd{im.px.data() + size_t(y) * W, W, 1, m};
    for (uint32_t x = 0; x < W; x++) {
      float s[4] = {0, 0, 0, 0};
      for (unsigned t = 0; t < taps; t++) {
        Px p = rd(int64_t(x) - c + t);
        for (int q = 0; q < 4; q++) s[q] = s[q] + k[t] * float(ch(p, q));
      }
      Px o;
      for (int q = 0; q < 4; q++) set_ch(o, q, round_byte(s[q]));
      tmp[size_t(y) * W + x] = o;
    }
  }
  for (uint32_t x = 0; x < W; x++) {
    LineRead rd{tmp.data() + x, H, W, m};
    for (uint32_t y = 0; y < H; y++) {
      float s[4] = {0, 0, 0, 0};
      for (unsigned t = 0; t < taps; t++) {
        Px p = rd(int64_t(y) - c + t);
        for (int q = 0; q < 4; q++) s[q] = s[q] + k[t] * float(ch(p, q));
      }
      Px o;
      for (int q = 0; q < 4; q++) set_ch(o, q, round_byte(s[q]));
      im.px[size_t(y) * W + x] = o;
    }
  }
}

}  // namespace

void canvas_offset_pixmap(Pixmap& pm, float dx, float dy) {
  int64_t ox = round_sat(dx), oy = round_sat(dy);
  if (ox == 0 && oy == 0) return;
  const int64_t w = pm.width, h = pm.height;
  std::vector<PremulRgba8> out(pm.data.size(), PremulRgba8{});
  for (int64_t y = 0; y < h; y++) {
    int64_t sy = y - oy;
    if (sy < 0 || sy >= h) continue;
    for (int64_t x = 0; x < w; x++) {
      int64_t sx = x - ox;
      if (sx < 0 || sx >= w) continue;
      out[size_t(y * w + x)] = pm.data[size_t(sy * w + sx)];
    }
  }
  pm.data = std::move(out);
}

void canvas_gaussian_blur(Pixmap& pm, FilterScratch& scratch, unsigned halvings,
                          const float* kernel, unsigned taps, EdgeMode edge) {
  if (pm.width == 0 || pm.height == 0) return;
  Img im{std::move(pm.data), pm.width, pm.height};
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  for (unsigned i = 0; i < halvings; i++) {
    sizes.push_back({im.w, im.h});
    decimate(im, scratch.copy, edge);
  }
  convolve(im, scratch.copy, kernel, taps, edge);
  while (!sizes.empty()) {
    auto [pw, ph] = sizes.back();
    sizes.pop_back();
    upsample(im, scratch.copy, std::min(pw, 2 * im.w), std::min(ph, 2 * im.h), edge);
  }
  pm.data = std::move(im.px);
}

void canvas_apply_filter_layer(const Filter& filter, Pixmap& pm, FilterScratch& scratch,
                               const Affine& t) {
  if (!filter.graph || filter.graph->primitives.size() != 1) return;
  const FilterPrimitive& p = filter.graph->primitives[0];
  switch (p.kind) {
    case FilterKind::Flood: {
      PremulColor c = PremulColor::from_straight(p.color[0], p.color[1], p.color[2], p.color[3]);
      std::fill(pm.data.begin(), pm.data.end(), c.premul_u8);
      break;
    }
    case FilterKind::GaussianBlur: {
      float k[13];
      unsigned n = 0, taps = 0;
      if (canvas_blur_plan(effective_sigma(p.std_deviation, t), n, k, taps))
        canvas_gaussian_blur(pm, scratch, n, k, taps, p.edge_mode);
      break;
    }
    case FilterKind::Offset: {
      double dx = t.a * p.dx + t.c * p.dy, dy = t.b * p.dx + t.d * p.dy;
      canvas_offset_pixmap(pm, float(dx), float(dy));
      break;
    }
    case FilterKind::DropShadow: {
      Pixmap shadow = pm;
      double dx = t.a * p.dx + t.c * p.dy, dy = t.b * p.dx + t.d * p.dy;
      canvas_offset_pixmap(shadow, float(dx), float(dy));
      float k[13];
      unsigned n = 0, taps = 0;
      if (canvas_blur_plan(effective_sigma(p.std_deviation, t), n, k, taps))
        canvas_gaussian_blur(shadow, scratch, n, k, taps, p.edge_mode);
      uint8_t cc[3];
      for (int i = 0; i < 3; i++) cc[i] = uint8_t(std::clamp(std::round(p.color[i] * 255.0f), 0.0f, 255.0f));
      for (size_t i = 0; i < pm.data.size(); i++) {
        float sa = std::min(float(shadow.data[i].a) / 255.0f * p.color[3], 1.0f);
        uint32_t a8 = uint32_t(std::round(sa * 255.0f));
        uint8_t s[4] = {uint8_t(cc[0] * a8 / 255), uint8_t(cc[1] * a8 / 255), uint8_t(cc[2] * a8 / 255),
                        uint8_t(a8)};
        PremulRgba8& l = pm.data[i];
        uint8_t lv[4] = {l.r, l.g, l.b, l.a};
        uint8_t o[4];
        for (int ch = 0; ch < 4; ch++) {
          float v = std::round(float(s[ch]) * (1.0f - float(l.a) / 255.0f) + float(lv[ch]));
          o[ch] = uint8_t(std::clamp(v, 0.0f, 255.0f));
        }
        l = {o[0], o[1], o[2], o[3]};
      }
      break;
    }
    default:
      // Primitives this back end does not apply leave the layer unfiltered.
      break;
  }
}

}  // namespace folaria::raster
