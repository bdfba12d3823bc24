#pragma once
// One entry of the graphics-state stack and the small geometry it is made of: affine
// transforms, points, device rectangles, path elements, the inline small vector that keeps
// ordinary states free of allocations, and the pattern slots with their copy rules.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "pdf/interpret/colour_convert.h"
#include "pdf/interpret/colour_space.h"
#include "pdf/interpret/context_cache.h"
#include "pdf/interpret/path_helpers.h"
#include "pdf/syntax/page.h"

namespace folaria::interpret {

struct PdfFont;
struct SoftMask;
struct Shading;
struct InterpreterSettings;

using Components = RealList;

// a b c d e f: x' = a x + c y + e, y' = b x + d y + f.
struct Affine {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  static Affine identity() { return Affine{}; }
  bool operator==(const Affine&) const = default;
};
// first applied, then second.
inline Affine affine_then(const Affine& first, const Affine& second) {
  return Affine{first.a * second.a + first.b * second.c,
                first.a * second.b + first.b * second.d,
                first.c * second.a + first.d * second.c,
                first.c * second.b + first.d * second.d,
                first.e * second.a + first.f * second.c + second.e,
                first.e * second.b + first.f * second.d + second.f};
}

inline Vec2 affine_apply(const Affine& m, Vec2 p) {
  return Vec2{m.a * p.x + m.c * p.y + m.e, m.b * p.x + m.d * p.y + m.f};
}

enum class FillRule : uint8_t { NonZero, EvenOdd };

// move (x0, y0), lines to (x1, y0), (x1, y1), (x0, y1), close.
PathElements rect_to_path_elements(const Rect& r);
PathElements path_transform(const PathElements& p, const Affine& m);

// A tiling pattern with what it was selected with; held behind its own box.
struct TilingPattern {
  PdfColor stroke_color;
  PdfColor fill_color;
  syntax::ResourcesRef resources;
  InterpretCache cache;
  std::shared_ptr<const InterpreterSettings> settings;
  syntax::PdfStream stream;
  Affine matrix;
  Rect bbox;
  double x_step = 0, y_step = 0;
  uint8_t paint_type = 1;
  uint32_t form_depth = 0;
  uint64_t pattern_id = 0;
  Rect clip_bounds{0, 0, 1, 1};
  syntax::PdfXrefHandle document;  // the document the cell's content is read from
};

struct ShadingPattern {
  std::shared_ptr<const Shading> shading;
  Affine matrix;
  float opacity = 1.0f;
  // The graphics state's transfer functions, put here when the paint is taken.
  std::optional<TransferFunctions> transfer = std::nullopt;
};

// Empty, a boxed tiling pattern, or a shading pattern held in place.
using PdfPattern = std::variant<std::unique_ptr<TilingPattern>, ShadingPattern>;

std::unique_ptr<TilingPattern> tiling_pattern_clone(const TilingPattern& t);
PdfPattern pdf_pattern_clone(const PdfPattern& p);
// The pattern at full opacity (alpha is applied separately by its user).
PdfPattern pattern_with_full_alpha(PdfPattern p);
// A process-unique id for a newly selected tiling pattern.
uint64_t pattern_next_id();

// The paint part of a state: colours, patterns, stroke style, alpha, blend and soft mask.
struct PaintState {
  std::optional<TransferFunctions> transfer;
  std::optional<PdfPattern> stroke_pattern;
  std::optional<PdfPattern> fill_pattern;
  SmallVec<float, 4> dash;
  float line_width = 1.0f;
  float miter_limit = 10.0f;
  float dash_phase = 0;
  uint8_t line_cap = 0;   // 0 butt, 1 square, 2 round
  uint8_t line_join = 1;  // 0 bevel, 1 miter, 2 round
  ColorSpaceRef stroke_space;
  ColorSpaceRef fill_space;
  Components stroke_components{0.0f};
  Components fill_components{0.0f};
  std::shared_ptr<const SoftMask> soft_mask;
  float stroke_alpha = 1.0f;
  float fill_alpha = 1.0f;
  uint8_t blend_mode = 0;
};

struct GraphicsState {
  // Text.
  std::shared_ptr<const PdfFont> font;
  Affine text_matrix;
  Affine text_line_matrix;
  PathElements text_clip;
  float char_spacing = 0;
  float word_spacing = 0;
  float horizontal_scaling = 100;  // percent
  float leading = 0;
  float font_size = 1.0f;
  float rise = 0;
  uint8_t render_mode = 0;
  // Transform.
  Affine ctm;
  // Paint.
  PaintState paint;
  // One byte per clip applied at this level: 1 pushed to the device, 0 found redundant.
  std::vector<uint8_t> clip_markers;

  PdfColor stroke_color() const {
    return PdfColor{paint.stroke_space, paint.stroke_components, paint.stroke_alpha};
  }
  PdfColor fill_color() const {
    return PdfColor{paint.fill_space, paint.fill_components, paint.fill_alpha};
  }
};

// The paint part with every initial value; the two colour spaces are distinct DeviceGray values.
PaintState gstate_initial();
GraphicsState gstate_clone(const GraphicsState& s);

// Operand encodings of the state's small numbers.
uint8_t gstate_line_cap_from_pdf(int64_t v);   // 0 butt, 1 round -> 2, 2 square -> 1
uint8_t gstate_line_join_from_pdf(int64_t v);  // 0 miter -> 1, 1 round -> 2, 2 bevel -> 0
uint8_t gstate_render_mode_from_pdf(int64_t v);
float gstate_line_width_from_pdf(double v);

}  // namespace folaria::interpret
