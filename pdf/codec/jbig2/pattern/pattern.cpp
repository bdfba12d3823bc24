/*
 * Turns pattern dictionary bytes into separate pattern bitmaps. The seven header bytes give the
 * flags, the pattern size and the highest gray value; the rest codes one wide bitmap holding the
 * patterns side by side. That bitmap is decoded with MMR or arithmetic coding and then cut into
 * columns. Small patterns also get a table of pre-shifted rows, which halftone drawing uses in
 * place of shifting per cell.
 */
#include "pdf/codec/jbig2/pattern/pattern.h"

#include "pdf/codec/jbig2/region/generic.h"
#include "pdf/codec/jbig2/region/mmr.h"

namespace folaria::jbig2 {

Jbig2Result<Jbig2StoredPatternDictionary> jbig2_decode_pattern_dictionary(
    std::span<const uint8_t> data, uint64_t storage_left, uint64_t& budget) {
  if (data.size() < 2 || data[1] == 0 || data.size() < 3 || data[2] == 0 || data.size() < 7)
    return kInvalid;
  const bool hdmmr = data[0] & 1;
  const uint8_t hdtemplate = (data[0] >> 1) & 3;
  const uint32_t hdpw = data[1], hdph = data[2];
  const uint32_t graymax = read_be32(data.data() + 3);
  uint64_t npat = uint64_t(graymax) + 1;
  // Saturating arithmetic keeps a huge count from wrapping to a small charge, and charging comes
  // before anything is allocated.
  J2_CHECK(charge(budget, sat_mul(sat_add(sat_mul(hdpw + (hdpw + 31) / 32 + 1, npat), 4), hdph)));
  if (graymax == 0xFFFFFFFFu) return err_limit(kLimitSizeOverflow);
  uint64_t cw = npat * hdpw;
  if (cw > UINT32_MAX) return err_limit(kLimitSizeOverflow);
  // With 8-pixel patterns, 8191 fit (65528 columns) but 8192 do not (65536).
  if (cw > 0xFFFF) return err_limit(kLimitBitmapSize);
  J2_TRY(Jbig2Bitmap coll, jbig2_make_bitmap(uint32_t(cw), hdph, 0, 0, false));
  auto coded = data.subspan(7);
  if (hdmmr) {
    auto m = jbig2_decode_mmr(coll, coded);
    if (!m.ok()) return m.error();
  } else {
    std::array<Jbig2AtPixel, 4> at{};
    // Points at the same column of the previous pattern, one pattern width to the left.
    at[0] = {int16_t(-int(hdpw)), 0};
    if (hdtemplate == 0) {
      at[1] = {-3, -1};
      at[2] = {2, -2};
      at[3] = {-2, -2};
    }
    MqDecoder mq = mq_init(coded);
    std::vector<MqContext> cx(jbig2_generic_context_size(hdtemplate), 0);
    jbig2_decode_generic_arith(coll, mq, cx.data(), hdtemplate, false, at);
  }
  Jbig2StoredPatternDictionary d;
  d.pattern_width = hdpw;
  d.pattern_height = hdph;
  d.patterns.reserve(size_t(npat));
  uint64_t base = 0;
  for (uint64_t g = 0; g < npat; ++g) {
    J2_TRY(Jbig2Bitmap p, jbig2_bitmap_columns(coll, uint32_t(g * hdpw), hdpw));
    base += p.word_count() + 12;
    d.patterns.push_back(std::move(p));
  }
  // Two words for each of 32 shifts and each row: 16 patterns of height 8 take 16 * 64 * 8 = 8192
  // words.
  uint64_t table = npat * 64 * hdph;
  if (hdpw <= 32 && hdph <= 32 && table <= 0x400000 && base + table <= storage_left) {
    d.shifted_rows.resize(size_t(table));
    for (uint64_t g = 0; g < npat; ++g) {
      for (uint32_t s = 0; s < 32; ++s) {
        for (uint32_t r = 0; r < hdph; ++r) {
          uint32_t w = d.patterns[g].row(r)[0];
          size_t i = size_t(((g * 32 + s) * hdph + r) * 2);
          d.shifted_rows[i] = w >> s;
          // Shifting a 32-bit word by 32 is undefined, so shift 0 stores an empty spill word.
          d.shifted_rows[i + 1] = s == 0 ? 0 : w << (32 - s);
        }
      }
    }
  }
  return d;
}

}  // namespace folaria::jbig2
