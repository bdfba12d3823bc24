#pragma once
// Scenes that show whether curves keep their weight, and the measure: pixels of a 200 by 200
// picture off by more than 16 levels from an 8x supersampled reference. The raster bench puts
// cairo beside our levels; the scene tests hold our levels to cairo's counts.
#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "pdf/raster/core/types.h"

namespace folaria::raster {

// Scenes where flattening shows: curved fills at glyph and page sizes, curved strokes with round
// caps, dashes along curves, and a self-crossing even-odd polygon. Opaque black on a clear
// target; no transform of their own (the reference scales them).
inline std::vector<std::pair<const char*, std::string>> weight_scenes() {
  std::ostringstream circles;
  circles << "fill ";
  double x = 12;
  for (double r : {2.0, 3.0, 4.5, 7.0, 11.0, 17.0, 26.0}) {
    const double k = 0.5523 * r, cx = x + r, cy = 180 - r;
    circles << "M " << cx + r << " " << cy << " C " << cx + r << " " << cy + k << " " << cx + k
            << " " << cy + r << " " << cx << " " << cy + r << " C " << cx - k << " " << cy + r
            << " " << cx - r << " " << cy + k << " " << cx - r << " " << cy << " C " << cx - r
            << " " << cy - k << " " << cx - k << " " << cy - r << " " << cx << " " << cy - r
            << " C " << cx + k << " " << cy - r << " " << cx + r << " " << cy - k << " " << cx + r
            << " " << cy << " Z ";
    x += 2 * r + 4;
  }
  return {
      {"filled_cubic",
       "fill M 20 90 C 20 10 130 5 180 60 C 200 90 120 130 60 120 C 40 116 20 110 20 90 Z\n" +
           circles.str() + "\n"},
      {"curved_stroke",
       "stroke width=1.5 join=round : M 10 20 C 60 -10 120 60 190 20\n"
       "stroke width=3 join=round : M 10 60 C 40 140 160 0 190 100\n"
       "stroke width=0.8 join=round : M 20 190 C 20 120 180 120 180 190\n"},
      {"round_caps",
       "stroke width=7 cap=round join=round : M 20 30 C 50 10 70 60 90 30\n"
       "stroke width=4 cap=round join=round : M 110 40 Q 150 0 180 50\n"
       "stroke width=10 cap=round : M 30 100 L 31 100\n"
       "stroke width=5 cap=round join=round : M 60 160 C 90 120 140 200 170 150\n"},
      {"dashes_on_curves",
       "stroke width=2.5 dash=9,5 join=round : M 100 30 C 160 30 170 100 170 100 C 170 160 40 "
       "170 30 100 C 30 50 60 30 100 30 Z\n"
       "stroke width=1.2 dash=4,3 dash_offset=1.5 : M 20 180 C 70 130 130 230 180 180\n"},
      {"evenodd_star",
       "fill_rule evenodd\nfill M 100 10 L 153 172 L 15 72 L 185 72 L 47 172 Z\n"
       "fill M 30 185 L 60 120 L 90 185 L 20 140 L 100 140 Z\n"},
  };
}

// Box-averaged premultiplied bytes of an 8x image, to the nearest level.
inline std::vector<PremulRgba8> downsample8(const Pixmap& big, uint16_t w, uint16_t h) {
  std::vector<PremulRgba8> out(size_t(w) * h);
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) {
      uint32_t acc[4] = {0, 0, 0, 0};
      for (uint32_t j = 0; j < 8; j++)
        for (uint32_t i = 0; i < 8; i++) {
          const PremulRgba8& p = big.at(x * 8 + i, y * 8 + j);
          acc[0] += p.r, acc[1] += p.g, acc[2] += p.b, acc[3] += p.a;
        }
      out[size_t(y) * w + x] = {uint8_t((acc[0] + 32) / 64), uint8_t((acc[1] + 32) / 64),
                                uint8_t((acc[2] + 32) / 64), uint8_t((acc[3] + 32) / 64)};
    }
  return out;
}

// Pixels of which some channel is off by more than 16 levels.
inline int off_by_16(const std::vector<PremulRgba8>& a, const std::vector<PremulRgba8>& b) {
  int n = 0;
  for (size_t i = 0; i < a.size(); i++) {
    const int d = std::max({std::abs(a[i].r - b[i].r), std::abs(a[i].g - b[i].g),
                            std::abs(a[i].b - b[i].b), std::abs(a[i].a - b[i].a)});
    n += d > 16;
  }
  return n;
}

}  // namespace folaria::raster
