/*
 * Turns an axial or radial shading into colour stops and a geometry, or declines.
 * shading_function_lut maps the painted rectangle into gradient space, lets applicable judge the
 * resulting box, and builds stops only after that. gradient_lut_stops cuts the range at the
 * function's breakpoints, and lut_subdivide halves each piece until straight lines fit. Two scales
 * meet here: stops carry offsets in 0..1 while functions take inputs in t0..t1, and offset_input
 * leads from the first to the second. Nothing is kept between calls.
 */
#include "pdf/render/gradient_lut.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace folaria::render {

using namespace folaria::interpret;

namespace {

constexpr float kEps = 1.1920929e-7f;  // 2^-23

// Orders floats by their bits as signed integers. For negative values the lower 31 bits are
// flipped, so -2 sorts before -1 and -0 just before 0. NaN gets a fixed place too, which std::sort
// needs for a consistent order.
int32_t total_order_key(float v) {
  int32_t i = std::bit_cast<int32_t>(v);
  return i ^ ((i >> 31) & 0x7FFFFFFF);
}

template <class List>
void sort_unique(List& v) {
  std::sort(v.begin(), v.end(),
            [](float a, float b) { return total_order_key(a) < total_order_key(b); });
  List out;
  for (float x : v)
    if (out.empty() || x - out.back() > kEps) out.push_back(x);
  v = std::move(out);
}

bool corner_outside(double x, double y, double cx, double cy, double r) {
  const double dx = x - cx, dy = y - cy;
  return dx * dx + dy * dy > r * r;
}

// Whether the rasteriser's gradient reproduces the shading over the mapped box.
bool applicable(const EncodedGradient& g, const EncodedShading& e, double xmin, double ymin,
                double xmax, double ymax) {
  const bool ext0 = g.extend_start, ext1 = g.extend_end;
  if (!g.radial) {
    if (xmin < 0 && !ext0) return false;
    if (xmax > 1 && !ext1) return false;
    return true;
  }
  const double xs[2] = {xmin, xmax}, ys[2] = {ymin, ymax};
  auto any_corner_outside = [&](double cx, double cy, double r) {
    // A disc is convex, so a box with all four corners inside it lies inside it entirely.
    for (double x : xs)
      for (double y : ys)
        if (corner_outside(x, y, cx, cy, r)) return true;
    return false;
  };
  if (std::fabs(g.dx) > 1e-6 || std::fabs(g.dy) > 1e-6) {
    if (!ext1 && (g.r1 < 0 || any_corner_outside(g.dx, g.dy, g.r1))) return false;
    // Without the start extension the inside of the start circle stays unpainted, so its radius
    // must be practically zero.
    if (!ext0 && std::fabs(g.r0) > 1e-6) return false;
  } else {
    const bool r0_inner = g.r0 <= g.r1;
    const double inner = r0_inner ? g.r0 : g.r1, outer = r0_inner ? g.r1 : g.r0;
    const bool inner_ext = r0_inner ? ext0 : ext1, outer_ext = r0_inner ? ext1 : ext0;
    if (!outer_ext && (outer < 0 || any_corner_outside(0, 0, outer))) return false;
    if (inner > 1e-6 && !inner_ext) {
      // std::clamp is undefined when the low bound exceeds the high one; NaN bounds fail this test
      // as well.
      if (!(xmin <= xmax) || !(ymin <= ymax)) return false;
      // The point of the box nearest the common centre decides whether the box touches the hole:
      // for x 5..30 and y 0..20 it is (5, 0), and 25 < 100 declines an inner radius of 10.
      const double nx = std::clamp(0.0, xmin, xmax), ny = std::clamp(0.0, ymin, ymax);
      if (nx * nx + ny * ny < inner * inner) return false;
    }
  }
  return !(e.background.a > 0);
}

float max_error(const Rgba& p, const Rgba& a, const Rgba& b, float f) {
  const float pc[4] = {p.r, p.g, p.b, p.a}, ac[4] = {a.r, a.g, a.b, a.a};
  const float bc[4] = {b.r, b.g, b.b, b.a};
  float worst = 0;
  for (int i = 0; i < 4; ++i) {
    const float err = std::fabs(pc[i] - (ac[i] + f * (bc[i] - ac[i])));
    // Written as a negation so that NaN gets in and counts as infinite error; such a segment is
    // not close and is split unless the depth limit is reached.
    if (!(err <= worst)) worst = std::isnan(err) ? INFINITY : err;
  }
  return worst;
}

}  // namespace

SmallVec<float, 3> function_breakpoints(const PdfFunction& f) {
  SmallVec<float, 3> out;
  const StitchingFunction* s = std::get_if<StitchingFunction>(&f.kind);
  if (!s) return out;
  const auto& bounds = s->bounds;
  for (size_t i = 1; i + 1 < bounds.size(); ++i) out.push_back(bounds[i]);
  for (size_t i = 0; i < s->functions.size(); ++i) {
    if (i + 1 >= bounds.size() || i >= s->encode.size() || !s->functions[i]) continue;
    const float lo = bounds[i], hi = bounds[i + 1];
    const float e0 = s->encode[i].min, e1 = s->encode[i].max;
    // An Encode range of zero width feeds the sub-function a single input, so its breakpoints have
    // no place here and the division below would break down.
    if (!(std::fabs(e1 - e0) > kEps)) continue;
    const float a = std::min(lo, hi), b = std::max(lo, hi);
    for (float bp : function_breakpoints(*s->functions[i])) {
      // Undoes Encode: with bounds 0..0.4 and Encode 1 to 0, an inner breakpoint 0.25 lands at 0 +
      // (0.25 - 1) * 0.4 / -1 = 0.3.
      const float m = lo + (bp - e0) * (hi - lo) / (e1 - e0);
      if (m > a && m < b) out.push_back(m);
    }
  }
  sort_unique(out);
  return out;
}

namespace {

float offset_input(const EncodedGradient& g, float s) { return g.t0 + (g.t1 - g.t0) * s; }

Rgba color_at_input(const EncodedShading& e, const EncodedGradient* g, float x) {
  if (!g || !e.color_space) return Rgba{0, 0, 0, 0};
  RealList in;
  in.push_back(x);
  auto comps = function_eval_list(g->function, in);
  if (!comps) return Rgba{0, 0, 0, 0};
  Rgba c = color_to_rgba8(*e.color_space, *comps, 1.0f, e.page);
  c.a *= e.opacity;
  if (e.transfer) c = gstate_transfer_apply(c, *e.transfer);
  return c;
}

}  // namespace

Rgba lut_stop_color(const EncodedShading& e, float s) {
  const EncodedGradient* g = std::get_if<EncodedGradient>(&e.kind);
  return color_at_input(e, g, g ? offset_input(*g, s) : 0.0f);
}

void lut_subdivide(const EncodedShading& e, std::vector<LutStop>& stops, const LutStop& start,
                   const LutStop& end, int depth) {
  const float a = start.offset, b = end.offset;
  const float span = b - a;
  const Rgba p25 = lut_stop_color(e, a + 0.25f * span);
  const Rgba p50 = lut_stop_color(e, a + 0.5f * span);
  const Rgba p75 = lut_stop_color(e, a + 0.75f * span);
  const bool close = max_error(p25, start.color, end.color, 0.25f) <= 0.01f &&
                     max_error(p50, start.color, end.color, 0.5f) <= 0.01f &&
                     max_error(p75, start.color, end.color, 0.75f) <= 0.01f;
  // Depth 10 caps one starting segment at 1024 pieces, even if the colour jumps inside it.
  if (close || depth >= 10) {
    stops.push_back(end);
    return;
  }
  const LutStop mid{p50, a + 0.5f * span};
  // Left half first, so offsets keep rising. Only segment ends are appended, since the caller has
  // already stored the start.
  lut_subdivide(e, stops, start, mid, depth + 1);
  lut_subdivide(e, stops, mid, end, depth + 1);
}

std::vector<LutStop> gradient_lut_stops(const EncodedShading& e) {
  std::vector<LutStop> stops;
  const EncodedGradient* g = std::get_if<EncodedGradient>(&e.kind);
  if (!g) return stops;
  const float t0 = g->t0, t1 = g->t1, dt = t1 - t0;
  SmallVec<float, 3> offsets;
  offsets.push_back(0.0f);
  // A range of no width has no inner offsets, and dividing by dt must not happen.
  if (std::fabs(dt) > kEps) {
    SmallVec<float, 3> bps;
    auto add = [&](const FunctionRef& f) {
      if (!f) return;
      for (float b : function_breakpoints(*f)) bps.push_back(b);
    };
    if (g->function.kind == ShadingFunction::Single) {
      add(g->function.single);
    } else {
      for (const FunctionRef& f : g->function.list) add(f);
    }
    sort_unique(bps);
    SmallVec<float, 3> inner;
    for (float b : bps) {
      const float s = (b - t0) / dt;
      if (s > 0.0f && s < 1.0f) inner.push_back(s);
    }
    // With t1 below t0 the mapping flips the order: for 2..0 the inputs 0.5 and 1.5 give offsets
    // 0.75 and 0.25.
    if (dt < 0) std::reverse(inner.begin(), inner.end());
    for (float s : inner) offsets.push_back(s);
  }
  offsets.push_back(1.0f);
  for (size_t k = 0; k + 1 < offsets.size(); ++k) {
    // At a breakpoint one piece ends and the next begins: each segment takes the colours of its
    // own piece, evaluated just inside the segment rather than at the breakpoint itself.
    const float x0 = offset_input(*g, offsets[k]), x1 = offset_input(*g, offsets[k + 1]);
    const LutStop start{color_at_input(e, g, k > 0 ? std::nextafter(x0, x1) : x0), offsets[k]};
    const LutStop end{color_at_input(e, g, k + 2 < offsets.size() ? std::nextafter(x1, x0) : x1),
                      offsets[k + 1]};
    stops.push_back(start);
    lut_subdivide(e, stops, start, end, 0);
  }
  return stops;
}

std::optional<GradientLut> shading_function_lut(const EncodedShading& e, const Rect& rect) {
  const EncodedGradient* g = std::get_if<EncodedGradient>(&e.kind);
  if (!g) return std::nullopt;
  const Affine& inv = e.inverse_transform;
  double xmin = INFINITY, ymin = INFINITY, xmax = -INFINITY, ymax = -INFINITY;
  for (Vec2 p : {Vec2{rect.x0, rect.y0}, Vec2{rect.x1, rect.y0}, Vec2{rect.x0, rect.y1},
                 Vec2{rect.x1, rect.y1}}) {
    const Vec2 q = affine_apply(inv, p);
    // Overflow and NaN end here, before they reach the minimum and maximum or the range tests.
    if (!std::isfinite(q.x) || !std::isfinite(q.y)) return std::nullopt;
    xmin = std::min(xmin, q.x);
    ymin = std::min(ymin, q.y);
    xmax = std::max(xmax, q.x);
    ymax = std::max(ymax, q.y);
  }
  if (!applicable(*g, e, xmin, ymin, xmax, ymax)) return std::nullopt;
  auto forward = affine_invert(inv);
  if (!forward) return std::nullopt;
  GradientLut lut;
  lut.stops = gradient_lut_stops(e);
  if (g->radial) {
    lut.geometry = LutRadial{Vec2{0, 0}, Vec2{g->dx, g->dy}, static_cast<float>(g->r0),
                             static_cast<float>(g->r1)};
  } else {
    lut.geometry = LutLinear{};
  }
  lut.transform = *forward;
  return lut;
}

}  // namespace folaria::render
