/*
 * Declares the segment record and the readers that fill it. jbig2_collect_segments is the full
 * path over a stream and its optional globals; the other readers are its steps and work on a
 * caller's Jbig2Reader, which they move forward.
 */
#pragma once
// Segment headers and segment reading: file header, sequential and random-access organisation.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pdf/codec/jbig2/common.h"

namespace folaria::jbig2 {

// The enumerator order is the index into kTypeNumbers in segment.cpp, so an entry added or moved
// here needs the same change there.
enum class Jbig2SegmentType : uint8_t {
  SymbolDictionary,
  IntermediateTextRegion,
  ImmediateTextRegion,
  ImmediateLosslessTextRegion,
  PatternDictionary,
  IntermediateHalftoneRegion,
  ImmediateHalftoneRegion,
  ImmediateLosslessHalftoneRegion,
  IntermediateGenericRegion,
  ImmediateGenericRegion,
  ImmediateLosslessGenericRegion,
  IntermediateRefinementRegion,
  ImmediateRefinementRegion,
  ImmediateLosslessRefinementRegion,
  PageInformation,
  EndOfPage,
  EndOfStripe,
  EndOfFile,
  Profiles,
  Tables,
  ColourPalette,
  Extension,
};

// The segment type for a T.88 type number, or none.
std::optional<Jbig2SegmentType> jbig2_segment_type_from_number(uint8_t number);

struct Jbig2Segment {
  uint32_t number = 0;
  Jbig2SegmentType type = Jbig2SegmentType::EndOfFile;
  uint32_t page_association = 0;
  std::vector<uint32_t> referred_to;
  bool data_length_known = true;
  uint32_t data_length = 0;
  // Not owned: it points into the input bytes. When data_length_known is false, data_length stays
  // 0xFFFFFFFF and data.size() is the length found.
  std::span<const uint8_t> data;
};

// Pass the same object to successive reads to make the limits apply to their sum.
struct Jbig2ReadTotals {
  uint64_t segments = 0;
  uint64_t references = 0;
};

Jbig2Result<std::vector<Jbig2Segment>> jbig2_collect_segments(
    std::span<const uint8_t> data, std::optional<std::span<const uint8_t>> globals);
Jbig2Status jbig2_read_segments_sequential(Jbig2Reader& r, std::vector<Jbig2Segment>& segments,
                                           Jbig2ReadTotals& totals);
Jbig2Status jbig2_read_segments_random_access(Jbig2Reader& r, std::vector<Jbig2Segment>& segments,
                                              Jbig2ReadTotals& totals);
Jbig2Result<Jbig2Segment> jbig2_parse_segment_header(Jbig2Reader& r);
Jbig2Result<Jbig2Segment> jbig2_read_segment_data(Jbig2Reader& r, Jbig2Segment header);

}  // namespace folaria::jbig2
