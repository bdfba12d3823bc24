/*
 * Turns predicted PNG or TIFF rows back into plain samples, from input that may arrive in pieces
 * of any size. step() gathers bytes in cur_ until a row is whole, undo_row() undoes it in place
 * through one of the two row functions, and the result waits behind pending_ until the output has
 * taken it. A PNG row is undone against the row above, kept in prev_; a TIFF row needs only
 * itself. Waiting output is written before more input is taken, because it lies in the buffers the
 * next row will use.
 */
#include "pdf/codec/predictor.h"

#include <algorithm>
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
      // Left to right matters: dst[i - bpp] must already be undone. With bpp 1, the bytes 5, 1, 1
      // become 5, 6, 7.
      for (size_t i = 0; i < len; ++i) dst[i] = src[i] + (i >= bpp ? dst[i - bpp] : 0);
      return true;
    case 2:
      for (size_t i = 0; i < len; ++i) dst[i] = src[i] + up[i];
      return true;
    case 3:
      // The two neighbours are added as int before halving, so 255 and 255 average to 255 instead
      // of wrapping at eight bits.
      for (size_t i = 0; i < len; ++i)
        dst[i] = src[i] + static_cast<uint8_t>(((i >= bpp ? dst[i - bpp] : 0) + up[i]) / 2);
      return true;
    case 4:
      for (size_t i = 0; i < len; ++i) {
        const int a = i >= bpp ? dst[i - bpp] : 0, b = up[i], c = i >= bpp ? up[i - bpp] : 0;
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        // The neighbour nearest to a + b - c wins, ties going to a, then b. For a = 10, b = 20, c
        // = 15, p is 15 and the distances are 5, 5 and 0, so c is added.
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
    // The first pixel has nothing to its left and stands as it is.
    for (uint64_t i = colors; i < samples && i < len; ++i)
      d[i] = static_cast<uint8_t>(d[i] + d[i - colors]);
    return;
  }
  if (bpc == 16) {
    for (uint64_t i = colors; i < samples && 2 * i + 1 < len; ++i) {
      // Samples are big-endian and summed whole, so a carry crosses the bytes: 0x00FF plus 0x0001
      // gives 0x0100.
      const uint16_t v = static_cast<uint16_t>((d[2 * i] << 8) | d[2 * i + 1]);
      const uint16_t p =
          static_cast<uint16_t>((d[2 * (i - colors)] << 8) | d[2 * (i - colors) + 1]);
      const uint16_t s = static_cast<uint16_t>(v + p);
      d[2 * i] = static_cast<uint8_t>(s >> 8);
      d[2 * i + 1] = static_cast<uint8_t>(s);
    }
    return;
  }
  // Smaller samples are packed from the high bit down and never straddle a byte. With bpc 4,
  // sample 3 starts at bit 12: byte 1, shift 0. Masking the sum keeps its overflow out of the
  // neighbouring sample.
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

PredictorKernel::PredictorKernel(const Rows& r, uint64_t max_row)
    : r_(r), in_row_(r.row + (r.png ? 1 : 0)), drop_(in_row_ > max_row) {}

void PredictorKernel::undo_row(uint64_t have) {
  const size_t len = static_cast<size_t>(have - (r_.png ? 1 : 0));
  if (r_.png) {
    // The row above the first is zeros, as long as the first row's data.
    if (prev_.size() < have) prev_.resize(static_cast<size_t>(have), 0);
    uint8_t* row = cur_.data() + 1;
    // Undone in place; a tag above 4 leaves the row as it is.
    codec_png_unfilter_row(cur_[0], row, prev_.data() + 1, row, len, static_cast<size_t>(r_.bpp));
    // The undone row becomes the row above for the next one, and the old buffer is reused for
    // gathering.
    cur_.swap(prev_);
    pending_ = prev_.data() + 1;
  } else {
    uint8_t* row = cur_.data();
    codec_tiff_undo_row(row, len, r_.colors, r_.samples, r_.bpc);
    const uint64_t used = r_.samples * r_.bpc;
    // Only a full-length row ends in padding. With 12 bits used, 0xFF00 >> 4 leaves 0xF0 in the
    // low byte, which keeps the last sample's four bits.
    if (r_.policy.clear_tail_bits && len == r_.row && r_.bpc < 8 && used % 8)
      row[len - 1] &= static_cast<uint8_t>(0xFF00 >> (used % 8));
    pending_ = row;
  }
  pending_n_ = len;
  pending_at_ = 0;
}

Step PredictorKernel::step(const uint8_t* in, size_t n, uint8_t* out, size_t room, bool last) {
  Step s;
  auto bad = [&](BadKind k) {
    s.end = StepEnd::Bad;
    s.bad = k;
    return s;
  };
  while (true) {
    if (pending_at_ < pending_n_) {
      const size_t k = std::min(room - s.made, pending_n_ - pending_at_);
      if (k) std::memcpy(out + s.made, pending_ + pending_at_, k);
      s.made += k;
      pending_at_ += k;
      if (pending_at_ < pending_n_) {
        s.end = StepEnd::OutputFull;
        return s;
      }
    }
    // A row of no bytes would take no input and loop for ever, so it fails at once.
    if (in_row_ == 0 || (r_.fails_at_row && have_ >= in_row_)) return bad(BadKind::Data);
    if (s.used == n) {
      const bool kept = have_ && !drop_ && !r_.fails_at_row;
      const ShortRow rule = r_.png ? r_.policy.png_short : r_.policy.tiff_short;
      if (!last || !kept || rule == ShortRow::Drop) {
        s.end = last ? StepEnd::End : StepEnd::NeedInput;
        return s;
      }
      if (rule == ShortRow::Fail) return bad(BadKind::Truncated);
      // Undone as far as it goes; a PNG row of its tag alone gives nothing.
      undo_row(have_);
      have_ = 0;
      continue;
    }
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n - s.used, in_row_ - have_));
    const bool keep = !drop_ && !r_.fails_at_row;
    if (keep) {
      // The row's storage grows with its data: a row the parameters make huge costs only what
      // comes of it.
      if (cur_.size() < have_ + k)
        cur_.resize(static_cast<size_t>(
            std::min<uint64_t>(in_row_, std::max<uint64_t>(have_ + k, 2 * cur_.size()))));
      std::memcpy(cur_.data() + have_, in + s.used, k);
      // The tag is judged as soon as it arrives, before the rest of its row.
      if (r_.png && have_ == 0 && r_.policy.fail_unknown_tag && cur_[0] > 4) {
        unknown_tag_ = cur_[0];
        return bad(BadKind::Data);
      }
    }
    have_ += k;
    s.used += k;
    // With fails_at_row, have_ stays at in_row_, so the next turn of the loop ends Bad.
    if (have_ == in_row_ && !r_.fails_at_row) {
      if (keep) undo_row(have_);
      have_ = 0;
    }
  }
}

}  // namespace folaria::codec
