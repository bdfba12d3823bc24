// The operator loop's contract, held by a device that records each call it receives with the
// state that matters at that moment: a content stream in, one line per device call out.
#include "pdf/interpret/content_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "pdf/interpret/context_form.h"
#include "pdf/interpret/settings.h"
#include "pdf/syntax/document.h"
#include "testing/pdf/test_pdf_writer.h"

namespace folaria::interpret {
namespace {

using namespace syntax;

std::string num(double v) {
  if (v == 0) v = 0;  // no "-0"
  char b[32];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}

std::string nums(const auto& list) {
  std::string s;
  for (auto v : list) s += (s.empty() ? "" : " ") + num(v);
  return s;
}

std::string matrix(const Affine& m) { return nums(std::array{m.a, m.b, m.c, m.d, m.e, m.f}); }

std::string path_text(const PathElements& p) {
  std::string s;
  for (const PathEl& e : p) {
    if (!s.empty()) s += ' ';
    switch (e.verb) {
      case PathVerb::MoveTo:
        s += "M" + num(e.p[0].x) + "," + num(e.p[0].y);
        break;
      case PathVerb::LineTo:
        s += "L" + num(e.p[0].x) + "," + num(e.p[0].y);
        break;
      case PathVerb::QuadTo:
        s += "Q" + num(e.p[0].x) + "," + num(e.p[0].y) + "," + num(e.p[1].x) + "," + num(e.p[1].y);
        break;
      case PathVerb::CubicTo:
        s += "C" + num(e.p[0].x) + "," + num(e.p[0].y) + "," + num(e.p[1].x) + "," + num(e.p[1].y) +
             "," + num(e.p[2].x) + "," + num(e.p[2].y);
        break;
      case PathVerb::Close:
        s += "Z";
        break;
    }
  }
  return s;
}

std::string colour(const ColorSpaceRef& space, const Components& c,
                   const std::optional<PdfPattern>& pattern) {
  static const char* const kNames[] = {"cmyk",    "gray",   "rgb", "pattern",    "indexed", "icc",
                                       "calgray", "calrgb", "lab", "separation", "devicen"};
  std::string s = space ? kNames[size_t(space->kind())] : "none";
  s += "(" + nums(c) + ")";
  if (pattern) s += "+pat";
  return s;
}

std::string rule_text(FillRule r) { return r == FillRule::NonZero ? "nonzero" : "evenodd"; }

// Records every call of the loop. The state after each call is written only where it differs
// from a fresh page's, so a line shows what the content changed and nothing else.
class RecordingDevice {
 public:
  static constexpr bool kPaintState = true;
  // Small, so that a path of a dozen segments reaches the budget.
  static constexpr size_t kPathBudget = 12;

  std::vector<std::string> trace;
  // Set by the first show, as another thread would set it.
  std::shared_ptr<std::atomic<bool>> stop_on_show;
  // Whether path_over_budget makes room (spilling the path so far, as the renderer does) or
  // refuses the segment.
  bool make_room = false;

  ClipDevice& clips() { return clips_; }

  void fill(ContentScope& s, FillRule r) {
    record(s, "fill " + rule_text(r) + " " + device_path(s) + fill_state(s));
  }
  void stroke(ContentScope& s) { record(s, "stroke " + device_path(s) + stroke_state(s)); }
  void fill_stroke(ContentScope& s, FillRule r) {
    record(s,
           "fill_stroke " + rule_text(r) + " " + device_path(s) + fill_state(s) + stroke_state(s));
  }
  bool path_over_budget(ContentScope& s) {
    record(s, "path_over_budget held=" + std::to_string(s.ctx.path.size()) +
                  " spilled=" + std::to_string(s.ctx.path_spill.size()));
    if (make_room) interp_path_spill(s.ctx);
    return make_room;
  }
  void push_clip(ContentScope& s, const PathElements& device_path, FillRule r) {
    record(s, "push_clip " + rule_text(r) + " " + path_text(device_path));
    interp_push_clip(s.ctx, device_path, r, clips_);
  }
  void note_fallback_font(std::shared_ptr<const PdfFont> f) {
    trace.push_back(indent() + "note_fallback_font");
    font_names_[f.get()] = "fallback";
  }
  void font_set(ContentScope& s, const PdfName& name) {
    const GraphicsState& st = s.state();
    if (st.font && !font_names_.count(st.font.get())) font_names_[st.font.get()] = name.text();
    record(s, "font_set /" + std::string(name.text()) + " " + num(st.font_size));
  }
  // Stands in for the text-show step: a clipping render mode leaves a unit square at the text
  // origin (in user space) for ET to clip with.
  void show(ContentScope& s, ByteView string) {
    GraphicsState& st = s.state();
    record(s, "show (" + std::string(string.begin(), string.end()) + ")" + text_state(s));
    if (stop_on_show) stop_on_show->store(true);
    if (st.render_mode >= 4) {
      const Vec2 o = affine_apply(st.text_matrix, {0, 0});
      for (const PathEl& e : rect_to_path_elements(Rect{o.x, o.y, o.x + 1, o.y + 1}))
        st.text_clip.push_back(e);
    }
  }
  void shade(ContentScope& s, const PdfName& name) {
    record(s, "shade /" + std::string(name.text()) + fill_state(s));
  }
  // A form is run as the devices run one: nested, its calls indented below its own line.
  void xobject(ContentScope& s, XObjectStream& x) {
    const PdfDict& d = *x.stream.dict;
    const bool form = pdf_dict_name_is(d, "Subtype", "Form");
    record(s, std::string("xobject ") + (form ? "form" : "image") +
                  (x.ref ? " " + std::to_string(x.ref->num) : " direct"));
    if (!form) return;
    XObjectGuard guard(*s.ctx.page, x.ref);
    if (!guard.entered()) return;
    auto f = xobject_form_from_stream(*s.ctx.page, x.stream);
    if (!f) return;
    const ResourcesRef inner = f->resources && *f->resources
                                   ? pdf_resources_child(*f->resources, s.resources)
                                   : s.resources;
    ++depth_;
    content_run_nested(f->content, inner, s.ctx, *this);
    --depth_;
  }
  void inline_image(ContentScope& s, const PdfStream& image) {
    std::string size;
    if (image.dict)
      size = " " + std::to_string(pdf_dict_get_u32(*image.dict, "W").value_or(0)) + "x" +
             std::to_string(pdf_dict_get_u32(*image.dict, "H").value_or(0));
    record(s, "inline_image" + size + " " + std::to_string(image.data.size()) + " bytes");
  }
  void begin_marked(ContentScope& s, const PdfName& tag, const PdfObject* props) {
    static const char* const kKinds[] = {"null", "bool", "number", "string",
                                         "name", "dict", "array",  "stream"};
    record(s, "begin_marked /" + std::string(tag.text()) +
                  (props ? std::string(" ") + kKinds[props->index()] : ""));
  }
  void end_marked(ContentScope& s) { record(s, "end_marked"); }
  void run_flags(InterpretContext&) { trace.push_back(indent() + "run_flags"); }

 private:
  struct Clips : ClipDevice {
    RecordingDevice& dev;
    explicit Clips(RecordingDevice& d) : dev(d) {}
    void push_clip(const PathElements&, FillRule) override { ++dev.clip_depth_; }
    void pop_clip() override {
      --dev.clip_depth_;
      dev.trace.push_back(dev.indent() + "pop_clip");
    }
  };

  std::string indent() const { return std::string(size_t(depth_) * 2, ' '); }

  // The line with the state every call shares: transform, clip depth, visibility.
  void record(ContentScope& s, std::string line) {
    const GraphicsState& st = s.state();
    if (!(st.ctm == Affine{})) line += " ctm=[" + matrix(st.ctm) + "]";
    if (clip_depth_) line += " clips=" + std::to_string(clip_depth_);
    if (!s.ctx.oc.visible()) line += " hidden";
    trace.push_back(indent() + line);
  }

  // The whole path, its spilled part first, in device space.
  static std::string device_path(ContentScope& s) {
    PathElements whole;
    PathReader rd(s.ctx.path_spill, s.ctx.path);
    for (PathEl e; rd.next(e);) whole.push_back(e);
    std::string out = "[" + path_text(path_transform(whole, s.state().ctm)) + "]";
    if (!s.ctx.path_spill.empty()) out += " spilled=" + std::to_string(s.ctx.path_spill.size());
    return out;
  }

  static std::string fill_state(ContentScope& s) {
    const PaintState& p = s.state().paint;
    std::string out;
    if (p.fill_space && (p.fill_space->kind() != ColorSpaceKind::DeviceGray ||
                         !(p.fill_components.size() == 1 && p.fill_components[0] == 0)))
      out += " fill=" + colour(p.fill_space, p.fill_components, p.fill_pattern);
    if (p.fill_alpha != 1) out += " ca=" + num(p.fill_alpha);
    if (p.blend_mode) out += " blend=" + std::to_string(p.blend_mode);
    return out;
  }

  static std::string stroke_state(ContentScope& s) {
    const PaintState& p = s.state().paint;
    std::string out;
    if (p.stroke_space && (p.stroke_space->kind() != ColorSpaceKind::DeviceGray ||
                           !(p.stroke_components.size() == 1 && p.stroke_components[0] == 0)))
      out += " stroke=" + colour(p.stroke_space, p.stroke_components, p.stroke_pattern);
    if (p.stroke_alpha != 1) out += " CA=" + num(p.stroke_alpha);
    if (p.line_width != 1) out += " w=" + num(p.line_width);
    if (p.line_cap) out += " cap=" + std::to_string(p.line_cap);
    if (p.line_join != 1) out += " join=" + std::to_string(p.line_join);
    if (p.miter_limit != 10) out += " miter=" + num(p.miter_limit);
    if (!p.dash.empty() || p.dash_phase != 0)
      out += " dash=[" + nums(p.dash) + "] " + num(p.dash_phase);
    return out;
  }

  std::string text_state(ContentScope& s) const {
    const GraphicsState& st = s.state();
    auto f = st.font ? font_names_.find(st.font.get()) : font_names_.end();
    std::string out = " font=" + std::string(!st.font                 ? "none"
                                             : f != font_names_.end() ? f->second
                                                                      : "?");
    out += " size=" + num(st.font_size) + " tm=[" + matrix(st.text_matrix) + "]";
    if (!(st.text_line_matrix == st.text_matrix))
      out += " tlm=[" + matrix(st.text_line_matrix) + "]";
    if (st.char_spacing) out += " Tc=" + num(st.char_spacing);
    if (st.word_spacing) out += " Tw=" + num(st.word_spacing);
    if (st.horizontal_scaling != 100) out += " Tz=" + num(st.horizontal_scaling);
    if (st.leading) out += " TL=" + num(st.leading);
    if (st.render_mode) out += " Tr=" + std::to_string(st.render_mode);
    if (st.rise) out += " Ts=" + num(st.rise);
    return out + fill_state(s);
  }

  Clips clips_{*this};
  int clip_depth_ = 0;
  int depth_ = 0;
  std::map<const PdfFont*, std::string> font_names_;
};

// A page whose resources name a font, a form, an image, a shading, an ExtGState, a colour space
// and two optional-content groups (one hidden by the default configuration); the content is the
// page's one stream.
class LoopPage {
 public:
  explicit LoopPage(const std::string& content, const std::string& form = "0 0 1 1 re f") {
    syntax::testing::PdfWriter w;
    w.object(1,
             "<< /Type /Catalog /Pages 2 0 R"
             " /OCProperties << /OCGs [20 0 R 21 0 R] /D << /OFF [20 0 R] >> >> >>");
    w.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 200 200] >>");
    w.object(3,
             "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources"
             " << /Font << /F1 10 0 R >> /XObject << /Fm 11 0 R /Im 12 0 R >>"
             " /Shading << /Sh 13 0 R >> /ExtGState << /GS << /LW 7 /CA 0.5 /ca 0.25 >> >>"
             " /ColorSpace << /Cs1 [/CalRGB << /WhitePoint [0.9505 1 1.089] >>] >>"
             " /Properties << /Off 20 0 R /On 21 0 R >> >> >>");
    w.stream(4, "", content);
    w.object(10, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    w.stream(11, " /Type /XObject /Subtype /Form /BBox [0 0 10 10]", form);
    w.stream(12,
             " /Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray"
             " /BitsPerComponent 8",
             std::string("\xff", 1));
    w.object(13,
             "<< /ShadingType 2 /ColorSpace /DeviceGray /Coords [0 0 1 0]"
             " /Function << /FunctionType 2 /Domain [0 1] /N 1 >> >>");
    w.object(20, "<< /Type /OCG /Name (Off) >>");
    w.object(21, "<< /Type /OCG /Name (On) >>");
    w.xref_table(" /Root 1 0 R");
    bytes_ = w.bytes();
    auto r = open_document(FileBytes::from_vector(Bytes(bytes_.begin(), bytes_.end())), ByteView());
    if (r.doc) doc_ = std::move(*r.doc);
  }

  bool open() const { return doc_.pages.size() == 1; }

  // The page's content through the loop as a page run; the device's trace.
  std::vector<std::string> run(RecordingDevice& dev) const {
    const PdfPage& page = doc_.pages.at(0);
    auto settings = std::make_shared<InterpreterSettings>();
    settings->stop_flag = dev.stop_on_show;
    PageState page_state;
    InterpretContext ctx = interp_context_new(page_state, Affine{}, Rect{0, 0, 200, 200},
                                              interp_cache_new(), doc_.xref, std::move(settings));
    const ResourcesRef res =
        page.resources ? page.resources.ref() : pdf_resources_new(nullptr, nullptr, page.ctx());
    content_run_page(page, res, ctx, dev);
    return dev.trace;
  }

 private:
  std::string bytes_;
  PdfDocument doc_;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

struct Case {
  const char* what;
  std::string content;
  std::vector<std::string> trace;
  std::string form = "0 0 1 1 re f";
};

const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      // Path construction: every segment kind, in device space; v and y repeat their end points.
      {"m l c v y h and stroke",
       "1 0 0 1 10 20 cm 0 0 m 1 0 l 1 1 2 2 3 3 c 4 4 5 5 v 6 6 7 7 y h S",
       {"stroke [M10,20 L11,20 C11,21,12,22,13,23 C13,23,14,24,15,25 C16,26,17,27,17,27 Z]"
        " ctm=[1 0 0 1 10 20]"}},
      {"re is move, three lines and a close, whatever the signs",
       "10 10 -5 5 re f",
       {"fill nonzero [M10,10 L5,10 L5,15 L10,15 Z]"}},
      // Segments before any move-to are dropped; after a close, a line starts at the subpath
      // start; h twice adds one close.
      {"the segment rules",
       "5 5 l h 0 0 m 10 0 l h h 20 20 l S",
       {"stroke [M0,0 L10,0 Z M0,0 L20,20]"}},
      {"a rectangle's next line starts at its corner",
       "10 10 100 50 re 200 200 l S",
       {"stroke [M10,10 L110,10 L110,60 L10,60 Z M10,10 L200,200]"}},
      // Each painting operator reaches its own call with its rule; s, b and b* close first.
      {"the painting operators",
       "0 0 m 1 0 l S 0 0 m 1 0 l s 0 0 m 1 0 l f 0 0 m 1 0 l F 0 0 m 1 0 l f*"
       " 0 0 m 1 0 l B 0 0 m 1 0 l B* 0 0 m 1 0 l b 0 0 m 1 0 l b* 0 0 m 1 0 l n 0 0 m 1 0 l S",
       {"stroke [M0,0 L1,0]", "stroke [M0,0 L1,0 Z]", "fill nonzero [M0,0 L1,0]",
        "fill nonzero [M0,0 L1,0]", "fill evenodd [M0,0 L1,0]", "fill_stroke nonzero [M0,0 L1,0]",
        "fill_stroke evenodd [M0,0 L1,0]", "fill_stroke nonzero [M0,0 L1,0 Z]",
        "fill_stroke evenodd [M0,0 L1,0 Z]", "stroke [M0,0 L1,0]"}},
      // A pending clip is applied after the painting at the next path end, in device space, and
      // survives q and Q in between; Q pops it with the level it was pushed at.
      {"W and W* at the next path end",
       "q 2 0 0 2 0 0 cm 1 1 4 4 re W q Q f Q 0 0 m 1 1 l W* n 0 0 m 1 1 l S",
       {"fill nonzero [M2,2 L10,2 L10,10 L2,10 Z] ctm=[2 0 0 2 0 0]",
        "push_clip nonzero M2,2 L10,2 L10,10 L2,10 Z ctm=[2 0 0 2 0 0]", "pop_clip",
        "push_clip evenodd M0,0 L1,1", "stroke [M0,0 L1,1] clips=1", "pop_clip"}},
      // A clip without area is widened to a hairline, filled non-zero.
      {"a degenerate clip",
       "0 5 m 10 5 l W* n",
       {"push_clip nonzero M0,5 L10,5 L10,6 L0,6 Z", "pop_clip"}},
      {"W* with n clips even-odd; W then n with no path clips nothing",
       "0 0 m 10 0 l 10 10 l W* n W n 0 0 m 1 0 l S",
       {"push_clip evenodd M0,0 L10,0 L10,10", "stroke [M0,0 L1,0] clips=1", "pop_clip"}},
      // The graphics-state operators; ri and i change nothing the device sees.
      {"w J j M d ri i",
       "3 w 1 J 2 j 4 M [2 1] 0.5 d /Perceptual ri 50 i 0 0 m 1 0 l S",
       {"stroke [M0,0 L1,0] w=3 cap=2 join=0 miter=4 dash=[2 1] 0.5"}},
      {"out-of-range widths, caps and joins",
       "-2 w 3 J 7 j 0 0 m 1 0 l S",
       {"stroke [M0,0 L1,0] w=0"}},
      // Integer operands from reals: toward zero, then the out-of-range rule.
      {"Tr, J and j from reals",
       "BT 2.7 Tr (a) ' 9 Tr (b) ' ET 1.9 J 2.2 j 0 0 m 1 0 l S",
       {"show (a) font=none size=1 tm=[1 0 0 1 0 0] Tr=2",
        "show (b) font=none size=1 tm=[1 0 0 1 0 0]", "stroke [M0,0 L1,0] cap=2 join=0"}},
      {"gs and its ExtGState; a missing one changes nothing",
       "/GS gs /Missing gs 0 0 m 1 0 l B",
       {"fill_stroke nonzero [M0,0 L1,0] ca=0.25 CA=0.5 w=7"}},
      {"cm is multiplied in front of the CTM; q and Q save and restore the state",
       "2 0 0 2 0 0 cm q 1 0 0 1 5 0 cm 4 w 0 0 m 1 0 l S Q 0 0 m 1 0 l S",
       {"stroke [M10,0 L12,0] w=4 ctm=[2 0 0 2 10 0]", "stroke [M0,0 L2,0] ctm=[2 0 0 2 0 0]"}},
      // Colour: each side, each family, spaces from the resources and the fallback.
      {"G g RG rg K k",
       "0.5 G 0.25 g 0 0 m 1 0 l B 1 0 0 RG 0 1 0 rg 0 0 m 1 0 l B"
       " 0 0 0 1 K 1 0 0 0 k 0 0 m 1 0 l B",
       {"fill_stroke nonzero [M0,0 L1,0] fill=gray(0.25) stroke=gray(0.5)",
        "fill_stroke nonzero [M0,0 L1,0] fill=rgb(0 1 0) stroke=rgb(1 0 0)",
        "fill_stroke nonzero [M0,0 L1,0] fill=cmyk(1 0 0 0) stroke=cmyk(0 0 0 1)"}},
      {"CS cs SC sc SCN scn",
       "/Cs1 cs 0.1 0.2 0.3 sc /DeviceRGB CS 1 1 0 SC 0 0 m 1 0 l B"
       " /DeviceCMYK cs 0 0 0 0.5 scn /DeviceGray CS 0.75 SCN 0 0 m 1 0 l B",
       {"fill_stroke nonzero [M0,0 L1,0] fill=calrgb(0.1 0.2 0.3) stroke=rgb(1 1 0)",
        "fill_stroke nonzero [M0,0 L1,0] fill=cmyk(0 0 0 0.5) stroke=gray(0.75)"}},
      {"CS names the initial colour; a missing space falls back to gray",
       "1 0 0 rg /DeviceRGB CS /Nowhere cs 0 0 m 1 0 l B",
       {"fill_stroke nonzero [M0,0 L1,0] stroke=rgb(0 0 0)"}},
      {"scn with a missing pattern name: no pattern and no components",
       "/Pattern cs /P9 scn 0 0 m 1 0 l f",
       {"fill nonzero [M0,0 L1,0] fill=pattern()"}},
      // Text: state, objects, positioning; the font as installed by Tf and by the fallback.
      {"Tc Tw Tz TL Ts Tr and Tf",
       "BT 1 Tc 2 Tw 50 Tz 14 TL 3 Ts 2 Tr /F1 12 Tf (a) Tj ET",
       {"font_set /F1 12",
        "show (a) font=F1 size=12 tm=[1 0 0 1 0 0] Tc=1 Tw=2 Tz=50 TL=14 Tr=2 Ts=3"}},
      {"Td TD Tm T* and the quote operators",
       "BT /F1 10 Tf 5 6 Td (a) Tj 0 -14 TD (b) Tj 2 0 0 2 100 100 Tm (c) Tj T* (d) Tj"
       " (e) ' 4 3 (f) \" ET",
       {"font_set /F1 10", "show (a) font=F1 size=10 tm=[1 0 0 1 5 6]",
        "show (b) font=F1 size=10 tm=[1 0 0 1 5 -8] TL=14",
        "show (c) font=F1 size=10 tm=[2 0 0 2 100 100] TL=14",
        "show (d) font=F1 size=10 tm=[2 0 0 2 100 72] TL=14",
        "show (e) font=F1 size=10 tm=[2 0 0 2 100 44] TL=14",
        "show (f) font=F1 size=10 tm=[2 0 0 2 100 16] Tc=3 Tw=4 TL=14"}},
      {"TJ: strings shown, numbers move the text matrix only",
       "BT /F1 10 Tf 50 Tz [(a) 100 (b) /x (c)] TJ ET",
       {"font_set /F1 10", "show (a) font=F1 size=10 tm=[1 0 0 1 0 0] Tz=50",
        "show (b) font=F1 size=10 tm=[1 0 0 1 -0.5 0] tlm=[1 0 0 1 0 0] Tz=50",
        "show (c) font=F1 size=10 tm=[1 0 0 1 -0.5 0] tlm=[1 0 0 1 0 0] Tz=50"}},
      // Tj and TJ install the fallback when there is no font; ' as the first text does not.
      {"the fallback font",
       "BT (a) ' (b) Tj [(c)] TJ /Missing 9 Tf (d) Tj ET",
       {"show (a) font=none size=1 tm=[1 0 0 1 0 0]", "note_fallback_font",
        "show (b) font=fallback size=1 tm=[1 0 0 1 0 0]",
        "show (c) font=fallback size=1 tm=[1 0 0 1 0 0]", "note_fallback_font",
        "font_set /Missing 9", "show (d) font=fallback size=9 tm=[1 0 0 1 0 0]"}},
      // ET clips with what a clipping mode gathered, mapped by the CTM; BT resets the matrices.
      {"ET pushes the text clip; BT resets Tm",
       "2 0 0 2 0 0 cm BT /F1 1 Tf 7 Tr 3 4 Td (a) Tj ET BT (b) Tj ET 0 0 m 1 0 l S",
       {"font_set /F1 1 ctm=[2 0 0 2 0 0]",
        "show (a) font=F1 size=1 tm=[1 0 0 1 3 4] Tr=7 ctm=[2 0 0 2 0 0]",
        "push_clip nonzero M6,8 L8,8 L8,10 L6,10 Z ctm=[2 0 0 2 0 0]",
        "show (b) font=F1 size=1 tm=[1 0 0 1 0 0] Tr=7 ctm=[2 0 0 2 0 0] clips=1",
        "push_clip nonzero M0,0 L2,0 L2,2 L0,2 Z ctm=[2 0 0 2 0 0] clips=1",
        "stroke [M0,0 L2,0] ctm=[2 0 0 2 0 0] clips=2", "pop_clip", "pop_clip"}},
      // XObjects: an image reaches the device; a form's content runs nested, its Q cannot reach
      // the caller's state and its open q is closed with its clips.
      {"Do of an image, of a form, of a missing name",
       "3 w /Im Do /Fm Do /Nothing Do 0 0 m 1 0 l S",
       {"xobject image 12", "xobject form 11", "  stroke [M0,0 L1,0] w=3",
        "  push_clip nonzero M0,0 L5,0 L5,5 L0,5 Z", "  pop_clip", "  run_flags",
        "stroke [M0,0 L1,0] w=3"},
       "Q Q 0 0 m 1 0 l S q 0 0 5 5 re W n"},
      {"BI: the inline image",
       "BI /W 2 /H 1 /CS /G /BPC 8 ID \x01\x02 EI 0 0 m 1 0 l S",
       {"inline_image 2x1 2 bytes", "stroke [M0,0 L1,0]"}},
      {"sh", "1 0 0 1 3 3 cm /Sh sh", {"shade /Sh ctm=[1 0 0 1 3 3]"}},
      // Marked content: a hidden group reaches the device as hidden; sh is not called there.
      {"BDC with hidden optional content, BMC, EMC",
       "/OC /Off BDC 0 0 m 1 0 l f /Sh sh /Im Do /Span BMC EMC EMC /OC /On BDC 0 0 m 1 0 l f"
       " EMC /Tag BMC EMC EMC",
       {"begin_marked /OC name hidden", "fill nonzero [M0,0 L1,0] hidden",
        "xobject image 12 hidden", "begin_marked /Span hidden", "end_marked hidden", "end_marked",
        "begin_marked /OC name", "fill nonzero [M0,0 L1,0]", "end_marked", "begin_marked /Tag",
        "end_marked", "end_marked"}},
      {"BDC with an inline dictionary counts as no optional content",
       "/OC /Off BDC /Art << /OC << /Type /OCG >> >> BDC 0 0 m 1 0 l f EMC EMC",
       {"begin_marked /OC name hidden", "begin_marked /Art dict hidden",
        "fill nonzero [M0,0 L1,0] hidden", "end_marked hidden", "end_marked"}},
      // Operators without effect, and operands that do not fit: the operator is skipped.
      {"d0 d1 BX EX MP DP and unknown operators",
       "10 0 d0 10 0 0 0 5 5 d1 BX zork 1 2 3 frob EX /P MP /P <<>> DP 0 0 m 1 0 l S",
       {"stroke [M0,0 L1,0]"}},
      {"too few operands, wrong types",
       "5 m 0 0 m 3 l (x) w /N J 1 2 3 RG 1 l 2 2 l S",
       {"stroke [M0,0 L2,2] stroke=rgb(1 2 3)"}},
      // A Q at the page's bottom restores the state the page began with, and no further.
      {"unbalanced Q on the page", "1 0 0 1 5 5 cm Q Q Q 0 0 m 1 0 l S", {"stroke [M0,0 L1,0]"}},
      // The device is asked once per segment past its budget; a refused segment is dropped.
      {"the path budget, refused",
       "0 0 m 1 0 l 2 0 l 3 0 l 4 0 l 5 0 l 6 0 l 7 0 l 8 0 l 9 0 l 10 0 l 11 0 l 12 0 l"
       " 13 0 l h S",
       {"path_over_budget held=12 spilled=0", "path_over_budget held=12 spilled=0",
        "stroke [M0,0 L1,0 L2,0 L3,0 L4,0 L5,0 L6,0 L7,0 L8,0 L9,0 L10,0 L11,0 Z]"}},
  };
  return kCases;
}

TEST(ContentLoop, EachOperatorReachesItsDeviceCallWithItsState) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    LoopPage page(c.content, c.form);
    ASSERT_TRUE(page.open());
    RecordingDevice dev;
    EXPECT_EQ(joined(page.run(dev)), joined(c.trace)) << c.content;
  }
}

// A device that makes room by spilling keeps the segment that asked; the painting sees the whole
// path, a clip is cut from the whole path, and the path's end ends its spilled part too.
TEST(ContentLoop, PathBudgetSpilledReachesTheDeviceWhole) {
  std::string zigzag = "0 0 m";
  for (int x = 1; x <= 13; ++x) zigzag += " " + std::to_string(x) + (x % 2 ? " 1 l" : " 0 l");
  LoopPage page("2 0 0 1 0 0 cm " + zigzag + " h S " + zigzag + " h W n 0 0 m 1 0 l S");
  ASSERT_TRUE(page.open());
  RecordingDevice dev;
  dev.make_room = true;
  const std::string whole =
      "M0,0 L2,1 L4,0 L6,1 L8,0 L10,1 L12,0 L14,1 L16,0 L18,1 L20,0 L22,1 L24,0 L26,1 Z";
  const std::string ask = "path_over_budget held=12 spilled=0 ctm=[2 0 0 1 0 0]";
  EXPECT_EQ(joined(page.run(dev)),
            joined({ask, "stroke [" + whole + "] spilled=11 ctm=[2 0 0 1 0 0]", ask,
                    "push_clip nonzero " + whole + " ctm=[2 0 0 1 0 0]",
                    "stroke [M0,0 L2,0] ctm=[2 0 0 1 0 0] clips=1", "pop_clip"}));
}

// The stop flag ends the run before the next operator, inside a text object too; the page's
// open levels are still closed, so the clip pushed before it leaves the device.
TEST(ContentLoop, StopFlagEndsTheRunBeforeTheNextOperation) {
  LoopPage page("q 0 0 5 5 re W n BT /F1 1 Tf (a) Tj (b) Tj ET 0 0 m 1 0 l f Q");
  ASSERT_TRUE(page.open());
  RecordingDevice dev;
  dev.stop_on_show = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(joined(page.run(dev)),
            joined({"push_clip nonzero M0,0 L5,0 L5,5 L0,5 Z", "font_set /F1 1 clips=1",
                    "show (a) font=F1 size=1 tm=[1 0 0 1 0 0] clips=1", "pop_clip"}));
}

}  // namespace
}  // namespace folaria::interpret
