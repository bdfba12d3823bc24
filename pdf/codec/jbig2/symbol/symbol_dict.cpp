/*
 * Decodes a symbol dictionary: reads its header, decodes the new symbols one height class at a
 * time, then copies out those the export runs select. One Jbig2SymbolDictState carries the stream
 * position, adaptive statistics and symbols so far through the helpers, so values must be read in
 * stream order. With sdhuff set they come from the bit reader, otherwise from the arithmetic
 * decoder. Symbols are coded directly, built from earlier symbols, or cut from one shared bitmap
 * per height class.
 */
#include "pdf/codec/jbig2/symbol/symbol_dict.h"

#include "pdf/codec/jbig2/region/generic.h"
#include "pdf/codec/jbig2/region/mmr.h"
#include "pdf/codec/jbig2/region/refinement.h"

namespace folaria::jbig2 {

namespace {

// Holds one decoding attempt. The reference members must outlive it, and budget is the caller's
// counter, so charges remain after a failure.
struct Jbig2SymbolDictState {
  Jbig2SymbolDictState(const Jbig2SymbolDictHeader& h_, const Jbig2SymbolList& in_,
                       Jbig2StandardTables& st, uint64_t& b)
      : h(h_), in(in_), standard(st), budget(b) {}
  const Jbig2SymbolDictHeader& h;
  const Jbig2SymbolList& in;
  Jbig2StandardTables& standard;
  uint64_t& budget;
  // Each decoder adapts to its own kind of value (height steps, width steps, export runs, instance
  // counts) and keeps its statistics for the whole dictionary.
  Jbig2IntegerDecoder iadh, iadw, iaex, iaai;
  std::vector<MqContext> gcx, rcx;
  std::unique_ptr<Jbig2TextRegionDecoders> text;
  MqDecoder mq;
  Jbig2Reader reader;
  Jbig2TableRef dh, dw, bmsize, agginst;
  std::vector<Jbig2Bitmap> news;
  std::vector<uint32_t> widths;
  uint32_t hcheight = 0, hcfirstsym = 0, nsymsdecoded = 0, totwidth = 0;
  uint32_t code_len = 0;
  // Some encoders write a symbol of one refined instance as an aggregate of one instance
  // (the text-region coding of 6.4) instead of the single-refinement coding; the retry of a
  // dictionary that fails under the standard reading decodes it that way.
  bool single_as_aggregate = false;
  // The fixed-length symbol ID codes of Huffman-coded aggregates, built on first use.
  std::shared_ptr<const Jbig2HuffmanTable> aggregate_ids;
};

// IDs count the input symbols first, then the new ones: with 3 inputs, ID 4 is news[1]. An ID
// whose symbol is not decoded yet gives null, so symbols can build only on earlier ones.
const Jbig2Bitmap* known_symbol(const Jbig2SymbolDictState& s, uint32_t id) {
  if (id < s.in.size()) return s.in[id];
  uint64_t j = uint64_t(id) - s.in.size();
  if (j < s.news.size()) return &s.news[j];
  return nullptr;
}

// Decodes a symbol as one refined copy of a known symbol: ID, x offset and y offset are read in
// that order, then the refinement itself. The size comes from the height class and symwidth, not
// from the reference.
Jbig2Result<Jbig2Bitmap> jbig2_decode_refined_symbol(Jbig2SymbolDictState& s, uint32_t symwidth) {
  uint32_t id;
  int32_t rdx, rdy;
  if (s.h.sdhuff) {
    // At least one bit is read, even when code_len is 0.
    J2_TRY(id, s.reader.bits(s.code_len > 0 ? s.code_len : 1, kInvalid));
    auto b15 = jbig2_standard_table(s.standard, 15);
    J2_TRY(Jbig2HuffmanValue vx, jbig2_huffman_decode(*b15, s.reader));
    if (vx.oob) return err_huffman(kHuffmanOutOfBand);
    J2_TRY(Jbig2HuffmanValue vy, jbig2_huffman_decode(*b15, s.reader));
    if (vy.oob) return err_huffman(kHuffmanOutOfBand);
    rdx = vx.value;
    rdy = vy.value;
  } else {
    // Created once and shared with the aggregate path, so the ID and offset statistics carry over
    // from symbol to symbol.
    if (!s.text) s.text = jbig2_text_decoders_new(s.code_len);
    id = jbig2_symbol_id_decode(s.text->iaid, s.mq);
    Jbig2IntValue vx = jbig2_int_decode(s.text->iardx, s.mq);
    if (vx.oob) return err_symbol(kSymbolOutOfBand);
    Jbig2IntValue vy = jbig2_int_decode(s.text->iardy, s.mq);
    if (vy.oob) return err_symbol(kSymbolOutOfBand);
    rdx = vx.value;
    rdy = vy.value;
  }
  const Jbig2Bitmap* ref = known_symbol(s, id);
  if (!ref) return err_symbol(kSymbolIndex);
  J2_TRY(Jbig2Bitmap b, jbig2_make_bitmap(symwidth, s.hcheight, 0, 0, false));
  if (s.h.sdhuff) {
    auto b1 = jbig2_standard_table(s.standard, 1);
    J2_TRY(Jbig2HuffmanValue size, jbig2_huffman_decode(*b1, s.reader));
    if (size.oob) return err_huffman(kHuffmanOutOfBand);
    // The refinement bytes start on a byte boundary and have their own arithmetic decoder, while
    // the contexts in rcx carry on between symbols.
    s.reader.align();
    if (size.value < 0 || s.reader.remaining_bytes() < uint32_t(size.value)) return kInvalid;
    auto bytes = s.reader.data.subspan(s.reader.byte_pos(), uint32_t(size.value));
    s.reader.position += uint64_t(uint32_t(size.value)) * 8;
    MqDecoder mq = mq_init(bytes);
    jbig2_decode_refinement_arith(mq, s.rcx.data(), b, *ref, rdx, rdy, s.h.sdrtemplate,
                                  s.h.refinement_at, false);
  } else {
    jbig2_decode_refinement_arith(s.mq, s.rcx.data(), b, *ref, rdx, rdy, s.h.sdrtemplate,
                                  s.h.refinement_at, false);
  }
  return b;
}

// Treats the symbol as a small text region: fills a region header of the symbol's size and runs
// the text decoder on the symbols known so far. refaggninst must be positive, which the caller
// checks.
Jbig2Result<Jbig2Bitmap> jbig2_decode_aggregate_symbol(Jbig2SymbolDictState& s, uint32_t symwidth,
                                                       int32_t refaggninst) {
  uint64_t n = uint64_t(uint32_t(s.in.size() + s.h.sdnumnewsyms));
  J2_CHECK(charge(s.budget, 10 * n));
  // Same numbering as known_symbol. The pointers into news hold because nothing is added to news
  // during this call.
  Jbig2SymbolList syms(s.in.begin(), s.in.end());
  for (const auto& b : s.news) syms.push_back(&b);
  Jbig2TextRegionHeader th;
  th.region.width = symwidth;
  th.region.height = s.hcheight;
  th.sbhuff = s.h.sdhuff;
  th.sbrefine = 1;
  th.logsbstrips = 0;
  th.refcorner = kTopLeft;
  th.transposed = 0;
  th.sbcombop = 0;
  th.sbdefpixel = 0;
  th.sbdsoffset = 0;
  th.sbrtemplate = s.h.sdrtemplate;
  th.refinement_at = s.h.refinement_at;
  th.sbnuminstances = uint32_t(refaggninst);
  Jbig2TextCoding c;
  if (s.h.sdhuff) {
    if (!s.aggregate_ids) {
      // One line for each input and new symbol, including those not decoded yet, so the table
      // stays valid for later aggregates and is built once. The lines all have prefix length
      // code_len, which makes the codes fixed in length.
      std::vector<Jbig2TableLine> lines(static_cast<size_t>(n));
      for (uint32_t i = 0; i < n; ++i) {
        lines[i].range_low = int32_t(i);
        lines[i].prefix_length = uint8_t(s.code_len);
      }
      J2_TRY(Jbig2HuffmanTable ids, jbig2_build_huffman_table(lines));
      s.aggregate_ids = std::make_shared<const Jbig2HuffmanTable>(std::move(ids));
    }
    th.symbol_id_table = s.aggregate_ids;
    th.has_huffman_selection = true;
    const uint8_t sel[8] = {0, 0, 0, 1, 1, 1, 1, 0};
    for (int i = 0; i < 8; ++i) th.huffman_selection[i] = sel[i];
    J2_CHECK(jbig2_select_text_tables(&s.reader, th, {}, s.standard, c));
    // Refinements of Huffman-coded aggregates share the dictionary's refinement statistics.
    c.refinement_contexts = s.rcx.data();
  } else {
    if (!s.text) s.text = jbig2_text_decoders_new(s.code_len);
    // The text decoder works on the dictionary's own arithmetic decoder and statistics, so the
    // next value continues where the aggregate ends.
    c.mq = &s.mq;
    c.decoders = s.text.get();
    c.refinement_contexts = s.rcx.data();
  }
  J2_TRY(Jbig2Bitmap b, jbig2_make_bitmap(symwidth, s.hcheight, 0, 0, false));
  // The arithmetic decoder is shared by value with the coding; keep it in the state.
  J2_CHECK(jbig2_decode_text_region(c, syms, th, b, s.budget));
  return b;
}

// Reads the one bitmap that holds a height class's symbols side by side, then cuts it into
// columns. It runs after the class's widths are known.
Jbig2Status jbig2_decode_collective_bitmap(Jbig2SymbolDictState& s) {
  auto& r = s.reader;
  J2_TRY(Jbig2HuffmanValue size, jbig2_huffman_decode(*s.bmsize, r));
  if (size.oob) return err_huffman(kHuffmanOutOfBand);
  if (size.value < 0) return err_limit(kLimitSizeOverflow);
  r.align();
  uint32_t bmsize = uint32_t(size.value);
  // A class without symbols has no columns to cut, but its declared bytes still have to be
  // skipped.
  if (s.nsymsdecoded == s.hcfirstsym) {
    if (r.remaining_bytes() < bmsize) return kInvalid;
    r.position += uint64_t(bmsize) * 8;
    return ok_status();
  }
  J2_TRY(Jbig2Bitmap coll, jbig2_make_bitmap(s.totwidth, s.hcheight, 0, 0, false));
  if (bmsize == 0) {
    // Size 0 marks uncompressed rows, each padded to whole bytes: a total width of 20 takes 3
    // bytes per row.
    size_t rowbytes = (size_t(s.totwidth) + 7) / 8;
    if (r.remaining_bytes() < rowbytes * s.hcheight) return kInvalid;
    const uint8_t* p = r.data.data() + r.byte_pos();
    for (uint32_t y = 0; y < s.hcheight; ++y) {
      uint32_t* row = coll.row(y);
      // Packs bytes into 32-bit words from the top down: byte 5 goes into word 1, shifted left by
      // 16.
      for (size_t i = 0; i < rowbytes; ++i) row[i / 4] |= uint32_t(p[i]) << (24 - 8 * (i % 4));
      // Clears padding bits beyond the width; at width 20 the top 20 bits stay. A multiple of 32
      // is left out because a shift by 0 would clear the whole word.
      if (s.totwidth & 31) row[coll.stride - 1] &= ~(0xFFFFFFFFu >> (s.totwidth & 31));
      p += rowbytes;
    }
    r.position += uint64_t(rowbytes) * s.hcheight * 8;
  } else {
    if (r.remaining_bytes() < bmsize) return kInvalid;
    auto bytes = r.data.subspan(r.byte_pos(), bmsize);
    r.position += uint64_t(bmsize) * 8;
    auto m = jbig2_decode_mmr(coll, bytes);
    if (!m.ok()) return m.error();
  }
  uint32_t x = 0;
  // Widths 5, 7 and 4 start at columns 0, 5 and 12. The widths are indexed over the whole
  // dictionary, hence the start at hcfirstsym.
  for (uint32_t i = s.hcfirstsym; i < s.nsymsdecoded; ++i) {
    uint32_t w = s.widths[i];
    J2_TRY(Jbig2Bitmap sym, jbig2_bitmap_columns(coll, x, w));
    s.news.push_back(std::move(sym));
    x += w;
  }
  return ok_status();
}

}  // namespace

Jbig2Result<Jbig2SymbolDictHeader> jbig2_read_symbol_dictionary_header(Jbig2Reader& r) {
  Jbig2SymbolDictHeader h;
  J2_TRY(uint16_t f, r.u16());
  h.sdhuff = f & 1;
  h.sdrefagg = (f >> 1) & 1;
  uint8_t dh = (f >> 2) & 3, dw = (f >> 4) & 3;
  if (dh == 2) return err_huffman(kHuffmanReservedSelection);
  if (dw == 2) return err_huffman(kHuffmanReservedSelection);
  // Selector 3 becomes 0, the custom table; 2 was refused above. For heights, 0 and 1 give tables
  // 4 and 5; for widths, 2 and 3.
  h.dh = dh == 0 ? 4 : dh == 1 ? 5 : 0;
  h.dw = dw == 0 ? 2 : dw == 1 ? 3 : 0;
  h.bmsize = ((f >> 6) & 1) ? 0 : 1;
  h.agginst = ((f >> 7) & 1) ? 0 : 1;
  h.bitmap_cc_used = (f >> 8) & 1;
  h.bitmap_cc_retained = (f >> 9) & 1;
  h.sdtemplate = (f >> 10) & 3;
  h.sdrtemplate = (f >> 12) & 1;
  if (!h.sdhuff) {
    J2_TRY(h.generic_at, jbig2_read_generic_at(r, h.sdtemplate));
  }
  if (h.sdrefagg && h.sdrtemplate == 0) {
    for (int i = 0; i < 2; ++i) {
      J2_TRY(uint8_t ax, r.u8());
      J2_TRY(uint8_t ay, r.u8());
      h.refinement_at.push_back({int8_t(ax), int8_t(ay)});
    }
  }
  J2_TRY(h.sdnumexsyms, r.u32());
  J2_TRY(h.sdnumnewsyms, r.u32());
  // The sum is taken in 64 bits so it cannot wrap, and it bounds the reserves made while decoding.
  if (uint64_t(h.sdnumexsyms) + h.sdnumnewsyms > 65535) return err_limit(kLimitSymbolCount);
  h.data = r.rest();
  return h;
}

namespace {
// Makes one full attempt with fresh state. single_as_aggregate changes only how a symbol with an
// instance count of 1 is read.
Jbig2Result<Jbig2SymbolDictionary> decode_dictionary(const Jbig2SymbolDictHeader& h,
                                                     const Jbig2SymbolList& input_symbols,
                                                     std::span<const Jbig2TableRef> custom_tables,
                                                     Jbig2StandardTables& standard,
                                                     const Jbig2RetainedContexts* retained,
                                                     uint64_t storage_allowance, uint64_t& budget,
                                                     bool single_as_aggregate) {
  Jbig2SymbolDictState s(h, input_symbols, standard, budget);
  s.single_as_aggregate = single_as_aggregate;
  const size_t gsize = jbig2_generic_context_size(h.sdtemplate);
  const size_t rsize = jbig2_refinement_context_size(h.sdrtemplate);
  if (h.bitmap_cc_used) {
    // Contexts kept for other templates cannot be reused: refusing beats reading past them.
    if (!retained || retained->generic.size() != gsize || retained->refinement.size() != rsize)
      return err_symbol(kSymbolStructure);
    // Copied, so decoding does not alter the retained contexts and a second attempt starts from
    // the same values.
    s.gcx = retained->generic;
    s.rcx = retained->refinement;
  } else {
    s.gcx.assign(gsize, 0);
    s.rcx.assign(rsize, 0);
  }
  s.mq = mq_init(h.data);
  s.reader = Jbig2Reader(h.data);
  {
    int custom_needed = (h.dh == 0) + (h.dw == 0) + (h.bmsize == 0) + (h.agginst == 0);
    // This check lets pick index custom_tables without a test of its own.
    if (size_t(custom_needed) > custom_tables.size()) return err_huffman(kHuffmanNoCustomTable);
    size_t next = 0;
    auto pick = [&](Jbig2TableChoice c) {
      return c == 0 ? custom_tables[next++] : jbig2_standard_table(standard, c);
    };
    // Custom tables are handed out in this order: if only dh and bmsize are custom, they get
    // entries 0 and 1.
    s.dh = pick(h.dh);
    s.dw = pick(h.dw);
    s.bmsize = pick(h.bmsize);
    s.agginst = pick(h.agginst);
    jbig2_standard_table(standard, 1);
  }
  s.code_len = jbig2_code_length(uint32_t(input_symbols.size() + h.sdnumnewsyms));
  // New symbols never exceed this count, so news does not reallocate while it grows.
  s.news.reserve(h.sdnumnewsyms);
  if (h.sdhuff && !h.sdrefagg) s.widths.reserve(h.sdnumnewsyms);
  uint64_t pixels = 0, storage = 0;
  uint64_t classes = 0;
  while (s.nsymsdecoded < h.sdnumnewsyms) {
    // A class may hold no symbols, so the symbol count alone would not end the loop. Ten new
    // symbols allow 1,034 classes.
    if (++classes > uint64_t(h.sdnumnewsyms) + 1024) return err_symbol(kSymbolStructure);
    J2_CHECK(charge(budget, 38));
    int32_t hcdh;
    if (h.sdhuff) {
      J2_TRY(Jbig2HuffmanValue v, jbig2_huffman_decode(*s.dh, s.reader));
      if (v.oob) return err_symbol(kSymbolOutOfBand);
      hcdh = v.value;
    } else {
      Jbig2IntValue v = jbig2_int_decode(s.iadh, s.mq);
      if (v.oob) return err_symbol(kSymbolOutOfBand);
      hcdh = v.value;
    }
    int64_t hc = int64_t(s.hcheight) + hcdh;
    if (hc < 0 || hc > UINT32_MAX) return err_limit(kLimitSizeOverflow);
    s.hcheight = uint32_t(hc);
    // Widths start again from 0 in each class, while the height carries over. Steps of 10, 2 and
    // -3 give widths 10, 12 and 9 and a total of 31.
    uint32_t symwidth = 0;
    s.totwidth = 0;
    s.hcfirstsym = s.nsymsdecoded;
    for (;;) {
      int32_t dw;
      if (h.sdhuff) {
        J2_TRY(Jbig2HuffmanValue v, jbig2_huffman_decode(*s.dw, s.reader));
        if (v.oob) break;
        dw = v.value;
      } else {
        Jbig2IntValue v = jbig2_int_decode(s.iadw, s.mq);
        if (v.oob) break;
        dw = v.value;
      }
      // Tested after the out-of-band check, so the last class can still end normally once the
      // count is reached.
      if (s.nsymsdecoded >= h.sdnumnewsyms) return err_symbol(kSymbolTooMany);
      int64_t sw = int64_t(symwidth) + dw;
      if (sw < 0 || sw > UINT32_MAX) return err_limit(kLimitSizeOverflow);
      symwidth = uint32_t(sw);
      uint64_t tw = uint64_t(s.totwidth) + symwidth;
      if (tw > UINT32_MAX) return err_limit(kLimitSizeOverflow);
      s.totwidth = uint32_t(tw);
      pixels = sat_add(pixels, sat_mul(symwidth, s.hcheight));
      // The limit covers the sum over the symbols of this dictionary, 268,435,456 pixels, and is
      // tested before a bitmap is made.
      if (pixels > 0x10000000) return err_limit(kLimitBitmapSize);
      J2_CHECK(charge(budget,
                      sat_add(sat_mul(uint64_t(symwidth) + 4, s.hcheight), h.sdrefagg ? 190 : 38)));
      // Counts 32-bit words plus 12 per symbol: 33 by 10 pixels is 2 words times 10 rows plus 12,
      // or 32.
      storage = sat_add(storage, sat_add(sat_mul((uint64_t(symwidth) + 31) / 32, s.hcheight), 12));
      if (storage > storage_allowance) return err_limit(kLimitStorage);
      if (h.sdhuff && !h.sdrefagg) {
        // Only the width is known here; the pixels follow at the end of the class.
        s.widths.push_back(symwidth);
      } else if (!h.sdrefagg) {
        J2_TRY(Jbig2Bitmap b, jbig2_make_bitmap(symwidth, s.hcheight, 0, 0, false));
        jbig2_decode_generic_arith(b, s.mq, s.gcx.data(), h.sdtemplate, false, h.generic_at);
        s.news.push_back(std::move(b));
      } else {
        int32_t n;
        if (h.sdhuff) {
          J2_TRY(Jbig2HuffmanValue v, jbig2_huffman_decode(*s.agginst, s.reader));
          if (v.oob) return err_symbol(kSymbolOutOfBand);
          n = v.value;
        } else {
          Jbig2IntValue v = jbig2_int_decode(s.iaai, s.mq);
          if (v.oob) return err_symbol(kSymbolOutOfBand);
          n = v.value;
        }
        if (n <= 0) return err_symbol(kSymbolStructure);
        if (n == 1 && !s.single_as_aggregate) {
          J2_TRY(Jbig2Bitmap b, jbig2_decode_refined_symbol(s, symwidth));
          s.news.push_back(std::move(b));
        } else {
          J2_TRY(Jbig2Bitmap b, jbig2_decode_aggregate_symbol(s, symwidth, n));
          s.news.push_back(std::move(b));
        }
      }
      ++s.nsymsdecoded;
    }
    if (h.sdhuff && !h.sdrefagg) J2_CHECK(jbig2_decode_collective_bitmap(s));
  }
  // Export flags.
  Jbig2SymbolDictionary out;
  const uint64_t n = uint64_t(input_symbols.size()) + h.sdnumnewsyms;
  out.exported.reserve(h.sdnumexsyms);
  uint64_t exindex = 0, runs = 0, export_storage = 0;
  bool curexflag = false;
  auto b1 = jbig2_standard_table(standard, 1);
  // Runs alternate between skipping and exporting, beginning with skipping. With 3 inputs and 2
  // new symbols, runs of 3 and 2 export just the new ones.
  while (exindex < n) {
    // A run of 0 flips the flag without moving exindex, so the number of runs needs its own limit.
    if (++runs > 2 * n + 1025) return err_symbol(kSymbolStructure);
    J2_CHECK(charge(budget, 38));
    int32_t run;
    if (h.sdhuff) {
      J2_TRY(Jbig2HuffmanValue v, jbig2_huffman_decode(*b1, s.reader));
      if (v.oob) return err_huffman(kHuffmanOutOfBand);
      run = v.value;
    } else {
      Jbig2IntValue v = jbig2_int_decode(s.iaex, s.mq);
      if (v.oob) return err_huffman(kHuffmanOutOfBand);
      run = v.value;
    }
    if (run < 0) return err_huffman(kHuffmanInvalid);
    if (exindex + uint64_t(run) > UINT32_MAX) return err_limit(kLimitIndexOverflow);
    if (exindex + uint64_t(run) > n) return err_symbol(kSymbolIndex);
    if (curexflag) {
      for (uint64_t i = exindex; i < exindex + uint64_t(run); ++i) {
        const Jbig2Bitmap* b = known_symbol(s, uint32_t(i));
        if (!b) return err_symbol(kSymbolIndex);
        export_storage = sat_add(export_storage, b->word_count() + 12);
        if (export_storage > storage_allowance) return err_limit(kLimitStorage);
        out.exported.push_back(*b);
      }
    }
    exindex += uint64_t(run);
    curexflag = !curexflag;
  }
  if (out.exported.size() != h.sdnumexsyms) return err_symbol(kSymbolExportCount);
  if (h.bitmap_cc_retained)
    out.retained = Jbig2RetainedContexts{std::move(s.gcx), std::move(s.rcx)};
  return out;
}
}  // namespace

Jbig2Result<Jbig2SymbolDictionary> jbig2_decode_symbol_dictionary(
    const Jbig2SymbolDictHeader& h, const Jbig2SymbolList& input_symbols,
    std::span<const Jbig2TableRef> custom_tables, Jbig2StandardTables& standard,
    const Jbig2RetainedContexts* retained, uint64_t storage_allowance, uint64_t& budget) {
  const uint64_t before = budget;
  auto r = decode_dictionary(h, input_symbols, custom_tables, standard, retained, storage_allowance,
                             budget, false);
  if (r.ok() || !h.sdrefagg) return r;
  // A refinement/aggregate dictionary that the standard reading cannot decode gets one more try
  // with single refinements read as one-instance aggregates; the first error stands if that
  // fails too. The retry runs on the budget the first try started with (at most twice the work).
  uint64_t retry_budget = before;
  auto again = decode_dictionary(h, input_symbols, custom_tables, standard, retained,
                                 storage_allowance, retry_budget, true);
  if (!again.ok()) return r;
  // The caller is charged for the successful retry alone; if both attempts fail, budget keeps what
  // the first one used.
  budget = retry_budget;
  return again;
}

}  // namespace folaria::jbig2
