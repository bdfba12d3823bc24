/*
 * Applies decoded content operators to the interpreter's state: path operators append to ctx.path,
 * while text and colour operators edit the graphics state they are given or the one on top of the
 * stack. Path steps share current_point and subpath_start, so a line or curve goes through
 * content_segment_start first and content_segment second. Resource lookups walk from the innermost
 * resources outwards through parent. Fonts are remembered in the context's shared font cache, both
 * by name and as one fallback.
 */
#include "pdf/interpret/content_ops.h"

#include <cmath>

#include "pdf/interpret/colour_convert.h"
#include "pdf/interpret/device_space.h"
#include "pdf/interpret/ext_gstate.h"
#include "pdf/interpret/font.h"
#include "pdf/interpret/gstate.h"
#include "pdf/interpret/pattern.h"

namespace folaria::interpret {

namespace {

// Translates M by (tx, ty) in front.
void translate_front(Affine& m, double tx, double ty) {
  // Only e and f change, with the offset scaled by the matrix itself: if a is 12 and b is 0, a tx
  // of 2 moves e by 24.
  m.e = tx * m.a + ty * m.c + m.e;
  m.f = tx * m.b + ty * m.d + m.f;
}

}  // namespace

void content_set_dash(GraphicsState& s, const DecodedOperation& d) {
  s.paint.dash_phase = d.f32(1);
  s.paint.dash.clear();
  syntax::PdfArrayIter it(d.array(0));
  while (auto o = it.next_object()) {
    // The first entry that is not a number ends the pattern, and the numbers before it are kept.
    if (o->index() != syntax::kNumber) break;
    s.paint.dash.push_back(static_cast<float>(std::get<syntax::PdfNumber>(*o).as_f64()));
  }
}

void content_apply_ext_gstate(InterpretContext& ctx, const syntax::PdfResources* resources,
                              const syntax::PdfName& name) {
  // Null resources find nothing, so the dereference below is reached only with a real pointer. The
  // innermost resources are passed on even when an enclosing level held the dictionary.
  if (auto dict = content_find_resource<syntax::ReadDict>(
          resources, &syntax::PdfResources::ext_gstate, name.text()))
    interp_apply_ext_gstate(**dict, ctx, *resources);
}

void content_move_to(InterpretContext& ctx, Vec2 p) {
  ctx.current_point = ctx.subpath_start = p;
  ctx.path.push_back(PathEl::move_to(p));
}

bool content_segment_start(InterpretContext& ctx) {
  if (ctx.path.empty()) return false;
  // Closing has already put current_point back at the start of the closed subpath, so the new
  // subpath begins there, as it does after a rectangle.
  if (ctx.path.back().verb == PathVerb::Close) {
    ctx.subpath_start = ctx.current_point;
    ctx.path.push_back(PathEl::move_to(ctx.current_point));
  }
  return true;
}

void content_segment(InterpretContext& ctx, const PathEl& e) {
  ctx.path.push_back(e);
  // A cubic ends at its third point; other verbs are read from p[0], so e must be a segment that
  // carries a point.
  ctx.current_point = e.verb == PathVerb::CubicTo ? e.p[2] : e.p[0];
}

void content_rectangle(InterpretContext& ctx, double x, double y, double w, double h) {
  ctx.path.push_back(PathEl::move_to({x, y}));
  ctx.path.push_back(PathEl::line_to({x + w, y}));
  ctx.path.push_back(PathEl::line_to({x + w, y + h}));
  ctx.path.push_back(PathEl::line_to({x, y + h}));
  ctx.path.push_back(PathEl::close());
  // The path now ends in a close, so a following segment makes content_segment_start open a
  // subpath at (x, y).
  ctx.subpath_start = ctx.current_point = Vec2{x, y};
}

void content_text_move(GraphicsState& s, double tx, double ty) {
  // The offset applies to the start of the line, not to where the last glyph ended, so advances
  // made in text_matrix are dropped by the copy.
  translate_front(s.text_line_matrix, tx, ty);
  s.text_matrix = s.text_line_matrix;
}

Affine content_matrix_of(const DecodedOperation& d) {
  return Affine{d.num(0), d.num(1), d.num(2), d.num(3), d.num(4), d.num(5)};
}

void content_close_subpath(InterpretContext& ctx) {
  // A second close in a row is ignored, and current_point stays where the first one put it.
  if (ctx.path.empty() || ctx.path.back().verb == PathVerb::Close) return;
  ctx.path.push_back(PathEl::close());
  ctx.current_point = ctx.subpath_start;
}

void content_next_line(GraphicsState& s) {
  translate_front(s.text_line_matrix, 0, -double(s.leading));
  s.text_matrix = s.text_line_matrix;
}

void content_tj_adjust(GraphicsState& s, float n) {
  // Without a loaded Type0 font the text counts as horizontal.
  const bool vertical =
      s.font && s.font->kind == FontKind::Type0 && s.font->type0 && !s.font->type0->horizontal;
  // Only text_matrix moves, so the next line still starts from text_line_matrix. With n = 250 and
  // size 12 the shift is -3; at a horizontal scaling of 50 it is -1.5. Vertical text ignores that
  // scaling.
  if (vertical)
    translate_front(s.text_matrix, 0, double(n / -1000.0f * s.font_size));
  else
    translate_front(s.text_matrix,
                    double(n / -1000.0f * s.font_size * (s.horizontal_scaling / 100.0f)), 0);
}

void content_set_color_space(InterpretContext& ctx, const syntax::PdfResources* resources,
                             DefaultColorSpaces& defaults, bool stroke,
                             const syntax::PdfName& name) {
  ColorSpaceRef cs;
  if (resources)
    cs = color_space_resolve_cached(name, *resources, defaults, ctx.cache.color_spaces.get());
  else
    cs = color_space_from_name(name);
  if (cs) {
    if (const auto* ix = cs->as<IndexedSpace>()) {
      // An Indexed space without its lookup is dropped and becomes DeviceGray below; a merely
      // defective one stays in use and only raises the flag.
      if (ix->lookup_missing) {
        cs.reset();
      } else if (ix->defective) {
        ctx.page->colour_fallback = true;
      }
    }
  }
  if (!cs) {
    ctx.page->colour_fallback = true;
    cs = color_space_device_gray();
  }
  auto& p = ctx.top().paint;
  // The kind and the initial colour are read from cs before it is moved into the state, so the
  // move has to stay last.
  if (cs->kind() != ColorSpaceKind::Pattern) (stroke ? p.stroke_pattern : p.fill_pattern).reset();
  (stroke ? p.stroke_components : p.fill_components) = color_space_initial_color(*cs);
  (stroke ? p.stroke_space : p.fill_space) = std::move(cs);
}

void content_set_components(InterpretContext& ctx, const syntax::PdfResources* resources,
                            DefaultColorSpaces& defaults, bool stroke, const DecodedOperation& d) {
  Components c;
  for (double v : d.numbers) c.push_back(static_cast<float>(v));
  auto& p = ctx.top().paint;
  (stroke ? p.stroke_components : p.fill_components) = std::move(c);
  (stroke ? p.stroke_pattern : p.fill_pattern).reset();
  // The slot is already empty here, so a name that is not found or a pattern that fails to build
  // leaves no pattern, and the numbers stand alone.
  if (d.pattern_name && resources) {
    if (auto obj = syntax::resources_find_pattern(*resources, *d.pattern_name)) {
      // The paint is fetched again through ctx.top(), since building a pattern is handed ctx and p
      // would dangle if the state stack were reallocated.
      if (auto pat = pattern_from_object(*obj, ctx, *resources, defaults))
        (stroke ? ctx.top().paint.stroke_pattern : ctx.top().paint.fill_pattern) = std::move(*pat);
    }
  }
}

void content_set_device_color(InterpretContext& ctx, DefaultColorSpaces& defaults, bool stroke,
                              DeviceFamily family, const DecodedOperation& d, size_t n) {
  // Space, components and pattern are replaced together, so nothing of an earlier pattern colour
  // survives.
  auto& p = ctx.top().paint;
  (stroke ? p.stroke_space : p.fill_space) = color_space_default_for_device(defaults, family);
  Components c;
  for (size_t k = 0; k < n; k++) c.push_back(d.f32(k));
  (stroke ? p.stroke_components : p.fill_components) = std::move(c);
  (stroke ? p.stroke_pattern : p.fill_pattern).reset();
}

std::optional<XObjectStream> content_find_xobject(const syntax::PdfResources* r,
                                                  std::string_view key,
                                                  const syntax::PdfXrefHandle& doc) {
  for (; r; r = r->parent.get()) {
    if (!r->xobject) continue;
    auto e = syntax::dict_get_or_ref<syntax::ReadStream>(*r->xobject, key);
    // A level without the entry passes the search on to its parent, but a reference that does not
    // lead to a stream ends it below: the inner name still hides an outer one.
    if (!e) continue;
    if (syntax::is_ref(*e)) {
      syntax::PdfObjRef ref = std::get<syntax::PdfObjRef>(*e);
      auto s = syntax::resolve_chain<syntax::ReadStream>(ref, syntax::pdf_parse_context_new(doc));
      if (!s) return std::nullopt;
      return XObjectStream{*s, ref};
    }
    // A stream held directly has no object number to offer, hence the empty reference.
    return XObjectStream{std::get<syntax::PdfStream>(*e), std::nullopt};
  }
  return std::nullopt;
}

namespace {

// content_find_resource for a font name, remembering what each level's /Font dictionary gave
// for the name: a page switches fonts at every few words, and each lookup parsed the font's
// object anew. Only entries found are remembered (a later repair may find a missing one).
std::optional<FontCache::NamedFont> named_font_dict(FontCache& cache, const syntax::PdfResources* r,
                                                    std::string_view name) {
  for (; r; r = r->parent.get()) {
    const syntax::DictRef& d = r->font;
    if (!d) continue;
    // A remembered entry must match both the dictionary and the name, because the same font name
    // can mean different fonts at different levels.
    for (const FontCache::NamedFont& e : cache.named)
      if (e.fonts == d && e.name == name) return e;
    auto v = syntax::dict_get<syntax::ReadDict>(*d, name);
    if (!v) continue;
    // A full list is emptied whole, which bounds its size. Callers are unaffected because entries
    // are returned by value.
    if (cache.named.size() >= FontCache::kNamedFontsKept) cache.named.clear();
    cache.named.push_back(FontCache::NamedFont{d, std::string(name), *v, font_cache_key(v->get())});
    return cache.named.back();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::shared_ptr<const PdfFont>> content_named_font(
    const InterpretContext& ctx, const syntax::PdfResources* resources, std::string_view name) {
  if (!ctx.cache.fonts || !ctx.settings) return std::nullopt;
  auto named = named_font_dict(*ctx.cache.fonts, resources, name);
  if (!named) return std::nullopt;
  auto f =
      font_load_shared(*ctx.cache.fonts, ctx.settings->font_settings(), named->font, named->key);
  // This is an engaged optional holding null, which tells the caller that the font was named but
  // did not load; nullopt above means there was nothing to load.
  if (!f) return std::shared_ptr<const PdfFont>();
  return std::move(*f);
}

std::shared_ptr<const PdfFont> content_fallback_font(const InterpretContext& ctx) {
  if (!ctx.settings) return nullptr;
  FontCache* cache = ctx.cache.fonts.get();
  const void* resolver = ctx.settings->font_resolver.get();
  // The cache has one fallback slot, tied to the resolver that produced it, so another resolver
  // replaces the font. A failed load is not stored and is tried again on the next call.
  if (cache && cache->fallback && cache->fallback_resolver == resolver) return cache->fallback;
  auto f = font_standard_fallback(ctx.settings->font_resolver);
  if (!f) return nullptr;
  auto font = std::make_shared<const PdfFont>(std::move(f->font));
  if (cache) {
    cache->fallback = font;
    cache->fallback_resolver = resolver;
  }
  return font;
}

}  // namespace folaria::interpret
