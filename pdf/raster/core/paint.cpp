#include "pdf/raster/core/paint.h"

#include <algorithm>
#include <cmath>

namespace folaria::raster {

namespace {

constexpr float kZero = 1.0f / 4096.0f;

PremulColor premul_of(const ColorValue& c) {
  float s[4];
  to_srgb(c, s);
  return PremulColor::from_straight(s[0], s[1], s[2], s[3]);
}

// The similarity (rotation, uniform scale, translation) that maps p to p2 and q to q2.
Affine similarity(Vec2 p, Vec2 q, Vec2 p2, Vec2 q2) {
  Vec2 d = q - p, d2 = q2 - p2;
  double den = hypot2(d);
  double re = (d2.x * d.x + d2.y * d.y) / den;
  double im = (d2.y * d.x - d2.x * d.y) / den;
  Affine a{re, im, -im, re, 0, 0};
  Vec2 ap = a.apply(p);
  a.e = p2.x - ap.x;
  a.f = p2.y - ap.y;
  return a;
}

struct FocusResult {
  float r1, focus_x;
  bool swapped;
};

FocusResult gradient_focus_setup(float s0, float s1, Affine& B) {
  float focus_x = s0 / (s0 - s1);
  bool swapped = false;
  if (std::abs(focus_x - 1.0f) <= kZero) {
    B = Affine::scale(-1, 1) * Affine::translate(-1, 0) * B;
    s1 = s0;
    focus_x = 0.0f;
    swapped = true;
  }
  B = similarity({focus_x, 0}, {1, 0}, {0, 0}, {1, 0}) * B;
  float r1 = s1 / std::abs(1.0f - focus_x);
  if (std::abs(1.0f - r1) <= kZero) {
    B = Affine::scale(0.5, 0.5) * B;
  } else {
    float fx = r1 / (r1 * r1 - 1.0f);
    float sq = std::sqrt(std::abs(r1 * r1 - 1.0f));
    B = Affine::scale(fx, 1.0 / double(sq)) * B;
  }
  double u = std::abs(1.0f - focus_x);
  B = Affine::scale(u, u) * B;
  return {r1, focus_x, swapped};
}

void clamp01(float c[4]) {
  for (int i = 0; i < 4; i++) c[i] = std::min(std::max(c[i], 0.0f), 1.0f);
}

void push_segment(std::vector<ColorSegment>& segs, float x0, const float c0[4], float x1,
                  const float c1[4], bool straight) {
  ColorSegment s;
  float w = std::max(x1 - x0, 1e-7f);
  for (int i = 0; i < 4; i++) {
    s.slope[i] = (c1[i] - c0[i]) / w;
    s.base[i] = c0[i] - x0 * s.slope[i];
  }
  s.end = x1;
  s.straight = straight;
  segs.push_back(s);
}

Paint encode_gradient(const GradientPaint& g, const Affine& M, EncodedPaints& eps) {
  if (g.stops.empty()) return Paint::make_solid(PremulColor::from_straight(0, 0, 0, 1));
  Paint first = Paint::make_solid(premul_of(g.stops[0].color));
  if (g.stops.size() == 1) return first;
  for (size_t i = 0; i < g.stops.size(); i++) {
    float p = g.stops[i].position;
    if (!(p >= 0.0f && p <= 1.0f)) return first;
    if (i + 1 < g.stops.size() && !(p <= g.stops[i + 1].position)) return first;
  }
  auto rec = std::make_unique<GradientRecord>();
  if (auto* lin = std::get_if<LinearGeometry>(&g.geometry)) {
    if (std::abs(float(lin->to_point.x - lin->from_point.x)) <= 1e-6f &&
        std::abs(float(lin->to_point.y - lin->from_point.y)) <= 1e-6f)
      return first;
  } else if (auto* rad = std::get_if<RadialGeometry>(&g.geometry)) {
    if (rad->r0 < 0 || rad->r1 < 0) return first;
    if (std::abs(float(rad->c1.x - rad->c0.x)) <= 1e-6f &&
        std::abs(float(rad->c1.y - rad->c0.y)) <= 1e-6f && std::abs(rad->r1 - rad->r0) <= 1e-6f)
      return first;
  } else if (auto* sw = std::get_if<SweepGeometry>(&g.geometry)) {
    if (sw->angle_from >= sw->angle_to || std::abs(sw->angle_to - sw->angle_from) <= 1e-6f)
      return first;
  }
  bool translucent = false;
  for (const auto& s : g.stops)
    if (!(s.color.components[3] == 1.0f)) translucent = true;
  std::vector<GradientStop> stops = g.stops;
  if (!(stops.front().position == 0.0f)) {
    GradientStop s = stops.front();
    s.position = 0.0f;
    stops.insert(stops.begin(), s);
  }
  if (!(stops.back().position == 1.0f)) {
    GradientStop s = stops.back();
    s.position = 1.0f;
    stops.push_back(s);
  }
  Affine B;
  if (auto* lin = std::get_if<LinearGeometry>(&g.geometry)) {
    B = similarity(lin->from_point, lin->to_point, {0, 0}, {1, 0});
    rec->shape = ShapeLinear{};
  } else if (auto* sw = std::get_if<SweepGeometry>(&g.geometry)) {
    B = Affine::translate(-double(float(sw->center.x)), -double(float(sw->center.y)));
    rec->shape = ShapeSweep{sw->angle_from, 1.0f / (sw->angle_to - sw->angle_from)};
  } else {
    const auto& rad = std::get<RadialGeometry>(g.geometry);
    float d = float(std::sqrt(hypot2(rad.c1 - rad.c0)));
    if (d <= kZero) {
      float m = std::isnan(rad.r0) ? rad.r1 : std::isnan(rad.r1) ? rad.r0 : std::max(rad.r0, rad.r1);
      B = Affine::scale(1.0 / m, 1.0 / m) * Affine::translate(-rad.c1.x, -rad.c1.y);
      rec->shape = ShapeConcentric{-rad.r0 / (rad.r1 - rad.r0), m / (rad.r1 - rad.r0)};
      rec->may_be_undefined = false;
    } else {
      B = similarity(rad.c0, rad.c1, {0, 0}, {1, 0});
      if (std::abs(rad.r1 - rad.r0) <= kZero) {
        float q = rad.r1 / d;
        rec->shape = ShapeBand{q * q};
        rec->may_be_undefined = true;
      } else {
        float d2 = float(std::sqrt(hypot2(rad.c1 - rad.c0)));
        FocusResult fr = gradient_focus_setup(rad.r0 / d2, rad.r1 / d2, B);
        rec->shape = ShapeFocal{1.0f / fr.r1, fr.focus_x, fr.r1, fr.focus_x, fr.swapped};
        rec->may_be_undefined = !(fr.r1 > 1.0f) || std::abs(1.0f - fr.r1) <= kZero;
      }
    }
    translucent = translucent || rec->may_be_undefined;
  }
  const bool straight = g.alpha_mode == AlphaMode::Straight;
  auto prep = [&](const float srgb[4], float out[4]) {
    for (int i = 0; i < 4; i++) out[i] = srgb[i];
    if (!straight) {
      for (int i = 0; i < 3; i++) out[i] = srgb[i] * srgb[3];
    }
    clamp01(out);
  };
  if (g.interpolation_space == 0) {
    for (size_t i = 0; i + 1 < stops.size(); i++) {
      float a[4], b[4], ca[4], cb[4];
      to_srgb(stops[i].color, a);
      to_srgb(stops[i + 1].color, b);
      prep(a, ca);
      prep(b, cb);
      push_segment(rec->segments, stops[i].position, ca, stops[i + 1].position, cb, straight);
    }
  } else {
    std::vector<GradientPoint> pts, all;
    for (size_t i = 0; i + 1 < stops.size(); i++) {
      float p0 = stops[i].position, p1 = stops[i + 1].position;
      gradient_approximation(stops[i].color, stops[i + 1].color,
                             ColorSpaceTag(g.interpolation_space), HueDirection(g.hue_path), 0.01f,
                             !straight, pts);
      for (auto p : pts) {
        p.t = p0 + p.t * (p1 - p0);
        all.push_back(p);
      }
    }
    for (size_t i = 0; i + 1 < all.size(); i++) {
      float ca[4], cb[4];
      prep(all[i].color, ca);
      prep(all[i + 1].color, cb);
      push_segment(rec->segments, all[i].t, ca, all[i + 1].t, cb, straight);
    }
  }
  Affine A = B * M.inverse();
  rec->to_gradient = A;
  rec->step_x[0] = A.a;
  rec->step_x[1] = A.b;
  rec->step_y[0] = A.c;
  rec->step_y[1] = A.d;
  rec->stops = std::move(stops);
  rec->interpolation_space = g.interpolation_space;
  rec->hue_path = g.hue_path;
  rec->spread = g.spread;
  rec->translucent = translucent;
  eps.emplace_back(std::move(rec));
  return Paint::make_indexed(uint32_t(eps.size() - 1));
}

Paint encode_image(const ImagePaint& img, const Affine& M, EncodedPaints& eps) {
  ImageRecord r;
  r.source = img.source;
  r.opacity = 1.0f;
  r.extend_x = img.extend_x;
  r.extend_y = img.extend_y;
  r.quality = uint8_t(img.quality);
  bool identity = std::abs(float(M.a) - 1.0f) <= kZero && std::abs(float(M.b)) <= kZero &&
                  std::abs(float(M.c)) <= kZero && std::abs(float(M.d) - 1.0f) <= kZero &&
                  M.e - std::floor(M.e) <= kZero && M.f - std::floor(M.f) <= kZero;
  if (identity && r.quality == 1) r.quality = 0;
  // A pixmap named by id is only known at render time.
  r.translucent = img.source.pixmap ? img.source.pixmap->maybe_translucent : true;
  Affine inv = M.inverse();
  r.to_image = inv;
  r.step_x[0] = inv.a;
  r.step_x[1] = inv.b;
  r.step_y[0] = inv.c;
  r.step_y[1] = inv.d;
  eps.emplace_back(std::move(r));
  return Paint::make_indexed(uint32_t(eps.size() - 1));
}

}  // namespace

bool encoded_paint_is_opaque(const EncodedPaint& p) {
  if (auto* img = std::get_if<ImageRecord>(&p)) return !img->translucent && img->opacity == 1.0f;
  return false;
}

Paint canvas_encode_paint(const ContextPaint& paint, const Affine& paint_transform,
                          const Affine& transform, EncodedPaints& eps) {
  if (auto* s = std::get_if<SolidColor>(&paint)) {
    return Paint::make_solid(PremulColor::from_straight(s->components[0], s->components[1],
                                                        s->components[2], s->components[3]));
  }
  Affine M = transform * paint_transform;
  if (auto* g = std::get_if<GradientPaint>(&paint)) return encode_gradient(*g, M, eps);
  return encode_image(std::get<ImagePaint>(paint), M, eps);
}

}  // namespace folaria::raster
