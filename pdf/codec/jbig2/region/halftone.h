#pragma once
// Halftone regions: the gray-scale image of bitplanes and the drawing of patterns on the grid.
#include <vector>

#include "pdf/codec/jbig2/pattern/pattern.h"
#include "pdf/codec/jbig2/region/generic.h"

namespace folaria::jbig2 {

struct Jbig2HalftoneRegion {
  Jbig2RegionInfo region;
  bool hmmr = false;
  uint8_t htemplate = 0;
  bool henableskip = false;
  Jbig2CombinationOperator hcombop = Jbig2CombinationOperator::Or;
  uint8_t hdefpixel = 0;
  uint32_t hgw = 0, hgh = 0;
  int32_t hgx = 0, hgy = 0;
  uint16_t hrx = 0, hry = 0;
  std::span<const uint8_t> data;
};

// How a bitplane is spread into the gray values; all give the same values.
enum class Jbig2GrayVariant : uint8_t { Scalar, Lanes4, Lanes8, Auto };

inline uint32_t jbig2_halftone_bpp(uint64_t npats) {
  if (npats <= 1) return 1;
  uint32_t n = 0;
  for (uint64_t v = npats - 1; v; v >>= 1) ++n;
  return n;
}

Jbig2Result<Jbig2HalftoneRegion> jbig2_parse_halftone_region(std::span<const uint8_t> data);
// Gray values of the HGW x HGH grid, row by row.
Jbig2Result<std::vector<uint32_t>> jbig2_gray_scale_decode(const Jbig2HalftoneRegion& h,
                                                           uint32_t hbpp, const Jbig2Bitmap* skip,
                                                           std::vector<uint8_t>& context_buffer,
                                                           Jbig2GrayVariant variant);
Jbig2Status jbig2_decode_halftone_into(const Jbig2HalftoneRegion& h,
                                       const Jbig2StoredPatternDictionary& d, Jbig2Bitmap& target,
                                       std::vector<uint8_t>& context_buffer,
                                       Jbig2GrayVariant variant = Jbig2GrayVariant::Auto);
Jbig2Result<Jbig2RegionBitmap> jbig2_decode_halftone_region(const Jbig2HalftoneRegion& h,
                                                            const Jbig2StoredPatternDictionary& d,
                                                            std::vector<uint8_t>& context_buffer);

}  // namespace folaria::jbig2
