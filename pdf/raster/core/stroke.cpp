// The stroker. Each subpath (or dash) becomes one contour per side: the left offset forward,
// the right offset backward, joined by the caps (closed subpaths give two rings). Read as a sum
// of closed pieces, such a contour is exactly the per-segment rectangles plus the outer join
// wedges plus the caps, all wound the same way; so filling it with the non-zero rule paints their
// union, without emitting the pieces one by one. On the inner side of a turn the contour runs
// through the vertex itself, or takes a shortcut where the skipped triangle or kite lies inside
// both neighbouring rectangles (the winding there only drops from two or more to one or more).
#include <algorithm>
#include <cmath>
#include <numbers>

#include "pdf/raster/core/geometry.h"

namespace folaria::raster {

void Path::circle(Vec2 c, double r, bool ccw) {
  const double k = 0.5522847498307936 * r;
  double s = ccw ? -1.0 : 1.0;
  move_to({c.x + r, c.y});
  cubic_to({c.x + r, c.y + s * k}, {c.x + k, c.y + s * r}, {c.x, c.y + s * r});
  cubic_to({c.x - k, c.y + s * r}, {c.x - r, c.y + s * k}, {c.x - r, c.y});
  cubic_to({c.x - r, c.y - s * k}, {c.x - k, c.y - s * r}, {c.x, c.y - s * r});
  cubic_to({c.x + k, c.y - s * r}, {c.x + r, c.y - s * k}, {c.x + r, c.y});
  close();
}

namespace {

constexpr unsigned kMaxSubdivisions = 1024;
constexpr unsigned kMaxArcSteps = 1024;
constexpr size_t kMaxDashEnds = size_t(1) << 18;

double len(Vec2 v) { return std::sqrt(hypot2(v)); }
Vec2 perp(Vec2 d) { return {-d.y, d.x}; }

// The centre-line point of a curve at t, with its derivative d1 and second derivative d2 there,
// moved out of the curve's turn by half the sagitta of a chord h long in t: the chords of a
// curve lie inside it, and the points between them carry it outward. The error then swings
// between ± half the sagitta along each chord, the least largest error a chord can have, and an
// edge pixel of a stroke sees about that: its curves' chords are long, as a stroke's width has
// no short chords to average. Half also keeps the line's length, which places the dashes,
// nearer the arc's: longer by φ²/48 of it for chords turning by φ, where 2/3 gives φ²/24.
Vec2 shifted_out(Vec2 p, Vec2 d1, Vec2 d2, double h) {
  const double l2 = hypot2(d1);
  if (!(l2 > 0)) return p;
  const double k = cross(d1, d2) * h * h / (16.0 * l2);
  return std::isfinite(k) ? p - perp(d1) * k : p;
}

// The chords of a centre line: their sagitta may run to 4/3 of the tolerance, the error with the
// shift above being half the sagitta either way.
unsigned subdivisions(double deviation, double tol) {
  if (!(deviation > 0) || !(tol > 0)) return 1;
  double n = std::ceil(std::sqrt(deviation * 0.75 / tol));
  if (!(n >= 1)) return 1;
  return unsigned(std::min(n, double(kMaxSubdivisions)));
}

struct Outline {
  Path& out;
  double hw;
  Join join;
  double miter_limit;
  double tol;
  double arc_step;     // largest arc angle whose chord stays within 1.5 tol of the circle
  double smooth_cos2;  // cos²(θ/2) above which a miter point stays within tol of the arc
  bool started = false;

  // Inlined, and stored coordinate by coordinate: a point passed in two registers and stored
  // as one 16-byte pair stalls on the store forwarding.
  __attribute__((always_inline)) void point(Vec2 p) {
    PathEl& e = out.els.emplace_back();
    e.verb = started ? PathVerb::LineTo : PathVerb::MoveTo;
    e.p[0].x = p.x;
    e.p[0].y = p.y;
    started = true;
  }
  void close() {
    if (started) out.close();
    started = false;
  }

  // Points of the arc around c from c + va to c + vb, turning by phi; c + va is not emitted.
  void arc(Vec2 c, Vec2 va, Vec2 vb, double phi) {
    double steps = std::ceil(std::abs(phi) / arc_step);
    unsigned k = !(steps >= 1) ? 1 : steps < double(kMaxArcSteps) ? unsigned(steps) : kMaxArcSteps;
    double cs = std::cos(phi / k), sn = std::sin(phi / k);
    // The points between the ends lie out by 2/3 of a chord's sagitta, so that the chords
    // (inside the circle) cover its area: a round cap or join drawn at its true weight.
    const double grow = 1.0 + (2.0 / 3.0) * (1.0 - std::sqrt(std::max(0.0, (1.0 + cs) * 0.5)));
    Vec2 v = va;
    for (unsigned i = 1; i < k; i++) {
      v = {v.x * cs - v.y * sn, v.x * sn + v.y * cs};
      point(c + v * grow);
    }
    point(c + vb);
  }

  // The left side at vertex p between the segment arriving along u0 (length l0) and the one
  // leaving along u1 (length l1): from p + hw·perp(u0) to p + hw·perp(u1). A cusp counts as a
  // turn to the right (left side outer) when cusp_outer is set, else to the left.
  // Inlined at its two callers for the reason point() is: its vectors passed out of line are
  // stored in halves and reloaded whole, a store-forwarding stall on every vertex.
  __attribute__((always_inline)) void join_left(Vec2 p, Vec2 u0, double l0, Vec2 u1, double l1,
                                                bool smooth, bool cusp_outer, bool shortcut) {
    const Vec2 n0 = perp(u0), n1 = perp(u1);
    const Vec2 a = p + n0 * hw, b = p + n1 * hw;
    const double cr = cross(u0, u1), dt = dot(u0, u1);
    if (std::abs(cr) < 1e-12 && dt > 0) {
      point(a);
      return;
    }
    const bool outer = cr < 0 || (cr == 0 && cusp_outer);
    const double one_plus_cos = 1.0 + dt;
    if (outer) {
      if (smooth || join == Join::Round) {
        if (one_plus_cos * 0.5 >= smooth_cos2) {
          point(p + (n0 + n1) * (hw / one_plus_cos));
        } else {
          point(a);
          arc(p, n0 * hw, n1 * hw, -std::atan2(std::abs(cr), dt));
        }
        return;
      }
      point(a);
      if (join == Join::Miter && one_plus_cos > 1e-12 &&
          std::sqrt(2.0 / one_plus_cos) <= miter_limit) {
        point(p + (n0 + n1) * (hw / one_plus_cos));
      }
      point(b);
      return;
    }
    // Inner side. The offset lines' crossing point is safe when the kite it closes with p lies
    // in both rectangles; the straight shortcut a → b when the triangle (p, a, b) does.
    const double sn = std::abs(cr), lmin = shortcut ? std::min(l0, l1) : -1.0;
    // sn / one_plus_cos cannot exceed sn when one_plus_cos >= 1: no division for gentle turns.
    const double reach = one_plus_cos >= 1.0 ? sn : std::max(sn, sn / one_plus_cos);
    if (one_plus_cos > 1e-12 && lmin >= hw * reach) {
      point(p + (n0 + n1) * (hw / one_plus_cos));
    } else if (lmin >= hw * sn) {
      point(a);
      point(b);
    } else {
      point(a);
      point(p);
      point(b);
    }
  }

  // The cap at p, where the stroke leaves along u: from p + hw·perp(u) (already emitted) to
  // p − hw·perp(u).
  void cap(Vec2 p, Vec2 u, Cap c) {
    const Vec2 n = perp(u) * hw;
    switch (c) {
      case Cap::Butt:
        point(p - n);
        break;
      case Cap::Square:
        point(p + n + u * hw);
        point(p - n + u * hw);
        point(p - n);
        break;
      case Cap::Round:
        arc(p, n, n * -1.0, -std::numbers::pi);
        break;
    }
  }

  // A closed polygon wound like the contours (negative shoelace area in this orientation).
  void polygon(const Vec2* pts, size_t n) {
    double area = 0;
    for (size_t i = 0; i < n; i++) area += cross(pts[i], pts[(i + 1) % n]);
    if (!(area != 0)) return;
    for (size_t i = 0; i < n; i++) point(area < 0 ? pts[i] : pts[n - 1 - i]);
    close();
  }

  // A stroke of no length: a disc for round caps, a square across `dir` for square caps.
  void point_stroke(Vec2 p, Vec2 dir, Cap start_cap, Cap end_cap) {
    if (start_cap == Cap::Round || end_cap == Cap::Round) {
      point(p + Vec2{0, hw});
      arc(p, {0, hw}, {0, hw}, -2.0 * std::numbers::pi);
      close();
    } else if (start_cap == Cap::Square || end_cap == Cap::Square) {
      Vec2 u = dir, n = perp(dir);
      Vec2 q[4] = {p + (u + n) * hw, p + (u - n) * hw, p - (u + n) * hw, p - (u - n) * hw};
      polygon(q, 4);
    }
  }

  void polyline(const std::vector<StrokeVertex>& v, bool closed, Cap start_cap, Cap end_cap,
                std::vector<StrokeSegment>& segs, Vec2 dot_dir) {
    const size_t n = v.size();
    if (n == 0) return;
    if (n == 1) {
      point_stroke(v[0].p, dot_dir, start_cap, end_cap);
      return;
    }
    const size_t ns = closed ? n : n - 1;
    segs.resize(ns);
    for (size_t i = 0; i < ns; i++) {
      Vec2 d = v[i + 1 < n ? i + 1 : 0].p - v[i].p;
      double l = len(d);
      segs[i] = {d * (1.0 / l), l};
    }
    // A shortcut takes one off the winding inside both rectangles next to its vertex, so k of
    // them meet only where at least k + 1 rectangles do, as long as one vertex of a ring keeps
    // its pivot: else a point inside every shortcut of a small closed ring would lose them all.
    auto fwd = [&](size_t j, size_t in, size_t outg) {
      join_left(v[j].p, segs[in].u, segs[in].len, segs[outg].u, segs[outg].len, v[j].smooth, true,
                !closed || j != 0);
    };
    // The right side is the left side of the reversed line.
    auto back = [&](size_t j, size_t in, size_t outg) {
      join_left(v[j].p, segs[outg].u * -1.0, segs[outg].len, segs[in].u * -1.0, segs[in].len,
                v[j].smooth, false, !closed || j != 0);
    };
    if (closed) {
      for (size_t j = 0; j < n; j++) fwd(j, j == 0 ? ns - 1 : j - 1, j);
      close();
      for (size_t k = 0; k < n; k++) {
        size_t j = k == 0 ? 0 : n - k;
        back(j, j == 0 ? ns - 1 : j - 1, j);
      }
      close();
      return;
    }
    point(v[0].p + perp(segs[0].u) * hw);
    for (size_t j = 1; j + 1 < n; j++) fwd(j, j - 1, j);
    point(v[n - 1].p + perp(segs[ns - 1].u) * hw);
    cap(v[n - 1].p, segs[ns - 1].u, end_cap);
    for (size_t j = n - 2; j >= 1; j--) back(j, j - 1, j);
    point(v[0].p - perp(segs[0].u) * hw);
    cap(v[0].p, segs[0].u * -1.0, start_cap);
    close();
  }
};

// The part [v0, v1] of the segment a-b (of length seg) whose device image lies within the view's
// rectangle widened by r; false when none does. Coordinates that do not map to finite points
// count as visible.
bool visible_range(const StrokeView& view, double r, Vec2 a, Vec2 b, double seg, double& v0,
                   double& v1) {
  const Vec2 pa = view.t.apply(a), pb = view.t.apply(b);
  const double dx = pb.x - pa.x, dy = pb.y - pa.y;
  v0 = 0, v1 = seg;
  if (!std::isfinite(dx) || !std::isfinite(dy) || !std::isfinite(pa.x) || !std::isfinite(pa.y))
    return true;
  double u0 = 0, u1 = 1;
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {pa.x - (view.x0 - r), (view.x1 + r) - pa.x, pa.y - (view.y0 - r),
                       (view.y1 + r) - pa.y};
  for (int k = 0; k < 4; k++) {
    if (p[k] == 0) {
      if (q[k] < 0) return false;
      continue;
    }
    const double u = q[k] / p[k];
    if (p[k] < 0)
      u0 = std::max(u0, u);
    else
      u1 = std::min(u1, u);
  }
  if (!(u0 <= u1)) return false;
  if (u0 > 0) v0 = u0 * seg;
  if (u1 < 1) v1 = u1 * seg;
  return true;
}

// Splits a subpath into its dashes and strokes each as an open line. `budget` counts the dash
// ends one stroke may still cut: a pattern far too fine for its path strokes the rest solid
// from there. With a view, the stretches that cannot show (the device reach of the stroke is r)
// only advance the pattern, uncut and unspent.
void stroke_dashed(const std::vector<StrokeVertex>& line, bool closed, const StrokeStyle& style,
                   Outline& ol, Cap sc, Cap ec, StrokeScratch& scratch, size_t& budget,
                   const StrokeView* view, double r) {
  const std::vector<double>& pattern = style.dash_pattern;
  double total = 0;
  for (double d : pattern) total += std::max(d, 0.0);
  if (!(total > 0) || !std::isfinite(total)) return;
  const size_t n = line.size();
  const size_t npts = closed && n > 0 ? n + 1 : n;
  if (npts < 2) return;
  auto at = [&](size_t i) -> const StrokeVertex& { return line[i < n ? i : i - n]; };
  // An odd-length pattern repeats once more so that its dashes and gaps alternate: [3] is
  // three on, three off.
  const size_t period = pattern.size() % 2 ? 2 * pattern.size() : pattern.size();
  if (pattern.size() % 2) total *= 2;
  // k < period <= twice the pattern's length
  auto entry = [&](size_t k) {
    return std::max(pattern[k < pattern.size() ? k : k - pattern.size()], 0.0);
  };
  double o = std::fmod(style.dash_offset, total);
  if (o < 0) o += total;
  size_t idx = 0;
  while (o >= entry(idx)) {
    o -= entry(idx);
    idx = idx + 1 == period ? 0 : idx + 1;
  }
  double remaining = entry(idx) - o;
  bool on = idx % 2 == 0;
  auto next_entry = [&] {
    idx = idx + 1 == period ? 0 : idx + 1;
    on = idx % 2 == 0;
    remaining = entry(idx);
  };
  // Moves d along the pattern without cutting: whole periods at once.
  auto advance = [&](double d) {
    if (d < remaining) {
      remaining -= d;
      return;
    }
    d -= remaining;
    next_entry();
    if (d >= total) d = std::fmod(d, total);
    for (size_t guard = 0; d >= remaining && guard <= 2 * period; guard++) {
      d -= remaining;
      next_entry();
    }
    remaining = std::max(remaining - d, 0.0);
  };
  std::vector<StrokeVertex>& dash = scratch.dash;
  dash.clear();
  Vec2 dir{1, 0};
  auto add = [&](Vec2 p, bool smooth) {
    if (dash.empty() || !(hypot2(p - dash.back().p) == 0)) dash.push_back({p, smooth});
  };
  auto finish = [&] {
    if (!dash.empty()) {
      dash.front().smooth = false;
      dash.back().smooth = false;
      ol.polyline(dash, false, sc, ec, scratch.segs, dir);
    }
    dash.clear();
  };
  // A dash running into a hidden stretch ends where it enters (its cap cannot show either) and
  // starts again where it comes out.
  bool hidden = false;
  auto hide = [&](Vec2 from, double d) {
    if (!hidden) {
      if (on) add(from, false);
      if (dash.size() > 1) finish();
      dash.clear();
      hidden = true;
    }
    advance(d);
  };
  auto reveal = [&](Vec2 p) {
    if (!hidden) return;
    hidden = false;
    dash.clear();
    if (on) add(p, false);
  };
  if (on) add(at(0).p, false);
  for (size_t i = 0; i + 1 < npts; i++) {
    Vec2 a = at(i).p, b = at(i + 1).p;
    double seg = len(b - a);
    if (seg > 0) dir = (b - a) * (1.0 / seg);
    double v0 = 0, v1 = seg;
    if (view && seg > 0 && !visible_range(*view, r, a, b, seg, v0, v1)) {
      hide(a, seg);
      continue;
    }
    double pos = 0;
    if (v0 > 0) {
      hide(a, v0);
      pos = v0;
      reveal(a + (b - a) * (pos / seg));
    } else {
      reveal(a);
    }
    while (v1 - pos > remaining) {
      pos += remaining;
      Vec2 p = a + (b - a) * (pos / seg);
      if (budget == 0) {
        // The rest of the subpath, solid.
        if (!on) dash.clear();
        add(p, false);
        for (size_t j = i + 1; j < npts; j++) add(at(j).p, j + 1 < npts && at(j).smooth);
        finish();
        return;
      }
      budget--;
      if (on) {
        add(p, false);
        finish();
      } else {
        dash.clear();
        add(p, false);
      }
      next_entry();
    }
    remaining -= v1 - pos;
    if (v1 < seg) {
      hide(a + (b - a) * (v1 / seg), seg - v1);
    } else if (on) {
      add(b, i + 1 < npts - 1 && at(i + 1).smooth);
    }
  }
  if (on && !hidden) finish();
}

}  // namespace

double stroke_tolerance(const Affine& t) {
  // The diagonal alone misses rotation: a quarter turn has a = d = 0 whatever its scale.
  double aa = std::abs(t.a), ad = std::abs(t.d);
  double m = aa > ad ? aa : ad;
  if (std::isnan(m)) m = aa;
  const double s = t.a * t.a + t.b * t.b + t.c * t.c + t.d * t.d, det = t.determinant();
  const double stretch = std::sqrt((s + std::sqrt(std::max(0.0, s * s - 4.0 * det * det))) * 0.5);
  if (stretch > m) m = stretch;
  return m > 1.0 ? 0.1 / m : 0.1;
}

void stroke_path(const Path& path, const StrokeStyle& style, double tolerance, Path& out,
                 StrokeScratch& scratch, const StrokeView* view) {
  out.clear();
  const double hw = std::abs(style.width) * 0.5;
  if (!(hw > 0)) return;
  const double tol = std::max(tolerance, 1e-9);
  Outline ol{out, hw, Join(std::min<uint8_t>(style.join, 2)), style.miter_limit, tol, 0, 0};
  // Arcs carry their points outward (see arc()), so their chords may stray half as far again
  // as the centre line's and still keep round caps and joins within 16 levels of their weight.
  ol.arc_step =
      std::min(2.0 * std::acos(std::max(-1.0, 1.0 - 1.5 * tol / hw)), std::numbers::pi / 2);
  const double c = 1.0 / (1.0 + tol / hw);
  ol.smooth_cos2 = c * c;
  const Cap sc = Cap(std::min<uint8_t>(style.start_cap, 2));
  const Cap ec = Cap(std::min<uint8_t>(style.end_cap, 2));
  const bool dashed = !style.dash_pattern.empty();
  size_t dash_budget = kMaxDashEnds;
  // How far the outline reaches from its centre line, in device pixels, plus a pixel of margin
  // for antialiasing: miters up to their limit, square caps to the corner.
  double reach_dev = 0;
  if (dashed && view) {
    double reach = hw;
    if (ol.join == Join::Miter) reach = std::max(reach, hw * style.miter_limit);
    if (sc == Cap::Square || ec == Cap::Square) reach = std::max(reach, hw * std::numbers::sqrt2);
    const Affine& t = view->t;
    const double s = t.a * t.a + t.b * t.b + t.c * t.c + t.d * t.d, det = t.determinant();
    const double stretch = std::sqrt((s + std::sqrt(std::max(0.0, s * s - 4.0 * det * det))) * 0.5);
    reach_dev = reach * stretch + 1.0;
    if (std::isnan(reach_dev)) view = nullptr;  // no bound: cut everything
  }

  std::vector<StrokeVertex>& line = scratch.line;
  line.clear();
  // One growth step for the usual stroke instead of a doubling series on a fresh context.
  if (line.capacity() < 128) line.reserve(128);
  if (out.els.capacity() < 256) out.els.reserve(256);
  bool drawn = false;  // the subpath has a drawing element: a lone move-to paints nothing
  Vec2 cur{}, start{};
  auto add = [&](Vec2 p, bool smooth) {
    if (line.empty() || !(hypot2(p - line.back().p) == 0)) line.push_back({p, smooth});
    cur = p;
  };
  auto flush = [&](bool closed) {
    if (drawn && !line.empty()) {
      if (closed && line.size() > 1 && hypot2(line.back().p - line.front().p) == 0) line.pop_back();
      line.front().smooth = false;
      line.back().smooth = false;
      if (dashed && dash_budget > 0)
        stroke_dashed(line, closed, style, ol, sc, ec, scratch, dash_budget, view, reach_dev);
      else
        ol.polyline(line, closed && line.size() > 1, sc, ec, scratch.segs, {1, 0});
    }
    line.clear();
    drawn = false;
  };
  for (const PathEl& e : path.els) {
    switch (e.verb) {
      case PathVerb::MoveTo:
        flush(false);
        start = e.p[0];
        add(start, false);
        break;
      case PathVerb::LineTo:
        if (line.empty()) add(cur, false);
        add(e.p[0], false);
        drawn = true;
        break;
      case PathVerb::QuadTo: {
        if (line.empty()) add(cur, false);
        Vec2 p0 = cur, p1 = e.p[0], p2 = e.p[1];
        // Split n ways, each chord strays |p0 - 2 p1 + p2| / (4 n²) from the curve.
        unsigned n = subdivisions(len(p0 - p1 * 2.0 + p2) * 0.25, tol);
        const Vec2 d2 = (p0 - p1 * 2.0 + p2) * 2.0;
        for (unsigned i = 1; i < n; i++) {
          double t = double(i) / n, mt = 1 - t;
          const Vec2 d1 = ((p1 - p0) * mt + (p2 - p1) * t) * 2.0;
          add(shifted_out(p0 * (mt * mt) + p1 * (2 * mt * t) + p2 * (t * t), d1, d2, 1.0 / n),
              true);
        }
        add(p2, false);
        drawn = true;
        break;
      }
      case PathVerb::CubicTo: {
        if (line.empty()) add(cur, false);
        Vec2 p0 = cur, p1 = e.p[0], p2 = e.p[1], p3 = e.p[2];
        double dev = std::max(len(p0 - p1 * 2.0 + p2), len(p1 - p2 * 2.0 + p3)) * 0.75;
        unsigned n = subdivisions(dev, tol);
        for (unsigned i = 1; i < n; i++) {
          double t = double(i) / n, mt = 1 - t;
          const Vec2 d1 =
              ((p1 - p0) * (mt * mt) + (p2 - p1) * (2 * mt * t) + (p3 - p2) * (t * t)) * 3.0;
          const Vec2 d2 = ((p0 - p1 * 2.0 + p2) * mt + (p1 - p2 * 2.0 + p3) * t) * 6.0;
          add(shifted_out(p0 * (mt * mt * mt) + p1 * (3 * mt * mt * t) + p2 * (3 * mt * t * t) +
                              p3 * (t * t * t),
                          d1, d2, 1.0 / n),
              true);
        }
        add(p3, false);
        drawn = true;
        break;
      }
      case PathVerb::Close:
        if (!line.empty()) drawn = true;  // a closed single point is a dot
        flush(true);
        cur = start;
        break;
    }
  }
  flush(false);
}

void stroke_path(const Path& path, const StrokeStyle& style, double tolerance, Path& out) {
  StrokeScratch scratch;
  stroke_path(path, style, tolerance, out, scratch);
}

}  // namespace folaria::raster
