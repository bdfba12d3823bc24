#include "pdf/codec/predictor.h"

#include <cstdlib>
#include <cstring>

namespace folaria::codec {

bool codec_png_unfilter_row(uint8_t tag, const uint8_t* src, const uint8_t* up, uint8_t* dst,
                            size_t len, size_t bpp) {
  switch (tag) {
    case 0:
      if (dst != src) std::memmove(dst, src, len);
      return true;
    case 1:
      for (size_t i = 0; i < len; ++i) dst[i] = src[i] + (i >= bpp ? dst[i - bpp] : 0);
      return true;
    case 2:
      for (size_t i = 0; i < len; ++i) dst[i] = src[i] + up[i];
      return true;
    case 3:
      for (size_t i = 0; i < len; ++i)
        dst[i] = src[i] + static_cast<uint8_t>(((i >= bpp ? dst[i - bpp] : 0) + up[i]) / 2);
      return true;
    case 4:
      for (size_t i = 0; i < len; ++i) {
        const int a = i >= bpp ? dst[i - bpp] : 0, b = up[i], c = i >= bpp ? up[i - bpp] : 0;
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        const int pr = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        dst[i] = static_cast<uint8_t>(src[i] + pr);
      }
      return true;
    default:
      return false;
  }
}

void codec_tiff_undo_row(uint8_t* d, size_t len, uint64_t colors, uint64_t samples, unsigned bpc) {
  if (bpc == 8) {
    for (uint64_t i = colors; i < samples && i < len; ++i)
      d[i] = static_cast<uint8_t>(d[i] + d[i - colors]);
    return;
  }
  if (bpc == 16) {
    for (uint64_t i = colors; i < samples && 2 * i + 1 < len; ++i) {
      const uint16_t v = static_cast<uint16_t>((d[2 * i] << 8) | d[2 * i + 1]);
      const uint16_t p =
          static_cast<uint16_t>((d[2 * (i - colors)] << 8) | d[2 * (i - colors) + 1]);
      const uint16_t s = static_cast<uint16_t>(v + p);
      d[2 * i] = static_cast<uint8_t>(s >> 8);
      d[2 * i + 1] = static_cast<uint8_t>(s);
    }
    return;
  }
  const uint32_t mask = (1u << bpc) - 1;
  auto get = [&](uint64_t i) -> uint32_t {
    const uint64_t bit = i * bpc;
    return (d[bit / 8] >> (8 - bpc - bit % 8)) & mask;
  };
  for (uint64_t i = colors; i < samples && (i * bpc) / 8 < len; ++i) {
    const uint32_t v = (get(i) + get(i - colors)) & mask;
    const uint64_t bit = i * bpc;
    const unsigned shift = static_cast<unsigned>(8 - bpc - bit % 8);
    d[bit / 8] = static_cast<uint8_t>((d[bit / 8] & ~(mask << shift)) | (v << shift));
  }
}

}  // namespace folaria::codec
