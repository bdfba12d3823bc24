/*
 * Builds and copies graphics states and the patterns inside them. A state can hold a tiling
 * pattern behind a unique_ptr, so it cannot be copied by assignment; gstate_clone rebuilds it
 * field by field and goes through pdf_pattern_clone and tiling_pattern_clone for the boxed parts.
 * The other functions make and transform paths, hand out pattern ids and turn PDF operands into
 * the small codes that PaintState stores.
 */
#include "pdf/interpret/gstate.h"

#include <atomic>
#include <cmath>

namespace folaria::interpret {

PathElements rect_to_path_elements(const Rect& r) {
  return PathElements{PathEl::move_to({r.x0, r.y0}), PathEl::line_to({r.x1, r.y0}),
                      PathEl::line_to({r.x1, r.y1}), PathEl::line_to({r.x0, r.y1}),
                      PathEl::close()};
}

PathElements path_transform(const PathElements& p, const Affine& m) {
  PathElements out = p;
  for (PathEl& e : out)
    for (int i = 0; i < static_cast<int>(path_el_points(e).size()); ++i)
      e.p[i] = affine_apply(m, e.p[i]);
  return out;
}

// The clone carries the same pattern_id as its source; a new id comes only from pattern_next_id.
std::unique_ptr<TilingPattern> tiling_pattern_clone(const TilingPattern& t) {
  auto c = std::make_unique<TilingPattern>(t);
  // The resource chain is copied level by level; its dictionaries stay shared.
  if (t.resources) c->resources = syntax::pdf_resources_clone(*t.resources);
  return c;
}

PdfPattern pdf_pattern_clone(const PdfPattern& p) {
  if (p.index() == 0) {
    const auto& box = std::get<0>(p);
    // A null box is a valid, empty pattern and stays null in the copy.
    return PdfPattern(box ? tiling_pattern_clone(*box) : nullptr);
  }
  return PdfPattern(std::get<1>(p));
}

PdfPattern pattern_with_full_alpha(PdfPattern p) {
  if (p.index() == 0) {
    // The parameter owns its box, so these writes reach no other holder; a caller that keeps its
    // pattern passes a clone.
    auto& box = std::get<0>(p);
    if (box) {
      box->stroke_color.alpha = 1.0f;
      box->fill_color.alpha = 1.0f;
    }
  } else {
    std::get<1>(p).opacity = 1.0f;
  }
  return p;
}

uint64_t pattern_next_id() {
  // Counting starts at 1, which keeps 0, the default pattern_id, out of the sequence. Relaxed
  // order is enough: callers need distinct numbers, not an ordering of other memory.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

PaintState gstate_initial() {
  PaintState p;
  p.stroke_space = color_space_device_gray();
  p.fill_space = color_space_device_gray();
  return p;
}

// A field added to GraphicsState or PaintState must be added here too, or clones silently get its
// default.
GraphicsState gstate_clone(const GraphicsState& s) {
  GraphicsState c;
  c.font = s.font;
  c.text_matrix = s.text_matrix;
  c.text_line_matrix = s.text_line_matrix;
  c.text_clip = s.text_clip;
  c.char_spacing = s.char_spacing;
  c.word_spacing = s.word_spacing;
  c.horizontal_scaling = s.horizontal_scaling;
  c.leading = s.leading;
  c.font_size = s.font_size;
  c.rise = s.rise;
  c.render_mode = s.render_mode;
  c.ctm = s.ctm;
  const PaintState& a = s.paint;
  PaintState& b = c.paint;
  b.transfer = a.transfer;
  if (a.stroke_pattern) b.stroke_pattern = pdf_pattern_clone(*a.stroke_pattern);
  if (a.fill_pattern) b.fill_pattern = pdf_pattern_clone(*a.fill_pattern);
  b.dash = a.dash;
  b.line_width = a.line_width;
  b.miter_limit = a.miter_limit;
  b.dash_phase = a.dash_phase;
  b.line_cap = a.line_cap;
  b.line_join = a.line_join;
  b.stroke_space = a.stroke_space;
  b.fill_space = a.fill_space;
  b.stroke_components = a.stroke_components;
  b.fill_components = a.fill_components;
  b.soft_mask = a.soft_mask;
  b.stroke_alpha = a.stroke_alpha;
  b.fill_alpha = a.fill_alpha;
  b.blend_mode = a.blend_mode;
  c.clip_markers = s.clip_markers;
  return c;
}

// An operand outside the known values falls back to the state's initial one: butt cap, miter join,
// render mode 0.
uint8_t gstate_line_cap_from_pdf(int64_t v) { return v == 1 ? 2 : v == 2 ? 1 : 0; }
uint8_t gstate_line_join_from_pdf(int64_t v) { return v == 0 ? 1 : v == 1 ? 2 : v == 2 ? 0 : 1; }
uint8_t gstate_render_mode_from_pdf(int64_t v) {
  return v >= 0 && v <= 7 ? static_cast<uint8_t>(v) : 0;
}
// NaN, infinities, zero and negative widths become 0.
float gstate_line_width_from_pdf(double v) {
  return std::isfinite(v) && v > 0 ? static_cast<float>(v) : 0.0f;
}

}  // namespace folaria::interpret
