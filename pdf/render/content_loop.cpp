// The content operator loop: one content run applied to the interpreter context, with the
// renderer as its device. The page, tiling-cell and Type 3 builds share this code and differ in
// the steps they call (the loop kind and the fixed paint of the run).
#include <cmath>

#include "pdf/interpret/colour_convert.h"
#include "pdf/interpret/content_ops.h"
#include "pdf/interpret/context_form.h"
#include "pdf/interpret/device_space.h"
#include "pdf/interpret/pattern.h"
#include "pdf/interpret/xobject.h"
#include "pdf/render/decode.h"
#include "pdf/render/page_renderer.h"
#include "pdf/render/patterns.h"

namespace folaria::render {

namespace {

using syntax::DictRef;
using syntax::PdfObject;
using syntax::PdfResources;
using syntax::ResourcesRef;

bool below_one(float a) { return a < 1.0f; }

class Loop {
 public:
  Loop(const ResourcesRef& res, ip::InterpretContext& ctx, PageRenderer& r, LoopKind kind,
       const DrawPaint* fixed)
      : res_(res), ctx_(ctx), r_(r), kind_(kind), fixed_(fixed) {
    defaults_.cache = ctx.cache.color_spaces;
    defaults_.resources = res;
  }

  void run(syntax::ContentLexer& lexer) {
    const auto& stop = ctx_.settings ? ctx_.settings->stop_flag : nullptr;
    while (true) {
      DecodedOperation d = content_decode_operation(lexer);
      if (d.op == Op::End) return;
      if (stop && stop->load(std::memory_order_relaxed)) return;
      apply(d);
    }
  }

 private:
  ip::GraphicsState& st() { return ctx_.top(); }

  void path_end() {
    pdf_render_apply_pending_clip(ctx_, r_);
    ctx_.path.clear();
  }

  void fill(ip::FillRule rule) { pdf_fill_step(ctx_, r_, rule, nullptr, fixed_); }
  void stroke() { pdf_stroke_step(ctx_, r_, fixed_); }

  bool pair_needs_group() {
    const ip::GraphicsState& s = st();
    auto pat = [](const ip::ColorSpaceRef& c) {
      return c && c->kind() == ip::ColorSpaceKind::Pattern;
    };
    return below_one(s.paint.stroke_alpha) || below_one(s.paint.fill_alpha) || s.paint.soft_mask ||
           s.paint.blend_mode != 0 || pat(s.paint.stroke_space) || pat(s.paint.fill_space) ||
           s.paint.stroke_pattern || s.paint.fill_pattern;
  }

  void fill_and_stroke(ip::FillRule rule) {
    bool group = pair_needs_group() && ctx_.oc.visible();
    if (group && kind_ == LoopKind::Page && !r_.group_kind_stack.empty() &&
        r_.group_kind_stack.back())
      group = false;
    if (!group) {
      fill(rule);
      stroke();
      path_end();
      return;
    }
    auto mask = std::move(st().paint.soft_mask);
    st().paint.soft_mask.reset();
    uint8_t blend = st().paint.blend_mode;
    st().paint.blend_mode = 0;
    if (kind_ == LoopKind::Page) {
      r_.current_soft_mask.reset();
      r_.rc.clear_mask();
      pdf_render_push_group(r_, mask, blend, 1.0f);
      if (!r_.group_kind_stack.empty()) r_.group_kind_stack.back() = 1;
      r_.set_blend(rs::BlendMode{rs::Mix::Normal, rs::Compose::Copy});
      fill(rule);
      stroke();
      pdf_render_pop_group(r_);
    } else {
      if (kind_ == LoopKind::Type3) {
        r_.current_soft_mask.reset();
        r_.rc.clear_mask();
      }
      fill(rule);
      stroke();
    }
    st().paint.soft_mask = std::move(mask);
    st().paint.blend_mode = blend;
    if (kind_ != LoopKind::Tiling) apply_state_mask_and_blend(r_, st(), kind_ == LoopKind::Page);
    path_end();
  }

  void set_space(bool stroke_side, const syntax::PdfName& name) {
    ip::ColorSpaceRef cs;
    if (res_)
      cs = ip::color_space_resolve_cached(name, *res_, defaults_, ctx_.cache.color_spaces.get());
    else
      cs = ip::color_space_from_name(name);
    if (cs) {
      if (const auto* ix = cs->as<ip::IndexedSpace>()) {
        if (ix->lookup_missing) {
          cs.reset();
        } else if (ix->defective) {
          ip::color_fallback_flag_set(true);
        }
      }
    }
    if (!cs) {
      ip::color_fallback_flag_set(true);
      cs = ip::color_space_device_gray();
    }
    auto& p = st().paint;
    if (cs->kind() != ip::ColorSpaceKind::Pattern)
      (stroke_side ? p.stroke_pattern : p.fill_pattern).reset();
    (stroke_side ? p.stroke_components : p.fill_components) = ip::color_space_initial_color(*cs);
    (stroke_side ? p.stroke_space : p.fill_space) = std::move(cs);
  }

  void set_components(bool stroke_side, const DecodedOperation& d) {
    ip::Components c;
    for (double v : d.numbers) c.push_back(static_cast<float>(v));
    auto& p = st().paint;
    (stroke_side ? p.stroke_components : p.fill_components) = std::move(c);
    (stroke_side ? p.stroke_pattern : p.fill_pattern).reset();
    if (d.pattern_name && res_) {
      if (auto obj = syntax::resources_find_pattern(*res_, *d.pattern_name)) {
        if (auto pat = ip::pattern_from_object(*obj, ctx_, *res_, defaults_))
          (stroke_side ? p.stroke_pattern : p.fill_pattern) = std::move(*pat);
      }
    }
  }

  void set_device(bool stroke_side, ip::DeviceFamily fam, const DecodedOperation& d, size_t n) {
    auto& p = st().paint;
    (stroke_side ? p.stroke_space : p.fill_space) =
        ip::color_space_default_for_device(defaults_, fam);
    ip::Components c;
    for (size_t k = 0; k < n; k++) c.push_back(d.f32(k));
    (stroke_side ? p.stroke_components : p.fill_components) = std::move(c);
    (stroke_side ? p.stroke_pattern : p.fill_pattern).reset();
  }

  void set_font(const syntax::PdfName& name, float size) {
    auto font = ip::content_named_font(ctx_, res_.get(), name.text());
    st().font_size = size;
    st().font = font ? std::move(*font) : fallback_font();
  }

  std::shared_ptr<const ip::PdfFont> fallback_font() {
    auto font = ip::content_fallback_font(ctx_);
    if (font) r_.note_fallback_font(font);
    return font;
  }

  void show(syntax::ByteView text) { pdf_text_step(ctx_, r_, res_, text, kind_, fixed_); }

  void end_text() {
    ip::PathElements& clip = st().text_clip;
    bool drawing = false;
    for (const ip::PathEl& e : clip)
      if (e.verb == ip::PathVerb::LineTo || e.verb == ip::PathVerb::QuadTo ||
          e.verb == ip::PathVerb::CubicTo)
        drawing = true;
    if (drawing) {
      ip::PathElements dev = ip::path_transform(clip, st().ctm);
      st().text_clip.clear();
      pdf_render_push_clip_path(ctx_, dev, ip::FillRule::NonZero, r_);
    }
    st().text_clip.clear();
  }

  void do_xobject(const syntax::PdfName& name) {
    auto x = ip::content_find_xobject(res_.get(), name.text(), ctx_.document);
    if (!x || !x->stream.dict) return;
    auto rec = ip::xobject_from_stream(x->stream, ip::image_record_inputs(ctx_, &defaults_));
    if (!rec) return;
    if (auto* form = std::get_if<ip::FormXObject>(&*rec)) {
      ip::XObjectGuard guard(x->ref);
      if (!guard.entered()) return;
      pdf_render_draw_form(res_, *form, ctx_, r_, fixed_);
    } else if (auto* img = std::get_if<ip::ImageXObject>(&*rec)) {
      pdf_image_step(*img, ctx_, r_, kind_, fixed_);
    }
  }

  void inline_image(const syntax::PdfStream& s) {
    auto img = ip::xobject_inline_image(s, ip::image_record_inputs(ctx_, &defaults_), res_.get());
    if (img) pdf_image_step(*img, ctx_, r_, kind_, fixed_);
  }

  void shade(const syntax::PdfName& name) {
    if (!ctx_.oc.visible() || !res_) return;
    auto obj = syntax::resources_find_shading(*res_, name);
    if (!obj) return;
    auto pattern = shading_pattern_from_resources(*obj, ctx_, defaults_);
    if (!pattern) return;
    // The region is the clip bounds in user space: a singular CTM has none.
    const ip::Affine m = st().ctm;
    double det = m.a * m.d - m.b * m.c;
    if (!(det != 0) || !std::isfinite(det)) {
      r_.count(&RenderCounters::draws_skipped);
      return;
    }
    ip::interp_save_state(ctx_);
    ip::interp_push_transform(ctx_);
    st().paint.fill_pattern = std::move(*pattern);
    st().paint.fill_space = ip::color_space_pattern_default();
    if (kind_ == LoopKind::Page)
      apply_state_mask_and_blend(r_, st(), true);
    else if (kind_ == LoopKind::Type3)
      apply_state_mask_and_blend(r_, st(), false);
    ip::Rect b = ctx_.clip_bounds.empty() ? ip::Rect{0, 0, 1, 1} : ctx_.clip_bounds.back();
    rs::Path region;
    region.rect(b.x0, b.y0, b.x1, b.y1);
    region = path_transformed(region, to_raster(m).inverse());
    pdf_fill_step(ctx_, r_, ip::FillRule::NonZero, &region, nullptr);
    if (!ctx_.root_transforms.empty()) ctx_.root_transforms.pop_back();
    pdf_restore_step(ctx_, r_);
  }

  void apply(const DecodedOperation& d) {
    if (ip::content_apply_shared(d, ctx_, res_.get())) return;
    ip::GraphicsState& s = st();
    switch (d.op) {
      case Op::Q:
        ip::interp_restore_operator(ctx_, r_);
        break;
      case Op::S:
        stroke();
        path_end();
        break;
      case Op::s:
        ip::content_close_subpath(ctx_);
        stroke();
        path_end();
        break;
      case Op::f:
      case Op::F:
        fill(ip::FillRule::NonZero);
        path_end();
        break;
      case Op::fStar:
        fill(ip::FillRule::EvenOdd);
        path_end();
        break;
      case Op::B:
        fill_and_stroke(ip::FillRule::NonZero);
        break;
      case Op::BStar:
        fill_and_stroke(ip::FillRule::EvenOdd);
        break;
      case Op::b:
        ip::content_close_subpath(ctx_);
        fill_and_stroke(ip::FillRule::NonZero);
        break;
      case Op::bStar:
        ip::content_close_subpath(ctx_);
        fill_and_stroke(ip::FillRule::EvenOdd);
        break;
      case Op::n:
        path_end();
        break;
      case Op::CS:
        set_space(true, d.name(0));
        break;
      case Op::cs:
        set_space(false, d.name(0));
        break;
      case Op::SC:
        set_components(true, d);
        break;
      case Op::sc:
        set_components(false, d);
        break;
      case Op::SCN:
        set_components(true, d);
        break;
      case Op::scn:
        set_components(false, d);
        break;
      case Op::G:
        set_device(true, ip::DeviceFamily::Gray, d, 1);
        break;
      case Op::g:
        set_device(false, ip::DeviceFamily::Gray, d, 1);
        break;
      case Op::RG:
        set_device(true, ip::DeviceFamily::RGB, d, 3);
        break;
      case Op::rg:
        set_device(false, ip::DeviceFamily::RGB, d, 3);
        break;
      case Op::K:
        set_device(true, ip::DeviceFamily::CMYK, d, 4);
        break;
      case Op::k:
        set_device(false, ip::DeviceFamily::CMYK, d, 4);
        break;
      case Op::sh:
        shade(d.name(0));
        break;
      case Op::Do:
        do_xobject(d.name(0));
        break;
      case Op::BI:
        inline_image(d.stream(0));
        break;
      case Op::Tf:
        set_font(d.name(0), d.f32(1));
        break;
      case Op::ET:
        end_text();
        break;
      case Op::Tj:
        if (!s.font) s.font = fallback_font();
        show(d.str(0).view());
        break;
      case Op::Quote:
        ip::content_next_line(st());
        show(d.str(0).view());
        break;
      case Op::DoubleQuote:
        s.word_spacing = d.f32(0);
        s.char_spacing = d.f32(1);
        ip::content_next_line(st());
        show(d.str(2).view());
        break;
      case Op::TJ: {
        if (!s.font) s.font = fallback_font();
        syntax::PdfArrayIter it(d.array(0));
        while (auto o = it.next_object()) {
          if (o->index() == syntax::kString) {
            show(std::get<syntax::PdfString>(*o).view());
          } else if (o->index() == syntax::kNumber) {
            float n = static_cast<float>(std::get<syntax::PdfNumber>(*o).as_f64());
            ip::content_tj_adjust(st(), n);
          }
        }
        break;
      }
      case Op::BMC:
        ip::oc_begin_marked_content_plain(ctx_.oc);
        break;
      case Op::BDC:
        ip::oc_begin_marked_content(ctx_.oc, res_.get(), *d.args[1]);
        break;
      case Op::EMC:
        ip::oc_end_marked_content(ctx_.oc);
        break;
      default:
        break;
    }
  }

  const ResourcesRef& res_;
  ip::InterpretContext& ctx_;
  PageRenderer& r_;
  LoopKind kind_;
  const DrawPaint* fixed_;
  ip::DefaultColorSpaces defaults_;
};

}  // namespace

void pdf_content_loop(syntax::ContentLexer& lexer, const ResourcesRef& resources,
                      ip::InterpretContext& ctx, PageRenderer& r, LoopKind kind,
                      const DrawPaint* fixed) {
  if (ctx.states.empty()) return;
  Loop loop(resources, ctx, r, kind, fixed);
  loop.run(lexer);
}

void report_run_flags(const ip::InterpretContext& ctx, PageRenderer& r) {
  if (ip::interp_thread_state().incomplete) r.warn(ctx, 2);
  if (ip::color_fallback_flag()) {
    ip::color_fallback_flag_set(false);
    r.warn(ctx, 3);
  }
}

void pdf_run_content(syntax::ByteView content, const ResourcesRef& resources,
                     ip::InterpretContext& ctx, PageRenderer& r, LoopKind kind,
                     const DrawPaint* fixed) {
  LoopKind saved = r.loop;
  r.loop = kind;
  ip::ContentRun run = ip::interp_run_begin(ctx);
  syntax::ContentLexer lexer(content, false, true);
  pdf_content_loop(lexer, resources, ctx, r, kind, fixed);
  ip::interp_run_end(ctx, run, r);
  r.loop = saved;
  report_run_flags(ctx, r);
}

}  // namespace folaria::render
