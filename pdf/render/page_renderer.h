#pragma once
// The renderer's device: a render context plus the group, knockout, soft-mask and glyph state of
// one render, and the operations the operator loop calls on it.
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "pdf/interpret/context.h"
#include "pdf/interpret/ext_gstate.h"
#include "pdf/interpret/font.h"
#include "pdf/interpret/image.h"
#include "pdf/raster/cpu/context.h"
#include "pdf/render/renderer.h"
#include "pdf/syntax/content.h"

namespace folaria::render {

namespace ip = folaria::interpret;
namespace rs = folaria::raster;

// Glyph outlines of one document on one thread, keyed by (glyph id, font identity); a hit
// compares the whole key. Dropped whole when the bytes held pass the budget.
class GlyphOutlineCache {
 public:
  static constexpr uint64_t kBudget = 64ull << 20;
  // Glyph coverages: a document of one body font at a few sizes keeps about a megabyte of them,
  // but each new size and fraction of a pixel adds more page after page; past this the cache
  // starts again, so a whole document's render stays at the memory of its first pages.
  static constexpr uint64_t kCoverageBudget = 4ull << 20;
  struct Key {
    uint32_t gid = 0;
    ip::CacheKey font;
    bool operator==(const Key& o) const {
      return gid == o.gid && font.lo == o.font.lo && font.hi == o.font.hi;
    }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return size_t(k.font.lo * 0x9E3779B97F4A7C15ull ^ k.font.hi ^ (uint64_t(k.gid) << 17));
    }
  };
  using Outline = std::shared_ptr<const rs::Path>;
  explicit GlyphOutlineCache(uint64_t coverage_budget = kCoverageBudget)
      : coverage_budget_(coverage_budget) {}
  Outline find(const Key& k) const;
  void insert(const Key& k, Outline o);
  uint64_t bytes() const { return bytes_; }

  // The coverage of an outline at one device size and one position within a tile: its strips
  // as if the tile holding the glyph origin were the device's first, so that any whole-tile move
  // places them. Small upright glyphs only; a hit compares the whole key.
  static constexpr uint16_t kCoverageSide = 256;
  struct CoverageKey {
    Key glyph;
    double a = 0, b = 0, c = 0, d = 0;
    double phase_x = 0, phase_y = 0;  // the origin's place within its tile, in [0, 4)
    bool operator==(const CoverageKey&) const = default;
  };
  struct CoverageKeyHash {
    size_t operator()(const CoverageKey& k) const;
  };
  struct Coverage {
    rs::StripStorage shape;
    int32_t x = 0, y = 0;            // the shape's first tile relative to the origin's tile
    uint16_t width = 0, height = 0;  // extent of the shape, whole tiles
    bool too_big = false;            // drawn as a path every time
  };
  // The coverage under the transform (the origin's phase taken from it), or null.
  const Coverage* find_coverage(const Key& glyph, const rs::Affine& t) const;
  // Makes and keeps the coverage under the transform; null when it cannot be kept (a budget of
  // 0 keeps none). A glyph met before at the same size and the same fraction of a pixel is not
  // rasterised again: its coverage then is moved by whole pixels into the new place within the
  // tile, and `moved` (when given) tells so.
  const Coverage* make_coverage(const Key& glyph, const rs::Path& outline, const rs::Affine& t,
                                rs::SimdLevel level, bool* moved = nullptr);
  uint64_t coverage_bytes() const { return coverage_bytes_; }

  // The coverage of a glyph as one byte per pixel, placed relative to the pixel that holds the
  // glyph origin; kept per outline, transform and fraction of a pixel of the origin.
  struct PixelKey {
    Key glyph;
    double a = 0, b = 0, c = 0, d = 0;
    double fraction_x = 0, fraction_y = 0;  // in [0, 1)
    bool operator==(const PixelKey&) const = default;
  };
  struct PixelKeyHash {
    size_t operator()(const PixelKey& k) const;
  };
  struct Bitmap {
    std::vector<uint8_t> alpha;  // rows top first
    int32_t x = 0, y = 0;        // top-left pixel relative to the origin's pixel
    uint16_t width = 0, height = 0;
  };

 private:
  void keep(uint64_t cost);
  // The outline's pixels under `local`, placed relative to its origin's pixel; false when it is
  // too big to keep as a coverage.
  bool rasterise_bitmap(const rs::Path& outline, const rs::Affine& local, rs::SimdLevel level,
                        Bitmap& out);
  std::unordered_map<Key, Outline, KeyHash> map_;
  uint64_t bytes_ = 0;
  std::unordered_map<PixelKey, Bitmap, PixelKeyHash> bitmaps_;
  std::unordered_map<CoverageKey, std::unique_ptr<Coverage>, CoverageKeyHash> coverage_;
  uint64_t coverage_bytes_ = 0;
  uint64_t coverage_budget_;
  std::unique_ptr<rs::StripGenerator> generator_;
};

// The paint of one draw: a colour, or a pattern (then the colour space is null).
struct DrawPaint {
  ip::ColorSpaceRef space;
  ip::Components components;
  float alpha = 1;
  std::shared_ptr<const ip::PdfPattern> pattern;
  bool is_pattern() const { return pattern != nullptr; }
};

struct StrokeProps {
  ip::SmallVec<float, 4> dash;
  float width = 1, miter_limit = 10, dash_phase = 0;
  uint8_t cap = 0;   // 0 butt, 1 square, 2 round
  uint8_t join = 1;  // 0 bevel, 1 miter, 2 round
};

struct KnockoutPass {
  std::vector<uint8_t> modes_met;
  uint64_t depth = 0;
  uint8_t pass_mode = 0;
  uint8_t object_mode = 0;
};

enum class PaintResult : uint8_t { Skip, Plain, Clipped };
struct PaintSetup {
  PaintResult kind = PaintResult::Skip;
  rs::Path clip;  // device space, Clipped only
};

// A soft mask's rendering is named by the group's key together with what changes the pixels of
// one group: its kind, its backdrop and its transfer function.
struct SoftMaskKey {
  uint64_t lo = 0, hi = 0;
  uint8_t kind = 0;
  uint32_t backdrop = 0;
  uintptr_t transfer = 0;
  bool operator==(const SoftMaskKey&) const = default;
};
struct SoftMaskKeyHash {
  size_t operator()(const SoftMaskKey& k) const {
    return size_t(k.lo ^ (k.hi * 31) ^ (uint64_t(k.kind) << 7) ^ (uint64_t(k.backdrop) << 11) ^
                  uint64_t(k.transfer));
  }
};

// The allowance every nested render of one page draws from: pixels of sub-renders (soft masks,
// pattern cells, masked-by-layer planes), so a page cannot multiply its memory without bound.
inline constexpr std::string_view kAllowanceSpent =
    "the page's budget of 512 Mi pixels for patterns, soft masks and groups drawn apart was used "
    "up: the rest were left out";
struct PageAllowance {
  uint64_t sub_render_pixels = 0x20000000;  // 512 Mi pixels over the whole page
  uint8_t warned = 0;                       // bit per warning code already sent
  uint8_t soft_masks_drawing = 0;           // soft-mask groups being drawn, one inside the next
  bool take(uint64_t n) {
    if (n > sub_render_pixels) return false;
    sub_render_pixels -= n;
    return true;
  }
};

// The cache key of a rendered tiling cell; stroke 2 marks a cell that is not cached (an
// uncoloured pattern's cell depends on the draw's colour).
struct TilingCellKey {
  double scale_x = 0, scale_y = 0;
  uint64_t pattern = 0;
  uint16_t width = 0, height = 0;
  uint8_t single = 0;
  uint8_t stroke = 2;
  bool operator==(const TilingCellKey&) const = default;
};

class PageRenderer : public ip::ClipDevice {
 public:
  PageRenderer(rs::RenderContext& rc, std::shared_ptr<GlyphOutlineCache> glyphs,
               RenderCounters* counters, PageAllowance* allowance, ip::PageState& page)
      : rc(rc), glyphs(std::move(glyphs)), counters(counters), allowance(allowance), page(page) {}

  rs::RenderContext& rc;
  std::vector<uint8_t> group_kind_stack;
  std::vector<KnockoutPass> knockouts;
  std::vector<std::pair<TilingCellKey, rs::SharedPixmap>> tiling_cells;  // at most 8, oldest first
  std::vector<uint8_t> group_effect_stack;
  RecolorSettings recolor;
  std::unordered_map<SoftMaskKey, rs::Mask, SoftMaskKeyHash> soft_masks;
  uint64_t soft_mask_bytes = 0;
  static constexpr uint64_t kSoftMaskBudget = 256ull << 20;
  std::shared_ptr<GlyphOutlineCache> glyphs;
  uint64_t skipped_layers = 0;
  rs::Mask current_soft_mask;
  uint8_t plate_unsupported = 0;
  uint8_t plate = 2;
  uint8_t pass_through = 0;
  uint8_t erase_pass = 0;
  uint8_t no_min_width = 0;
  uint8_t in_type3 = 0;
  uint8_t soft_mask_option = 0;
  RenderCounters* counters;
  PageAllowance* allowance;
  ip::PageState& page;  // the page being drawn: its budgets and reasons, shared with sub-renderers
  // The transform last set on the render context by a draw (put back around clip pushes).
  rs::Affine current_transform;
  // The blend mode of the graphics state whose draw is being made (0 Normal).
  uint8_t state_blend = 0;
  // The blend mode last set on the render context, and the pen width of the stroke being set up.
  rs::BlendMode current_blend;
  double current_stroke_width = 0;
  void set_blend(rs::BlendMode b) {
    current_blend = b;
    rc.set_blend_mode(b);
  }
  // Whether the innermost group is a knockout group, and the record of that level's passes.
  bool top_is_knockout() const { return !group_kind_stack.empty() && group_kind_stack.back() == 1; }
  KnockoutPass* level_record() {
    if (knockouts.empty() || knockouts.back().depth != group_kind_stack.size()) return nullptr;
    return &knockouts.back();
  }
  // No soft mask on the draws that follow.
  void clear_soft_mask() {
    current_soft_mask.reset();
    rc.clear_mask();
  }

  // ClipDevice.
  void push_clip(const ip::PathElements& device_path, ip::FillRule rule) override;
  void pop_clip() override;
  void restored(const ip::GraphicsState& top) override;

  void count(uint64_t RenderCounters::*field, uint64_t n = 1) {
    if (counters) counters->*field += n;
  }
  // Sends a warning code once per page render (nested runs report the same flags again).
  void warn(const ip::InterpretContext& ctx, uint8_t code) {
    if (code < 8 && allowance) {
      if (allowance->warned & (1u << code)) return;
      allowance->warned |= uint8_t(1u << code);
    }
    if (ctx.settings) ctx.settings->warn(code);
  }
  // Fonts that stand in for a missing font resource: they draw ASCII strings only.
  void note_fallback_font(std::shared_ptr<const ip::PdfFont> f) {
    if (fallback_fonts.size() < 64) fallback_fonts.push_back(std::move(f));
  }
  bool is_fallback_font(const ip::PdfFont* f) const {
    for (const auto& p : fallback_fonts)
      if (p.get() == f) return true;
    return false;
  }
  std::vector<std::shared_ptr<const ip::PdfFont>> fallback_fonts;
};

// ---- geometry between the two libraries ----
rs::Affine to_raster(const ip::Affine& a);
ip::Affine to_interp(const rs::Affine& a);
rs::Path to_raster(const ip::PathElements& p);
rs::Path path_transformed(const rs::Path& p, const rs::Affine& t);
bool affine_finite(const rs::Affine& a);

// ---- paint and path painting ----
DrawPaint draw_paint_of(const ip::InterpretContext& ctx, bool stroke);
StrokeProps stroke_props_of(const ip::GraphicsState& s);
bool path_visible_on_device(const rs::Path& path, const rs::Affine& t, uint16_t w, uint16_t h,
                            double expansion);
DrawPaint pdf_render_resolve_color(const PageRenderer& r, const DrawPaint& p, bool glyph);
PaintSetup pdf_render_prepare_paint(PageRenderer& r, const DrawPaint& p, const rs::Path& path,
                                    bool stroke);
void pdf_render_fill_path(PageRenderer& r, const rs::Path& path, const rs::Affine& t,
                          const DrawPaint& paint, ip::FillRule rule, bool glyph);
void pdf_render_stroke_path(PageRenderer& r, const rs::Path& path, const rs::Affine& t,
                            const DrawPaint& paint, const StrokeProps& sp, bool glyph);
// A glyph fill through the coverage cache when the glyph is small and upright and lies inside
// the target; otherwise as pdf_render_fill_path (non-zero rule, glyph paint).
void pdf_render_fill_glyph(PageRenderer& r, const ip::PdfFont& font, uint32_t gid,
                           const rs::Affine& t, const DrawPaint& paint);
// The glyph's outline from the renderer's glyph cache (built and kept on a miss).
GlyphOutlineCache::Outline glyph_outline_cache_get(PageRenderer& r, const ip::PdfFont& font,
                                                   uint32_t gid);
void pdf_render_fill_rect(PageRenderer& r, const ip::Rect& rect, const rs::Affine& t,
                          const DrawPaint& paint, ip::FillRule rule);
// The soft mask of the state becomes the renderer's, and its blend mode too when `blend` is set.
void apply_state_mask_and_blend(PageRenderer& r, const ip::GraphicsState& s, bool blend);
rs::BlendMode blend_from_mix(uint8_t mix);

// ---- clipping ----
void pdf_render_apply_pending_clip(ip::InterpretContext& ctx, PageRenderer& r);
void pdf_render_push_clip_path(ip::InterpretContext& ctx, const ip::PathElements& device_path,
                               ip::FillRule rule, PageRenderer& r);
// The renderer's clips as the tiling-cell device's restore step sees them: a cell's Q leaves the
// renderer's soft mask alone.
struct CellClips : ip::ClipDevice {
  explicit CellClips(PageRenderer& renderer) : r(renderer) {}
  void push_clip(const ip::PathElements& device_path, ip::FillRule rule) override {
    r.push_clip(device_path, rule);
  }
  void pop_clip() override { r.pop_clip(); }
  PageRenderer& r;
};

// ---- groups, forms, soft masks ----
void pdf_render_push_group(PageRenderer& r, std::shared_ptr<const ip::SoftMask> mask, uint8_t blend,
                           float opacity);
void pdf_render_pop_group(PageRenderer& r);
rs::Mask pdf_render_soft_mask_get(PageRenderer& r, const ip::SoftMask& mask);

// ---- content runs ----
// The page device's loop over one lexer; returns when the content ends or the stop flag is set.
void pdf_content_loop_page(syntax::ContentLexer& lexer, const syntax::ResourcesRef& resources,
                           ip::InterpretContext& ctx, PageRenderer& r);
// The page's content in pieces through the page device; true when the content was cut.
bool pdf_run_page_content(const syntax::PdfPage& page, ip::InterpretContext& ctx, PageRenderer& r);
// A whole content as one nested run of a device (q, base depth, unwind, warnings): the page
// device's (forms, groups, soft masks, coloured cells and coloured glyphs), the tiling-cell
// device's (uncoloured cells) and the Type 3 glyph device's (uncoloured glyphs).
void pdf_run_content_page_loop(syntax::ByteView content, const syntax::ResourcesRef& resources,
                               ip::InterpretContext& ctx, PageRenderer& r);
void pdf_run_tiling_cell_content(syntax::ByteView content, const syntax::ResourcesRef& resources,
                                 ip::InterpretContext& ctx, PageRenderer& r,
                                 const DrawPaint& paint);
void pdf_run_content_type3_loop(syntax::ByteView content, const syntax::ResourcesRef& resources,
                                ip::InterpretContext& ctx, PageRenderer& r, const DrawPaint& paint);
void report_run_flags(const ip::InterpretContext& ctx, PageRenderer& r);

// ---- text ----
// The outline of a glyph id of an outline font in glyph space (1000 units per em), or none.
std::optional<rs::Path> font_glyph_outline(const ip::PdfFont& font, uint32_t gid);

// ---- images ----
void pdf_render_draw_image(PageRenderer& r, const ip::ImageXObject& image, rs::Affine t,
                           const DrawPaint* stencil_paint);

// ---- annotations ----
void pdf_render_annotations(const syntax::PdfPage& page, ip::InterpretContext& ctx,
                            PageRenderer& r);

}  // namespace folaria::render
