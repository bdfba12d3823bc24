/*
 * Turns enum values into fixed name strings and builds the pixmaps and masks the rasteriser works
 * on. Buffers are row-major with width * height entries, which the builders taking caller data
 * check before adopting it by move. Masks are filled while mutable, then returned as shared
 * pointers to const.
 */
#include "pdf/raster/core/types.h"

namespace folaria::raster {

const char* mix_name(Mix m) {
  static const char* const names[] = {"Normal",    "Multiply",   "Screen",     "Overlay",
                                      "Darken",    "Lighten",    "ColorDodge", "ColorBurn",
                                      "HardLight", "SoftLight",  "Difference", "Exclusion",
                                      "Hue",       "Saturation", "Color",      "Luminosity"};
  // Masking keeps the index inside the 16 names, so a value of 16 wraps to Normal.
  return names[uint8_t(m) & 15];
}
const char* compose_name(Compose c) {
  static const char* const names[] = {"Clear",    "Copy",   "Dest",   "SrcOver",    "DestOver",
                                      "SrcIn",    "DestIn", "SrcOut", "DestOut",    "SrcAtop",
                                      "DestAtop", "Xor",    "Plus",   "PlusLighter"};
  uint8_t i = uint8_t(c);
  // Fourteen names are no power of two, so a range test replaces the mask used for Mix.
  return i < 14 ? names[i] : "?";
}
const char* simd_level_name(SimdLevel l) {
  switch (l) {
    case SimdLevel::Fallback:
      return "Fallback";
    case SimdLevel::Sse4_2:
      return "Sse4_2";
    default:
      return "Avx2";
  }
}

Pixmap canvas_pixmap_new(uint16_t width, uint16_t height) {
  Pixmap p;
  p.width = width;
  p.height = height;
  // Widening first matters: 65535 * 65535 would overflow int.
  p.data.assign(size_t(width) * height, PremulRgba8{});
  p.maybe_translucent = true;
  return p;
}

Pixmap canvas_pixmap_from_data(std::vector<PremulRgba8> data, uint16_t width, uint16_t height,
                               bool maybe_translucent) {
  FOLARIA_RASTER_CHECK(data.size() == size_t(width) * height, "pixmap size mismatch");
  Pixmap p;
  p.data = std::move(data);
  p.width = width;
  p.height = height;
  p.maybe_translucent = maybe_translucent;
  return p;
}

Mask canvas_mask_from_pixmap(const Pixmap& pixmap, bool use_alpha) {
  auto m = std::make_shared<MaskRepr>();
  m->width = pixmap.width;
  m->height = pixmap.height;
  m->data.resize(pixmap.data.size());
  for (size_t i = 0; i < pixmap.data.size(); i++) {
    const PremulRgba8& p = pixmap.data[i];
    // Alpha is copied unchanged; otherwise the premultiplied channels are weighted as stored, so
    // transparency already darkens the result.
    if (use_alpha) {
      m->data[i] = p.a;
      continue;
    }
    float r = (float(p.r) / 255.0f) * 0.2126f;
    float g = (float(p.g) / 255.0f) * 0.7152f;
    float b = (float(p.b) / 255.0f) * 0.0722f;
    float l = (r + g) + b;
    // Adding 0.5 makes the truncating cast round: opaque pure green gives 182.376, then 182.876,
    // stored as 182.
    float v = l * 255.0f + 0.5f;
    if (v < 0.0f) v = 0.0f;
    if (v > 255.0f) v = 255.0f;
    m->data[i] = uint8_t(v);
  }
  return m;
}

Mask canvas_mask_from_data(std::vector<uint8_t> data, uint16_t width, uint16_t height) {
  FOLARIA_RASTER_CHECK(data.size() == size_t(width) * height, "mask size mismatch");
  auto m = std::make_shared<MaskRepr>();
  m->data = std::move(data);
  m->width = width;
  m->height = height;
  return m;
}

}  // namespace folaria::raster
