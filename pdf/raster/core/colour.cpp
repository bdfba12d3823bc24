/*
 * Converts colours between sRGB, linear sRGB, Oklab and Oklch, and turns a blend of two colours in
 * one of these spaces into a list of straight sRGB points. A conversion between two different
 * spaces passes through straight sRGB, with to_srgb as the common step. The gradient code brings
 * both ends into the blend space, settles missing components and hue, premultiplies if asked, then
 * halves the range of t until plain sRGB interpolation is close enough. No state is kept between
 * calls.
 */
#include "pdf/raster/core/colour.h"

#include <cmath>
#include <functional>

namespace folaria::raster {

// The curve works on the magnitude and the sign is put back, so out-of-gamut negatives mirror the
// positives instead of giving NaN from pow: 0.5 gives about 0.214 and -0.5 about -0.214.
float srgb_to_linear(float c) {
  float a = std::abs(c);
  float v = a <= 0.04045f ? a / 12.92f : std::pow((a + 0.055f) / 1.055f, 2.4f);
  return std::copysign(v, c);
}
float linear_to_srgb(float c) {
  float a = std::abs(c);
  float v = a <= 0.0031308f ? a * 12.92f : 1.055f * std::pow(a, 1.0f / 2.4f) - 0.055f;
  return std::copysign(v, c);
}

void linear_to_oklab(const float rgb[3], float lab[3]) {
  float l = 0.4122214708f * rgb[0] + 0.5363325363f * rgb[1] + 0.0514459929f * rgb[2];
  float m = 0.2119034982f * rgb[0] + 0.6806995451f * rgb[1] + 0.1073969566f * rgb[2];
  float s = 0.0883024619f * rgb[0] + 0.2817188376f * rgb[1] + 0.6299787005f * rgb[2];
  // cbrt accepts negative input, which out-of-gamut colours can produce here; a pow with exponent
  // 1/3 would give NaN.
  l = std::cbrt(l);
  m = std::cbrt(m);
  s = std::cbrt(s);
  lab[0] = 0.2104542553f * l + 0.7936177850f * m - 0.0040720468f * s;
  lab[1] = 1.9779984951f * l - 2.4285922050f * m + 0.4505937099f * s;
  lab[2] = 0.0259040371f * l + 0.7827717662f * m - 0.8086757660f * s;
}

void oklab_to_linear(const float lab[3], float rgb[3]) {
  float l = lab[0] + 0.3963377774f * lab[1] + 0.2158037573f * lab[2];
  float m = lab[0] - 0.1055613458f * lab[1] - 0.0638541728f * lab[2];
  float s = lab[0] - 0.0894841775f * lab[1] - 1.2914855480f * lab[2];
  l = l * l * l;
  m = m * m * m;
  s = s * s * s;
  rgb[0] = 4.0767416621f * l - 3.3077115913f * m + 0.2309699292f * s;
  rgb[1] = -1.2684380046f * l + 2.6097574011f * m - 0.3413193965f * s;
  rgb[2] = -0.0041960863f * l - 0.7034186147f * m + 1.7076147010f * s;
}

namespace {

constexpr float kPi = 3.14159265358979f;

// Components with missing ones taken as 0.
void comps(const ColorValue& c, float out[4]) {
  for (int i = 0; i < 4; i++) out[i] = (c.missing >> i) & 1 ? 0.0f : c.components[i];
}

void to_space(const ColorValue& c, ColorSpaceTag space, float out[4]) {
  // A colour already in the target space skips the sRGB round trip, so its components, an Oklch
  // hue above 360 included, arrive unchanged.
  if (c.space == space) {
    comps(c, out);
    return;
  }
  float srgb[4];
  to_srgb(c, srgb);
  out[3] = srgb[3];
  float lin[3] = {srgb_to_linear(srgb[0]), srgb_to_linear(srgb[1]), srgb_to_linear(srgb[2])};
  switch (space) {
    case ColorSpaceTag::Srgb:
      for (int i = 0; i < 3; i++) out[i] = srgb[i];
      break;
    case ColorSpaceTag::LinearSrgb:
      for (int i = 0; i < 3; i++) out[i] = lin[i];
      break;
    case ColorSpaceTag::Oklab:
      linear_to_oklab(lin, out);
      break;
    case ColorSpaceTag::Oklch: {
      float lab[3];
      linear_to_oklab(lin, lab);
      out[0] = lab[0];
      out[1] = std::sqrt(lab[1] * lab[1] + lab[2] * lab[2]);
      float h = std::atan2(lab[2], lab[1]) * (180.0f / kPi);
      // atan2 gives -180 to 180 degrees; negatives move up a turn, so -90 becomes 270.
      out[2] = h < 0 ? h + 360.0f : h;
      break;
    }
  }
}

void from_space(const float in[4], ColorSpaceTag space, float out[4]) {
  ColorValue c{space, {in[0], in[1], in[2], in[3]}, 0};
  to_srgb(c, out);
}

void to_oklab_alpha(const float srgb[4], float out[4]) {
  float lin[3] = {srgb_to_linear(srgb[0]), srgb_to_linear(srgb[1]), srgb_to_linear(srgb[2])};
  linear_to_oklab(lin, out);
  out[3] = srgb[3];
}

}  // namespace

// Nothing is clamped: a colour outside the sRGB gamut comes out with components below 0 or above
// 1.
void to_srgb(const ColorValue& c, float out[4]) {
  float v[4];
  comps(c, v);
  out[3] = v[3];
  switch (c.space) {
    case ColorSpaceTag::Srgb:
      for (int i = 0; i < 3; i++) out[i] = v[i];
      return;
    case ColorSpaceTag::LinearSrgb:
      for (int i = 0; i < 3; i++) out[i] = linear_to_srgb(v[i]);
      return;
    case ColorSpaceTag::Oklab: {
      float lin[3];
      oklab_to_linear(v, lin);
      for (int i = 0; i < 3; i++) out[i] = linear_to_srgb(lin[i]);
      return;
    }
    case ColorSpaceTag::Oklch: {
      float h = v[2] * (kPi / 180.0f);
      float lab[3] = {v[0], v[1] * std::cos(h), v[1] * std::sin(h)};
      float lin[3];
      oklab_to_linear(lab, lin);
      for (int i = 0; i < 3; i++) out[i] = linear_to_srgb(lin[i]);
      return;
    }
  }
}

void gradient_approximation(const ColorValue& c0, const ColorValue& c1, ColorSpaceTag space,
                            HueDirection hue, float tolerance, bool premultiplied,
                            std::vector<GradientPoint>& out) {
  float a[4], b[4];
  to_space(c0, space, a);
  to_space(c1, space, b);
  // A missing component takes the other colour's value.
  for (int i = 0; i < 4; i++) {
    // The bits count only for a colour given in the blend space, since after a conversion the same
    // index names another component. If both ends lack it, both keep the 0 from comps.
    bool ma = c0.space == space && ((c0.missing >> i) & 1);
    bool mb = c1.space == space && ((c1.missing >> i) & 1);
    if (ma && !mb) a[i] = b[i];
    if (mb && !ma) b[i] = a[i];
  }
  const bool polar = space == ColorSpaceTag::Oklch;
  if (polar) {
    float d = b[2] - a[2];
    switch (hue) {
      case HueDirection::Shorter:
        // From 350 to 10, d is -340, so the end becomes 370 and the hue moves 20 degrees through
        // 0. Hues past 360 need no wrapping back, as to_srgb only takes their sine and cosine.
        if (d > 180)
          a[2] += 360;
        else if (d < -180)
          b[2] += 360;
        break;
      case HueDirection::Longer:
        // From 10 to 50 the start becomes 370 and the hue falls by 320 degrees; equal hues make a
        // full turn.
        if (0 < d && d < 180)
          a[2] += 360;
        else if (-180 < d && d <= 0)
          b[2] += 360;
        break;
      case HueDirection::Increasing:
        if (d < 0) b[2] += 360;
        break;
      case HueDirection::Decreasing:
        if (d > 0) a[2] += 360;
        break;
    }
  }
  auto premul = [&](float v[4]) {
    if (!premultiplied) return;
    for (int i = 0; i < 3; i++) {
      // Hue is an angle, so alpha must not scale it.
      if (polar && i == 2) continue;
      v[i] *= v[3];
    }
  };
  // This has to follow the filling of missing components, which may change the alpha multiplied in
  // here.
  premul(a);
  premul(b);
  // The true colour at t, straight sRGB.
  auto exact = [&](float t, float srgb[4]) {
    float v[4];
    for (int i = 0; i < 4; i++) v[i] = a[i] + (b[i] - a[i]) * t;
    // At zero alpha the division is skipped, leaving the colour components at 0; lerp_srgb weights
    // such an end by its alpha, so its colour has no effect.
    if (premultiplied && v[3] > 0) {
      for (int i = 0; i < 3; i++) {
        if (polar && i == 2) continue;
        v[i] /= v[3];
      }
    }
    from_space(v, space, srgb);
  };
  auto point = [&](float t) {
    GradientPoint p{t, {}};
    exact(t, p.color);
    return p;
  };
  // Interpolation of the emitted points happens in sRGB, premultiplied when asked.
  auto lerp_srgb = [&](const GradientPoint& p, const GradientPoint& q, float t, float outc[4]) {
    float u = (t - p.t) / (q.t - p.t);
    if (premultiplied) {
      float pa = p.color[3], qa = q.color[3];
      float alpha = pa + (qa - pa) * u;
      for (int i = 0; i < 3; i++) {
        float v = p.color[i] * pa + (q.color[i] * qa - p.color[i] * pa) * u;
        // Opaque red to fully transparent gives 0.5 / 0.5 = 1 halfway: still full red, at alpha
        // 0.5.
        outc[i] = alpha > 0 ? v / alpha : 0.0f;
      }
      outc[3] = alpha;
    } else {
      for (int i = 0; i < 4; i++) outc[i] = p.color[i] + (q.color[i] - p.color[i]) * u;
    }
  };
  auto err = [&](const GradientPoint& p, const GradientPoint& q, float t) {
    float e[4], l[4], ok1[4], ok2[4];
    exact(t, e);
    lerp_srgb(p, q, t, l);
    to_oklab_alpha(e, ok1);
    to_oklab_alpha(l, ok2);
    float s = 0;
    for (int i = 0; i < 4; i++) s += (ok1[i] - ok2[i]) * (ok1[i] - ok2[i]);
    return std::sqrt(s);
  };
  out.clear();
  std::function<void(const GradientPoint&, const GradientPoint&, int)> rec =
      [&](const GradientPoint& p, const GradientPoint& q, int depth) {
        float tm = 0.5f * (p.t + q.t);
        // The depth limit wins over the tolerance and bounds the output at 1024 segments, or 1025
        // points.
        bool ok = depth >= 10;
        if (!ok) {
          // The quarter points catch an error that changes sign at the middle and would look like
          // zero there. A NaN error fails the comparison, so it splits down to the depth limit.
          ok = err(p, q, tm) <= tolerance && err(p, q, 0.25f * (3 * p.t + q.t)) <= tolerance &&
               err(p, q, 0.25f * (p.t + 3 * q.t)) <= tolerance;
        }
        if (ok) {
          // Only the far end is added, because p is already in the list; with the left half done
          // first, t rises without duplicates.
          out.push_back(q);
          return;
        }
        GradientPoint m = point(tm);
        rec(p, m, depth + 1);
        rec(m, q, depth + 1);
      };
  GradientPoint p0 = point(0.0f), p1 = point(1.0f);
  out.push_back(p0);
  rec(p0, p1, 0);
}

}  // namespace folaria::raster
