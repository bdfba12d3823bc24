#pragma once
// Further drawings of a replacement span's runs (shadows, outlines, fake bold) at the same place
// and with the same texts get the span's treatment too.
#include <cstdint>
#include <vector>

#include "pdf/text/records.h"

namespace folaria::text {

// Runs [start, end) that repeat the pieces of span `span`.
struct SpanMatch {
  uint64_t start = 0, end = 0, span = 0;
};

// Finds the matches and rebuilds `runs` with them replaced, merged or dropped.
void text_match_replacement_spans(std::vector<GlyphRun>& runs,
                                  const std::vector<ReplacementSpan>& spans);

}  // namespace folaria::text
