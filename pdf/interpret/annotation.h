#pragma once
// The annotation passes of the page renderer and the text extraction, written once: the walk over
// /Annots, which annotations a pass draws, their visibility and optional content, the appearance
// stream and its placement on /Rect, and the highlight drawn without an appearance. Each caller
// draws with its own device.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "pdf/interpret/context.h"
#include "pdf/interpret/context_form.h"
#include "pdf/interpret/optional_content.h"
#include "pdf/interpret/settings.h"
#include "pdf/syntax/xref.h"

namespace folaria::interpret {

// True unless "Subtype" is the name Link or Widget.
bool annotation_not_link_or_widget(const syntax::PdfDict& annot);
// One of the 28 known annotation subtypes (exact, case-sensitive).
bool annotation_subtype_known(std::string_view subtype);

// An array whose elements are all numbers, as f32 values; absent when the key is missing, the
// value is not an array or an element is not a number.
std::optional<std::vector<float>> pdf_dict_get_f32_list(const syntax::PdfDict& d,
                                                        std::string_view key);

// The first entry of an override list for the reference an annotation came by (none for an
// inline annotation).
template <class T>
const T* annotation_override_find(const std::shared_ptr<const std::vector<T>>& list,
                                  const std::optional<syntax::PdfObjRef>& ref) {
  if (!list || !ref) return nullptr;
  for (const T& e : *list)
    if (e.num == ref->num && e.gen == ref->gen) return &e;
  return nullptr;
}

// Both passes over /Annots, non-widgets then widgets: f(dict, reference, widget_pass) for each
// element that is a dictionary or a reference resolving to one.
template <class F>
void annotation_walk(const syntax::PdfArray& annots, F&& f) {
  for (bool widget_pass : {false, true}) {
    syntax::PdfArrayIter it(annots);
    while (auto e = it.next()) {
      std::optional<syntax::PdfObjRef> ref;
      syntax::DictRef dict;
      if (syntax::is_ref(*e)) {
        ref = std::get<syntax::PdfObjRef>(*e);
        auto d = syntax::resolve_chain<syntax::ReadDict>(*ref, it.ctx());
        if (!d) continue;
        dict = *d;
      } else {
        const syntax::PdfObject& o = std::get<syntax::PdfObject>(*e);
        if (o.index() != syntax::kDict) continue;
        dict = std::get<syntax::DictRef>(o);
      }
      if (dict) f(*dict, ref, widget_pass);
    }
  }
}

// Pass membership, visibility (overrides, Hidden, NoView), Popup and Invisible, replies and the
// Link-and-Widget-only switch: whether the pass draws this annotation at all.
bool annotation_selected(const syntax::PdfDict& annot, const std::optional<syntax::PdfObjRef>& ref,
                         bool widget_pass, const InterpreterSettings* settings);

struct AnnotationAppearance {
  syntax::PdfStream stream;
  std::optional<syntax::PdfObjRef> ref;
};
// The appearance override for the reference, else /AP /N (a stream, or the state named by /AS).
std::optional<AnnotationAppearance> annotation_appearance(
    const syntax::PdfDict& annot, const std::optional<syntax::PdfObjRef>& ref,
    const InterpretContext& ctx);

// The matrix that maps the appearance's /BBox (through its /Matrix) onto /Rect, turned back for
// NoRotate on a rotated page (`rotation` in quarter turns); absent without a readable /Rect or
// when the box or the matrix is not finite and non-empty.
std::optional<Affine> annotation_placement(const syntax::PdfDict& annot, const FormXObject& form,
                                           uint8_t rotation);

// A Highlight without an appearance: when /QuadPoints and /C are usable, saves the state, sets
// the fill (the /C colour, /CA opacity, Multiply, no pattern or soft mask) and makes the
// quadrilaterals the current path, and says so. The caller fills, clears the path and restores.
bool annotation_highlight_begin(const syntax::PdfDict& annot, InterpretContext& ctx);

// Both passes over the page's /Annots with one device, which draws what the passes select:
//   void draw_appearance(const syntax::ResourcesRef& page_resources, const FormXObject& form,
//                        const std::optional<syntax::PdfObjRef>& ref)  under the placed CTM
//   void fill_highlight(InterpretContext&)  the highlight's path, then its pending clip
//   ClipDevice& clips()                     the restore step's clip pops
template <class Device>
void annotation_pass(const syntax::PdfPage& page, InterpretContext& ctx, Device& dev) {
  if (!page.dict) return;
  auto annots = syntax::pdf_dict_get_array(*page.dict, "Annots");
  if (!annots) return;
  annotation_walk(*annots, [&](const syntax::PdfDict& annot,
                               const std::optional<syntax::PdfObjRef>& ref, bool widget_pass) {
    if (!annotation_selected(annot, ref, widget_pass, ctx.settings.get())) return;
    // An annotation in an optional-content group that is off is hidden with its group.
    if (oc_visible_for_dict(ctx.oc, annot)) {
      const bool visible = ctx.oc.visible();
      ctx.oc.pop();
      if (!visible) return;
    }
    auto app = annotation_appearance(annot, ref, ctx);
    if (!app) {
      auto subtype = syntax::pdf_dict_get_name(annot, "Subtype");
      if (subtype && subtype->text() == "Highlight" && annotation_highlight_begin(annot, ctx)) {
        dev.fill_highlight(ctx);
        interp_path_clear(ctx);
        interp_restore_state(ctx, dev.clips());
      }
      return;
    }
    auto form = xobject_form_from_stream(*ctx.page, app->stream);
    if (!form) return;
    auto placement = annotation_placement(annot, *form, page.rotation);
    if (!placement) return;
    interp_save_state(ctx);
    interp_concat_ctm(ctx.states, *placement);
    interp_push_transform(ctx);
    dev.draw_appearance(page.resources, *form, app->ref);
    if (!ctx.root_transforms.empty()) ctx.root_transforms.pop_back();
    interp_restore_state(ctx, dev.clips());
  });
}

}  // namespace folaria::interpret
