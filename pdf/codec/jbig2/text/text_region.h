/*
 * Declares the steps that lead from segment bytes to a drawn text region. Callers parse the header
 * first, then pass it with the same symbols to the segment function for a new bitmap, or to the
 * `_into` form to draw on an existing one. Both prepare the coding state themselves; a caller with
 * its own state can run the decoding procedure directly.
 */
#pragma once
// Text region segment header, table selection, and the text region decoding procedure.
#include <memory>
#include <span>
#include <vector>

#include "pdf/codec/jbig2/arithmetic/integer.h"
#include "pdf/codec/jbig2/huffman/huffman.h"
#include "pdf/codec/jbig2/page/bitmap.h"
#include "pdf/codec/jbig2/region/generic.h"

namespace folaria::jbig2 {

// The values are those of the two-bit header field, which the parser stores unchanged, so they
// must not be renumbered.
enum Jbig2RefCorner : uint8_t { kBottomLeft = 0, kTopLeft = 1, kBottomRight = 2, kTopRight = 3 };

struct Jbig2TextRegionHeader {
  std::vector<Jbig2AtPixel> refinement_at;
  // A view of the parsed bytes, which must outlive this header.
  std::span<const uint8_t> data;
  // Set only for Huffman coding; null otherwise.
  Jbig2TableRef symbol_id_table;
  Jbig2RegionInfo region;
  uint32_t sbnuminstances = 0;
  uint8_t sbhuff = 0, sbrefine = 0, transposed = 0, sbdefpixel = 0, sbrtemplate = 0;
  uint8_t refcorner = kTopLeft, sbcombop = 0, logsbstrips = 0;
  int8_t sbdsoffset = 0;
  bool has_huffman_selection = false;
  uint8_t huffman_selection[8] = {};  // FS, DS, DT, RDW, RDH, RDX, RDY, RSIZE
};

// The first eight follow the order of `huffman_selection`, because selection uses one index for
// both. kSymbolId comes last, as its table is sent in the header.
enum Jbig2TextTable { kFs, kDs, kDt, kRdw, kRdh, kRdx, kRdy, kRsize, kSymbolId };

// How one text region's numbers are read: Huffman when `reader` is set, else arithmetic.
struct Jbig2TextCoding {
  // The raw pointers here are not owned and must stay valid for the whole decode.
  Jbig2Reader* reader = nullptr;
  Jbig2TableRef tables[9];
  MqDecoder* mq = nullptr;
  Jbig2TextRegionDecoders* decoders = nullptr;
  // Needed in both forms, since refinements are arithmetic-coded even in a Huffman region.
  MqContext* refinement_contexts = nullptr;
};

using Jbig2SymbolList = std::vector<const Jbig2Bitmap*>;

Jbig2Result<Jbig2TextRegionHeader> jbig2_parse_text_region_header(Jbig2Reader& r,
                                                                  uint32_t sbnumsyms);
Jbig2Status jbig2_select_text_tables(Jbig2Reader* reader, const Jbig2TextRegionHeader& h,
                                     std::span<const Jbig2TableRef> user_tables,
                                     Jbig2StandardTables& standard, Jbig2TextCoding& out);

// Returns the delta already multiplied by the strip size.
Jbig2Result<int32_t> jbig2_decode_strip_delta_t(Jbig2TextCoding& c, int32_t sbstrips);
Jbig2Result<int32_t> jbig2_decode_rdx(Jbig2TextCoding& c);
Jbig2Result<int32_t> jbig2_decode_rdy(Jbig2TextCoding& c);

// `budget` is shared and reduced as work is charged, so one value can cover several regions.
Jbig2Status jbig2_decode_text_region(Jbig2TextCoding& c, const Jbig2SymbolList& syms,
                                     const Jbig2TextRegionHeader& h, Jbig2Bitmap& target,
                                     uint64_t& budget);
Jbig2Status jbig2_decode_text_region_into(const Jbig2TextRegionHeader& h,
                                          const Jbig2SymbolList& syms,
                                          std::span<const Jbig2TableRef> user_tables,
                                          Jbig2StandardTables& standard,
                                          std::vector<uint8_t>& refinement_buffer,
                                          Jbig2Bitmap& target, uint64_t& budget);
Jbig2Result<Jbig2RegionBitmap> jbig2_decode_text_region_segment(
    const Jbig2TextRegionHeader& h, const Jbig2SymbolList& syms,
    std::span<const Jbig2TableRef> user_tables, Jbig2StandardTables& standard,
    std::vector<uint8_t>& refinement_buffer, uint64_t& budget);

}  // namespace folaria::jbig2
