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

// Effective deviation under the linear part of the transform.
float effective_sigma(float sd, const Affine& t) {
  float a = float(t.a), b = float(t.b), c = float(t.c), d = float(t.d);
  float s1sq = (a * a + b * b + c * c + d * d);
  float det = std::abs(a * d - b * c);
  float disc = std::sqrt(std::max(s1sq * s1sq - 4.0f * det * det, 0.0f));
  float s1 = std::sqrt(std::max((s1sq + disc) * 0.5f, 0.0f));
  float s2 = std::sqrt(std::max((s1sq - disc) * 0.5f, 0.0f));
  s1 = std::max(s1, 1e-6f);
  s2 = std::max(s2, 1e-6f);
  return sd * (s1 + s2) / 2.0f;
}

bool blur_plan(float sigma, unsigned& n, float* kernel, unsigned& taps) {
  if (!(sigma > 0.0f)) return false;
  float v = sigma * sigma;
  n = 0;
  while (v > 4.0f) {
    v = (v - 3.0f) * 0.25f;
    n++;
  }
  float sr = std::sqrt(v);
  taps = std::min(2u * unsigned(std::ceil(3.0f * sr)) + 1u, 13u);
  unsigned c = taps / 2;
  float sum = 0;
  for (unsigned k = 0; k < taps; k++) {
    float x = float(k) - float(c);
    kernel[k] = std::exp(-(x * x) / (2.0f * sr * sr));
    sum += kernel[k];
  }
  for (unsigned k = 0; k < taps; k++) kernel[k] /= sum;
  return true;
}

// Index of a tap outside 0..n-1 by edge mode; -1 for a transparent pixel.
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

// Separable blur of a float RGBA image in place.
void blur_f(std::vector<float>& img, std::vector<float>& tmp, uint32_t w, uint32_t h,
            const float* k, unsigned taps, EdgeMode m) {
  const int64_t c = taps / 2;
  tmp.assign(img.size(), 0.0f);
  for (uint32_t y = 0; y < h; y++) {
    for (uint32_t x = 0; x < w; x++) {
      float s[4] = {0, 0, 0, 0};
      for (unsigned t = 0; t < taps; t++) {
        int64_t xi = edge_index(int64_t(x) + int64_t(t) - c, w, m);
        if (xi < 0) continue;
        const float* p = &img[(size_t(y) * w + size_t(xi)) * 4];
        for (int ch = 0; ch < 4; ch++) s[ch] += k[t] * p[ch];
      }
      std::memcpy(&tmp[(size_t(y) * w + x) * 4], s, sizeof s);
    }
  }
  for (uint32_t y = 0; y < h; y++) {
    for (uint32_t x = 0; x < w; x++) {
      float s[4] = {0, 0, 0, 0};
      for (unsigned t = 0; t < taps; t++) {
        int64_t yi = edge_index(int64_t(y) + int64_t(t) - c, h, m);
        if (yi < 0) continue;
        const float* p = &tmp[(size_t(yi) * w + x) * 4];
        for (int ch = 0; ch < 4; ch++) s[ch] += k[t] * p[ch];
      }
      std::memcpy(&img[(size_t(y) * w + x) * 4], s, sizeof s);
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
  uint32_t w = pm.width, h = pm.height;
  if (w == 0 || h == 0) return;
  std::vector<float>& img = scratch.a;
  img.resize(size_t(w) * h * 4);
  for (size_t i = 0; i < pm.data.size(); i++) {
    img[i * 4] = pm.data[i].r;
    img[i * 4 + 1] = pm.data[i].g;
    img[i * 4 + 2] = pm.data[i].b;
    img[i * 4 + 3] = pm.data[i].a;
  }
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  for (unsigned i = 0; i < halvings && (w > 1 || h > 1); i++) {
    uint32_t nw = (w + 1) / 2, nh = (h + 1) / 2;
    std::vector<float> red(size_t(nw) * nh * 4, 0.0f);
    for (uint32_t y = 0; y < nh; y++)
      for (uint32_t x = 0; x < nw; x++)
        for (int ch = 0; ch < 4; ch++) {
          float s = 0;
          for (uint32_t dy = 0; dy < 2; dy++)
            for (uint32_t dx = 0; dx < 2; dx++) {
              int64_t sx = edge_index(int64_t(2 * x + dx), w, edge == EdgeMode::None ? EdgeMode::None : EdgeMode::Duplicate);
              int64_t sy = edge_index(int64_t(2 * y + dy), h, edge == EdgeMode::None ? EdgeMode::None : EdgeMode::Duplicate);
              if (sx >= 0 && sy >= 0) s += img[(size_t(sy) * w + size_t(sx)) * 4 + ch];
            }
          red[(size_t(y) * nw + x) * 4 + ch] = s * 0.25f;
        }
    sizes.push_back({w, h});
    img.swap(red);
    w = nw;
    h = nh;
  }
  blur_f(img, scratch.b, w, h, kernel, taps, edge);
  while (!sizes.empty()) {
    auto [ow, oh] = sizes.back();
    sizes.pop_back();
    std::vector<float> up(size_t(ow) * oh * 4);
    for (uint32_t y = 0; y < oh; y++)
      for (uint32_t x = 0; x < ow; x++) {
        float fx = (float(x) + 0.5f) * 0.5f - 0.5f, fy = (float(y) + 0.5f) * 0.5f - 0.5f;
        int64_t x0 = int64_t(std::floor(fx)), y0 = int64_t(std::floor(fy));
        float tx = fx - float(x0), ty = fy - float(y0);
        auto at = [&](int64_t xx, int64_t yy, int ch) {
          xx = std::clamp<int64_t>(xx, 0, w - 1);
          yy = std::clamp<int64_t>(yy, 0, h - 1);
          return img[(size_t(yy) * w + size_t(xx)) * 4 + ch];
        };
        for (int ch = 0; ch < 4; ch++) {
          float top = at(x0, y0, ch) * (1 - tx) + at(x0 + 1, y0, ch) * tx;
          float bot = at(x0, y0 + 1, ch) * (1 - tx) + at(x0 + 1, y0 + 1, ch) * tx;
          up[(size_t(y) * ow + x) * 4 + ch] = top * (1 - ty) + bot * ty;
        }
      }
    img.swap(up);
    w = ow;
    h = oh;
  }
  for (size_t i = 0; i < pm.data.size(); i++) {
    uint8_t v[4];
    for (int ch = 0; ch < 4; ch++) {
      float f = std::round(img[i * 4 + ch]);
      v[ch] = uint8_t(std::clamp(f, 0.0f, 255.0f));
    }
    v[0] = std::min(v[0], v[3]);
    v[1] = std::min(v[1], v[3]);
    v[2] = std::min(v[2], v[3]);
    pm.data[i] = {v[0], v[1], v[2], v[3]};
  }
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
      if (blur_plan(effective_sigma(p.std_deviation, t), n, k, taps))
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
      if (blur_plan(effective_sigma(p.std_deviation, t), n, k, taps))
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
