// Annotation appearances: two passes over /Annots (widgets last), the appearance stream chosen by
// the overrides, /AP and /AS, placed on /Rect, and a fill for highlights without an appearance.
#include <cmath>

#include "pdf/interpret/annotation.h"
#include "pdf/interpret/context_form.h"
#include "pdf/interpret/device_space.h"
#include "pdf/render/page_renderer.h"

namespace folaria::render {

namespace {

using syntax::DictRef;
using syntax::PdfObjRef;

constexpr uint32_t kInvisible = 1, kHidden = 2, kNoRotate = 16, kNoView = 32;

std::optional<std::vector<float>> f32_list(const syntax::PdfDict& d, std::string_view key) {
  auto a = syntax::pdf_dict_get_array(d, key);
  if (!a) return std::nullopt;
  std::vector<float> out;
  syntax::PdfArrayIter it(*a);
  while (auto o = it.next_object()) {
    if (o->index() != syntax::kNumber) return std::nullopt;
    out.push_back(static_cast<float>(std::get<syntax::PdfNumber>(*o).as_f64()));
  }
  return out;
}

template <class T>
const T* find_override(const std::shared_ptr<const std::vector<T>>& list,
                       const std::optional<PdfObjRef>& ref) {
  if (!list || !ref) return nullptr;
  for (const T& e : *list)
    if (e.num == ref->num && e.gen == ref->gen) return &e;
  return nullptr;
}

void highlight_fallback(const syntax::PdfDict& annot, ip::InterpretContext& ctx, PageRenderer& r) {
  auto quads = f32_list(annot, "QuadPoints");
  if (!quads || quads->empty() || quads->size() % 8 != 0) return;
  auto c = f32_list(annot, "C");
  if (!c) return;
  ip::ColorSpaceRef cs = ip::color_space_for_component_count(c->size());
  if (!cs || c->size() == 2) return;
  float ca = 1.0f;
  if (auto v = syntax::pdf_dict_get_f64(annot, "CA")) ca = static_cast<float>(*v);
  ca = std::isnan(ca) ? 1.0f : std::clamp(ca, 0.0f, 1.0f);
  ip::interp_save_state(ctx);
  ip::GraphicsState& s = ctx.top();
  s.paint.fill_space = cs;
  s.paint.fill_components.clear();
  for (float v : *c) s.paint.fill_components.push_back(v);
  s.paint.fill_pattern.reset();
  s.paint.fill_alpha = ca;
  s.paint.soft_mask.reset();
  s.paint.blend_mode = 1;  // Multiply
  ctx.path.clear();
  const auto& q = *quads;
  for (size_t i = 0; i + 7 < q.size(); i += 8) {
    ctx.path.push_back(ip::PathEl::move_to({q[i], q[i + 1]}));
    ctx.path.push_back(ip::PathEl::line_to({q[i + 2], q[i + 3]}));
    ctx.path.push_back(ip::PathEl::line_to({q[i + 6], q[i + 7]}));
    ctx.path.push_back(ip::PathEl::line_to({q[i + 4], q[i + 5]}));
    ctx.path.push_back(ip::PathEl::close());
  }
  pdf_fill_step(ctx, r, ip::FillRule::NonZero, nullptr, nullptr);
  pdf_render_apply_pending_clip(ctx, r);
  ctx.path.clear();
  pdf_restore_step(ctx, r);
}

struct Appearance {
  syntax::PdfStream stream;
  std::optional<PdfObjRef> ref;
};

std::optional<Appearance> appearance_of(const syntax::PdfDict& annot,
                                        const std::optional<PdfObjRef>& annot_ref,
                                        const ip::InterpretContext& ctx) {
  const auto& settings = ctx.settings;
  if (settings) {
    if (const auto* o = find_override(settings->annotation_appearance_overrides, annot_ref)) {
      PdfObjRef ref{o->stream_num, o->stream_gen};
      auto s = syntax::resolve_chain<syntax::ReadStream>(ref, syntax::pdf_parse_context_new(ctx.document));
      if (!s) return std::nullopt;
      return Appearance{*s, ref};
    }
  }
  auto ap = syntax::pdf_dict_get_dict(annot, "AP");
  if (!ap) return std::nullopt;
  auto n = syntax::dict_get_or_ref<syntax::ReadStream>(**ap, "N");
  if (n) {
    if (syntax::is_ref(*n)) {
      PdfObjRef ref = std::get<PdfObjRef>(*n);
      if (auto s = syntax::resolve_chain<syntax::ReadStream>(ref, (*ap)->ctx)) return Appearance{*s, ref};
    } else {
      return Appearance{std::get<syntax::PdfStream>(*n), std::nullopt};
    }
  }
  auto states = syntax::pdf_dict_get_dict(**ap, "N");
  auto as = syntax::pdf_dict_get_name(annot, "AS");
  if (!states || !as) return std::nullopt;
  auto e = syntax::dict_get_or_ref<syntax::ReadStream>(**states, as->text());
  if (!e) return std::nullopt;
  if (syntax::is_ref(*e)) {
    PdfObjRef ref = std::get<PdfObjRef>(*e);
    auto s = syntax::resolve_chain<syntax::ReadStream>(ref, (*states)->ctx);
    if (!s) return std::nullopt;
    return Appearance{*s, ref};
  }
  return Appearance{std::get<syntax::PdfStream>(*e), std::nullopt};
}

void draw_annotation(const syntax::PdfPage& page, const syntax::PdfDict& annot,
                     const std::optional<PdfObjRef>& ref, bool widget_pass,
                     ip::InterpretContext& ctx, PageRenderer& r) {
  auto subtype = syntax::pdf_dict_get_name(annot, "Subtype");
  std::string_view st = subtype ? subtype->text() : std::string_view();
  bool is_widget = subtype && st == "Widget";
  if (is_widget != widget_pass) return;
  uint32_t flags = syntax::pdf_dict_get_u32(annot, "F").value_or(0);
  const auto& settings = ctx.settings;
  const ip::VisibilityOverride* vis =
      settings ? find_override(settings->annotation_visibility_overrides, ref) : nullptr;
  if (vis) {
    if (!vis->visible) return;
  } else if (flags & (kHidden | kNoView)) {
    return;
  }
  if (!subtype) {
    if (flags & kInvisible) return;
  } else {
    if (st == "Popup") return;
    if ((flags & kInvisible) && !ip::annotation_subtype_known(st)) return;
  }
  if (!subtype || (st != "Link" && st != "Popup" && st != "Widget")) {
    if (auto irt = syntax::pdf_dict_get_dict(annot, "IRT")) {
      auto rt = syntax::pdf_dict_get_name(annot, "RT");
      if (!rt || rt->text() != "Group") return;
    }
  }
  if (settings && settings->links_and_widgets_only && !(subtype && (st == "Widget" || st == "Link")))
    return;
  auto app = appearance_of(annot, ref, ctx);
  if (!app) {
    if (subtype && st == "Highlight") highlight_fallback(annot, ctx, r);
    return;
  }
  auto form = ip::xobject_form_from_stream(app->stream);
  if (!form) return;
  auto rect = syntax::pdf_dict_get_rect(annot, "Rect");
  if (!rect) return;
  double rx0 = std::min(rect->x0, rect->x1), rx1 = std::max(rect->x0, rect->x1);
  double ry0 = std::min(rect->y0, rect->y1), ry1 = std::max(rect->y0, rect->y1);
  const ip::Affine& m = form->matrix;
  double bx0 = INFINITY, by0 = INFINITY, bx1 = -INFINITY, by1 = -INFINITY;
  const auto& bb = form->bbox;
  for (auto [x, y] : {std::pair{bb[0], bb[1]}, std::pair{bb[2], bb[1]}, std::pair{bb[0], bb[3]},
                      std::pair{bb[2], bb[3]}}) {
    ip::Vec2 p = ip::affine_apply(m, ip::Vec2{double(x), double(y)});
    bx0 = std::min(bx0, p.x);
    by0 = std::min(by0, p.y);
    bx1 = std::max(bx1, p.x);
    by1 = std::max(by1, p.y);
  }
  double sx = (rx1 - rx0) / (bx1 - bx0), sy = (ry1 - ry0) / (by1 - by0);
  ip::Affine A{sx, 0, 0, sy, rx0 - bx0 * sx, ry0 - by0 * sy};
  if ((flags & kNoRotate) && subtype && st != "Link" && st != "Widget") {
    double px = rx0, py = ry1;
    ip::Affine N;
    switch (page.rotation & 3) {
      case 1: N = ip::Affine{0, 1, -1, 0, px + py, py - px}; break;
      case 2: N = ip::Affine{-1, 0, 0, -1, 2 * px, 2 * py}; break;
      case 3: N = ip::Affine{0, -1, 1, 0, px - py, px + py}; break;
      default: break;
    }
    A = ip::affine_then(A, N);
  }
  bool finite = std::isfinite(bx0) && std::isfinite(by0) && std::isfinite(bx1) &&
                std::isfinite(by1) && bx1 - bx0 > 0 && by1 - by0 > 0 && std::isfinite(A.a) &&
                std::isfinite(A.b) && std::isfinite(A.c) && std::isfinite(A.d) &&
                std::isfinite(A.e) && std::isfinite(A.f);
  if (!finite) return;
  ip::interp_save_state(ctx);
  ip::interp_concat_ctm(ctx.states, A);
  ip::interp_push_transform(ctx);
  {
    ip::XObjectGuard guard(app->ref ? app->ref : std::optional<PdfObjRef>(PdfObjRef{0, 0}));
    if (guard.entered()) pdf_render_draw_form(page.resources, *form, ctx, r, nullptr);
  }
  if (!ctx.root_transforms.empty()) ctx.root_transforms.pop_back();
  pdf_restore_step(ctx, r);
}

}  // namespace

void pdf_render_annotations(const syntax::PdfPage& page, ip::InterpretContext& ctx,
                            PageRenderer& r) {
  if (!page.dict) return;
  auto annots = syntax::pdf_dict_get_array(*page.dict, "Annots");
  if (!annots) return;
  r.pass_through = 1;
  LoopKind saved = r.loop;
  r.loop = LoopKind::Page;
  for (bool widget_pass : {false, true}) {
    syntax::PdfArrayIter it(*annots);
    while (auto e = it.next()) {
      std::optional<PdfObjRef> ref;
      DictRef dict;
      if (syntax::is_ref(*e)) {
        ref = std::get<PdfObjRef>(*e);
        auto d = syntax::resolve_chain<syntax::ReadDict>(*ref, it.ctx());
        if (!d) continue;
        dict = *d;
      } else {
        const syntax::PdfObject& o = std::get<syntax::PdfObject>(*e);
        if (o.index() != syntax::kDict) continue;
        dict = std::get<DictRef>(o);
      }
      if (dict) draw_annotation(page, *dict, ref, widget_pass, ctx, r);
    }
  }
  r.loop = saved;
  r.pass_through = 0;
}

}  // namespace folaria::render
