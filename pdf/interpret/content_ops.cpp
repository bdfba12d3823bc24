#include "pdf/interpret/content_ops.h"

#include <cmath>

#include "pdf/interpret/ext_gstate.h"
#include "pdf/interpret/font.h"
#include "pdf/interpret/gstate.h"

namespace folaria::interpret {

namespace {

// Translates M by (tx, ty) in front.
void translate_front(Affine& m, double tx, double ty) {
  m.e = tx * m.a + ty * m.c + m.e;
  m.f = tx * m.b + ty * m.d + m.f;
}

// Before a segment: false when the path is empty; a segment after a close starts a subpath.
bool segment_start(InterpretContext& ctx) {
  if (ctx.path.empty()) return false;
  if (ctx.path.back().verb == PathVerb::Close) {
    ctx.subpath_start = ctx.current_point;
    ctx.path.push_back(PathEl::move_to(ctx.current_point));
  }
  return true;
}

void set_dash(GraphicsState& s, const DecodedOperation& d) {
  s.paint.dash_phase = d.f32(1);
  s.paint.dash.clear();
  syntax::PdfArrayIter it(d.array(0));
  while (auto o = it.next_object()) {
    if (o->index() != syntax::kNumber) break;
    s.paint.dash.push_back(static_cast<float>(std::get<syntax::PdfNumber>(*o).as_f64()));
  }
}

}  // namespace

Affine content_matrix_of(const DecodedOperation& d) {
  return Affine{d.num(0), d.num(1), d.num(2), d.num(3), d.num(4), d.num(5)};
}

void content_close_subpath(InterpretContext& ctx) {
  if (ctx.path.empty() || ctx.path.back().verb == PathVerb::Close) return;
  ctx.path.push_back(PathEl::close());
  ctx.current_point = ctx.subpath_start;
}

void content_next_line(GraphicsState& s) {
  translate_front(s.text_line_matrix, 0, -double(s.leading));
  s.text_matrix = s.text_line_matrix;
}

void content_tj_adjust(GraphicsState& s, float n) {
  const bool vertical =
      s.font && s.font->kind == FontKind::Type0 && s.font->type0 && !s.font->type0->horizontal;
  if (vertical)
    translate_front(s.text_matrix, 0, double(n / -1000.0f * s.font_size));
  else
    translate_front(s.text_matrix,
                    double(n / -1000.0f * s.font_size * (s.horizontal_scaling / 100.0f)), 0);
}

bool content_apply_shared(const DecodedOperation& d, InterpretContext& ctx,
                          const syntax::PdfResources* resources) {
  GraphicsState& s = ctx.top();
  switch (d.op) {
    case Op::q:
      interp_save_state(ctx);
      break;
    case Op::cm:
      interp_concat_ctm(ctx.states, content_matrix_of(d));
      break;
    case Op::w: {
      float v = d.f32(0);
      s.paint.line_width = std::isfinite(v) && v >= 0 ? v : 0;
      break;
    }
    case Op::J:
      s.paint.line_cap = gstate_line_cap_from_pdf(d.integer(0));
      break;
    case Op::j:
      s.paint.line_join = gstate_line_join_from_pdf(d.integer(0));
      break;
    case Op::M:
      s.paint.miter_limit = d.f32(0);
      break;
    case Op::d:
      set_dash(s, d);
      break;
    case Op::gs:
      if (auto dict = content_find_resource<syntax::ReadDict>(
              resources, &syntax::PdfResources::ext_gstate, d.name(0).text()))
        interp_apply_ext_gstate(**dict, ctx, *resources);
      break;
    case Op::m: {
      Vec2 p{d.num(0), d.num(1)};
      ctx.current_point = ctx.subpath_start = p;
      ctx.path.push_back(PathEl::move_to(p));
      break;
    }
    case Op::l:
      if (segment_start(ctx)) {
        Vec2 p{d.num(0), d.num(1)};
        ctx.path.push_back(PathEl::line_to(p));
        ctx.current_point = p;
      }
      break;
    case Op::c:
      if (segment_start(ctx)) {
        Vec2 p{d.num(4), d.num(5)};
        ctx.path.push_back(PathEl::cubic_to({d.num(0), d.num(1)}, {d.num(2), d.num(3)}, p));
        ctx.current_point = p;
      }
      break;
    case Op::v:
      if (segment_start(ctx)) {
        Vec2 p{d.num(2), d.num(3)};
        ctx.path.push_back(PathEl::cubic_to(ctx.current_point, {d.num(0), d.num(1)}, p));
        ctx.current_point = p;
      }
      break;
    case Op::y:
      if (segment_start(ctx)) {
        Vec2 p{d.num(2), d.num(3)};
        ctx.path.push_back(PathEl::cubic_to({d.num(0), d.num(1)}, p, p));
        ctx.current_point = p;
      }
      break;
    case Op::h:
      content_close_subpath(ctx);
      break;
    case Op::re: {
      double x = d.num(0), y = d.num(1), w = d.num(2), h = d.num(3);
      ctx.path.push_back(PathEl::move_to({x, y}));
      ctx.path.push_back(PathEl::line_to({x + w, y}));
      ctx.path.push_back(PathEl::line_to({x + w, y + h}));
      ctx.path.push_back(PathEl::line_to({x, y + h}));
      ctx.path.push_back(PathEl::close());
      ctx.subpath_start = ctx.current_point = Vec2{x, y};
      break;
    }
    case Op::W:
      ctx.pending_clip = FillRule::NonZero;
      break;
    case Op::WStar:
      ctx.pending_clip = FillRule::EvenOdd;
      break;
    case Op::Tc:
      s.char_spacing = d.f32(0);
      break;
    case Op::Tw:
      s.word_spacing = d.f32(0);
      break;
    case Op::Tz:
      s.horizontal_scaling = d.f32(0);
      break;
    case Op::TL:
      s.leading = d.f32(0);
      break;
    case Op::Tr:
      s.render_mode = gstate_render_mode_from_pdf(d.integer(0));
      break;
    case Op::Ts:
      s.rise = d.f32(0);
      break;
    case Op::BT:
      s.text_matrix = Affine{};
      s.text_line_matrix = Affine{};
      break;
    case Op::Td:
      translate_front(s.text_line_matrix, d.num(0), d.num(1));
      s.text_matrix = s.text_line_matrix;
      break;
    case Op::TD:
      s.leading = static_cast<float>(-d.num(1));
      translate_front(s.text_line_matrix, d.num(0), d.num(1));
      s.text_matrix = s.text_line_matrix;
      break;
    case Op::Tm:
      s.text_matrix = s.text_line_matrix = content_matrix_of(d);
      break;
    case Op::TStar:
      content_next_line(s);
      break;
    default:
      return false;
  }
  return true;
}

std::optional<XObjectStream> content_find_xobject(const syntax::PdfResources* r,
                                                  std::string_view key,
                                                  const syntax::PdfXrefHandle& doc) {
  for (; r; r = r->parent.get()) {
    if (!r->xobject) continue;
    auto e = syntax::dict_get_or_ref<syntax::ReadStream>(*r->xobject, key);
    if (!e) continue;
    if (syntax::is_ref(*e)) {
      syntax::PdfObjRef ref = std::get<syntax::PdfObjRef>(*e);
      auto s = syntax::resolve_chain<syntax::ReadStream>(ref, syntax::pdf_parse_context_new(doc));
      if (!s) return std::nullopt;
      return XObjectStream{*s, ref};
    }
    return XObjectStream{std::get<syntax::PdfStream>(*e), std::nullopt};
  }
  return std::nullopt;
}

namespace {

// content_find_resource for a font name, remembering what each level's /Font dictionary gave
// for the name: a page switches fonts at every few words, and each lookup parsed the font's
// object anew. Only entries found are remembered (a later repair may find a missing one).
std::optional<syntax::DictRef> named_font_dict(FontCache& cache, const syntax::PdfResources* r,
                                               std::string_view name) {
  for (; r; r = r->parent.get()) {
    const syntax::DictRef& d = r->font;
    if (!d) continue;
    for (const FontCache::NamedFont& e : cache.named)
      if (e.fonts == d && e.name == name) return e.font;
    auto v = syntax::dict_get<syntax::ReadDict>(*d, name);
    if (!v) continue;
    if (cache.named.size() >= FontCache::kNamedFontsKept) cache.named.clear();
    cache.named.push_back(FontCache::NamedFont{d, std::string(name), *v});
    return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::shared_ptr<const PdfFont>> content_named_font(
    const InterpretContext& ctx, const syntax::PdfResources* resources, std::string_view name) {
  if (!ctx.cache.fonts || !ctx.settings) return std::nullopt;
  auto dict = named_font_dict(*ctx.cache.fonts, resources, name);
  if (!dict) return std::nullopt;
  auto f = font_load(*ctx.cache.fonts, ctx.settings->font_settings(), *dict);
  if (!f) return std::shared_ptr<const PdfFont>();
  return std::make_shared<const PdfFont>(std::move(f->font));
}

std::shared_ptr<const PdfFont> content_fallback_font(const InterpretContext& ctx) {
  if (!ctx.settings) return nullptr;
  FontCache* cache = ctx.cache.fonts.get();
  const void* resolver = ctx.settings->font_resolver.get();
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
