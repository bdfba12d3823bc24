#pragma once
// Glyph outlines in glyph space (1000 units per em): embedded programs through FreeType,
// standard-font substitutes with accents composed from base and accent glyphs and widths fitted
// to the document's or the standard metrics, and the text clip path that clipping text modes
// collect.
#include <cstdint>
#include <vector>

#include "pdf/interpret/font.h"
#include "pdf/interpret/gstate.h"

namespace folaria::interpret {

PathElements glyph_outline_elements(const GlyphOutline& outline);

// An outline glyph's path; a Type 3 glyph has none here (its procedure draws it).
PathElements font_glyph_outline(const PdfGlyph& glyph);
// Composite ids (2^24 + code) draw the base glyph with the accent placed over, beside or under
// it; glyph 0 draws nothing.
PathElements standard_font_glyph_outline(const StandardSubstitute& s, uint32_t gid);
// Empty for an index past the program's glyphs; a contour left open is closed.
PathElements charstring_glyph_outline(const ProgramCommon& program, uint32_t gid);

// Appends the glyph's outline, placed by its transform into user space, to the current state's
// text clip path when it draws anything; a null glyph changes nothing.
void glyph_outline_to_path(std::vector<GraphicsState>& states, const PdfGlyph* glyph,
                           const Affine& transform);

}  // namespace folaria::interpret
