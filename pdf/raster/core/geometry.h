#pragma once
// Affine transforms and paths in f64 user space.
#include <cmath>
#include <cstdint>
#include <vector>

namespace folaria::raster {

struct Vec2 {
  double x = 0, y = 0;
  Vec2 operator+(Vec2 o) const { return {x + o.x, y + o.y}; }
  Vec2 operator-(Vec2 o) const { return {x - o.x, y - o.y}; }
  Vec2 operator*(double s) const { return {x * s, y * s}; }
  bool operator==(const Vec2&) const = default;
};
inline double dot(Vec2 a, Vec2 b) { return a.x * b.x + a.y * b.y; }
inline double cross(Vec2 a, Vec2 b) { return a.x * b.y - a.y * b.x; }
inline double hypot2(Vec2 a) { return a.x * a.x + a.y * a.y; }

// (x, y) maps to (a·x + c·y + e, b·x + d·y + f).
struct Affine {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  static Affine identity() { return {}; }
  static Affine translate(double tx, double ty) { return {1, 0, 0, 1, tx, ty}; }
  static Affine scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
  static Affine rotate(double radians) {
    double s = std::sin(radians), c = std::cos(radians);
    return {c, s, -s, c, 0, 0};
  }
  Vec2 apply(Vec2 p) const { return {(a * p.x + c * p.y) + e, (b * p.x + d * p.y) + f}; }
  double determinant() const { return a * d - b * c; }
  // this × o: o is applied first.
  Affine operator*(const Affine& o) const {
    return {a * o.a + c * o.b, b * o.a + d * o.b,     a * o.c + c * o.d,
            b * o.c + d * o.d, a * o.e + c * o.f + e, b * o.e + d * o.f + f};
  }
  Affine inverse() const {
    double inv = 1.0 / determinant();
    return {d * inv, -b * inv, -c * inv, a * inv, (c * f - d * e) * inv, (b * e - a * f) * inv};
  }
  bool operator==(const Affine&) const = default;
};

enum class PathVerb : uint8_t { MoveTo, LineTo, QuadTo, CubicTo, Close };
struct PathEl {
  PathVerb verb;
  Vec2 p[3];
};

struct Path {
  std::vector<PathEl> els;
  void clear() { els.clear(); }
  bool empty() const { return els.empty(); }
  void move_to(Vec2 p) { els.push_back({PathVerb::MoveTo, {p, {}, {}}}); }
  void line_to(Vec2 p) { els.push_back({PathVerb::LineTo, {p, {}, {}}}); }
  void quad_to(Vec2 p1, Vec2 p2) { els.push_back({PathVerb::QuadTo, {p1, p2, {}}}); }
  void cubic_to(Vec2 p1, Vec2 p2, Vec2 p3) { els.push_back({PathVerb::CubicTo, {p1, p2, p3}}); }
  void close() { els.push_back({PathVerb::Close, {}}); }
  void rect(double x0, double y0, double x1, double y1) {
    move_to({x0, y0});
    line_to({x1, y0});
    line_to({x1, y1});
    line_to({x0, y1});
    close();
  }
  // A full circle as four cubics, counter-clockwise in y-down space when ccw is set.
  void circle(Vec2 c, double r, bool ccw = false);
};

enum class Join : uint8_t { Miter = 0, Round = 1, Bevel = 2 };
enum class Cap : uint8_t { Butt = 0, Round = 1, Square = 2 };

struct StrokeStyle {
  double width = 1.0;
  double miter_limit = 4.0;
  std::vector<double> dash_pattern;
  double dash_offset = 0.0;
  uint8_t join = 0;       // Join
  uint8_t start_cap = 0;  // Cap
  uint8_t end_cap = 0;    // Cap
};

// The path-space tolerance that keeps a stroke under t within 0.1 device pixel (finer than the
// 0.25 pixel bound, so that curved strokes, caps and dashes keep their weight): 0.1 divided by
// the transform's largest stretch (its largest singular value; max(|a|, |d|) when there is no
// rotation or shear), when that exceeds 1.
double stroke_tolerance(const Affine& t);

// Working storage of the stroker, kept between strokes so that they do not allocate.
struct StrokeVertex {
  Vec2 p;
  bool smooth = false;  // inside a curve: joined round whatever the join style
};
struct StrokeSegment {
  Vec2 u;      // unit direction
  double len;  // length
};
struct StrokeScratch {
  std::vector<StrokeVertex> line;  // the current subpath, curves flattened
  std::vector<StrokeVertex> dash;  // one dash of it
  std::vector<StrokeSegment> segs;
};

// The outline of a stroked path, to be filled with the non-zero rule: per subpath (or dash) one
// contour along each side, with the joins and caps in it. Curves are flattened in path space to
// within tolerance. The contours wind as the sum of the per-segment rectangles, joins and caps
// they are made of, all of one orientation, so the fill is exactly their union.
//
// With a view, dashes wholly outside its rectangle (widened by the stroke's reach) are passed
// over without being cut, so the cap on dash ends bounds only what can show; a subpath that still
// reaches that cap strokes its remainder solid.
struct StrokeView {
  Affine t;  // path space to device pixels
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
void stroke_path(const Path& path, const StrokeStyle& style, double tolerance, Path& out,
                 StrokeScratch& scratch, const StrokeView* view = nullptr);
void stroke_path(const Path& path, const StrokeStyle& style, double tolerance, Path& out);

}  // namespace folaria::raster
