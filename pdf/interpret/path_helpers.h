#pragma once
// Path predicates and rewrites around fills, strokes and clips: rectangle paths, hairline fills
// that have no area, and zero-length subpaths under round caps. Paths are lists of elements with
// points as pairs of 64-bit reals, laid out as the rasteriser's geometry has them.
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace folaria::syntax {
class PdfDict;
}

namespace folaria::interpret {

struct Vec2 {
  double x = 0, y = 0;
  bool operator==(const Vec2&) const = default;
};

enum class PathVerb : uint8_t { MoveTo, LineTo, QuadTo, CubicTo, Close };
struct PathEl {
  PathVerb verb = PathVerb::MoveTo;
  Vec2 p[3];  // MoveTo, LineTo: p[0]; QuadTo: p[0], p[1]; CubicTo: p[0..2]; Close: none
  static PathEl move_to(Vec2 p) { return {PathVerb::MoveTo, {p, {}, {}}}; }
  static PathEl line_to(Vec2 p) { return {PathVerb::LineTo, {p, {}, {}}}; }
  static PathEl quad_to(Vec2 c, Vec2 p) { return {PathVerb::QuadTo, {c, p, {}}}; }
  static PathEl cubic_to(Vec2 c1, Vec2 c2, Vec2 p) { return {PathVerb::CubicTo, {c1, c2, p}}; }
  static PathEl close() { return {PathVerb::Close, {}}; }
};
using PathElements = std::vector<PathEl>;

// The older part of a path too long to be held as elements, packed: a verb and its points (17
// bytes a line segment, where an element takes 56), in blocks, so that growing never holds an
// old copy beside a new one. A reader walks it followed by the elements still held, as one path.
struct PathSpill {
  std::deque<PathVerb> verbs;
  std::deque<Vec2> points;
  bool empty() const { return verbs.empty(); }
  size_t size() const { return verbs.size(); }
  void append(std::span<const PathEl> els);
  // Empties it and gives its memory back: a long path's storage is not kept for the next.
  void release();
};

// The spilled elements, then the held ones. Copyable: a copy reads ahead without moving this one.
class PathReader {
 public:
  PathReader(const PathSpill& spill, std::span<const PathEl> held) : spill_(&spill), held_(held) {}
  bool done() const { return verb_ >= spill_->verbs.size() && held_pos_ >= held_.size(); }
  // The next element; false at the end.
  bool next(PathEl& out);
  // The verb of the next element; Close at the end.
  PathVerb peek() const;

 private:
  const PathSpill* spill_;
  std::span<const PathEl> held_;
  size_t verb_ = 0, point_ = 0, held_pos_ = 0;
};

// x0, y0, x1, y1.
struct Rect {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool operator==(const Rect&) const = default;
};

// a b c d e f: x' = a x + c y + e, y' = b x + d y + f.
using Transform = std::array<double, 6>;

enum class LineCap : uint8_t { Butt = 0, Round = 1, Square = 2 };

// The points of an element (none for a close-path).
std::span<const Vec2> path_el_points(const PathEl& el);
// Minimum and maximum over every point, NaN coordinates ignored; all zeros without a point.
Rect path_bounding_box(std::span<const PathEl> path);

// The bounding box when the five elements form one axis-aligned rectangle.
std::optional<Rect> path_as_rect(std::span<const PathEl> path);
// For a fill path without area: thin device-space quadrilaterals at least one pixel wide, to be
// filled under the identity transform. None for a path with area or a single point.
std::optional<PathElements> path_widen_degenerate_fill(std::span<const PathEl> path,
                                                       const Transform& ctm);
// None when the path has no zero-length subpath (stroke the given path); otherwise the new path:
// dots of round caps become tiny horizontal lines, the others are dropped.
std::optional<PathElements> path_fix_zero_length_subpaths(std::span<const PathEl> path, LineCap cap,
                                                          float line_width);

// The centre lines of a stroke's dashes: the pattern (odd lengths repeat) restarts with the
// phase at every subpath, closing segments included; curves are measured along 16 chords each.
// A dash of zero length stays a point only when the cap gives it extent (not butt, width above
// 0). The path itself comes back when the pattern draws everything (empty, or an entry that is
// negative or not finite, or a zero period) or would cut more than 100,000 dashes.
PathElements path_apply_dash(std::span<const PathEl> path, std::span<const float> dash, float phase,
                             LineCap cap, float line_width);

// Whether a dictionary (possibly absent) has the key, whatever its value.
bool pdf_dict_contains_key(const syntax::PdfDict* dict, std::string_view key);

}  // namespace folaria::interpret
