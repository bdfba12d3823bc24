#pragma once
// Decoding of font programs and CMap streams: each decode is capped, and what it produces is
// drawn from the decode budget of the page that loads the font.
#include <cstdint>
#include <optional>

#include "pdf/syntax/filter.h"

namespace folaria::interpret {

constexpr uint64_t kFontDecodeCap = 128ull << 20;

// What the font programs and CMaps of one page may still produce: held by the job's font cache,
// set as each page starts; unlimited for loads outside a page.
struct FontDecodeBudget {
  uint64_t left = UINT64_MAX;
};

// The stream's data through its whole filter chain, within the cap and the budget. `cut`, when
// given, is set when the data was damaged, ended early or was cut at the cap.
std::optional<syntax::Bytes> font_decode_stream(const syntax::PdfStream& s,
                                                FontDecodeBudget& budget, bool* cut = nullptr);

}  // namespace folaria::interpret
