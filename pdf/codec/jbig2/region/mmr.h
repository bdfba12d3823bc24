#pragma once
// MMR (T.6 two-dimensional) coded bitmaps, decoded by the shared CCITT decoder.
#include <cstddef>
#include <span>

#include "pdf/codec/jbig2/page/bitmap.h"

namespace folaria::jbig2 {

// Writes the CCITT decoder's pixels into an all-0 bitmap, clipped to its width and rows.
struct Jbig2MmrSink {
  Jbig2Bitmap* bitmap = nullptr;
  uint64_t row_offset = 0;
  uint32_t x = 0;
  uint32_t row = 0;
  uint8_t pending = 0;
  uint8_t pending_count = 0;

  void push_pixel(int colour);
  void push_bytes(size_t n, int colour);
  void end_row();
};

// Decodes into an all-0 target; returns the bytes consumed, or Region/2.
Jbig2Result<size_t> jbig2_decode_mmr(Jbig2Bitmap& target, std::span<const uint8_t> data);

}  // namespace folaria::jbig2
