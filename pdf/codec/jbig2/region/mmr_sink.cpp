/*
 * Writes the CCITT decoder's output into 32-bit words whose top bit is the leftmost pixel. Single
 * pixels gather in a pending byte that is stored when full or at the end of the row, while byte
 * runs go straight to the bitmap. Both advance the same column, and end_row moves on to the next
 * row.
 */
#include "pdf/codec/jbig2/region/mmr.h"

namespace folaria::jbig2 {

void Jbig2MmrSink::push_pixel(int colour) {
  pending = uint8_t((pending << 1) | (colour & 1));
  ++pending_count;
  ++x;
  if (pending_count == 8) {
    uint32_t start = x - 8;
    if (row < bitmap->height && start < bitmap->width) {
      uint32_t b = pending;
      // Columns past the width within this byte are cleared to keep the padding at 0.
      uint32_t valid = bitmap->width - start;
      if (valid < 8) b &= 0xFFu << (8 - valid);
      bitmap->data[row_offset + start / 32] |= b << (24 - (start % 32));
    }
    pending = 0;
    pending_count = 0;
  }
}

// Call this with no pixels pending: it moves x but leaves pending alone, so a half-filled byte
// would later land in the wrong column. From x = 24, four bytes at width 40 are clipped to 24..39:
// one byte finishes word 0 and one starts word 1.
void Jbig2MmrSink::push_bytes(size_t n, int colour) {
  uint64_t end64 = uint64_t(x) + uint64_t(n) * 8;
  uint32_t end = end64 > bitmap->width ? bitmap->width : uint32_t(end64);
  if (colour && row < bitmap->height && x < end) {
    uint32_t* r = bitmap->data.data() + row_offset;
    uint32_t c = x;
    while (c < end && (c & 31)) {
      uint32_t upto = std::min<uint32_t>(end, (c | 7) + 1);
      uint32_t cnt = upto - c;
      r[c / 32] |= ((0xFFu << (8 - cnt)) & 0xFF) << (24 - (c % 32));
      c = upto;
    }
    while (c + 32 <= end) {
      r[c / 32] = 0xFFFFFFFFu;
      c += 32;
    }
    while (c < end) {
      uint32_t upto = std::min<uint32_t>(end, c + 8);
      uint32_t cnt = upto - c;
      r[c / 32] |= ((0xFFu << (8 - cnt)) & 0xFF) << (24 - (c % 32));
      c = upto;
    }
  }
  // The unclipped position is kept, so pixels after a run that passed the width are dropped as
  // well.
  x = end64 > UINT32_MAX ? UINT32_MAX : uint32_t(end64);
}

void Jbig2MmrSink::end_row() {
  if (pending_count > 0) {
    uint32_t start = x - pending_count;
    if (row < bitmap->height && start < bitmap->width) {
      // Left-aligns a partial byte: the three pixels 101 become 0xA0.
      uint32_t b = uint32_t(pending) << (8 - pending_count);
      uint32_t valid = bitmap->width - start;
      if (valid < 8) b &= 0xFFu << (8 - valid);
      b &= 0xFF;
      // The pending pixels may straddle a word boundary only at byte granularity; start is byte
      // aligned.
      bitmap->data[row_offset + start / 32] |= b << (24 - (start % 32));
    }
  }
  x = 0;
  pending = 0;
  pending_count = 0;
  ++row;
  row_offset = uint64_t(row) * bitmap->stride;
}

}  // namespace folaria::jbig2
