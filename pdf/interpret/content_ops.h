#pragma once
// The operations of the content loop that do not depend on its device: graphics-state and
// text-state changes, path construction, colour state, fonts and XObject lookup.
#include <memory>
#include <optional>
#include <string_view>

#include "pdf/interpret/colour_space.h"
#include "pdf/interpret/content_decode.h"
#include "pdf/interpret/context.h"
#include "pdf/syntax/page.h"

namespace folaria::interpret {

// The steps of the operator loop's arms (the loop itself is content_loop.h).
// d: dash phase and the leading numbers of the array.
void content_set_dash(GraphicsState& s, const DecodedOperation& d);
// gs: the named ExtGState of the resources (or an enclosing one); a missing name changes nothing.
void content_apply_ext_gstate(InterpretContext& ctx, const syntax::PdfResources* resources,
                              const syntax::PdfName& name);
// m: a new subpath at p.
void content_move_to(InterpretContext& ctx, Vec2 p);
// Before l, c, v, y: false when the path is empty; a segment after a close starts a subpath at
// the current point.
bool content_segment_start(InterpretContext& ctx);
// Appends the segment; its last point becomes the current point.
void content_segment(InterpretContext& ctx, const PathEl& e);
// re: move, three lines and a close, whatever the signs of w and h.
void content_rectangle(InterpretContext& ctx, double x, double y, double w, double h);
// Td: the line start moved by (tx, ty) in text space; the text matrix follows.
void content_text_move(GraphicsState& s, double tx, double ty);
// CS, cs: the named space (a fallback to DeviceGray raises the colour fallback flag), its
// initial colour, and the pattern slot cleared unless it is a Pattern space.
void content_set_color_space(InterpretContext& ctx, const syntax::PdfResources* resources,
                             DefaultColorSpaces& defaults, bool stroke,
                             const syntax::PdfName& name);
// SC, sc, SCN, scn: the numbers as components; the pattern slot from the name, or none.
void content_set_components(InterpretContext& ctx, const syntax::PdfResources* resources,
                            DefaultColorSpaces& defaults, bool stroke, const DecodedOperation& d);
// G, g, RG, rg, K, k: the device family's space (or the run's default for it) and n operands.
void content_set_device_color(InterpretContext& ctx, DefaultColorSpaces& defaults, bool stroke,
                              DeviceFamily family, const DecodedOperation& d, size_t n);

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
