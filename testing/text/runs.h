#pragma once
// Builders of synthetic runs for the tests of this folder.
#include <cmath>
#include <string>

#include "pdf/text/records.h"
#include "pdf/text/runs_text.h"

namespace folaria::text::testing {

// A horizontal run over the box (y grows downward, so the bottom edge is y1).
inline GlyphRun hrun(float x0, float y0, float x1, float y1, std::string text) {
  return glyph_run_from_quad({Vec2f{x0, y1}, Vec2f{x1, y1}, Vec2f{x1, y0}, Vec2f{x0, y0}},
                             std::move(text));
}

// A run of width w and height h whose baseline starts at (x, y), advancing along angle degrees
// (measured in device space, y downward).
inline GlyphRun angled_run(double x, double y, double w, double h, double degrees,
                           std::string text) {
  const double a = degrees * 3.14159265358979323846 / 180;
  const double dx = std::cos(a), dy = std::sin(a);
  const double ux = dy, uy = -dx;  // up: the direction turned a quarter towards smaller y
  const auto p = [&](double along, double up) {
    return Vec2f{float(x + along * dx + up * ux), float(y + along * dy + up * uy)};
  };
  return glyph_run_from_quad({p(0, 0), p(w, 0), p(w, h), p(0, h)}, std::move(text));
}

inline TextRun trun(float x0, float y0, float x1, float y1, std::string text) {
  TextRun r;
  r.text = std::move(text);
  r.box = {x0, y0, x1, y1};
  return r;
}

}  // namespace folaria::text::testing
