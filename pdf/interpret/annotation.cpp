// Annotation kinds, selection, appearance and placement.
#include "pdf/interpret/annotation.h"

#include <algorithm>
#include <cmath>

#include "pdf/interpret/colour_convert.h"
#include "pdf/interpret/device_space.h"

namespace folaria::interpret {

namespace {

// Decides whether an annotation is drawn in a pass, finds its appearance stream and computes the
// matrix that puts it on the page, with a filled path for highlights that have no stream. The
// header's annotation_pass calls annotation_selected first, then annotation_appearance; a stream
// goes on to annotation_placement, a Highlight without one to annotation_highlight_begin. Only
// that last function changes the interpreter context, so the others can refuse an annotation with
// nothing to undo. The constants are bits of the /F entry.
constexpr uint32_t kInvisible = 1, kHidden = 2, kNoRotate = 16, kNoView = 32;

}  // namespace

// An annotation with no readable /Subtype counts as neither kind, so NoRotate still applies to it
// in annotation_placement.
bool annotation_not_link_or_widget(const syntax::PdfDict& annot) {
  auto subtype = syntax::pdf_dict_get_name(annot, "Subtype");
  if (!subtype) return true;
  return subtype->text() != "Link" && subtype->text() != "Widget";
}

bool annotation_subtype_known(std::string_view s) {
  static constexpr std::string_view kKnown[] = {
      "3D",        "Ink",        "Line",        "Link",           "Text",      "Caret",
      "Movie",     "Popup",      "Sound",       "Stamp",          "Circle",    "Redact",
      "Screen",    "Square",     "Widget",      "TrapNet",        "Polygon",   "Squiggly",
      "PolyLine",  "FreeText",   "Highlight",   "RichMedia",      "StrikeOut", "Underline",
      "Watermark", "Projection", "PrinterMark", "FileAttachment",
  };
  // annotation_selected asks this for annotations with the Invisible flag, which hides just the
  // subtypes missing from the list.
  for (std::string_view k : kKnown)
    if (k == s) return true;
  return false;
}

std::optional<std::vector<float>> pdf_dict_get_f32_list(const syntax::PdfDict& d,
                                                        std::string_view key) {
  auto a = syntax::pdf_dict_get_array(d, key);
  if (!a) return std::nullopt;
  std::vector<float> out;
  syntax::PdfArrayIter it(*a);
  while (auto o = it.next_object()) {
    // One non-number discards the whole list, so a skipped element cannot shift the coordinates
    // after it. An empty array gives an empty list, not an absent one.
    if (o->index() != syntax::kNumber) return std::nullopt;
    out.push_back(static_cast<float>(std::get<syntax::PdfNumber>(*o).as_f64()));
  }
  return out;
}

bool annotation_selected(const syntax::PdfDict& annot, const std::optional<syntax::PdfObjRef>& ref,
                         bool widget_pass, const InterpreterSettings* settings) {
  auto subtype = syntax::pdf_dict_get_name(annot, "Subtype");
  const std::string_view st = subtype ? subtype->text() : std::string_view();
  // A missing /Subtype falls in the non-widget pass, so an annotation belongs to exactly one of
  // the two passes.
  if ((subtype && st == "Widget") != widget_pass) return false;
  const uint32_t flags = syntax::pdf_dict_get_u32(annot, "F").value_or(0);
  const VisibilityOverride* vis =
      settings ? annotation_override_find(settings->annotation_visibility_overrides, ref) : nullptr;
  // An override replaces the Hidden and NoView test in both directions: with visible set, an
  // annotation whose /F is 2 is still drawn. The Popup, Invisible and reply tests below apply to
  // it all the same.
  if (vis) {
    if (!vis->visible) return false;
  } else if (flags & (kHidden | kNoView)) {
    return false;
  }
  if (subtype && st == "Popup") return false;
  if ((flags & kInvisible) && (!subtype || !annotation_subtype_known(st))) return false;
  if (!subtype || (st != "Link" && st != "Widget")) {
    // A reply is drawn only when /RT is Group; a missing /RT means a plain reply, which is left
    // out. Links and widgets skip this test.
    if (auto irt = syntax::pdf_dict_get_dict(annot, "IRT"); irt && *irt) {
      auto rt = syntax::pdf_dict_get_name(annot, "RT");
      if (!rt || rt->text() != "Group") return false;
    }
  }
  if (settings && settings->links_and_widgets_only &&
      !(subtype && (st == "Widget" || st == "Link")))
    return false;
  return true;
}

std::optional<AnnotationAppearance> annotation_appearance(
    const syntax::PdfDict& annot, const std::optional<syntax::PdfObjRef>& annot_ref,
    const InterpretContext& ctx) {
  using syntax::PdfObjRef;
  if (ctx.settings) {
    if (const auto* o =
            annotation_override_find(ctx.settings->annotation_appearance_overrides, annot_ref)) {
      // The override's reference does not come from the annotation's dictionary, so it is resolved
      // through a fresh context of the document. If it gives no stream there is no fallback to
      // /AP.
      PdfObjRef ref{o->stream_num, o->stream_gen};
      auto s = syntax::resolve_chain<syntax::ReadStream>(
          ref, syntax::pdf_parse_context_new(ctx.document));
      if (!s) return std::nullopt;
      return AnnotationAppearance{*s, ref};
    }
  }
  auto ap = syntax::pdf_dict_get_dict(annot, "AP");
  if (!ap || !*ap) return std::nullopt;
  if (auto n = syntax::dict_get_or_ref<syntax::ReadStream>(**ap, "N")) {
    // A reference that does not resolve to a stream may still lead to a dictionary of states, so
    // control falls through to the /AS lookup instead of returning.
    if (syntax::is_ref(*n)) {
      PdfObjRef ref = std::get<PdfObjRef>(*n);
      if (auto s = syntax::resolve_chain<syntax::ReadStream>(ref, (*ap)->ctx))
        return AnnotationAppearance{*s, ref};
    } else {
      return AnnotationAppearance{std::get<syntax::PdfStream>(*n), std::nullopt};
    }
  }
  auto states = syntax::pdf_dict_get_dict(**ap, "N");
  auto as = syntax::pdf_dict_get_name(annot, "AS");
  if (!states || !*states || !as) return std::nullopt;
  auto e = syntax::dict_get_or_ref<syntax::ReadStream>(**states, as->text());
  if (!e) return std::nullopt;
  if (syntax::is_ref(*e)) {
    PdfObjRef ref = std::get<PdfObjRef>(*e);
    auto s = syntax::resolve_chain<syntax::ReadStream>(ref, (*states)->ctx);
    if (!s) return std::nullopt;
    return AnnotationAppearance{*s, ref};
  }
  return AnnotationAppearance{std::get<syntax::PdfStream>(*e), std::nullopt};
}

std::optional<Affine> annotation_placement(const syntax::PdfDict& annot, const FormXObject& form,
                                           uint8_t rotation) {
  auto rect = syntax::pdf_dict_get_rect(annot, "Rect");
  if (!rect) return std::nullopt;
  const double rx0 = std::min(rect->x0, rect->x1), rx1 = std::max(rect->x0, rect->x1);
  const double ry0 = std::min(rect->y0, rect->y1), ry1 = std::max(rect->y0, rect->y1);
  const Affine& m = form.matrix;
  // The box starts inverted so that the first corner sets all four bounds.
  double bx0 = INFINITY, by0 = INFINITY, bx1 = -INFINITY, by1 = -INFINITY;
  const auto& bb = form.bbox;
  // All four corners are transformed because a /Matrix that rotates or skews can move the extremes
  // to any of them.
  for (auto [x, y] : {std::pair{bb[0], bb[1]}, std::pair{bb[2], bb[1]}, std::pair{bb[0], bb[3]},
                      std::pair{bb[2], bb[3]}}) {
    Vec2 p = affine_apply(m, Vec2{double(x), double(y)});
    bx0 = std::min(bx0, p.x);
    by0 = std::min(by0, p.y);
    bx1 = std::max(bx1, p.x);
    by1 = std::max(by1, p.y);
  }
  // A /BBox of 0 0 10 20 with an identity /Matrix and a /Rect of 100 200 150 240 gives sx 5, sy 2
  // and the offset (100, 200). A box of zero width or height divides by zero here and is refused
  // by the final test.
  const double sx = (rx1 - rx0) / (bx1 - bx0), sy = (ry1 - ry0) / (by1 - by0);
  Affine A{sx, 0, 0, sy, rx0 - bx0 * sx, ry0 - by0 * sy};
  const uint32_t flags = syntax::pdf_dict_get_u32(annot, "F").value_or(0);
  if ((flags & kNoRotate) && annotation_not_link_or_widget(annot)) {
    // The pivot is the upper left corner of /Rect, and each N below leaves it fixed. For rotation
    // 1 and the pivot (100, 240), the corner (150, 240) goes to (100, 290) while the pivot stays
    // put.
    const double px = rx0, py = ry1;
    Affine N;
    switch (rotation & 3) {
      case 1:
        N = Affine{0, 1, -1, 0, px + py, py - px};
        break;
      case 2:
        N = Affine{-1, 0, 0, -1, 2 * px, 2 * py};
        break;
      case 3:
        N = Affine{0, -1, 1, 0, px - py, px + py};
        break;
      default:
        break;
    }
    A = affine_then(A, N);
  }
  const bool finite = std::isfinite(bx0) && std::isfinite(by0) && std::isfinite(bx1) &&
                      std::isfinite(by1) && bx1 - bx0 > 0 && by1 - by0 > 0 && std::isfinite(A.a) &&
                      std::isfinite(A.b) && std::isfinite(A.c) && std::isfinite(A.d) &&
                      std::isfinite(A.e) && std::isfinite(A.f);
  if (!finite) return std::nullopt;
  return A;
}

bool annotation_highlight_begin(const syntax::PdfDict& annot, InterpretContext& ctx) {
  auto quads = pdf_dict_get_f32_list(annot, "QuadPoints");
  // Each quadrilateral takes eight numbers. All the checks come before the state is saved, so
  // false leaves the context untouched and true obliges the caller to restore.
  if (!quads || quads->empty() || quads->size() % 8 != 0) return false;
  auto c = pdf_dict_get_f32_list(annot, "C");
  if (!c || (c->size() != 1 && c->size() != 3 && c->size() != 4)) return false;
  ColorSpaceRef cs = color_space_for_component_count(c->size());
  if (!cs) return false;
  float ca = 1.0f;
  if (auto v = syntax::pdf_dict_get_f64(annot, "CA")) ca = static_cast<float>(*v);
  interp_save_state(ctx);
  GraphicsState& s = ctx.top();
  s.paint.fill_space = std::move(cs);
  s.paint.fill_components.clear();
  for (float v : *c) s.paint.fill_components.push_back(v);
  s.paint.fill_pattern.reset();
  // std::clamp would pass a NaN through, so NaN is taken as opaque first.
  s.paint.fill_alpha = std::isnan(ca) ? 1.0f : std::clamp(ca, 0.0f, 1.0f);
  s.paint.soft_mask.reset();
  s.paint.blend_mode = 1;  // Multiply
  interp_path_clear(ctx);
  const auto& q = *quads;
  // The points are stored as two rows, so the third and fourth are visited in swapped order; in
  // stored order the outline would cross itself.
  for (size_t i = 0; i + 7 < q.size(); i += 8) {
    ctx.path.push_back(PathEl::move_to({q[i], q[i + 1]}));
    ctx.path.push_back(PathEl::line_to({q[i + 2], q[i + 3]}));
    ctx.path.push_back(PathEl::line_to({q[i + 6], q[i + 7]}));
    ctx.path.push_back(PathEl::line_to({q[i + 4], q[i + 5]}));
    ctx.path.push_back(PathEl::close());
  }
  return true;
}

}  // namespace folaria::interpret
