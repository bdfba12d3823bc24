/*
 * Decodes a font stream under the smaller of the fixed cap and the page's remaining budget, then
 * charges the page for the bytes that came out.
 */
#include "pdf/interpret/font_budget.h"

#include <algorithm>

namespace folaria::interpret {

std::optional<syntax::Bytes> font_decode_stream(const syntax::PdfStream& s, FontDecodeBudget& page,
                                                bool* cut) {
  if (!s.dict) return std::nullopt;
  uint64_t& budget = page.left;
  const uint64_t limit = std::min(kFontDecodeCap, budget);
  if (limit == 0) return std::nullopt;
  const syntax::RawData raw = syntax::pdf_stream_raw_data(s);
  syntax::StreamDecodeResult r = syntax::filter_decode_chain(*s.dict, raw.view, {}, limit);
  if (!r.ok()) return std::nullopt;
  if (cut && (r.damaged || r.cut)) *cut = true;
  syntax::Bytes out = r.take();
  // Clamped so the unsigned budget stops at zero; a failed decode has already returned and costs
  // nothing.
  budget -= std::min<uint64_t>(budget, out.size());
  return out;
}

}  // namespace folaria::interpret
