#pragma once
// The PNG files of single page images: 8-bit RGB, adaptive row filters, fastest deflate.
#include <cstdint>
#include <span>
#include <vector>

#include "app/core/expected.h"

namespace orvanta {

// Signature, IHDR (truecolour, 8 bits, no interlace), IDAT chunks, IEND; nothing else.
// `rgb` holds 3 * width * height bytes, rows top to bottom.
Result<std::vector<std::uint8_t>> encode_page_png(std::span<const std::uint8_t> rgb,
                                                  std::uint32_t width, std::uint32_t height);

// Keeps the first three bytes of every four (the alpha of a page image is always opaque).
std::vector<std::uint8_t> drop_alpha(std::span<const std::uint8_t> rgba);

}  // namespace orvanta
