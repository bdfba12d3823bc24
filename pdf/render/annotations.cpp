// Annotation appearances: two passes over /Annots (widgets last), the appearance stream chosen by
// the overrides, /AP and /AS, placed on /Rect, and a fill for highlights without an appearance.
#include "pdf/interpret/annotation.h"
#include "pdf/interpret/context_form.h"
#include "pdf/interpret/optional_content.h"
#include "pdf/render/page_renderer.h"

namespace folaria::render {

namespace {

using syntax::PdfObjRef;

void highlight_fallback(const syntax::PdfDict& annot, ip::InterpretContext& ctx, PageRenderer& r) {
  if (!ip::annotation_highlight_begin(annot, ctx)) return;
  pdf_fill_step(ctx, r, ip::FillRule::NonZero, nullptr, nullptr);
  pdf_render_apply_pending_clip(ctx, r);
  ctx.path.clear();
  pdf_restore_step(ctx, r);
}

void draw_annotation(const syntax::PdfPage& page, const syntax::PdfDict& annot,
                     const std::optional<PdfObjRef>& ref, bool widget_pass,
                     ip::InterpretContext& ctx, PageRenderer& r) {
  if (!ip::annotation_selected(annot, ref, widget_pass, ctx.settings.get())) return;
  // An annotation in an optional-content group that is off is hidden with its group.
  if (ip::oc_visible_for_dict(ctx.oc, annot)) {
    const bool visible = ctx.oc.visible();
    ctx.oc.pop();
    if (!visible) return;
  }
  auto app = ip::annotation_appearance(annot, ref, ctx);
  if (!app) {
    auto subtype = syntax::pdf_dict_get_name(annot, "Subtype");
    if (subtype && subtype->text() == "Highlight") highlight_fallback(annot, ctx, r);
    return;
  }
  auto form = ip::xobject_form_from_stream(app->stream);
  if (!form) return;
  auto A = ip::annotation_placement(annot, *form, page.rotation);
  if (!A) return;
  ip::interp_save_state(ctx);
  ip::interp_concat_ctm(ctx.states, *A);
  ip::interp_push_transform(ctx);
  {
    ip::XObjectGuard guard(app->ref ? app->ref : std::optional<PdfObjRef>(PdfObjRef{0, 0}));
    if (guard.entered()) pdf_render_draw_form(page.resources, *form, ctx, r, nullptr);
  }
  if (!ctx.root_transforms.empty()) ctx.root_transforms.pop_back();
  pdf_restore_step(ctx, r);
}

}  // namespace

void pdf_render_annotations(const syntax::PdfPage& page, ip::InterpretContext& ctx,
                            PageRenderer& r) {
  if (!page.dict) return;
  auto annots = syntax::pdf_dict_get_array(*page.dict, "Annots");
  if (!annots) return;
  r.pass_through = 1;
  LoopKind saved = r.loop;
  r.loop = LoopKind::Page;
  ip::annotation_walk(
      *annots, [&](const syntax::PdfDict& dict, const std::optional<PdfObjRef>& ref,
                   bool widget_pass) { draw_annotation(page, dict, ref, widget_pass, ctx, r); });
  r.loop = saved;
  r.pass_through = 0;
}

}  // namespace folaria::render
