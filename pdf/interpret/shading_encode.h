#pragma once
// The device-ready form of a shading paint: what the page renderer needs to paint a shading in
// device space without going back to the PDF objects. Meshes are rasterised here.
#include <memory>
#include <optional>
#include <variant>

#include "pdf/interpret/colour_convert.h"
#include "pdf/interpret/gstate.h"
#include "pdf/interpret/mesh_raster.h"
#include "pdf/interpret/shading.h"

namespace folaria::interpret {

// Own space: the shading's coordinates before its "Matrix".
struct EncodedFunctionBased {
  ShadingFunction function;
  Rect domain;
};
// Own space: axial, the start point at (0, 0) and the end point at (1, 0); radial, the shading
// space moved so that the start centre is the origin.
struct EncodedGradient {
  ShadingFunction function;
  bool radial = false;
  double dx = 0, dy = 0;  // end centre minus start centre (radial)
  double r0 = 0, r1 = 0;
  float t0 = 0, t1 = 1;
  bool extend_start = false, extend_end = false;
};
// Components per device pixel (one parametric value when there is a function).
struct EncodedMesh {
  std::optional<ShadingFunction> function;
  std::shared_ptr<const ShadingPixelMap> pixels;
};
// Nothing to paint but the background: a degenerate axial or radial shading, or a shading whose
// transform to device space has no inverse.
struct EncodedDummy {};

using EncodedShadingKind =
    std::variant<EncodedFunctionBased, EncodedGradient, EncodedMesh, EncodedDummy>;

struct EncodedShading {
  std::optional<TransferFunctions> transfer;
  // Meshes without a Background: the pixels the mesh reached, x1 and y1 exclusive.
  std::optional<Rect> bounds;
  EncodedShadingKind kind;
  ColorSpaceRef color_space;
  Affine inverse_transform;  // device space to the kind's own space
  Rgba background{0, 0, 0, 0};
  float opacity = 1.0f;
};

// Inverse of an affine transform; none when it is singular or the inverse is not finite.
std::optional<Affine> affine_invert(const Affine& m);

// rect: the device part that will be painted (meshes are rasterised only there).
EncodedShading shading_encode(const ShadingPattern& pattern, const std::optional<Rect>& rect);

}  // namespace folaria::interpret
