#pragma once
// Pattern paints: shading patterns as a gradient or a rasterised image paint, tiling patterns as
// a rendered cell repeated by an image paint.
#include "pdf/render/page_renderer.h"

namespace folaria::render {

// The paint set-up of a pattern paint (plate 2): Skip when the pattern cannot be drawn.
PaintSetup pattern_set_paint(PageRenderer& r, const DrawPaint& p, const rs::Path& path,
                             bool stroke);

// The shading pattern of an sh operand: identity matrix, the state's fill alpha and transfer.
std::optional<ip::PdfPattern> shading_pattern_from_resources(const syntax::PdfObject& obj,
                                                             const ip::InterpretContext& ctx,
                                                             ip::DefaultColorSpaces& defaults);

}  // namespace folaria::render
