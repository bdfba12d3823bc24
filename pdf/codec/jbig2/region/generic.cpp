/*
 * Decodes generic regions, using MMR or adaptive arithmetic coding where already decoded
 * neighbours select the context for each pixel. The arithmetic entry point turns the template, AT
 * positions and skip bitmap into template parameters, so the pixel loop is compiled separately for
 * each combination. That loop slides a context along the row instead of gathering all neighbours
 * afresh. Decoder state and contexts belong to the caller and carry over between calls, which lets
 * several bitmaps share one coded stream.
 */
#include "pdf/codec/jbig2/region/generic.h"

#include <cstring>

#include "pdf/codec/jbig2/region/mmr.h"

namespace folaria::jbig2 {

namespace {

// The fixed part of a template as up to three runs of adjacent pixels, one per row (y, y-1,
// y-2): pixel x + d of run r sits at bit base[r] + hi[r] - d. With nominal AT pixels the AT
// pixels are folded into the runs; otherwise they are read one by one.
struct Shape {
  int rows;
  int base[3];
  int hi[3];
  int len[3];
  int at_count;
  // Context bit for each AT pixel that is read separately; these positions lie outside the runs.
  int at_bit[4];
};

constexpr Shape shape(int t, bool nominal) {
  switch (t) {
    case 0:
      // Row y fills bits 0-3, y-1 bits 4-10 and y-2 bits 11-15, 16 bits in all. In the middle run,
      // pixel x + 3 lands on bit 4 + 3 - 3 = 4 and x - 3 on bit 10.
      return nominal ? Shape{3, {0, 4, 11}, {-1, 3, 2}, {4, 7, 5}, 0, {}}
                     : Shape{3, {0, 5, 12}, {-1, 2, 1}, {4, 5, 3}, 4, {4, 10, 11, 15}};
    case 1:
      return nominal ? Shape{3, {0, 3, 9}, {-1, 3, 2}, {3, 6, 4}, 0, {}}
                     : Shape{3, {0, 4, 9}, {-1, 2, 2}, {3, 5, 4}, 1, {3}};
    case 2:
      return nominal ? Shape{3, {0, 2, 7}, {-1, 2, 1}, {2, 5, 3}, 0, {}}
                     : Shape{3, {0, 3, 7}, {-1, 1, 1}, {2, 4, 3}, 1, {2}};
    default:
      return nominal ? Shape{2, {0, 4, 0}, {-1, 2, 0}, {4, 6, 0}, 0, {}}
                     : Shape{2, {0, 5, 0}, {-1, 1, 0}, {4, 5, 0}, 1, {4}};
  }
}

// Bits that survive the left shift of the context. The lowest bit of each run is left out, which
// drops what spilled over from the run below and frees the place for the incoming pixel. Nominal
// template 0 has bases 0, 4 and 11, giving 0xF7EE.
constexpr uint32_t keep_mask(const Shape& s) {
  uint32_t m = 0;
  for (int r = 0; r < s.rows; ++r)
    for (int b = 1; b < s.len[r]; ++b) m |= 1u << (s.base[r] + b);
  return m;
}

// Contexts for the per-row typical prediction decision, indexed by template. They live in the same
// array as the pixel contexts.
constexpr uint32_t kSltp[4] = {0x9B25, 0x0795, 0x00E5, 0x0195};

// Joins words k and k + 1 with the leftmost pixel in bit 63, so look-ahead can cross a word
// boundary. A missing row above the bitmap, or a word past the stride, reads as 0.
inline uint64_t window(const uint32_t* row, uint32_t stride, uint32_t k) {
  if (!row) return 0;
  uint64_t hi = row[k];
  uint64_t lo = k + 1 < stride ? row[k + 1] : 0;
  return (hi << 32) | lo;
}

template <int T, bool NOMINAL, bool SKIP>
void decode_rows(Jbig2Bitmap& bm, MqDecoder& dec, MqContext* cx, bool tpgdon,
                 const std::array<Jbig2AtPixel, 4>& at, const Jbig2Bitmap* skip) {
  constexpr Shape S = shape(T, NOMINAL);
  constexpr uint32_t KEEP = keep_mask(S);
  MqDecoder mq = dec;  // a local copy stays in registers across the pixel writes
  const uint32_t w = bm.width, stride = bm.stride;
  int ltp = 0;
  for (uint32_t y = 0; y < bm.height; ++y) {
    uint32_t* row = bm.row(y);
    if (tpgdon) {
      // The decoded bit toggles the state rather than setting it: a 1 starts a stretch of repeated
      // rows and the next 1 ends it. A repeated first row has nothing to copy and keeps the
      // target's zeros.
      ltp ^= mq.decode(cx, kSltp[T]);
      if (ltp) {
        if (y > 0 && stride > 0) std::memcpy(row, bm.row(y - 1), size_t(stride) * 4);
        continue;
      }
    }
    if (w == 0) continue;
    const uint32_t* r1 = y >= 1 ? bm.row(y - 1) : nullptr;
    const uint32_t* r2 = (S.rows > 2 && y >= 2) ? bm.row(y - 2) : nullptr;
    const uint32_t* sk = SKIP ? skip->row(y) : nullptr;
    // Context for x = 0: only pixels at non-negative columns of the rows above count.
    uint32_t ctx = 0;
    {
      uint64_t w1 = window(r1, stride, 0), w2 = window(r2, stride, 0);
      // For nominal template 0, columns 0 to 3 of the row above go to bits 7 down to 4. The bits
      // for negative columns stay 0.
      for (int d = 0; d <= S.hi[1]; ++d)
        ctx |= uint32_t((w1 >> (63 - d)) & 1) << (S.base[1] + S.hi[1] - d);
      if constexpr (S.rows > 2)
        for (int d = 0; d <= S.hi[2]; ++d)
          ctx |= uint32_t((w2 >> (63 - d)) & 1) << (S.base[2] + S.hi[2] - d);
    }
    for (uint32_t k = 0; k < stride; ++k) {
      const uint64_t w1 = window(r1, stride, k);
      const uint64_t w2 = S.rows > 2 ? window(r2, stride, k) : 0;
      const uint32_t skw = SKIP ? sk[k] : 0;
      uint32_t out = 0;
      // The last word may be partial: width 67 leaves 67 - 64 = 3 pixels for k = 2.
      const uint32_t n = (k + 1) * 32 <= w ? 32 : w - k * 32;
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t bit = 0;
        // A skipped pixel consumes no coded data and stays 0, but it still enters the context of
        // the pixels after it.
        if (!SKIP || !((skw >> (31 - i)) & 1)) {
          uint32_t c = ctx;
          if constexpr (!NOMINAL) {
            const int64_t x = int64_t(k) * 32 + i;
            for (int a = 0; a < S.at_count; ++a) {
              // Pixels of the current row left of x are in `out` or already stored.
              int64_t ax = x + at[a].x, ay = int64_t(y) + at[a].y;
              uint32_t p;
              // The current word is not in the row yet, so its pixels must come from `out`. At x =
              // 33, an offset of -1 reads column 32 from `out`, while -3 reads column 30 from the
              // stored word.
              if (at[a].y == 0 && ax >= int64_t(k) * 32 && ax < int64_t(k) * 32 + 32) {
                p = (out >> (31 - (ax - int64_t(k) * 32))) & 1;
              } else {
                p = uint32_t(bm.pixel(ax, ay));
              }
              c |= p << S.at_bit[a];
            }
          }
          bit = uint32_t(mq.decode(cx, c));
          out |= bit << (31 - i);
        }
        ctx = ((ctx << 1) & KEEP) | bit;
        // Brings in pixel x + 1 + hi for the next step, found at window bit 63 - (i + 1 + hi).
        // With i = 31 and hi = 3 that is bit 28, column 35 of the window, which is why the window
        // spans two words.
        ctx |= uint32_t((w1 >> (62 - i - S.hi[1])) & 1) << S.base[1];
        if constexpr (S.rows > 2) ctx |= uint32_t((w2 >> (62 - i - S.hi[2])) & 1) << S.base[2];
      }
      row[k] = out;
    }
  }
  // Without this write-back, a caller decoding another bitmap from the same stream would start
  // again at the old position.
  dec = mq;
}

// Chooses the instantiation once per bitmap, keeping the AT and skip tests out of the pixel loop
// when they are not needed.
template <int T>
void dispatch(Jbig2Bitmap& bm, MqDecoder& mq, MqContext* cx, bool tpgdon,
              const std::array<Jbig2AtPixel, 4>& at, const Jbig2Bitmap* skip) {
  bool nominal = jbig2_generic_at_nominal(T, at);
  if (skip) {
    if (nominal)
      decode_rows<T, true, true>(bm, mq, cx, tpgdon, at, skip);
    else
      decode_rows<T, false, true>(bm, mq, cx, tpgdon, at, skip);
  } else {
    if (nominal)
      decode_rows<T, true, false>(bm, mq, cx, tpgdon, at, skip);
    else
      decode_rows<T, false, false>(bm, mq, cx, tpgdon, at, skip);
  }
}

}  // namespace

// Templates 1 to 3 use a single AT pixel, so the other entries are ignored. Template 0 compares
// all four by position; the nominal pixels in another order take the general path.
bool jbig2_generic_at_nominal(uint8_t gb_template, const std::array<Jbig2AtPixel, 4>& at) {
  auto n = jbig2_nominal_at(gb_template);
  if (gb_template == 0) return at == n;
  return at[0] == n[0];
}

void jbig2_decode_generic_arith(Jbig2Bitmap& target, MqDecoder& mq, MqContext* contexts,
                                uint8_t gb_template, bool tpgdon,
                                const std::array<Jbig2AtPixel, 4>& at, const Jbig2Bitmap* skip) {
  switch (gb_template & 3) {
    case 0:
      dispatch<0>(target, mq, contexts, tpgdon, at, skip);
      break;
    case 1:
      dispatch<1>(target, mq, contexts, tpgdon, at, skip);
      break;
    case 2:
      dispatch<2>(target, mq, contexts, tpgdon, at, skip);
      break;
    default:
      dispatch<3>(target, mq, contexts, tpgdon, at, skip);
      break;
  }
}

// The target must start all 0. The context buffer is cleared on each arithmetic call, so only its
// allocation is reused, not its statistics; the MMR path leaves it untouched.
Jbig2Status jbig2_decode_generic_into(const Jbig2GenericRegionHeader& h, Jbig2Bitmap& target,
                                      std::vector<uint8_t>& context_buffer) {
  if (h.mmr) {
    auto r = jbig2_decode_mmr(target, h.data);
    if (!r.ok()) return r.error();
    return ok_status();
  }
  MqDecoder mq = mq_init(h.data);
  context_buffer.assign(jbig2_generic_context_size(h.gb_template), 0);
  jbig2_decode_generic_arith(target, mq, context_buffer.data(), h.gb_template, h.typical_prediction,
                             h.at);
  return ok_status();
}

Jbig2Result<Jbig2RegionBitmap> jbig2_decode_generic_region(const Jbig2GenericRegionHeader& h,
                                                           std::vector<uint8_t>& context_buffer) {
  J2_TRY(Jbig2Bitmap b,
         jbig2_make_bitmap(h.region.width, h.region.height, h.region.x, h.region.y, false));
  J2_CHECK(jbig2_decode_generic_into(h, b, context_buffer));
  return Jbig2RegionBitmap{std::move(b), h.region.op};
}

}  // namespace folaria::jbig2
