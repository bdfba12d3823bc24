/*
 * Decodes refinement regions, where each pixel is predicted from the reference bitmap around it
 * and from target pixels already decoded. The region function allocates the bitmap, the next one
 * checks the reference size and sets up the MQ decoder with zeroed contexts, and the arithmetic
 * function picks the refine_rows instance for the template. Pixels are only ever set, never
 * cleared, so the target must start all 0.
 */
#include "pdf/codec/jbig2/region/refinement.h"

namespace folaria::jbig2 {

namespace {

// Pixels outside the bitmap read as 0. A negative coordinate becomes a huge unsigned number, so
// one comparison covers both edges.
inline uint32_t px(const Jbig2Bitmap& b, int64_t x, int64_t y) {
  if (uint64_t(x) >= b.width || uint64_t(y) >= b.height) return 0;
  return (b.data[size_t(y) * b.stride + size_t(x >> 5)] >> (31 - (x & 31))) & 1;
}

// T is the template. NOMINAL means both adaptive pixels are at (-1, -1), where they can slide
// along with the rest of the context; otherwise they are fetched for each pixel.
template <int T, bool NOMINAL>
void refine_rows(MqDecoder& dec, MqContext* cx, Jbig2Bitmap& t, const Jbig2Bitmap& ref, int32_t dx,
                 int32_t dy, std::span<const Jbig2AtPixel> at, bool tpgron) {
  MqDecoder mq = dec;
  // The context packs several short pixel rows side by side. After a left shift, KEEP drops bits
  // that crossed into the neighbouring row's field: bit 5 of template 0 moves to bit 6, for
  // example, and is cleared there for a newly read pixel.
  constexpr uint32_t KEEP = T == 0 ? (NOMINAL ? 0x19B6u : 0x8B6u) : 0x31Au;
  // The context in which only the reference pixel at the current position is set.
  constexpr uint32_t SLTP = T == 0 ? 0x0010u : 0x0008u;
  int ltp = 0;
  const int64_t a1x = at.size() > 0 ? at[0].x : 0, a1y = at.size() > 0 ? at[0].y : 0;
  const int64_t a2x = at.size() > 1 ? at[1].x : 0, a2y = at.size() > 1 ? at[1].y : 0;
  for (int64_t y = 0; y < int64_t(t.height); ++y) {
    // The decoded bit toggles the state, so typical prediction stays on or off until a row codes a
    // 1.
    if (tpgron) ltp ^= mq.decode(cx, SLTP);
    const int64_t ry = y - dy;
    uint32_t* row = t.row(uint32_t(y));
    // Context for x = 0.
    int64_t rx = -int64_t(dx);
    // The pixel to the left, bit 9 in template 0 and bit 6 in template 1, is missing here because
    // it lies outside the row and counts as 0.
    uint32_t ctx;
    if (T == 0) {
      ctx = px(ref, rx + 1, ry + 1) | px(ref, rx, ry + 1) << 1 | px(ref, rx - 1, ry + 1) << 2 |
            px(ref, rx + 1, ry) << 3 | px(ref, rx, ry) << 4 | px(ref, rx - 1, ry) << 5 |
            px(ref, rx + 1, ry - 1) << 6 | px(ref, rx, ry - 1) << 7 | px(t, 1, y - 1) << 10 |
            px(t, 0, y - 1) << 11;
      if (NOMINAL) ctx |= px(ref, rx - 1, ry - 1) << 8 | px(t, -1, y - 1) << 12;
    } else {
      ctx = px(ref, rx + 1, ry + 1) | px(ref, rx, ry + 1) << 1 | px(ref, rx + 1, ry) << 2 |
            px(ref, rx, ry) << 3 | px(ref, rx - 1, ry) << 4 | px(ref, rx, ry - 1) << 5 |
            px(t, 1, y - 1) << 7 | px(t, 0, y - 1) << 8;
    }
    for (int64_t x = 0; x < int64_t(t.width); ++x, ++rx) {
      uint32_t c = ctx;
      if (T == 0 && !NOMINAL) {
        c |= px(ref, rx + a2x, ry + a2y) << 8 | px(t, x + a1x, y + a1y) << 12;
      }
      uint32_t bit;
      bool typical = false;
      if (ltp) {
        // If all nine reference pixels around the position agree, the pixel takes their colour and
        // no bit is read. Reading one anyway would put the decoder out of step with the data.
        uint32_t s = 0;
        for (int j = -1; j <= 1; ++j)
          for (int i = -1; i <= 1; ++i) s += px(ref, rx + i, ry + j);
        if (s == 0 || s == 9) {
          typical = true;
          bit = s == 9;
        }
      }
      if (!typical) bit = uint32_t(mq.decode(cx, c));
      if (bit) row[x >> 5] |= 0x80000000u >> (x & 31);
      if (T == 0) {
        // Prepares the context for x + 1, so the new right-hand column is at rx + 2. This runs for
        // predicted pixels too, since later contexts include them.
        ctx = ((ctx << 1) & KEEP) | px(ref, rx + 2, ry + 1) | px(ref, rx + 2, ry) << 3 |
              px(ref, rx + 2, ry - 1) << 6 | bit << 9 | px(t, x + 2, y - 1) << 10;
      } else {
        // In template 1 the upper reference row gives only its middle pixel, hence rx + 1 there
        // instead of rx + 2.
        ctx = ((ctx << 1) & KEEP) | px(ref, rx + 2, ry + 1) | px(ref, rx + 2, ry) << 2 |
              px(ref, rx + 1, ry - 1) << 5 | bit << 6 | px(t, x + 2, y - 1) << 7;
      }
    }
  }
  // Hands the advanced position back, so a caller can go on decoding from the same data.
  dec = mq;
}

}  // namespace

void jbig2_decode_refinement_arith(MqDecoder& mq, MqContext* contexts, Jbig2Bitmap& target,
                                   const Jbig2Bitmap& reference, int32_t dx, int32_t dy,
                                   uint8_t gr_template, std::span<const Jbig2AtPixel> at,
                                   bool tpgron) {
  if (gr_template == 0) {
    bool nominal = at.size() >= 2 && at[0] == Jbig2AtPixel{-1, -1} && at[1] == Jbig2AtPixel{-1, -1};
    if (nominal)
      refine_rows<0, true>(mq, contexts, target, reference, dx, dy, at, tpgron);
    else
      refine_rows<0, false>(mq, contexts, target, reference, dx, dy, at, tpgron);
  } else {
    refine_rows<1, false>(mq, contexts, target, reference, dx, dy, at, tpgron);
  }
}

Jbig2Result<Jbig2RefinementRegion> jbig2_parse_refinement_region(std::span<const uint8_t> data) {
  Jbig2Reader r(data);
  Jbig2RefinementRegion g;
  J2_TRY(g.region, jbig2_parse_region_info(r));
  J2_TRY(uint8_t flags, r.u8());
  g.gr_template = flags & 1;
  g.tpgron = flags & 2;
  if (g.gr_template == 0) {
    for (int i = 0; i < 2; ++i) {
      J2_TRY(uint8_t ax, r.u8());
      J2_TRY(uint8_t ay, r.u8());
      // The offsets are signed bytes: 0xFF means -1. Template 1 has no adaptive pixels and so no
      // such bytes.
      g.at.push_back({int8_t(ax), int8_t(ay)});
    }
  }
  g.data = r.rest();
  return g;
}

Jbig2Status jbig2_decode_refinement_into(const Jbig2RefinementRegion& g,
                                         const Jbig2Bitmap& reference, Jbig2Bitmap& target,
                                         std::vector<uint8_t>& context_buffer) {
  // A larger reference is accepted; with offsets of 0 its top left corner lines up with the
  // region's.
  if (reference.width < g.region.width || reference.height < g.region.height)
    return err_region(kRegionLargerThanReference);
  MqDecoder mq = mq_init(g.data);
  // Statistics start afresh for each region although the buffer is reused, and the size depends on
  // the template.
  context_buffer.assign(jbig2_refinement_context_size(g.gr_template), 0);
  jbig2_decode_refinement_arith(mq, context_buffer.data(), target, reference, 0, 0, g.gr_template,
                                g.at, g.tpgron);
  return ok_status();
}

Jbig2Result<Jbig2RegionBitmap> jbig2_decode_refinement_region(
    const Jbig2RefinementRegion& g, const Jbig2Bitmap& reference,
    std::vector<uint8_t>& context_buffer) {
  J2_TRY(Jbig2Bitmap b,
         jbig2_make_bitmap(g.region.width, g.region.height, g.region.x, g.region.y, false));
  J2_CHECK(jbig2_decode_refinement_into(g, reference, b, context_buffer));
  return Jbig2RegionBitmap{std::move(b), g.region.op};
}

}  // namespace folaria::jbig2
