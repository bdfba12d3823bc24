#pragma once
// The content operator loop: one content run applied to the interpreter context, written once
// and built once per device. The loop keeps the graphics and text state, path construction,
// colour state, optional-content visibility, marked content, q/Q, clipping and the page's budgets;
// the device says what painting, text, images, shadings, forms and marked content mean to it.
//
// A device is a class with these members, bound at compile time (no table of functions):
// - static constexpr bool kPaintState: colour operators change the state (painting devices);
// - static constexpr size_t kPathBudget: path elements held before path_over_budget is asked;
// - ClipDevice& clips(): receives the clip pushes and pops of the restore step;
// - void fill(ContentScope&, FillRule), stroke(ContentScope&), fill_stroke(ContentScope&,
//   FillRule);
// - bool path_over_budget(ContentScope&): true when the segment is added (the device made room,
//   by dropping the path or packing it into the context's spill with interp_path_spill);
// - void push_clip(ContentScope&, const PathElements& device_path, FillRule);
// - void note_fallback_font(std::shared_ptr<const PdfFont>);
// - void show(ContentScope&, syntax::ByteView string);
// - void shade(ContentScope&, const syntax::PdfName&), for visible content only;
// - void xobject(ContentScope&, XObjectStream&), inline_image(ContentScope&,
//   const syntax::PdfStream&);
// - void begin_marked(ContentScope&, const syntax::PdfName& tag, const syntax::PdfObject* props),
//   end_marked(ContentScope&);
// - void run_flags(InterpretContext&): reports the page's flags after a nested run;
// and may have
// - void font_set(ContentScope&, const syntax::PdfName& name): after Tf set the state's font.
#include <cmath>
#include <memory>

#include "pdf/interpret/colour_space.h"
#include "pdf/interpret/content_ops.h"
#include "pdf/interpret/context.h"
#include "pdf/interpret/optional_content.h"
#include "pdf/interpret/path_helpers.h"
#include "pdf/syntax/page.h"

namespace folaria::interpret {

// What one run shares with its device: the run's resources, the context and the default colour
// spaces of the resources, looked up once per run.
struct ContentScope {
  ContentScope(const syntax::ResourcesRef& r, InterpretContext& c) : resources(r), ctx(c) {
    defaults.cache = c.cache.color_spaces;
    defaults.resources = r;
    defaults.page = c.page;
  }
  GraphicsState& state() { return ctx.top(); }
  const syntax::ResourcesRef& resources;
  InterpretContext& ctx;
  DefaultColorSpaces defaults;
  Op op = Op::End;  // the operation being applied
};

// A device that paints nothing, keeps no path and passes every operation by: a device that only
// lists something takes it as its base and defines the members it needs (the loop calls the
// derived class's, bound at compile time).
class ContentListingDevice {
 public:
  static constexpr bool kPaintState = false;
  static constexpr size_t kPathBudget = 4;  // paths do not matter to a listing: keep none

  ClipDevice& clips() { return clips_; }
  void fill(ContentScope&, FillRule) {}
  void stroke(ContentScope&) {}
  void fill_stroke(ContentScope&, FillRule) {}
  bool path_over_budget(ContentScope& s) {
    s.ctx.path.clear();
    return true;
  }
  void push_clip(ContentScope&, const PathElements&, FillRule) {}
  void note_fallback_font(std::shared_ptr<const PdfFont>) {}
  void show(ContentScope&, syntax::ByteView) {}
  void shade(ContentScope&, const syntax::PdfName&) {}
  void xobject(ContentScope&, XObjectStream&) {}
  void inline_image(ContentScope&, const syntax::PdfStream&) {}
  void begin_marked(ContentScope&, const syntax::PdfName&, const syntax::PdfObject*) {}
  void end_marked(ContentScope&) {}
  void run_flags(InterpretContext&) {}

 private:
  struct NoClips : ClipDevice {
    void push_clip(const PathElements&, FillRule) override {}
    void pop_clip() override {}
  } clips_;
};

// W or W* pending: after the painting the path (mapped by the CTM, a degenerate fill widened to
// a hairline) is intersected into the clip; the rule is reset in every case.
template <class Device>
void content_apply_pending_clip(InterpretContext& ctx, Device& dev, ContentScope& scope) {
  std::optional<FillRule> rule = ctx.pending_clip;
  ctx.pending_clip.reset();
  if (!rule || ctx.path.empty() || ctx.states.empty()) return;
  interp_path_unspill(ctx);
  const Affine& ctm = ctx.top().ctm;
  const Transform t{ctm.a, ctm.b, ctm.c, ctm.d, ctm.e, ctm.f};
  if (auto hair = path_widen_degenerate_fill(ctx.path, t)) {
    dev.push_clip(scope, *hair, FillRule::NonZero);
    return;
  }
  dev.push_clip(scope, path_transform(ctx.path, ctm), *rule);
}

template <class Device>
class ContentLoop {
 public:
  ContentLoop(const syntax::ResourcesRef& res, InterpretContext& ctx, Device& dev)
      : scope_(res, ctx), ctx_(ctx), dev_(dev) {}

  void run(syntax::ContentLexer& lexer) {
    const auto& stop = ctx_.settings ? ctx_.settings->stop_flag : nullptr;
    if (stop && stop->load(std::memory_order_relaxed)) return;
    while (true) {
      DecodedOperation d = content_decode_operation(lexer);
      if (d.op == Op::End) return;
      if (stop && stop->load(std::memory_order_relaxed)) return;
      scope_.op = d.op;
      apply(d);
    }
  }

 private:
  GraphicsState& st() { return ctx_.top(); }
  const syntax::PdfResources* res() const { return scope_.resources.get(); }

  void path_end() {
    content_apply_pending_clip(ctx_, dev_, scope_);
    interp_path_clear(ctx_);
  }

  // Whether a segment may be added; a path at the device's budget asks the device first.
  bool path_room() {
    if (ctx_.path.size() < Device::kPathBudget) return true;
    return dev_.path_over_budget(scope_);
  }

  std::shared_ptr<const PdfFont> fallback_font() {
    auto font = content_fallback_font(ctx_);
    if (font) dev_.note_fallback_font(font);
    return font;
  }

  void set_font(const syntax::PdfName& name, float size) {
    auto font = content_named_font(ctx_, res(), name.text());
    st().font_size = size;
    st().font = font ? std::move(*font) : fallback_font();
    if constexpr (requires(Device & dev) { dev.font_set(scope_, name); })
      dev_.font_set(scope_, name);
  }

  void end_text() {
    PathElements& clip = st().text_clip;
    bool drawing = false;
    for (const PathEl& e : clip)
      if (e.verb == PathVerb::LineTo || e.verb == PathVerb::QuadTo || e.verb == PathVerb::CubicTo)
        drawing = true;
    if (drawing) {
      // The outlines are gathered in user space; the CTM is applied once, here.
      PathElements device_path = path_transform(clip, st().ctm);
      st().text_clip.clear();
      dev_.push_clip(scope_, device_path, FillRule::NonZero);
    }
    st().text_clip.clear();
  }

  void show_array(const syntax::PdfArray& a) {
    syntax::PdfArrayIter it(a);
    while (auto o = it.next_object()) {
      if (o->index() == syntax::kString) {
        dev_.show(scope_, std::get<syntax::PdfString>(*o).view());
      } else if (o->index() == syntax::kNumber) {
        float n = static_cast<float>(std::get<syntax::PdfNumber>(*o).as_f64());
        content_tj_adjust(st(), n);
      }
    }
  }

  void begin_marked(const DecodedOperation& d, bool with_properties) {
    const syntax::PdfObject* props = with_properties ? d.args[1] : nullptr;
    if (!props) {
      oc_begin_marked_content_plain(ctx_.oc);
    } else if (props->index() == syntax::kStream) {
      // A stream operand counts by its dictionary.
      oc_begin_marked_content(ctx_.oc, res(),
                              syntax::PdfObject(std::get<syntax::PdfStream>(*props).dict));
    } else {
      oc_begin_marked_content(ctx_.oc, res(), *props);
    }
    dev_.begin_marked(scope_, d.name(0), props);
  }

  void apply(const DecodedOperation& d) {
    GraphicsState& s = st();
    switch (d.op) {
      // General graphics state.
      case Op::q:
        interp_save_state(ctx_);
        break;
      case Op::Q:
        if (ctx_.depth() > ctx_.restore_floor) interp_restore_state(ctx_, dev_.clips());
        break;
      case Op::cm:
        interp_concat_ctm(ctx_.states, content_matrix_of(d));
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
        content_set_dash(s, d);
        break;
      case Op::gs:
        content_apply_ext_gstate(ctx_, res(), d.name(0));
        break;
      // Path construction.
      case Op::m:
        if (path_room()) content_move_to(ctx_, Vec2{d.num(0), d.num(1)});
        break;
      case Op::l:
        if (path_room() && content_segment_start(ctx_))
          content_segment(ctx_, PathEl::line_to({d.num(0), d.num(1)}));
        break;
      case Op::c:
        if (path_room() && content_segment_start(ctx_))
          content_segment(ctx_, PathEl::cubic_to({d.num(0), d.num(1)}, {d.num(2), d.num(3)},
                                                 {d.num(4), d.num(5)}));
        break;
      case Op::v:
        if (path_room() && content_segment_start(ctx_))
          content_segment(ctx_, PathEl::cubic_to(ctx_.current_point, {d.num(0), d.num(1)},
                                                 {d.num(2), d.num(3)}));
        break;
      case Op::y:
        if (path_room() && content_segment_start(ctx_)) {
          const Vec2 p{d.num(2), d.num(3)};
          content_segment(ctx_, PathEl::cubic_to({d.num(0), d.num(1)}, p, p));
        }
        break;
      case Op::h:
        content_close_subpath(ctx_);
        break;
      case Op::re:
        if (path_room()) content_rectangle(ctx_, d.num(0), d.num(1), d.num(2), d.num(3));
        break;
      // Painting and clipping.
      case Op::W:
        ctx_.pending_clip = FillRule::NonZero;
        break;
      case Op::WStar:
        ctx_.pending_clip = FillRule::EvenOdd;
        break;
      case Op::s:
        content_close_subpath(ctx_);
        [[fallthrough]];
      case Op::S:
        dev_.stroke(scope_);
        path_end();
        break;
      case Op::f:
      case Op::F:
        dev_.fill(scope_, FillRule::NonZero);
        path_end();
        break;
      case Op::fStar:
        dev_.fill(scope_, FillRule::EvenOdd);
        path_end();
        break;
      case Op::b:
        content_close_subpath(ctx_);
        [[fallthrough]];
      case Op::B:
        dev_.fill_stroke(scope_, FillRule::NonZero);
        path_end();
        break;
      case Op::bStar:
        content_close_subpath(ctx_);
        [[fallthrough]];
      case Op::BStar:
        dev_.fill_stroke(scope_, FillRule::EvenOdd);
        path_end();
        break;
      case Op::n:
        path_end();
        break;
      // Colour: the state of painting devices only.
      case Op::CS:
      case Op::cs:
        if constexpr (Device::kPaintState)
          content_set_color_space(scope_.ctx, res(), scope_.defaults, d.op == Op::CS, d.name(0));
        break;
      case Op::SC:
      case Op::sc:
      case Op::SCN:
      case Op::scn:
        if constexpr (Device::kPaintState)
          content_set_components(scope_.ctx, res(), scope_.defaults,
                                 d.op == Op::SC || d.op == Op::SCN, d);
        break;
      case Op::G:
      case Op::g:
        if constexpr (Device::kPaintState)
          content_set_device_color(scope_.ctx, scope_.defaults, d.op == Op::G, DeviceFamily::Gray,
                                   d, 1);
        break;
      case Op::RG:
      case Op::rg:
        if constexpr (Device::kPaintState)
          content_set_device_color(scope_.ctx, scope_.defaults, d.op == Op::RG, DeviceFamily::RGB,
                                   d, 3);
        break;
      case Op::K:
      case Op::k:
        if constexpr (Device::kPaintState)
          content_set_device_color(scope_.ctx, scope_.defaults, d.op == Op::K, DeviceFamily::CMYK,
                                   d, 4);
        break;
      // Shadings, XObjects, inline images.
      case Op::sh:
        if (ctx_.oc.visible() && scope_.resources) dev_.shade(scope_, d.name(0));
        break;
      case Op::Do:
        if (auto x = content_find_xobject(res(), d.name(0).text(), ctx_.document);
            x && x->stream.dict)
          dev_.xobject(scope_, *x);
        break;
      case Op::BI:
        dev_.inline_image(scope_, d.stream(0));
        break;
      // Text state and positioning.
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
      case Op::Tf:
        set_font(d.name(0), d.f32(1));
        break;
      case Op::BT:
        s.text_matrix = Affine{};
        s.text_line_matrix = Affine{};
        break;
      case Op::ET:
        end_text();
        break;
      case Op::Td:
        content_text_move(s, d.num(0), d.num(1));
        break;
      case Op::TD:
        s.leading = static_cast<float>(-d.num(1));
        content_text_move(s, d.num(0), d.num(1));
        break;
      case Op::Tm:
        s.text_matrix = s.text_line_matrix = content_matrix_of(d);
        break;
      case Op::TStar:
        content_next_line(s);
        break;
      // Showing text.
      case Op::Tj:
        if (!s.font) s.font = fallback_font();
        dev_.show(scope_, d.str(0).view());
        break;
      case Op::Quote:
        content_next_line(s);
        dev_.show(scope_, d.str(0).view());
        break;
      case Op::DoubleQuote:
        s.word_spacing = d.f32(0);
        s.char_spacing = d.f32(1);
        content_next_line(s);
        dev_.show(scope_, d.str(2).view());
        break;
      case Op::TJ:
        if (!s.font) s.font = fallback_font();
        show_array(d.array(0));
        break;
      // Marked content.
      case Op::BMC:
        begin_marked(d, false);
        break;
      case Op::BDC:
        begin_marked(d, true);
        break;
      case Op::EMC:
        oc_end_marked_content(ctx_.oc);
        dev_.end_marked(scope_);
        break;
      default:
        break;  // BX, EX, ri, i, d0, d1, MP, DP and unrecognised operators
    }
  }

  ContentScope scope_;
  InterpretContext& ctx_;
  Device& dev_;
};

// The loop over one lexer; returns when the content ends or the stop flag is set.
template <class Device>
void content_loop(syntax::ContentLexer& lexer, const syntax::ResourcesRef& resources,
                  InterpretContext& ctx, Device& dev) {
  if (ctx.states.empty()) return;
  ContentLoop<Device> loop(resources, ctx, dev);
  loop.run(lexer);
}

// A whole content stream as one nested run: one q, the base depth set so that its Q cannot reach
// the caller's state, its unbalanced saves closed, then the page's flags reported.
template <class Device>
void content_run_nested(syntax::ByteView content, const syntax::ResourcesRef& resources,
                        InterpretContext& ctx, Device& dev) {
  ContentRun run = interp_run_begin(ctx);
  syntax::ContentLexer lexer(content, false, true);
  content_loop(lexer, resources, ctx, dev);
  interp_run_end(ctx, run, dev.clips());
  dev.run_flags(ctx);
}

// The page's content, read in pieces of at least 64 KiB: an operation cut by a piece's end is
// lexed again with the next piece. Open q levels are closed at the end. True when the content
// was cut (a read error, or an unparsed remainder past its limit).
template <class Device>
bool content_run_page(const syntax::PdfPage& page, const syntax::ResourcesRef& resources,
                      InterpretContext& ctx, Device& dev) {
  constexpr size_t kChunk = 65536;
  constexpr size_t kMaxRemainder = 0xFFFFFFF;
  syntax::PdfPageContent content = syntax::pdf_page_content_bytes(page);
  content_budget_take(*ctx.page, content.budget);
  const uint64_t base = ctx.depth();
  interp_save_state(ctx);
  syntax::Bytes buf;
  buf.reserve(kChunk);
  bool eos = false, first = true, truncated = false;
  const auto& stop = ctx.settings ? ctx.settings->stop_flag : nullptr;
  while (true) {
    bool needs_more = true;
    if (!first) {
      syntax::ContentLexer lexer(syntax::ByteView(buf), false, eos);
      content_loop(lexer, resources, ctx, dev);
      const size_t consumed = eos ? buf.size() : std::min(lexer.resume_position(), buf.size());
      needs_more = lexer.incomplete();
      buf.erase(buf.begin(), buf.begin() + ptrdiff_t(consumed));
    }
    first = false;
    if (eos || !needs_more) break;
    if (stop && stop->load(std::memory_order_relaxed)) break;
    if (buf.size() > kMaxRemainder) {
      interp_set_incomplete(*ctx.page,
                            "an operation of the page's content runs past 256 MiB: the rest of "
                            "the content was left out");
      truncated = true;
      break;
    }
    const size_t n = std::max(buf.size(), kChunk);
    if (syntax::stream_reader_read(content, buf, n) == 0) eos = true;
  }
  while (ctx.depth() > base) {
    const uint64_t before = ctx.depth();
    interp_restore_state(ctx, dev.clips());
    if (ctx.depth() == before) break;
  }
  return truncated || content.exhausted || content.cut;
}

}  // namespace folaria::interpret
