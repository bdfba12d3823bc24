#pragma once
// Value types shared by every stage of the rasteriser.
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace folaria::raster {

// A broken internal invariant. Thrown inside the rasteriser and turned into an error value
// by the render entry points, so a bad recording ends that render, never the process.
struct RasterInvariant : std::runtime_error {
  using std::runtime_error::runtime_error;
};
[[noreturn]] inline void invariant_failed(const char* what) { throw RasterInvariant(what); }
#define FOLARIA_RASTER_CHECK(cond, what)                    \
  do {                                                      \
    if (!(cond)) ::folaria::raster::invariant_failed(what); \
  } while (0)

struct PremulRgba8 {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  uint32_t to_u32() const {
    return uint32_t(r) | (uint32_t(g) << 8) | (uint32_t(b) << 16) | (uint32_t(a) << 24);
  }
  static PremulRgba8 from_u32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  }
  bool operator==(const PremulRgba8&) const = default;
};
static_assert(sizeof(PremulRgba8) == 4);

// x * 255 + 0.5 limited to 0..255 and truncated; NaN gives 0.
inline uint8_t f32_to_u8(float x) {
  float v = x * 255.0f;
  v = v + 0.5f;
  if (!(v >= 0.0f)) return 0;
  if (v > 255.0f) v = 255.0f;
  return uint8_t(v);
}

struct PremulColor {
  PremulRgba8 premul_u8;
  float premul_f32[4] = {0, 0, 0, 0};
  // From a straight sRGB colour.
  static PremulColor from_straight(float r, float g, float b, float alpha) {
    PremulColor c;
    c.premul_f32[0] = r * alpha;
    c.premul_f32[1] = g * alpha;
    c.premul_f32[2] = b * alpha;
    c.premul_f32[3] = alpha;
    c.premul_u8 = {f32_to_u8(c.premul_f32[0]), f32_to_u8(c.premul_f32[1]),
                   f32_to_u8(c.premul_f32[2]), f32_to_u8(c.premul_f32[3])};
    return c;
  }
};

enum class Mix : uint8_t {
  Normal = 0,
  Multiply,
  Screen,
  Overlay,
  Darken,
  Lighten,
  ColorDodge,
  ColorBurn,
  HardLight,
  SoftLight,
  Difference,
  Exclusion,
  Hue,
  Saturation,
  Color,
  Luminosity
};
enum class Compose : uint8_t {
  Clear = 0,
  Copy,
  Dest,
  SrcOver,
  DestOver,
  SrcIn,
  DestIn,
  SrcOut,
  DestOut,
  SrcAtop,
  DestAtop,
  Xor,
  Plus,
  PlusLighter
};
struct BlendMode {
  Mix mix = Mix::Normal;
  Compose compose = Compose::SrcOver;
  bool is_default() const { return mix == Mix::Normal && compose == Compose::SrcOver; }
  bool operator==(const BlendMode&) const = default;
};
const char* mix_name(Mix m);
const char* compose_name(Compose c);

enum class FillRule : uint8_t { NonZero = 0, EvenOdd = 1 };

enum class SimdLevel : uint8_t { Fallback = 0, Sse4_2 = 1, Avx2 = 2 };
const char* simd_level_name(SimdLevel l);

struct Pixmap {
  std::vector<PremulRgba8> data;
  uint16_t width = 0;
  uint16_t height = 0;
  bool maybe_translucent = true;
  PremulRgba8& at(uint32_t x, uint32_t y) { return data.at(size_t(y) * width + x); }
  const PremulRgba8& at(uint32_t x, uint32_t y) const { return data.at(size_t(y) * width + x); }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(data.data()); }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(data.data()); }
};
using SharedPixmap = std::shared_ptr<const Pixmap>;

// What a render's target holds before the render: anything (every pixel is written), or zeros,
// as a new pixmap does (pixels that stay clear are left as they are).
enum class TargetHolds : uint8_t { Anything, Zeros };

Pixmap canvas_pixmap_new(uint16_t width, uint16_t height);
Pixmap canvas_pixmap_from_data(std::vector<PremulRgba8> data, uint16_t width, uint16_t height,
                               bool maybe_translucent);

struct MaskRepr {
  std::vector<uint8_t> data;
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t at(uint32_t x, uint32_t y) const { return data.at(size_t(y) * width + x); }
};
using Mask = std::shared_ptr<const MaskRepr>;

Mask canvas_mask_from_pixmap(const Pixmap& pixmap, bool use_alpha);
Mask canvas_mask_from_data(std::vector<uint8_t> data, uint16_t width, uint16_t height);

struct RectU16 {
  uint16_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool operator==(const RectU16&) const = default;
};

struct Point {
  float x = 0, y = 0;
};
struct Line {
  Point p0, p1;
};

// v clamped to 0..65535 and truncated toward zero; NaN gives 0.
inline uint16_t u16sat(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 65535.0f) return 65535;
  return uint16_t(v);
}
inline uint16_t u16sat(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 65535.0) return 65535;
  return uint16_t(v);
}

}  // namespace folaria::raster
