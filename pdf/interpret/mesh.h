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

// The filler's triangle; d00, d01 and d11 are the dot products of its edges from vertex 0, and
// device holds the vertex points once more (the points the dot products were computed from).
struct ShadingTriangle {
  std::array<ShadingVertex, 3> v;
  double d00 = 0, d01 = 0, d11 = 0;
  std::array<Vec2, 3> device{};
};

// The decoded mesh records a shading keeps: triangles of free-form and lattice meshes, and
// Coons patches (twelve boundary points).
using MeshTriangle = ShadingTriangle;
using CoonsPatch = ShadingPatch;

// Sixteen control points in stream order (the twelve boundary points p00 p01 p02 p03 p13 p23
// p33 p32 p31 p30 p20 p10, then p11 p12 p22 p21) and the colours at p00, p03, p33 and p30.
struct TensorPatch {
  std::array<Vec2, 16> points;
  std::array<Components, 4> colors;
};
// Fills the three dot products and the second copy of the points from the vertex positions.
void shading_triangle_prepare(ShadingTriangle& t);

Vec2 shading_patch_point(const ShadingPatch& patch, double u, double v);
SmallVec<float, 4> shading_triangle_color(const ShadingTriangle& t, double x, double y);

}  // namespace folaria::interpret
