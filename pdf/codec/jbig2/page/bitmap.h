#pragma once
// One-bit bitmaps, composition, and the records shared by every region segment.
#include <array>
#include <cstdint>
#include <vector>

#include "pdf/codec/jbig2/common.h"

namespace folaria::jbig2 {

inline constexpr uint64_t kStorageAllowance = 0x1000058;  // 32-bit words held in stored results

// Rows of 32-bit words; the leftmost pixel of a word is its most significant bit; bits past the
// width in a row's last word are always 0.
struct Jbig2Bitmap {
  std::vector<uint32_t> data;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
  uint32_t x = 0;
  uint32_t y = 0;

  uint32_t* row(uint32_t r) { return data.data() + size_t(r) * stride; }
  const uint32_t* row(uint32_t r) const { return data.data() + size_t(r) * stride; }
  int pixel(int64_t px, int64_t py) const {
    if (px < 0 || py < 0 || px >= width || py >= height) return 0;
    return (data[size_t(py) * stride + size_t(px >> 5)] >> (31 - (px & 31))) & 1;
  }
  void set(uint32_t px, uint32_t py) {
    data[size_t(py) * stride + (px >> 5)] |= 0x80000000u >> (px & 31);
  }
  uint64_t word_count() const { return data.size(); }
};

enum class Jbig2CombinationOperator : uint8_t { Or = 0, And = 1, Xor = 2, Xnor = 3, Replace = 4 };

struct Jbig2RegionInfo {
  uint32_t width = 0, height = 0, x = 0, y = 0;
  Jbig2CombinationOperator op = Jbig2CombinationOperator::Or;
  bool colour_extension = false;
};

// Coded as signed bytes; wider here because a pattern dictionary's first AT pixel is -HDPW.
struct Jbig2AtPixel {
  int16_t x = 0, y = 0;
  bool operator==(const Jbig2AtPixel&) const = default;
};

struct Jbig2GenericRegionHeader {
  Jbig2RegionInfo region;
  bool mmr = false;
  uint8_t gb_template = 0;
  bool typical_prediction = false;
  std::array<Jbig2AtPixel, 4> at{};
  std::span<const uint8_t> data;
};

// Width and height at most 65535 and their product at most 0x10000000, else Limit/kLimitBitmapSize.
Jbig2Status jbig2_check_bitmap_size(uint64_t width, uint64_t height);
Jbig2Result<Jbig2Bitmap> jbig2_make_bitmap(uint32_t width, uint32_t height, uint32_t x, uint32_t y,
                                           bool fill_one);
void jbig2_compose(Jbig2Bitmap& dst, const Jbig2Bitmap& src, int32_t x, int32_t y,
                   Jbig2CombinationOperator op);
Jbig2Result<Jbig2Bitmap> jbig2_bitmap_extract(const Jbig2Bitmap& src, uint32_t width,
                                              uint32_t height, uint32_t x, uint32_t y);
// Copies columns [x, x + width) of src (all rows) into a new bitmap at 0, 0.
Jbig2Result<Jbig2Bitmap> jbig2_bitmap_columns(const Jbig2Bitmap& src, uint32_t x, uint32_t width);

Jbig2Result<Jbig2RegionInfo> jbig2_parse_region_info(Jbig2Reader& r);
// The generic AT pixels for a template: 4 pairs for template 0, 1 pair otherwise.
Jbig2Result<std::array<Jbig2AtPixel, 4>> jbig2_read_generic_at(Jbig2Reader& r, uint8_t gb_template);
Jbig2Result<Jbig2GenericRegionHeader> jbig2_parse_generic_region_header(Jbig2Reader& r,
                                                                        bool unknown_length);

}  // namespace folaria::jbig2
