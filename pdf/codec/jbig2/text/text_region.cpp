/*
 * Turns a text region segment into a bitmap by drawing many placed instances of shared symbols.
 * The header is parsed first; then a Jbig2TextCoding is set up with either a Huffman reader and
 * its tables or an arithmetic decoder and its contexts, and one decoding loop serves both forms.
 * Reads advance a shared stream position or decoder state, so fields must be taken in exactly the
 * coded order. An error ends decoding at once and can leave earlier instances drawn in the target.
 * Drawing work is charged to the caller's budget before it is done.
 */
#include "pdf/codec/jbig2/text/text_region.h"

#include "pdf/codec/jbig2/region/refinement.h"

namespace folaria::jbig2 {

namespace {

// Adds in 64 bits so the sum can be range-checked before narrowing: INT32_MAX + 1 returns `e`
// instead of wrapping.
Jbig2Result<int32_t> add_checked(int64_t a, int64_t b, Jbig2Error e) {
  int64_t s = a + b;
  if (s < INT32_MIN || s > INT32_MAX) return e;
  return int32_t(s);
}

// A Huffman value that must not be out-of-band.
Jbig2Result<int32_t> huff_value(const Jbig2TableRef& t, Jbig2Reader& r) {
  J2_TRY(Jbig2HuffmanValue v, jbig2_huffman_decode(*t, r));
  if (v.oob) return err_huffman(kHuffmanOutOfBand);
  return v.value;
}

// Out-of-band is an error for fields read through here. The S gap between instances, where it
// marks the end of a strip, is therefore decoded directly in jbig2_decode_text_region.
Jbig2Result<int32_t> arith_value(Jbig2IntegerDecoder& d, MqDecoder& mq) {
  Jbig2IntValue v = jbig2_int_decode(d, mq);
  if (v.oob) return err_symbol(kSymbolOutOfBand);
  return v.value;
}

// `t` and `m` must name the same field, since `c.reader` alone decides which is used. When it is
// null, `c.decoders` and `c.mq` must both be set.
Jbig2Result<int32_t> read_field(Jbig2TextCoding& c, Jbig2TextTable t,
                                Jbig2IntegerDecoder Jbig2TextRegionDecoders::*m) {
  if (c.reader) return huff_value(c.tables[t], *c.reader);
  return arith_value(c.decoders->*m, *c.mq);
}

// Decodes a refined copy of `ref` into `target`. In the Huffman form the refinement is a
// byte-aligned block preceded by its size; in the arithmetic form it simply continues the region's
// own decoder.
Jbig2Status jbig2_refine_instance(Jbig2TextCoding& c, Jbig2Bitmap& target, const Jbig2Bitmap& ref,
                                  int32_t dx, int32_t dy, uint8_t sbrtemplate,
                                  std::span<const Jbig2AtPixel> at) {
  if (c.reader) {
    J2_TRY(int32_t bmsize, huff_value(c.tables[kRsize], *c.reader));
    Jbig2Reader& r = *c.reader;
    r.align();
    // The size comes from the stream, so it is checked before subspan; the sign test must come
    // before the unsigned casts.
    if (bmsize < 0 || r.remaining_bytes() < uint32_t(bmsize) || (r.byte_pos() > r.data.size()))
      return kInvalid;
    auto bytes = r.data.subspan(r.byte_pos(), uint32_t(bmsize));
    // Skips the declared size, whatever the arithmetic decoder consumes: a size of 12 moves the
    // reader 96 bits. The next Huffman field is read from there.
    r.position += uint64_t(uint32_t(bmsize)) * 8;
    // Each refinement has its own coded bytes, but the refinement statistics run on across
    // the region's instances as they do in the arithmetic form.
    MqDecoder mq = mq_init(bytes);
    jbig2_decode_refinement_arith(mq, c.refinement_contexts, target, ref, dx, dy, sbrtemplate, at,
                                  false);
    return ok_status();
  }
  jbig2_decode_refinement_arith(*c.mq, c.refinement_contexts, target, ref, dx, dy, sbrtemplate, at,
                                false);
  return ok_status();
}

}  // namespace

// T deltas are coded in whole strips: a delta of 3 with strips of 4 returns 12. The product is
// formed in 64 bits and refused if it does not fit in 32.
Jbig2Result<int32_t> jbig2_decode_strip_delta_t(Jbig2TextCoding& c, int32_t sbstrips) {
  J2_TRY(int32_t dt, read_field(c, kDt, &Jbig2TextRegionDecoders::iadt));
  int64_t p = int64_t(dt) * sbstrips;
  if (p < INT32_MIN || p > INT32_MAX) return err_symbol(kSymbolStripDelta);
  return int32_t(p);
}

Jbig2Result<int32_t> jbig2_decode_rdx(Jbig2TextCoding& c) {
  return read_field(c, kRdx, &Jbig2TextRegionDecoders::iardx);
}
Jbig2Result<int32_t> jbig2_decode_rdy(Jbig2TextCoding& c) {
  return read_field(c, kRdy, &Jbig2TextRegionDecoders::iardy);
}

// `sbnumsyms` must be the number of symbols the region can refer to, because in Huffman form
// exactly that many code lengths are read. A wrong count would misplace the start of the instance
// data.
Jbig2Result<Jbig2TextRegionHeader> jbig2_parse_text_region_header(Jbig2Reader& r,
                                                                  uint32_t sbnumsyms) {
  Jbig2TextRegionHeader h;
  J2_TRY(h.region, jbig2_parse_region_info(r));
  J2_TRY(uint16_t f, r.u16());
  h.sbhuff = f & 1;
  h.sbrefine = (f >> 1) & 1;
  h.logsbstrips = (f >> 2) & 3;
  h.refcorner = (f >> 4) & 3;
  h.transposed = (f >> 6) & 1;
  h.sbcombop = (f >> 7) & 3;
  h.sbdefpixel = (f >> 9) & 1;
  uint8_t off = (f >> 10) & 0x1F;
  // Five-bit two's complement: 15 stays 15, 16 becomes -16 and 31 becomes -1.
  h.sbdsoffset = int8_t(off & 0x10 ? int(off) - 32 : int(off));
  h.sbrtemplate = (f >> 15) & 1;
  if (h.sbhuff) {
    J2_TRY(uint16_t hf, r.u16());
    h.has_huffman_selection = true;
    for (int i = 0; i < 7; ++i) h.huffman_selection[i] = (hf >> (2 * i)) & 3;
    h.huffman_selection[7] = (hf >> 14) & 1;
  }
  // Only refinement template 0 carries adaptive pixels. Reading them for template 1 would take
  // bytes belonging to the instance count.
  if (h.sbrefine && h.sbrtemplate == 0) {
    for (int i = 0; i < 2; ++i) {
      J2_TRY(uint8_t ax, r.u8());
      J2_TRY(uint8_t ay, r.u8());
      h.refinement_at.push_back({int8_t(ax), int8_t(ay)});
    }
  }
  J2_TRY(h.sbnuminstances, r.u32());
  if (h.sbhuff) {
    const Jbig2Error e = err_huffman(kHuffmanInvalid);
    std::vector<Jbig2TableLine> run_lines(35);
    for (int i = 0; i < 35; ++i) {
      J2_TRY(uint32_t len, r.bits(4, e));
      run_lines[i].range_low = i;
      run_lines[i].prefix_length = uint8_t(len);
    }
    J2_TRY(Jbig2HuffmanTable runs, jbig2_build_huffman_table(run_lines));
    std::vector<Jbig2TableLine> lines;
    lines.reserve(sbnumsyms);
    // Run codes 0 to 31 are code lengths; 32 repeats the previous length, while 33 and 34 write
    // runs of zeros. For example, 34 with extra bits 127 adds 11 + 127 = 138 zero lengths.
    while (lines.size() < sbnumsyms) {
      J2_TRY(Jbig2HuffmanValue v, jbig2_huffman_decode(runs, r));
      if (v.oob) return err_huffman(kHuffmanOutOfBand);
      uint32_t repeat;
      uint8_t len;
      if (v.value < 0 || v.value >= 35) return e;
      if (v.value < 32) {
        repeat = 1;
        len = uint8_t(v.value);
      } else if (v.value == 32) {
        if (lines.empty()) return e;
        J2_TRY(uint32_t extra, r.bits(2, e));
        repeat = 3 + extra;
        len = lines.back().prefix_length;
      } else if (v.value == 33) {
        J2_TRY(uint32_t extra, r.bits(3, e));
        repeat = 3 + extra;
        len = 0;
      } else {
        J2_TRY(uint32_t extra, r.bits(7, e));
        repeat = 11 + extra;
        len = 0;
      }
      // A run may not pass the last symbol, so the loop ends with exactly `sbnumsyms` lines: 6
      // lengths followed by a run of 138 fit 144 symbols but not 143.
      if (lines.size() + repeat > sbnumsyms) return e;
      for (uint32_t i = 0; i < repeat; ++i) {
        Jbig2TableLine l;
        // The line's position is the symbol index, which is the value its code decodes to.
        l.range_low = int32_t(lines.size());
        l.prefix_length = len;
        lines.push_back(l);
      }
    }
    // The table ends at any bit, but the instance data begins on a byte boundary.
    r.align();
    J2_TRY(Jbig2HuffmanTable ids, jbig2_build_huffman_table(lines));
    h.symbol_id_table = std::make_shared<const Jbig2HuffmanTable>(std::move(ids));
  }
  h.data = r.rest();
  return h;
}

// Fills `out.tables` in field order, and user tables are handed out in that same order, so the
// loop must not be rearranged. `out.reader` is set only on success, though some tables may already
// have been replaced when an error is returned.
Jbig2Status jbig2_select_text_tables(Jbig2Reader* reader, const Jbig2TextRegionHeader& h,
                                     std::span<const Jbig2TableRef> user_tables,
                                     Jbig2StandardTables& standard, Jbig2TextCoding& out) {
  if (!h.has_huffman_selection) return err_huffman(kHuffmanReservedSelection);
  size_t next_user = 0;
  auto user = [&](Jbig2TableRef& slot) -> Jbig2Status {
    if (next_user >= user_tables.size()) return err_huffman(kHuffmanNoCustomTable);
    slot = user_tables[next_user++];
    return ok_status();
  };
  // Rows are fields and columns are selection values. A positive entry is a standard table number,
  // 0 is reserved and -1 takes the next user table: FS 1 gives table 7, FS 3 a user table.
  static constexpr int kChoices[8][4] = {
      {6, 7, 0, -1},   {8, 9, 10, -1},  {11, 12, 13, -1}, {14, 15, 0, -1},
      {14, 15, 0, -1}, {14, 15, 0, -1}, {14, 15, 0, -1},  {1, -1, 0, 0},
  };
  // Refinement fields are resolved even when the region does not refine, so a reserved RDW
  // selection still fails and a user table chosen for RDH is still used up.
  for (int i = 0; i < 8; ++i) {
    int sel = h.huffman_selection[i];
    int choice = kChoices[i][sel];
    if (i == 7 && sel > 1) return err_huffman(kHuffmanReservedSelection);
    if (choice == 0) return err_huffman(kHuffmanReservedSelection);
    if (choice < 0) {
      J2_CHECK(user(out.tables[i]));
    } else {
      out.tables[i] = jbig2_standard_table(standard, choice);
    }
  }
  if (!h.symbol_id_table) return err_huffman(kHuffmanNoCustomTable);
  out.tables[kSymbolId] = h.symbol_id_table;
  out.reader = reader;
  return ok_status();
}

// The outer loop decodes one strip per pass and the inner loop one instance, until an out-of-band
// S gap ends the strip. `c` must be ready for one of the two forms, and the entries of `syms` must
// not be null.
Jbig2Status jbig2_decode_text_region(Jbig2TextCoding& c, const Jbig2SymbolList& syms,
                                     const Jbig2TextRegionHeader& h, Jbig2Bitmap& target,
                                     uint64_t& budget) {
  if (h.sbnuminstances > 10000) return err_symbol(kSymbolInstances);
  const int32_t sbstrips = 1 << h.logsbstrips;
  const Jbig2Error lim2 = err_limit(kLimitTextCoordinate);
  J2_TRY(int32_t first_dt, jbig2_decode_strip_delta_t(c, sbstrips));
  // INT32_MIN has no positive counterpart, so it is refused before the negation below.
  if (first_dt == INT32_MIN) return lim2;
  // The initial position is the negated first delta, to which the first strip's own delta is
  // added: 8 followed by 12 starts the strip at T = 4.
  int32_t stript = -first_dt;
  // Tested after the first delta, so even an empty region needs that value to be readable; the
  // target keeps its pixels.
  if (h.sbnuminstances == 0) return ok_status();
  int32_t firsts = 0;
  uint32_t ninstances = 0;
  const uint32_t nsyms = uint32_t(syms.size());
  const auto op = Jbig2CombinationOperator(h.sbcombop);
  for (;;) {
    J2_TRY(int32_t dt, jbig2_decode_strip_delta_t(c, sbstrips));
    J2_TRY(stript, add_checked(stript, dt, lim2));
    int32_t curs = 0;
    bool first = true;
    for (;;) {
      if (first) {
        J2_TRY(int32_t dfs, read_field(c, kFs, &Jbig2TextRegionDecoders::iafs));
        // A strip's first S is relative to the first S of the strip before, not to where that
        // strip ended: 10 and then a delta of 5 gives 15.
        J2_TRY(firsts, add_checked(firsts, dfs, lim2));
        curs = firsts;
        first = false;
      } else {
        int32_t ids;
        bool oob;
        if (c.reader) {
          J2_TRY(Jbig2HuffmanValue v, jbig2_huffman_decode(*c.tables[kDs], *c.reader));
          ids = v.value;
          oob = v.oob;
        } else {
          Jbig2IntValue v = jbig2_int_decode(c.decoders->iads, *c.mq);
          ids = v.value;
          oob = v.oob;
        }
        // Out-of-band is the normal end of a strip.
        if (oob) break;
        J2_TRY(curs, add_checked(curs, ids, lim2));
        J2_TRY(curs, add_checked(curs, h.sbdsoffset, lim2));
      }
      int32_t curt = 0;
      // Strips of one row code no T offset. In Huffman form the offset is plain bits: a
      // `logsbstrips` of 2 gives 0 to 3.
      if (h.logsbstrips != 0) {
        if (c.reader) {
          J2_TRY(uint32_t bits, c.reader->bits(h.logsbstrips, err_huffman(kHuffmanInvalid)));
          curt = int32_t(bits);
        } else {
          J2_TRY(curt, arith_value(c.decoders->iait, *c.mq));
        }
      }
      J2_TRY(int32_t ti, add_checked(stript, curt, lim2));
      uint32_t id;
      if (c.reader) {
        J2_TRY(int32_t v, huff_value(c.tables[kSymbolId], *c.reader));
        id = uint32_t(v);
      } else {
        id = jbig2_symbol_id_decode(c.decoders->iaid, *c.mq);
      }
      // Instance bitmap, refined or not.
      bool refine = false;
      // This flag is coded before the refinement sizes, and is read before the symbol index is
      // checked.
      if (h.sbrefine) {
        if (c.reader) {
          int b = c.reader->bit();
          if (b < 0) return kInvalid;
          refine = b != 0;
        } else {
          J2_TRY(int32_t ri, arith_value(c.decoders->iari, *c.mq));
          refine = ri != 0;
        }
      }
      // Also catches a negative Huffman value, which the cast above made very large.
      if (id >= nsyms) return err_symbol(kSymbolIndex);
      const Jbig2Bitmap* ib = syms[id];
      // Declared outside the block below because `ib` may point to it until composition is done.
      Jbig2Bitmap refined;
      if (refine) {
        J2_TRY(int32_t rdw, read_field(c, kRdw, &Jbig2TextRegionDecoders::iardw));
        J2_TRY(int32_t rdh, read_field(c, kRdh, &Jbig2TextRegionDecoders::iardh));
        J2_TRY(int32_t rdx, jbig2_decode_rdx(c));
        J2_TRY(int32_t rdy, jbig2_decode_rdy(c));
        int64_t grw = int64_t(ib->width) + rdw, grh = int64_t(ib->height) + rdh;
        if (grw < 0 || grh < 0 || grw > INT32_MAX || grh > INT32_MAX)
          return err_limit(kLimitSizeOverflow);
        // Half the size change plus the coded offset. The shift rounds down, so an `rdw` of -3
        // contributes -2, where division would give -1.
        int64_t gdx = (int64_t(rdw) >> 1) + rdx, gdy = (int64_t(rdh) >> 1) + rdy;
        if (gdx < INT32_MIN || gdx > INT32_MAX || gdy < INT32_MIN || gdy > INT32_MAX)
          return err_limit(kLimitRefinementOffset);
        // Charged before allocation, so an oversized bitmap runs out of budget first. A 10 x 8
        // refinement costs 14 * 8 + 152 = 264.
        J2_CHECK(charge(budget, sat_add(sat_mul(uint64_t(grw) + 4, uint64_t(grh)), 152)));
        J2_TRY(refined, jbig2_make_bitmap(uint32_t(grw), uint32_t(grh), 0, 0, false));
        J2_CHECK(jbig2_refine_instance(c, refined, *ib, int32_t(gdx), int32_t(gdy), h.sbrtemplate,
                                       h.refinement_at));
        ib = &refined;
      }
      const int64_t W = ib->width, H = ib->height;
      // Composition is charged by 32-pixel words per row plus one: a 40 x 10 symbol costs 10 * 3 +
      // 152 = 182.
      J2_CHECK(charge(budget, uint64_t(H) * ((W + 31) / 32 + 1) + 152));
      // S must end on the instance's far edge. Corners on that edge advance S before placement,
      // the others after drawing. With S = 20 and W = 8, a right corner moves S to 27 and gives px
      // = 27 - 8 + 1 = 20; a left corner draws at 20 and then moves S to 27.
      if (!h.transposed && (h.refcorner == kTopRight || h.refcorner == kBottomRight)) {
        J2_TRY(curs, add_checked(curs, W - 1, lim2));
      } else if (h.transposed && (h.refcorner == kBottomLeft || h.refcorner == kBottomRight)) {
        J2_TRY(curs, add_checked(curs, H - 1, lim2));
      }
      const int32_t si = curs;
      // Top-left corner; these subtractions wrap and composition clips.
      auto wrap = [](int64_t v) { return int32_t(uint32_t(uint64_t(v))); };
      int32_t px, py;
      int32_t s_ = si, t_ = ti;
      // Transposed regions swap the axes: S runs down the page and T across it.
      if (!h.transposed) {
        px = (h.refcorner == kTopRight || h.refcorner == kBottomRight) ? wrap(int64_t(s_) - W + 1)
                                                                       : s_;
        py = (h.refcorner == kBottomLeft || h.refcorner == kBottomRight) ? wrap(int64_t(t_) - H + 1)
                                                                         : t_;
      } else {
        px = (h.refcorner == kTopRight || h.refcorner == kBottomRight) ? wrap(int64_t(t_) - W + 1)
                                                                       : t_;
        py = (h.refcorner == kBottomLeft || h.refcorner == kBottomRight) ? wrap(int64_t(s_) - H + 1)
                                                                         : s_;
      }
      jbig2_compose(target, *ib, px, py, op);
      if (!h.transposed && (h.refcorner == kTopLeft || h.refcorner == kBottomLeft)) {
        J2_TRY(curs, add_checked(si, W - 1, lim2));
      } else if (h.transposed && (h.refcorner == kTopLeft || h.refcorner == kTopRight)) {
        J2_TRY(curs, add_checked(si, H - 1, lim2));
      }
      ++ninstances;
      // With 3 instances declared, a fourth is drawn and then reported as an error.
      if (ninstances > h.sbnuminstances) return err_symbol(kSymbolTooMany);
    }
    // The count is tested only between strips, so the last strip still needs its out-of-band code.
    // If instances remain, another strip is read.
    if (ninstances >= h.sbnuminstances) return ok_status();
  }
}

// Draws onto whatever `target` already holds. `refinement_buffer` is storage the caller can reuse;
// it is zeroed here, so refinement statistics do not carry over between regions.
Jbig2Status jbig2_decode_text_region_into(const Jbig2TextRegionHeader& h,
                                          const Jbig2SymbolList& syms,
                                          std::span<const Jbig2TableRef> user_tables,
                                          Jbig2StandardTables& standard,
                                          std::vector<uint8_t>& refinement_buffer,
                                          Jbig2Bitmap& target, uint64_t& budget) {
  Jbig2TextCoding c;
  if (h.sbhuff) {
    Jbig2Reader r(h.data);
    J2_CHECK(jbig2_select_text_tables(&r, h, user_tables, standard, c));
    refinement_buffer.assign(jbig2_refinement_context_size(h.sbrtemplate), 0);
    // Taken after the assign, which may move the buffer.
    c.refinement_contexts = refinement_buffer.data();
    return jbig2_decode_text_region(c, syms, h, target, budget);
  }
  MqDecoder mq = mq_init(h.data);
  // Identifier length follows from the symbol count: three symbols need two bits.
  auto decoders = jbig2_text_decoders_new(jbig2_code_length(uint32_t(syms.size())));
  refinement_buffer.assign(jbig2_refinement_context_size(h.sbrtemplate), 0);
  c.mq = &mq;
  c.decoders = decoders.get();
  c.refinement_contexts = refinement_buffer.data();
  return jbig2_decode_text_region(c, syms, h, target, budget);
}

// The bitmap starts filled with the default pixel. `sbcombop` combines instances inside it, while
// the region's own operator is returned with the bitmap and not applied here.
Jbig2Result<Jbig2RegionBitmap> jbig2_decode_text_region_segment(
    const Jbig2TextRegionHeader& h, const Jbig2SymbolList& syms,
    std::span<const Jbig2TableRef> user_tables, Jbig2StandardTables& standard,
    std::vector<uint8_t>& refinement_buffer, uint64_t& budget) {
  J2_TRY(Jbig2Bitmap b, jbig2_make_bitmap(h.region.width, h.region.height, h.region.x, h.region.y,
                                          h.sbdefpixel != 0));
  J2_CHECK(
      jbig2_decode_text_region_into(h, syms, user_tables, standard, refinement_buffer, b, budget));
  return Jbig2RegionBitmap{std::move(b), h.region.op};
}

}  // namespace folaria::jbig2
