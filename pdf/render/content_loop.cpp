// The content operator loop: one content run applied to the interpreter context, with the
// renderer as its device. The page, tiling-cell and Type 3 builds share this code and differ in
// the steps they call (the loop kind and the fixed paint of the run).
#include <cmath>

#include "pdf/interpret/colour_convert.h"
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

template <class R>
std::optional<typename R::T> find_in_resources(const PdfResources* r,
                                               syntax::DictRef PdfResources::*field,
                                               std::string_view key) {
  for (; r; r = r->parent.get()) {
    const DictRef& d = r->*field;
    if (!d) continue;
    if (auto v = syntax::dict_get<R>(*d, key)) return v;
  }
  return std::nullopt;
}

struct StreamWithRef {
  syntax::PdfStream stream;
  std::optional<syntax::PdfObjRef> ref;
};

std::optional<StreamWithRef> find_xobject(const PdfResources* r, std::string_view key,
                                          const syntax::PdfXrefHandle& doc) {
  for (; r; r = r->parent.get()) {
    if (!r->xobject) continue;
    auto e = syntax::dict_get_or_ref<syntax::ReadStream>(*r->xobject, key);
    if (!e) continue;
    if (syntax::is_ref(*e)) {
      syntax::PdfObjRef ref = std::get<syntax::PdfObjRef>(*e);
      auto s = syntax::resolve_chain<syntax::ReadStream>(ref, syntax::pdf_parse_context_new(doc));
      if (!s) return std::nullopt;
      return StreamWithRef{*s, ref};
    }
    return StreamWithRef{std::get<syntax::PdfStream>(*e), std::nullopt};
  }
  return std::nullopt;
}

bool below_one(float a) { return a < 1.0f; }

ip::Affine matrix_of(const DecodedOperation& d) {
  return ip::Affine{d.num(0), d.num(1), d.num(2), d.num(3), d.num(4), d.num(5)};
}

// Translates M by (tx, ty) in front.
void translate_front(ip::Affine& m, double tx, double ty) {
  m.e = tx * m.a + ty * m.c + m.e;
  m.f = tx * m.b + ty * m.d + m.f;
}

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

  void close_path() {
    if (ctx_.path.empty() || ctx_.path.back().verb == ip::PathVerb::Close) return;
    ctx_.path.push_back(ip::PathEl::close());
    ctx_.current_point = ctx_.subpath_start;
  }

  // Before a segment: false when the path is empty; a segment after a close starts a subpath.
  bool segment_start() {
    if (ctx_.path.empty()) return false;
    if (ctx_.path.back().verb == ip::PathVerb::Close) {
      ctx_.subpath_start = ctx_.current_point;
      ctx_.path.push_back(ip::PathEl::move_to(ctx_.current_point));
    }
    return true;
  }

  void fill(ip::FillRule rule) { pdf_fill_step(ctx_, r_, rule, nullptr, fixed_); }
  void stroke() { pdf_stroke_step(ctx_, r_, fixed_); }

  bool pair_needs_group() {
    const ip::GraphicsState& s = st();
    auto pat = [](const ip::ColorSpaceRef& c) {
      return c && c->kind() == ip::ColorSpaceKind::Pattern;
    };
    return below_one(s.paint.stroke_alpha) || below_one(s.paint.fill_alpha) ||
           s.paint.soft_mask || s.paint.blend_mode != 0 || pat(s.paint.stroke_space) ||
           pat(s.paint.fill_space) || s.paint.stroke_pattern || s.paint.fill_pattern;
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
    if (res_) cs = ip::color_space_resolve_cached(name, *res_, defaults_, ctx_.cache.color_spaces.get());
    else cs = ip::color_space_from_name(name);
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
    if (cs->kind() != ip::ColorSpaceKind::Pattern) (stroke_side ? p.stroke_pattern : p.fill_pattern).reset();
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
    (stroke_side ? p.stroke_space : p.fill_space) = ip::color_space_default_for_device(defaults_, fam);
    ip::Components c;
    for (size_t k = 0; k < n; k++) c.push_back(d.f32(k));
    (stroke_side ? p.stroke_components : p.fill_components) = std::move(c);
    (stroke_side ? p.stroke_pattern : p.fill_pattern).reset();
  }

  void set_font(const syntax::PdfName& name, float size) {
    std::shared_ptr<const ip::PdfFont> font;
    auto dict = find_in_resources<syntax::ReadDict>(res_.get(), &PdfResources::font, name.text());
    if (dict && ctx_.cache.fonts && ctx_.settings) {
      if (auto f = ip::font_load(*ctx_.cache.fonts, ctx_.settings->font_settings(), *dict))
        font = std::make_shared<const ip::PdfFont>(std::move(f->font));
    } else {
      font = fallback_font();
    }
    st().font_size = size;
    st().font = std::move(font);
  }

  std::shared_ptr<const ip::PdfFont> fallback_font() {
    if (!ctx_.settings) return nullptr;
    auto f = ip::font_standard_fallback(ctx_.settings->font_resolver);
    if (!f) return nullptr;
    auto font = std::make_shared<const ip::PdfFont>(std::move(f->font));
    r_.note_fallback_font(font);
    return font;
  }

  void show(syntax::ByteView text) { pdf_text_step(ctx_, r_, res_, text, kind_, fixed_); }

  void next_line() {
    ip::Affine& tlm = st().text_line_matrix;
    translate_front(tlm, 0, -double(st().leading));
    st().text_matrix = tlm;
  }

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
    auto x = find_xobject(res_.get(), name.text(), ctx_.document);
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
    if (kind_ == LoopKind::Page) apply_state_mask_and_blend(r_, st(), true);
    else if (kind_ == LoopKind::Type3) apply_state_mask_and_blend(r_, st(), false);
    ip::Rect b = ctx_.clip_bounds.empty() ? ip::Rect{0, 0, 1, 1} : ctx_.clip_bounds.back();
    rs::Path region;
    region.rect(b.x0, b.y0, b.x1, b.y1);
    region = path_transformed(region, to_raster(m).inverse());
    pdf_fill_step(ctx_, r_, ip::FillRule::NonZero, &region, nullptr);
    if (!ctx_.root_transforms.empty()) ctx_.root_transforms.pop_back();
    pdf_restore_step(ctx_, r_);
  }

  void apply(const DecodedOperation& d) {
    ip::GraphicsState& s = st();
    switch (d.op) {
      case Op::q: ip::interp_save_state(ctx_); break;
      case Op::Q: ip::interp_restore_operator(ctx_, r_); break;
      case Op::cm: ip::interp_concat_ctm(ctx_.states, matrix_of(d)); break;
      case Op::w: {
        float v = d.f32(0);
        s.paint.line_width = std::isfinite(v) && v >= 0 ? v : 0;
        break;
      }
      case Op::J: {
        int64_t v = d.integer(0);
        s.paint.line_cap = v == 1 ? 2 : v == 2 ? 1 : 0;
        break;
      }
      case Op::j: {
        int64_t v = d.integer(0);
        s.paint.line_join = v == 1 ? 2 : v == 2 ? 0 : 1;
        break;
      }
      case Op::M: s.paint.miter_limit = d.f32(0); break;
      case Op::d: {
        s.paint.dash_phase = d.f32(1);
        s.paint.dash.clear();
        syntax::PdfArrayIter it(d.array(0));
        while (auto o = it.next_object()) {
          if (o->index() != syntax::kNumber) break;
          s.paint.dash.push_back(static_cast<float>(std::get<syntax::PdfNumber>(*o).as_f64()));
        }
        break;
      }
      case Op::gs: {
        if (auto dict = find_in_resources<syntax::ReadDict>(res_.get(), &PdfResources::ext_gstate,
                                                            d.name(0).text()))
          ip::interp_apply_ext_gstate(**dict, ctx_, *res_);
        break;
      }
      case Op::m: {
        ip::Vec2 p{d.num(0), d.num(1)};
        ctx_.current_point = ctx_.subpath_start = p;
        ctx_.path.push_back(ip::PathEl::move_to(p));
        break;
      }
      case Op::l:
        if (segment_start()) {
          ip::Vec2 p{d.num(0), d.num(1)};
          ctx_.path.push_back(ip::PathEl::line_to(p));
          ctx_.current_point = p;
        }
        break;
      case Op::c:
        if (segment_start()) {
          ip::Vec2 p{d.num(4), d.num(5)};
          ctx_.path.push_back(ip::PathEl::cubic_to({d.num(0), d.num(1)}, {d.num(2), d.num(3)}, p));
          ctx_.current_point = p;
        }
        break;
      case Op::v:
        if (segment_start()) {
          ip::Vec2 p{d.num(2), d.num(3)};
          ctx_.path.push_back(ip::PathEl::cubic_to(ctx_.current_point, {d.num(0), d.num(1)}, p));
          ctx_.current_point = p;
        }
        break;
      case Op::y:
        if (segment_start()) {
          ip::Vec2 p{d.num(2), d.num(3)};
          ctx_.path.push_back(ip::PathEl::cubic_to({d.num(0), d.num(1)}, p, p));
          ctx_.current_point = p;
        }
        break;
      case Op::h: close_path(); break;
      case Op::re: {
        double x = d.num(0), y = d.num(1), w = d.num(2), h = d.num(3);
        ctx_.path.push_back(ip::PathEl::move_to({x, y}));
        ctx_.path.push_back(ip::PathEl::line_to({x + w, y}));
        ctx_.path.push_back(ip::PathEl::line_to({x + w, y + h}));
        ctx_.path.push_back(ip::PathEl::line_to({x, y + h}));
        ctx_.path.push_back(ip::PathEl::close());
        ctx_.subpath_start = ctx_.current_point = ip::Vec2{x, y};
        break;
      }
      case Op::S:
        stroke();
        path_end();
        break;
      case Op::s:
        close_path();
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
      case Op::B: fill_and_stroke(ip::FillRule::NonZero); break;
      case Op::BStar: fill_and_stroke(ip::FillRule::EvenOdd); break;
      case Op::b:
        close_path();
        fill_and_stroke(ip::FillRule::NonZero);
        break;
      case Op::bStar:
        close_path();
        fill_and_stroke(ip::FillRule::EvenOdd);
        break;
      case Op::n: path_end(); break;
      case Op::W: ctx_.pending_clip = ip::FillRule::NonZero; break;
      case Op::WStar: ctx_.pending_clip = ip::FillRule::EvenOdd; break;
      case Op::CS: set_space(true, d.name(0)); break;
      case Op::cs: set_space(false, d.name(0)); break;
      case Op::SC: set_components(true, d); break;
      case Op::sc: set_components(false, d); break;
      case Op::SCN: set_components(true, d); break;
      case Op::scn: set_components(false, d); break;
      case Op::G: set_device(true, ip::DeviceFamily::Gray, d, 1); break;
      case Op::g: set_device(false, ip::DeviceFamily::Gray, d, 1); break;
      case Op::RG: set_device(true, ip::DeviceFamily::RGB, d, 3); break;
      case Op::rg: set_device(false, ip::DeviceFamily::RGB, d, 3); break;
      case Op::K: set_device(true, ip::DeviceFamily::CMYK, d, 4); break;
      case Op::k: set_device(false, ip::DeviceFamily::CMYK, d, 4); break;
      case Op::sh: shade(d.name(0)); break;
      case Op::Do: do_xobject(d.name(0)); break;
      case Op::BI: inline_image(d.stream(0)); break;
      case Op::Tc: s.char_spacing = d.f32(0); break;
      case Op::Tw: s.word_spacing = d.f32(0); break;
      case Op::Tz: s.horizontal_scaling = d.f32(0); break;
      case Op::TL: s.leading = d.f32(0); break;
      case Op::Tf: set_font(d.name(0), d.f32(1)); break;
      case Op::Tr: {
        int64_t v = d.integer(0);
        s.render_mode = v >= 0 && v <= 7 ? uint8_t(v) : 0;
        break;
      }
      case Op::Ts: s.rise = d.f32(0); break;
      case Op::BT:
        s.text_matrix = ip::Affine{};
        s.text_line_matrix = ip::Affine{};
        break;
      case Op::ET: end_text(); break;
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
        s.text_matrix = s.text_line_matrix = matrix_of(d);
        break;
      case Op::TStar: next_line(); break;
      case Op::Tj:
        if (!s.font) s.font = fallback_font();
        show(d.str(0).view());
        break;
      case Op::Quote:
        next_line();
        show(d.str(0).view());
        break;
      case Op::DoubleQuote:
        s.word_spacing = d.f32(0);
        s.char_spacing = d.f32(1);
        next_line();
        show(d.str(2).view());
        break;
      case Op::TJ: {
        if (!s.font) s.font = fallback_font();
        syntax::PdfArrayIter it(d.array(0));
        while (auto o = it.next_object()) {
          if (o->index() == syntax::kString) {
            show(std::get<syntax::PdfString>(*o).view());
          } else if (o->index() == syntax::kNumber) {
            ip::GraphicsState& t = st();
            float n = static_cast<float>(std::get<syntax::PdfNumber>(*o).as_f64());
            bool vertical = t.font && t.font->kind == ip::FontKind::Type0 && t.font->type0 &&
                            !t.font->type0->horizontal;
            if (vertical) {
              translate_front(t.text_matrix, 0, double(n / -1000.0f * t.font_size));
            } else {
              translate_front(t.text_matrix,
                              double(n / -1000.0f * t.font_size * (t.horizontal_scaling / 100.0f)),
                              0);
            }
          }
        }
        break;
      }
      case Op::BMC: ip::oc_begin_marked_content_plain(ctx_.oc); break;
      case Op::BDC: ip::oc_begin_marked_content(ctx_.oc, res_.get(), *d.args[1]); break;
      case Op::EMC: ip::oc_end_marked_content(ctx_.oc); break;
      default: break;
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
