// Colour conversion: the routes by kind, the calibrated and Lab formulas, lookup and tint
// spaces, transfer functions and the CMYK estimate.
#include "pdf/interpret/colour_convert.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "pdf/interpret/context.h"
#include "pdf/interpret/icc.h"

namespace folaria::interpret {

namespace {

// One remembered result of color_rgb_to_cmyk_estimate: key is the sRGB target, value the inks
// found for it. The valid flag is needed because black has the key 0, 0, 0, which equals the
// initial key and would otherwise match before anything was stored.
struct CmykMemo {
  bool valid = false;
  float key[3] = {0, 0, 0};
  std::array<float, 4> value{};
};
// A memo of a pure result (the built-in profile's CMYK for one colour): what the thread converted
// before changes only its speed.
thread_local CmykMemo t_cmyk_memo;

using Vec3 = std::array<float, 3>;
using Mat3 = std::array<float, 9>;

// XYZ to Bradford cone responses, row by row. kBradfordInv undoes it, so the two must be changed
// together or every white adaptation below shifts colours.
constexpr Mat3 kBradford = {0.8951f, 0.2664f, -0.1614f, -0.7502f, 1.7135f,
                            0.0367f, 0.0389f, -0.0685f, 1.0296f};
constexpr Mat3 kBradfordInv = {0.9869929f, -0.1470543f, 0.1599627f, 0.4323053f, 0.5183603f,
                               0.0492912f, -0.0085287f, 0.0400428f, 0.9684867f};
// Expects XYZ relative to the D65 white: (0.95047, 1, 1.08883) comes out as about (1, 1, 1). The
// calibrated and Lab routes therefore adapt to D65 first.
constexpr Mat3 kXyzToLinearSrgb = {3.2404542f, -1.5371385f, -0.4985314f, -0.9692660f, 1.8760108f,
                                   0.0415560f, 0.0556434f,  -0.2040259f, 1.0572252f};

// Takes m row by row. The Matrix of a CalRGB space is stored column by column, which is why
// convert_cal_rgb multiplies it out itself.
Vec3 mul(const Mat3& m, const Vec3& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

// NaN stays NaN (std::clamp compares, and every comparison with NaN is false).
float clamp01(float v) { return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v; }

// Negative input takes the linear piece and is clamped to 0. At 0.99554527 the curve gives about
// 0.99804, which is 254.5 / 255, so from there up the byte is 255 with or without the shortcut.
// NaN passes both tests, stays NaN and becomes 0 in color_quantise.
float srgb_encode(float c) {
  if (c <= 0.0031308f) return clamp01(12.92f * c);
  if (c >= 0.99554527f) return 1.0f;
  return clamp01(1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f);
}

void xyz_to_srgb_bytes(const Vec3& xyz, uint8_t* out) {
  const Vec3 lin = mul(kXyzToLinearSrgb, xyz);
  for (int i = 0; i < 3; ++i) out[i] = color_quantise(srgb_encode(lin[i]));
}

bool finite(float v) { return std::isfinite(v); }

// Turns each sample into luminance and then into CIE lightness scaled to bytes: 295.8 is 116 *
// 2.55 and 40.8 is 16 * 2.55. With white Y 1 and gamma 1, the sample 0.5 has the cube root 0.7937,
// giving 193.98 and the byte 194.
void convert_cal_gray(const CalGraySpace& s, std::span<const float> x, std::span<uint8_t> out) {
  const size_t px = std::min(out.size() / 3, x.size());
  const float yw = s.white[1];
  for (size_t i = 0; i < px; ++i) {
    const float a = x[i];
    uint8_t byte = 0;
    if (!(a < 0.0f)) {
      const float c = std::pow(yw * std::pow(a, s.gamma), 1.0f / 3.0f);
      float v = 295.8f * c - 40.8f;
      // Written as a negated comparison so that NaN becomes 0 too; casting NaN to an integer is
      // undefined.
      if (!(v > 0.0f)) v = 0.0f;
      v += 0.5f;
      // The cap comes before the cast, since v can be 255.5 after the rounding half is added and a
      // float beyond the byte range must not be cast.
      byte = static_cast<uint8_t>(std::min(v, 255.0f));
    }
    out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = byte;
  }
}

// Inverse of CIE lightness: 100 gives 1 and 0 gives 0. The cubic and the linear piece meet at 8,
// where both give about 0.008856, and negative input mirrors positive input.
float decode_l(float v) {
  if (v < 0.0f) return -decode_l(-v);
  if (v > 8.0f) {
    const float t = (v + 16.0f) / 116.0f;
    return t * t * t;
  }
  return v * 0.0011070566f;
}

// Each pixel goes through gamma, the matrix to XYZ, the white step, the black point step and the
// move to D65, in that order. Only whole triples that also fit in out are converted; bytes after
// them are left alone.
void convert_cal_rgb(const CalRgbSpace& s, std::span<const float> x, std::span<uint8_t> out) {
  const size_t px = std::min(out.size() / 3, x.size() / 3);
  // Y is not compared because PDF requires a WhitePoint whose Y is 1.
  const bool flat = s.white[0] == 1.0f && s.white[2] == 1.0f;
  const bool no_black = s.black[0] == 0.0f && s.black[1] == 0.0f && s.black[2] == 0.0f;
  Vec3 scale, offset;
  for (int i = 0; i < 3; ++i) {
    // With d = decode_l(black), scale and offset form the line that sends d to 0 and keeps 1 at 1.
    // A zero black point gives scale 1 and offset 0, so skipping the step then changes nothing.
    scale[i] = 1.0f / (1.0f - decode_l(s.black[i]));
    offset[i] = 1.0f - scale[i];
  }
  const auto& m = s.matrix;  // XA YA ZA XB YB ZB XC YC ZC
  for (size_t p = 0; p < px; ++p) {
    Vec3 abc;
    for (int i = 0; i < 3; ++i) {
      const float v = clamp01(x[3 * p + i]);
      // pow(1, g) is 1 for every exponent, so the shortcut saves time without changing a result.
      abc[i] = v == 1.0f ? 1.0f : std::pow(v, s.gamma[i]);
    }
    // The index steps by three because each input owns a column: the first component adds m[0],
    // m[1] and m[2] to X, Y and Z.
    Vec3 xyz = {m[0] * abc[0] + m[3] * abc[1] + m[6] * abc[2],
                m[1] * abc[0] + m[4] * abc[1] + m[7] * abc[2],
                m[2] * abc[0] + m[5] * abc[1] + m[8] * abc[2]};
    if (!flat) {
      Vec3 lms = mul(kBradford, xyz);
      for (int i = 0; i < 3; ++i) lms[i] /= s.white[i];
      xyz = mul(kBradfordInv, lms);
    }
    if (!no_black) {
      for (int i = 0; i < 3; ++i) xyz[i] = xyz[i] * scale[i] + offset[i];
    }
    Vec3 lms = mul(kBradford, xyz);
    // The factors are the D65 white's X and Z; its Y is 1, so the middle response needs no factor.
    lms[0] *= 0.95047f;
    lms[2] *= 1.08883f;
    xyz = mul(kBradfordInv, lms);
    xyz_to_srgb_bytes(xyz, out.data() + 3 * p);
  }
}

// Converts L*, a*, b* to XYZ under the space's white, adapts that to D65 and encodes it. The flag
// normalised says that the values are 0..1 and must first be spread over 0..100 and the space's
// Range.
void convert_lab(const LabSpace& s, std::span<const float> x, std::span<uint8_t> out,
                 bool normalised) {
  const size_t px = std::min(out.size() / 3, x.size() / 3);
  // Stays in use when a white component is zero, negative or not finite.
  Vec3 white = {1, 1, 1};
  if (s.white[0] > 0 && s.white[1] > 0 && s.white[2] > 0 && finite(s.white[0]) &&
      finite(s.white[1]) && finite(s.white[2]))
    white = {s.white[0], s.white[1], s.white[2]};
  const Vec3 cone = mul(kBradford, white);
  // The cone responses of the white are divisors below. If one is not finite or is practically
  // zero, adaptation is skipped for the whole run and the XYZ values are encoded as they are.
  const bool adapt = std::all_of(cone.begin(), cone.end(),
                                 [](float c) { return finite(c) && std::fabs(c) > 1.1920929e-7f; });
  const float amin = s.range[0], amax = s.range[1], bmin = s.range[2], bmax = s.range[3];
  // Inverse of the Lab curve: a cube above 6/29 and a straight line below it. L* 50 gives fy = 66
  // / 116 = 0.569 and Y = 0.184, which encodes to the byte 119.
  auto g = [](float t) { return t > 0.20689656f ? t * t * t : 0.12841856f * (t - 0.13793103f); };
  auto fin0 = [](float v) { return finite(v) ? v : 0.0f; };
  for (size_t p = 0; p < px; ++p) {
    float l = x[3 * p], a = x[3 * p + 1], b = x[3 * p + 2];
    if (normalised) {
      l = 100.0f * clamp01(fin0(l));
      // With the range -128..127, a table byte of 128 arrives as 128 / 255 and becomes a* = -128 +
      // 255 * 128 / 255 = 0.
      a = amin + (amax - amin) * clamp01(fin0(a));
      b = bmin + (bmax - bmin) * clamp01(fin0(b));
    }
    l = finite(l) ? std::clamp(l, 0.0f, 100.0f) : 0.0f;
    // Nested min and max give amin when the range is reversed, whereas std::clamp is undefined for
    // a lower bound above the upper. An infinite value counts as 0 and not as the end of the
    // range.
    a = finite(a) ? std::max(amin, std::min(a, amax)) : 0.0f;
    b = finite(b) ? std::max(bmin, std::min(b, bmax)) : 0.0f;
    const float fy = (l + 16.0f) / 116.0f;
    const float fx = fy + a / 500.0f;
    const float fz = fy - b / 200.0f;
    Vec3 xyz = {white[0] * g(fx), white[1] * g(fy), white[2] * g(fz)};
    if (adapt) {
      Vec3 lms = mul(kBradford, xyz);
      // The constants are the D65 white's cone responses, so the space's own white lands exactly
      // on D65 and L* 100 with a* = b* = 0 comes out as 255, 255, 255.
      lms[0] = lms[0] * 0.94142854f / cone[0];
      lms[1] = lms[1] * 1.0404176f / cone[1];
      lms[2] = lms[2] * 1.0895327f / cone[2];
      xyz = mul(kBradfordInv, lms);
    }
    xyz_to_srgb_bytes(xyz, out.data() + 3 * p);
  }
}

// Clamps before rounding half up, so the result stays within 0..hival: with hival 3, 1.5 gives 2,
// 7.6 gives 3 and -1 gives 0. NaN is the only value that differs from itself, and it selects entry
// 0.
size_t indexed_index(float x, uint8_t hival) {
  if (x != x) return 0;
  const float v = std::min(std::max(x, 0.0f), static_cast<float>(hival));
  return static_cast<size_t>(v + 0.5f);
}

// Expands the indices into base components, converts the whole row through the base in one call
// and then blackens the pixels whose entry has no lookup data.
bool convert_indexed(const IndexedSpace& s, std::span<const float> x, std::span<uint8_t> out,
                     PageState* page) {
  if (!s.base) return false;
  const size_t n = color_space_component_count(*s.base);
  RealList buf(x.size() * n, 0.0f);
  for (size_t i = 0; i < x.size(); ++i) {
    const size_t idx = indexed_index(x[i], s.hival);
    // Reads up to entry hival, so the table must hold (hival + 1) * n values even when fewer
    // entries were filled.
    for (size_t c = 0; c < n; ++c) buf[i * n + c] = s.table[idx * n + c];
  }
  const bool ok = color_convert_image_data(*s.base, std::span<const float>(buf.data(), buf.size()),
                                           out, true, page);
  // This has to follow the base conversion, which writes those pixels as well: zero components
  // would be white in DeviceCMYK, for instance. When every entry up to hival is filled, the second
  // pass is skipped.
  if (ok && s.hival >= s.filled) {
    const size_t px = std::min(out.size() / 3, x.size());
    for (size_t i = 0; i < px; ++i) {
      if (indexed_index(x[i], s.hival) >= s.filled)
        out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = 0;
    }
  }
  return ok;
}

// Appends the tint function's outputs. With no function, or when evaluation fails, it appends the
// alternate's initial colour and sets the page's fallback flag, so a row keeps going past a
// failing sample.
void append_tint(const FunctionRef& tint, const ColorSpaceRef& alternate, RealList in,
                 RealList& values, PageState* page) {
  if (tint) {
    if (auto r = function_eval(*tint, std::move(in))) {
      for (float v : *r) values.push_back(v);
      return;
    }
  }
  const RealList init = alternate ? color_space_initial_color(*alternate) : RealList{0.0f};
  for (float v : init) values.push_back(v);
  if (page) page->colour_fallback = true;
}

// lookup values of an Indexed space over a Lab-data profile are already 0..1: they go to the
// float transform as they are instead of being normalised once more.
bool convert_icc_normalised(const IccTransform& t, std::span<const float> in,
                            std::span<uint8_t> out) {
  IccHandleRef h = icc_float_transform_get(t);
  if (!h) return false;
  std::vector<float> buf(out.size(), 0.0f);
  // Passes on whole triples only: seven values become six.
  const size_t k = in.size() / 3 * 3;
  if (!icc_run_floats(*h, in.first(k), buf)) return false;
  for (size_t i = 0; i < out.size(); ++i) out[i] = color_quantise(buf[i]);
  return true;
}

}  // namespace

uint8_t color_quantise(float v) {
  float x = v * 255.0f + 0.5f;
  // Catches negative values and NaN together, and must precede the cast, which is undefined for
  // both. Infinity is caught by the cap on the next line.
  if (!(x >= 0.0f)) return 0;
  if (x > 255.0f) x = 255.0f;
  return static_cast<uint8_t>(x);
}

// Gray and RGB bytes are copied as they are, up to the shorter of the two spans. False for the
// other kinds sends color_to_rgba8 on to the float route.
bool color_convert_icc_batch(const ColorSpace& space, std::span<const uint8_t> in,
                             std::span<uint8_t> out) {
  const ColorSpace& b = color_space_follow_pattern(space);
  switch (b.kind()) {
    case ColorSpaceKind::DeviceGray: {
      const size_t px = std::min(out.size() / 3, in.size());
      for (size_t i = 0; i < px; ++i) out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = in[i];
      return true;
    }
    case ColorSpaceKind::DeviceRGB: {
      const size_t n = std::min(out.size(), in.size());
      std::copy(in.begin(), in.begin() + static_cast<ptrdiff_t>(n), out.begin());
      return true;
    }
    case ColorSpaceKind::DeviceCMYK:
      return icc_convert_bytes(builtin_cmyk_icc(), in, out);
    case ColorSpaceKind::ICCBased: {
      const auto* icc = b.as<IccBasedSpace>();
      return icc->icc && icc_convert_bytes(*icc->icc, in, out);
    }
    default:
      return false;
  }
}

// Indexed, Separation and DeviceN spaces compute values for their base or alternate and come back
// here with that space, so nesting is resolved by recursion.
bool color_convert_image_data(const ColorSpace& space, std::span<const float> x,
                              std::span<uint8_t> out, bool normalised, PageState* page) {
  const ColorSpace& b = color_space_follow_pattern(space);
  const size_t px = out.size() / 3;
  switch (b.kind()) {
    case ColorSpaceKind::DeviceGray: {
      for (size_t i = 0; i < std::min(px, x.size()); ++i)
        out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = color_quantise(x[i]);
      return true;
    }
    case ColorSpaceKind::DeviceRGB: {
      for (size_t i = 0; i < std::min(out.size(), x.size()); ++i) out[i] = color_quantise(x[i]);
      return true;
    }
    case ColorSpaceKind::DeviceCMYK: {
      // Four bytes fit inline, so a single CMYK colour needs no heap memory, while a longer row
      // does.
      SmallVec<uint8_t, 4> bytes;
      for (float v : x) bytes.push_back(color_quantise(v));
      return icc_convert_bytes(builtin_cmyk_icc(),
                               std::span<const uint8_t>(bytes.data(), bytes.size()), out);
    }
    case ColorSpaceKind::ICCBased: {
      const auto* icc = b.as<IccBasedSpace>();
      if (!icc->icc) return false;
      if (normalised && icc->icc->lab_data()) return convert_icc_normalised(*icc->icc, x, out);
      return icc_convert_floats(*icc->icc, x, out);
    }
    case ColorSpaceKind::CalGray:
      convert_cal_gray(*b.as<CalGraySpace>(), x, out);
      return true;
    case ColorSpaceKind::CalRGB:
      convert_cal_rgb(*b.as<CalRgbSpace>(), x, out);
      return true;
    case ColorSpaceKind::Lab:
      convert_lab(*b.as<LabSpace>(), x, out, normalised);
      return true;
    case ColorSpaceKind::Indexed:
      return convert_indexed(*b.as<IndexedSpace>(), x, out, page);
    case ColorSpaceKind::Separation: {
      const auto& s = *b.as<SeparationSpace>();
      // All stands for every ink at once, so the tint function and the alternate are ignored and
      // the tint is simply inverted: 0.25 gives 0.75 and the bytes 191.
      if (s.colorant_all) {
        for (size_t i = 0; i < std::min(px, x.size()); ++i)
          out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = color_quantise(1.0f - clamp01(x[i]));
        return true;
      }
      if (!s.alternate) return false;
      const RealList v = tint_convert_separation(s, x, page);
      // Tint outputs are in the alternate's own units, such as L* from 0 to 100, so normalised is
      // false here even if the caller passed true.
      return color_convert_image_data(*s.alternate, std::span<const float>(v.data(), v.size()), out,
                                      false, page);
    }
    case ColorSpaceKind::DeviceN: {
      const auto& s = *b.as<DeviceNSpace>();
      if (!s.alternate) return false;
      const RealList v = tint_convert_devicen(s, x, page);
      return color_convert_image_data(*s.alternate, std::span<const float>(v.data(), v.size()), out,
                                      false, page);
    }
    case ColorSpaceKind::Pattern:
      return false;
  }
  return false;
}

RealList tint_convert_separation(const SeparationSpace& s, std::span<const float> in,
                                 PageState* page) {
  RealList values;
  for (float x : in) append_tint(s.tint, s.alternate, RealList{x}, values, page);
  return values;
}

RealList tint_convert_devicen(const DeviceNSpace& s, std::span<const float> in, PageState* page) {
  RealList values;
  const size_t n = s.n;
  // The n test prevents an endless loop, as a zero step would leave at unchanged. Ten values with
  // n = 3 give groups at 0, 3 and 6, and the tenth value is dropped.
  for (size_t at = 0; n && at + n <= in.size(); at += n) {
    RealList group;
    for (size_t i = 0; i < n; ++i) group.push_back(in[at + i]);
    append_tint(s.tint, s.alternate, std::move(group), values, page);
  }
  return values;
}

// Device and ICC colours are rounded to bytes and take the batch route; other kinds, Lab-data
// profiles and failed batches take the float route.
Rgba color_to_rgba8(const ColorSpace& space, const RealList& c, float alpha, PageState* page) {
  const ColorSpace& b = color_space_follow_pattern(space);
  // Starts at zero because a converter may succeed without writing every byte: a gray colour with
  // no components gives black with the caller's alpha.
  uint8_t out[3] = {0, 0, 0};
  bool ok = false;
  const auto kind = b.kind();
  const bool eight_bit = kind == ColorSpaceKind::DeviceGray || kind == ColorSpaceKind::DeviceRGB ||
                         kind == ColorSpaceKind::DeviceCMYK || kind == ColorSpaceKind::ICCBased;
  // L*, a*, b* are not 0..1 values: Lab-data profiles take the float route.
  const bool lab_icc = kind == ColorSpaceKind::ICCBased && b.as<IccBasedSpace>()->icc &&
                       b.as<IccBasedSpace>()->icc->lab_data();
  if (eight_bit && !lab_icc) {
    SmallVec<uint8_t, 4> bytes;
    for (float v : c) bytes.push_back(color_quantise(v));
    ok = color_convert_icc_batch(b, std::span<const uint8_t>(bytes.data(), bytes.size()), out);
  }
  if (!ok)
    ok = color_convert_image_data(b, std::span<const float>(c.data(), c.size()), out, false, page);
  // The requested alpha is dropped here: three components for DeviceCMYK fail on both routes and
  // give opaque black.
  if (!ok) return Rgba{0, 0, 0, 1};
  float a = color_quantise(alpha) / 255.0f;
  // The None colorant makes no marks, so only alpha is cleared; the colour channels keep their
  // converted values.
  if (const auto* sep = space.as<SeparationSpace>(); sep && sep->colorant_none) a = 0;
  if (const auto* dn = space.as<DeviceNSpace>(); dn && dn->all_none) a = 0;
  return Rgba{out[0] / 255.0f, out[1] / 255.0f, out[2] / 255.0f, a};
}

// Each function sees just its own channel. A missing function, a failed evaluation or an empty
// result leaves the channel as it was, and neither alpha nor four[3] is touched.
Rgba gstate_transfer_apply(Rgba c, const TransferFunctions& t) {
  float* ch[3] = {&c.r, &c.g, &c.b};
  for (int i = 0; i < 3; ++i) {
    const FunctionRef& f = t.kind == TransferFunctions::Single ? t.single : t.four[i];
    if (!f) continue;
    auto r = function_eval(*f, RealList{*ch[i]});
    if (r && !r->empty()) *ch[i] = (*r)[0];
  }
  return c;
}

bool color_cmyk_to_rgb_bytes(std::span<const uint8_t> cmyk, std::span<uint8_t> rgb) {
  if (cmyk.size() % 4 != 0 || rgb.size() != cmyk.size() / 4 * 3) return false;
  return icc_convert_bytes(builtin_cmyk_icc(), cmyk, rgb);
}

// Searches for inks by Newton's method: black is fixed at the start, and cyan, magenta and yellow
// are corrected until the profile's RGB matches the target.
std::optional<std::array<float, 4>> color_rgb_to_cmyk_estimate(const ColorSpace& space,
                                                               const RealList& components,
                                                               PageState* page) {
  // Must come before the conversion, because color_quantise turns NaN into 0 and the estimate
  // would then describe a different colour.
  for (float v : components)
    if (!finite(v)) return std::nullopt;
  const Rgba rgba = color_to_rgba8(space, components, 1.0f, page);
  float target[3] = {rgba.r, rgba.g, rgba.b};
  for (float& v : target) {
    if (!finite(v)) return std::nullopt;
    v = clamp01(v);
  }
  CmykMemo& memo = t_cmyk_memo;
  // Exact comparison works because the targets are multiples of 1/255. The lookup follows
  // color_to_rgba8, so a hit still sets the page's fallback flag.
  if (memo.valid && memo.key[0] == target[0] && memo.key[1] == target[1] &&
      memo.key[2] == target[2])
    return memo.value;
  const IccHandle* h = builtin_cmyk_float_transform();
  if (!h) return std::nullopt;
  auto eval = [h](const float cmyk[4], float rgb[3]) {
    if (!icc_run_floats(*h, std::span<const float>(cmyk, 4), std::span<float>(rgb, 3)))
      return false;
    return finite(rgb[0]) && finite(rgb[1]) && finite(rgb[2]);
  };
  float v[4] = {1.0f - target[0], 1.0f - target[1], 1.0f - target[2], 0.0f};
  const float q = 1.0f - std::max({target[0], target[1], target[2]});
  // Little black for light colours and much for dark ones: white has q = 0 and no black, q = 0.5
  // gives about 0.10, and q = 1 gives full black.
  v[3] = 0.4f * q * q + 0.6f * std::pow(q, 8.0f);
  for (int iter = 0; iter < 12; ++iter) {
    float cur[3];
    if (!eval(v, cur)) return std::nullopt;
    // The tolerance is half of 1/255, half a byte step on each channel.
    if (std::fabs(cur[0] - target[0]) < 0.0019607844f &&
        std::fabs(cur[1] - target[1]) < 0.0019607844f &&
        std::fabs(cur[2] - target[2]) < 0.0019607844f)
      break;
    float j[3][3];  // j[row][column]: d(channel row) / d(ink column)
    for (int col = 0; col < 3; ++col) {
      // Steps backwards near full ink so that the probe stays within 0..1; dividing by the signed
      // step keeps the slope's sign right.
      const float step = v[col] > 0.98f ? -0.02f : 0.02f;
      float moved[4] = {v[0], v[1], v[2], v[3]};
      moved[col] += step;
      float m[3];
      if (!eval(moved, m)) return std::nullopt;
      for (int row = 0; row < 3; ++row) j[row][col] = (m[row] - cur[row]) / step;
    }
    const float r[3] = {target[0] - cur[0], target[1] - cur[1], target[2] - cur[2]};
    auto det3 = [](const float a[3][3]) {
      return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
             a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
             a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    const float det = det3(j);
    // With no usable slope the search stops and keeps the current inks as its answer.
    if (!finite(det) || std::fabs(det) < 1e-9f) break;
    float d[3];
    bool usable = true;
    for (int col = 0; col < 3; ++col) {
      // Cramer's rule: the residual replaces one column of the slope matrix at a time, and the
      // ratio of determinants is that ink's correction.
      float a[3][3];
      for (int row = 0; row < 3; ++row)
        for (int k = 0; k < 3; ++k) a[row][k] = k == col ? r[row] : j[row][k];
      d[col] = det3(a) / det;
      if (!finite(d[col])) usable = false;
    }
    if (!usable) break;
    for (int col = 0; col < 3; ++col) v[col] = clamp01(v[col] + d[col]);
  }
  // Reached after convergence, an early stop or twelve rounds alike. A transform failure returns
  // earlier and leaves the previous entry in place.
  memo.valid = true;
  std::copy(target, target + 3, memo.key);
  memo.value = {v[0], v[1], v[2], v[3]};
  return memo.value;
}

}  // namespace folaria::interpret
