#pragma once
// The operations that every device of the content loop applies alike: graphics-state and
// text-state changes and path construction. Painting, clipping, restoring, colour, fonts,
// XObjects and marked content stay with each loop, whose devices differ there.
#include <memory>
#include <optional>
#include <string_view>

#include "pdf/interpret/content_decode.h"
#include "pdf/interpret/context.h"
#include "pdf/syntax/page.h"

namespace folaria::interpret {

// Applies `d` to the context when it is one of the shared operations (q, cm, w, J, j, M, d, gs,
// m, l, c, v, y, h, re, W, W*, Tc, Tw, Tz, TL, Tr, Ts, BT, Td, TD, Tm, T*) and says whether it
// was. `resources` supplies gs; it may be null.
bool content_apply_shared(const DecodedOperation& d, InterpretContext& ctx,
                          const syntax::PdfResources* resources);

// h: closes the current subpath unless the path is empty or already closed.
void content_close_subpath(InterpretContext& ctx);
// T*: the next line, `leading` below the current line start.
void content_next_line(GraphicsState& s);
// A number of a TJ array: moves the text matrix back by n thousandths of the font size, along
// the writing direction of the current font.
void content_tj_adjust(GraphicsState& s, float n);

// The six operands of cm or Tm.
Affine content_matrix_of(const DecodedOperation& d);

// The first entry named `key` in the given dictionary of the resources or of an enclosing one.
template <class R>
std::optional<typename R::T> content_find_resource(const syntax::PdfResources* r,
                                                   syntax::DictRef syntax::PdfResources::*field,
                                                   std::string_view key) {
  for (; r; r = r->parent.get()) {
    const syntax::DictRef& d = r->*field;
    if (!d) continue;
    if (auto v = syntax::dict_get<R>(*d, key)) return v;
  }
  return std::nullopt;
}

// The font a Tf names, loaded through the context's cache (null when it fails to load); none when
// the resources name no such font or the context cannot load fonts, where the caller takes the
// standard fallback.
std::optional<std::shared_ptr<const PdfFont>> content_named_font(
    const InterpretContext& ctx, const syntax::PdfResources* resources, std::string_view name);
// The standard fallback font of the context's settings; null when there is none.
std::shared_ptr<const PdfFont> content_fallback_font(const InterpretContext& ctx);

// An XObject stream of the resources (or an enclosing one) and the reference it came by, which
// the recursion guard keys on.
struct XObjectStream {
  syntax::PdfStream stream;
  std::optional<syntax::PdfObjRef> ref;
};
std::optional<XObjectStream> content_find_xobject(const syntax::PdfResources* r,
                                                  std::string_view key,
                                                  const syntax::PdfXrefHandle& doc);

}  // namespace folaria::interpret
