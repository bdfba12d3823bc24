// The devices' operator members and their runs: the one place the content loop is built for
// the renderer.
#include <cmath>

#include "pdf/interpret/colour_convert.h"
#include "pdf/interpret/context_form.h"
#include "pdf/interpret/device_space.h"
#include "pdf/interpret/pattern.h"
#include "pdf/interpret/xobject.h"
#include "pdf/render/decode.h"
#include "pdf/render/devices.h"
#include "pdf/render/patterns.h"

namespace folaria::render {

namespace {

using syntax::DictRef;
using syntax::PdfObject;
using syntax::PdfResources;
using syntax::ResourcesRef;

// Strict comparison: an alpha of exactly 1 counts as opaque, 0.999 does not.
bool below_one(float a) { return a < 1.0f; }

}  // namespace

// Tests stroke and fill together, so one non-opaque side is enough: stroke alpha 1 with fill alpha
// 0.5 gives true. Patterns count whatever the alphas are, through either the colour space or a
// pattern already set.
bool pair_is_transparent(const ip::GraphicsState& s) {
  auto pat = [](const ip::ColorSpaceRef& c) {
    // The space reference may be null, so it is tested before kind() is called.
    return c && c->kind() == ip::ColorSpaceKind::Pattern;
  };
  return below_one(s.paint.stroke_alpha) || below_one(s.paint.fill_alpha) || s.paint.soft_mask ||
         s.paint.blend_mode != 0 || pat(s.paint.stroke_space) || pat(s.paint.fill_space) ||
         s.paint.stroke_pattern || s.paint.fill_pattern;
}

template <class Self>
bool PaintingDevice<Self>::path_over_budget(ip::ContentScope& s) {
  // At the limit nothing more is spilled and the page is marked incomplete; the caller gets false
  // here and true after a spill.
  if (s.ctx.path_spill.size() >= kLongPathLimit) {
    ip::interp_set_incomplete(
        *s.ctx.page,
        "a path of more than 12,582,912 segments: the segments past them were left out");
    return false;
  }
  ip::interp_path_spill(s.ctx);
  return true;
}

template <class Self>
void PaintingDevice<Self>::shade(ip::ContentScope& sc, const syntax::PdfName& name) {
  ip::InterpretContext& ctx = sc.ctx;
  auto obj = syntax::resources_find_shading(*sc.resources, name);
  if (!obj) return;
  auto pattern = shading_pattern_from_resources(*obj, ctx, sc.defaults);
  if (!pattern) return;
  // The region is the clip bounds in user space: a singular CTM has none.
  const ip::Affine m = ctx.top().ctm;
  // The clip bounds can be mapped back to user space only if the matrix has an inverse. With a=1,
  // b=2, c=2, d=4 the determinant is 4 - 4 = 0, and the draw is counted as skipped.
  double det = m.a * m.d - m.b * m.c;
  // A NaN determinant passes the first test, since NaN != 0 is true; isfinite catches it, along
  // with overflow to infinity.
  if (!(det != 0) || !std::isfinite(det)) {
    r_.count(&RenderCounters::draws_skipped);
    return;
  }
  // The returns above come before this save, so they have nothing to undo. From here on, the
  // pushed transform and the saved state must both be taken back.
  ip::interp_save_state(ctx);
  ip::interp_push_transform(ctx);
  // Taken after the save, so the pattern and its colour space go into the saved level's state and
  // not into the surrounding content's.
  ip::GraphicsState& st = ctx.top();
  st.paint.fill_pattern = std::move(*pattern);
  st.paint.fill_space = ip::color_space_pattern_default();
  self().take_state(st);
  // With no clip recorded, a unit square in device space stands in for the bounds.
  ip::Rect b = ctx.clip_bounds.empty() ? ip::Rect{0, 0, 1, 1} : ctx.clip_bounds.back();
  rs::Path region;
  region.rect(b.x0, b.y0, b.x1, b.y1);
  // Under a CTM that scales by 2, bounds of 0 to 100 become a region of 0 to 50 in user space.
  region = path_transformed(region, to_raster(m).inverse());
  pdf_fill_step(ctx, self(), ip::FillRule::NonZero, &region);
  if (!ctx.root_transforms.empty()) ctx.root_transforms.pop_back();
  pdf_restore_step(ctx, self());
}

template <class Self>
void PaintingDevice<Self>::xobject(ip::ContentScope& sc, ip::XObjectStream& x) {
  auto rec = ip::xobject_from_stream(x.stream, ip::image_record_inputs(sc.ctx, &sc.defaults));
  if (!rec) return;
  if (auto* form = std::get_if<ip::FormXObject>(&*rec)) {
    // The guard must outlive the draw, as it covers whatever the form's content runs in turn. A
    // form it does not admit is dropped without a count.
    ip::XObjectGuard guard(*sc.ctx.page, x.ref);
    if (!guard.entered()) return;
    pdf_render_draw_form(sc.resources, *form, sc.ctx, self());
  } else if (auto* img = std::get_if<ip::ImageXObject>(&*rec)) {
    pdf_image_step(*img, sc.ctx, self());
  }
}

template <class Self>
void PaintingDevice<Self>::inline_image(ip::ContentScope& sc, const syntax::PdfStream& s) {
  auto img = ip::xobject_inline_image(s, ip::image_record_inputs(sc.ctx, &sc.defaults),
                                      sc.resources.get());
  if (img) pdf_image_step(*img, sc.ctx, self());
}

template <class Self>
void PaintingDevice<Self>::run(syntax::ByteView content, const ResourcesRef& res,
                               ip::InterpretContext& ctx) {
  ip::content_run_nested(content, res, ctx, self());
}

// The member templates are defined in this source file, so a further device type needs its own
// instantiation here to link.
template class PaintingDevice<PageDevice>;
template class PaintingDevice<TilingCellDevice>;
template class PaintingDevice<Type3GlyphDevice>;

void pdf_content_loop_page(syntax::ContentLexer& lexer, const ResourcesRef& resources,
                           ip::InterpretContext& ctx, PageRenderer& r) {
  PageDevice dev(r);
  ip::content_loop(lexer, resources, ctx, dev);
}

bool pdf_run_page_content(const syntax::PdfPage& page, ip::InterpretContext& ctx, PageRenderer& r) {
  PageDevice dev(r);
  return ip::content_run_page(page, page.resources, ctx, dev);
}

void pdf_run_content_page_loop(syntax::ByteView content, const ResourcesRef& resources,
                               ip::InterpretContext& ctx, PageRenderer& r) {
  PageDevice(r).run(content, resources, ctx);
}

void pdf_run_tiling_cell_content(syntax::ByteView content, const ResourcesRef& resources,
                                 ip::InterpretContext& ctx, PageRenderer& r,
                                 const DrawPaint& paint) {
  // The temporary device lives until the end of the full expression, which spans the whole run.
  TilingCellDevice(r, paint).run(content, resources, ctx);
}

void pdf_run_content_type3_loop(syntax::ByteView content, const ResourcesRef& resources,
                                ip::InterpretContext& ctx, PageRenderer& r,
                                const DrawPaint& paint) {
  Type3GlyphDevice(r, paint).run(content, resources, ctx);
}

void report_run_flags(const ip::InterpretContext& ctx, PageRenderer& r) {
  if (ctx.page->incomplete) r.warn(ctx, 2);
  if (ctx.page->colour_fallback) {
    // Cleared before warning, so a later call reports a fallback only if it was set again; the
    // incomplete flag is left standing.
    ctx.page->colour_fallback = false;
    r.warn(ctx, 3);
  }
}

}  // namespace folaria::render
