#pragma once
// Colour conversion to sRGB: single colours to RGBA reals whose colour channels are multiples of
// 1/255, runs of 8-bit or real samples to RGB bytes, transfer functions, packed CMYK pixels, and
// the CMYK estimate of an RGB-like colour. Nothing fails loudly: a conversion that cannot be done
// returns false, and a single colour then comes out opaque black.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "pdf/interpret/colour_space.h"
#include "pdf/interpret/function.h"

namespace folaria::interpret {

struct Rgba {
  float r = 0, g = 0, b = 0, a = 1;
  bool operator==(const Rgba&) const = default;
};

// The graphics state's transfer setting: one function for all colour channels, or four of which
// the first three serve red, green and blue.
struct TransferFunctions {
  enum Kind : uint8_t { Single, Four };
  Kind kind = Single;
  FunctionRef single;
  std::array<FunctionRef, 4> four;
};

// Q(v) = trunc(clamp(v * 255 + 0.5, 0, 255)), NaN giving 0.
uint8_t color_quantise(float v);

// A conversion that draws with a substitute colour (an unusable tint transform) sets the page's
// colour_fallback; page may be null outside a page.
Rgba color_to_rgba8(const ColorSpace& space, const RealList& components, float alpha,
                    PageState* page);
inline Rgba color_to_rgba8(const PdfColor& c, PageState* page) {
  return c.space ? color_to_rgba8(*c.space, c.components, c.alpha, page) : Rgba{0, 0, 0, 1};
}
// 8-bit samples of DeviceGray, DeviceRGB, DeviceCMYK and ICCBased spaces (under Pattern spaces
// too); false for every other kind.
bool color_convert_icc_batch(const ColorSpace& space, std::span<const uint8_t> in,
                             std::span<uint8_t> out);
// Real component values of any space to RGB bytes; normalised is true only for values that come
// from an Indexed lookup table.
bool color_convert_image_data(const ColorSpace& space, std::span<const float> in,
                              std::span<uint8_t> out, bool normalised, PageState* page);
RealList tint_convert_separation(const SeparationSpace& s, std::span<const float> in,
                                 PageState* page);
RealList tint_convert_devicen(const DeviceNSpace& s, std::span<const float> in, PageState* page);

Rgba gstate_transfer_apply(Rgba c, const TransferFunctions& t);
bool color_cmyk_to_rgb_bytes(std::span<const uint8_t> cmyk, std::span<uint8_t> rgb);
// (cyan, magenta, yellow, black) whose sRGB value under the built-in CMYK profile is the
// colour's; none for non-finite input or when the profile's transform fails.
std::optional<std::array<float, 4>> color_rgb_to_cmyk_estimate(const ColorSpace& space,
                                                               const RealList& components,
                                                               PageState* page);

}  // namespace folaria::interpret
