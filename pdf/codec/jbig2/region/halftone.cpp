/*
 * Parses and draws halftone regions, in which a grid of gray values selects patterns from a
 * dictionary. Gray values are decoded as bit planes from the highest down, each lower plane XORed
 * with the one above it, and gathered into one integer per cell. Each cell's pattern is then
 * combined into the target at a position computed in fixed point with 8 fraction bits. Patterns
 * wholly inside the target use the dictionary's pre-shifted rows when present; others go through
 * the general compose routine.
 */
#include "pdf/codec/jbig2/region/halftone.h"

#include "pdf/base/cpu_features.h"
#include "pdf/codec/jbig2/region/mmr.h"

namespace folaria::jbig2 {

namespace {

typedef uint32_t v4u __attribute__((vector_size(16)));
typedef uint32_t v8u __attribute__((vector_size(32)));

// AVX2 code needs both processor support and an operating system that preserves the wide
// registers. The answer affects speed only, since the variants compute the same gray values.
bool wide_lanes_pay() {
  const base::CpuFeatures& f = base::cpu_features();
  return f.avx2 && f.os_avx;
}

Jbig2GrayVariant pick_variant(Jbig2GrayVariant v) {
  if (v != Jbig2GrayVariant::Auto) return v;
  // x86-64 always has SSE2.
  return wide_lanes_pay() ? Jbig2GrayVariant::Lanes8 : Jbig2GrayVariant::Lanes4;
}

// Both planes must have the same size, because the word count comes from `plane` alone.
void xor_planes(Jbig2Bitmap& plane, const Jbig2Bitmap& prev) {
  size_t n = plane.data.size(), i = 0;
  uint32_t* a = plane.data.data();
  const uint32_t* b = prev.data.data();
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) a[i + k] ^= b[i + k];
  for (; i < n; ++i) a[i] ^= b[i];
}

// Sets bit j of the gray value of every set pixel of the plane.
void spread(const Jbig2Bitmap& plane, uint32_t j, uint32_t* gray, Jbig2GrayVariant v) {
  const uint32_t bitj = 1u << j;
  const uint32_t w = plane.width;
  for (uint32_t y = 0; y < plane.height; ++y) {
    const uint32_t* row = plane.row(y);
    // Gray rows are packed at exactly w entries, unlike bitmap rows, which are padded to whole
    // words.
    uint32_t* g = gray + size_t(y) * w;
    uint32_t x = 0;
    if (v != Jbig2GrayVariant::Scalar) {
      for (; x + 8 <= w; x += 8) {
        uint32_t word = row[x >> 5];
        // x is a multiple of 8 here, so a group never straddles two words. For x = 40 the shift is
        // 24 - 8 = 16.
        uint32_t sh = 24 - (x & 31);  // the 8 pixels at x as the low byte
        uint32_t byte = (word >> sh) & 0xFF;
        if (!byte) continue;
        if (v == Jbig2GrayVariant::Lanes8) {
          const v8u masks = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};
          v8u b = {byte, byte, byte, byte, byte, byte, byte, byte};
          // A vector comparison yields all ones in matching lanes, so masking with bitj leaves
          // just the plane's bit. Byte 0xA0 hits lanes 0 and 2, the first and third pixels.
          v8u hit = (v8u)((b & masks) != 0);
          v8u cur;
          // memcpy avoids assuming that the gray array has vector alignment.
          __builtin_memcpy(&cur, g + x, sizeof cur);
          cur |= hit & bitj;
          __builtin_memcpy(g + x, &cur, sizeof cur);
        } else {
          const v4u m0 = {0x80, 0x40, 0x20, 0x10}, m1 = {0x08, 0x04, 0x02, 0x01};
          v4u b = {byte, byte, byte, byte};
          v4u h0 = (v4u)((b & m0) != 0), h1 = (v4u)((b & m1) != 0);
          v4u c0, c1;
          __builtin_memcpy(&c0, g + x, sizeof c0);
          __builtin_memcpy(&c1, g + x + 4, sizeof c1);
          c0 |= h0 & bitj;
          c1 |= h1 & bitj;
          __builtin_memcpy(g + x, &c0, sizeof c0);
          __builtin_memcpy(g + x + 4, &c1, sizeof c1);
        }
      }
    }
    // Finishes the pixels left after the groups of eight, or the whole row in the scalar variant.
    for (; x < w; ++x)
      if ((row[x >> 5] >> (31 - (x & 31))) & 1) g[x] |= bitj;
  }
}

// Combines source s into destination d, where f marks the bits covered by the pattern. And, Xnor
// and Replace use f to preserve the neighbours; Or and Xor have no mask and rely on s being 0
// outside f.
inline uint32_t combine(uint32_t s, uint32_t d, uint32_t f, Jbig2CombinationOperator op) {
  switch (op) {
    case Jbig2CombinationOperator::Or:
      return d | s;
    case Jbig2CombinationOperator::Xor:
      return d ^ s;
    case Jbig2CombinationOperator::And:
      return (d & ~f) | (d & s);
    case Jbig2CombinationOperator::Xnor:
      return d ^ (f & ~s);
    case Jbig2CombinationOperator::Replace:
      return (d & ~f) | s;
  }
  return d;
}

}  // namespace

Jbig2Result<Jbig2HalftoneRegion> jbig2_parse_halftone_region(std::span<const uint8_t> data) {
  Jbig2Reader r(data);
  Jbig2HalftoneRegion h;
  J2_TRY(h.region, jbig2_parse_region_info(r));
  J2_TRY(uint8_t f, r.u8());
  h.hmmr = f & 1;
  h.htemplate = (f >> 1) & 3;
  h.henableskip = (f >> 3) & 1;
  uint8_t op = (f >> 4) & 7;
  // The field has three bits, so values 5 to 7 can occur and must be rejected before the cast.
  if (op > 4) return err_region(kRegionInvalidFlags);
  h.hcombop = Jbig2CombinationOperator(op);
  h.hdefpixel = (f >> 7) & 1;
  J2_TRY(h.hgw, r.u32());
  J2_TRY(h.hgh, r.u32());
  // The product limit of 33554432 cells bounds the gray array, at four bytes a cell, to 128 MiB.
  if (h.hgw > 0xFFFF || h.hgh > 0xFFFF || uint64_t(h.hgw) * h.hgh > 0x2000000)
    return err_limit(kLimitHalftoneGrid);
  J2_TRY(h.hgx, r.i32());
  J2_TRY(h.hgy, r.i32());
  J2_TRY(h.hrx, r.u16());
  J2_TRY(h.hry, r.u16());
  // The coded data is a view, so the input bytes must outlive the parsed region.
  h.data = r.rest();
  return h;
}

// Undoes Gray coding while reading planes from the top. Coded bits 1, 1, 0 become 1, then 1 ^ 1 =
// 0, then 0 ^ 0 = 0, giving the value 4. The result is row by row, hgw entries per row.
Jbig2Result<std::vector<uint32_t>> jbig2_gray_scale_decode(const Jbig2HalftoneRegion& h,
                                                           uint32_t hbpp, const Jbig2Bitmap* skip,
                                                           std::vector<uint8_t>& context_buffer,
                                                           Jbig2GrayVariant variant) {
  variant = pick_variant(variant);
  std::vector<uint32_t> gray(size_t(h.hgw) * h.hgh, 0);
  J2_TRY(Jbig2Bitmap plane, jbig2_make_bitmap(h.hgw, h.hgh, 0, 0, false));
  J2_TRY(Jbig2Bitmap prev, jbig2_make_bitmap(h.hgw, h.hgh, 0, 0, false));
  // One decoder and one set of contexts serve all arithmetic planes; resetting either between
  // planes would lose the position or the learned statistics.
  MqDecoder mq = mq_init(h.data);
  if (!h.hmmr) context_buffer.assign(jbig2_generic_context_size(h.htemplate), 0);
  const auto at = jbig2_nominal_at(h.htemplate);
  size_t offset = 0;
  // The signed counter lets the loop end after plane 0. With hbpp 0 no plane is read and the
  // values stay 0.
  for (int64_t j = int64_t(hbpp) - 1; j >= 0; --j) {
    // After the swap this bitmap holds an older plane, while the arithmetic decoder expects an
    // all-0 target.
    std::fill(plane.data.begin(), plane.data.end(), 0u);
    if (h.hmmr) {
      auto rest = offset < h.data.size() ? h.data.subspan(offset) : std::span<const uint8_t>();
      auto m = jbig2_decode_mmr(plane, rest);
      if (!m.ok()) return err_region(kRegionMmrFailed);
      // MMR planes follow one another in the data, so the value returned for one plane locates the
      // next.
      offset += m.value();
    } else {
      jbig2_decode_generic_arith(plane, mq, context_buffer.data(), h.htemplate, false, at, skip);
    }
    // `prev` already holds real bits, not Gray-coded ones, because the swap comes after this step.
    // The top plane has no predecessor and is used as decoded.
    if (j < int64_t(hbpp) - 1) xor_planes(plane, prev);
    spread(plane, uint32_t(j), gray.data(), variant);
    std::swap(plane, prev);
  }
  return gray;
}

Jbig2Status jbig2_decode_halftone_into(const Jbig2HalftoneRegion& h,
                                       const Jbig2StoredPatternDictionary& d, Jbig2Bitmap& target,
                                       std::vector<uint8_t>& context_buffer,
                                       Jbig2GrayVariant variant) {
  const int64_t hbw = target.width, hbh = target.height;
  const int64_t hpw = d.pattern_width, hph = d.pattern_height;
  const uint64_t npats = d.patterns.size();
  // The shift rounds down to whole pixels. With hgx = 256, hrx = 1152 and mg = 0, cell 1 is at
  // 1408 >> 8 = 5 and cell 2 at 2560 >> 8 = 10.
  auto cell_x = [&](int64_t mg, int64_t ng) {
    return int32_t(uint32_t(uint64_t((int64_t(h.hgx) + mg * h.hry + ng * h.hrx) >> 8)));
  };
  auto cell_y = [&](int64_t mg, int64_t ng) {
    return int32_t(uint32_t(uint64_t((int64_t(h.hgy) + mg * h.hrx - ng * h.hry) >> 8)));
  };
  Jbig2Bitmap skip;
  if (h.henableskip) {
    J2_TRY(skip, jbig2_make_bitmap(h.hgw, h.hgh, 0, 0, false));
    for (uint32_t mg = 0; mg < h.hgh; ++mg)
      for (uint32_t ng = 0; ng < h.hgw; ++ng) {
        int64_t x = cell_x(mg, ng), y = cell_y(mg, ng);
        // Marks cells whose pattern misses the target entirely; one overlapping pixel is enough to
        // keep a cell. In arithmetic mode a marked cell consumes no data and its gray value is 0,
        // so this test must agree with the encoder's.
        if (x >= hbw || x + hpw <= 0 || y >= hbh || y + hph <= 0) skip.set(ng, mg);
      }
  }
  const uint32_t hbpp = jbig2_halftone_bpp(npats);
  J2_TRY(
      std::vector<uint32_t> gray,
      jbig2_gray_scale_decode(h, hbpp, h.henableskip ? &skip : nullptr, context_buffer, variant));
  const bool fast = !d.shifted_rows.empty();
  // The leftmost hpw bits of a word: width 5 gives 0xF8000000. Width 32 is handled apart because a
  // shift by 32 is undefined.
  const uint32_t footprint = hpw >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> hpw);
  for (uint32_t mg = 0; mg < h.hgh; ++mg) {
    // Running sums give the same positions as cell_x and cell_y without multiplying for each cell.
    int64_t xs = int64_t(h.hgx) + int64_t(mg) * h.hry;
    int64_t ys = int64_t(h.hgy) + int64_t(mg) * h.hrx;
    for (uint32_t ng = 0; ng < h.hgw; ++ng, xs += h.hrx, ys -= h.hry) {
      uint32_t gi = gray[size_t(mg) * h.hgw + ng];
      // Bit planes can express more values than there are patterns: three planes reach 7 even if
      // only 5 patterns exist. Cells drawn before the error remain in the target.
      if (gi >= npats) return err_region(kRegionGrayValue);
      int32_t x = int32_t(uint32_t(uint64_t(xs >> 8)));
      int32_t y = int32_t(uint32_t(uint64_t(ys >> 8)));
      // The table path does no clipping, so the whole pattern has to lie inside the target.
      if (fast && x >= 0 && y >= 0 && x + hpw <= hbw && y + hph <= hbh) {
        const uint32_t s = uint32_t(x) & 31;
        const uint32_t wi = uint32_t(x) >> 5;
        // Must match the layout built by the dictionary decoder. Pattern 2 at shift 5 with height
        // 8 starts at (2 * 32 + 5) * 8 * 2 = 1104.
        const uint32_t* pr = &d.shifted_rows[size_t((uint64_t(gi) * 32 + s) * hph) * 2];
        // Splits the footprint over two words. Width 8 at x = 28 gives f0 = 0x0000000F and f1 =
        // 0xF0000000, four pixels in each.
        const uint32_t f0 = footprint >> s, f1 = s ? footprint << (32 - s) : 0;
        // Keeps the second write within the row. In the last word nothing spills over, since the
        // pattern ends inside the target.
        const bool two = s != 0 && wi + 1 < target.stride;
        for (int64_t r = 0; r < hph; ++r) {
          uint32_t* row = target.row(uint32_t(y + r));
          row[wi] = combine(pr[2 * r], row[wi], f0, h.hcombop);
          if (two && f1) row[wi + 1] = combine(pr[2 * r + 1], row[wi + 1], f1, h.hcombop);
        }
      } else {
        jbig2_compose(target, d.patterns[gi], x, y, h.hcombop);
      }
    }
  }
  return ok_status();
}

Jbig2Result<Jbig2RegionBitmap> jbig2_decode_halftone_region(const Jbig2HalftoneRegion& h,
                                                            const Jbig2StoredPatternDictionary& d,
                                                            std::vector<uint8_t>& context_buffer) {
  // Pixels not covered by a cell keep the default value. `hcombop` joins patterns to this bitmap,
  // while `region.op` is passed on with the finished region.
  J2_TRY(Jbig2Bitmap b, jbig2_make_bitmap(h.region.width, h.region.height, h.region.x, h.region.y,
                                          h.hdefpixel != 0));
  J2_CHECK(jbig2_decode_halftone_into(h, d, b, context_buffer));
  return Jbig2RegionBitmap{std::move(b), h.region.op};
}

}  // namespace folaria::jbig2
