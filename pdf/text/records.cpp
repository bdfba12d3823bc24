/*
 * Classifies directions, tests text for printable characters and merges glyph runs. The merge
 * measures every corner along and across the first run's direction, keeps the extremes and turns
 * them back into one quad and its box. It returns nothing, not a partial result, when the runs do
 * not fit together.
 */
#include "pdf/text/records.h"

#include <cmath>
#include <limits>

#include "pdf/text/unicode.h"

namespace folaria::text {

// Ties go to the horizontal axis: (3, 3) and (0, 0) both give 0.
uint64_t orientation_class(double dx, double dy) {
  if (std::fabs(dx) >= std::fabs(dy)) return dx >= 0 ? 0 : 2;
  return dy > 0 ? 1 : 3;
}

bool has_printable_char(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const char32_t c = utf8_next(text, i);
    if (c >= 0x20 && !(c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

std::optional<GlyphRun> glyph_runs_merge(std::span<const GlyphRun> runs, std::string text) {
  if (runs.empty()) return std::nullopt;
  const GlyphRun& first = runs.front();
  const Vec2 d = first.direction;
  const Vec2 n{-d.y, d.x};
  const auto along = [&](Vec2f p) { return double(p.x) * d.x + double(p.y) * d.y; };
  const auto across = [&](Vec2f p) { return double(p.x) * n.x + double(p.y) * n.y; };
  constexpr double inf = std::numeric_limits<double>::infinity();
  double a_lo = inf, a_hi = -inf, c_lo = inf, c_hi = -inf;
  const double tilt = static_cast<double>(0.15f);
  for (const GlyphRun& r : runs) {
    const Vec2 e = r.direction;
    // Each run must point the same way as the first, with a cross product of at most 0.15; the
    // negated tests also refuse not-a-number directions.
    if (!(d.x * e.x + d.y * e.y > 0) || !(std::fabs(d.x * e.y - d.y * e.x) <= tilt))
      return std::nullopt;
    for (const Vec2f& p : r.quad) {
      const double a = along(p), c = across(p);
      // A not-a-number corner sticks, so that the finiteness test below refuses it.
      const auto lo = [](double& m, double v) {
        if (v < m || std::isnan(v)) m = std::isnan(m) ? m : v;
      };
      const auto hi = [](double& m, double v) {
        if (v > m || std::isnan(v)) m = std::isnan(m) ? m : v;
      };
      lo(a_lo, a), hi(a_hi, a), lo(c_lo, c), hi(c_hi, c);
    }
  }
  const double t = across(first.quad[0]) - across(first.quad[3]);
  // The merged extent may be at most twice the first run's height: with height 10, 20 passes and
  // 21 is refused.
  if (2 * std::fabs(t) < c_hi - c_lo) return std::nullopt;
  if (!std::isfinite(a_lo) || !std::isfinite(a_hi) || !std::isfinite(c_lo) || !std::isfinite(c_hi))
    return std::nullopt;
  // The sign of t tells which extreme is the bottom, keeping the quad's corner order.
  const double B = t >= 0 ? c_hi : c_lo, A = t >= 0 ? c_lo : c_hi;
  // Inverts the projection, which holds for a unit-length d.
  const auto corner = [&](double a, double c) {
    return Vec2f{static_cast<float>(a * d.x + c * n.x), static_cast<float>(a * d.y + c * n.y)};
  };
  GlyphRun out;
  out.direction = d;
  out.orientation = first.orientation;
  out.direction_f32 = first.direction_f32;
  out.text = std::move(text);
  out.quad = {corner(a_lo, B), corner(a_hi, B), corner(a_hi, A), corner(a_lo, A)};
  Box b{out.quad[0].x, out.quad[0].y, out.quad[0].x, out.quad[0].y};
  for (const Vec2f& p : out.quad) {
    b.x0 = std::fmin(b.x0, p.x), b.y0 = std::fmin(b.y0, p.y);
    b.x1 = std::fmax(b.x1, p.x), b.y1 = std::fmax(b.y1, p.y);
  }
  out.bbox = b;
  return out;
}

}  // namespace folaria::text
