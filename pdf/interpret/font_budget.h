#pragma once
// Decoding of font programs and CMap streams: each decode is capped, and what it produces is
// drawn from the decode budget of the page being interpreted on this thread.
#include <cstdint>
#include <optional>

#include "pdf/syntax/filter.h"

namespace folaria::interpret {

constexpr uint64_t kFontDecodeCap = 128ull << 20;

// The budget of this thread; unlimited until a page sets it.
uint64_t& font_decode_budget();

class FontDecodeBudgetScope {
 public:
  explicit FontDecodeBudgetScope(uint64_t budget) : saved_(font_decode_budget()) {
    font_decode_budget() = budget;
  }
  ~FontDecodeBudgetScope() { font_decode_budget() = saved_; }
  FontDecodeBudgetScope(const FontDecodeBudgetScope&) = delete;
  FontDecodeBudgetScope& operator=(const FontDecodeBudgetScope&) = delete;

 private:
  uint64_t saved_;
};

// The stream's data through its whole filter chain, within the cap and the budget. `cut`, when
// given, is set when the data was damaged, ended early or was cut at the cap.
std::optional<syntax::Bytes> font_decode_stream(const syntax::PdfStream& s, bool* cut = nullptr);

}  // namespace folaria::interpret
