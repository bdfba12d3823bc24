#include "pdf/render/page_renderer.h"

namespace folaria::render {

void pdf_render_annotations(const syntax::PdfPage& page, ip::InterpretContext& ctx,
                            PageRenderer& r) {
  (void)page;
  (void)ctx;
  (void)r;
}

}  // namespace folaria::render
