// The stroker: each segment, join and cap becomes its own closed polygon, all of one
// orientation, so that filling the outline with the non-zero rule gives their union.
#include <algorithm>
#include <cmath>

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

struct Polyline {
  std::vector<Vec2> pts;
  bool closed = false;
};

double len(Vec2 v) { return std::sqrt(hypot2(v)); }

unsigned subdivisions(double deviation, double tol) {
  if (!(deviation > 0) || !(tol > 0)) return 1;
  double n = std::ceil(std::sqrt(deviation / tol));
  if (!(n >= 1)) return 1;
  return unsigned(std::min(n, double(kMaxSubdivisions)));
}

void flatten_to_polylines(const Path& path, double tol, std::vector<Polyline>& out) {
  out.clear();
  Vec2 cur{};
  auto add = [&](Vec2 p) {
    if (out.empty()) out.push_back({{cur}, false});
    Polyline& pl = out.back();
    if (!(pl.pts.back() == p)) pl.pts.push_back(p);
    cur = p;
  };
  for (const PathEl& e : path.els) {
    switch (e.verb) {
      case PathVerb::MoveTo:
        cur = e.p[0];
        out.push_back({{cur}, false});
        break;
      case PathVerb::LineTo:
        add(e.p[0]);
        break;
      case PathVerb::QuadTo: {
        Vec2 p0 = cur, p1 = e.p[0], p2 = e.p[1];
        unsigned n = subdivisions(len(p0 - p1 * 2.0 + p2) / 8.0, tol);
        for (unsigned i = 1; i <= n; i++) {
          double t = double(i) / n, mt = 1 - t;
          add(i == n ? p2 : p0 * (mt * mt) + p1 * (2 * mt * t) + p2 * (t * t));
        }
        break;
      }
      case PathVerb::CubicTo: {
        Vec2 p0 = cur, p1 = e.p[0], p2 = e.p[1], p3 = e.p[2];
        double dev = std::max(len(p0 - p1 * 2.0 + p2), len(p1 - p2 * 2.0 + p3)) * 0.75;
        unsigned n = subdivisions(dev, tol);
        for (unsigned i = 1; i <= n; i++) {
          double t = double(i) / n, mt = 1 - t;
          add(i == n ? p3
                     : p0 * (mt * mt * mt) + p1 * (3 * mt * mt * t) + p2 * (3 * mt * t * t) +
                           p3 * (t * t * t));
        }
        break;
      }
      case PathVerb::Close:
        if (!out.empty()) {
          Polyline& pl = out.back();
          Vec2 start = pl.pts.front();
          if (pl.pts.size() > 1 && pl.pts.back() == start) pl.pts.pop_back();
          pl.closed = true;
          cur = start;
          out.push_back({{cur}, false});
        }
        break;
    }
  }
  // A trailing move-to (or close) leaves an empty single-point polyline behind it.
  if (!out.empty() && out.back().pts.size() == 1 && !out.back().closed) {
    bool from_close = out.size() >= 2 && out[out.size() - 2].closed &&
                      out[out.size() - 2].pts.front() == out.back().pts.front();
    if (from_close) out.pop_back();
  }
}

// Emits a polygon with positive orientation.
void emit_polygon(Path& out, const Vec2* pts, size_t n) {
  double area = 0;
  for (size_t i = 0; i < n; i++) area += cross(pts[i], pts[(i + 1) % n]);
  if (area == 0) return;
  if (!(area < 0)) {
    out.move_to(pts[0]);
    for (size_t i = 1; i < n; i++) out.line_to(pts[i]);
  } else {
    out.move_to(pts[n - 1]);
    for (size_t i = n - 1; i-- > 0;) out.line_to(pts[i]);
  }
  out.close();
}

void emit_circle(Path& out, Vec2 c, double r) {
  // In y-down space the default circle winds with positive shoelace area.
  out.circle(c, r, false);
}

struct Emitter {
  Path& out;
  double hw;
  Join join;
  double miter_limit;

  static Vec2 perp(Vec2 d) { return {-d.y, d.x}; }

  void segment(Vec2 a, Vec2 b) {
    Vec2 d = b - a;
    double l = len(d);
    if (!(l > 0)) return;
    Vec2 n = perp(d * (1.0 / l)) * hw;
    Vec2 q[4] = {a + n, b + n, b - n, a - n};
    emit_polygon(out, q, 4);
  }

  void join_at(Vec2 p, Vec2 d0, Vec2 d1) {
    double l0 = len(d0), l1 = len(d1);
    if (!(l0 > 0) || !(l1 > 0)) return;
    Vec2 u0 = d0 * (1.0 / l0), u1 = d1 * (1.0 / l1);
    double cr = cross(u0, u1), dt = dot(u0, u1);
    if (std::abs(cr) < 1e-12 && dt > 0) return;
    if (join == Join::Round) {
      emit_circle(out, p, hw);
      return;
    }
    Vec2 n0 = perp(u0), n1 = perp(u1);
    double s = dot(u1, n0) > 0 ? -1.0 : 1.0;
    Vec2 a = p + n0 * (s * hw), b = p + n1 * (s * hw);
    double cosv = dot(n0, n1);
    if (join == Join::Miter && 1 + cosv > 1e-12) {
      double ratio = std::sqrt(2.0 / (1.0 + cosv));
      if (ratio <= miter_limit) {
        Vec2 m = p + (n0 + n1) * (s * hw / (1.0 + cosv));
        Vec2 q[4] = {p, a, m, b};
        emit_polygon(out, q, 4);
        return;
      }
    }
    Vec2 q[3] = {p, a, b};
    emit_polygon(out, q, 3);
  }

  void cap(Vec2 p, Vec2 dir, Cap c) {
    if (c == Cap::Butt) return;
    if (c == Cap::Round) {
      emit_circle(out, p, hw);
      return;
    }
    double l = len(dir);
    Vec2 u = l > 0 ? dir * (1.0 / l) : Vec2{1, 0};
    Vec2 n = perp(u) * hw;
    Vec2 e = u * hw;
    Vec2 q[4] = {p + n, p + n + e, p - n + e, p - n};
    emit_polygon(out, q, 4);
  }

  void polyline(const std::vector<Vec2>& pts, bool closed, Cap start_cap, Cap end_cap) {
    const size_t n = pts.size();
    if (n == 0) return;
    if (n == 1) {
      if (closed) return;
      // A dot: only round and square caps show it.
      if (start_cap == Cap::Round || end_cap == Cap::Round) {
        emit_circle(out, pts[0], hw);
      } else if (start_cap == Cap::Square || end_cap == Cap::Square) {
        Vec2 q[4] = {{pts[0].x - hw, pts[0].y - hw}, {pts[0].x + hw, pts[0].y - hw},
                     {pts[0].x + hw, pts[0].y + hw}, {pts[0].x - hw, pts[0].y + hw}};
        emit_polygon(out, q, 4);
      }
      return;
    }
    for (size_t i = 0; i + 1 < n; i++) segment(pts[i], pts[i + 1]);
    if (closed) {
      segment(pts[n - 1], pts[0]);
      for (size_t i = 0; i < n; i++) {
        Vec2 prev = pts[(i + n - 1) % n], next = pts[(i + 1) % n];
        join_at(pts[i], pts[i] - prev, next - pts[i]);
      }
    } else {
      for (size_t i = 1; i + 1 < n; i++) join_at(pts[i], pts[i] - pts[i - 1], pts[i + 1] - pts[i]);
      cap(pts[0], pts[0] - pts[1], start_cap);
      cap(pts[n - 1], pts[n - 1] - pts[n - 2], end_cap);
    }
  }
};

// Splits a polyline into its dashes.
void dash_polyline(const Polyline& pl, const std::vector<double>& pattern, double offset,
                   std::vector<std::vector<Vec2>>& dashes) {
  dashes.clear();
  double total = 0;
  for (double d : pattern) total += std::max(d, 0.0);
  if (!(total > 0) || !std::isfinite(total)) return;
  std::vector<Vec2> pts = pl.pts;
  if (pl.closed && !pts.empty()) pts.push_back(pts.front());
  if (pts.size() < 2) return;
  // Position inside the pattern at the start.
  double o = std::fmod(offset, total);
  if (o < 0) o += total;
  size_t idx = 0;
  while (o >= std::max(pattern[idx], 0.0)) {
    o -= std::max(pattern[idx], 0.0);
    idx = (idx + 1) % pattern.size();
  }
  double remaining = std::max(pattern[idx], 0.0) - o;
  bool on = idx % 2 == 0;
  std::vector<Vec2> cur;
  if (on) cur.push_back(pts[0]);
  size_t guard = 0;
  for (size_t i = 0; i + 1 < pts.size(); i++) {
    Vec2 a = pts[i], b = pts[i + 1];
    double seg = len(b - a);
    double pos = 0;
    while (seg - pos > remaining) {
      if (++guard > (1u << 22)) return;  // a pattern far too fine for the path: stop
      pos += remaining;
      Vec2 p = a + (b - a) * (pos / seg);
      if (on) {
        cur.push_back(p);
        dashes.push_back(std::move(cur));
        cur.clear();
      } else {
        cur.clear();
        cur.push_back(p);
      }
      on = !on;
      idx = (idx + 1) % pattern.size();
      remaining = std::max(pattern[idx], 0.0);
    }
    remaining -= seg - pos;
    if (on) cur.push_back(b);
  }
  if (on && !cur.empty()) dashes.push_back(std::move(cur));
}

}  // namespace

void stroke_path(const Path& path, const StrokeStyle& style, double tolerance, Path& out) {
  out.clear();
  const double hw = std::abs(style.width) * 0.5;
  if (!(hw > 0)) return;
  std::vector<Polyline> polys;
  flatten_to_polylines(path, std::max(tolerance, 1e-9), polys);
  Emitter em{out, hw, Join(std::min<uint8_t>(style.join, 2)), style.miter_limit};
  const Cap sc = Cap(std::min<uint8_t>(style.start_cap, 2));
  const Cap ec = Cap(std::min<uint8_t>(style.end_cap, 2));
  std::vector<std::vector<Vec2>> dashes;
  for (const Polyline& pl : polys) {
    if (style.dash_pattern.empty()) {
      em.polyline(pl.pts, pl.closed, sc, ec);
      continue;
    }
    dash_polyline(pl, style.dash_pattern, style.dash_offset, dashes);
    for (const auto& d : dashes) em.polyline(d, false, sc, ec);
  }
}

}  // namespace folaria::raster
