#pragma once
// Pattern dictionaries: the collective bitmap split into patterns, plus pre-shifted rows.
#include <vector>

#include "pdf/codec/jbig2/page/bitmap.h"

namespace folaria::jbig2 {

struct Jbig2StoredPatternDictionary {
  uint32_t number = 0;
  std::vector<Jbig2Bitmap> patterns;
  // For pattern g, shift s and row r: words at ((g * 32 + s) * HDPH + r) * 2 hold the row
  // shifted right by s and the bits spilling into the next word. Empty when not built.
  std::vector<uint32_t> shifted_rows;
  uint32_t pattern_width = 0;
  uint32_t pattern_height = 0;

  uint64_t storage_words() const {
    uint64_t s = 32 + shifted_rows.size();
    for (const auto& p : patterns) s += p.word_count() + 12;
    return s;
  }
};

Jbig2Result<Jbig2StoredPatternDictionary> jbig2_decode_pattern_dictionary(
    std::span<const uint8_t> data, uint64_t storage_left, uint64_t& budget);

}  // namespace folaria::jbig2
