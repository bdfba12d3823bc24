// The renderer's device of the annotation pass: placed appearances drawn as forms, highlights
// without an appearance filled.
#include "pdf/interpret/annotation.h"
#include "pdf/interpret/context_form.h"
#include "pdf/interpret/optional_content.h"
#include "pdf/render/page_renderer.h"

namespace folaria::render {

namespace {

using syntax::PdfObjRef;

// The renderer as the annotation pass's device.
struct AnnotationDevice {
  PageRenderer& r;
  ip::InterpretContext& ctx;
  ip::ClipDevice& clips() { return r; }
  void fill_highlight(ip::InterpretContext& c) {
    pdf_fill_step<LoopKind::Page>(c, r, ip::FillRule::NonZero, nullptr, nullptr);
    pdf_render_apply_pending_clip(c, r);
  }
  void draw_appearance(const syntax::ResourcesRef& resources, const ip::FormXObject& form,
                       const std::optional<PdfObjRef>& ref) {
    ip::XObjectGuard guard(ref ? ref : std::optional<PdfObjRef>(PdfObjRef{0, 0}));
    if (guard.entered()) pdf_render_draw_form<LoopKind::Page>(resources, form, ctx, r, nullptr);
  }
};

}  // namespace

void pdf_render_annotations(const syntax::PdfPage& page, ip::InterpretContext& ctx,
                            PageRenderer& r) {
  r.pass_through = 1;
  AnnotationDevice dev{r, ctx};
  ip::annotation_pass(page, ctx, dev);
  r.pass_through = 0;
}

}  // namespace folaria::render
