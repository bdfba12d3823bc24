// Flattening: paths into lines, with the subdivision counts of the quadratic and cubic
// pieces and their points four lanes at a time beside the scalar form.
// Compiled once per SIMD target (levels.cpp gathers the targets' stages into their tables).
// Highway compiles this file once per target: the include order below is part of that.
// clang-format off
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pdf/raster/core/flatten_levels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "pdf/raster/core/chord_budget.h"
#include "pdf/raster/core/levels_common.h"
// clang-format on

HWY_BEFORE_NAMESPACE();
namespace folaria::raster {
namespace HWY_NAMESPACE {

// ---------------------------------------------------------------------------------------------
// Flattening

namespace {

constexpr double kD4_64 = 0.20151121000000005;
constexpr double kOneMinusD_64 = 0.32999999999999996;
constexpr double kB2_64 = 0.1521;
constexpr double kOneMinusB_64 = 0.61;

// The fine line budget: 0.1 px. The parabola-integral count runs up to a tenth past the
// tolerance it is given; for cubics 0.025 px more cover the quadratic approximation. The bound
// of 0.25 px would allow 0.2, but on long chords the error then reads in the picture: with the
// outward shift below, 0.1 keeps their edge pixels within 16 levels of their true coverage.
// Short chords take the coarse budget where their pixels allow (weighted_chords).
constexpr double kSqrtTol64 = 0.31622776601683794;  // √0.1
constexpr float kSqrtTol32 = 0.31622777f;
// The most the bound leaves the lines (the count runs a tenth past, cubics 0.025 px more).
constexpr double kCoarseTol = 0.2;

// A chord lies inside its arc, by 2/3 of its sagitta on average: left there, every curve comes
// out lighter and thinner. The points between a piece's ends move outward (away from the centre
// of curvature) by 2/3 of the sagitta of the chords beside them, which balances the area on
// either side of each chord. With n chords of a piece whose count value is v, each chord's
// sagitta is (v / 2n)², the tolerance the count was made for.
inline double outward_shift(double v, unsigned n) {
  if (!(v > 0) || n < 2) return 0.0;
  const double r = v * 0.5 / double(n);
  return std::min(r * r, kCoarseTol) * (2.0 / 3.0);
}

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
  return hn::Div(
      x, hn::Add(hn::Set(d, kOneMinusD_32),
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
  if (v >= double(std::numeric_limits<unsigned>::max()))
    return std::numeric_limits<unsigned>::max();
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

  FOLARIA_OUT_OF_LINE_BELOW_AVX2 void push_to(Point p) {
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
    unsigned n =
        std::max(1u, std::min(weighted_chords(val * val * 0.25, std::sqrt(hypot2(chord)),
                                              sat_count(std::ceil((val * 0.5) / kSqrtTol64))),
                              kMaxCurveLines));
    if (n >= 2) {
      double u0 = approx_inv_integral(a0);
      double uscale = 1.0 / (approx_inv_integral(a2) - u0);
      double dda = a2 - a0;
      double step = 1.0 / n;
      // Outward is against the turn; cr has the turn's opposite sign.
      const double shift = cr > 0 ? outward_shift(val, n) : -outward_shift(val, n);
      for (unsigned i = 1; i < n; i++) {
        double a = (i * step) * dda + a0;
        double t2 = (approx_inv_integral(a) - u0) * uscale;
        double mt = 1.0 - t2;
        Vec2 p = ((p2 * t2 + p1 * (2.0 * mt)) * t2) + p0 * (mt * mt);
        const Vec2 tan = (p2 - p1) * t2 + (p1 - p0) * mt;
        const double len = std::sqrt(hypot2(tan));
        if (len > 0) p = p + Vec2{-tan.y, tan.x} * (shift / len);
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

  // A junction of two pieces inside one cubic lies on the curve like the points within them:
  // it moves out by 2/3 of the mean sagitta of the chords on its two sides (tx, ty: the
  // tangent there; turn: the sign of the piece's turn; gain scales the shift).
  Point junction_out(Point E, float tx, float ty, float turn, float sag, unsigned next,
                     const unsigned* counts, float gain) const {
    const float l2 = tx * tx + ty * ty;
    if (!(l2 > 0.0f) || counts[next] == 0) return E;
    const float mean = 0.5f * (sag + chord_sagitta(ctx.val[next], counts[next]));
    const float k = (turn > 0 ? -(2.0f / 3.0f) : (2.0f / 3.0f)) * gain * mean / std::sqrt(l2);
    return std::isfinite(k) ? Point{E.x - ty * k, E.y + tx * k} : E;
  }
  double piece_chord(unsigned i) const {
    const Point a = ctx.even_pts[i], b = ctx.even_pts[i + 1];
    const double dx = double(b.x) - a.x, dy = double(b.y) - a.y;
    return std::sqrt(dx * dx + dy * dy);
  }
  static float chord_sagitta(float v, unsigned n) {
    if (!(v > 0.0f) || n == 0) return 0.0f;
    const float r = v * 0.5f / float(n);
    return std::min(r * r, float(kCoarseTol));
  }

  // Each quadratic piece's control point, integral bounds and line budget value, from the
  // points sampled on the cubic (nq pieces).
  void piece_params(unsigned nq) {
#if HWY_TARGET != HWY_SCALAR
    {
      namespace hn = hwy::HWY_NAMESPACE;
      const F4 d;
      // Only the lanes the groups of four read: a glyph's cubic has one or two pieces.
      float ex[20], ey[20], mx[16], my[16], cx[16], cy[16];
      const unsigned lanes = (nq + 3) & ~3u;
      for (unsigned i = 0; i <= lanes; i++) ex[i] = ctx.even_pts[i].x, ey[i] = ctx.even_pts[i].y;
      for (unsigned i = 0; i < lanes; i++) mx[i] = ctx.odd_pts[i].x, my[i] = ctx.odd_pts[i].y;
      const auto q = hn::Set(d, kSqrtTol32);
      for (unsigned i = 0; i < nq; i += 4) {
        const auto e0x = hn::LoadU(d, ex + i), e0y = hn::LoadU(d, ey + i);
        const auto e2x = hn::LoadU(d, ex + i + 1), e2y = hn::LoadU(d, ey + i + 1);
        const auto two = hn::Set(d, 2.0f), mhalf = hn::Set(d, -0.5f), half = hn::Set(d, 0.5f);
        const auto Cx = hn::Sub(hn::Add(hn::Mul(two, hn::LoadU(d, mx + i)), hn::Mul(mhalf, e0x)),
                                hn::Mul(half, e2x));
        const auto Cy = hn::Sub(hn::Add(hn::Mul(two, hn::LoadU(d, my + i)), hn::Mul(mhalf, e0y)),
                                hn::Mul(half, e2y));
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
        const auto v = hn::IfThenElse(
            cusp, hn::Div(hn::Mul(ada, q), approx_integral_v(hn::Div(q, sc))), hn::Mul(ada, sc));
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
      Point C{(2.0f * M.x + (-0.5f) * E0.x) - 0.5f * E2.x,
              (2.0f * M.y + (-0.5f) * E0.y) - 0.5f * E2.y};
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
    piece_params(nq);
    unsigned counts[16];
    unsigned total = 0;
    for (unsigned i = 0; i < nq; i++) {
      const float v = ctx.val[i];
      // A piece without a finite count keeps no points inside; its junction stays when finite
      // (the last piece always ends on P3).
      unsigned n = v > 0.0f ? sat_count(std::ceil((v * 0.5f) / kSqrtTol32)) : 0;
      // One chord (a glyph's pieces, mostly) has nothing to weigh.
      if (n >= 2) n = std::min(weighted_chords(double(v) * v * 0.25, piece_chord(i), n), piece_cap);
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
      // The outward shift along the normal of the piece's tangent q1 + 2·q2·t.
      const float turn = q1x * q2y - q1y * q2x;
      const float shift =
          float(turn > 0 ? -outward_shift(ctx.val[i], n) : outward_shift(ctx.val[i], n));
#if HWY_TARGET != HWY_SCALAR
      {
        namespace hn = hwy::HWY_NAMESPACE;
        const F4 dv;
        const auto vd = hn::Set(dv, d), vda = hn::Set(dv, da), va0 = hn::Set(dv, a0);
        const auto vu0 = hn::Set(dv, u0), vus = hn::Set(dv, us);
        const auto vq2x = hn::Set(dv, q2x), vq1x = hn::Set(dv, q1x), ve0x = hn::Set(dv, E0.x);
        const auto vq2y = hn::Set(dv, q2y), vq1y = hn::Set(dv, q1y), ve0y = hn::Set(dv, E0.y);
        float xs[4], ys[4];
        const auto v2q2x = hn::Set(dv, 2.0f * q2x), v2q2y = hn::Set(dv, 2.0f * q2y);
        const auto vshift = hn::Set(dv, shift);
        for (unsigned k0 = 1; k0 < n; k0 += 4) {
          const auto a = vmadd(hn::Mul(hn::Iota(dv, float(k0)), vd), vda, va0);
          const auto t = hn::Mul(hn::Sub(approx_inv_integral_v(a), vu0), vus);
          const auto tx = vmadd(v2q2x, t, vq1x), ty = vmadd(v2q2y, t, vq1y);
          const auto l2 = vmadd(tx, tx, hn::Mul(ty, ty));
          const auto k =
              hn::IfThenElseZero(hn::Gt(l2, hn::Zero(dv)), hn::Div(vshift, hn::Sqrt(l2)));
          hn::StoreU(vmadd(hn::Neg(ty), k, vmadd(vmadd(vq2x, t, vq1x), t, ve0x)), dv, xs);
          hn::StoreU(vmadd(tx, k, vmadd(vmadd(vq2y, t, vq1y), t, ve0y)), dv, ys);
          const unsigned cnt = std::min(4u, n - k0);
          for (unsigned j = 0; j < cnt; j++) pts[r++] = {xs[j], ys[j]};
        }
      }
#else
      for (unsigned k = 1; k < n; k++) {
        float a = madd(float(k) * d, da, a0);
        float t = (approx_inv_integral32(a) - u0) * us;
        const float tx = madd(2.0f * q2x, t, q1x), ty = madd(2.0f * q2y, t, q1y);
        const float l2 = madd(tx, tx, ty * ty);
        const float kk = l2 > 0.0f ? shift / std::sqrt(l2) : 0.0f;
        pts[r++] = {madd(-ty, kk, madd(madd(q2x, t, q1x), t, E0.x)),
                    madd(tx, kk, madd(madd(q2y, t, q1y), t, E0.y))};
      }
#endif
      if (n >= 2) {
        // The cubic's own ends stay on the curve, so the chords beside them keep a third of
        // their sagitta inside: the points next to them go out a half more, which balances the
        // area over the two chords at either end.
        auto boost = [&](size_t at, unsigned k) {
          const float t = (approx_inv_integral32(madd(float(k) * d, da, a0)) - u0) * us;
          const Point on{madd(madd(q2x, t, q1x), t, E0.x), madd(madd(q2y, t, q1y), t, E0.y)};
          pts[at] = {madd(0.5f, pts[at].x - on.x, pts[at].x),
                     madd(0.5f, pts[at].y - on.y, pts[at].y)};
        };
        if (i == 0) boost(r - (n - 1), 1);
        if (i + 1 == nq) boost(r - 1, n - 1);
      }
      // A junction that is the first or last point inside the cubic goes out a half more too.
      const float gain = 1.0f + (i == 0 && n == 1 ? 0.5f : 0.0f) +
                         (i + 2 == nq && counts[nq - 1] == 1 ? 0.5f : 0.0f);
      pts[r++] = i + 1 < nq ? junction_out(E2, q1x + 2.0f * q2x, q1y + 2.0f * q2y, turn,
                                           chord_sagitta(ctx.val[i], n), i + 1, counts, gain)
                            : E2;
    }
    for (size_t i = 0; i < r; i++) push_to(pts[i]);
  }
};

}  // namespace

void flatten_append(const Path& path, const Affine& tr, std::vector<Line>& lines, FlattenCtx& ctx,
                    RectU16 cull) {
  const size_t base = lines.size();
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
  if (f.nan) lines.resize(base);
}

}  // namespace HWY_NAMESPACE
}  // namespace folaria::raster
HWY_AFTER_NAMESPACE();
