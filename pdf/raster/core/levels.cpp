// The per-level copies of flattening, tiles, strips, rectangle strips and clip intersection.
// This file is compiled once per SIMD target; `madd` is the one place where the levels differ:
// fused on AVX2, a separate multiply and add elsewhere.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pdf/raster/core/levels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "pdf/raster/core/strips.h"

// For the hot lambdas: the unit holds several large copies, and past its growth limit the
// compiler stops inlining small calls in inner loops.
#ifndef FOLARIA_ALWAYS_INLINE
#define FOLARIA_ALWAYS_INLINE __attribute__((always_inline))
#endif

HWY_BEFORE_NAMESPACE();
namespace folaria::raster {
namespace HWY_NAMESPACE {
namespace {

#if HWY_TARGET == HWY_AVX2
inline float madd(float a, float b, float c) { return __builtin_fmaf(a, b, c); }
#else
inline float madd(float a, float b, float c) { return a * b + c; }
#endif

// ---------------------------------------------------------------------------------------------
// Flattening

constexpr double kD4_64 = 0.20151121000000005;
constexpr double kOneMinusD_64 = 0.32999999999999996;
constexpr double kB2_64 = 0.1521;
constexpr double kOneMinusB_64 = 0.61;

// The line budget: 0.2 px of the 0.25 px bound. The parabola-integral count runs up to a tenth
// past the tolerance it is given, so the lines get 0.2; for cubics the remaining 0.05 covers
// the 0.025 of the quadratic approximation and that overshoot.
constexpr double kSqrtTol64 = 0.4472135954999579;  // √0.2
constexpr float kSqrtTol32 = 0.4472136f;

inline double approx_integral(double x) {
  return x / (kOneMinusD_64 + std::sqrt(std::sqrt(kD4_64 + 0.25 * x * x)));
}
inline double approx_inv_integral(double a) {
  return a * (kOneMinusB_64 + std::sqrt(kB2_64 + 0.25 * a * a));
}

constexpr float kD4_32 = 0.2015112f;
constexpr float kOneMinusD_32 = 0.32999998f;
constexpr float kB2_32 = 0.15209998f;
constexpr float kOneMinusB_32 = 0.61f;

inline float approx_integral32(float x) {
  return x / (kOneMinusD_32 + std::sqrt(std::sqrt(madd(0.25f * x, x, kD4_32))));
}
inline float approx_inv_integral32(float a) {
  return a * (kOneMinusB_32 + std::sqrt(madd(0.25f * a, a, kB2_32)));
}

#if HWY_TARGET != HWY_SCALAR
// Four pieces or four points per vector; the same single-precision steps as the scalar forms.
using F4 = hwy::HWY_NAMESPACE::FixedTag<float, 4>;
using V4 = hwy::HWY_NAMESPACE::Vec<F4>;
inline V4 vmadd(V4 a, V4 b, V4 c) {
  namespace hn = hwy::HWY_NAMESPACE;
#if HWY_TARGET == HWY_AVX2
  return hn::MulAdd(a, b, c);
#else
  return hn::Add(hn::Mul(a, b), c);
#endif
}
inline V4 approx_integral_v(V4 x) {
  namespace hn = hwy::HWY_NAMESPACE;
  const F4 d;
  return hn::Div(x, hn::Add(hn::Set(d, kOneMinusD_32),
                            hn::Sqrt(hn::Sqrt(vmadd(hn::Mul(hn::Set(d, 0.25f), x), x, hn::Set(d, kD4_32))))));
}
inline V4 approx_inv_integral_v(V4 a) {
  namespace hn = hwy::HWY_NAMESPACE;
  const F4 d;
  return hn::Mul(a, hn::Add(hn::Set(d, kOneMinusB_32),
                            hn::Sqrt(vmadd(hn::Mul(hn::Set(d, 0.25f), a), a, hn::Set(d, kB2_32)))));
}
#endif

// 16 quadratic pieces keep the approximation within 0.025 px only while e ≤ 16⁶; longer cubics
// are cut into up to this many parts first.
constexpr unsigned kMaxCubicParts = 64;
constexpr double kMaxPiecesE = 16777216.0;  // 16⁶

struct P32 {
  float x, y;
};

inline unsigned sat_count(double v) {
  if (!(v > 0)) return 0;
  if (v >= double(std::numeric_limits<unsigned>::max())) return std::numeric_limits<unsigned>::max();
  return unsigned(v);
}
inline unsigned sat_count(float v) { return sat_count(double(v)); }

inline double clamp01_nan0(double t) {
  if (std::isnan(t)) return 0.0;
  return std::min(std::max(t, 0.0), 1.0);
}

inline double signum(double x) { return std::isnan(x) ? x : std::copysign(1.0, x); }

inline bool finite_point(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }

struct Flattener {
  std::vector<Line>& out;
  FlattenCtx& ctx;
  Point cur32{};
  bool nan = false;

  void push_to(Point p) {
    if (std::isnan(p.x) || std::isnan(p.y)) nan = true;
    if (out.size() < kMaxPathLines) out.push_back({cur32, p});
    cur32 = p;
  }
  static Point f32(Vec2 p) { return {float(p.x), float(p.y)}; }

  void quad(Vec2 p0, Vec2 p1, Vec2 p2) {
    Vec2 chord = p2 - p0;
    double t = clamp01_nan0(dot(p1 - p0, chord) / hypot2(chord));
    Vec2 off = (p1 - p0) - chord * t;
    if (hypot2(off) <= 0.25) {
      push_to(f32(p2));
      return;
    }
    Vec2 dd = (p1 - p0) - (p2 - p1);
    double cr = chord.x * dd.y - chord.y * dd.x;
    double k = 1.0 / cr;
    double x0 = dot(p1 - p0, dd) * k;
    double x2 = dot(p2 - p1, dd) * k;
    double scale = cr / ((x2 - x0) * std::sqrt(dd.x * dd.x + dd.y * dd.y));
    double a0 = approx_integral(x0), a2 = approx_integral(x2);
    double val = 0.0;
    if (std::isfinite(scale)) {
      double s = std::sqrt(std::abs(scale));
      double da = std::abs(a2 - a0);
      double sx0 = signum(x0), sx2 = signum(x2);
      if (sx0 == sx2) {
        val = da * s;
      } else {
        val = (da * kSqrtTol64) / approx_integral(kSqrtTol64 / s);
      }
    }
    unsigned n = std::max(1u, std::min(sat_count(std::ceil((val * 0.5) / kSqrtTol64)), kMaxCurveLines));
    if (n >= 2) {
      double u0 = approx_inv_integral(a0);
      double uscale = 1.0 / (approx_inv_integral(a2) - u0);
      double dda = a2 - a0;
      double step = 1.0 / n;
      for (unsigned i = 1; i < n; i++) {
        double a = (i * step) * dda + a0;
        double t2 = (approx_inv_integral(a) - u0) * uscale;
        double mt = 1.0 - t2;
        Vec2 p = ((p2 * t2 + p1 * (2.0 * mt)) * t2) + p0 * (mt * mt);
        push_to(f32(p));
      }
    }
    push_to(f32(p2));
  }

  static double dist2_to_chord(Vec2 p, Vec2 p0, Vec2 chord) {
    double t = clamp01_nan0(dot(p - p0, chord) / hypot2(chord));
    return hypot2((p - p0) - chord * t);
  }

  static double pieces_e(Vec2 p0, Vec2 p1, Vec2 p2, Vec2 p3) {
    Vec2 q = (p2 * 3.0 - p3) - (p1 * 3.0 - p0);
    return hypot2(q) / 0.2700000080466271;
  }

  void cubic(Vec2 p0, Vec2 p1, Vec2 p2, Vec2 p3) {
    if (std::isnan(p1.x) || std::isnan(p1.y) || std::isnan(p2.x) || std::isnan(p2.y)) {
      push_to(f32(p3));  // no curve to follow: its chord
      return;
    }
    double e = pieces_e(p0, p1, p2, p3);
    if (!(e > kMaxPiecesE)) {
      cubic_part(p0, p1, p2, p3, 1);
      return;
    }
    // Cut at equal parameter steps: each part's e shrinks by parts⁶.
    double need = std::ceil(std::cbrt(std::sqrt(e)) / 16.0);
    unsigned parts = need < double(kMaxCubicParts) ? unsigned(need) : kMaxCubicParts;
    auto at = [&](double t, Vec2& pt, Vec2& d) {
      double mt = 1.0 - t;
      pt = p0 * (mt * mt * mt) + p1 * (3.0 * mt * mt * t) + p2 * (3.0 * mt * t * t) +
           p3 * (t * t * t);
      d = (p1 - p0) * (3.0 * mt * mt) + (p2 - p1) * (6.0 * mt * t) + (p3 - p2) * (3.0 * t * t);
    };
    Vec2 a = p0, da = (p1 - p0) * 3.0;
    const double h = 1.0 / parts;
    for (unsigned j = 1; j <= parts; j++) {
      Vec2 b, db;
      at(j == parts ? 1.0 : j * h, b, db);
      if (j == parts) b = p3;
      cubic_part(a, a + da * (h / 3.0), b - db * (h / 3.0), b, parts);
      a = b;
      da = db;
    }
  }

  // One cubic (or one part of a long one) through up to 16 quadratic pieces. Each piece gets
  // its own lines and ends on its junction point: a line that ran on across a junction could
  // cut a sharp turn there, whose cost the pieces' counts do not see.
  void cubic_part(Vec2 p0, Vec2 p1, Vec2 p2, Vec2 p3, unsigned parts) {
    Vec2 chord = p3 - p0;
    double d1 = dist2_to_chord(p1, p0, chord), d2 = dist2_to_chord(p2, p0, chord);
    double m = std::isnan(d1) ? d2 : std::isnan(d2) ? d1 : std::max(d1, d2);
    if (m <= 1.0 / 9.0) {
      push_to(f32(p3));
      return;
    }
    double e = pieces_e(p0, p1, p2, p3);
    unsigned nq = 16;
    for (unsigned k = 1; k <= 15; k++) {
      double k6 = double(k) * k * k * k * k * k;
      if (k6 >= e) {
        nq = k;
        break;
      }
    }
    ctx.n_quads = nq;
    P32 P0{float(p0.x), float(p0.y)}, P1{float(p1.x), float(p1.y)}, P2{float(p2.x), float(p2.y)},
        P3{float(p3.x), float(p3.y)};
    auto coeffs = [&](float c0, float c1, float c2, float c3, float& a3, float& a2, float& a1) {
      a3 = madd(3.0f, c1 - c2, c3 - c0);
      a2 = 3.0f * ((c2 + c0) - (c1 + c1));
      a1 = 3.0f * (c1 - c0);
    };
    float ax3, ax2, ax1, ay3, ay2, ay1;
    coeffs(P0.x, P1.x, P2.x, P3.x, ax3, ax2, ax1);
    coeffs(P0.y, P1.y, P2.y, P3.y, ay3, ay2, ay1);
    auto eval = [&](float t) -> Point {
      return {madd(madd(madd(ax3, t, ax2), t, ax1), t, P0.x),
              madd(madd(madd(ay3, t, ay2), t, ay1), t, P0.y)};
    };
    float h = 0.5f / float(nq);
    float te0 = 0.0f, te1 = 2.0f * h, to0 = h, to1 = 3.0f * h;
    float inc = 4.0f * h;
    unsigned pairs = (nq + 1) / 2;
    for (unsigned i = 0; i < pairs; i++) {
      ctx.even_pts[2 * i] = eval(te0);
      ctx.even_pts[2 * i + 1] = eval(te1);
      ctx.odd_pts[2 * i] = eval(to0);
      ctx.odd_pts[2 * i + 1] = eval(to1);
      te0 = te0 + inc;
      te1 = te1 + inc;
      to0 = to0 + inc;
      to1 = to1 + inc;
    }
    for (unsigned i = 0; i < 4; i++) ctx.even_pts[nq + i] = {P3.x, P3.y};

    const unsigned piece_cap = std::max(1u, kMaxCurveLines / (nq * parts));
#if HWY_TARGET != HWY_SCALAR
    {
      namespace hn = hwy::HWY_NAMESPACE;
      const F4 d;
      float ex[20], ey[20], mx[16], my[16], cx[16], cy[16];
      for (unsigned i = 0; i < 20; i++) ex[i] = ctx.even_pts[i].x, ey[i] = ctx.even_pts[i].y;
      for (unsigned i = 0; i < 16; i++) mx[i] = ctx.odd_pts[i].x, my[i] = ctx.odd_pts[i].y;
      const auto q = hn::Set(d, kSqrtTol32);
      for (unsigned i = 0; i < nq; i += 4) {
        const auto e0x = hn::LoadU(d, ex + i), e0y = hn::LoadU(d, ey + i);
        const auto e2x = hn::LoadU(d, ex + i + 1), e2y = hn::LoadU(d, ey + i + 1);
        const auto two = hn::Set(d, 2.0f), mhalf = hn::Set(d, -0.5f), half = hn::Set(d, 0.5f);
        const auto Cx = hn::Sub(hn::Add(hn::Mul(two, hn::LoadU(d, mx + i)), hn::Mul(mhalf, e0x)), hn::Mul(half, e2x));
        const auto Cy = hn::Sub(hn::Add(hn::Mul(two, hn::LoadU(d, my + i)), hn::Mul(mhalf, e0y)), hn::Mul(half, e2y));
        hn::StoreU(Cx, d, cx + i);
        hn::StoreU(Cy, d, cy + i);
        const auto d01x = hn::Sub(Cx, e0x), d01y = hn::Sub(Cy, e0y);
        const auto d12x = hn::Sub(e2x, Cx), d12y = hn::Sub(e2y, Cy);
        const auto ddx = hn::Sub(d01x, d12x), ddy = hn::Sub(d01y, d12y);
        const auto sx = hn::Add(d01x, d12x), sy = hn::Add(d01y, d12y);
        const auto cr = vmadd(sx, ddy, hn::Neg(hn::Mul(sy, ddx)));
        const auto x0 = hn::Div(vmadd(d01x, ddx, hn::Mul(d01y, ddy)), cr);
        const auto x2 = hn::Div(vmadd(d12x, ddx, hn::Mul(d12y, ddy)), cr);
        const auto ddn = hn::Sqrt(vmadd(ddx, ddx, hn::Mul(ddy, ddy)));
        const auto sc = hn::Sqrt(hn::Abs(hn::Div(cr, hn::Mul(hn::Sub(x0, x2), ddn))));
        const auto A0 = approx_integral_v(x0), A2 = approx_integral_v(x2);
        const auto da = hn::Sub(A2, A0);
        const auto U0 = approx_inv_integral_v(A0);
        const auto us = hn::Div(hn::Set(d, 1.0f), hn::Sub(approx_inv_integral_v(A2), U0));
        const auto ada = hn::Abs(da);
        // Sign bits, −0 and NaNs included.
        const hn::RebindToSigned<F4> di;
        const auto neg = hn::Or(hn::BitCast(di, x0), hn::BitCast(di, x2));
        const auto cusp = hn::RebindMask(d, hn::Lt(neg, hn::Zero(di)));
        const auto v = hn::IfThenElse(cusp, hn::Div(hn::Mul(ada, q), approx_integral_v(hn::Div(q, sc))),
                                      hn::Mul(ada, sc));
        hn::StoreU(A0, d, ctx.a0 + i);
        hn::StoreU(da, d, ctx.da + i);
        hn::StoreU(U0, d, ctx.u0 + i);
        hn::StoreU(us, d, ctx.uscale + i);
        hn::StoreU(hn::IfThenElseZero(hn::IsFinite(v), v), d, ctx.val + i);
      }
      for (unsigned i = 0; i < nq; i++) ctx.odd_pts[i] = {cx[i], cy[i]};
    }
#else
    for (unsigned i = 0; i < nq; i++) {
      Point E0 = ctx.even_pts[i], E2 = ctx.even_pts[i + 1], M = ctx.odd_pts[i];
      Point C{(2.0f * M.x + (-0.5f) * E0.x) - 0.5f * E2.x, (2.0f * M.y + (-0.5f) * E0.y) - 0.5f * E2.y};
      ctx.odd_pts[i] = C;
      float d01x = C.x - E0.x, d01y = C.y - E0.y;
      float d12x = E2.x - C.x, d12y = E2.y - C.y;
      float ddx = d01x - d12x, ddy = d01y - d12y;
      float sx = d01x + d12x, sy = d01y + d12y;
      float cr = madd(sx, ddy, -(sy * ddx));
      float x0 = madd(d01x, ddx, d01y * ddy) / cr;
      float x2 = madd(d12x, ddx, d12y * ddy) / cr;
      float ddn = std::sqrt(madd(ddx, ddx, ddy * ddy));
      float s = std::sqrt(std::abs(cr / ((x0 - x2) * ddn)));
      float A0 = approx_integral32(x0), A2 = approx_integral32(x2);
      ctx.a0[i] = A0;
      ctx.da[i] = A2 - A0;
      float U0 = approx_inv_integral32(A0);
      ctx.u0[i] = U0;
      ctx.uscale[i] = 1.0f / (approx_inv_integral32(A2) - U0);
      float ada = std::abs(ctx.da[i]);
      float v;
      if (std::signbit(x0) || std::signbit(x2)) {
        v = (ada * kSqrtTol32) / approx_integral32(kSqrtTol32 / s);
      } else {
        v = ada * s;
      }
      if (!std::isfinite(v)) v = 0.0f;
      ctx.val[i] = v;
    }
#endif
    unsigned counts[16];
    unsigned total = 0;
    for (unsigned i = 0; i < nq; i++) {
      const float v = ctx.val[i];
      // A piece without a finite count keeps no points inside; its junction stays when finite
      // (the last piece always ends on P3).
      unsigned n = v > 0.0f ? std::min(sat_count(std::ceil((v * 0.5f) / kSqrtTol32)), piece_cap) : 0;
      if (n == 0 && (i + 1 == nq || finite_point(ctx.even_pts[i + 1]))) n = 1;
      counts[i] = n;
      total += n;
    }
    auto& pts = ctx.flattened_cubics;
    if (pts.size() < size_t(total) + 4) pts.resize(size_t(total) + 4, Point{});
    size_t r = 0;
    for (unsigned i = 0; i < nq; i++) {
      const unsigned n = counts[i];
      if (n == 0) continue;
      Point E0 = ctx.even_pts[i], C = ctx.odd_pts[i];
      Point E2 = ctx.even_pts[i + 1];
      float q2x = (E0.x - 2.0f * C.x) + E2.x, q2y = (E0.y - 2.0f * C.y) + E2.y;
      float q1x = 2.0f * (C.x - E0.x), q1y = 2.0f * (C.y - E0.y);
      const float d = 1.0f / float(n), da = ctx.da[i], a0 = ctx.a0[i];
      const float u0 = ctx.u0[i], us = ctx.uscale[i];
#if HWY_TARGET != HWY_SCALAR
      {
        namespace hn = hwy::HWY_NAMESPACE;
        const F4 dv;
        const auto vd = hn::Set(dv, d), vda = hn::Set(dv, da), va0 = hn::Set(dv, a0);
        const auto vu0 = hn::Set(dv, u0), vus = hn::Set(dv, us);
        const auto vq2x = hn::Set(dv, q2x), vq1x = hn::Set(dv, q1x), ve0x = hn::Set(dv, E0.x);
        const auto vq2y = hn::Set(dv, q2y), vq1y = hn::Set(dv, q1y), ve0y = hn::Set(dv, E0.y);
        float xs[4], ys[4];
        for (unsigned k0 = 1; k0 < n; k0 += 4) {
          const auto a = vmadd(hn::Mul(hn::Iota(dv, float(k0)), vd), vda, va0);
          const auto t = hn::Mul(hn::Sub(approx_inv_integral_v(a), vu0), vus);
          hn::StoreU(vmadd(vmadd(vq2x, t, vq1x), t, ve0x), dv, xs);
          hn::StoreU(vmadd(vmadd(vq2y, t, vq1y), t, ve0y), dv, ys);
          const unsigned cnt = std::min(4u, n - k0);
          for (unsigned j = 0; j < cnt; j++) pts[r++] = {xs[j], ys[j]};
        }
      }
#else
      for (unsigned k = 1; k < n; k++) {
        float a = madd(float(k) * d, da, a0);
        float t = (approx_inv_integral32(a) - u0) * us;
        pts[r++] = {madd(madd(q2x, t, q1x), t, E0.x), madd(madd(q2y, t, q1y), t, E0.y)};
      }
#endif
      pts[r++] = E2;
    }
    for (size_t i = 0; i < r; i++) push_to(pts[i]);
  }
};

void flatten(const Path& path, const Affine& tr, std::vector<Line>& lines, FlattenCtx& ctx,
             RectU16 cull) {
  lines.clear();
  ctx.flattened_cubics.clear();
  if (path.els.empty() || path.els[0].verb != PathVerb::MoveTo) return;
  Flattener f{lines, ctx};
  const double left = cull.x0, top = double(cull.y0 & ~3u), right = cull.x1, bottom = cull.y1;
  auto isnanv = [](Vec2 p) { return std::isnan(p.x) || std::isnan(p.y); };
  Vec2 cur = tr.apply(path.els[0].p[0]);
  Vec2 start = cur;
  f.cur32 = Flattener::f32(cur);
  if (isnanv(cur)) f.nan = true;
  auto close_sub = [&]() {
    if (!(cur == start)) f.push_to(Flattener::f32(start));
    cur = start;
  };
  // Culling: 0 keep, 1 drop, 2 chord.
  auto cull_test = [&](const Vec2* pts, int n) {
    bool all_right = true, all_above = true, all_below = true, all_left = true;
    for (int i = 0; i < n; i++) {
      all_right = all_right && pts[i].x > right;
      all_above = all_above && pts[i].y < top;
      all_below = all_below && pts[i].y > bottom;
      all_left = all_left && pts[i].x < left;
    }
    if (all_right || all_above || all_below) return 1;
    if (all_left) return 2;
    return 0;
  };
  for (size_t i = 1; i < path.els.size(); i++) {
    const PathEl& el = path.els[i];
    switch (el.verb) {
      case PathVerb::MoveTo: {
        close_sub();
        Vec2 p = tr.apply(el.p[0]);
        if (isnanv(p)) f.nan = true;
        cur = start = p;
        f.cur32 = Flattener::f32(p);
        break;
      }
      case PathVerb::LineTo: {
        Vec2 p = tr.apply(el.p[0]);
        f.push_to(Flattener::f32(p));
        cur = p;
        break;
      }
      case PathVerb::Close:
        close_sub();
        break;
      case PathVerb::QuadTo: {
        Vec2 pts[3] = {cur, tr.apply(el.p[0]), tr.apply(el.p[1])};
        if (isnanv(pts[2])) f.nan = true;
        int c = cull_test(pts, 3);
        if (c == 2) {
          f.push_to(Flattener::f32(pts[2]));
        } else if (c == 0) {
          f.quad(pts[0], pts[1], pts[2]);
        } else {
          f.cur32 = Flattener::f32(pts[2]);
        }
        cur = pts[2];
        break;
      }
      case PathVerb::CubicTo: {
        Vec2 pts[4] = {cur, tr.apply(el.p[0]), tr.apply(el.p[1]), tr.apply(el.p[2])};
        if (isnanv(pts[3])) f.nan = true;
        int c = cull_test(pts, 4);
        if (c == 2) {
          f.push_to(Flattener::f32(pts[3]));
        } else if (c == 0) {
          f.cubic(pts[0], pts[1], pts[2], pts[3]);
        } else {
          f.cur32 = Flattener::f32(pts[3]);
        }
        cur = pts[3];
        break;
      }
    }
    if (f.nan) break;
  }
  if (!f.nan) close_sub();
  if (f.nan) lines.clear();
}

// ---------------------------------------------------------------------------------------------
// Tiles

inline float nanmin(float a, float b) {
  if (std::isnan(b)) return a;
  if (std::isnan(a)) return b;
  return std::min(a, b);
}
inline float nanmax(float a, float b) {
  if (std::isnan(b)) return a;
  if (std::isnan(a)) return b;
  return std::max(a, b);
}

inline void add_cov(float* partial, float s, float lo, float hi, uint32_t r, bool minus_s) {
  for (int k = 0; k < 4; k++) {
    float c = std::max(0.0f, std::min(float(k + 1), 4.0f * (hi - float(r))) -
                                 std::max(float(k), 4.0f * (lo - float(r))));
    partial[k] = madd(s, c, partial[k]);
    if (minus_s) partial[k] = partial[k] - s;
  }
}

// Where a path's tiles fit a small grid (at most 64 columns), they are written into it in
// place and read back row by row in key order (AVX2), which leaves nothing to sort.
struct TileGrid {
  uint32_t x0 = 0, y0 = 0, cols = 0, rows = 0;
};

#if HWY_TARGET == HWY_AVX2
// Lane k of entry b is all ones where bit k of b is set: the store masks of four tiles.
alignas(32) constexpr int64_t kLaneMasks[16][4] = {
    {0, 0, 0, 0},   {-1, 0, 0, 0},   {0, -1, 0, 0},   {-1, -1, 0, 0},
    {0, 0, -1, 0},  {-1, 0, -1, 0},  {0, -1, -1, 0},  {-1, -1, -1, 0},
    {0, 0, 0, -1},  {-1, 0, 0, -1},  {0, -1, 0, -1},  {-1, -1, 0, -1},
    {0, 0, -1, -1}, {-1, 0, -1, -1}, {0, -1, -1, -1}, {-1, -1, -1, -1}};

// The grid over the lines' bounds, where it is small enough and every coordinate is finite.
bool plan_grid(const std::vector<Line>& lines, size_t n, uint32_t columns, uint32_t rows,
               TileGrid& g) {
  // More lines than rows crowd the cells (many with three tiles and more, which take the
  // slow way): known before any pass over the lines where the target has fewer rows.
  if (n == 0 || n > rows) return false;
  static_assert(sizeof(Line) == 16, "a line is its four coordinates");
  // Two lines per vector (x y x y of each): the extremes of the coordinates, and the lines'
  // lengths in x and y summed (each twice), NaN or infinite where a coordinate is.
  const float* f = &lines[0].p0.x;
  __m256 lo = _mm256_set1_ps(f[0]), hi = lo, len = _mm256_setzero_ps();
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const __m256 v = _mm256_loadu_ps(f + 4 * i);
    lo = _mm256_min_ps(lo, v);
    hi = _mm256_max_ps(hi, v);
    len = _mm256_add_ps(len, _mm256_and_ps(_mm256_sub_ps(v, _mm256_permute_ps(v, 0x4e)), abs_mask));
  }
  if (i < n) {
    // The last line in both halves, its length taken from one.
    const __m256 v = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(f + 4 * i));
    lo = _mm256_min_ps(lo, v);
    hi = _mm256_max_ps(hi, v);
    len = _mm256_add_ps(len, _mm256_blend_ps(_mm256_and_ps(_mm256_sub_ps(v, _mm256_permute_ps(v, 0x4e)), abs_mask),
                                             _mm256_setzero_ps(), 0xf0));
  }
  alignas(32) float l[8], h[8], d[8];
  _mm256_store_ps(l, lo);
  _mm256_store_ps(h, hi);
  _mm256_store_ps(d, len);
  float x_lo = l[0], x_hi = h[0], y_lo = l[1], y_hi = h[1], length = 0.0f;
  for (int k = 0; k < 8; k += 2) {
    x_lo = std::min(x_lo, l[k]);
    x_hi = std::max(x_hi, h[k]);
    y_lo = std::min(y_lo, l[k + 1]);
    y_hi = std::max(y_hi, h[k + 1]);
  }
  for (int k = 0; k < 8; k++) length += d[k];
  length *= 0.5f;
  if (!std::isfinite(length) || !std::isfinite(x_lo + x_hi + y_lo + y_hi)) return false;
  // Short lines cost more in the grid than their share of the sort, and a handful of tiles
  // sorts at once: the grid wants some eight tiles per line (a line over r rows and c columns
  // has about r + c of them) and more than a few in all (measured, as the limit on lines
  // below: bench polygons and strokes at 8 to 256 pixels).
  const float tiles = length * 0.25f + float(n);
  if (tiles < 8.0f * float(n) || tiles < 24.0f) return false;
  const uint32_t x0 = u16sat(x_lo * 0.25f), x1 = std::min<uint32_t>(columns, u16sat(x_hi * 0.25f));
  const uint32_t y0 = u16sat(y_lo * 0.25f);
  const uint32_t y1 = std::min<uint32_t>(rows, u16sat(std::ceil(y_hi * 0.25f)));
  // At most 8192 cells: two layers of 64 KB, and their bit rows.
  if (x1 < x0 || x1 - x0 >= 64 || y1 <= y0 || (y1 - y0) * (x1 - x0 + 1) > 8192) return false;
  if (n > y1 - y0) return false;
  g = {x0, y0, x1 - x0 + 1, y1 - y0};
  return true;
}
#endif

// The tiles of the first n lines into t.tile_buf: in line order, or in key order through the
// grid g (false if a tile falls outside it).
template <bool kGrid>
bool make_tiles_in(Tiles& t, const std::vector<Line>& lines, size_t n, uint32_t columns,
                   uint32_t rows, const TileGrid& g) {
  CulledWindings& cw = t.windings;
  (void)g;  // only the AVX2 copy has the grid
  // Tiles are written in place into the list grown to its capacity (growing does not clear
  // it), four keys per store where the level has the lanes; the list is cut to the count at
  // the end. Columns of a span are below 16384 and rows below `rows` (at most 16384).
  std::vector<Tile>& buf = t.tile_buf;
  Tile* out = nullptr;
  size_t count = 0, room = 0;
  if constexpr (!kGrid) {
    buf.resize(std::max<size_t>(buf.capacity(), 64));
    out = buf.data();
    room = buf.size() - 4;
  }
#if HWY_TARGET == HWY_AVX2
  // The grid: a bit row per tile row of the cells that hold a tile, then one of those that
  // hold two (each with eight rows of slack for the eight-row batches), and the cells, two
  // layers of g.cols per row. Tiles past two in a cell go to the side list.
  [[maybe_unused]] uint64_t* gbits = nullptr;
  [[maybe_unused]] Tile* gcells = nullptr;
  [[maybe_unused]] bool gbad = false;
  if constexpr (kGrid) {
    t.grid_bits.assign(2 * (size_t(g.rows) + 8), 0);
    t.grid_cells.resize(size_t(g.rows) * 2 * g.cols + 8);
    t.grid_over.clear();
    gbits = t.grid_bits.data();
    gcells = t.grid_cells.data();
  }
  // The `cnt` tiles of row r from column a on, keys from `base` with the flag at offset `at`.
  // Each goes to the lowest free layer of its cell, so that a cell's layers are in line order.
  [[maybe_unused]] auto gput = [&](uint32_t r, uint32_t a, size_t cnt, uint64_t base,
                                   int64_t at) FOLARIA_ALWAYS_INLINE {
    if (cnt == 0) return;
    const uint32_t rr = r - g.y0, ca = a - g.x0;
    if (rr >= g.rows || ca >= g.cols || cnt > g.cols - ca) {
      gbad = true;
      return;
    }
    const uint64_t m = _bzhi_u64(~uint64_t(0), uint32_t(cnt)) << ca;
    uint64_t* bw = gbits + rr;
    const uint64_t b0 = bw[0], b1 = bw[g.rows + 8];
    const uint64_t m1 = m & b0 & ~b1, over = m & b1;
    const uint64_t r0 = (m & ~b0) >> ca, r1 = m1 >> ca;
    bw[0] = b0 | m;
    bw[g.rows + 8] = b1 | m1;
    const __m256i k1248 = _mm256_setr_epi64x(1, 2, 4, 8);
    const __m256i atv = _mm256_set1_epi64x(at), wflag = _mm256_set1_epi64x(16);
    const __m256i step = _mm256_set1_epi64x(int64_t(4) << 32), four = _mm256_set1_epi64x(4);
    __m256i key = _mm256_add_epi64(_mm256_set1_epi64x(int64_t(base)),
                                   _mm256_setr_epi64x(0, int64_t(1) << 32, int64_t(2) << 32,
                                                      int64_t(3) << 32));
    __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
    Tile* p0 = gcells + size_t(rr) * 2 * g.cols + ca;
    Tile* p1 = p0 + g.cols;
    for (size_t k = 0; k < cnt; k += 4) {
      const __m256i kv = _mm256_or_si256(key, _mm256_and_si256(_mm256_cmpeq_epi64(lane, atv), wflag));
      const __m256i s0 = _mm256_and_si256(_mm256_set1_epi64x(int64_t(r0 >> k)), k1248);
      const __m256i s1 = _mm256_and_si256(_mm256_set1_epi64x(int64_t(r1 >> k)), k1248);
      _mm256_maskstore_epi64(reinterpret_cast<long long*>(p0 + k), _mm256_cmpeq_epi64(s0, k1248), kv);
      _mm256_maskstore_epi64(reinterpret_cast<long long*>(p1 + k), _mm256_cmpeq_epi64(s1, k1248), kv);
      key = _mm256_add_epi64(key, step);
      lane = _mm256_add_epi64(lane, four);
    }
    for (uint64_t o = over; o; o &= o - 1) {
      const uint32_t c = uint32_t(__builtin_ctzll(o)) - ca;
      t.grid_over.push_back(Tile(base + (uint64_t(c) << 32) + (int64_t(c) == at ? 16 : 0)));
    }
  };
#endif
  auto grow = [&](size_t more) FOLARIA_ALWAYS_INLINE {
    buf.resize(std::max(2 * buf.size(), count + more + 64));
    out = buf.data();
    room = buf.size() - 4;
  };
  // Columns a .. b of row r, with the winding flag on column fc (none when fc is outside).
  auto span = [&](uint32_t r, uint32_t a, uint32_t b, uint32_t idx,
                  uint32_t fc) FOLARIA_ALWAYS_INLINE {
    const size_t cnt = size_t(b - a) + 1;
#if HWY_TARGET == HWY_AVX2
    if constexpr (kGrid) {
      gput(r, a, cnt, (uint64_t(r) << 48) | (uint64_t(a) << 32) | (uint64_t(idx) << 5),
           int64_t(uint32_t(fc - a)));
      count += cnt;
      return;
    }
#endif
    if (count + cnt > room) grow(cnt);
    const uint64_t base = (uint64_t(r) << 48) | (uint64_t(a) << 32) | (uint64_t(idx) << 5);
    Tile* o = out + count;
    count += cnt;
#if HWY_TARGET == HWY_AVX2
    const __m256i step = _mm256_set1_epi64x(int64_t(4) << 32);
    const __m256i four = _mm256_set1_epi64x(4), wflag = _mm256_set1_epi64x(16);
    const __m256i at = _mm256_set1_epi64x(int64_t(uint32_t(fc - a)));
    __m256i key = _mm256_add_epi64(_mm256_set1_epi64x(int64_t(base)),
                                   _mm256_setr_epi64x(0, int64_t(1) << 32, int64_t(2) << 32,
                                                      int64_t(3) << 32));
    __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
    for (size_t m = 0; m < cnt; m += 4) {
      const __m256i f = _mm256_and_si256(_mm256_cmpeq_epi64(lane, at), wflag);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + m), _mm256_or_si256(key, f));
      key = _mm256_add_epi64(key, step);
      lane = _mm256_add_epi64(lane, four);
    }
#else
    for (size_t m = 0; m < cnt; m++)
      o[m].key = base + (uint64_t(m) << 32) + (uint64_t(a + uint32_t(m) == fc) << 4);
#endif
  };
  auto push = [&](uint32_t x, uint32_t y, uint32_t idx, bool flag) FOLARIA_ALWAYS_INLINE {
    span(y, x, x, idx, flag ? x : ~0u);
  };
  for (size_t li = 0; li < n; li++) {
    const Line& ln = lines[li];
    const uint32_t idx = uint32_t(li);
    float x0 = ln.p0.x * 0.25f, y0 = ln.p0.y * 0.25f, x1 = ln.p1.x * 0.25f, y1 = ln.p1.y * 0.25f;
    float min_x = std::min(x0, x1);
    if (min_x > float(columns)) continue;
    float y_top = std::min(y0, y1), y_bottom = std::max(y0, y1);
    float x_top, x_bottom;
    if (y0 < y1) {
      x_top = x0;
      x_bottom = x1;
    } else if (y1 < y0) {
      x_top = x1;
      x_bottom = x0;
    } else {
      x_top = x1;
      x_bottom = x0;
    }
    uint32_t row_top = u16sat(y_top);
    uint32_t row_end = std::min<uint32_t>(rows, u16sat(std::ceil(y_bottom)));
    if (row_top >= row_end) continue;
    uint32_t j = row_top;
    float s = y0 < y1 ? -1.0f : 1.0f;
    int8_t si = y0 < y1 ? -1 : 1;
    float max_x = std::max(x0, x1);
    if (max_x < 0.0f) {
      uint32_t J = j;
      if (y_top >= 0.0f) {
        cw.set_active(j);
        bool on_edge = float(j) >= y_top;
        if (on_edge) cw.coarse[j] = int8_t(cw.coarse[j] + si);
        add_cov(&cw.partial[j * 4], s, y_top, y_bottom, j, on_edge);
        J = j + 1;
      }
      uint32_t fb = u16sat(std::floor(y_bottom));
      uint32_t end = std::min(rows, fb);
      for (uint32_t r = J; r < end; r++) {
        cw.coarse[r] = int8_t(cw.coarse[r] + si);
        cw.set_active(r);
      }
      if (y_bottom != std::floor(y_bottom) && fb < rows && (y_top < 0.0f || end != j)) {
        cw.set_active(end);
        cw.coarse[end] = int8_t(cw.coarse[end] + si);
        add_cov(&cw.partial[end * 4], s, y_top, y_bottom, end, true);
      }
      cw.culled = true;
      continue;
    }
    if (std::floor(y_top) == std::floor(y_bottom) && std::floor(x_top) == std::floor(x_bottom)) {
      push(std::min<uint32_t>(u16sat(min_x), 16383), j, idx, float(j) >= y_top);
      continue;
    }
    if (x0 == x1) {
      uint32_t col = std::min<uint32_t>(columns - 1, u16sat(min_x));
      uint32_t r = j;
      if (y_top >= 0.0f) {
        push(col, j, idx, float(j) >= y_top);
        r = j + 1;
      }
      for (; r < row_end; r++) push(col, r, idx, true);
      continue;
    }
    float dx = x1 - x0, dy = y1 - y0;
    float m = dx / dy;
    bool right = x_bottom >= x_top;
    auto X = [&](float y) { return (y - y0) * m + x0; };
    auto do_row = [&](uint32_t r, float top, float bottom, bool top_flag) FOLARIA_ALWAYS_INLINE {
      float xa = X(top), xb = X(bottom);
      float lo = nanmax(nanmin(xa, xb), min_x);
      float hi = nanmin(nanmax(xa, xb), max_x);
      if (lo < 0.0f) {
        cw.culled = true;
        if (hi < 0.0f) {
          cw.set_active(r);
          if (top_flag) cw.coarse[r] = int8_t(cw.coarse[r] + si);
          add_cov(&cw.partial[r * 4], s, top, bottom, r, top_flag);
          return;
        }
        float y_cross = top - (dy / dx) * xa;
        float ilo, ihi;
        if (xa < 0.0f) {
          ilo = top;
          ihi = nanmin(bottom, y_cross);
        } else {
          ilo = nanmax(top, y_cross);
          ihi = bottom;
        }
        if (ilo < ihi) {
          cw.set_active(r);
          add_cov(&cw.partial[r * 4], s, ilo, ihi, r, false);
        }
      }
      uint32_t c0 = u16sat(lo);
      uint32_t c1 = std::min<uint32_t>(columns - 1, u16sat(hi));
      if (c0 > c1) return;
      span(r, c0, c1, idx, !top_flag ? ~0u : (c0 == c1 || right) ? c0 : c1);
    };
#if HWY_TARGET == HWY_AVX2
    // Eight rows at a time where nothing can be NaN: the same row ranges in one pass, then the
    // tiles pushed row by row. Rows that reach left of the target take the one-row path.
    if (std::isfinite(m) && std::isfinite(x0) && std::isfinite(y0) && std::isfinite(min_x) &&
        std::isfinite(max_x) && std::isfinite(y_bottom) && std::isfinite(y_top)) {
      const __m256 vy0 = _mm256_set1_ps(y0), vm = _mm256_set1_ps(m), vx0 = _mm256_set1_ps(x0);
      const __m256 vminx = _mm256_set1_ps(min_x), vmaxx = _mm256_set1_ps(max_x);
      const __m256 vyb = _mm256_set1_ps(y_bottom), one = _mm256_set1_ps(1.0f);
      const __m256 zero = _mm256_setzero_ps(), k65535 = _mm256_set1_ps(65535.0f);
      const __m256 iota = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
      const __m256i last_col = _mm256_set1_epi32(int32_t(columns - 1));
      const bool first_own = y_top >= 0.0f;
      const bool first_flag = float(j) >= y_top;
      const __m256i iota_i = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
      const __m256i kcols = _mm256_setr_epi64x(0, int64_t(1) << 32, int64_t(2) << 32, int64_t(3) << 32);
      const __m256i klanes = _mm256_setr_epi64x(0, 1, 2, 3), kfour = _mm256_set1_epi64x(4);
      const __m256i kstep = _mm256_set1_epi64x(int64_t(4) << 32), wflag = _mm256_set1_epi64x(16);
      alignas(32) float T[8], B[8];
      alignas(32) uint64_t BASE[8];
      alignas(32) int64_t FO[8];
      alignas(32) int32_t N[8];
      [[maybe_unused]] alignas(32) uint64_t R0[8], R1[8], OV[8];
      [[maybe_unused]] alignas(32) int32_t OFF[8];
      for (uint32_t rs = j; rs < row_end; rs += 8) {
        const __m256 rv = _mm256_add_ps(_mm256_set1_ps(float(rs)), iota);
        __m256 top = rv;
        if (rs == j && first_own) top = _mm256_blend_ps(rv, _mm256_set1_ps(y_top), 1);
        const __m256 bottom = _mm256_min_ps(_mm256_add_ps(rv, one), vyb);
        const __m256 xa = _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(top, vy0), vm), vx0);
        const __m256 xb = _mm256_add_ps(_mm256_mul_ps(_mm256_sub_ps(bottom, vy0), vm), vx0);
        const __m256 lo = _mm256_max_ps(_mm256_min_ps(xa, xb), vminx);
        const __m256 hi = _mm256_min_ps(_mm256_max_ps(xa, xb), vmaxx);
        const unsigned left = unsigned(_mm256_movemask_ps(_mm256_cmp_ps(lo, zero, _CMP_LT_OQ)));
        const __m256i c0 = _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(lo, zero), k65535));
        const __m256i c1 = _mm256_min_epi32(
            _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(hi, zero), k65535)), last_col);
        // Per row: the key of its first tile, its tile count and the offset of the flagged
        // tile in the row (-1: none; only the first row may lack the flag).
        const __m256i rv_i = _mm256_add_epi32(_mm256_set1_epi32(int32_t(rs)), iota_i);
        const __m256i n = _mm256_max_epi32(
            _mm256_add_epi32(_mm256_sub_epi32(c1, c0), _mm256_set1_epi32(1)), _mm256_setzero_si256());
        __m256i fo = right ? _mm256_setzero_si256() : _mm256_sub_epi32(c1, c0);
        if (rs == j && first_own && !first_flag) fo = _mm256_blend_epi32(fo, _mm256_set1_epi32(-1), 1);
        const __m256i rc = _mm256_or_si256(_mm256_slli_epi32(rv_i, 16), c0);
        const __m256i lbits = _mm256_set1_epi64x(int64_t(idx) << 5);
        _mm256_store_si256(reinterpret_cast<__m256i*>(BASE),
                           _mm256_or_si256(_mm256_slli_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(rc)), 32), lbits));
        _mm256_store_si256(reinterpret_cast<__m256i*>(BASE + 4),
                           _mm256_or_si256(_mm256_slli_epi64(_mm256_cvtepu32_epi64(_mm256_extracti128_si256(rc, 1)), 32), lbits));
        _mm256_store_si256(reinterpret_cast<__m256i*>(FO), _mm256_cvtepi32_epi64(_mm256_castsi256_si128(fo)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(FO + 4), _mm256_cvtepi32_epi64(_mm256_extracti128_si256(fo, 1)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(N), n);
        if (left) {
          _mm256_store_ps(T, top);
          _mm256_store_ps(B, bottom);
        }
        const uint32_t cnt = std::min<uint32_t>(8, row_end - rs);
#if HWY_TARGET == HWY_AVX2
        if constexpr (kGrid) {
          // The eight rows' cell masks and layers in vectors (rows past the line's end and
          // rows left of the target count no tiles here), then each row's tiles stored under
          // the masks of the cells they take in each layer.
          const __m256i own = _mm256_andnot_si256(
              _mm256_castps_si256(_mm256_cmp_ps(lo, zero, _CMP_LT_OQ)),
              _mm256_cmpgt_epi32(_mm256_set1_epi32(int32_t(cnt)), iota_i));
          const __m256i nv = _mm256_and_si256(n, own);
          const __m256i ca = _mm256_sub_epi32(c0, _mm256_set1_epi32(int32_t(g.x0)));
          // A tile outside the grid: ca < 0 or ca + n > cols, where n > 0.
          const __m256i outside = _mm256_and_si256(
              _mm256_or_si256(_mm256_cmpgt_epi32(_mm256_add_epi32(ca, nv), _mm256_set1_epi32(int32_t(g.cols))),
                              _mm256_cmpgt_epi32(_mm256_setzero_si256(), ca)),
              _mm256_cmpgt_epi32(nv, _mm256_setzero_si256()));
          if (!_mm256_testz_si256(outside, outside) || rs < g.y0 || rs + cnt > g.y0 + g.rows) {
            gbad = true;
            break;
          }
          const uint32_t rr = rs - g.y0;
          uint64_t* bw0 = gbits + rr;
          uint64_t* bw1 = gbits + rr + g.rows + 8;
          const __m256i ones = _mm256_set1_epi64x(-1), k64 = _mm256_set1_epi64x(64);
          __m256i over_any = _mm256_setzero_si256();
          for (int h = 0; h < 2; h++) {
            const __m128i n4 = h ? _mm256_extracti128_si256(nv, 1) : _mm256_castsi256_si128(nv);
            const __m128i c4 = h ? _mm256_extracti128_si256(ca, 1) : _mm256_castsi256_si128(ca);
            const __m256i n64 = _mm256_cvtepu32_epi64(n4), ca64 = _mm256_cvtepu32_epi64(c4);
            const __m256i m = _mm256_sllv_epi64(_mm256_srlv_epi64(ones, _mm256_sub_epi64(k64, n64)), ca64);
            const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bw0 + 4 * h));
            const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bw1 + 4 * h));
            const __m256i m1 = _mm256_andnot_si256(b1, _mm256_and_si256(m, b0));
            over_any = _mm256_or_si256(over_any, _mm256_and_si256(m, b1));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(bw0 + 4 * h), _mm256_or_si256(b0, m));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(bw1 + 4 * h), _mm256_or_si256(b1, m1));
            _mm256_store_si256(reinterpret_cast<__m256i*>(R0 + 4 * h),
                               _mm256_srlv_epi64(_mm256_andnot_si256(b0, m), ca64));
            _mm256_store_si256(reinterpret_cast<__m256i*>(R1 + 4 * h), _mm256_srlv_epi64(m1, ca64));
            _mm256_store_si256(reinterpret_cast<__m256i*>(OV + 4 * h),
                               _mm256_srlv_epi64(_mm256_and_si256(m, b1), ca64));
          }
          // Rows without tiles store nothing, at column 0.
          _mm256_store_si256(reinterpret_cast<__m256i*>(OFF),
                             _mm256_add_epi32(_mm256_mullo_epi32(_mm256_add_epi32(_mm256_set1_epi32(int32_t(rr)), iota_i),
                                                                 _mm256_set1_epi32(int32_t(2 * g.cols))),
                                              _mm256_and_si256(ca, _mm256_cmpgt_epi32(nv, _mm256_setzero_si256()))));
          // The batch's count at once: summed per row, it would wait on each row's store.
          {
            const __m128i s4 = _mm_add_epi32(_mm256_castsi256_si128(nv), _mm256_extracti128_si256(nv, 1));
            const __m128i s2 = _mm_add_epi32(s4, _mm_unpackhi_epi64(s4, s4));
            count += uint32_t(_mm_cvtsi128_si32(_mm_add_epi32(s2, _mm_shuffle_epi32(s2, 1))));
          }
          for (uint32_t k = 0; k < cnt; k++) {
            if ((left >> k) & 1) {
              const uint32_t r = rs + k;
              do_row(r, T[k], B[k], (r == j && first_own) ? first_flag : true);
              continue;
            }
            const size_t nk = size_t(N[k]);
            const uint64_t r0 = R0[k], r1 = R1[k];
            const __m256i at = _mm256_set1_epi64x(FO[k]);
            __m256i key = _mm256_add_epi64(_mm256_set1_epi64x(int64_t(BASE[k])), kcols);
            __m256i lane = klanes;
            Tile* p0 = gcells + OFF[k];
            for (size_t m = 0;;) {
              const __m256i kv = _mm256_or_si256(key, _mm256_and_si256(_mm256_cmpeq_epi64(lane, at), wflag));
              _mm256_maskstore_epi64(reinterpret_cast<long long*>(p0 + m),
                                     _mm256_load_si256(reinterpret_cast<const __m256i*>(kLaneMasks[(r0 >> m) & 15])), kv);
              if (r1)
              _mm256_maskstore_epi64(reinterpret_cast<long long*>(p0 + g.cols + m),
                                     _mm256_load_si256(reinterpret_cast<const __m256i*>(kLaneMasks[(r1 >> m) & 15])), kv);
              m += 4;
              if (m >= nk) break;
              key = _mm256_add_epi64(key, kstep);
              lane = _mm256_add_epi64(lane, kfour);
            }
          }
          if (!_mm256_testz_si256(over_any, over_any)) [[unlikely]] {
            for (uint32_t k = 0; k < cnt; k++)
              for (uint64_t o = OV[k]; o; o &= o - 1) {
                const uint32_t ct = uint32_t(__builtin_ctzll(o));
                t.grid_over.push_back(Tile(BASE[k] + (uint64_t(ct) << 32) + (int64_t(ct) == FO[k] ? 16 : 0)));
              }
          }
          continue;
        }
#endif
        // The list's count and end in registers for the batch: the shared ones live in
        // memory (the lambdas take them by reference), where each row's count would wait
        // on the store of the one before.
        size_t c = count, rm = room;
        Tile* ob = out;
        for (uint32_t k = 0; k < cnt; k++) {
          if ((left >> k) & 1) {
            const uint32_t r = rs + k;
            count = c;
            do_row(r, T[k], B[k], (r == j && first_own) ? first_flag : true);
            c = count;
            rm = room;
            ob = out;
            continue;
          }
          const size_t nk = size_t(N[k]);
          if (c + nk > rm) {
            count = c;
            grow(nk);
            rm = room;
            ob = out;
          }
          const __m256i at = _mm256_set1_epi64x(FO[k]);
          __m256i key = _mm256_add_epi64(_mm256_set1_epi64x(int64_t(BASE[k])), kcols);
          __m256i lane = klanes;
          Tile* o = ob + c;
          for (size_t m = 0;;) {
            const __m256i f = _mm256_and_si256(_mm256_cmpeq_epi64(lane, at), wflag);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + m), _mm256_or_si256(key, f));
            m += 4;
            if (m >= nk) break;
            key = _mm256_add_epi64(key, kstep);
            lane = _mm256_add_epi64(lane, kfour);
          }
          c += nk;
        }
        count = c;
      }
      continue;
    }
#endif
    uint32_t r = j;
    if (y_top >= 0.0f) {
      do_row(j, y_top, std::min(y_bottom, float(j + 1)), float(j) >= y_top);
      r = j + 1;
    }
    for (; r < row_end; r++) do_row(r, float(r), std::min(float(r + 1), y_bottom), true);
  }
#if HWY_TARGET == HWY_AVX2
  if constexpr (kGrid) {
    if (gbad) return false;
    // Row by row, cells in column order and a cell's layers in line order: key order. A row
    // with tiles in the side list merges them in.
    buf.resize(count + 2);
    Tile* o = buf.data();
    std::vector<Tile>& over = t.grid_over;
    auto by_key = [](const Tile& x, const Tile& y) { return x.key < y.key; };
    if (!over.empty()) std::sort(over.begin(), over.end(), by_key);
    size_t k = 0, oi = 0;
    for (uint32_t rr = 0; rr < g.rows; rr++) {
      uint64_t b0 = gbits[rr];
      const uint64_t b1 = gbits[rr + g.rows + 8];
      const Tile* c0 = gcells + size_t(rr) * 2 * g.cols;
      const Tile* c1 = c0 + g.cols;
      const size_t row_begin = k;
      if (b1 == 0) {
        for (; b0; b0 &= b0 - 1) o[k++] = c0[__builtin_ctzll(b0)];
      } else {
        for (; b0; b0 &= b0 - 1) {
          const unsigned c = unsigned(__builtin_ctzll(b0));
          o[k] = c0[c];
          o[k + 1] = c1[c];
          k += 1 + ((b1 >> c) & 1);
        }
      }
      if (oi < over.size() && over[oi].y() == g.y0 + rr) {
        // Few: each moved down into place (a merge without a buffer).
        for (; oi < over.size() && over[oi].y() == g.y0 + rr; oi++) {
          size_t i = k++;
          for (; i > row_begin && o[i - 1].key > over[oi].key; i--) o[i] = o[i - 1];
          o[i] = over[oi];
        }
      }
    }
    buf.resize(count);
    return true;
  }
#endif
  buf.resize(count);
  return true;
}

bool make_tiles(Tiles& t, const std::vector<Line>& lines, uint16_t width, uint16_t height) {
  CulledWindings& cw = t.windings;
  auto clear_windings = [&] {
    if (!cw.culled) return;
    std::fill(cw.partial.begin(), cw.partial.end(), 0.0f);
    std::fill(cw.coarse.begin(), cw.coarse.end(), int8_t(0));
    std::fill(cw.active.begin(), cw.active.end(), 0u);
    cw.culled = false;
  };
  clear_windings();
  t.sorted = false;
  if (width == 0 || height == 0) {
    t.tile_buf.clear();
    return false;
  }
  const uint32_t columns = (uint32_t(width) + 3) / 4;
  const uint32_t rows = (uint32_t(height) + 3) / 4;
  const size_t n = std::min(lines.size(), kMaxPathLines);
#if HWY_TARGET == HWY_AVX2
  TileGrid g;
  if (plan_grid(lines, n, columns, rows, g)) {
    if (make_tiles_in<true>(t, lines, n, columns, rows, g)) {
      // Read back from the grid in key order: sorting them is already done.
      t.sorted = true;
      return cw.culled;
    }
    clear_windings();
  }
#endif
  make_tiles_in<false>(t, lines, n, columns, rows, TileGrid{});
  return cw.culled;
}

// ---------------------------------------------------------------------------------------------
// Sorting the tiles

void insertion_sort(Tile* v, size_t n) {
  for (size_t i = 1; i < n; i++) {
    Tile t = v[i];
    size_t j = i;
    while (j > 0 && v[j - 1].key > t.key) {
      v[j] = v[j - 1];
      j--;
    }
    v[j] = t;
  }
}

// One stable counting pass by key(t) - lo < range. With kStreams = 4 the list is read as four
// interleaved quarters with counters of their own, so that neighbouring tiles of one bucket
// do not wait on each other's counter; a quarter's tiles still land after the earlier
// quarters' in a bucket.
template <int kStreams, class Key>
void counting_pass(const Tile* in, Tile* out, size_t n, uint32_t lo, size_t range,
                   uint32_t* counters, Key key) {
  const size_t q = n / kStreams;
  const Tile* part[kStreams];
  uint32_t* c[kStreams];
  for (int p = 0; p < kStreams; p++) {
    part[p] = in + p * q;
    c[p] = counters + p * range;
  }
  std::fill(counters, counters + kStreams * range, 0u);
  for (size_t i = 0; i < q; i++)
    for (int p = 0; p < kStreams; p++) c[p][key(part[p][i]) - lo]++;
  for (size_t i = kStreams * q; i < n; i++) c[kStreams - 1][key(in[i]) - lo]++;
  uint32_t sum = 0;
  for (size_t b = 0; b < range; b++)
    for (int p = 0; p < kStreams; p++) sum += std::exchange(c[p][b], sum);
  for (size_t i = 0; i < q; i++)
    for (int p = 0; p < kStreams; p++) {
      const Tile t = part[p][i];
      out[c[p][key(t) - lo]++] = t;
    }
  for (size_t i = kStreams * q; i < n; i++) {
    const Tile t = in[i];
    out[c[kStreams - 1][key(t) - lo]++] = t;
  }
}

// The smallest and largest column and row of the list.
void tile_bounds(const Tile* v, size_t n, uint32_t& xmin, uint32_t& xmax, uint32_t& ymin,
                 uint32_t& ymax) {
  size_t i = 0;
  uint32_t pmin = 0xffffffffu, pmax = 0, cmin = 0xffff, cmax = 0;
#if HWY_TARGET == HWY_AVX2
  // The keys' upper halves (row << 16 | column) of eight tiles per vector, in any order: the
  // extremes of the halves give the rows, those of their low 16 bits the columns.
  __m256i vpmin = _mm256_set1_epi32(-1), vpmax = _mm256_setzero_si256();
  __m256i vcmin = _mm256_set1_epi32(0xffff), vcmax = _mm256_setzero_si256();
  const __m256i low16 = _mm256_set1_epi32(0xffff);
  for (; i + 8 <= n; i += 8) {
    const __m256 a = _mm256_loadu_ps(reinterpret_cast<const float*>(v + i));
    const __m256 b = _mm256_loadu_ps(reinterpret_cast<const float*>(v + i + 4));
    const __m256i p = _mm256_castps_si256(_mm256_shuffle_ps(a, b, 0xdd));
    const __m256i c = _mm256_and_si256(p, low16);
    vpmin = _mm256_min_epu32(vpmin, p);
    vpmax = _mm256_max_epu32(vpmax, p);
    vcmin = _mm256_min_epu32(vcmin, c);
    vcmax = _mm256_max_epu32(vcmax, c);
  }
  alignas(32) uint32_t l0[8], l1[8], l2[8], l3[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(l0), vpmin);
  _mm256_store_si256(reinterpret_cast<__m256i*>(l1), vpmax);
  _mm256_store_si256(reinterpret_cast<__m256i*>(l2), vcmin);
  _mm256_store_si256(reinterpret_cast<__m256i*>(l3), vcmax);
  for (int k = 0; k < 8; k++) {
    pmin = std::min(pmin, l0[k]);
    pmax = std::max(pmax, l1[k]);
    cmin = std::min(cmin, l2[k]);
    cmax = std::max(cmax, l3[k]);
  }
#endif
  for (; i < n; i++) {
    const uint32_t p = uint32_t(v[i].key >> 32), c = p & 0xffff;
    pmin = std::min(pmin, p);
    pmax = std::max(pmax, p);
    cmin = std::min(cmin, c);
    cmax = std::max(cmax, c);
  }
  xmin = cmin;
  xmax = cmax;
  ymin = pmin >> 16;
  ymax = pmax >> 16;
}

bool keys_ascending(const Tile* v, size_t n) {
  size_t i = 0;
#if HWY_TARGET == HWY_AVX2
  // Unsigned 64-bit order as signed order of the keys with their top bit flipped.
  const __m256i top = _mm256_set1_epi64x(int64_t(uint64_t(1) << 63));
  __m256i bad = _mm256_setzero_si256();
  auto step = [&](size_t k) FOLARIA_ALWAYS_INLINE {
    const __m256i a = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + k)), top);
    const __m256i b = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + k + 1)), top);
    bad = _mm256_or_si256(bad, _mm256_cmpgt_epi64(a, b));
  };
  // Sixteen keys between tests: a list in line order stops early.
  for (; i + 17 <= n; i += 16) {
    step(i);
    step(i + 4);
    step(i + 8);
    step(i + 12);
    if (!_mm256_testz_si256(bad, bad)) return false;
  }
  for (; i + 5 <= n; i += 4) step(i);
  if (!_mm256_testz_si256(bad, bad)) return false;
#endif
  for (; i + 1 < n; i++)
    if (v[i].key > v[i + 1].key) return false;
  return true;
}

void sort_tiles(Tiles& tiles) {
  // Small paths come from make_tiles in key order already (at AVX2).
  if (tiles.sorted) return;
  tiles.sorted = true;
  auto& v = tiles.tile_buf;
  const size_t n = v.size();
  if (n <= 20) {
    insertion_sort(v.data(), n);
    return;
  }
  if (keys_ascending(v.data(), n)) return;
  // Other tiles come line by line, in line order: two stable counting passes, by column and
  // then by row, leave equal positions in line order, which is the full key order. A list that
  // was not made that way is caught by the check at the end and sorted in full.
  uint32_t xmin, xmax, ymin, ymax;
  tile_bounds(v.data(), n, xmin, xmax, ymin, ymax);
  const size_t xrange = size_t(xmax - xmin) + 1, yrange = size_t(ymax - ymin) + 1;
  auto by_key = [](const Tile& a, const Tile& b) { return a.key < b.key; };
  if (xrange > 4 * n || yrange > 4 * n) {
    std::sort(v.begin(), v.end(), by_key);
    return;
  }
  auto& cnt = tiles.row_starts;
  cnt.resize(4 * std::max(xrange, yrange));
  auto& out = tiles.sort_buf;
  out.resize(n);
  counting_pass<4>(v.data(), out.data(), n, xmin, xrange, cnt.data(),
                   [](const Tile& t) { return uint32_t(t.x()); });
  // In column order a row's tiles seldom follow each other: two streams are enough.
  counting_pass<2>(out.data(), v.data(), n, ymin, yrange, cnt.data(),
                   [](const Tile& t) { return uint32_t(t.y()); });
  if (!keys_ascending(v.data(), n)) std::sort(v.begin(), v.end(), by_key);
}

// ---------------------------------------------------------------------------------------------
// Strips

struct StripWalker {
  const Tiles& tiles;
  std::vector<Strip>& strips;
  std::vector<uint8_t>& alphas;
  FillRule rule;
  std::optional<uint8_t> threshold;
  const std::vector<Line>& lines;

  StripWalker(const Tiles& t, std::vector<Strip>& s, std::vector<uint8_t>& a, FillRule r,
              std::optional<uint8_t> th, const std::vector<Line>& l)
      : tiles(t), strips(s), alphas(a), rule(r), threshold(th), lines(l) {}

  alignas(32) float acc[4][4];
  alignas(16) float W[4];
  // Coverage bytes not yet appended to `alphas`; alpha indices count them.
  static constexpr size_t kStage = 4096;
  alignas(32) uint8_t stage[kStage];
  size_t staged = 0;

  size_t alpha_len() const { return alphas.size() + staged; }
  HWY_INLINE uint8_t* stage_16() {
    if (staged + 16 > kStage) flush_stage();
    uint8_t* p = stage + staged;
    staged += 16;
    return p;
  }
  void flush_stage() {
    alphas.insert(alphas.end(), stage, stage + staged);
    staged = 0;
    strips.insert(strips.end(), strip_stage, strip_stage + strips_staged);
    strips_staged = 0;
  }
  // Strips not yet appended to `strips`.
  static constexpr size_t kStripStage = 512;
  // Left uninitialised (Strip is trivial): only the staged prefix is ever read.
  Strip strip_stage[kStripStage];
  size_t strips_staged = 0;
  HWY_INLINE void emit(Strip s) {
    if (strips_staged == kStripStage) {
      strips.insert(strips.end(), strip_stage, strip_stage + strips_staged);
      strips_staged = 0;
    }
    strip_stage[strips_staged++] = s;
  }
  int32_t w = 0;
  uint32_t tx = 0, ty = 0;
  Strip P;

  const Tile& tile_at(size_t i) const { return tiles.tile_buf[i]; }
  bool filled(int32_t v) const { return rule == FillRule::NonZero ? v != 0 : (v & 1) != 0; }

  HWY_INLINE void push_strip(uint16_t x, uint16_t y, bool gap) {
    emit(Strip::make(x, y, alpha_len(), gap));
  }
  void push_full_tile() { std::memset(stage_16(), 255, 16); }

  void culled_row_fill(uint32_t r) {
    if (filled(tiles.windings.coarse[r])) {
      push_strip(0, uint16_t(r * 4), false);
      push_full_tile();
      push_strip(65535, uint16_t(r * 4), true);
    }
  }
  // Returns the gap flag of the row's first strip.
  bool row_start(uint32_t r, uint32_t x) {
    int32_t c = tiles.windings.coarse[r];
    w = c;
    if (x == 0) {
      for (int k = 0; k < 4; k++) W[k] = float(c) + tiles.windings.partial[r * 4 + k];
      return false;
    }
    for (int k = 0; k < 4; k++) W[k] = float(c);
    if (filled(c)) {
      push_strip(0, uint16_t(r * 4), false);
      push_full_tile();
      return true;
    }
    return false;
  }
  void load_acc() {
    for (int c = 0; c < 4; c++)
      for (int k = 0; k < 4; k++) acc[c][k] = W[k];
  }

#if HWY_TARGET != HWY_SCALAR && HWY_TARGET != HWY_AVX2
  // The set-up of every tile entry's line in its tile (end points, sign, slope, inverse slope,
  // x at the tile top), computed ahead for all entries: the two divisions of one entry then
  // no longer hold up the walk. Stored as eight rows of np floats.
  const float* prm = nullptr;
  size_t np = 0;
  void prepare_lines() {
    namespace hn = hwy::HWY_NAMESPACE;
    const hn::FixedTag<float, 4> d;
    const size_t N = hn::Lanes(d);
    const size_t n = tiles.tile_buf.size();
    np = (n + N - 1) / N * N;
    std::vector<float>& v = tiles.line_params;
    if (v.size() < np * 8) v.resize(np * 8);
    float* out = v.data();
    prm = out;
    alignas(32) float P0X[8] = {0}, P0Y[8] = {0}, P1X[8] = {0}, P1Y[8] = {0}, OX[8] = {0},
                      OY[8] = {0};
    const auto one = hn::Set(d, 1.0f), minus_one = hn::Set(d, -1.0f);
    for (size_t i = 0; i < np; i += N) {
      for (size_t j = 0; j < N; j++) {
        if (i + j >= n) {
          P0X[j] = P0Y[j] = P1X[j] = P1Y[j] = OX[j] = OY[j] = 0.0f;
          continue;
        }
        const Tile& t = tiles.tile_buf[i + j];
        FOLARIA_RASTER_CHECK(t.line_idx() < lines.size(), "tile of a line that does not exist");
        const Line& ln = lines[t.line_idx()];
        P0X[j] = ln.p0.x;
        P0Y[j] = ln.p0.y;
        P1X[j] = ln.p1.x;
        P1Y[j] = ln.p1.y;
        OX[j] = 4.0f * float(t.x());
        OY[j] = 4.0f * float(t.y());
      }
      const auto oy = hn::Load(d, OY), ox = hn::Load(d, OX);
      const auto p0y = hn::Sub(hn::Load(d, P0Y), oy), p1y = hn::Sub(hn::Load(d, P1Y), oy);
      const auto p0x = hn::Sub(hn::Load(d, P0X), ox), p1x = hn::Sub(hn::Load(d, P1X), ox);
      const auto down = hn::Lt(p0y, p1y);
      const auto xt = hn::IfThenElse(down, p0x, p1x), yt = hn::IfThenElse(down, p0y, p1y);
      const auto xb = hn::IfThenElse(down, p1x, p0x), yb = hn::IfThenElse(down, p1y, p0y);
      const auto s = hn::IfThenElse(hn::Gt(p0y, p1y), one, minus_one);
      const auto slope = hn::Div(hn::Sub(yb, yt), hn::Sub(xb, xt));
      const auto inv = hn::Div(one, slope);
      const auto x0 = hn::MulAdd(hn::Neg(inv), yt, xt);
      hn::StoreU(xt, d, out + i);
      hn::StoreU(yt, d, out + np + i);
      hn::StoreU(xb, d, out + 2 * np + i);
      hn::StoreU(yb, d, out + 3 * np + i);
      hn::StoreU(s, d, out + 4 * np + i);
      hn::StoreU(slope, d, out + 5 * np + i);
      hn::StoreU(inv, d, out + 6 * np + i);
      hn::StoreU(x0, d, out + 7 * np + i);
    }
  }
#endif

#if HWY_TARGET != HWY_AVX2
  void add_line(const Tile& tile, size_t entry) {
#if HWY_TARGET != HWY_SCALAR
    const float* q = prm + entry;
    const float xt = q[0], yt = q[np], xb = q[2 * np], yb = q[3 * np], s = q[4 * np];
    const float slope = q[5 * np], inv = q[6 * np], x0 = q[7 * np];
    if (yt != yb) {
#else
    (void)entry;
    FOLARIA_RASTER_CHECK(tile.line_idx() < lines.size(), "tile of a line that does not exist");
    const Line& ln = lines[tile.line_idx()];
    float oy = 4.0f * float(ty), ox = 4.0f * float(tx);
    float p0y = ln.p0.y - oy, p1y = ln.p1.y - oy;
    float s = p0y > p1y ? 1.0f : -1.0f;
    if (p0y != p1y) {
      float p0x = ln.p0.x - ox, p1x = ln.p1.x - ox;
      float xt, yt, xb, yb;
      if (p0y < p1y) {
        xt = p0x, yt = p0y, xb = p1x, yb = p1y;
      } else {
        xt = p1x, yt = p1y, xb = p0x, yb = p0y;
      }
      float slope = (yb - yt) / (xb - xt);
      float inv = 1.0f / slope;
      float x0 = madd(-inv, yt, xt);
#endif
#if HWY_TARGET != HWY_SCALAR
      namespace hn = hwy::HWY_NAMESPACE;
      const hn::FixedTag<float, 4> d;
      const auto kv = hn::Iota(d, 0.0f);
      const auto vymin = hn::Max(hn::Set(d, yt), kv);
      const auto vymax = hn::Min(hn::Set(d, yb), hn::Add(kv, hn::Set(d, 1.0f)));
      const auto vinv = hn::Set(d, inv), vx0 = hn::Set(d, x0), vs = hn::Set(d, s);
      hn::Vec<decltype(d)> y[5], X[5];
      for (int e = 0; e < 5; e++) {
        float Y = madd(float(e) - xt, slope, yt);
        auto yc = std::isnan(Y) ? vymin : hn::Max(hn::Set(d, Y), vymin);
        y[e] = hn::Min(yc, vymax);
        X[e] = hn::MulAdd(vinv, y[e], vx0);
      }
      auto cover = hn::Zero(d);
      const auto half = hn::Set(d, 0.5f);
      for (int c = 0; c < 4; c++) {
        auto h = hn::Abs(hn::Sub(y[c + 1], y[c]));
        auto area = hn::Add(
            hn::Mul(hn::Mul(hn::Sub(hn::Set(d, float(c + 1)), hn::Mul(hn::Add(X[c], X[c + 1]), half)), h),
                    vs),
            cover);
        hn::StoreU(hn::Add(hn::LoadU(d, acc[c]), area), d, acc[c]);
        cover = hn::Add(hn::Mul(h, vs), cover);
      }
      hn::StoreU(hn::Add(hn::LoadU(d, W), cover), d, W);
#else
      for (int k = 0; k < 4; k++) {
        float ymin = std::max(yt, float(k)), ymax = std::min(yb, float(k + 1));
        float y[5], X[5];
        for (int e = 0; e < 5; e++) {
          float Y = madd(float(e) - xt, slope, yt);
          float yc = std::isnan(Y) ? ymin : std::max(Y, ymin);
          y[e] = std::min(yc, ymax);
          X[e] = madd(inv, y[e], x0);
        }
        float cover = 0.0f;
        for (int c = 0; c < 4; c++) {
          float h = std::abs(y[c + 1] - y[c]);
          float area = ((float(c + 1) - (X[c] + X[c + 1]) * 0.5f) * h) * s + cover;
          acc[c][k] = acc[c][k] + area;
          cover = h * s + cover;
        }
        W[k] = W[k] + cover;
      }
#endif
    }
    if (tile.winding()) w += s > 0.0f ? 1 : -1;
  }

  void finish_tile() {
    uint8_t* out = stage_16();
#if HWY_TARGET != HWY_SCALAR
    if (!threshold) {
      namespace hn = hwy::HWY_NAMESPACE;
      const hn::FixedTag<float, 4> d;
      const hn::RebindToSigned<decltype(d)> di;
      const hn::Rebind<uint8_t, decltype(di)> d8;
      const size_t N = hn::Lanes(d);
      const auto half = hn::Set(d, 0.5f), two = hn::Set(d, 2.0f), k255 = hn::Set(d, 255.0f);
      for (size_t i = 0; i < 16; i += N) {
        auto a = hn::Load(d, acc[i / 4]);
        if (rule == FillRule::EvenOdd)
          a = hn::Sub(a, hn::Mul(two, hn::Floor(hn::Add(hn::Mul(a, half), half))));
        auto v = hn::Min(hn::MulAdd(hn::Abs(a), k255, half), k255);
        v = hn::IfThenElse(hn::IsNaN(v), k255, v);
        hn::StoreU(hn::DemoteTo(d8, hn::ConvertTo(di, v)), d8, out + i);
      }
      return;
    }
#endif
    for (int c = 0; c < 4; c++) {
      for (int k = 0; k < 4; k++) {
        float a = acc[c][k];
        if (rule == FillRule::EvenOdd) a = a - 2.0f * std::floor(a * 0.5f + 0.5f);
        float v = std::min(madd(std::abs(a), 255.0f, 0.5f), 255.0f);
        uint8_t b = std::isnan(v) ? 255 : uint8_t(v);
        if (threshold) b = b >= *threshold ? 255 : 0;
        out[c * 4 + k] = b;
      }
    }
  }

#else
  // Every entry's contribution to its tile, computed ahead of the walk in two passes over a
  // chunk of entries, so that the chunk's scratch stays in the first-level cache while the
  // walk reads it. The first pass takes eight entries per vector: the line in its tile (top
  // end, bottom y, sign, inverse slope, x at the top), the y at which it meets each of the
  // five column edges and the entry's winding step. The second takes two entries per vector,
  // their pixel rows interleaved (lane 2k + j is row k of entry j), and gives per entry one
  // record of the areas of columns 0 and 1, those of columns 2 and 3 and the cover of the
  // four rows. The steps of each lane and their order are those of add_line. A horizontal
  // line is not skipped but gets X = 0: its height is 0 in every column, so its areas and
  // cover are zeros, and a sum changes at most in the sign of a zero, which no coverage byte
  // sees.
  // Lane order of a record's areas: [c0k0 c0k1 c1k0 c1k1 | c0k2 c0k3 c1k2 c1k3] for columns
  // c0, c1; its cover has the same rows: [k0 k1 k0 k1 | k2 k3 k2 k3].
  alignas(32) static constexpr int32_t kSpreadW[8] = {0, 1, 0, 1, 2, 3, 2, 3};
  static constexpr size_t kChunk = 128;
  static constexpr size_t kRecord = 24;  // floats per entry
  // Per chunk entry: the tile's column and row as in the key's upper half (low word) and the
  // winding step (high word).
  const uint64_t* walk_keys = nullptr;
  const float* records = nullptr;
  float* scratch = nullptr;

  void init_scratch() {
    // Ten rows of kChunk floats for the first pass, the walk keys, then the records.
    constexpr size_t kFloats = (10 + 2 + kRecord) * kChunk + 8;
    std::vector<float>& v = tiles.line_params;
    if (v.size() < kFloats) v.resize(kFloats);
    scratch = v.data() + ((32 - reinterpret_cast<uintptr_t>(v.data()) % 32) % 32) / 4;
    walk_keys = reinterpret_cast<const uint64_t*>(scratch + 10 * kChunk);
    records = scratch + 12 * kChunk;
  }

  // Entries first .. first + cnt - 1 (cnt at most kChunk) into the chunk's scratch.
  void prepare_chunk(size_t first, size_t cnt) {
    const size_t n = tiles.tile_buf.size();
    // Vector stores may alias any member: the scratch pointer is held in a local.
    float* const sc = scratch;
    auto row = [sc](size_t r) FOLARIA_ALWAYS_INLINE { return sc + r * kChunk; };
    uint64_t* const okeys = reinterpret_cast<uint64_t*>(sc + 10 * kChunk);
    float* const orec = sc + 12 * kChunk;
    static_assert(sizeof(Line) == 4 * sizeof(float));
    const float* lbase = &lines.data()->p0.x;
    const __m256i nlines = _mm256_set1_epi32(int32_t(std::min<size_t>(lines.size(), 1u << 30)));
    const __m256i perm = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const __m256i low16 = _mm256_set1_epi32(0xffff), wbit = _mm256_set1_epi32(16);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 negz = _mm256_set1_ps(-0.0f), half = _mm256_set1_ps(0.5f);
    const Tile* tb = tiles.tile_buf.data() + first;
    for (size_t i0 = 0; i0 < cnt; i0 += 8) {
      // Entries past the end repeat a real one; their results land in the padding.
      alignas(32) uint64_t kb[8];
      const uint64_t* kp = &tb[i0].key;
      if (first + i0 + 8 > n) {
        for (size_t j = 0; j < 8; j++) kb[j] = tb[std::min(i0 + j, n - 1 - first)].key;
        kp = kb;
      }
      const auto* keys = reinterpret_cast<const __m256i*>(kp);
      const __m256i ka = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(keys), perm);
      const __m256i kc = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(keys + 1), perm);
      const __m256i lo = _mm256_permute2x128_si256(ka, kc, 0x20);
      const __m256i hi = _mm256_permute2x128_si256(ka, kc, 0x31);
      const __m256i li = _mm256_srli_epi32(lo, 5);
      FOLARIA_RASTER_CHECK(
          _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(nlines, li))) == 0xff,
          "tile of a line that does not exist");
      const __m256 ox = _mm256_cvtepi32_ps(_mm256_slli_epi32(_mm256_and_si256(hi, low16), 2));
      const __m256 oy = _mm256_cvtepi32_ps(_mm256_slli_epi32(_mm256_srli_epi32(hi, 16), 2));
      // Each entry's line as one 16-byte load, entries j and j + 4 in one register, then a
      // 4 by 4 transpose in each half.
      auto line = [&](int j) FOLARIA_ALWAYS_INLINE {
        return lbase + 4 * size_t(uint32_t(kp[j]) >> 5);
      };
      auto two = [&](int j) FOLARIA_ALWAYS_INLINE {
        return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(line(j))),
                                    _mm_loadu_ps(line(j + 4)), 1);
      };
      const __m256 r0 = two(0), r1 = two(1), r2 = two(2), r3 = two(3);
      const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
      const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
      const __m256 p0x = _mm256_sub_ps(_mm256_shuffle_ps(t0, t2, 0x44), ox);
      const __m256 p0y = _mm256_sub_ps(_mm256_shuffle_ps(t0, t2, 0xee), oy);
      const __m256 p1x = _mm256_sub_ps(_mm256_shuffle_ps(t1, t3, 0x44), ox);
      const __m256 p1y = _mm256_sub_ps(_mm256_shuffle_ps(t1, t3, 0xee), oy);
      const __m256 down = _mm256_cmp_ps(p0y, p1y, _CMP_LT_OQ);
      // minps and maxps pick by the same ordered comparison (and their second operand when
      // it fails) as the blends of x would.
      // The x pair is swapped by one masked xor (fewer steps than two blends); the sign is
      // 1 with the sign bit set unless p0y > p1y.
      const __m256 swap = _mm256_andnot_ps(down, _mm256_xor_ps(p0x, p1x));
      const __m256 xt = _mm256_xor_ps(p0x, swap), yt = _mm256_min_ps(p0y, p1y);
      const __m256 xb = _mm256_xor_ps(p1x, swap), yb = _mm256_max_ps(p1y, p0y);
      const __m256 s = _mm256_or_ps(_mm256_andnot_ps(_mm256_cmp_ps(p0y, p1y, _CMP_GT_OQ), negz), one);
      const __m256 slope = _mm256_div_ps(_mm256_sub_ps(yb, yt), _mm256_sub_ps(xb, xt));
      // Unordered counts as different: a NaN line is not skipped.
      const __m256 keep = _mm256_cmp_ps(yt, yb, _CMP_NEQ_UQ);
      const __m256 inv = _mm256_and_ps(_mm256_div_ps(one, slope), keep);
      const __m256 x0 = _mm256_and_ps(_mm256_fmadd_ps(_mm256_xor_ps(inv, negz), yt, xt), keep);
      const __m256i flag = _mm256_cmpeq_epi32(_mm256_and_si256(lo, wbit), wbit);
      for (int e = 0; e < 5; e++)
        _mm256_store_ps(row(e) + i0, _mm256_fmadd_ps(_mm256_sub_ps(_mm256_set1_ps(float(e)), xt), slope, yt));
      _mm256_store_ps(row(5) + i0, yt);
      _mm256_store_ps(row(6) + i0, yb);
      _mm256_store_ps(row(7) + i0, _mm256_and_ps(_mm256_xor_ps(slope, s), negz));
      _mm256_store_ps(row(8) + i0, inv);
      _mm256_store_ps(row(9) + i0, x0);
      const __m256i step = _mm256_and_si256(_mm256_cvttps_epi32(s), flag);
      const __m256i k01 = _mm256_unpacklo_epi32(hi, step), k23 = _mm256_unpackhi_epi32(hi, step);
      _mm256_store_si256(reinterpret_cast<__m256i*>(okeys + i0), _mm256_permute2x128_si256(k01, k23, 0x20));
      _mm256_store_si256(reinterpret_cast<__m256i*>(okeys + i0 + 4), _mm256_permute2x128_si256(k01, k23, 0x31));
    }
    const __m256 kv = _mm256_setr_ps(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256 kv1 = _mm256_add_ps(kv, one);
    const __m256 mhalf = _mm256_set1_ps(-0.5f);
    for (size_t j = 0; j < cnt; j += 2) {
      // Entry j's value in the even lanes, entry j + 1's in the odd ones.
      auto pair = [&](size_t r) FOLARIA_ALWAYS_INLINE {
        return _mm256_castpd_ps(_mm256_broadcast_sd(reinterpret_cast<const double*>(row(r) + j)));
      };
      const __m256 sgn = pair(7), inv = pair(8), x0 = pair(9);
      const __m256 ymin = _mm256_max_ps(pair(5), kv), ymax = _mm256_min_ps(pair(6), kv1);
      __m256 y[5], X[5];
      for (int e = 0; e < 5; e++) {
        // maxps gives its second operand when the first is NaN: a NaN Y takes ymin.
        y[e] = _mm256_min_ps(_mm256_max_ps(pair(size_t(e)), ymin), ymax);
        X[e] = _mm256_fmadd_ps(inv, y[e], x0);
      }
      // The edge ys run the way the slope does, so a column's height |d| is d with the
      // slope's sign taken off, and times s exact: |d| · s is d with the sign bit of
      // slope · s flipped, and the product by it is the one by |d| times s (a zero or a NaN
      // keeps a sign of its own, which no byte sees). c + 1 − (X0 + X1) · 0.5 is one fused
      // step: the halving is exact, or leaves less than c + 1 can hold. The first column
      // adds no cover.
      __m256 cover = _mm256_setzero_ps(), area[4];
      for (int c = 0; c < 4; c++) {
        const __m256 hs = _mm256_xor_ps(_mm256_sub_ps(y[c + 1], y[c]), sgn);
        const __m256 t = _mm256_fmadd_ps(_mm256_add_ps(X[c], X[c + 1]), mhalf,
                                         _mm256_set1_ps(float(c + 1)));
        const __m256 b = _mm256_mul_ps(t, hs);
        area[c] = c == 0 ? b : _mm256_add_ps(b, cover);
        cover = c == 0 ? hs : _mm256_add_ps(hs, cover);
      }
      float* const r0 = orec + kRecord * j;
      float* const r1 = r0 + kRecord;
      _mm256_store_ps(r0, _mm256_shuffle_ps(area[0], area[1], 0x88));
      _mm256_store_ps(r1, _mm256_shuffle_ps(area[0], area[1], 0xdd));
      _mm256_store_ps(r0 + 8, _mm256_shuffle_ps(area[2], area[3], 0x88));
      _mm256_store_ps(r1 + 8, _mm256_shuffle_ps(area[2], area[3], 0xdd));
      // The cover's rows k0 k1 | k2 k3 of one entry, each twice, by an in-lane shuffle.
      _mm256_store_ps(r0 + 16, _mm256_shuffle_ps(cover, cover, 0x88));
      _mm256_store_ps(r1 + 16, _mm256_shuffle_ps(cover, cover, 0xdd));
    }
  }

  // Both column pairs of a finished tile at once (lanes as in a record): one pack of the
  // 16 integers into column order, then one 16-byte store.
  template <bool kEvenOdd, bool kThreshold>
  static HWY_INLINE void store_alphas_avx2(__m256 a0, __m256 a1, __m128i th, uint8_t* out) {
    const __m256 half = _mm256_set1_ps(0.5f), k255 = _mm256_set1_ps(255.0f);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    if (kEvenOdd) {
      const __m256 two = _mm256_set1_ps(2.0f);
      a0 = _mm256_sub_ps(a0, _mm256_mul_ps(two, _mm256_floor_ps(_mm256_add_ps(
                                                    _mm256_mul_ps(a0, half), half))));
      a1 = _mm256_sub_ps(a1, _mm256_mul_ps(two, _mm256_floor_ps(_mm256_add_ps(
                                                    _mm256_mul_ps(a1, half), half))));
    }
    const __m256 v0 = _mm256_fmadd_ps(_mm256_andnot_ps(sign, a0), k255, half);
    const __m256 v1 = _mm256_fmadd_ps(_mm256_andnot_ps(sign, a1), k255, half);
    // packs gives, in 32-bit units of two rows each, c0k01 c1k01 c2k01 c3k01 | c0k23 c1k23
    // c2k23 c3k23; the permutation puts each column's two units together. The cap at 255
    // comes after the signed pack, once for all 16 values: a value of 2^15 or more packs
    // to 32767, and a NaN or one of 2^31 or more converts to -2^31 and packs to -32768,
    // which as unsigned is above 255 too, as min(x, 255) would have it.
    const __m256i p16 = _mm256_permutevar8x32_epi32(
        _mm256_min_epu16(_mm256_packs_epi32(_mm256_cvttps_epi32(v0), _mm256_cvttps_epi32(v1)),
                         _mm256_set1_epi16(255)),
        _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    __m128i b = _mm_packus_epi16(_mm256_castsi256_si128(p16), _mm256_extracti128_si256(p16, 1));
    // At least the threshold: the byte is its own maximum with it.
    if (kThreshold) b = _mm_cmpeq_epi8(_mm_max_epu8(b, th), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), b);
  }

  // The walk over the prepared contributions: acc0 holds the current tile's columns 0 and 1,
  // acc1 columns 2 and 3, Wv the carried winding of the four pixel rows in the lane order of
  // a record's cover.
  template <bool kCulled, bool kEvenOdd, bool kThreshold>
  void walk() {
    const size_t n = tiles.tile_buf.size();
    const uint32_t rows = tiles.rows;
    const __m128i th = _mm_set1_epi8(char(threshold.value_or(0)));
    if (kCulled) {
      const uint32_t first_row = n ? tiles.tile_buf[0].y() : rows;
      for (uint32_t r = 0; r < first_row && r < rows; r++)
        if (tiles.windings.is_active(r)) culled_row_fill(r);
    }
    if (n == 0) return;
    init_scratch();
    flush_stage();
    // The walk's state lives in locals, so that it stays in registers; the culled-row helpers
    // work on the members, which are brought up to date around their calls.
    size_t abase = alphas.size(), na = 0, ns = 0;
    // Room in both stages is made for a whole chunk at once: each entry ends at most one
    // tile and puts at most two strips, and the end of the walk one tile and two strips.
    static_assert(kStage >= 16 * (kChunk + 1) && kStripStage >= 2 * (kChunk + 1));
    auto make_room = [&](size_t entries) FOLARIA_ALWAYS_INLINE {
      if (na + 16 * (entries + 1) > kStage) {
        alphas.insert(alphas.end(), stage, stage + na);
        abase = alphas.size();
        na = 0;
      }
      if (ns + 2 * (entries + 1) > kStripStage) {
        strips.insert(strips.end(), strip_stage, strip_stage + ns);
        ns = 0;
      }
    };
    auto tile_out = [&]() FOLARIA_ALWAYS_INLINE {
      uint8_t* p = stage + na;
      na += 16;
      return p;
    };
    auto put = [&](uint64_t v) FOLARIA_ALWAYS_INLINE { std::memcpy(strip_stage + ns++, &v, 8); };
    auto alpha_now = [&]() FOLARIA_ALWAYS_INLINE {
      const size_t a = abase + na;
      FOLARIA_RASTER_CHECK(a < (size_t(1) << 31), "alpha index beyond 31 bits");
      return uint64_t(a) << 32;
    };
    auto strip64 = [](uint32_t xy, uint64_t alpha, bool gap) FOLARIA_ALWAYS_INLINE {
      return uint64_t(xy) | alpha | uint64_t(gap) << 63;
    };
    auto filled = [](int32_t v) FOLARIA_ALWAYS_INLINE {
      return kEvenOdd ? (v & 1) != 0 : v != 0;
    };
    // Around a culled-row helper: hand it the staged counts and take back what it added.
    auto to_members = [&]() FOLARIA_ALWAYS_INLINE {
      staged = na;
      strips_staged = ns;
    };
    auto from_members = [&]() FOLARIA_ALWAYS_INLINE {
      abase = alphas.size();
      na = staged;
      ns = strips_staged;
    };
    const __m256i spread_idx = _mm256_load_si256(reinterpret_cast<const __m256i*>(kSpreadW));
    auto loaded_w = [&]() FOLARIA_ALWAYS_INLINE {
      return _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm_loadu_ps(W)), spread_idx);
    };
    // The column and row of the current tile as they sit in the key's upper half; x × 4 and
    // y × 4 of a strip are the same bits shifted left by 2 (x is below 2^14). The first entry
    // finds its tile current.
    uint32_t cur = uint32_t(tiles.tile_buf[0].key >> 32);
    bool gap = false;
    __m256 Wv = _mm256_setzero_ps();
    int32_t wl = 0;
    if (kCulled) {
      to_members();
      gap = row_start(cur >> 16, cur & 0xffff);
      from_members();
      Wv = loaded_w();
      wl = w;
    }
    uint64_t P = strip64(cur << 2, alpha_now(), gap);
    __m256 acc0 = Wv, acc1 = Wv;
    for (size_t first = 0; first < n; first += kChunk) {
      const size_t cnt = std::min(kChunk, n - first);
      prepare_chunk(first, cnt);
      const uint64_t* const wk = walk_keys;
      const float* const rec = records;
      make_room(cnt);
      for (size_t q = 0; q < cnt; q++) {
        const uint64_t k = wk[q];
        const uint32_t pos = uint32_t(k);
        const float* const r = rec + kRecord * q;
        if (pos != cur) {
          store_alphas_avx2<kEvenOdd, kThreshold>(acc0, acc1, th, tile_out());
          if ((pos >> 16) == (cur >> 16)) {
            acc0 = acc1 = Wv;
            if (pos != cur + 1) {
              // A gap: the next strip starts where the winding says.
              put(P);
              P = strip64(pos << 2, alpha_now(), filled(wl) && (pos & 0xffff) != 0);
              Wv = _mm256_set1_ps(float(wl));
            }
          } else {
            put(P);
            if (wl != 0) put(strip64((cur & 0xffff0000u) << 2 | 0xffff, alpha_now(), filled(wl)));
            bool g = false;
            if (kCulled) {
              to_members();
              for (uint32_t y = (cur >> 16) + 1; y < (pos >> 16); y++)
                if (tiles.windings.is_active(y)) culled_row_fill(y);
              g = row_start(pos >> 16, pos & 0xffff);
              from_members();
              make_room(cnt - q);
              Wv = loaded_w();
              wl = w;
            } else {
              Wv = _mm256_setzero_ps();
              wl = 0;
            }
            acc0 = acc1 = Wv;
            P = strip64(pos << 2, alpha_now(), g);
          }
          cur = pos;
        }
        acc0 = _mm256_add_ps(acc0, _mm256_load_ps(r));
        acc1 = _mm256_add_ps(acc1, _mm256_load_ps(r + 8));
        Wv = _mm256_add_ps(Wv, _mm256_load_ps(r + 16));
        wl += int32_t(k >> 32);
      }
    }
    store_alphas_avx2<kEvenOdd, kThreshold>(acc0, acc1, th, tile_out());
    put(P);
    put(strip64((cur & 0xffff0000u) << 2 | 0xffff, alpha_now(), filled(wl)));
    to_members();
    if (kCulled) {
      for (uint32_t y = (cur >> 16) + 1; y < rows; y++)
        if (tiles.windings.is_active(y)) culled_row_fill(y);
    }
  }

  template <bool kCulled>
  void walk_rule() {
    const bool eo = rule == FillRule::EvenOdd;
    if (threshold) {
      eo ? walk<kCulled, true, true>() : walk<kCulled, false, true>();
    } else {
      eo ? walk<kCulled, true, false>() : walk<kCulled, false, false>();
    }
  }
  void run_v() {
    if (tiles.tile_buf.empty() && !tiles.windings.culled) return;
    FOLARIA_RASTER_CHECK(tiles.sorted, "tiles read before sorting");
    tiles.windings.culled ? walk_rule<true>() : walk_rule<false>();
  }
#endif
#if HWY_TARGET != HWY_AVX2

  void run() {
    const bool culled = tiles.windings.culled;
    const size_t n = tiles.tile_buf.size();
    if (!culled && n == 0) return;
    FOLARIA_RASTER_CHECK(tiles.sorted, "tiles read before sorting");
    const uint32_t rows = tiles.rows;
    uint32_t first_row = n ? tile_at(0).y() : rows;
    if (culled) {
      for (uint32_t r = 0; r < first_row && r < rows; r++)
        if (tiles.windings.is_active(r)) culled_row_fill(r);
    }
    if (n == 0) return;
#if HWY_TARGET != HWY_SCALAR
    prepare_lines();
#endif
    const Tile& t0 = tile_at(0);
    tx = t0.x();
    ty = t0.y();
    bool gap = false;
    if (culled) {
      gap = row_start(ty, tx);
    } else {
      for (float& v : W) v = 0;
      w = 0;
    }
    P = Strip::make(uint16_t(tx * 4), uint16_t(ty * 4), alpha_len(), gap);
    load_acc();
    for (size_t i = 0; i <= n; i++) {
      if (i < n) {
        const Tile& t = tile_at(i);
        if (t.x() == tx && t.y() == ty) {
          add_line(t, i);
          continue;
        }
      }
      finish_tile();
      if (i < n) {
        const Tile& t = tile_at(i);
        if (t.y() == ty && t.x() == tx + 1) {
          load_acc();
          tx = t.x();
          add_line(t, i);
          continue;
        }
        if (t.y() == ty) {
          emit(P);
          P = Strip::make(uint16_t(t.x() * 4), uint16_t(t.y() * 4), alpha_len(),
                          filled(w) && t.x() != 0);
          load_acc();
          for (float& v : W) v = float(w);
          tx = t.x();
          add_line(t, i);
          continue;
        }
      }
      emit(P);
      if (w != 0 || i == n) push_strip(65535, uint16_t(ty * 4), filled(w));
      if (i == n) break;
      const Tile& t = tile_at(i);
      bool g = false;
      if (culled) {
        for (uint32_t r = ty + 1; r < t.y(); r++)
          if (tiles.windings.is_active(r)) culled_row_fill(r);
        g = row_start(t.y(), t.x());
      } else {
        for (float& v : W) v = 0;
        w = 0;
      }
      tx = t.x();
      ty = t.y();
      P = Strip::make(uint16_t(tx * 4), uint16_t(ty * 4), alpha_len(), g);
      load_acc();
      add_line(t, i);
    }
    if (culled) {
      for (uint32_t r = ty + 1; r < rows; r++)
        if (tiles.windings.is_active(r)) culled_row_fill(r);
    }
  }
#endif
};

void tiles_to_strips(const Tiles& tiles, std::vector<Strip>& strips, std::vector<uint8_t>& alphas,
                     FillRule rule, std::optional<uint8_t> threshold,
                     const std::vector<Line>& lines) {
  StripWalker wk(tiles, strips, alphas, rule, threshold, lines);
#if HWY_TARGET == HWY_AVX2
  wk.run_v();
#else
  wk.run();
#endif
  wk.flush_stage();
}

// ---------------------------------------------------------------------------------------------
// Rectangle strips

void rect_to_strips(double x0, double y0, double x1, double y1, std::vector<Strip>& strips,
                    std::vector<uint8_t>& alphas) {
  if ((x1 - x0) * (y1 - y0) == 0.0) return;
  uint32_t xs = u16sat(std::floor(x0)) & ~3u;
  uint32_t xr = u16sat(x1) & ~3u;
  uint32_t xe = std::min<uint32_t>(xr + 4, 65535);
  if (xe <= xs) return;
  uint32_t ys = u16sat(std::floor(y0)) & ~3u;
  uint32_t ye = std::min<uint32_t>(uint32_t(u16sat(std::ceil(y1))) + 3, 65535) & ~3u;
  if (ye <= ys) return;
  const float fx0 = float(x0), fx1 = float(x1), fy0 = float(y0), fy1 = float(y1);
  auto hc = [&](uint32_t x) {
    return std::min(fx1, float(x + 1)) - std::max(fx0, float(x));
  };
  auto hbyte = [&](uint32_t x) -> uint8_t {
    float h = hc(x);
    if (h > 1.0f) return 255;
    if (h < 0.0f) return 0;
    return uint8_t(std::min(h * 255.0f + 0.5f, 255.0f));
  };
  uint8_t left[16], rightb[16];
  for (uint32_t c = 0; c < 4; c++) {
    uint8_t bl = hbyte(xs + c), br = hbyte(xr + c);
    for (int k = 0; k < 4; k++) {
      left[c * 4 + k] = bl;
      rightb[c * 4 + k] = br;
    }
  }
  uint32_t row0 = u16sat(std::floor(y0)) / 4;
  uint32_t row1 = std::min<uint32_t>(uint32_t(u16sat(std::ceil(y1))) + 3, 65535) / 4;
  // At most two strips per row and the row end, written in place; likewise the coverage: two
  // blocks per full row, and at most two rows (those holding y0 and y1) are partial.
  const size_t first = strips.size();
  const size_t nrows = row1 > row0 ? row1 - row0 : 0;
  strips.resize(first + 2 * nrows + 1);
  Strip* sp = strips.data() + first;
  const size_t ntiles = (xe - xs) / 4;
  auto is_partial = [&](uint32_t row) {
    float t = float(4 * row);
    return (t < fy0 && fy0 < t + 4) || (t < fy1 && fy1 < t + 4);
  };
  size_t npartial = 0;
  if (nrows > 0) npartial = size_t(is_partial(row0)) + size_t(nrows > 1 && is_partial(row1 - 1));
  const size_t abase = alphas.size();
  alphas.resize(abase + nrows * 32 + npartial * ntiles * 16);
  uint8_t* const a0 = alphas.data();
  uint8_t* ap = a0 + abase;
  for (uint32_t row = row0; row < row1; row++) {
    float t = float(4 * row);
    if (is_partial(row)) {
      FOLARIA_RASTER_CHECK(row == row0 || row + 1 == row1, "partial row inside a rectangle");
      float vc[4];
      for (int k = 0; k < 4; k++)
        vc[k] = std::min(1.0f, std::max(0.0f, std::min(fy1, t + float(k + 1)) -
                                                  std::max(fy0, t + float(k))));
      *sp++ = (Strip::make(uint16_t(xs), uint16_t(4 * row), size_t(ap - a0), false));
      auto column = [&](float h, uint8_t* out) {
        for (int k = 0; k < 4; k++) {
          float v = std::min(std::max((h * vc[k]) * 255.0f + 0.5f, 0.0f), 255.0f);
          out[k] = uint8_t(v);
        }
      };
      auto tile_bytes = [&](uint32_t tile, uint8_t* out) {
        for (uint32_t c = 0; c < 4; c++)
          column(std::min(1.0f, std::max(0.0f, hc(tile + c))), out + c * 4);
      };
      // Only the first and the last tile hold columns the rectangle covers in part; every
      // column between is covered wholly (h is exactly 1) and gets the same four bytes.
      uint8_t inner[16];
      column(1.0f, inner);
      for (int c = 1; c < 4; c++) std::memcpy(inner + c * 4, inner, 4);
      uint8_t* out = ap;
      tile_bytes(xs, out);
      for (size_t i = 1; i + 1 < ntiles; i++) std::memcpy(out + i * 16, inner, 16);
      if (ntiles > 1) tile_bytes(xs + uint32_t(ntiles - 1) * 4, out + (ntiles - 1) * 16);
      ap += ntiles * 16;
    } else {
      *sp++ = (Strip::make(uint16_t(xs), uint16_t(4 * row), size_t(ap - a0), false));
      std::memcpy(ap, left, 16);
      ap += 16;
      if (xr > xs) {
        *sp++ = (Strip::make(uint16_t(xr), uint16_t(4 * row), size_t(ap - a0), true));
        std::memcpy(ap, rightb, 16);
        ap += 16;
      }
    }
  }
  *sp++ = (Strip::make(65535, uint16_t(ye - 4), size_t(ap - a0), false));
  alphas.resize(size_t(ap - a0));
  strips.resize(size_t(sp - strips.data()));
}

// ---------------------------------------------------------------------------------------------
// Clip intersection

struct RegionCursor {
  const StripView& v;
  size_t idx = 0;
  // Current region of the row.
  bool valid = false;
  bool is_fill = false;
  uint32_t start = 0, end = 0;
  const uint8_t* cov = nullptr;  // coverage of the region start (strip regions)
  uint32_t row = 0;
  // Region state machine: at strip idx, phase 0 = strip region, phase 1 = gap after it.
  int phase = 0;

  uint32_t row_of(size_t i) const { return v.strips[i].y / 4; }
  uint32_t width_of(size_t i) const {
    if (i + 1 >= v.n_strips) return 0;
    int64_t w = (int64_t(v.strips[i + 1].alpha_idx()) - int64_t(v.strips[i].alpha_idx())) / 4;
    return w > 0 ? uint32_t(w) : 0;
  }
  void advance_to_row(uint32_t r) {
    while (idx < v.n_strips && row_of(idx) < r) idx++;
  }
  bool begin_row(uint32_t r) {
    row = r;
    valid = idx < v.n_strips && row_of(idx) == r && v.strips[idx].x != 65535;
    if (valid) load_strip();
    return valid;
  }
  void load_strip() {
    const Strip& s = v.strips[idx];
    is_fill = false;
    start = s.x;
    end = s.x + width_of(idx);
    size_t ai = s.alpha_idx();
    cov = ai < v.n_alphas ? v.alphas + ai : v.alphas + v.n_alphas;
    phase = 0;
  }
  void next() {
    if (phase == 0) {
      // After a strip region: a fill region when the next strip has its gap bit.
      if (idx + 1 < v.n_strips) {
        const Strip& t = v.strips[idx + 1];
        if (t.fill_gap() && t.x != end) {
          is_fill = true;
          start = end;
          end = t.x == 65535 ? 65535 : t.x;
          // A row-end strip's gap reaches to the end of the row.
          if (t.x == 65535) end = 65535;
          phase = 1;
          cov = nullptr;
          return;
        }
      }
    }
    idx++;
    if (idx < v.n_strips && row_of(idx) == row && v.strips[idx].x != 65535) {
      load_strip();
    } else {
      valid = false;
    }
  }
};

void intersect_clip(const StripView& A, const StripView& B, StripStorage& T) {
  if (A.n_strips == 0 || B.n_strips == 0) return;
  auto rowof = [](const Strip& s) { return uint32_t(s.y / 4); };
  uint32_t start_row = std::max(rowof(A.strips[0]), rowof(B.strips[0]));
  uint32_t end_row = std::min(rowof(A.strips[A.n_strips - 1]), rowof(B.strips[B.n_strips - 1]));
  RegionCursor a{A}, b{B};
  for (uint32_t r = start_row; r <= end_row && start_row <= end_row; r++) {
    a.advance_to_row(r);
    b.advance_to_row(r);
    size_t save_a = a.idx, save_b = b.idx;
    if (!a.begin_row(r) || !b.begin_row(r)) {
      a.idx = save_a;
      b.idx = save_b;
      continue;
    }
    bool open = false;
    uint32_t open_x = 0;
    size_t open_alpha = 0;
    bool open_gap = false;
    auto push_open = [&]() {
      if (open) T.strips.push_back(Strip::make(uint16_t(open_x), uint16_t(4 * r), open_alpha, open_gap));
      open = false;
    };
    auto ensure_open_at = [&](uint32_t o0) {
      if (open) {
        uint32_t end_x = uint16_t(open_x + (T.alphas.size() - open_alpha) / 4);
        if (!(end_x < uint16_t(o0 - 1))) return;
      }
      push_open();
      open = true;
      open_x = o0;
      open_alpha = T.alphas.size();
      open_gap = false;
    };
    while (a.valid && b.valid) {
      if (b.start < a.end && a.start < b.end) {
        uint32_t o0 = std::max(a.start, b.start), o1 = std::min(a.end, b.end);
        if (a.is_fill && b.is_fill) {
          push_open();
          open = true;
          open_x = o1;
          open_alpha = T.alphas.size();
          open_gap = true;
        } else if (a.is_fill || b.is_fill) {
          const RegionCursor& s = a.is_fill ? b : a;
          ensure_open_at(o0);
          const uint8_t* src = s.cov + size_t(o0 - s.start) * 4;
          T.alphas.insert(T.alphas.end(), src, src + size_t(o1 - o0) * 4);
        } else {
          ensure_open_at(o0);
          const uint8_t* pa = a.cov + size_t(o0 - a.start) * 4;
          const uint8_t* pb = b.cov + size_t(o0 - b.start) * 4;
          size_t groups = (o1 - o0) / 4;
          for (size_t g = 0; g < groups * 16; g++) {
            T.alphas.push_back(uint8_t((uint32_t(pa[g]) * pb[g] + 255) >> 8));
          }
        }
        if (b.end < a.end) {
          b.next();
        } else {
          a.next();
        }
      } else if (b.start < a.end && b.end <= a.start) {
        b.next();
      } else {
        a.next();
      }
    }
    push_open();
    // Leave the cursors at the first strip of the row; the next row advances past it.
    a.idx = std::max(save_a, std::min(a.idx, A.n_strips));
    b.idx = std::max(save_b, std::min(b.idx, B.n_strips));
  }
  if (T.strips.empty() || T.strips.back().x != 65535) {
    T.strips.push_back(Strip::make(65535, uint16_t(4 * end_row), T.alphas.size(), false));
  }
}

}  // namespace

extern const LevelCoreOps kCoreOps;
const LevelCoreOps kCoreOps = {&flatten, &make_tiles, &sort_tiles, &tiles_to_strips, &rect_to_strips,
                               &intersect_clip};

}  // namespace HWY_NAMESPACE
}  // namespace folaria::raster
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace folaria::raster {

const LevelCoreOps& core_ops(SimdLevel level) {
  switch (level) {
    case SimdLevel::Fallback:
      return N_SCALAR::kCoreOps;
    case SimdLevel::Sse4_2:
      return N_SSE4::kCoreOps;
    default:
      return N_AVX2::kCoreOps;
  }
}

}  // namespace folaria::raster
#endif
