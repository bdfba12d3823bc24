#pragma once
// Colour stops for the rasteriser's linear and radial gradients: an axial or radial shading is
// handed over as stops when a gradient can reproduce it over the painted rectangle. Stops sit at
// every breakpoint of a stitching function and are refined until linear interpolation between
// them stays within 0.01 of the shading's colours.
#include <optional>
#include <variant>
#include <vector>

#include "pdf/render/shading_encode.h"

namespace folaria::render {

struct LutStop {
  Rgba color;  // straight RGBA in 0..1
  float offset = 0;
};
// The gradient geometries of the rasteriser, in the encoded gradient's own space.
struct LutLinear {
  Vec2 from_point{0, 0}, to_point{1, 0};
};
struct LutRadial {
  Vec2 c0{0, 0}, c1{0, 0};
  float r0 = 0, r1 = 0;
};

struct GradientLut {
  std::vector<LutStop> stops;  // increasing offsets; a breakpoint may appear twice
  std::variant<LutLinear, LutRadial> geometry;
  Affine transform;  // gradient space to device space
};

// None when the rasteriser's gradient cannot reproduce the shading over rect (the caller then
// paints it pixel by pixel).
std::optional<GradientLut> shading_function_lut(const EncodedShading& e, const Rect& rect);
// The stops alone, whatever the rectangle (EncodedGradient only; empty for other kinds).
std::vector<LutStop> gradient_lut_stops(const EncodedShading& e);

// Inputs where a stitching function's pieces meet, its sub-functions' breakpoints included.
SmallVec<float, 3> function_breakpoints(const PdfFunction& f);
// The final colour at normalised offset s (function, colour space, opacity, transfer).
Rgba lut_stop_color(const EncodedShading& e, float s);
// Appends the stops after start up to and including end, refined where needed.
void lut_subdivide(const EncodedShading& e, std::vector<LutStop>& stops, const LutStop& start,
                   const LutStop& end, int depth);

}  // namespace folaria::render
