/*
 * Keeps what outlives a single segment while a page is decoded. jbig2_decode_page works on a
 * caller-owned Jbig2DecoderState, whose stored regions, symbol dictionaries and tables carry a
 * number, because later segments refer to earlier ones by number. jbig2_gather_input_symbols
 * resolves such numbers against a read-only state, and jbig2_deliver_page turns the composed
 * bitmap into output bytes.
 */
#pragma once
// Page decoding: walks the sorted segments, keeps stored results, composes regions.
#include <optional>
#include <vector>

#include "pdf/codec/jbig2/huffman/huffman.h"
#include "pdf/codec/jbig2/page/bitmap.h"
#include "pdf/codec/jbig2/pattern/pattern.h"
#include "pdf/codec/jbig2/segment/segment.h"
#include "pdf/codec/jbig2/symbol/symbol_dict.h"

namespace folaria::jbig2 {

struct Jbig2PageInfo {
  uint32_t width = 0, height = 0;
  // An empty optional is distinct from a stated value of 0.
  std::optional<uint32_t> x_resolution, y_resolution;
  bool eventually_lossless = false, might_refine = false, default_pixel = false;
  Jbig2CombinationOperator default_op = Jbig2CombinationOperator::Or;
  bool aux_buffers = false, op_overridden = false, might_colour = false;
  bool striped = false;
  uint16_t max_stripe = 0;
};

struct Jbig2StoredRegion {
  uint32_t number;
  Jbig2Bitmap bitmap;
  Jbig2CombinationOperator op;
};
struct Jbig2StoredSymbolDictionary {
  uint32_t number;
  Jbig2SymbolDictionary dict;
};
struct Jbig2StoredTable {
  uint32_t number;
  Jbig2TableRef table;
};

struct Jbig2DecoderState {
  std::vector<Jbig2StoredRegion> regions;
  std::vector<Jbig2StoredPatternDictionary> pattern_dictionaries;
  std::vector<Jbig2StoredSymbolDictionary> symbol_dictionaries;
  std::vector<Jbig2StoredTable> tables;
  uint64_t storage_used = 0;
  Jbig2StandardTables standard_tables;
  Jbig2PageInfo page_info;
  bool page_untouched = true;
  Jbig2Bitmap page;
  std::vector<uint8_t> context_buffer;
  std::vector<uint8_t> refinement_buffer;
};

Jbig2Result<Jbig2PageInfo> jbig2_parse_page_info(Jbig2Reader& r);
// budget is an in-out count: work done is taken off it, so the caller can read what is left
// afterwards.
Jbig2Status jbig2_decode_page(const std::vector<Jbig2Segment>& segments,
                              std::optional<uint32_t> stripe_height, Jbig2DecoderState& state,
                              uint64_t& budget);
Jbig2Result<Jbig2SymbolList> jbig2_gather_input_symbols(const Jbig2DecoderState& state,
                                                        std::span<const uint32_t> referred_to);
// The page rows as delivered to the filter chain.
std::vector<uint8_t> jbig2_deliver_page(const Jbig2Bitmap& page, Jbig2OutputMode mode);

}  // namespace folaria::jbig2
