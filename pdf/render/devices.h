#pragma once
// The renderer's three devices of the content loop, over one painting base: the page device, the
// tiling-cell device of an uncoloured pattern and the Type 3 glyph device of an uncoloured glyph.
// Each is bound statically to ContentLoop<Device>; the draw steps below are built once per device
// and ask the device, not a kind, what a draw means to it. Each device says at its head what it
// does with paths, clips, images and text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "pdf/interpret/content_loop.h"
#include "pdf/render/page_renderer.h"

namespace folaria::render {

// ---- draw steps, one build per device ----
// A fill of the current path, or of `region` (device space mapped back to user space) when given:
// an sh fills its region with its own shading on every device.
template <class Device>
void pdf_fill_step(ip::InterpretContext& ctx, Device& dev, ip::FillRule rule,
                   const rs::Path* region);
template <class Device>
void pdf_stroke_step(ip::InterpretContext& ctx, Device& dev);
template <class Device>
void pdf_text_step(ip::InterpretContext& ctx, Device& dev, const syntax::ResourcesRef& res,
                   syntax::ByteView text);
template <class Device>
void pdf_image_step(const ip::ImageXObject& image, ip::InterpretContext& ctx, Device& dev);
template <class Device>
void pdf_render_draw_form(const syntax::ResourcesRef& enclosing, const ip::FormXObject& form,
                          ip::InterpretContext& ctx, Device& dev);
// One Q with the device's clips.
template <class Device>
void pdf_restore_step(ip::InterpretContext& ctx, Device& dev) {
  ip::interp_restore_state(ctx, dev.clips());
}

// Whether a fill and stroke of one operator (B, B*, b, b*, text mode 2) are transparent: painted
// one after the other they would show through each other.
bool pair_is_transparent(const ip::GraphicsState& s);

// A state's soft mask and blend mode, taken out of it while a transparent fill and stroke are
// painted (the state then has none and the normal mode) and given back after.
struct TransparentPair {
  std::shared_ptr<const ip::SoftMask> mask;
  uint8_t blend = 0;

  static TransparentPair take(ip::GraphicsState& s) {
    TransparentPair pair{std::move(s.paint.soft_mask), s.paint.blend_mode};
    s.paint.blend_mode = 0;
    return pair;
  }
  void give_back(ip::GraphicsState& s) {
    s.paint.soft_mask = std::move(mask);
    s.paint.blend_mode = blend;
  }
};

// How a form's group was opened by a device: a layer to pop after the content, or the content
// already drawn (multi-pass knockout, CMYK plates).
struct FormGroup {
  bool layer = false;
  bool done = false;
};

// What the three devices share: the renderer they paint into, the long-path budget, clip pushes
// into the renderer, fallback fonts, marked content (nothing here: visibility is the loop's) and
// the flags of a nested run. The operator members hand each draw to the step built for the
// derived device.
template <class Self>
class PaintingDevice {
 public:
  static constexpr bool kPaintState = true;
  // 64 Ki elements (3.5 MiB) held as they are; a longer path is packed into the context's spill
  // as it grows and drawn from there in parts, whole.
  static constexpr size_t kPathBudget = size_t(1) << 16;
  // The memory bound of one path: 12 Mi elements (about 0.2 GB packed, as much again in lines
  // while it is drawn: some 0.7 GB at the peak of a page of one such path). A path longer still
  // is cut there and the page marked incomplete; the content budget bounds the time of the rest.
  static constexpr size_t kLongPathLimit = size_t(12) << 20;

  explicit PaintingDevice(PageRenderer& r) : r_(r) {}
  PageRenderer& renderer() const { return r_; }

  void fill(ip::ContentScope& s, ip::FillRule rule) { pdf_fill_step(s.ctx, self(), rule, nullptr); }
  void stroke(ip::ContentScope& s) { pdf_stroke_step(s.ctx, self()); }
  void fill_stroke(ip::ContentScope& s, ip::FillRule rule) {
    self().paint_pair(s.ctx, [&] {
      fill(s, rule);
      stroke(s);
    });
  }
  bool path_over_budget(ip::ContentScope& s);
  void push_clip(ip::ContentScope& s, const ip::PathElements& device_path, ip::FillRule rule) {
    pdf_render_push_clip_path(s.ctx, device_path, rule, r_);
  }
  void note_fallback_font(std::shared_ptr<const ip::PdfFont> f) {
    r_.note_fallback_font(std::move(f));
  }
  void show(ip::ContentScope& s, syntax::ByteView text) {
    pdf_text_step(s.ctx, self(), s.resources, text);
  }
  void shade(ip::ContentScope& s, const syntax::PdfName& name);
  void xobject(ip::ContentScope& s, ip::XObjectStream& x);
  void inline_image(ip::ContentScope& s, const syntax::PdfStream& stream);
  void begin_marked(ip::ContentScope&, const syntax::PdfName&, const syntax::PdfObject*) {}
  void end_marked(ip::ContentScope&) {}
  void run_flags(ip::InterpretContext& ctx) { report_run_flags(ctx, r_); }
  // A nested run continues on the device that meets it (a form keeps its cell's or glyph's
  // paint).
  void run(syntax::ByteView content, const syntax::ResourcesRef& res, ip::InterpretContext& ctx);

  // A fill and a stroke of one operator: painted apart, unless they are transparent and visible,
  // when the device says how they combine.
  template <class Draw>
  void paint_pair(ip::InterpretContext& ctx, Draw draw) {
    if (!pair_is_transparent(ctx.top()) || !ctx.oc.visible())
      draw();
    else
      self().paint_transparent_pair(ctx, draw);
  }

 protected:
  Self& self() { return static_cast<Self&>(*this); }
  PageRenderer& r_;
};

// The page device: page content and every run nested in it (forms, transparency and soft-mask
// groups, coloured tiling cells, coloured Type 3 glyphs).
// - Paths: filled and stroked with the state's paint, under its soft mask and blend mode (and the
//   knockout record of the group they are in); a transparent B is a knockout group of its own,
//   unless it is already inside one.
// - Clips: pushed into the renderer; a Q takes the soft mask of the state it returns to.
// - Images: every kind; a sampled image under ca below 1 through a layer of that opacity, a
//   stencil mask in the state's fill paint.
// - Text: glyphs in the state's paints, under its soft mask and blend mode; fill and stroke of a
//   transparent glyph as one knockout group, as a B.
// - Forms: groups as layers (with knockout and CMYK plates).
class PageDevice : public PaintingDevice<PageDevice> {
 public:
  explicit PageDevice(PageRenderer& r) : PaintingDevice(r) {}

  ip::ClipDevice& clips() { return r_; }
  // Paths take the state's own paint.
  const DrawPaint& path_paint(const DrawPaint& own) const { return own; }
  // Before a draw: the state's soft mask and blend mode become the renderer's.
  void take_state(const ip::GraphicsState& s) { apply_state_mask_and_blend(r_, s, true); }
  template <class Draw>
  void paint_transparent_pair(ip::InterpretContext& ctx, Draw draw);
  // A fill and stroke under a soft mask or blend mode are one knockout group, so the stroke
  // covers the fill instead of compositing with it.
  TransparentPair open_transparent_pair(ip::InterpretContext& ctx);
  void close_transparent_pair(ip::InterpretContext& ctx, TransparentPair pair);
  void image(const ip::ImageXObject& image, ip::InterpretContext& ctx);
  FormGroup open_form_group(const syntax::ResourcesRef& res, const ip::FormXObject& form,
                            ip::InterpretContext& ctx, bool plain);
};

// What the two devices of one fixed paint share (an uncoloured tiling cell, an uncoloured Type 3
// glyph): paths are painted with the fixed paint, a transparent pair is painted apart with the
// state's soft mask and blend mode taken out, only stencil masks of the images are drawn (in the
// fixed paint) and a form's group opens no layer. Text takes its paints from the state.
template <class Self>
class FixedPaintDevice : public PaintingDevice<Self> {
 public:
  FixedPaintDevice(PageRenderer& r, const DrawPaint& fixed)
      : PaintingDevice<Self>(r), fixed_(fixed) {}

  const DrawPaint& path_paint(const DrawPaint&) const { return fixed_; }
  template <class Draw>
  void paint_transparent_pair(ip::InterpretContext& ctx, Draw draw) {
    TransparentPair pair = TransparentPair::take(ctx.top());
    this->self().drop_renderer_mask();
    draw();
    ip::GraphicsState& t = ctx.top();
    pair.give_back(t);
    this->self().take_state(t);
  }
  void image(const ip::ImageXObject& image, ip::InterpretContext& ctx);
  FormGroup open_form_group(const syntax::ResourcesRef& res, const ip::FormXObject& form,
                            ip::InterpretContext& ctx, bool plain);

 protected:
  const DrawPaint& fixed_;
};

// The tiling-cell device: the cells of an uncoloured tiling pattern, drawn in the draw's colour.
// - Paths: painted with that colour; no soft mask or blend mode reaches the renderer.
// - Clips: pushed into the renderer; a Q leaves the renderer's soft mask alone.
// - Images: stencil masks only, in that colour; sampled images are not drawn.
// - Text: glyphs in the state's paints, with no soft mask or blend mode.
class TilingCellDevice : public FixedPaintDevice<TilingCellDevice> {
 public:
  TilingCellDevice(PageRenderer& r, const DrawPaint& fixed)
      : FixedPaintDevice(r, fixed), clips_(r) {}

  ip::ClipDevice& clips() { return clips_; }
  void take_state(const ip::GraphicsState&) {}
  void drop_renderer_mask() {}

 private:
  CellClips clips_;
};

// The Type 3 glyph device: the procedure of an uncoloured (d1) Type 3 glyph, drawn in the fill
// paint the glyph was shown with.
// - Paths: painted with that paint, under the state's soft mask; no blend mode reaches the
//   renderer.
// - Clips: pushed into the renderer; a Q takes the soft mask of the state it returns to.
// - Images: stencil masks only, in that paint, with no soft mask; sampled images are not drawn.
// - Text: glyphs in the state's paints, under its soft mask.
class Type3GlyphDevice : public FixedPaintDevice<Type3GlyphDevice> {
 public:
  Type3GlyphDevice(PageRenderer& r, const DrawPaint& fixed) : FixedPaintDevice(r, fixed) {}

  ip::ClipDevice& clips() { return r_; }
  void take_state(const ip::GraphicsState& s) { apply_state_mask_and_blend(r_, s, false); }
  void drop_renderer_mask() { r_.clear_soft_mask(); }
};

template <class Draw>
void PageDevice::paint_transparent_pair(ip::InterpretContext& ctx, Draw draw) {
  // Inside a knockout group the group's own passes keep the stroke over the fill.
  if (r_.top_is_knockout()) {
    draw();
    return;
  }
  TransparentPair pair = open_transparent_pair(ctx);
  draw();
  close_transparent_pair(ctx, std::move(pair));
}

}  // namespace folaria::render
