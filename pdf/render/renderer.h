#pragma once
// The page renderer: one page of a parsed document into premultiplied RGBA8 pixels, over the
// content interpreter and the CPU rasteriser.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "pdf/interpret/context_cache.h"
#include "pdf/interpret/page_state.h"
#include "pdf/interpret/settings.h"
#include "pdf/syntax/page.h"

namespace folaria::render {

// How colours are mapped for dark and light reading modes. Mode 2 leaves every colour alone.
struct RecolorSettings {
  uint8_t mode = 2;   // 0 map every colour, 1 map dark colours only, 2 off
  uint8_t scope = 0;  // bit 0: all paints; clear: glyph paints only
  uint8_t dark[3] = {0, 0, 0};
  uint8_t light[3] = {255, 255, 255};
};

struct PageRenderSettings {
  std::optional<uint64_t> max_coverage;
  RecolorSettings recolor;
  float background[4] = {1, 1, 1, 1};  // straight sRGB
  std::optional<uint16_t> width, height;
  float scale_x = 1, scale_y = 1;
  float offset_x = 0, offset_y = 0;
};

// What one render did, for callers that want to know (tests, tools). Every field counts events of
// this render and its nested renders.
struct RenderCounters {
  uint64_t soft_mask_renders = 0;
  uint64_t soft_mask_hits = 0;
  uint64_t tiling_cells = 0;
  uint64_t clips_pushed = 0;
  uint64_t clips_skipped = 0;
  uint64_t images_drawn = 0;
  uint64_t images_reduced = 0;
  uint64_t images_resampled = 0;
  uint64_t cmyk_bands = 0;
  uint64_t glyph_outlines_built = 0;
  uint64_t glyph_coverages_built = 0;  // glyph coverage made at a device size and phase
  uint64_t glyph_coverages_moved = 0;  // of those, moved by whole pixels from another phase's
  uint64_t draws_skipped = 0;          // singular transforms, non-finite widths and the like
};

class GlyphOutlineCache;

// One per document and thread: the interpreter's caches and the glyph outlines, reused from page
// to page. Bounded in bytes: the glyph outlines are dropped whole when they pass their budget.
struct RenderCache {
  interpret::InterpretCache interp;
  std::shared_ptr<GlyphOutlineCache> glyphs;
};
RenderCache pdf_render_cache_new();

// The part of a pixel that a page side may cover without the pixel counting: rounding only.
inline constexpr float kPartialPixel = 0.001f;
// A raster of more pixels than this (1 GiB of RGBA, the image decoders' pixel budget too) is
// refused before anything is allocated for it; the page-job pool fits its pages to a smaller limit
// of its own. A tile is a raster of the size its request gives, so a larger page is still drawn a
// region at a time.
inline constexpr uint64_t kMaxRasterPixels = 0x10000000;
// The sentence refusing a raster of width x height pixels, or none within the budget.
std::optional<std::string> pdf_render_size_refusal(uint32_t width, uint32_t height);
// The page's size in device pixels under these settings (the size the buffer must have).
std::pair<uint16_t, uint16_t> pdf_render_page_size(const syntax::PdfPage& page,
                                                   const PageRenderSettings& rs);

// How a page render ended: an error text when nothing could be rendered, and what the page left
// out (each reason once, joined by "; "; empty when nothing was), told with the page so that no
// caller reads it from the thread afterwards.
struct PageRenderOutcome {
  std::optional<std::string> error;
  std::string incomplete_why;
};

// Renders the page into buf (width × height × 4 bytes, premultiplied RGBA8, top row first).
// Warnings go to the settings' sink: 2 page incomplete, 3 a colour replaced by a default, 4 an
// inline image with a broken Indexed space. An error text when nothing could be rendered: a buffer
// of the wrong length or a raster over the pixel budget (the buffer is left untouched) or a broken
// invariant inside the render.
PageRenderOutcome pdf_render_page(const syntax::PdfPage& page, RenderCache& cache,
                                  const interpret::InterpreterSettings& settings,
                                  const PageRenderSettings& rs, uint8_t* buf, size_t len,
                                  RenderCounters* counters = nullptr);
// The same on the caller's page state, which its warning sink may read meanwhile (why the image
// that warned was refused).
PageRenderOutcome pdf_render_page(const syntax::PdfPage& page, RenderCache& cache,
                                  const interpret::InterpreterSettings& settings,
                                  const PageRenderSettings& rs, uint8_t* buf, size_t len,
                                  interpret::PageState& page_state,
                                  RenderCounters* counters = nullptr);

// The same, with the buffer asked for only once the page has been interpreted, just before its
// pixels are written: the caller may prepare it meanwhile, from when `begun` is called (the
// page's font threads have started then; a helper started before them held up their start by a
// millisecond or more). A null buffer ends the render with no error and the buffer untouched
// (the caller knows why it had none).
PageRenderOutcome pdf_render_page(const syntax::PdfPage& page, RenderCache& cache,
                                  const interpret::InterpreterSettings& settings,
                                  const PageRenderSettings& rs, size_t len,
                                  const std::function<uint8_t*()>& buffer,
                                  RenderCounters* counters = nullptr,
                                  const std::function<void()>& begun = {});

}  // namespace folaria::render
