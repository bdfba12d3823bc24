#pragma once
// The current paint: the pattern a pattern name selects (a tiling pattern with everything its
// cell needs later, or a shading pattern), and what a fill or stroke paints with, a colour or a
// pattern placed in device space.
#include <memory>
#include <optional>
#include <variant>

#include "pdf/interpret/colour_space.h"
#include "pdf/interpret/context.h"
#include "pdf/interpret/gstate.h"

namespace folaria::interpret {

// A colour, or a pattern that is never none (shared: copying a paint copies no pattern).
struct PdfPaint {
  std::variant<PdfColor, std::shared_ptr<const PdfPattern>> value;

  bool is_color() const { return value.index() == 0; }
  const PdfColor* color() const { return std::get_if<0>(&value); }
  const PdfPattern* pattern() const {
    const auto* p = std::get_if<1>(&value);
    return p ? p->get() : nullptr;
  }
};

// A dictionary makes a shading pattern and a stream a tiling pattern, whatever "PatternType"
// says; none on every failure. The default spaces go to the shading's reading.
std::optional<PdfPattern> pattern_from_object(syntax::PdfObject object, const InterpretContext& ctx,
                                              const syntax::PdfResources& resources,
                                              DefaultColorSpaces& defaults);

// The paint of the stroke (true) or fill side of the current state, with the base transform,
// alpha and transfer applied to patterns as each kind takes them.
PdfPaint gstate_current_paint(const InterpretContext& ctx, bool stroke);

}  // namespace folaria::interpret
