// The stroke outline against the shape it stands for: the union of the segments' rectangles,
// the joins' wedges and the caps (or, for round joins and caps on curves, every point within
// half the width of the curve). Points are sampled on a grid; the outline's non-zero winding
// must agree with the shape everywhere except within the tolerance of its edge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "pdf/raster/core/geometry.h"
#include "testing/alloc_count/alloc_count.h"

namespace folaria::raster {
namespace {

// Counts signed crossings of the outline with the ray from q towards greater x: an edge rising
// past q.y adds one, a falling edge takes one away. For q = (0, 1), the edge (2, 0) to (2, 4)
// gives cross 8 > 0, so w becomes 1. Non-zero means painted, so overlapping pieces that run the
// same way still count as inside.
int winding(const Path& outline, Vec2 q) {
  int w = 0;
  Vec2 start{}, cur{};
  auto edge = [&](Vec2 a, Vec2 b) {
    // One end is tested with <= and the other with >, so a vertex exactly at q.y is counted once,
    // not once for each edge that meets there. Horizontal edges fail both tests and add nothing.
    if (a.y <= q.y) {
      if (b.y > q.y && cross(b - a, q - a) > 0) w++;
    } else if (b.y <= q.y && cross(b - a, q - a) < 0) {
      w--;
    }
  };
  for (const PathEl& e : outline.els) {
    switch (e.verb) {
      case PathVerb::MoveTo:
        // A new subpath first closes the one before it, since filling treats an open subpath as
        // closed. At the first MoveTo, and after a Close, cur equals start, so this edge has no
        // height and counts for nothing.
        edge(cur, start);
        start = cur = e.p[0];
        break;
      case PathVerb::LineTo:
        edge(cur, e.p[0]);
        cur = e.p[0];
        break;
      case PathVerb::Close:
        edge(cur, start);
        cur = start;
        break;
      default:
        ADD_FAILURE() << "the outline has a curve";
    }
  }
  // The last subpath may end without a Close; its closing edge has to be counted here or the
  // winding would be wrong along its whole height.
  edge(cur, start);
  return w;
}

// The vector must not be zero, as its length is a divisor. That is why repeated points are dropped
// before segments, joins and caps are built from their differences.
Vec2 unit(Vec2 d) { return d * (1.0 / std::sqrt(hypot2(d))); }
Vec2 perp(Vec2 d) { return {-d.y, d.x}; }

// True when q lies on the same side of each edge. The side itself is not fixed, so polygons may be
// listed in either direction, which the join wedges need: they turn one way at a left bend and the
// other way at a right bend.
bool in_convex(Vec2 q, const std::vector<Vec2>& poly) {
  int sign = 0;
  for (size_t i = 0; i < poly.size(); i++) {
    double c = cross(poly[(i + 1) % poly.size()] - poly[i], q - poly[i]);
    // A point on an edge's line has no side and leaves the decision to the other edges, so the
    // polygon's boundary belongs to it.
    if (c == 0) continue;
    int s = c > 0 ? 1 : -1;
    if (sign && s != sign) return false;
    sign = s;
  }
  return true;
}

// The stroke of straight polylines as a union of pieces, with half width hw.
struct Shape {
  // Used for the offsets in pieces and as the radius of each disc. Pieces are built from its value
  // at that moment, while contains() reads it later, so it must not change once building has
  // begun.
  double hw;
  Join join;
  double miter_limit;
  Cap start_cap, end_cap;
  std::vector<std::vector<Vec2>> pieces;  // convex polygons
  // Discs, or the part of a disc where (q - centre)·ahead ≥ 0 and (q - centre)·behind ≤ 0:
  // a round cap is the half beyond its end, a round join the slice between the two normals.
  struct Disc {
    // A zero vector makes its dot product 0 and so passes its test: {p, u, {}} is a half disc and
    // {p, {}, {}} a full one.
    Vec2 c, ahead, behind;
  };
  std::vector<Disc> discs;

  // The rectangle ends flush at a and b; whatever lies beyond them comes from a join or a cap. The
  // points must differ.
  void segment(Vec2 a, Vec2 b) {
    Vec2 n = perp(unit(b - a)) * hw;
    pieces.push_back({a + n, b + n, b - n, a - n});
  }
  // Adds what the two rectangles leave open on the outer side of the bend at p. d0 is the
  // direction arriving and d1 the direction leaving, both of any length but zero.
  void join_at(Vec2 p, Vec2 d0, Vec2 d1) {
    Vec2 u0 = unit(d0), u1 = unit(d1);
    if (join == Join::Round) {
      // With u0 = (1, 0) and u1 = (0, 1) the slice is x >= 0, y <= 0 from p, the outer quarter of
      // that left turn. A full reversal, u1 = -u0, gives the half disc ahead of the turn.
      discs.push_back({p, u0, u1});
      return;
    }
    double cr = cross(u0, u1), cs = dot(u0, u1);
    // Going straight on leaves no gap. The sign of cs matters: a reversal has cr near 0 too, but
    // it must go on to the code below.
    if (std::abs(cr) < 1e-12 && cs > 0) return;
    // perp() points left of the direction of travel, so a left turn (cr > 0) has its outer side at
    // -1.
    double side = cr > 0 ? -1 : 1;
    Vec2 a = p + perp(u0) * (side * hw), b = p + perp(u1) * (side * hw);
    // The miter's length over the stroke's width is sqrt(2 / (1 + cs)), with cs the cosine of the
    // turn. A right angle gives 1.41. The bend (0, 0), (20, 4), (0, 8) has cs = -0.923 and gives
    // 5.1, over a limit of 4, so it is bevelled. The first test keeps a reversal, where 1 + cs
    // reaches 0, away from the division.
    if (join == Join::Miter && 1 + cs > 1e-12 && std::sqrt(2 / (1 + cs)) <= miter_limit) {
      // The tip where the two outer edges meet. For a right angle and hw = 2 the divisor is 1 and
      // the tip lies 2.83 from p.
      Vec2 m = p + (perp(u0) + perp(u1)) * (side * hw / (1 + cs));
      pieces.push_back({p, a, m, b});
    } else {
      pieces.push_back({p, a, b});
    }
  }
  // outward points away from the line and may have any length but zero. A butt cap adds nothing,
  // as the segment's rectangle already ends at p.
  void cap(Vec2 p, Vec2 outward, Cap c) {
    if (c == Cap::Round) discs.push_back({p, unit(outward), {}});
    if (c != Cap::Square) return;
    Vec2 u = unit(outward), n = perp(u) * hw;
    pieces.push_back({p + n, p + n + u * hw, p - n + u * hw, p - n});
  }
  // Builds one line, solid or a single dash, into the union. Calls add up, which lets dashed()
  // call it for each dash.
  void line(const std::vector<Vec2>& pts, bool closed) {
    std::vector<Vec2> v;
    // Equal neighbours are merged, so no segment has zero length and joins see the directions on
    // either side of the repeated point.
    for (Vec2 p : pts)
      if (v.empty() || !(v.back() == p)) v.push_back(p);
    size_t n = v.size();
    // All points coincide, so there is no direction to place a cap by. Round caps give a full
    // disc, square caps a box along the axes with sides 2 × hw, and butt caps nothing. Dashes of
    // zero length end up here too.
    if (n == 1) {
      if (start_cap == Cap::Round || end_cap == Cap::Round)
        discs.push_back({v[0], {}, {}});
      else if (start_cap == Cap::Square || end_cap == Cap::Square)
        pieces.push_back({v[0] + Vec2{-hw, -hw}, v[0] + Vec2{hw, -hw}, v[0] + Vec2{hw, hw},
                          v[0] + Vec2{-hw, hw}});
      return;
    }
    for (size_t i = 0; i + 1 < n; i++) segment(v[i], v[i + 1]);
    if (closed) {
      // The closing side needs v[n - 1] and v[0] to differ; the caller has to remove a last point
      // that repeats the first. Each vertex then gets a join, the first included, and there are no
      // caps.
      segment(v[n - 1], v[0]);
      for (size_t i = 0; i < n; i++)
        join_at(v[i], v[i] - v[(i + n - 1) % n], v[(i + 1) % n] - v[i]);
    } else {
      for (size_t i = 1; i + 1 < n; i++) join_at(v[i], v[i] - v[i - 1], v[i + 1] - v[i]);
      cap(v[0], v[0] - v[1], start_cap);
      cap(v[n - 1], v[n - 1] - v[n - 2], end_cap);
    }
  }
  // The dashes of a line by arc length: on while the pattern position is in an even entry.
  void dashed(std::vector<Vec2> v, bool closed, const std::vector<double>& dashes, double offset) {
    // A closed line is dashed as an open one that returns to its first point, so dashes meeting
    // there are capped, not joined. Round a square of perimeter 80 with {7, 2, 1, 2} and offset 5,
    // the pattern is on at the start and again at the end, where position 85 is 1 into a new dash.
    if (closed) v.push_back(v[0]);
    std::vector<double> pattern = dashes;
    // Doubling an odd pattern gives each length one turn on and one turn off, so the parity of idx
    // alone tells which it is: {5, 2, 1} becomes 5 on, 2 off, 1 on, 5 off, 2 on, 1 off.
    if (pattern.size() % 2) pattern.insert(pattern.end(), dashes.begin(), dashes.end());
    double total = 0;
    for (double d : pattern) total += d;
    double phase = std::fmod(offset, total);
    // fmod keeps the sign of the offset, so a negative one is moved up into the range from 0 to
    // total.
    if (phase < 0) phase += total;
    size_t idx = 0;
    while (phase >= pattern[idx]) phase -= pattern[idx], idx = (idx + 1) % pattern.size();
    // What remains of the entry the line starts in. For {6, 6} with offset 2 this is 4: on from 0
    // to 4, off to 10, on to 16, off to 22, which puts a corner at 20 in a gap.
    double left = pattern[idx] - phase;
    std::vector<Vec2> dash;
    if (idx % 2 == 0) dash.push_back(v[0]);
    for (size_t i = 0; i + 1 < v.size(); i++) {
      double l = std::sqrt(hypot2(v[i + 1] - v[i])), pos = 0;
      // left carries over from one segment to the next, so the pattern runs on round corners. An
      // entry that ends exactly on a vertex is not ended here but at position 0 of the next
      // segment; the point this adds twice to the dash is merged by line().
      while (l - pos > left) {
        pos += left;
        Vec2 p = v[i] + (v[i + 1] - v[i]) * (pos / l);
        if (idx % 2 == 0) {
          dash.push_back(p);
          line(dash, false);
          dash.clear();
        } else {
          dash = {p};
        }
        idx = (idx + 1) % pattern.size();
        left = pattern[idx];
      }
      left -= l - pos;
      // A dash that reaches a vertex keeps it as a point of its own, so line() puts a join there.
      if (idx % 2 == 0) dash.push_back(v[i + 1]);
    }
    // The line ended within a dash, which has not been handed on yet.
    if (idx % 2 == 0 && dash.size() > 1) line(dash, false);
  }
  // Membership in the union, edges included. Both half widths are probed with this, so its answer
  // near the edge is decided by which Shape is asked.
  bool contains(Vec2 q) const {
    for (const Disc& d : discs)
      if (hypot2(q - d.c) <= hw * hw && dot(q - d.c, d.ahead) >= 0 && dot(q - d.c, d.behind) <= 0)
        return true;
    for (const auto& poly : pieces)
      if (in_convex(q, poly)) return true;
    return false;
  }
};

struct LineCase {
  const char* name;
  std::vector<Vec2> pts;
  bool closed;
  double width;
  Join join;
  Cap cap;
  double miter_limit = 4;
  std::vector<double> dashes = {};
  double dash_offset = 0;
};

// Keeps repeated points as they are, unlike the copy made for the Shape, so stroke_path itself has
// to cope with segments of zero length.
Path path_of(const LineCase& c) {
  Path p;
  p.move_to(c.pts[0]);
  for (size_t i = 1; i < c.pts.size(); i++) p.line_to(c.pts[i]);
  if (c.closed) p.close();
  return p;
}

// Compares the outline with the shape built at half widths hw ± eps, so that only points
// within eps of the edge can go either way.
void expect_outline_matches(const LineCase& c, double tol, int grid = 90) {
  StrokeStyle st;
  st.width = c.width;
  st.join = uint8_t(c.join);
  st.start_cap = st.end_cap = uint8_t(c.cap);
  st.miter_limit = c.miter_limit;
  st.dash_pattern = c.dashes;
  st.dash_offset = c.dash_offset;
  Path outline;
  stroke_path(path_of(c), st, tol, outline);
  // With tol = 0.01 and width 4 the two shapes have half widths 1.985 and 2.015. A point in the
  // smaller must be painted, one outside the larger must not, and those between are left open.
  const double eps = 1.5 * tol;
  auto shape = [&](double hw) {
    Shape s{hw, c.join, c.miter_limit, c.cap, c.cap, {}, {}};
    std::vector<Vec2> v;
    for (Vec2 p : c.pts)
      if (v.empty() || !(v.back() == p)) v.push_back(p);
    // The Shape adds the closing side itself. Were the repeated first point kept, that side would
    // have zero length and no direction.
    if (c.closed && v.size() > 1 && v.back() == v.front()) v.pop_back();
    if (c.dashes.empty())
      s.line(v, c.closed && v.size() > 1);
    else
      s.dashed(v, c.closed, c.dashes, c.dash_offset);
    return s;
  };
  Shape inner = shape(c.width / 2 - eps), outer = shape(c.width / 2 + eps);
  double lo_x = 1e9, lo_y = 1e9, hi_x = -1e9, hi_y = -1e9;
  for (Vec2 p : c.pts) {
    lo_x = std::min(lo_x, p.x), lo_y = std::min(lo_y, p.y);
    hi_x = std::max(hi_x, p.x), hi_y = std::max(hi_y, p.y);
  }
  // Room round the points for whatever the stroke adds: a miter's tip reaches at most half of
  // width × limit from its vertex. The extra 1 leaves a rim outside the stroke, where stray paint
  // would show.
  double m = c.width * c.miter_limit + 1;
  int errors = 0;
  // Both loops stop after five errors, so a badly wrong outline does not flood the log.
  for (int i = 0; i <= grid && errors < 5; i++) {
    for (int j = 0; j <= grid && errors < 5; j++) {
      // The fractions shift the samples away from the box's own edge, by a different share of a
      // cell in x and in y.
      Vec2 q{lo_x - m + (hi_x - lo_x + 2 * m) * (i + 0.37) / grid,
             lo_y - m + (hi_y - lo_y + 2 * m) * (j + 0.61) / grid};
      bool in = winding(outline, q) != 0;
      if (in && !outer.contains(q)) {
        ADD_FAILURE() << c.name << ": (" << q.x << ", " << q.y << ") painted outside the stroke";
        errors++;
      } else if (!in && inner.contains(q)) {
        ADD_FAILURE() << c.name << ": (" << q.x << ", " << q.y << ") inside the stroke not painted";
        errors++;
      }
    }
  }
}

TEST(Stroke, OutlineIsTheUnionOfSegmentsJoinsAndCaps) {
  const LineCase cases[] = {
      {"zigzag, miter", {{0, 0}, {20, 10}, {0, 20}, {20, 30}}, false, 4, Join::Miter, Cap::Butt},
      {"zigzag, miter over the limit", {{0, 0}, {20, 4}, {0, 8}}, false, 4, Join::Miter, Cap::Butt},
      {"zigzag, bevel", {{0, 0}, {20, 10}, {0, 20}, {20, 30}}, false, 4, Join::Bevel, Cap::Square},
      {"zigzag, round", {{0, 0}, {20, 10}, {0, 20}, {20, 30}}, false, 4, Join::Round, Cap::Round},
      {"segments shorter than the width",
       {{0, 0}, {3, 1}, {1, 4}, {5, 3}, {4, 7}},
       false,
       12,
       Join::Miter,
       Cap::Square,
       10},
      {"short segments, bevel",
       {{0, 0}, {3, 1}, {1, 4}, {5, 3}, {4, 7}},
       false,
       12,
       Join::Bevel,
       Cap::Butt},
      {"short segments, round",
       {{0, 0}, {3, 1}, {1, 4}, {5, 3}, {4, 7}},
       false,
       12,
       Join::Round,
       Cap::Round},
      {"reversal", {{0, 0}, {20, 0}, {8, 0}}, false, 6, Join::Round, Cap::Butt},
      {"reversal, miter", {{0, 0}, {20, 0}, {8, 0.01}}, false, 6, Join::Miter, Cap::Square, 1000},
      {"zero-length segments inside",
       {{0, 0}, {10, 0}, {10, 0}, {10, 0}, {10, 12}},
       false,
       5,
       Join::Miter,
       Cap::Square},
      {"zero-length line, round", {{5, 5}, {5, 5}}, false, 6, Join::Miter, Cap::Round},
      {"zero-length line, square", {{5, 5}, {5, 5}}, false, 6, Join::Miter, Cap::Square},
      {"zero-length line, butt", {{5, 5}, {5, 5}}, false, 6, Join::Miter, Cap::Butt},
      {"closed square", {{0, 0}, {20, 0}, {20, 20}, {0, 20}}, true, 4, Join::Miter, Cap::Round},
      {"closed square back at its start",
       {{0, 0}, {20, 0}, {20, 20}, {0, 20}, {0, 0}},
       true,
       4,
       Join::Bevel,
       Cap::Butt},
      {"closed, wider than itself", {{0, 0}, {6, 0}, {6, 5}}, true, 16, Join::Miter, Cap::Butt, 10},
      {"closed, concave",
       {{0, 0}, {30, 0}, {30, 30}, {15, 8}, {0, 30}},
       true,
       5,
       Join::Round,
       Cap::Butt},
      {"closed two points", {{0, 0}, {10, 5}}, true, 4, Join::Round, Cap::Butt},
      // The centre lies within half the width of every side: no hole there.
      {"closed square, pen nearly as wide",
       {{0, 0}, {6, 0}, {6, 6}, {0, 6}},
       true,
       8,
       Join::Miter,
       Cap::Butt},
      {"closed triangle, pen nearly as wide",
       {{15, 30}, {25, 30}, {20, 21.3397}},
       true,
       8,
       Join::Bevel,
       Cap::Butt},
      {"closed hexagon, round",
       {{4, 0}, {12, 0}, {16, 7}, {12, 14}, {4, 14}, {0, 7}},
       true,
       12,
       Join::Round,
       Cap::Butt},
      {"dash across a miter join",
       {{0, 0}, {20, 0}, {20, 20}},
       false,
       4,
       Join::Miter,
       Cap::Butt,
       4,
       {8, 3},
       1},
      {"dash gap at the join",
       {{0, 0}, {20, 0}, {20, 20}},
       false,
       4,
       Join::Miter,
       Cap::Butt,
       4,
       {6, 6},
       2},
      {"dashes around a closed square",
       {{0, 0}, {20, 0}, {20, 20}, {0, 20}},
       true,
       3,
       Join::Round,
       Cap::Square,
       4,
       {7, 2, 1, 2},
       5},
      {"zero-length dashes, round",
       {{0, 0}, {20, 0}, {20, 20}},
       false,
       3,
       Join::Miter,
       Cap::Round,
       4,
       {0, 5}},
      {"odd-length pattern: on and off alternate",
       {{0, 0}, {30, 0}, {30, 20}},
       false,
       3,
       Join::Round,
       Cap::Butt,
       4,
       {4},
       1},
      {"three entries",
       {{0, 0}, {30, 0}, {30, 20}},
       false,
       3,
       Join::Miter,
       Cap::Square,
       4,
       {5, 2, 1},
       0},
  };
  for (const LineCase& c : cases) expect_outline_matches(c, 0.01);
}

TEST(Stroke, SeededPolylinesMatchTheirShape) {
  // The fixed seed repeats the same cases on each run with a given standard library. All cases
  // draw from one stream, so an added or removed draw changes each case after it.
  std::mt19937 rng(4242);
  std::uniform_real_distribution<double> u(0, 1);
  for (int iter = 0; iter < 120; iter++) {
    // Widths run from 0.5 to 14.5 and miter limits from 1 to 7. The join changes on each iteration
    // and the cap on each third, so nine iterations meet all nine pairs. The casts rely on Join
    // and Cap having the values 0 to 2.
    LineCase c{
        "seeded",      {}, iter % 3 == 0, 0.5 + 14 * u(rng), Join(iter % 3), Cap((iter / 3) % 3),
        1 + 6 * u(rng)};
    int n = 2 + int(u(rng) * 6);
    // Rounding to whole coordinates makes repeated points and exactly straight or reversed bends
    // possible, which unrounded draws would hardly ever give.
    for (int i = 0; i < n; i++) c.pts.push_back({std::round(u(rng) * 30), std::round(u(rng) * 30)});
    if (iter % 4 == 1) c.dashes = {1 + 6 * u(rng), 1 + 4 * u(rng)};
    c.dash_offset = 10 * u(rng);
    SCOPED_TRACE(iter);
    expect_outline_matches(c, 0.01, 60);
  }
  // Small closed rings under a wide pen: the shortcuts on their inner side overlap.
  for (int iter = 0; iter < 60; iter++) {
    // The corner count repeats every 5 iterations, the join every 3 and the direction every 2, so
    // 30 iterations meet each mix once and 60 meet it twice.
    int n = 3 + iter % 5;
    double r = 2 + 6 * u(rng), turn = u(rng) * 6.3;
    LineCase c{"seeded ring",  {},        true,          r * (0.8 + 2.5 * u(rng)),
               Join(iter % 3), Cap::Butt, 1 + 6 * u(rng)};
    for (int i = 0; i < n; i++) {
      // The jitter stays below 0.3 while the corners are at least 6.283 / 7 = 0.9 apart, so they
      // keep their order round the circle and the ring is convex.
      double a = turn + 6.283185307179586 * i / n + 0.3 * u(rng);
      c.pts.push_back({20 + r * std::cos(a), 20 + r * std::sin(a)});
    }
    // Reversing turns the inner side from left to right, so both offset sides are put to the test.
    if (iter % 2) std::reverse(c.pts.begin(), c.pts.end());
    SCOPED_TRACE(iter);
    expect_outline_matches(c, 0.01, 60);
  }
}

// Curves with round caps: the stroke is every point within half the width of the
// curve, also where the width exceeds the radius of curvature.
TEST(Stroke, CurvesAreTheirWidthAroundTheCurve) {
  struct Case {
    const char* name;
    Path path;
    double width;
    // The outline's error in tolerances: the flattening's alone, or, where the pen is wider
    // than the curve's radius and the edge follows the round joins, that plus the arcs'.
    double slack;
  };
  auto quad = [](Vec2 a, Vec2 b, Vec2 c) {
    Path p;
    p.move_to(a);
    p.quad_to(b, c);
    return p;
  };
  auto cubic = [](Vec2 a, Vec2 b, Vec2 c, Vec2 d) {
    Path p;
    p.move_to(a);
    p.cubic_to(b, c, d);
    return p;
  };
  Path circle;
  circle.circle({20, 20}, 3, false);
  Case cases[] = {
      {"gentle quadratic", quad({0, 0}, {20, 30}, {40, 0}), 3, 1},
      {"sharp quadratic turn, wide", quad({0, 0}, {60, 2}, {0, 4}), 14, 2},
      {"cubic loop", cubic({0, 0}, {40, 30}, {0, 30}, {40, 0}), 8, 1},
      {"cubic cusp", cubic({0, 0}, {30, 20}, {0, 20}, {30, 0}), 5, 1},
      {"circle narrower than the pen", circle, 10, 2},
  };
  const double tol = 0.02;
  for (const Case& c : cases) {
    // The curve, densely sampled.
    std::vector<Vec2> samples;
    Vec2 cur{};
    // Only curves leave samples. A LineTo would neither add any nor move cur, so a case with
    // straight parts needs a branch of its own.
    for (const PathEl& e : c.path.els) {
      const int k = 1500;
      if (e.verb == PathVerb::MoveTo) cur = e.p[0];
      if (e.verb == PathVerb::QuadTo) {
        for (int i = 0; i <= k; i++) {
          // The distance to the nearest sample stands in for the distance to the curve. In the
          // sharp quadratic, samples lie at most about 0.08 apart, so a point 7 away is measured
          // too far by about 0.04² / 14 = 0.0001, far below the tolerance of 0.02.
          double t = double(i) / k, mt = 1 - t;
          samples.push_back(cur * (mt * mt) + e.p[0] * (2 * mt * t) + e.p[1] * (t * t));
        }
        cur = e.p[1];
      }
      if (e.verb == PathVerb::CubicTo) {
        for (int i = 0; i <= k; i++) {
          double t = double(i) / k, mt = 1 - t;
          samples.push_back(cur * (mt * mt * mt) + e.p[0] * (3 * mt * mt * t) +
                            e.p[1] * (3 * mt * t * t) + e.p[2] * (t * t * t));
        }
        cur = e.p[2];
      }
    }
    double lo_x = 1e9, lo_y = 1e9, hi_x = -1e9, hi_y = -1e9;
    for (Vec2 p : samples) {
      lo_x = std::min(lo_x, p.x), lo_y = std::min(lo_y, p.y);
      hi_x = std::max(hi_x, p.x), hi_y = std::max(hi_y, p.y);
    }
    const double hw = c.width / 2, m = hw + 1;
    // Probes: a grid over the stroke's box, and points just beyond the allowed error either side
    // of the edge along the curve's normals, where a too-coarse flattening shows first.
    const double eps = c.slack * tol;
    std::vector<Vec2> probes;
    const int grid = 50;
    for (int i = 0; i <= grid; i++)
      for (int j = 0; j <= grid; j++)
        probes.push_back({lo_x - m + (hi_x - lo_x + 2 * m) * (i + 0.37) / grid,
                          lo_y - m + (hi_y - lo_y + 2 * m) * (j + 0.61) / grid});
    for (size_t i = 1; i + 1 < samples.size(); i += 3) {
      // The direction at a sample is taken from its two neighbours. Written as !(l > 0), the check
      // below turns away a NaN length as well as zero.
      Vec2 d = samples[i + 1] - samples[i - 1];
      double l = std::sqrt(hypot2(d));
      if (!(l > 0)) continue;
      Vec2 nrm{-d.y / l, d.x / l};
      for (double side : {-1.0, 1.0})
        for (double off : {hw - 1.25 * eps, hw + 1.25 * eps})
          probes.push_back(samples[i] + nrm * (side * off));
    }
    // A probe set off from one sample may lie closer to another part of the curve, as in a loop,
    // so its distance is measured against all samples. This is slow, and is done once for the
    // three joins.
    std::vector<double> dist;
    for (Vec2 q : probes) {
      double d2 = 1e300;
      for (Vec2 s : samples) d2 = std::min(d2, hypot2(q - s));
      dist.push_back(std::sqrt(d2));
    }
    // Inside one curve every vertex is smooth: the join style does not matter.
    for (Join join : {Join::Round, Join::Miter, Join::Bevel}) {
      StrokeStyle st;
      st.width = c.width;
      st.join = uint8_t(join);
      st.start_cap = st.end_cap = uint8_t(Cap::Round);
      Path outline;
      stroke_path(c.path, st, tol, outline);
      int errors = 0;
      for (size_t k = 0; k < probes.size() && errors < 5; k++) {
        const Vec2 q = probes[k];
        const double d = dist[k];
        bool in = winding(outline, q) != 0;
        // For hw = 1.5 and eps = 0.02, a probe at 1.49 may go either way, while one at 1.475 must
        // be painted and one at 1.525 must not.
        if (in != (d <= hw) && std::abs(d - hw) > eps) {
          ADD_FAILURE() << c.name << ", join " << int(join) << ": (" << q.x << ", " << q.y
                        << ") at " << d << " from the curve is "
                        << (in ? "painted" : "not painted");
          errors++;
        }
      }
    }
  }
}

TEST(Stroke, DegenerateSubpaths) {
  StrokeStyle round;
  round.start_cap = round.end_cap = uint8_t(Cap::Round);
  round.width = 4;
  // One outline serves all the calls without being cleared here, so the checks hold only if
  // stroke_path replaces what it finds; the last one, on an empty outline, demands just that.
  Path outline;
  Path lone;
  lone.move_to({5, 5});
  lone.move_to({20, 20});
  lone.line_to({30, 20});
  stroke_path(lone, round, 0.01, outline);
  EXPECT_EQ(winding(outline, {5, 5}), 0) << "a lone move-to leaves no mark";
  EXPECT_NE(winding(outline, {25, 20}), 0);
  Path closed_then_move;
  closed_then_move.move_to({0, 0});
  closed_then_move.line_to({20, 0});
  closed_then_move.line_to({20, 20});
  closed_then_move.close();
  closed_then_move.move_to({40, 40});
  closed_then_move.line_to({50, 40});
  StrokeStyle miter = round;
  miter.join = uint8_t(Join::Miter);
  miter.miter_limit = 1;  // bevel everywhere
  stroke_path(closed_then_move, miter, 0.01, outline);
  // The probe is 1.70 from the corner: a round dot of radius 2 would cover it, but it lies beyond
  // the bevel, which runs from (-1.41, 1.41) to (0, -2).
  EXPECT_EQ(winding(outline, {-1.2, -1.2}), 0) << "no dot at the start of a closed subpath";
  Path point_closed;
  point_closed.move_to({5, 5});
  point_closed.close();
  stroke_path(point_closed, round, 0.01, outline);
  // The dot has radius 2, so a probe 1.5 from its centre is inside and the next one, at 2.5,
  // outside.
  EXPECT_NE(winding(outline, {6.5, 5}), 0) << "a closed point is a dot with round caps";
  EXPECT_EQ(winding(outline, {7.5, 5}), 0);
  StrokeStyle none;
  none.width = 0;
  stroke_path(closed_then_move, none, 0.01, outline);
  EXPECT_TRUE(outline.empty());
}

// The expected value is 0.1 divided by the largest stretch in any direction, and never more than
// 0.1: halving the scale still gives 0.1. The eighth turn has entries of only 7.07 but stretches
// by 10, so looking at the largest entry alone would fail. A NaN entry must not spoil the result.
TEST(Stroke, ToleranceFollowsTheTransformsLargestStretch) {
  const double r = std::sqrt(0.5);
  struct Case {
    Affine t;
    double tol;
  } cases[] = {
      {Affine{4, 0, 0, 2, 7, 9}, 0.025},
      {Affine::scale(0.5, 0.5), 0.1},
      {Affine::identity(), 0.1},
      {Affine{0, 10, -10, 0, 0, 0}, 0.01},                    // a quarter turn at 10×
      {Affine{10 * r, 10 * r, -10 * r, 10 * r, 0, 0}, 0.01},  // an eighth turn
      {Affine{1, 0, 30, 1, 0, 0}, 0.0033296378372908268},     // a shear: stretch 30.033
      {Affine{NAN, 0, 0, 3, 0, 0}, 0.1 / 3},
  };
  // The allowed error is relative, as the expected values differ by a factor of 30.
  for (const Case& c : cases) EXPECT_NEAR(stroke_tolerance(c.t), c.tol, 1e-12 * c.tol);
}

TEST(Stroke, OddLengthDashPatternAlternates) {
  Path p;
  p.move_to({0, 0});
  p.line_to({30, 0});
  StrokeStyle st;
  st.width = 2;
  st.dash_pattern = {4};
  Path outline;
  stroke_path(p, st, 0.01, outline);
  // {4} means 4 on, 4 off, a period of 8. These points are the middles of the first three dashes,
  // and those of the next loop the middles of the gaps.
  for (double x : {2.0, 10.0, 18.0}) EXPECT_NE(winding(outline, {x, 0.3}), 0) << x;
  for (double x : {6.0, 14.0, 22.0}) EXPECT_EQ(winding(outline, {x, 0.3}), 0) << x;
}

TEST(Stroke, DashesFarFinerThanThePathAreBounded) {
  Path p;
  p.move_to({0, 0});
  p.line_to({1e6, 0});
  p.line_to({1e6, 1e6});
  StrokeStyle st;
  // The path is 2e6 long and the period 2e-3, which would make 1e9 dashes. The lower bound below
  // shows that dashing did begin, the upper one that it stopped in time.
  st.dash_pattern = {1e-3, 1e-3};
  Path outline;
  stroke_path(p, st, 0.25, outline);
  EXPECT_GT(outline.els.size(), 1000u);
  EXPECT_LT(outline.els.size(), size_t(1) << 20);
  // Past the cap the rest of the path, and the later subpaths, are stroked solid.
  p.move_to({0, 10});
  p.line_to({100, 10});
  stroke_path(p, st, 0.25, outline);
  for (Vec2 q : {Vec2{9e5, 0.2}, Vec2{1e6 - 0.2, 5e5}, Vec2{50.01, 10.2}})
    EXPECT_NE(winding(outline, q), 0) << q.x << " " << q.y;
}

TEST(Stroke, DashesOutsideTheViewAreSkippedInPhase) {
  // Device = 2 × path space; the view is 0..100 by 0..100 device pixels. The line starts a
  // million dashes off to the left and turns back into the view.
  StrokeView view{Affine::scale(2, 2), 0, 0, 100, 100};
  struct Case {
    const char* name;
    Join join;
    Cap cap;
  } cases[] = {{"butt, bevel", Join::Bevel, Cap::Butt},
               {"square, miter", Join::Miter, Cap::Square}};
  for (const Case& c : cases) {
    Path p;
    p.move_to({-2e6, 10});
    p.line_to({30, 10});
    p.line_to({30, -1e6});
    p.line_to({-1e6, -1e6});
    p.line_to({20, 30});
    StrokeStyle st;
    st.width = 0.5;  // square caps then leave half of each gap open
    st.join = uint8_t(c.join);
    st.start_cap = st.end_cap = uint8_t(c.cap);
    st.dash_pattern = {1, 1};
    st.dash_offset = 0.25;
    StrokeScratch scratch;
    Path outline;
    stroke_path(p, st, 0.01, outline, scratch, &view);
    // Without skipping, the first leg alone would give about a million dashes.
    EXPECT_LT(outline.els.size(), 2000u) << c.name;
    // Along the first leg the dash is on where (x + 2e6 + 0.25) mod 2 < 1: dashes centred on
    // 0.25 + 2k, gaps on 1.25 + 2k.
    for (double x : {0.0, 2.0, 20.0}) {
      // At x = 0 the position is 2000000.5, which is 0.5 into a dash, and the gap probe is at 1.5.
      // Any drift in phase over the million skipped dashes would swap or blur the two.
      EXPECT_NE(winding(outline, {x + 0.25, 10.1}), 0) << c.name << x;
      EXPECT_EQ(winding(outline, {x + 1.25, 10.1}), 0) << c.name << x;
    }
    // Inside the view, the same strokes as without it.
    Path shorter;
    shorter.move_to({-1000, 10});
    shorter.line_to({30, 10});
    shorter.line_to({30, -1000});
    Path full, viewed;
    stroke_path(shorter, st, 0.01, full, scratch);
    stroke_path(shorter, st, 0.01, viewed, scratch, &view);
    // The whole line is 2040 long, some 1020 dashes, of which about 20 touch the view: 30 units
    // across and 10 down.
    EXPECT_LT(viewed.els.size(), full.els.size() / 10) << c.name;
    // The grid stays within the view and goes past the corner at (30, 10), so the join and the
    // caps near it are compared too.
    for (double x = 0.05; x < 34; x += 0.37)
      for (double y = 0.05; y < 12; y += 0.13)
        EXPECT_EQ(winding(viewed, {x, y}) != 0, winding(full, {x, y}) != 0)
            << c.name << " at " << x << ", " << y;
  }
}

TEST(Stroke, NoAllocationOnceTheBuffersHaveGrown) {
  Path p;
  p.move_to({0, 0});
  p.cubic_to({40, 30}, {0, 30}, {40, 0});
  p.line_to({60, 10});
  p.quad_to({70, 40}, {20, 40});
  p.close();
  StrokeStyle st;
  st.width = 5;
  st.join = uint8_t(Join::Round);
  st.dash_pattern = {5, 2};
  StrokeScratch scratch;
  Path outline;
  // The warm-up runs the dashed and the solid stroke, as each may need buffers of its own size.
  // The pattern is restored each time, outside the measured call, so that call starts from the
  // same state and repeats the same work.
  for (int i = 0; i < 2; i++) {
    stroke_path(p, st, 0.05, outline, scratch);
    st.dash_pattern.clear();
    stroke_path(p, st, 0.05, outline, scratch);
    st.dash_pattern = {5, 2};
  }
  EXPECT_EQ(testing::allocations_during([&] {
              stroke_path(p, st, 0.05, outline, scratch);
              // Clearing a vector keeps its storage and allocates nothing, so it may stand inside
              // the measured part.
              st.dash_pattern.clear();
              stroke_path(p, st, 0.05, outline, scratch);
            }),
            0u);
}

}  // namespace
}  // namespace folaria::raster
