// The renderer's devices of the content loop: the page, tiling-cell and Type 3 glyph builds.
#include "pdf/interpret/content_loop.h"

#include <cmath>

#include "pdf/interpret/colour_convert.h"
#include "pdf/interpret/context_form.h"
#include "pdf/interpret/device_space.h"
#include "pdf/interpret/pattern.h"
#include "pdf/interpret/xobject.h"
#include "pdf/render/decode.h"
#include "pdf/render/page_renderer.h"
#include "pdf/render/patterns.h"

namespace folaria::render {

namespace {

using syntax::DictRef;
using syntax::PdfObject;
using syntax::PdfResources;
using syntax::ResourcesRef;

bool below_one(float a) { return a < 1.0f; }

// The renderer as the loop's device, one build per kind: the page build draws into the render
// context, the tiling-cell build paints with the fixed colour of an uncoloured pattern, the
// Type 3 build with the glyph's fill.
template <LoopKind K>
class RenderDevice {
 public:
  static constexpr bool kPaintState = true;
  // 64 Ki elements (3.5 MiB) held as they are; a longer path is packed into the context's spill
  // as it grows and drawn from there in parts, whole.
  static constexpr size_t kPathBudget = size_t(1) << 16;
  // The memory bound of one path: 12 Mi elements (about 0.2 GB packed, as much again in lines
  // while it is drawn: some 0.7 GB at the peak of a page of one such path). A path longer still
  // is cut there and the page marked incomplete; the content budget bounds the time of the rest.
  static constexpr size_t kLongPathLimit = size_t(12) << 20;

  RenderDevice(PageRenderer& r, const DrawPaint* fixed) : r_(r), fixed_(fixed), cell_clips_(r) {}

  ip::ClipDevice& clips() {
    if constexpr (K == LoopKind::Tiling)
      return cell_clips_;
    else
      return r_;
  }

  void fill(ip::ContentScope& s, ip::FillRule rule) {
    pdf_fill_step<K>(s.ctx, r_, rule, nullptr, fixed_);
  }
  void stroke(ip::ContentScope& s) { pdf_stroke_step<K>(s.ctx, r_, fixed_); }

  void fill_stroke(ip::ContentScope& sc, ip::FillRule rule) {
    ip::InterpretContext& ctx = sc.ctx;
    bool group = pair_needs_group(ctx.top()) && ctx.oc.visible();
    if constexpr (K == LoopKind::Page)
      if (group && !r_.group_kind_stack.empty() && r_.group_kind_stack.back()) group = false;
    if (!group) {
      fill(sc, rule);
      stroke(sc);
      return;
    }
    ip::GraphicsState& st = ctx.top();
    auto mask = std::move(st.paint.soft_mask);
    st.paint.soft_mask.reset();
    uint8_t blend = st.paint.blend_mode;
    st.paint.blend_mode = 0;
    if constexpr (K == LoopKind::Page) {
      r_.current_soft_mask.reset();
      r_.rc.clear_mask();
      pdf_render_push_group(r_, mask, blend, 1.0f);
      if (!r_.group_kind_stack.empty()) r_.group_kind_stack.back() = 1;
      r_.set_blend(rs::BlendMode{rs::Mix::Normal, rs::Compose::Copy});
      fill(sc, rule);
      stroke(sc);
      pdf_render_pop_group(r_);
    } else {
      if constexpr (K == LoopKind::Type3) {
        r_.current_soft_mask.reset();
        r_.rc.clear_mask();
      }
      fill(sc, rule);
      stroke(sc);
    }
    ctx.top().paint.soft_mask = std::move(mask);
    ctx.top().paint.blend_mode = blend;
    if constexpr (K != LoopKind::Tiling)
      apply_state_mask_and_blend(r_, ctx.top(), K == LoopKind::Page);
  }

  bool path_over_budget(ip::ContentScope& s) {
    if (s.ctx.path_spill.size() >= kLongPathLimit) {
      ip::interp_set_incomplete(
          "a path of more than 12,582,912 segments: the segments past them were left out");
      return false;
    }
    ip::interp_path_spill(s.ctx);
    return true;
  }

  void push_clip(ip::ContentScope& s, const ip::PathElements& device_path, ip::FillRule rule) {
    pdf_render_push_clip_path(s.ctx, device_path, rule, r_);
  }

  void note_fallback_font(std::shared_ptr<const ip::PdfFont> f) {
    r_.note_fallback_font(std::move(f));
  }

  void show(ip::ContentScope& s, syntax::ByteView text) {
    pdf_text_step<K>(s.ctx, r_, s.resources, text, fixed_);
  }

  void shade(ip::ContentScope& sc, const syntax::PdfName& name) {
    ip::InterpretContext& ctx = sc.ctx;
    auto obj = syntax::resources_find_shading(*sc.resources, name);
    if (!obj) return;
    auto pattern = shading_pattern_from_resources(*obj, ctx, sc.defaults);
    if (!pattern) return;
    // The region is the clip bounds in user space: a singular CTM has none.
    const ip::Affine m = ctx.top().ctm;
    double det = m.a * m.d - m.b * m.c;
    if (!(det != 0) || !std::isfinite(det)) {
      r_.count(&RenderCounters::draws_skipped);
      return;
    }
    ip::interp_save_state(ctx);
    ip::interp_push_transform(ctx);
    ip::GraphicsState& st = ctx.top();
    st.paint.fill_pattern = std::move(*pattern);
    st.paint.fill_space = ip::color_space_pattern_default();
    if constexpr (K != LoopKind::Tiling) apply_state_mask_and_blend(r_, st, K == LoopKind::Page);
    ip::Rect b = ctx.clip_bounds.empty() ? ip::Rect{0, 0, 1, 1} : ctx.clip_bounds.back();
    rs::Path region;
    region.rect(b.x0, b.y0, b.x1, b.y1);
    region = path_transformed(region, to_raster(m).inverse());
    pdf_fill_step<K>(ctx, r_, ip::FillRule::NonZero, &region, nullptr);
    if (!ctx.root_transforms.empty()) ctx.root_transforms.pop_back();
    pdf_restore_step<K>(ctx, r_);
  }

  void xobject(ip::ContentScope& sc, ip::XObjectStream& x) {
    auto rec = ip::xobject_from_stream(x.stream, ip::image_record_inputs(sc.ctx, &sc.defaults));
    if (!rec) return;
    if (auto* form = std::get_if<ip::FormXObject>(&*rec)) {
      ip::XObjectGuard guard(x.ref);
      if (!guard.entered()) return;
      pdf_render_draw_form<K>(sc.resources, *form, sc.ctx, r_, fixed_);
    } else if (auto* img = std::get_if<ip::ImageXObject>(&*rec)) {
      pdf_image_step<K>(*img, sc.ctx, r_, fixed_);
    }
  }

  void inline_image(ip::ContentScope& sc, const syntax::PdfStream& s) {
    auto img = ip::xobject_inline_image(s, ip::image_record_inputs(sc.ctx, &sc.defaults),
                                        sc.resources.get());
    if (img) pdf_image_step<K>(*img, sc.ctx, r_, fixed_);
  }

  void begin_marked(ip::ContentScope&, const syntax::PdfName&, const syntax::PdfObject*) {}
  void end_marked(ip::ContentScope&) {}

  void run_flags(ip::InterpretContext& ctx) { report_run_flags(ctx, r_); }

 private:
  static bool pair_needs_group(const ip::GraphicsState& s) {
    auto pat = [](const ip::ColorSpaceRef& c) {
      return c && c->kind() == ip::ColorSpaceKind::Pattern;
    };
    return below_one(s.paint.stroke_alpha) || below_one(s.paint.fill_alpha) || s.paint.soft_mask ||
           s.paint.blend_mode != 0 || pat(s.paint.stroke_space) || pat(s.paint.fill_space) ||
           s.paint.stroke_pattern || s.paint.fill_pattern;
  }

  PageRenderer& r_;
  const DrawPaint* fixed_;
  CellClips cell_clips_;
};

template <LoopKind K>
void run_build(syntax::ByteView content, const ResourcesRef& resources, ip::InterpretContext& ctx,
               PageRenderer& r, const DrawPaint* fixed) {
  RenderDevice<K> dev(r, fixed);
  ip::content_run_nested(content, resources, ctx, dev);
}

}  // namespace

void pdf_content_loop_page(syntax::ContentLexer& lexer, const ResourcesRef& resources,
                           ip::InterpretContext& ctx, PageRenderer& r) {
  RenderDevice<LoopKind::Page> dev(r, nullptr);
  ip::content_loop(lexer, resources, ctx, dev);
}

bool pdf_run_page_content(const syntax::PdfPage& page, ip::InterpretContext& ctx, PageRenderer& r) {
  RenderDevice<LoopKind::Page> dev(r, nullptr);
  return ip::content_run_page(page, page.resources, ctx, dev);
}

void pdf_run_content_page_loop(syntax::ByteView content, const ResourcesRef& resources,
                               ip::InterpretContext& ctx, PageRenderer& r) {
  run_build<LoopKind::Page>(content, resources, ctx, r, nullptr);
}

void pdf_run_tiling_cell_content(syntax::ByteView content, const ResourcesRef& resources,
                                 ip::InterpretContext& ctx, PageRenderer& r,
                                 const DrawPaint& paint) {
  run_build<LoopKind::Tiling>(content, resources, ctx, r, &paint);
}

void pdf_run_content_type3_loop(syntax::ByteView content, const ResourcesRef& resources,
                                ip::InterpretContext& ctx, PageRenderer& r,
                                const DrawPaint& paint) {
  run_build<LoopKind::Type3>(content, resources, ctx, r, &paint);
}

template <LoopKind K>
void pdf_run_content(syntax::ByteView content, const ResourcesRef& resources,
                     ip::InterpretContext& ctx, PageRenderer& r, const DrawPaint* fixed) {
  // A form continues the build of the run that draws it (the page build has no fixed paint).
  run_build<K>(content, resources, ctx, r, K == LoopKind::Page ? nullptr : fixed);
}

template void pdf_run_content<LoopKind::Page>(syntax::ByteView, const ResourcesRef&,
                                              ip::InterpretContext&, PageRenderer&,
                                              const DrawPaint*);
template void pdf_run_content<LoopKind::Tiling>(syntax::ByteView, const ResourcesRef&,
                                                ip::InterpretContext&, PageRenderer&,
                                                const DrawPaint*);
template void pdf_run_content<LoopKind::Type3>(syntax::ByteView, const ResourcesRef&,
                                               ip::InterpretContext&, PageRenderer&,
                                               const DrawPaint*);

void report_run_flags(const ip::InterpretContext& ctx, PageRenderer& r) {
  if (ip::interp_thread_state().incomplete) r.warn(ctx, 2);
  if (ip::color_fallback_flag()) {
    ip::color_fallback_flag_set(false);
    r.warn(ctx, 3);
  }
}

}  // namespace folaria::render
