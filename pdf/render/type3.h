#pragma once
// Type 3 glyphs: the glyph procedure run as content with glyph space mapped to the device.
#include "pdf/render/page_renderer.h"

namespace folaria::render {

void pdf_render_type3_glyph(PageRenderer& r, ip::InterpretContext& ctx, const ip::PdfFont& font,
                            uint32_t gid, uint32_t code, const rs::Affine& ctm,
                            const rs::Affine& glyph, const DrawPaint& fill,
                            const syntax::ResourcesRef& res);

}  // namespace folaria::render
