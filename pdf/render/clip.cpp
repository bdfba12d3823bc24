// Clips of W, W* and text clips, recorded against the graphics state that made them and undone
// by the restore step of the device (pdf_restore_step).
#include "pdf/interpret/path_helpers.h"
#include "pdf/render/page_renderer.h"

namespace folaria::render {

namespace {
ip::Transform transform_of(const ip::Affine& a) { return {a.a, a.b, a.c, a.d, a.e, a.f}; }
}  // namespace

void pdf_render_push_clip_path(ip::InterpretContext& ctx, const ip::PathElements& device_path,
                               ip::FillRule rule, PageRenderer& r) {
  size_t before = ctx.top().clip_markers.size();
  ip::interp_push_clip(ctx, device_path, rule, r);
  if (ctx.top().clip_markers.size() > before && ctx.top().clip_markers.back() == 0)
    r.count(&RenderCounters::clips_skipped);
}

void pdf_render_apply_pending_clip(ip::InterpretContext& ctx, PageRenderer& r) {
  auto rule = ctx.pending_clip;
  ctx.pending_clip.reset();
  if (!rule || ctx.path.empty()) return;
  ip::interp_path_unspill(ctx);
  const ip::Affine& ctm = ctx.top().ctm;
  if (auto hair = ip::path_widen_degenerate_fill(ctx.path, transform_of(ctm))) {
    pdf_render_push_clip_path(ctx, *hair, ip::FillRule::NonZero, r);
    return;
  }
  pdf_render_push_clip_path(ctx, ip::path_transform(ctx.path, ctm), *rule, r);
}

}  // namespace folaria::render
