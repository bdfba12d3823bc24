// Path helpers: rectangle recognition, widening of fills without area, zero-length subpaths.
#include "pdf/interpret/path_helpers.h"

#include <cmath>
#include <limits>
#include <vector>

#include "pdf/syntax/object.h"

namespace folaria::interpret {

namespace {

Vec2 apply(const Transform& m, Vec2 p) {
  return {m[0] * p.x + m[2] * p.y + m[4], m[1] * p.x + m[3] * p.y + m[5]};
}
// Summed over the edges of a closed polygon, this gives twice its signed area.
double cross(Vec2 u, Vec2 v) { return u.x * v.y - u.y * v.x; }
bool finite(Vec2 p) { return std::isfinite(p.x) && std::isfinite(p.y); }
// Points compared exactly; a NaN coordinate never equals anything.
bool same_point(Vec2 a, Vec2 b) { return a.x == b.x && a.y == b.y; }

// True for a horizontal or vertical line. A single point has both extents zero and a box with area
// has neither, so both give false, as does the all-zero box of an empty path.
bool exactly_one_zero(const Rect& r) {
  const bool w0 = r.x1 - r.x0 == 0, h0 = r.y1 - r.y0 == 0;
  return w0 != h0;
}

// Subpaths begin at each move-to (elements before the first move-to form one as well).
template <class F>
void for_each_subpath(std::span<const PathEl> path, F&& f) {
  size_t start = 0;
  for (size_t i = 1; i <= path.size(); ++i) {
    // The extra round at i == path.size() hands over the last subpath, which no further move-to
    // ends. A lone move-to is handed over as a subpath of one element.
    if (i == path.size() || path[i].verb == PathVerb::MoveTo) {
      if (i > start) f(path.subspan(start, i - start));
      start = i;
    }
  }
}

// Control points count as well: a curve that leaves its start and returns is not zero-length. A
// move-to alone, or followed only by a close, gives false because nothing was drawn.
bool zero_length(std::span<const PathEl> sub) {
  if (sub.empty() || sub[0].verb != PathVerb::MoveTo) return false;
  const Vec2 at = sub[0].p[0];
  bool any = false;
  for (size_t i = 1; i < sub.size(); ++i) {
    if (sub[i].verb == PathVerb::Close) continue;
    any = true;
    for (const Vec2& p : path_el_points(sub[i]))
      if (!same_point(p, at)) return false;
  }
  return any;
}

}  // namespace

// No point count is stored. The reader derives it from the verb, so both queues must be filled in
// the same order and with exactly the points that path_el_points gives.
void PathSpill::append(std::span<const PathEl> els) {
  for (const PathEl& e : els) {
    verbs.push_back(e.verb);
    for (const Vec2& p : path_el_points(e)) points.push_back(p);
  }
}

void PathSpill::release() {
  // Swapping with an empty temporary frees the blocks, which clear() is not bound to do.
  std::deque<PathVerb>().swap(verbs);
  std::deque<Vec2>().swap(points);
}

bool PathReader::next(PathEl& out) {
  if (verb_ < spill_->verbs.size()) {
    out = PathEl{};
    out.verb = spill_->verbs[verb_++];
    // The verb has to be set first, because the number of points to fetch is taken from it.
    const size_t n = path_el_points(out).size();
    for (size_t k = 0; k < n; k++) out.p[k] = spill_->points[point_++];
    return true;
  }
  if (held_pos_ >= held_.size()) return false;
  out = held_[held_pos_++];
  return true;
}

PathVerb PathReader::peek() const {
  if (verb_ < spill_->verbs.size()) return spill_->verbs[verb_];
  // Close at the end looks the same as a real close-path; done() tells them apart.
  return held_pos_ < held_.size() ? held_[held_pos_].verb : PathVerb::Close;
}

// The span points into el itself, so it is valid only as long as that element lives and stays in
// place.
std::span<const Vec2> path_el_points(const PathEl& el) {
  switch (el.verb) {
    case PathVerb::MoveTo:
    case PathVerb::LineTo:
      return std::span<const Vec2>(el.p, 1);
    case PathVerb::QuadTo:
      return std::span<const Vec2>(el.p, 2);
    case PathVerb::CubicTo:
      return std::span<const Vec2>(el.p, 3);
    case PathVerb::Close:
      break;
  }
  return {};
}

Rect path_bounding_box(std::span<const PathEl> path) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // The inverted infinite box lets the first usable coordinate replace both bounds; fmin and fmax
  // return the other operand when one is NaN.
  Rect r{inf, inf, -inf, -inf};
  for (const PathEl& el : path) {
    for (const Vec2& p : path_el_points(el)) {
      r.x0 = std::fmin(r.x0, p.x);
      r.y0 = std::fmin(r.y0, p.y);
      r.x1 = std::fmax(r.x1, p.x);
      r.y1 = std::fmax(r.y1, p.y);
    }
  }
  if (r.x0 > r.x1) return Rect{};
  return r;
}

std::optional<Rect> path_as_rect(std::span<const PathEl> path) {
  if (path.size() != 5) return std::nullopt;
  // A line-to is accepted first as well, for a path that starts without a move-to.
  if (path[0].verb != PathVerb::MoveTo && path[0].verb != PathVerb::LineTo) return std::nullopt;
  for (size_t i = 1; i <= 3; ++i)
    if (path[i].verb != PathVerb::LineTo) return std::nullopt;
  const Vec2 p[4] = {path[0].p[0], path[1].p[0], path[2].p[0], path[3].p[0]};
  // The fifth element either returns exactly to the first corner or is a close. A path that does
  // both has six elements and was turned away above.
  if (path[4].verb == PathVerb::LineTo) {
    if (!same_point(path[4].p[0], p[0])) return std::nullopt;
  } else if (path[4].verb != PathVerb::Close) {
    return std::nullopt;
  }
  for (int i = 0; i < 4; ++i) {
    const Vec2 a = p[i], b = p[(i + 1) % 4];
    // Each side, the closing one included, must change exactly one coordinate. A slanted side and
    // a side without length both fail.
    if (a.y == b.y) {
      if (!(a.x != b.x)) return std::nullopt;
    } else if (!(a.x == b.x)) {
      return std::nullopt;
    }
  }
  // The side test alone would let through a path that doubles back, such as (0,0), (5,0), (0,0),
  // (0,3); here its third corner equals the first.
  if (same_point(p[2], p[0]) || same_point(p[3], p[0]) || same_point(p[3], p[1]))
    return std::nullopt;
  return path_bounding_box(path);
}

std::optional<PathElements> path_widen_degenerate_fill(std::span<const PathEl> path,
                                                       const Transform& ctm) {
  if (!exactly_one_zero(path_bounding_box(path))) return std::nullopt;
  PathElements out;
  for_each_subpath(path, [&](std::span<const PathEl> sub) {
    const Rect box = path_bounding_box(sub);
    if (!exactly_one_zero(box)) return;
    // The box of such a subpath is a line, so its two corners are the line's ends and can be
    // transformed as such.
    const Vec2 p0 = apply(ctm, {box.x0, box.y0}), p1 = apply(ctm, {box.x1, box.y1});
    if (!finite(p0) || !finite(p1)) return;
    const double len = std::hypot(p1.x - p0.x, p1.y - p0.y);
    // A matrix that collapses the line leaves no direction to widen along, and len is the divisor
    // further down. The negated test also catches NaN.
    if (!(len > 0) || !std::isfinite(len)) return;
    double lo[2], hi[2];
    const double mins[2] = {std::min(p0.x, p1.x), std::min(p0.y, p1.y)};
    const double maxs[2] = {std::max(p0.x, p1.x), std::max(p0.y, p1.y)};
    for (int a = 0; a < 2; ++a) {
      // An axis with real extent is rounded outwards to whole pixels. One with 1/256 or less is
      // treated as a single position and gets the pixel around its middle: 3.2 gives 3 to 4.
      if (static_cast<float>(maxs[a] - mins[a]) > 0.00390625f) {
        lo[a] = std::floor(mins[a]);
        hi[a] = std::ceil(maxs[a]);
      } else {
        const double m = (mins[a] + maxs[a]) * 0.5;
        lo[a] = std::floor(m);
        hi[a] = std::ceil(m);
      }
    }
    const double x0 = lo[0], y0 = lo[1];
    // A position exactly on a pixel edge has equal floor and ceil, so the minimum of one pixel is
    // enforced here: 3.0 gives 3 to 4.
    const double x1 = std::max(hi[0], lo[0] + 1), y1 = std::max(hi[1], lo[1] + 1);
    Vec2 a{x0, y0}, b{x1, y0}, c{x1, y1}, d{x0, y1};
    // More than one pixel both ways means a slanted line, whose pixel box would cover far too
    // much. It becomes a strip one pixel wide instead, with n as half a unit normal: from (0,0) to
    // (3,4), n is (-0.4, 0.3).
    if (y1 - y0 > 1 && x1 - x0 > 1) {
      const Vec2 n{-(p1.y - p0.y) * 0.5 / len, (p1.x - p0.x) * 0.5 / len};
      a = {p0.x + n.x, p0.y + n.y};
      b = {p1.x + n.x, p1.y + n.y};
      c = {p1.x - n.x, p1.y - n.y};
      d = {p0.x - n.x, p0.y - n.y};
    }
    const double s = cross(a, b) + cross(b, c) + cross(c, d) + cross(d, a);
    // Reversing the corners gives all the quadrilaterals the same winding, so overlapping ones do
    // not cancel under a nonzero fill.
    if (s < 0) std::swap(a, d), std::swap(b, c);
    out.push_back(PathEl::move_to(a));
    out.push_back(PathEl::line_to(b));
    out.push_back(PathEl::line_to(c));
    out.push_back(PathEl::line_to(d));
    out.push_back(PathEl::close());
  });
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<PathElements> path_fix_zero_length_subpaths(std::span<const PathEl> path, LineCap cap,
                                                          float line_width) {
  bool found = false;
  for_each_subpath(path, [&](std::span<const PathEl> sub) { found = found || zero_length(sub); });
  if (!found) return std::nullopt;
  PathElements out;
  // Half the length of the replacement line: a 2000th of the line width, kept between 0.00005 and
  // 0.5. A width of 2 gives 0.001, and a width of 0 still gives a line with a direction.
  const double e = std::min(std::max(static_cast<double>(line_width) * 0.0005, 0.00005), 0.5);
  for_each_subpath(path, [&](std::span<const PathEl> sub) {
    if (!zero_length(sub)) {
      out.insert(out.end(), sub.begin(), sub.end());
      return;
    }
    if (cap != LineCap::Round) return;
    const Vec2 at = sub[0].p[0];
    out.push_back(PathEl::move_to({at.x - e, at.y}));
    out.push_back(PathEl::line_to({at.x + e, at.y}));
  });
  // This can be an empty path, when only dots without round caps were there. It means that nothing
  // is to be stroked, unlike the empty optional above.
  return out;
}

namespace {

constexpr int kCurveChords = 16;
constexpr double kMaxDashes = 100000;

Vec2 lerp(Vec2 a, Vec2 b, double t) { return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}; }

// The subpaths as polylines: curves cut into chords, a close adding the way back to the start.
std::vector<std::vector<Vec2>> path_polylines(std::span<const PathEl> path) {
  std::vector<std::vector<Vec2>> out;
  Vec2 start{}, cur{};
  // Gives the polyline being built. Where none is open, after a close or without a leading
  // move-to, it starts one at the current point, which then becomes the point a close returns to.
  auto current = [&]() -> std::vector<Vec2>& {
    if (out.empty() || out.back().empty()) {
      if (out.empty()) out.emplace_back();
      out.back().push_back(cur);
      start = cur;
    }
    return out.back();
  };
  for (const PathEl& e : path) {
    switch (e.verb) {
      case PathVerb::MoveTo:
        // A close leaves an empty polyline at the end; a move-to fills that one instead of adding
        // another.
        if (out.empty() || !out.back().empty()) out.emplace_back();
        out.back().push_back(e.p[0]);
        start = cur = e.p[0];
        break;
      case PathVerb::LineTo:
        current().push_back(e.p[0]);
        cur = e.p[0];
        break;
      case PathVerb::QuadTo: {
        auto& line = current();
        const Vec2 p0 = cur;
        // Starts at 1 because the curve's first point is already in the line; the last step has t
        // = 1 and lands on the end point.
        for (int k = 1; k <= kCurveChords; ++k) {
          const double t = double(k) / kCurveChords, u = 1 - t;
          line.push_back({u * u * p0.x + 2 * u * t * e.p[0].x + t * t * e.p[1].x,
                          u * u * p0.y + 2 * u * t * e.p[0].y + t * t * e.p[1].y});
        }
        cur = e.p[1];
        break;
      }
      case PathVerb::CubicTo: {
        auto& line = current();
        const Vec2 p0 = cur;
        for (int k = 1; k <= kCurveChords; ++k) {
          const double t = double(k) / kCurveChords, u = 1 - t;
          const double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
          line.push_back({a * p0.x + b * e.p[0].x + c * e.p[1].x + d * e.p[2].x,
                          a * p0.y + b * e.p[0].y + c * e.p[1].y + d * e.p[2].y});
        }
        cur = e.p[2];
        break;
      }
      case PathVerb::Close:
        if (!out.empty() && !out.back().empty()) {
          out.back().push_back(start);
          cur = start;
          // What follows a close without a move-to is a new subpath from the same start. If
          // nothing follows, the polyline stays empty and the dash loop skips it.
          out.emplace_back();
        }
        break;
    }
  }
  return out;
}

}  // namespace

PathElements path_apply_dash(std::span<const PathEl> path, std::span<const float> dash, float phase,
                             LineCap cap, float line_width) {
  const PathElements whole(path.begin(), path.end());
  if (dash.empty()) return whole;
  double period = 0;
  for (float d : dash) {
    if (!std::isfinite(d) || d < 0) return whole;
    period += d;
  }
  // An odd pattern swaps dashes and gaps on its second pass, so the full cycle is twice as long:
  // [3] is 3 on and 3 off, with n = 2 and a period of 6.
  const size_t n = dash.size() % 2 ? dash.size() * 2 : dash.size();
  if (dash.size() % 2) period *= 2;
  if (!(period > 0) || !std::isfinite(period)) return whole;
  const auto lines = path_polylines(path);
  double total = 0;
  for (const auto& l : lines)
    for (size_t k = 1; k < l.size(); ++k)
      total += std::hypot(l[k].x - l[k - 1].x, l[k].y - l[k - 1].y);
  // The number of pattern entries the path would run through is estimated before any cutting,
  // which bounds both time and memory for tiny patterns on long paths.
  if (!std::isfinite(total) || total / period * double(n) > kMaxDashes) return whole;
  double ph = std::fmod(double(phase), period);
  if (!std::isfinite(ph)) ph = 0;
  // fmod keeps the sign, so a negative phase is moved up by one period: with [3 2], -1 becomes 4,
  // which is the gap with 1 left.
  if (ph < 0) ph += period;
  auto entry = [&](size_t i) { return double(dash[i % dash.size()]); };
  const bool dots = cap != LineCap::Butt && line_width > 0;

  PathElements out;
  std::vector<Vec2> piece;
  auto flush = [&] {
    bool length = false;
    for (size_t k = 1; k < piece.size(); ++k)
      if (piece[k].x != piece[0].x || piece[k].y != piece[0].y) length = true;
    if (!piece.empty() && (length || dots)) {
      out.push_back(PathEl::move_to(piece[0]));
      // A single point is written as a line to itself, so that the stroker has a segment to put
      // caps on.
      if (piece.size() == 1) out.push_back(PathEl::line_to(piece[0]));
      for (size_t k = 1; k < piece.size(); ++k) out.push_back(PathEl::line_to(piece[k]));
    }
    piece.clear();
  };
  for (const auto& line : lines) {
    if (line.empty()) continue;
    // The pattern at the phase: entry i with `rem` of it left.
    size_t i = 0;
    double rem = entry(0), skip = ph;
    // With nothing to skip the loop must not run, or a zero-length first entry would be stepped
    // over and its dot lost.
    while (skip > 0 && skip >= rem) {
      skip -= rem;
      i = (i + 1) % n;
      rem = entry(i);
    }
    rem -= skip;
    bool on = i % 2 == 0;
    if (on) piece.push_back(line[0]);
    for (size_t k = 1; k < line.size(); ++k) {
      const Vec2 a = line[k - 1], b = line[k];
      const double len = std::hypot(b.x - a.x, b.y - a.y);
      double t = 0;
      // Strictly greater, so a dash that ends exactly at a corner is carried into the next segment
      // or flushed at the end of the line. As rem is never negative, len is above zero inside the
      // loop and can divide. On a segment of length 10, [3 2] cuts at 3, 5 and 8, giving the
      // dashes 0 to 3 and 5 to 8.
      while (len - t > rem) {
        t += rem;
        const Vec2 q = lerp(a, b, t / len);
        if (on) {
          piece.push_back(q);
          flush();
        } else {
          piece.push_back(q);
        }
        on = !on;
        i = (i + 1) % n;
        rem = entry(i);
      }
      rem -= len - t;
      // A dash that runs round a corner keeps the corner point, so the stroke still has a join
      // there.
      if (on) piece.push_back(b);
    }
    // Ends a dash cut short by the end of the subpath. On a closed one it is not merged with the
    // dash at the start.
    flush();
  }
  return out;
}

bool pdf_dict_contains_key(const syntax::PdfDict* dict, std::string_view key) {
  return dict && dict->contains(key);
}

}  // namespace folaria::interpret
