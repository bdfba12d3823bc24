/*
 * Computes points on curved shading patches and colours within shading triangles. A patch point
 * comes straight from its boundary points, with no setup. A triangle needs
 * shading_triangle_prepare first, and again whenever its vertices move, because
 * shading_triangle_color divides by the products stored there.
 */
#include "pdf/interpret/mesh.h"

#include <cmath>

namespace folaria::interpret {

namespace {

// ((t d + 3(1 - t) c) t + 3(1 - t)^2 b) t + (1 - t)^3 a, one coordinate.
double bezier(double a, double b, double c, double d, double t) {
  double s = 1.0 - t;
  return ((t * d + 3.0 * s * c) * t + 3.0 * s * s * b) * t + s * s * s * a;
}

Vec2 bezier(const Vec2& a, const Vec2& b, const Vec2& c, const Vec2& d, double t) {
  return Vec2{bezier(a.x, b.x, c.x, d.x, t), bezier(a.y, b.y, c.y, d.y, t)};
}

}  // namespace

Vec2 shading_patch_point(const ShadingPatch& patch, double u, double v) {
  const auto& P = patch.points;
  // c1 and c2 both run with u and d1 and d2 with v, so c1 and d2 take the outline's points in
  // descending order.
  Vec2 c1 = bezier(P[0], P[11], P[10], P[9], u);
  Vec2 c2 = bezier(P[3], P[4], P[5], P[6], u);
  Vec2 d1 = bezier(P[0], P[1], P[2], P[3], v);
  Vec2 d2 = bezier(P[9], P[8], P[7], P[6], v);
  auto coord = [&](double Vec2::*m) {
    double corners = (1.0 - v) * ((1.0 - u) * (P[0].*m) + u * (P[9].*m)) +
                     v * ((1.0 - u) * (P[3].*m) + u * (P[6].*m));
    // Each corner lies on two curves and is counted twice, so one bilinear blend is subtracted: at
    // u = v = 0 this is P[0] + P[0] - P[0].
    return (1.0 - v) * (c1.*m) + v * (c2.*m) + (1.0 - u) * (d1.*m) + u * (d2.*m) - corners;
  };
  return Vec2{coord(&Vec2::x), coord(&Vec2::y)};
}

void shading_triangle_prepare(ShadingTriangle& t) {
  double e1x = t.v[1].p.x - t.v[0].p.x, e1y = t.v[1].p.y - t.v[0].p.y;
  double e2x = t.v[2].p.x - t.v[0].p.x, e2y = t.v[2].p.y - t.v[0].p.y;
  t.d00 = e1x * e1x + e1y * e1y;
  t.d01 = e1x * e2x + e1y * e2y;
  t.d11 = e2x * e2x + e2y * e2y;
  for (int i = 0; i < 3; ++i) t.device[i] = t.v[i].p;
}

SmallVec<float, 4> shading_triangle_color(const ShadingTriangle& t, double x, double y) {
  const Vec2& p0 = t.v[0].p;
  double e1x = t.v[1].p.x - p0.x, e1y = t.v[1].p.y - p0.y;
  double e2x = t.v[2].p.x - p0.x, e2y = t.v[2].p.y - p0.y;
  double px = x - p0.x, py = y - p0.y;
  double d20 = px * e1x + py * e1y;
  double d21 = px * e2x + py * e2y;
  double den = t.d00 * t.d11 - t.d01 * t.d01;
  // A triangle without area has no weights; its first colour stands rather than NaN.
  if (den == 0.0 || !std::isfinite(den)) return t.v[0].color;
  double w1 = (t.d11 * d20 - t.d01 * d21) / den;
  double w2 = (t.d00 * d21 - t.d01 * d20) / den;
  // The weights sum to 1 and are not clamped, so a point outside the triangle extrapolates the
  // colours.
  double w0 = (1.0 - w1) - w2;
  float f0 = static_cast<float>(w0), f1 = static_cast<float>(w1), f2 = static_cast<float>(w2);
  SmallVec<float, 4> out;
  const auto& c0 = t.v[0].color;
  const auto& c1 = t.v[1].color;
  const auto& c2 = t.v[2].color;
  // The first vertex sets the component count; components the others lack count as 0.
  for (size_t k = 0; k < c0.size(); ++k) {
    float a = c0[k];
    float b = k < c1.size() ? c1[k] : 0.0f;
    float c = k < c2.size() ? c2[k] : 0.0f;
    out.push_back((a * f0 + b * f1) + c * f2);
  }
  return out;
}

}  // namespace folaria::interpret
