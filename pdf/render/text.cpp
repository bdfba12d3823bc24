// Text drawing: the codes of one shown string as glyph fills, strokes and clip outlines, and the
// advance of the text matrix.
#include <cmath>

#include "pdf/interpret/glyph_outline.h"
#include "pdf/render/devices.h"
#include "pdf/render/type3.h"

namespace folaria::render {

namespace {

// A path of moves and closes alone encloses nothing, so append_text_clip uses this test to leave
// such glyphs out of the clip.
bool has_drawing_segment(const rs::Path& p) {
  for (const rs::PathEl& e : p.els)
    if (e.verb == rs::PathVerb::LineTo || e.verb == rs::PathVerb::QuadTo ||
        e.verb == rs::PathVerb::CubicTo)
      return true;
  return false;
}

}  // namespace

// A glyph without an outline is stored as an empty path, so the next lookup is a hit instead of
// another build. Callers therefore test empty() as well as null.
GlyphOutlineCache::Outline glyph_outline_cache_get(PageRenderer& r, const ip::PdfFont& font,
                                                   uint32_t gid) {
  GlyphOutlineCache::Key key{gid, font.identity};
  if (r.glyphs)
    if (auto hit = r.glyphs->find(key)) return hit;
  auto o = font_glyph_outline(font, gid);
  auto shared = std::make_shared<const rs::Path>(o ? std::move(*o) : rs::Path{});
  r.count(&RenderCounters::glyph_outlines_built);
  if (r.glyphs) r.glyphs->insert(key, shared);
  return shared;
}

namespace {

// Glyphs of upright or quarter-turned text are placed on a grid: their baseline on a whole device
// pixel across the line and a quarter pixel along it. Stems and baselines then land the same way
// on every line and every repeat of a glyph, as other renderers draw body text, instead of
// smearing by the random fraction of each text position.
rs::Vec2 glyph_grid_offset(const rs::Affine& t) {
  // Both lambdas return the correction to add, not the rounded value: 10.3 gives round(41.2) / 4 =
  // 10.25, so the result is -0.05.
  auto quarter = [](double v) { return std::round(v * 4) / 4 - v; };
  auto whole = [](double v) { return std::round(v) - v; };
  // Upright text runs along x and quarter-turned text along y, so the quarter-pixel step changes
  // axis. Text at other angles or with a slant gets no shift.
  if (t.b == 0 && t.c == 0) return {quarter(t.e), whole(t.f)};
  if (t.a == 0 && t.d == 0) return {whole(t.e), quarter(t.f)};
  return {0, 0};
}

struct GlyphDraw {
  const ip::PdfFont& font;
  uint32_t gid;
  uint32_t code;
  rs::Affine G;
};

void glyph_fill(PageRenderer& r, ip::InterpretContext& ctx, const GlyphDraw& g,
                const DrawPaint& paint, const syntax::ResourcesRef& res) {
  const rs::Affine ctm = to_raster(ctx.top().ctm);
  if (g.font.kind == ip::FontKind::Type3) {
    // The old value is put back rather than cleared, because a glyph procedure can itself show
    // Type 3 text and the outer one is still running when the inner returns.
    uint8_t saved = r.in_type3;
    r.in_type3 = 1;
    pdf_render_type3_glyph(r, ctx, g.font, g.gid, g.code, ctm, g.G, paint, res);
    r.in_type3 = saved;
    return;
  }
  rs::Affine t = ctm * g.G;
  const rs::Vec2 snap = glyph_grid_offset(t);
  t.e += snap.x;
  t.f += snap.y;
  pdf_render_fill_glyph(r, g.font, g.gid, t, paint);
}

void glyph_stroke(PageRenderer& r, ip::InterpretContext& ctx, const GlyphDraw& g,
                  const DrawPaint& paint, const StrokeProps& sp) {
  if (g.font.kind == ip::FontKind::Type3) return;
  auto outline = glyph_outline_cache_get(r, g.font, g.gid);
  if (!outline || outline->empty()) return;
  // The outline is taken to user space only; the CTM goes to the stroker separately, since line
  // width and dashes are measured in user units.
  rs::Path user = path_transformed(*outline, g.G);
  // The same grid as the fill, so the outline of fill-and-stroke text sits on its fill.
  rs::Affine ctm = to_raster(ctx.top().ctm);
  const rs::Vec2 snap = glyph_grid_offset(ctm * g.G);
  ctm.e += snap.x;
  ctm.f += snap.y;
  pdf_render_stroke_path(r, user, ctm, paint, sp, true);
}

void glyph_fill_stroke(PageRenderer& r, ip::InterpretContext& ctx, const GlyphDraw& g,
                       const syntax::ResourcesRef& res) {
  DrawPaint fp = draw_paint_of(ctx, false);
  glyph_fill(r, ctx, g, fp, res);
  DrawPaint sp = draw_paint_of(ctx, true);
  glyph_stroke(r, ctx, g, sp, stroke_props_of(ctx.top()));
}

// Fill then stroke of one glyph, as the device paints a pair.
template <class Device>
void glyph_pair(Device& dev, ip::InterpretContext& ctx, const GlyphDraw& g,
                const syntax::ResourcesRef& res) {
  dev.paint_pair(ctx, [&] { glyph_fill_stroke(dev.renderer(), ctx, g, res); });
}

// Collects the glyph in user space, without the CTM, behind the outlines already in text_clip.
// Type 3 glyphs have no outline and add nothing.
void append_text_clip(ip::InterpretContext& ctx, const GlyphDraw& g) {
  auto o = font_glyph_outline(g.font, g.gid);
  if (!o || !has_drawing_segment(*o)) return;
  rs::Path user = path_transformed(*o, g.G);
  ip::PathElements& clip = ctx.top().text_clip;
  for (const rs::PathEl& e : user.els) {
    ip::PathEl pe;
    // The cast needs both PathVerb enums to number their verbs alike.
    pe.verb = static_cast<ip::PathVerb>(e.verb);
    for (int k = 0; k < 3; k++) pe.p[k] = ip::Vec2{e.p[k].x, e.p[k].y};
    clip.push_back(pe);
  }
}

}  // namespace

std::optional<rs::Path> font_glyph_outline(const ip::PdfFont& font, uint32_t gid) {
  if (font.kind == ip::FontKind::Type3) return std::nullopt;
  ip::PdfGlyph g;
  g.font = font;
  g.glyph_id = gid;
  ip::PathElements el = ip::font_glyph_outline(g);
  if (el.empty()) return std::nullopt;
  return to_raster(el);
}

template <class Device>
void pdf_text_step(ip::InterpretContext& ctx, Device& dev, const syntax::ResourcesRef& res,
                   syntax::ByteView text) {
  if (ctx.states.empty()) return;
  PageRenderer& r = dev.renderer();
  // Held for the whole string: GlyphDraw keeps a plain reference to the font, and a Type 3
  // procedure runs other content in between.
  std::shared_ptr<const ip::PdfFont> font = ctx.top().font;
  if (!font) return;
  bool draw = true;
  // With a fallback font, one byte of 0x80 or more stops the drawing of the whole string, but its
  // codes still advance the text position.
  if (r.is_fallback_font(font.get())) {
    for (uint8_t b : text)
      if (b >= 0x80) draw = false;
  }
  size_t p = 0;
  while (p < text.size()) {
    ip::FontCode fc = ip::font_next_code(*font, text, p);
    // A length of zero would leave p in place and loop forever, so it counts as one byte.
    if (fc.length == 0) fc.length = 1;
    ip::GraphicsState& s = ctx.top();
    if (draw && ctx.oc.visible()) {
      uint32_t gid = ip::font_outline_glyph_for_code(*font, fc.code, fc.length);
      auto [vx, vy] = ip::font_cid_vertical_origin(*font, fc.code, fc.length);
      auto g6 = ip::pdf_glyph_transform(s, vx, vy);
      GlyphDraw g{*font, gid, fc.code, rs::Affine{g6[0], g6[1], g6[2], g6[3], g6[4], g6[5]}};
      dev.take_state(s);
      uint8_t mode = s.render_mode;
      if (font->kind == ip::FontKind::Type3) {
        // Type 3 glyphs take the fill paint even in the stroke modes; modes 3 and 7 draw nothing.
        if (mode != 3 && mode != 7) glyph_fill(r, ctx, g, draw_paint_of(ctx, false), res);
      } else {
        // Modes 4 to 7 add to the clip, and the low two bits pick the painting. Mode 5 clips, then
        // 5 & 3 = 1 strokes; mode 7 clips, then falls to the default and paints nothing.
        if (mode >= 4) append_text_clip(ctx, g);
        switch (mode & 3) {
          case 0:
            if (mode != 7) glyph_fill(r, ctx, g, draw_paint_of(ctx, false), res);
            break;
          case 1:
            glyph_stroke(r, ctx, g, draw_paint_of(ctx, true), stroke_props_of(ctx.top()));
            break;
          case 2:
            glyph_pair(dev, ctx, g, res);
            break;
          default:
            break;
        }
      }
    }
    // Runs after the drawing, which needs the position before this code, and also for hidden
    // codes, so that later text keeps its place.
    ip::font_code_advance(*ctx.page, *font, ctx.top(), fc.code, fc.length);
    p += fc.length;
  }
}

// The template body is in a source file, so a further device type needs its own instantiation
// here.
template void pdf_text_step(ip::InterpretContext&, PageDevice&, const syntax::ResourcesRef&,
                            syntax::ByteView);
template void pdf_text_step(ip::InterpretContext&, TilingCellDevice&, const syntax::ResourcesRef&,
                            syntax::ByteView);
template void pdf_text_step(ip::InterpretContext&, Type3GlyphDevice&, const syntax::ResourcesRef&,
                            syntax::ByteView);

}  // namespace folaria::render
