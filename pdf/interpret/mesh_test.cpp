/*
 * Checks patch evaluation and triangle colouring on shapes whose answers can be worked out by
 * hand. The patch tests compare shading_patch_point with the corners, the boundary curves and a
 * bilinear map. The triangle tests prepare a triangle first and then ask for colours inside it,
 * outside it and without any area.
 */
#include "pdf/interpret/mesh.h"

#include <gtest/gtest.h>

namespace folaria::interpret {
namespace {

// The unit square with its inner side points at the thirds, in the stored order.
ShadingPatch unit_square() {
  ShadingPatch p;
  // A cubic whose inner points sit at the thirds of a straight line moves along it evenly, so
  // parameter t lands at fraction t.
  const double t = 1.0 / 3, s = 2.0 / 3;
  p.points = {Vec2{0, 0}, {0, t}, {0, s}, {0, 1}, {t, 1}, {s, 1},
              {1, 1},     {1, s}, {1, t}, {1, 0}, {s, 0}, {t, 0}};
  return p;
}

ShadingPatch curved() {
  ShadingPatch p;
  p.points = {Vec2{0, 0}, {-2, 3}, {1, 7}, {0, 10}, {4, 13}, {7, 9},
              {10, 10},   {12, 6}, {9, 2}, {10, 0}, {7, -3}, {3, 1}};
  return p;
}

Vec2 bez(Vec2 a, Vec2 b, Vec2 c, Vec2 d, double t) {
  double s = 1 - t;
  // The member pointer lets one formula serve both x and y.
  auto f = [&](double Vec2::*m) {
    return s * s * s * (a.*m) + 3 * t * s * s * (b.*m) + 3 * t * t * s * (c.*m) +
           t * t * t * (d.*m);
  };
  return Vec2{f(&Vec2::x), f(&Vec2::y)};
}

// Points 0, 3, 6 and 9 are the corners, at (u, v) = (0, 0), (0, 1), (1, 1) and (1, 0).
TEST(CoonsPatch, CornersAreExact) {
  ShadingPatch p = curved();
  EXPECT_EQ(shading_patch_point(p, 0, 0), p.points[0]);
  EXPECT_EQ(shading_patch_point(p, 0, 1), p.points[3]);
  EXPECT_EQ(shading_patch_point(p, 1, 1), p.points[6]);
  EXPECT_EQ(shading_patch_point(p, 1, 0), p.points[9]);
}

TEST(CoonsPatch, SidesAreTheBoundaryCurves) {
  ShadingPatch p = curved();
  const auto& P = p.points;
  for (int i = 0; i <= 19; ++i) {
    double t = i / 19.0;
    struct Side {
      Vec2 got, want;
    } sides[] = {
        {shading_patch_point(p, t, 0), bez(P[0], P[11], P[10], P[9], t)},
        {shading_patch_point(p, t, 1), bez(P[3], P[4], P[5], P[6], t)},
        {shading_patch_point(p, 0, t), bez(P[0], P[1], P[2], P[3], t)},
        {shading_patch_point(p, 1, t), bez(P[9], P[8], P[7], P[6], t)},
    };
    for (const auto& s : sides) {
      EXPECT_NEAR(s.got.x, s.want.x, 1e-12) << t;
      EXPECT_NEAR(s.got.y, s.want.y, 1e-12) << t;
    }
  }
}

TEST(CoonsPatch, StraightThirdsGiveTheBilinearMap) {
  ShadingPatch p = unit_square();
  for (int i = 0; i <= 19; ++i)
    for (int j = 0; j <= 19; ++j) {
      double u = i / 19.0, v = j / 19.0;
      Vec2 q = shading_patch_point(p, u, v);
      EXPECT_NEAR(q.x, u, 1e-12);
      EXPECT_NEAR(q.y, v, 1e-12);
    }
  // A parallelogram: the same bilinear map of its corners.
  ShadingPatch g;
  Vec2 o{2, 1}, a{6, 2}, b{1, 5};  // corner, u edge, v edge
  auto at = [&](double u, double v) {
    return Vec2{o.x + u * a.x + v * b.x, o.y + u * a.y + v * b.y};
  };
  const double t = 1.0 / 3, s = 2.0 / 3;
  g.points = {at(0, 0), at(0, t), at(0, s), at(0, 1), at(t, 1), at(s, 1),
              at(1, 1), at(1, s), at(1, t), at(1, 0), at(s, 0), at(t, 0)};
  // The expected point is x = 2 + 0.25 * 6 + 0.6 * 1 = 4.1 and y = 1 + 0.25 * 2 + 0.6 * 5 = 4.5.
  Vec2 q = shading_patch_point(g, 0.25, 0.6);
  EXPECT_NEAR(q.x, at(0.25, 0.6).x, 1e-12);
  EXPECT_NEAR(q.y, at(0.25, 0.6).y, 1e-12);
}

ShadingTriangle tri(std::vector<float> c0, std::vector<float> c1, std::vector<float> c2) {
  ShadingTriangle t;
  t.v[0].p = {0, 0};
  t.v[1].p = {10, 0};
  t.v[2].p = {0, 20};
  for (float f : c0) t.v[0].color.push_back(f);
  for (float f : c1) t.v[1].color.push_back(f);
  for (float f : c2) t.v[2].color.push_back(f);
  // Has to follow the positions, since the stored products are derived from them.
  shading_triangle_prepare(t);
  return t;
}

TEST(MeshTriangle, BarycentricColours) {
  ShadingTriangle t = tri({1, 0, 0, 0.5f}, {0, 1, 0, 0.25f}, {0, 0, 1, 1});
  // Dot products of the two edges from vertex 0: 10 * 10, then 0 for the right angle, then 20 *
  // 20.
  EXPECT_EQ(t.d00, 100);
  EXPECT_EQ(t.d01, 0);
  EXPECT_EQ(t.d11, 400);
  struct Case {
    double x, y;
    std::vector<float> want;
  } cases[] = {
      {0, 0, {1, 0, 0, 0.5f}},     {10, 0, {0, 1, 0, 0.25f}},
      {0, 20, {0, 0, 1, 1}},       {10.0 / 3, 20.0 / 3, {1.0f / 3, 1.0f / 3, 1.0f / 3, 1.75f / 3}},
      {-10, 0, {2, -1, 0, 0.75f}},  // outside: extrapolated, not clamped
  };
  // At (-10, 0) the weights are 2, -1 and 0, so the last component is 2 * 0.5 - 0.25 = 0.75.
  for (const auto& c : cases) {
    auto got = shading_triangle_color(t, c.x, c.y);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t k = 0; k < got.size(); ++k)
      EXPECT_NEAR(got[k], c.want[k], 1e-6) << c.x << "," << c.y;
  }
}

TEST(MeshTriangle, ComponentCounts) {
  EXPECT_EQ(shading_triangle_color(tri({}, {}, {}), 1, 1).size(), 0u);
  ShadingTriangle six = tri({1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6});
  auto c = shading_triangle_color(six, 2, 3);
  ASSERT_EQ(c.size(), 6u);
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(c[k], k + 1.0f, 1e-5);
  // No area: the first vertex's colour rather than NaN.
  ShadingTriangle flat = tri({0.5f}, {1}, {0});
  flat.v[2].p = {20, 0};
  // Moving a vertex makes the earlier products stale, so the triangle is prepared again. All three
  // points now lie on y = 0.
  shading_triangle_prepare(flat);
  EXPECT_EQ(shading_triangle_color(flat, 3, 0)[0], 0.5f);
}

}  // namespace
}  // namespace folaria::interpret
