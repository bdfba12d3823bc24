/*
 * Declares the parsed dictionary header and the decoded result. The header reader runs first, and
 * its output goes to the decoder together with the input symbols, custom tables and any retained
 * contexts.
 */
#pragma once
// Symbol dictionary decoding, with refinement and aggregate coding of symbols.
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pdf/codec/jbig2/arithmetic/integer.h"
#include "pdf/codec/jbig2/huffman/huffman.h"
#include "pdf/codec/jbig2/page/bitmap.h"
#include "pdf/codec/jbig2/text/text_region.h"

namespace folaria::jbig2 {

// A table choice: 1..5 a standard table B.n, 0 a custom table.
using Jbig2TableChoice = uint8_t;

struct Jbig2SymbolDictHeader {
  // A view of the bytes after the header, so the segment's bytes must stay alive until decoding
  // ends.
  std::span<const uint8_t> data;
  std::array<Jbig2AtPixel, 4> generic_at{};
  // Holds two pixels when sdrefagg is set with refinement template 0, otherwise none.
  std::vector<Jbig2AtPixel> refinement_at;
  uint32_t sdnumexsyms = 0;
  uint32_t sdnumnewsyms = 0;
  bool sdhuff = false, sdrefagg = false, bitmap_cc_used = false, bitmap_cc_retained = false;
  uint8_t sdtemplate = 0;
  uint8_t sdrtemplate = 0;
  Jbig2TableChoice dh = 4, dw = 2, bmsize = 1, agginst = 1;
};

// Reusable only by a dictionary whose templates give the same context sizes.
struct Jbig2RetainedContexts {
  std::vector<MqContext> generic;
  std::vector<MqContext> refinement;
};

struct Jbig2SymbolDictionary {
  std::vector<Jbig2Bitmap> exported;
  // Set only when the header has bitmap_cc_retained.
  std::optional<Jbig2RetainedContexts> retained;
};

Jbig2Result<Jbig2SymbolDictHeader> jbig2_read_symbol_dictionary_header(Jbig2Reader& r);
Jbig2Result<Jbig2SymbolDictionary> jbig2_decode_symbol_dictionary(
    const Jbig2SymbolDictHeader& h, const Jbig2SymbolList& input_symbols,
    std::span<const Jbig2TableRef> custom_tables, Jbig2StandardTables& standard,
    const Jbig2RetainedContexts* retained, uint64_t storage_allowance, uint64_t& budget);

}  // namespace folaria::jbig2
