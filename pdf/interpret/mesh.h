#pragma once
// The two numeric steps of the mesh-shading encoder: the point of a Coons patch surface at
// (u, v) and the barycentric colour at a sample point of a triangle.
#include <array>

#include "pdf/interpret/gstate.h"

namespace folaria::interpret {

// Twelve boundary control points in the order the Coons patch definition lists them, then the
// four corner colours.
struct ShadingPatch {
  std::array<Vec2, 12> points;
  std::array<Components, 4> colors;
};

struct ShadingVertex {
  Vec2 p;
  SmallVec<float, 4> color;
};

// The filler's triangle; d00, d01 and d11 are the dot products of its edges from vertex 0.
struct ShadingTriangle {
  std::array<ShadingVertex, 3> v;
  double d00 = 0, d01 = 0, d11 = 0;
  std::array<int32_t, 3> tag{};
  std::array<Vec2, 3> device{};
};
// Fills the three dot products from the vertex positions.
void shading_triangle_prepare(ShadingTriangle& t);

Vec2 shading_patch_point(const ShadingPatch& patch, double u, double v);
SmallVec<float, 4> shading_triangle_color(const ShadingTriangle& t, double x, double y);

}  // namespace folaria::interpret
