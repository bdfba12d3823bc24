#pragma once
// Pattern paints: shading patterns set up as a gradient or a rasterised image paint for one draw.
#include "pdf/render/page_renderer.h"

namespace folaria::render {

// The paint set-up of a pattern paint (plate 2): Skip when the pattern cannot be drawn.
PaintSetup pattern_set_paint(PageRenderer& r, const DrawPaint& p, const rs::Path& path,
                             bool stroke);

// The pattern of an SCN or scn name, or none when it cannot be built.
std::optional<ip::PdfPattern> pattern_from_resources(const syntax::PdfObject& obj,
                                                     const ip::InterpretContext& ctx,
                                                     const syntax::PdfResources& res);
// The shading pattern of an sh operand: identity matrix, the state's fill alpha and transfer.
std::optional<ip::PdfPattern> shading_pattern_from_resources(const syntax::PdfObject& obj,
                                                             const ip::InterpretContext& ctx,
                                                             ip::DefaultColorSpaces& defaults);

}  // namespace folaria::render
