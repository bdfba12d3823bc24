/*
 * Reads pattern objects and works out what a fill or stroke paints with. pattern_from_object picks
 * the reader by object kind, and the result keeps its own matrix, untouched by the base transform.
 * A tiling pattern also takes a snapshot of the state's colours at that moment, because its cell
 * is drawn later. gstate_current_paint then clones the stored pattern and places the clone, so one
 * stored pattern can serve many paints. A plain colour goes through the optional CMYK to gray step
 * first and the transfer functions second.
 */
#include "pdf/interpret/pattern.h"

#include <algorithm>
#include <cmath>

#include "pdf/interpret/colour_convert.h"
#include "pdf/interpret/shading.h"
#include "pdf/syntax/xref.h"

namespace folaria::interpret {

using namespace syntax;

namespace {

// Exactly six numbers (references to numbers included); anything else is the identity.
Affine read_matrix(const PdfDict& d) {
  auto a = pdf_dict_get_array(d, "Matrix");
  if (!a) return Affine{};
  PdfArrayIter it(*a);
  double v[6];
  for (double& x : v) {
    auto o = it.next_object();
    if (!o || o->index() != kNumber) return Affine{};
    x = std::get<PdfNumber>(*o).as_f64();
  }
  // A seventh entry rejects the whole array: [1 0 0 1 5 6 7] gives the identity, not its first six
  // numbers.
  if (it.next_object()) return Affine{};
  return Affine{v[0], v[1], v[2], v[3], v[4], v[5]};
}

// Uncoloured cells are painted in the Pattern space's underlying space, else in DeviceGray.
PdfColor captured(const ColorSpaceRef& space, const Components& components, float alpha) {
  // Only the space changes here. Components are passed on as they are, so a DeviceCMYK side is
  // captured as DeviceGray with four components.
  ColorSpaceRef s;
  if (space)
    if (const auto* p = space->as<PatternSpace>()) s = p->underlying;
  if (!s) s = color_space_device_gray();
  return PdfColor{std::move(s), components, alpha};
}

std::optional<PdfPattern> shading_pattern(const PdfDict& d, const InterpretContext& ctx,
                                          DefaultColorSpaces& defaults) {
  auto sh = pdf_dict_get_object(d, "Shading");
  if (!sh) return std::nullopt;
  std::optional<Shading> shading;
  if (sh->index() == kDict) {
    const DictRef& sd = std::get<DictRef>(*sh);
    if (!sd) return std::nullopt;
    shading = shading_from_dict(*ctx.page, *sd, nullptr, ctx.cache, defaults);
  } else if (sh->index() == kStream) {
    const PdfStream& ss = std::get<PdfStream>(*sh);
    if (!ss.dict) return std::nullopt;
    // The stream goes along with its dictionary because mesh shadings keep their data in the
    // stream body.
    shading = shading_from_dict(*ctx.page, *ss.dict, &ss, ctx.cache, defaults);
  } else {
    return std::nullopt;
  }
  if (!shading) return std::nullopt;
  ShadingPattern p;
  // Held as const because clones of the pattern may share it. gstate_current_paint makes its own
  // copy before it changes the bounding path.
  p.shading = std::make_shared<const Shading>(std::move(*shading));
  p.matrix = read_matrix(d);
  // Full opacity is a starting value; the alpha of the side being painted replaces it in
  // gstate_current_paint.
  p.opacity = 1.0f;
  return PdfPattern(std::move(p));
}

std::optional<PdfPattern> tiling_pattern(const PdfStream& s, const InterpretContext& ctx,
                                         const PdfResources& resources) {
  if (!s.dict) return std::nullopt;
  const PdfDict& d = *s.dict;
  auto box = pdf_dict_get_rect(d, "BBox");
  if (!box) return std::nullopt;
  auto xs = dict_get<ReadF32>(d, "XStep");
  auto ys = dict_get<ReadF32>(d, "YStep");
  if (!xs || !ys) return std::nullopt;
  // A step this small would repeat the cell without end.
  constexpr float kMinStep = 1.0f / 256.0f;
  // Written as a negated comparison so that NaN is refused as well. The limit itself is refused,
  // and the sign does not matter: 0.00390625 fails while -0.5 passes.
  if (!(std::fabs(*xs) > kMinStep) || !(std::fabs(*ys) > kMinStep)) return std::nullopt;
  // Only zero area is refused. Corners in reverse order, such as [10 10 0 0], pass.
  if ((box->x1 - box->x0) * (box->y1 - box->y0) == 0.0) return std::nullopt;
  // The entry must be present and fit in eight bits, so 300 fails, but any value that fits is
  // kept.
  auto paint_type = pdf_dict_get_u8(d, "PaintType");
  if (!paint_type) return std::nullopt;

  auto t = std::make_unique<TilingPattern>();
  t->bbox = Rect{box->x0, box->y0, box->x1, box->y1};
  t->x_step = *xs;
  t->y_step = *ys;
  t->paint_type = *paint_type;
  t->matrix = read_matrix(d);
  const PaintState& p = ctx.top().paint;
  t->stroke_color = captured(p.stroke_space, p.stroke_components, p.stroke_alpha);
  t->fill_color = captured(p.fill_space, p.fill_components, p.fill_alpha);
  // Calling back() on an empty vector is undefined, so without a clip the member keeps its initial
  // value.
  if (!ctx.clip_bounds.empty()) t->clip_bounds = ctx.clip_bounds.back();
  // Each read takes a new id, even for the same object, so ids tell apart patterns that captured
  // different colours.
  t->pattern_id = pattern_next_id();
  t->resources = pdf_resources_clone(resources);
  t->cache = ctx.cache;
  t->settings = ctx.settings;
  t->document = ctx.document;
  t->stream = s;
  // The cell counts as one level deeper than the content that selects it: depth 3 gives 4.
  t->form_depth = ctx.form_depth + 1;
  return PdfPattern(std::move(t));
}

// f32 throughout, as the luminosity group of a DeviceCMYK mask computes it.
float cmyk_gray(const Components& c) {
  auto at = [&](size_t i) {
    float v = i < c.size() ? c.data()[i] : 0.0f;
    return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f;
  };
  // The brackets fix the order of the additions, since regrouping float sums can change the last
  // bits.
  return 1.0f - std::min(1.0f, ((0.3f * at(0) + 0.59f * at(1)) + 0.11f * at(2)) + at(3));
}

}  // namespace

std::optional<PdfPattern> pattern_from_object(PdfObject object, const InterpretContext& ctx,
                                              const PdfResources& resources,
                                              DefaultColorSpaces& defaults) {
  if (object.index() == kDict) {
    const DictRef& d = std::get<DictRef>(object);
    return d ? shading_pattern(*d, ctx, defaults) : std::nullopt;
  }
  if (object.index() == kStream) return tiling_pattern(std::get<PdfStream>(object), ctx, resources);
  return std::nullopt;
}

PdfPaint gstate_current_paint(const InterpretContext& ctx, bool stroke) {
  const GraphicsState& gs = ctx.top();
  const PaintState& p = gs.paint;
  PdfColor color = stroke ? gs.stroke_color() : gs.fill_color();
  const std::optional<PdfPattern>& slot = stroke ? p.stroke_pattern : p.fill_pattern;
  const bool pattern_space = color.space && color.space->kind() == ColorSpaceKind::Pattern;

  if (slot || pattern_space) {
    // A Pattern space with no pattern selected must paint nothing, so the colour has alpha 0.
    if (!slot) return PdfPaint{PdfColor{color_space_device_gray(), Components{0.0f}, 0.0f}};
    const Affine base = ctx.root_transforms.empty() ? Affine{} : ctx.root_transforms.back();
    // Placing the stored pattern itself would apply the base transform again on every paint.
    PdfPattern placed = pdf_pattern_clone(*slot);
    if (auto* tiling = std::get_if<0>(&placed)) {
      // The pattern matrix applies first and the base second. Alpha and transfer are left out
      // because a tiling pattern carries the colours it captured.
      if (*tiling) (*tiling)->matrix = affine_then((*tiling)->matrix, base);
    } else {
      ShadingPattern& sp = std::get<1>(placed);
      sp.matrix = affine_then(sp.matrix, base);
      if (p.transfer) sp.transfer = p.transfer;
      sp.opacity = color.alpha;
      // The state's own shading is shared: the paint gets a copy (its kind stays shared).
      if (sp.shading) {
        auto copy = std::make_shared<Shading>(*sp.shading);
        // Uses the matrix that was placed just above, so this must stay after that step.
        if (copy->bbox) copy->bbox = path_transform(*copy->bbox, sp.matrix);
        sp.shading = std::move(copy);
      }
    }
    return PdfPaint{std::make_shared<const PdfPattern>(std::move(placed))};
  }

  if (ctx.cmyk_as_gray && color.space && color.space->kind() == ColorSpaceKind::DeviceCMYK) {
    color =
        PdfColor{color_space_device_gray(), Components{cmyk_gray(color.components)}, color.alpha};
  }
  if (!p.transfer) return PdfPaint{std::move(color)};
  // Transfer works on RGB, so the colour leaves its own space here; without a transfer it keeps
  // that space.
  const Rgba c = gstate_transfer_apply(color_to_rgba8(color, ctx.page), *p.transfer);
  return PdfPaint{PdfColor{color_space_device_rgb(), Components{c.r, c.g, c.b}, c.a}};
}

}  // namespace folaria::interpret
