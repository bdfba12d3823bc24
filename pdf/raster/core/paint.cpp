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

// Device space to the paint's own: the map, and the per-pixel steps along x and y that the
// fine stage walks pixel centres by.
void set_mapping(const Affine& to, Affine& map, double step_x[2], double step_y[2]) {
  map = to;
  step_x[0] = to.a;
  step_x[1] = to.b;
  step_y[0] = to.c;
  step_y[1] = to.d;
}

template <class Record>
Paint append(Record r, EncodedPaints& eps) {
  eps.emplace_back(std::move(r));
  return Paint::make_indexed(uint32_t(eps.size() - 1));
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
      float m = std::isnan(rad.r0)   ? rad.r1
                : std::isnan(rad.r1) ? rad.r0
                                     : std::max(rad.r0, rad.r1);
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
  set_mapping(B * M.inverse(), rec->to_gradient, rec->step_x, rec->step_y);
  rec->stops = std::move(stops);
  rec->interpolation_space = g.interpolation_space;
  rec->hue_path = g.hue_path;
  rec->spread = g.spread;
  rec->translucent = translucent;
  return append(std::move(rec), eps);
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
  if (img.tint) {
    r.tint = img.tint;
    // A tint whose alpha rounds below 255 makes every pixel translucent.
    if (PremulColor::from_straight(0, 0, 0, img.tint->color[3]).premul_u8.a != 255)
      r.translucent = true;
  }
  set_mapping(M.inverse(), r.to_image, r.step_x, r.step_y);
  return append(std::move(r), eps);
}

// Where the 1D profile of a box of width `box` blurred by erf(k·x) reaches `target`, measured
// outwards from the box edge: the δ ≥ 0 with erf(k(box + δ)) − erf(kδ) = target.
float profile_offset(float k, float box, float target) {
  auto f = [&](float d) { return blurred_rect_erf(k * (box + d)) - blurred_rect_erf(k * d); };
  float lo = 0.0f, hi = box + 8.0f / k;
  if (!(f(lo) > target)) return 0.0f;
  for (int i = 0; i < 40; i++) {
    float mid = 0.5f * (lo + hi);
    if (f(mid) > target)
      lo = mid;
    else
      hi = mid;
  }
  return lo;
}

Paint encode_blurred_rect(const BlurredRoundedRectPaint& b, const Affine& M, EncodedPaints& eps) {
  const Paint nothing = Paint::make_solid(PremulColor::from_straight(0, 0, 0, 0));
  double x0 = std::min(b.x0, b.x1), x1 = std::max(b.x0, b.x1);
  double y0 = std::min(b.y0, b.y1), y1 = std::max(b.y0, b.y1);
  if (!std::isfinite(x0) || !std::isfinite(x1) || !std::isfinite(y0) || !std::isfinite(y1))
    return nothing;
  const float a = std::min(std::max(b.color[3], 0.0f), 1.0f);
  if (!(a > 0.0f)) return nothing;
  BlurredRoundedRectRecord r;
  const float w = float(x1 - x0), h = float(y1 - y0);
  // Below this the blur is far under a pixel: the shape stays sharp without dividing by 0.
  const float sigma = b.std_dev >= 1e-3f ? std::min(b.std_dev, 1e6f) : 1e-3f;
  const float k = 1.0f / (float(std::sqrt(2.0)) * sigma);
  const float min_edge = std::min(w, h), max_edge = std::max(w, h);
  const float radius = b.radius > 0.0f ? std::min(b.radius, 0.5f * min_edge) : 0.0f;
  // At the centre the exact value is the product of the two 1D profiles; the closed form
  // carries the short one, `scale` the long one.
  r.scale = 0.5f * blurred_rect_erf(k * 0.5f * max_edge);
  // The closed form measures every edge against a box of the short side; the long sides are
  // pulled in so that the ends pass near the exact value at the edge (the offset that meets it
  // exactly, times 1.25: the fit to the exact blur of thin rectangles).
  const float long_target = blurred_rect_erf(k * 0.5f * min_edge) * blurred_rect_erf(k * max_edge) /
                            std::max(blurred_rect_erf(k * 0.5f * max_edge), 1e-30f);
  const float delta = w == h ? 0.0f : 1.25f * profile_offset(k, min_edge, long_target);
  r.adjusted_width = w > h ? std::max(w - 2.0f * delta, 0.0f) : w;
  r.adjusted_height = h > w ? std::max(h - 2.0f * delta, 0.0f) : h;
  // Corner radius and exponent of the distance, fitted to the exact blurred corner: a sharp
  // corner reads as a superellipse of radius 3.2σ and exponent 3.64; both tend to the plain
  // rounded corner (r, 2) as the radius grows against σ. A radius cut short by the size keeps
  // the same share of the extra exponent, and a rectangle only a few σ wide blurs into a round
  // blob (exponent 2).
  const float rs = radius / sigma;
  const float r1 = radius + 3.2f * sigma * std::exp(-rs / 2.6f);
  r.r1 = std::min(r1, 0.5f * std::min(r.adjusted_width, r.adjusted_height));
  const float share =
      r1 > radius ? std::min(std::max((r.r1 - radius) / (r1 - radius), 0.0f), 1.0f) : 1.0f;
  float t = std::min(std::max((min_edge / sigma - 3.0f) / 3.0f, 0.0f), 1.0f);
  t = t * t * (3.0f - 2.0f * t);
  const float exponent = 2.0f + 1.64f * std::exp(-rs / 2.0f) * t * share;
  r.exponent = exponent;
  r.inv_exponent = 1.0f / exponent;
  r.inv_std_dev = k;
  r.min_edge = min_edge;
  r.width = w;
  r.height = h;
  for (int i = 0; i < 3; i++) r.color[i] = std::min(std::max(b.color[i], 0.0f), 1.0f) * a;
  r.color[3] = a;
  set_mapping((M * Affine::translate(x0, y0)).inverse(), r.to_rect, r.step_x, r.step_y);
  return append(std::move(r), eps);
}

}  // namespace

float blurred_rect_erf(float x) {
  x = std::min(std::max(x, -10.0f), 10.0f) * 1.1283792f;
  const float x2 = x * x;
  const float y = x + (x2 * x) * (0.24295f + x2 * (0.03395f + 0.0104f * x2));
  return y / std::sqrt(1.0f + y * y);
}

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
  if (auto* b = std::get_if<BlurredRoundedRectPaint>(&paint))
    return encode_blurred_rect(*b, M, eps);
  return encode_image(std::get<ImagePaint>(paint), M, eps);
}

}  // namespace folaria::raster
