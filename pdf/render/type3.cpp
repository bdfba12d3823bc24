/*
 * Runs the content stream of one Type 3 glyph as a small drawing of its own. The glyph is looked
 * up by name, its matrix is composed and its bytes are charged to the page's content budget; then
 * a cleaned copy of the graphics state, layered resources and a new interpreter context are built.
 * The head of the procedure decides which of two content loops runs it. The early returns come
 * before the budget is taken or give back what was taken, and the end of the run returns the full
 * charge.
 */
#include "pdf/render/type3.h"

#include <cmath>

#include "pdf/syntax/filter.h"

namespace folaria::render {

namespace {

constexpr uint32_t kMaxType3Depth = 16;

std::optional<syntax::DictRef> resources_dict(const syntax::PdfDict& d) {
  return syntax::pdf_dict_get_dict(d, "Resources");
}

}  // namespace

void pdf_render_type3_glyph(PageRenderer& r, ip::InterpretContext& ctx, const ip::PdfFont& font,
                            uint32_t gid, uint32_t code, const rs::Affine& ctm,
                            const rs::Affine& glyph, const DrawPaint& fill,
                            const syntax::ResourcesRef& res) {
  (void)code;
  const ip::Type3Font* t3 = font.type3.get();
  if (!t3) return;
  // The depth goes into the new context, so each glyph shown inside another adds one. Depth 16
  // still draws and 17 is left out.
  const uint32_t depth = ctx.form_depth + 1;
  if (depth > kMaxType3Depth) {
    ip::interp_set_incomplete(*ctx.page,
                              "Type 3 glyphs nested more than 16 deep: the deeper ones were left "
                              "out");
    return;
  }
  if (depth >= 2 && !ip::interp_nested_content_begin(*ctx.page)) return;
  auto name = ip::glyph_simulator_cache_get(*t3, gid);
  if (!name) return;
  auto proc = t3->char_procs.find(*name);
  if (proc == t3->char_procs.end()) return;
  const auto& fm = t3->font_matrix;
  // Applied from right to left. With the common font matrix of 0.001 the scale by 1000 cancels it,
  // and T equals ctm * glyph.
  rs::Affine T = ctm * glyph * rs::Affine{fm[0], fm[1], fm[2], fm[3], fm[4], fm[5]} *
                 rs::Affine::scale(1000, 1000);
  if (!affine_finite(T)) {
    r.count(&RenderCounters::draws_skipped);
    return;
  }
  // The procedure (decoded once per font) is held against the page's content budget while it
  // runs.
  std::shared_ptr<const syntax::Bytes> procedure =
      ip::type3_glyph_procedure(*ctx.page, *t3, gid, ctx.cache.type3_procedure_bytes.get());
  if (!procedure) return;
  const syntax::Bytes& bytes = *procedure;
  // The budget may grant less than asked. A partial grant is returned at once, so a refused glyph
  // costs nothing.
  if (uint64_t taken = ip::content_budget_take(*ctx.page, bytes.size()); taken < bytes.size()) {
    ip::content_budget_give_back(*ctx.page, taken);
    ip::interp_set_incomplete(*ctx.page, ip::kContentBudgetSpent);
    return;
  }
  // Colours and line settings carry over from the caller, but text settings are reset, or text
  // shown inside the procedure would inherit the outer string's position, size and mode.
  ip::GraphicsState S = ip::gstate_clone(ctx.top());
  S.ctm = to_interp(T);
  S.font.reset();
  S.text_matrix = S.text_line_matrix = ip::Affine{};
  S.text_clip.clear();
  S.char_spacing = S.word_spacing = 0;
  S.horizontal_scaling = 100;
  S.leading = 0;
  S.font_size = 1.0f;
  S.rise = 0;
  S.render_mode = 0;
  const auto& bb = t3->font_bbox;
  // All four corners are mapped, because under rotation two opposite corners don't give the
  // extent. NaN coordinates are left out.
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (auto [x, y] : {std::pair{bb[0], bb[1]}, std::pair{bb[2], bb[1]}, std::pair{bb[0], bb[3]},
                      std::pair{bb[2], bb[3]}}) {
    rs::Vec2 p = T.apply({x, y});
    if (!std::isnan(p.x)) x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
    if (!std::isnan(p.y)) y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
  }
  ip::Rect bounds{x0, y0, x1, y1};
  // If an axis got no usable coordinate, its minimum is still above its maximum, and the whole
  // raster serves as bounds.
  if (!(x0 <= x1) || !(y0 <= y1))
    bounds = ip::Rect{0, 0, double(r.rc.width()), double(r.rc.height())};
  ip::InterpretContext gctx = ip::interp_context_build(
      *ctx.page, to_interp(T), bounds, ctx.cache, ctx.document, ctx.settings, std::move(S), depth);
  gctx.oc = ctx.oc;
  syntax::ResourcesRef base = res ? syntax::pdf_resources_clone(*res) : nullptr;
  syntax::ResourcesRef fres;
  syntax::PdfObjectContext owner = t3->font_dict ? t3->font_dict->ctx : syntax::PdfObjectContext();
  // Resources are layered: a clone of the caller's as base, then the font's, then the procedure's
  // own dictionary as a child.
  if (t3->font_dict) {
    if (auto d = resources_dict(*t3->font_dict)) fres = syntax::pdf_resources_new(*d, base, owner);
  }
  if (!fres) fres = syntax::pdf_resources_new(nullptr, base, owner);
  if (proc->second.dict)
    if (auto d = resources_dict(*proc->second.dict)) fres = syntax::pdf_resources_child(*d, fres);
  syntax::ByteView content(bytes);
  // A coloured procedure sets its own colours and runs like page content; the other kind is
  // painted with the caller's fill.
  if (ip::type3_procedure_head(content).coloured) {
    pdf_run_content_page_loop(content, fres, gctx, r);
  } else {
    DrawPaint paint = fill;
    pdf_run_content_type3_loop(content, fres, gctx, r, paint);
  }
  ip::content_budget_give_back(*ctx.page, bytes.size());
}

}  // namespace folaria::render
