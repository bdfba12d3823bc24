#include "pdf/render/type3.h"

namespace folaria::render {

void pdf_render_type3_glyph(PageRenderer& r, ip::InterpretContext& ctx, const ip::PdfFont& font,
                            uint32_t gid, uint32_t code, const rs::Affine& ctm,
                            const rs::Affine& glyph, const DrawPaint& fill,
                            const syntax::ResourcesRef& res) {
  (void)r;
  (void)ctx;
  (void)font;
  (void)gid;
  (void)code;
  (void)ctm;
  (void)glyph;
  (void)fill;
  (void)res;
}

}  // namespace folaria::render
