// The renderer's device of the annotation pass: placed appearances drawn as forms, highlights
// without an appearance filled.
#include "pdf/interpret/annotation.h"
#include "pdf/interpret/context_form.h"
#include "pdf/interpret/optional_content.h"
#include "pdf/render/devices.h"

namespace folaria::render {

namespace {

using syntax::PdfObjRef;

// The renderer as the annotation pass's device: it draws as the page device does.
struct AnnotationDevice {
  PageDevice page;
  ip::InterpretContext& ctx;
  ip::ClipDevice& clips() { return page.clips(); }
  void fill_highlight(ip::InterpretContext& c) {
    pdf_fill_step(c, page, ip::FillRule::NonZero, nullptr);
    pdf_render_apply_pending_clip(c, page.renderer());
  }
  void draw_appearance(const syntax::ResourcesRef& resources, const ip::FormXObject& form,
                       const std::optional<PdfObjRef>& ref) {
    ip::XObjectGuard guard(*ctx.page, ref ? ref : std::optional<PdfObjRef>(PdfObjRef{0, 0}));
    if (guard.entered()) pdf_render_draw_form(resources, form, ctx, page);
  }
};

}  // namespace

void pdf_render_annotations(const syntax::PdfPage& page, ip::InterpretContext& ctx,
                            PageRenderer& r) {
  r.pass_through = 1;
  AnnotationDevice dev{PageDevice(r), ctx};
  ip::annotation_pass(page, ctx, dev);
  r.pass_through = 0;
}

}  // namespace folaria::render
