#pragma once
// The PNG files the subcommands write.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace ovpdf {

enum class PngColour { Gray, GrayAlpha, Rgb, Rgba };

struct PngRows {
  uint32_t width = 0, height = 0;
  PngColour colour = PngColour::Rgba;
  // Fills row y: width samples of the colour's channels, 8 bits each.
  std::function<void(uint32_t y, uint8_t* row)> row;
  // The lowest compression and the Sub filter, for pictures written often and read once.
  bool fast = false;
};

// Writes the user's output file (tools/ovpdf/output_file.h): "" or what failed.
std::string write_png_file(const std::string& path, const PngRows& rows);

// Straight-alpha RGBA of n premultiplied RGBA pixels; a pixel of zero alpha is all zeros.
void unpremultiply_rgba(const uint8_t* premultiplied, size_t n, uint8_t* out);

}  // namespace ovpdf
