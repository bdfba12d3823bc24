#pragma once
// The text of one page: the content and the annotation appearances walked through the text
// device, replacement spans matched, runs grouped and laid out, the page text assembled.
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "pdf/interpret/context_cache.h"
#include "pdf/interpret/settings.h"
#include "pdf/syntax/page.h"
#include "pdf/text/records.h"

namespace folaria::text {

// The glyph runs of a page before layout, with the page size in device units; what `--runs`
// prints and what the layout takes.
struct PageRuns {
  std::vector<GlyphRun> runs;
  float width = 0, height = 0;
  uint8_t incomplete = 0;
  // What the page left out, each reason once, joined by "; " (also for forms whose skipping
  // marks nothing); empty when nothing was.
  std::string incomplete_why;
};

// Failure messages are owned strings; the page index must be below pages.size(). With `fonts`,
// the fonts of the document that other pages loaded already are taken from there (the caller
// keeps one store per parsed document and settings).
std::variant<PageRuns, std::string> text_extract_page_runs(
    std::span<const syntax::PdfPage> pages, uint64_t page_index,
    const interpret::InterpreterSettings& settings, ExclusionSet exclusions,
    std::shared_ptr<interpret::DocumentFontCache> fonts = nullptr);
std::variant<PageText, std::string> text_extract_page(
    std::span<const syntax::PdfPage> pages, uint64_t page_index,
    const interpret::InterpreterSettings& settings, ExclusionSet exclusions,
    std::shared_ptr<interpret::DocumentFontCache> fonts = nullptr);

// The plain text of a laid-out page: items of one line joined (a space where the layout put
// one), a line feed after each line, a form feed at the page's end.
std::string text_plain(const PageText& t);

}  // namespace folaria::text
