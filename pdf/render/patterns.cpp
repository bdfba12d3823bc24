#include "pdf/render/patterns.h"

namespace folaria::render {

PaintSetup pattern_set_paint(PageRenderer& r, const DrawPaint& p, const rs::Path& path,
                             bool stroke) {
  (void)r;
  (void)p;
  (void)path;
  (void)stroke;
  return PaintSetup{};
}

std::optional<ip::PdfPattern> pattern_from_resources(const syntax::PdfObject& obj,
                                                     const ip::InterpretContext& ctx,
                                                     const syntax::PdfResources& res) {
  (void)obj;
  (void)ctx;
  (void)res;
  return std::nullopt;
}

std::optional<ip::PdfPattern> shading_pattern_from_resources(const syntax::PdfObject& obj,
                                                             const ip::InterpretContext& ctx) {
  (void)obj;
  (void)ctx;
  return std::nullopt;
}

}  // namespace folaria::render
