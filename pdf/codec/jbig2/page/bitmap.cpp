/*
 * Builds, combines and cuts one-bit bitmaps a 32-bit word at a time, and parses the header fields
 * that region segments share. New bitmaps come from jbig2_make_bitmap, which checks the size
 * before it allocates; extraction builds on it too. The word-wise code relies on the padding bits
 * past a row's width being 0, so each function that writes whole words has to keep them so. The
 * parsers read from the caller's Jbig2Reader in stream order and stop at the first bad field.
 */
#include "pdf/codec/jbig2/page/bitmap.h"

#include <algorithm>

namespace folaria::jbig2 {

// Zero sizes pass. The side limits are tested first, so the product is formed from values of at
// most 65535 and cannot overflow; 16384 by 16384 is exactly the largest area allowed.
Jbig2Status jbig2_check_bitmap_size(uint64_t width, uint64_t height) {
  if (width > 0xFFFF || height > 0xFFFF || width * height > 0x10000000)
    return err_limit(kLimitBitmapSize);
  return ok_status();
}

Jbig2Result<Jbig2Bitmap> jbig2_make_bitmap(uint32_t width, uint32_t height, uint32_t x, uint32_t y,
                                           bool fill_one) {
  J2_CHECK(jbig2_check_bitmap_size(width, height));
  Jbig2Bitmap b;
  b.width = width;
  b.height = height;
  b.stride = (width + 31) / 32;
  b.x = x;
  b.y = y;
  b.data.assign(size_t(b.stride) * height, fill_one ? 0xFFFFFFFFu : 0u);
  // Filling with ones also sets the padding, which must be 0. For width 40 the last word holds 8
  // pixels and the mask is 0xFF000000. A width that is a multiple of 32 has no padding, and its
  // shift by 32 would be undefined.
  if (fill_one && (width & 31) != 0) {
    uint32_t mask = 0xFFFFFFFFu << (32 - (width & 31));
    for (uint32_t r = 0; r < height; ++r) b.row(r)[b.stride - 1] &= mask;
  }
  return b;
}

namespace {

// Works on whole words, and Xnor turns clear padding into ones, so the caller must mask the
// result.
inline uint32_t combine(uint32_t s, uint32_t d, Jbig2CombinationOperator op) {
  switch (op) {
    case Jbig2CombinationOperator::Or:
      return d | s;
    case Jbig2CombinationOperator::And:
      return d & s;
    case Jbig2CombinationOperator::Xor:
      return d ^ s;
    case Jbig2CombinationOperator::Xnor:
      return ~(d ^ s);
    case Jbig2CombinationOperator::Replace:
      return s;
  }
  return d;
}

inline int32_t sat_add32(int32_t a, int64_t b) {
  int64_t s = int64_t(a) + b;
  if (s > INT32_MAX) return INT32_MAX;
  if (s < INT32_MIN) return INT32_MIN;
  return int32_t(s);
}

// Source bits of row `srow` starting at source column `sx` (may be negative), 32 of them.
inline uint32_t gather(const uint32_t* srow, uint32_t sstride, int64_t sx) {
  // Bits left of column 0 read as 0; words past the end read as 0.
  int64_t wi = sx >> 5;  // floor
  // For sx = -5, wi is -1 and sh is 27: word -1 reads as 0 and word 0 is shifted right by 5, so
  // source column 0 lands in bit column 5.
  unsigned sh = unsigned(sx & 31);
  auto word = [&](int64_t i) -> uint32_t {
    return (i >= 0 && i < int64_t(sstride)) ? srow[i] : 0u;
  };
  // An aligned start returns early because a shift by 32 is undefined.
  if (sh == 0) return word(wi);
  return (word(wi) << sh) | (word(wi + 1) >> (32 - sh));
}

}  // namespace

void jbig2_compose(Jbig2Bitmap& dst, const Jbig2Bitmap& src, int32_t x, int32_t y,
                   Jbig2CombinationOperator op) {
  // The half-open range of destination columns that the source touches. A 40-pixel-wide source at
  // x = -5 gives [0, 35) on a wide enough page. Saturation keeps a far-right position from
  // wrapping round to a negative end.
  int64_t c0 = std::max<int64_t>(x, 0);
  int64_t c1 = std::min<int64_t>(sat_add32(x, src.width), dst.width);
  if (c0 >= c1 || src.height == 0) return;
  // Symbols wholly inside the destination under OR or XOR: the source's clear bits (padding
  // included) leave the destination alone, so whole words apply without masks.
  if ((op == Jbig2CombinationOperator::Or || op == Jbig2CombinationOperator::Xor) && x >= 0 &&
      y >= 0 && int64_t(x) + src.width <= dst.width && int64_t(y) + src.height <= dst.height) {
    const unsigned sh = unsigned(x) & 31;
    const bool xr = op == Jbig2CombinationOperator::Xor;
    for (uint32_t i = 0; i < src.height; ++i) {
      // At x = 40 the row starts in word 1 with a shift of 8: the top 24 bits of a source word go
      // into d[k] and the low 8 into d[k + 1]. The last source word may have no right-hand
      // neighbour in the row, hence the test against dend.
      uint32_t* d = dst.row(uint32_t(y) + i) + (uint32_t(x) >> 5);
      const uint32_t* s = src.row(i);
      const uint32_t* dend = dst.row(uint32_t(y) + i) + dst.stride;
      for (uint32_t k = 0; k < src.stride; ++k) {
        uint32_t hi = s[k] >> sh;
        uint32_t lo = sh ? s[k] << (32 - sh) : 0;
        if (xr) {
          d[k] ^= hi;
          if (lo && d + k + 1 < dend) d[k + 1] ^= lo;
        } else {
          d[k] |= hi;
          if (lo && d + k + 1 < dend) d[k + 1] |= lo;
        }
      }
    }
    return;
  }
  for (uint32_t i = 0; i < src.height; ++i) {
    // A saturated row number is still past the bottom, so the loop ends there instead of wrapping.
    int64_t dy = sat_add32(y, i);
    if (dy < 0) continue;
    if (dy >= dst.height) break;
    uint32_t* drow = dst.row(uint32_t(dy));
    const uint32_t* srow = src.row(i);
    int64_t w0 = c0 >> 5, w1 = (c1 - 1) >> 5;
    for (int64_t w = w0; w <= w1; ++w) {
      int64_t colstart = w * 32;
      uint32_t mask = 0xFFFFFFFFu;
      // Only columns in [c0, c1) may change. For [5, 35) the mask is 0x07FFFFFF in word 0 and
      // 0xE0000000 in word 1. As c1 is at most the destination's width, its padding stays 0 even
      // under Xnor.
      if (colstart < c0) mask &= 0xFFFFFFFFu >> (c0 - colstart);
      if (colstart + 32 > c1) mask &= ~(0xFFFFFFFFu >> (c1 - colstart));
      uint32_t s = gather(srow, src.stride, colstart - x);
      uint32_t d = drow[w];
      drow[w] = (d & ~mask) | (combine(s, d, op) & mask);
    }
  }
}

Jbig2Result<Jbig2Bitmap> jbig2_bitmap_extract(const Jbig2Bitmap& src, uint32_t width,
                                              uint32_t height, uint32_t x, uint32_t y) {
  J2_TRY(Jbig2Bitmap b, jbig2_make_bitmap(width, height, x, y, false));
  // The result has the requested size even where the source does not reach; a window wholly
  // outside it comes back clear.
  if (x >= src.width || y >= src.height) return b;
  // A window of 70 columns at x = 0 over a 50-pixel-wide source has 50 available: one full word
  // and a tail of 18 bits, with the rest left 0.
  uint32_t avail = std::min<uint64_t>(width, uint64_t(src.width) - x);
  uint32_t tail = avail & 31;
  uint32_t full = avail >> 5;
  for (uint32_t r = 0; r < height && uint64_t(y) + r < src.height; ++r) {
    const uint32_t* s = src.row(y + r);
    uint32_t* d = b.row(r);
    if ((x & 31) == 0) {
      uint32_t sw = x >> 5;
      for (uint32_t i = 0; i < full; ++i) d[i] = s[sw + i];
      if (tail) d[full] = s[sw + full] & ~(0xFFFFFFFFu >> tail);
    } else {
      for (uint32_t i = 0; i < full; ++i) d[i] = gather(s, src.stride, int64_t(x) + i * 32);
      if (tail) d[full] = gather(s, src.stride, int64_t(x) + full * 32) & ~(0xFFFFFFFFu >> tail);
    }
  }
  return b;
}

Jbig2Result<Jbig2Bitmap> jbig2_bitmap_columns(const Jbig2Bitmap& src, uint32_t x, uint32_t width) {
  J2_TRY(Jbig2Bitmap b, jbig2_bitmap_extract(src, width, src.height, x, 0));
  // Extraction records the source position in x and y; a column strip has to stand at the origin
  // instead.
  b.x = 0;
  b.y = 0;
  return b;
}

Jbig2Result<Jbig2RegionInfo> jbig2_parse_region_info(Jbig2Reader& r) {
  Jbig2RegionInfo ri;
  J2_TRY(ri.width, r.u32());
  J2_TRY(ri.height, r.u32());
  J2_TRY(ri.x, r.u32());
  J2_TRY(ri.y, r.u32());
  J2_TRY(uint8_t flags, r.u8());
  // Operator values 5 to 7 are refused, so the cast below yields a declared operator. Flags 0x0A
  // give Xor with the colour extension bit set.
  if ((flags & 7) > 4 || (flags & 0xF0) != 0) return err_region(kRegionInvalidFlags);
  ri.op = Jbig2CombinationOperator(flags & 7);
  ri.colour_extension = (flags & 8) != 0;
  return ri;
}

Jbig2Result<std::array<Jbig2AtPixel, 4>> jbig2_read_generic_at(Jbig2Reader& r,
                                                               uint8_t gb_template) {
  std::array<Jbig2AtPixel, 4> at{};
  int n = gb_template == 0 ? 4 : 1;
  for (int i = 0; i < n; ++i) {
    J2_TRY(uint8_t ax, r.u8());
    J2_TRY(uint8_t ay, r.u8());
    // Bytes are signed: 0xFD is -3. The pixel must lie in an earlier row or to the left in the
    // same row, since later ones are not decoded yet: (3, -1) passes and (0, 0) fails. Entries
    // beyond n stay 0, 0.
    at[i] = {int8_t(ax), int8_t(ay)};
    if (!(at[i].y < 0 || (at[i].y == 0 && at[i].x < 0)))
      return err(Jbig2ErrorKind::Template, kTemplateAdaptivePixel);
  }
  return at;
}

Jbig2Result<Jbig2GenericRegionHeader> jbig2_parse_generic_region_header(Jbig2Reader& r,
                                                                        bool unknown_length) {
  Jbig2GenericRegionHeader h;
  J2_TRY(h.region, jbig2_parse_region_info(r));
  J2_TRY(uint8_t flags, r.u8());
  // Flags 0x0C mean no MMR, template 2 and typical prediction on. Adaptive pixels are present in
  // the stream only without MMR, so reading them for MMR data would eat coded bytes.
  h.mmr = flags & 1;
  h.gb_template = (flags >> 1) & 3;
  h.typical_prediction = (flags >> 3) & 1;
  if (!h.mmr) {
    J2_TRY(h.at, jbig2_read_generic_at(r, h.gb_template));
  }
  h.data = r.rest();
  // With an unknown length the data ends in a four-byte row count. It may lower the declared
  // height but not raise it, and it is cut off so that the region decoder does not take it for
  // coded data.
  if (unknown_length) {
    if (h.data.size() < 4) return kInvalid;
    uint32_t rows = read_be32(h.data.data() + h.data.size() - 4);
    if (rows > h.region.height) return err_region(kRegionLargerThanReference);
    h.region.height = rows;
    h.data = h.data.first(h.data.size() - 4);
  }
  return h;
}

}  // namespace folaria::jbig2
