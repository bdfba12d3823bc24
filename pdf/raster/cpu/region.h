#pragma once
// Windows of at most one wide tile (256 × 4 pixels) on a row-major RGBA8 buffer.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace folaria::raster {

// Rows at or beyond `height` are null; x and y count wide tiles from the split area's origin.
struct Region {
  uint8_t* rows[4] = {nullptr, nullptr, nullptr, nullptr};
  uint16_t x = 0, y = 0, width = 0, height = 0;
};

// Cuts the w × h area at (x, y) of a bw × bh buffer into regions, band by band from the top and
// left to right within a band.
void canvas_split_regions(uint16_t w, uint16_t h, uint16_t x, uint16_t y, uint16_t bw, uint16_t bh,
                          uint8_t* buf, size_t buf_len, std::vector<Region>& out);

}  // namespace folaria::raster
