// The text device's operator loop and device steps: glyphs become GlyphRuns in device space;
// marked content drives exclusion and replacement spans; clips are kept as boxes; paths, shadings
// and images only widen an open replacement span.
#include "pdf/text/device.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "pdf/base/encoding/utf8.h"
#include "pdf/cos/text.h"
#include "pdf/interpret/colour_convert.h"
#include "pdf/interpret/content_loop.h"
#include "pdf/interpret/device_space.h"
#include "pdf/interpret/ext_gstate.h"
#include "pdf/interpret/font.h"
#include "pdf/interpret/glyph.h"
#include "pdf/interpret/glyph_outline.h"
#include "pdf/interpret/glyph_tables.h"
#include "pdf/interpret/optional_content.h"
#include "pdf/interpret/path_helpers.h"
#include "pdf/interpret/shading.h"
#include "pdf/interpret/xobject.h"
#include "pdf/text/unicode.h"

namespace folaria::text {

// The text of a glyph as recorded (ligatures expanded) and its advance width in glyph units.
struct GlyphText {
  bool has_text = false;     // false: no source gives text
  bool all_control = false;  // every character a control character (or none at all)
  float advance = 0;         // the width the text position moves by
  double width = 0;          // the width of the glyph's box
  std::string text;
};

namespace {

using interpret::DecodedOperation;
using interpret::Op;
using syntax::PdfObject;
using syntax::PdfObjRef;
using syntax::PdfResources;
using syntax::ResourcesRef;

// Boxes start with minimum kInf and maximum -kInf, so the first number taken replaces both. A box
// that took none stays inverted, which later comparisons read as empty.
constexpr double kInf = std::numeric_limits<double>::infinity();

// std::fmin and std::fmax as the C library gives them (a NaN loses; between equal values, zeros
// of either sign included, the first wins), inline: the glyph step takes a dozen per glyph.
inline double min_of(double x, double y) {
  if (std::isnan(x)) return y;
  if (std::isnan(y)) return x;
  return y < x ? y : x;
}
inline double max_of(double x, double y) {
  if (std::isnan(x)) return y;
  if (std::isnan(y)) return x;
  return y > x ? y : x;
}
// Compared with form_depth before it is raised, so depths 0 to 49 are drawn and a form met at
// depth 50 is skipped. The messages in text_form_draw spell out this number and the next one, so
// they change together.
constexpr uint32_t kMaxFormNesting = 50;
constexpr uint32_t kMaxNestedForms = 50000;

// Larger minimum, smaller maximum; the clip's own value where a comparison meets NaN.
inline DeviceBox intersect_keep(const DeviceBox& b, const DeviceBox& clip) {
  // Each edge is settled on its own. If the clip's edge is NaN and b's is 5, the result is 5; if
  // b's is NaN the clip's stays. Boxes that do not meet give an inverted result, for example 700
  // to 612, and callers must test for that before using it.
  DeviceBox r = clip;
  if (b.x0 > clip.x0 || std::isnan(clip.x0))
    r.x0 = std::isnan(b.x0) ? clip.x0 : max_of(b.x0, clip.x0);
  if (b.y0 > clip.y0 || std::isnan(clip.y0))
    r.y0 = std::isnan(b.y0) ? clip.y0 : max_of(b.y0, clip.y0);
  if (b.x1 < clip.x1 || std::isnan(clip.x1))
    r.x1 = std::isnan(b.x1) ? clip.x1 : min_of(b.x1, clip.x1);
  if (b.y1 < clip.y1 || std::isnan(clip.y1))
    r.y1 = std::isnan(b.y1) ? clip.y1 : min_of(b.y1, clip.y1);
  return r;
}

// Maps the points by m and skips those that are not finite, so one bad point does not spoil the
// rest. When *any comes back false, the returned box is the inverted starting one and has no
// meaning as an area.
DeviceBox box_of_points(const ip::PathElements& p, const ip::Affine& m, bool* any) {
  DeviceBox b{kInf, kInf, -kInf, -kInf};
  *any = false;
  for (const ip::PathEl& e : p) {
    for (const ip::Vec2& q : ip::path_el_points(e)) {
      ip::Vec2 d = ip::affine_apply(m, q);
      if (!std::isfinite(d.x) || !std::isfinite(d.y)) continue;
      *any = true;
      b.x0 = min_of(b.x0, d.x);
      b.y0 = min_of(b.y0, d.y);
      b.x1 = max_of(b.x1, d.x);
      b.y1 = max_of(b.y1, d.y);
    }
  }
  return b;
}

// The optional itself is the open flag: a span whose replacement is the empty string is open too.
bool span_open(const TextDevice& d) { return d.replacement_text.has_value(); }

// The image of the x axis under m goes along as the direction, which counts if this turns out to
// be the first box of the span. Content in an excluded region is passed on as suppressed, so that
// the span learns of it without growing.
void span_add_path(TextDevice& dev, const ip::PathElements& path, const ip::Affine& m) {
  if (!span_open(dev) || path.empty()) return;
  bool any = false;
  DeviceBox b = box_of_points(path, m, &any);
  if (!any) return;
  text_span_add_box(dev, b, Vec2{m.a, m.b}, dev.excluded_region_open != 0);
}

// Quadrants 0 and 2 are +x and -x, 1 and 3 are +y and -y. A tie goes to the x axis: (1, 1) gives
// 0, (-1, -1) gives 2 and the zero vector gives 0.
uint64_t quadrant_of(double dx, double dy) {
  if (std::fabs(dx) >= std::fabs(dy)) return dx >= 0 ? 0 : 2;
  return dy > 0 ? 1 : 3;
}

// Tab and line breaks count as control characters too, and so do U+007F to U+009F.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Debug form of a text: between double quotes, with C-style escapes.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// Takes the shortest digits that read back as v from to_chars and lays them out again with a
// decimal point. 1234.5 arrives as 1.2345e+03, giving digits 12345 and exponent 3, so the point
// goes after four digits. 100 arrives as 1e+02 and is padded to 100.0, and 0.05 as 5e-02, which
// gets one zero after the point.
std::string number_debug_format(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci: [-]D[.DDD]e[+-]XX
  size_t epos = sci.find('e');
  int exp = std::atoi(sci.c_str() + epos + 1);
  std::string mant = sci.substr(0, epos);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  const double mag = std::fabs(v);
  std::string out;
  // Exponent form is kept for magnitudes from 1e16 up and below 1e-4, without a plus sign or
  // leading zeros: 1e+16 becomes 1e16. Zero has to be left out here, since it is below 1e-4 as
  // well.
  if (mag != 0 && (mag >= 1e16 || mag < 1e-4)) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(exp);
  } else if (v == 0) {
    out = "0.0";
  } else if (exp >= 0) {
    if (int(digits.size()) <= exp + 1) {
      out = digits + std::string(size_t(exp + 1 - int(digits.size())), '0') + ".0";
    } else {
      out = digits.substr(0, size_t(exp + 1)) + "." + digits.substr(size_t(exp + 1));
    }
  } else {
    out = "0." + std::string(size_t(-exp - 1), '0') + digits;
  }
  // The sign was stripped from the digits and returns here. signbit lets negative zero print as
  // -0.0.
  return (neg || std::signbit(v)) ? "-" + out : out;
}

std::mutex g_debug_mutex;
// 0 means off and 1 means on once the environment has been read. The mutex covers the first read
// and the atomic serves later calls without a lock.
std::atomic<int> g_debug_state{-1};  // -1 unread

// ---- the glyph step ----

enum class GlyphMode : uint8_t { Fill, Stroke, Clip, Invisible };

// Gathers what depends on font and code alone, so that GlyphTextCache can keep the result.
// Position, CTM and render mode must stay out of it, or a cached entry would be wrong for the next
// use of the same code.
GlyphText glyph_text_of(ip::PageState& page, const ip::PdfFont& font, uint32_t code,
                        uint8_t length) {
  GlyphText g;
  std::optional<std::u32string> uni = text_glyph_unicode(font, code, length);
  g.has_text = uni.has_value();
  if (uni) {
    // Starts true, so a mapping to an empty string counts as all control: outside a span
    // record_glyph then drops the glyph just as it drops a lone tab.
    g.all_control = true;
    for (char32_t c : *uni)
      if (!is_control(c)) g.all_control = false;
    g.text = text_expand_ligatures(*uni);
  }
  const bool type3 = font.kind == ip::FontKind::Type3;
  // The advance is kept as the font gives it, even zero or not finite. The substitutions below
  // change just the width of the recorded box, because a made-up advance would shift the text that
  // follows.
  g.advance = ip::font_code_width(page, font, code, length);
  double w = g.advance;
  if (type3) {
    // !(w > 0) is true for NaN as well as for zero and negative widths, which w <= 0 would not be.
    if (!(w > 0) || !std::isfinite(w) || code > 255) w = 600;
  } else if (!(w > 0) || !std::isfinite(w)) {
    // Without a usable width the box is at least 500 wide and grows to the outline if that is
    // wider: an outline of 720 gives 720, one of 300 leaves 500. An empty or unbounded outline
    // leaves 500.
    w = 500;
    ip::PdfGlyph pg;
    pg.font = font;
    pg.glyph_id = ip::font_outline_glyph_for_code(font, code, length);
    ip::PathElements el = ip::font_glyph_outline(pg);
    if (!el.empty()) {
      ip::Rect r = ip::path_bounding_box(el);
      if (std::isfinite(r.x1 - r.x0)) w = max_of(500, r.x1 - r.x0);
    }
  }
  g.width = w;
  return g;
}

}  // namespace

// One-byte codes of simple fonts, per font program: a page shows the same few hundred codes
// thousands of times, and their text and width depend on the font and the code alone.
struct GlyphTextCache {
  struct Font {
    const void* program = nullptr;
    std::shared_ptr<const void> keep;  // the program stays alive while its entries are kept
    std::array<std::optional<GlyphText>, 256> codes;
  };
  static constexpr size_t kFonts = 64;
  std::vector<std::unique_ptr<Font>> fonts;
  // The entry used last, tried before the search, since runs of glyphs tend to share a font. It
  // points into a heap object owned by the vector, so growth of the vector does not move it, but
  // clearing the vector would leave it dangling.
  Font* last = nullptr;

  static std::shared_ptr<const void> program_of(const ip::PdfFont& f) {
    switch (f.kind) {
      case ip::FontKind::Type1:
        return f.type1;
      case ip::FontKind::TrueType:
        return f.truetype;
      case ip::FontKind::Type3:
        return f.type3;
      case ip::FontKind::Type0:
        break;
    }
    return nullptr;
  }

  // The result refers either to a cache slot or to the caller's scratch. It holds until scratch
  // goes or a later call drops the fonts, so the caller must be done with it before asking for the
  // next glyph.
  const GlyphText& get(ip::PageState& page, const ip::PdfFont& font, uint32_t code, uint8_t length,
                       std::optional<GlyphText>& scratch) {
    const void* p = nullptr;
    // The length is part of the test because a two-byte code 0x0041 can mean something other than
    // the one-byte code 0x41 and must not share its slot. Type 0 fonts have no program here and
    // are worked out afresh on each call.
    if (code < 256 && length == 1) p = font_program(font);
    if (!p) return scratch.emplace(glyph_text_of(page, font, code, length));
    if (!last || last->program != p) {
      last = nullptr;
      for (auto& f : fonts)
        if (f->program == p) last = f.get();
      if (!last) {
        // A 65th font program empties the whole table instead of evicting one entry. last was set
        // to null above, so it does not point at a freed entry.
        if (fonts.size() >= kFonts) fonts.clear();
        fonts.push_back(std::make_unique<Font>());
        last = fonts.back().get();
        last->program = p;
        // Fonts are told apart by address. If the program were freed while its entry stayed, a new
        // font could be allocated at the same address and be given the old font's texts.
        last->keep = program_of(font);
      }
    }
    // An empty slot means not worked out yet. A glyph without text still fills its slot, with
    // has_text false, so the failed lookup is not repeated.
    std::optional<GlyphText>& e = last->codes[code];
    if (!e) e = glyph_text_of(page, font, code, length);
    return *e;
  }

  // The same choice as program_of but as a raw pointer, which spares a reference count change per
  // glyph. The two must agree for each kind, or an entry would keep the wrong object alive.
  static const void* font_program(const ip::PdfFont& f) {
    switch (f.kind) {
      case ip::FontKind::Type1:
        return f.type1.get();
      case ip::FontKind::TrueType:
        return f.truetype.get();
      case ip::FontKind::Type3:
        return f.type3.get();
      case ip::FontKind::Type0:
        break;
    }
    return nullptr;
  }
};

GlyphTextLoan::GlyphTextLoan(std::shared_ptr<ip::DocumentFontCache> store)
    : store_(std::move(store)) {
  if (store_) {
    // An idle table is taken out of the store under its lock, so two pages drawn at once cannot
    // get the same one, and GlyphTextCache needs no lock of its own. With no store, or none idle,
    // the loan starts a new table.
    std::lock_guard<std::mutex> l(store_->lock);
    if (!store_->idle_glyph_texts.empty()) {
      texts_ = std::static_pointer_cast<GlyphTextCache>(std::move(store_->idle_glyph_texts.back()));
      store_->idle_glyph_texts.pop_back();
    }
  }
  if (!texts_) texts_ = std::make_shared<GlyphTextCache>();
}

GlyphTextLoan::~GlyphTextLoan() {
  // Given back only when nothing else holds it: one page at a time uses a table.
  if (!store_ || !texts_ || texts_.use_count() != 1) return;
  std::lock_guard<std::mutex> l(store_->lock);
  // Once enough tables are idle, this one is not stored and is freed with the loan.
  if (store_->idle_glyph_texts.size() < ip::DocumentFontCache::kIdleGlyphTextsKept)
    store_->idle_glyph_texts.push_back(std::move(texts_));
}

namespace {

// Turns one glyph into a GlyphRun or drops it. The order of the tests matters: exclusion comes
// first so that an open span hears of it, then text, then geometry. G6 takes glyph units to user
// space and T takes user space to the device.
void record_glyph(TextDevice& dev, const ip::PdfFont& font, const GlyphText& gt,
                  const ip::Affine& T, const std::array<double, 6>& G6, GlyphMode mode) {
  const bool open = span_open(dev);
  // With figures excluded, invisible text is left out too. Render mode 7 arrives as Clip and is
  // not affected. The flag makes text_span_close give up the replacement, since part of what it
  // stands for was excluded.
  if (dev.excluded_region_open || (dev.exclude_figures && mode == GlyphMode::Invisible)) {
    if (open) dev.span_has_excluded_glyph = 1;
    return;
  }
  const bool type3 = font.kind == ip::FontKind::Type3;
  const ip::Affine G{G6[0], G6[1], G6[2], G6[3], G6[4], G6[5]};
  const ip::Affine M = ip::affine_then(G, T);
  // Inside a span a glyph without text is still wanted, because its box helps to place the
  // replacement text. Outside one it has nothing to contribute, and the same holds for control
  // characters below.
  if (!gt.has_text && !open) {
    if (text_debug_enabled()) {
      std::string line =
          std::string("NOUNICODE ") + (type3 ? "t3" : "ol") + " " + matrix_debug_format(M) + "\n";
      std::fputs(line.c_str(), stderr);
    }
    return;
  }
  if (!open && gt.all_control) return;
  if (text_debug_enabled()) {
    std::string line = std::string(type3 ? "t3" : "ol") + " " + debug_quoted(gt.text) +
                       " transform=" + matrix_debug_format(T) +
                       " glyph_transform=" + matrix_debug_format(G) + "\n";
    std::fputs(line.c_str(), stderr);
  }
  // Advance width in glyph units.
  const bool vertical = font.kind == ip::FontKind::Type0 && font.type0 && !font.type0->horizontal;
  const double w = gt.width;
  // The writing direction is the image of the glyph's x axis, or of its downward y axis in
  // vertical writing. With M.c 0 and M.d -12, vertical text gets (0, 12), which is quadrant 1.
  double Dx = M.a, Dy = M.b;
  if (vertical) {
    Dx = -M.c;
    Dy = -M.d;
  }
  std::array<ip::Vec2, 4> corners;
  if (!vertical) {
    // The em box reaches from -200 to 800 in thousandths. In both orders the side from corner 0 to
    // corner 1 runs along the writing direction, so users of the quad can read the direction from
    // it; the vertical order starts at the top left for that reason.
    corners = {ip::Vec2{0, -200}, ip::Vec2{w, -200}, ip::Vec2{w, 800}, ip::Vec2{0, 800}};
  } else {
    corners = {ip::Vec2{0, 800}, ip::Vec2{0, -200}, ip::Vec2{w, -200}, ip::Vec2{w, 800}};
  }
  DeviceBox b{kInf, kInf, -kInf, -kInf};
  Quad quad{};
  for (int k = 0; k < 4; k++) {
    ip::Vec2 p = ip::affine_apply(M, corners[size_t(k)]);
    quad[size_t(k)] = Vec2f{float(p.x), float(p.y)};
    // The box is never NaN (it starts infinite and takes only numbers), so plain comparisons are
    // min_of and max_of here.
    if (!std::isnan(p.x)) {
      b.x0 = p.x < b.x0 ? p.x : b.x0;
      b.x1 = p.x > b.x1 ? p.x : b.x1;
    }
    if (!std::isnan(p.y)) {
      b.y0 = p.y < b.y0 ? p.y : b.y0;
      b.y1 = p.y > b.y1 ? p.y : b.y1;
    }
  }
  // Filters: finite, at most 10,000 units a side, overlapping the page box with positive area.
  const bool finite =
      std::isfinite(b.x0) && std::isfinite(b.y0) && std::isfinite(b.x1) && std::isfinite(b.y1);
  const DeviceBox c = intersect_keep(b, dev.page_box);
  // Written as !(a < b) so that an edge that is NaN counts as outside, as does an overlap of zero
  // width or height.
  const bool outside = !(c.x0 < c.x1) || !(c.y0 < c.y1);
  if (!finite || b.x1 - b.x0 > 10000 || b.y1 - b.y0 > 10000 || outside) {
    // Just a glyph off the page is noted for the span. One dropped for being over 10,000 units
    // wide while still overlapping the page leaves no flag.
    if (open && outside) dev.span_has_outside_glyph = 1;
    return;
  }
  // hypot of an axis-aligned direction is the other component's magnitude, exactly.
  const double len = Dy == 0 ? std::fabs(Dx) : Dx == 0 ? std::fabs(Dy) : std::hypot(Dx, Dy);
  // Runs of an open span are held apart until text_span_close knows whether the replacement text
  // or their own text goes to dev.runs.
  GlyphRun& run = (open ? dev.replacement_runs : dev.runs).emplace_back();
  // A zero or infinite direction becomes (1, 0), so that readers can count on a unit vector.
  run.direction = (len > 0 && std::isfinite(len)) ? Vec2{Dx / len, Dy / len} : Vec2{1, 0};
  run.orientation = quadrant_of(Dx, Dy);
  run.text = gt.text;
  run.bbox = Box{float(b.x0), float(b.y0), float(b.x1), float(b.y1)};
  run.quad = quad;
  run.direction_f32 = Vec2f{float(run.direction.x), float(run.direction.y)};
}

// Adds the glyph's outline to the text clip of the current graphics state. The points are in user
// space: G6 is applied and the CTM is not. A glyph with an empty outline, such as a space, adds
// nothing.
void append_text_clip(ip::InterpretContext& ctx, const ip::PdfFont& font, uint32_t gid,
                      const std::array<double, 6>& G6) {
  if (font.kind == ip::FontKind::Type3) {
    // Type 3 glyphs have no outline of their own: their em box stands in.
    ip::PathElements box = ip::rect_to_path_elements(ip::Rect{0, -200, 1000, 800});
    ip::PathElements user =
        ip::path_transform(box, ip::Affine{G6[0], G6[1], G6[2], G6[3], G6[4], G6[5]});
    ctx.top().text_clip.insert(ctx.top().text_clip.end(), user.begin(), user.end());
    return;
  }
  ip::PdfGlyph g;
  g.font = font;
  g.glyph_id = gid;
  ip::PathElements el = ip::font_glyph_outline(g);
  if (el.empty()) return;
  ip::PathElements user =
      ip::path_transform(el, ip::Affine{G6[0], G6[1], G6[2], G6[3], G6[4], G6[5]});
  ctx.top().text_clip.insert(ctx.top().text_clip.end(), user.begin(), user.end());
}

// Whether a byte of the string is 0x80 or above, tested eight bytes at a time.
bool has_high_byte(syntax::ByteView t) {
  size_t i = 0;
  // memcpy reads the word without asking for alignment, and the mask tests the top bit of all
  // eight bytes, so byte order plays no part. A string of 11 bytes takes one word here and three
  // single bytes below.
  for (; i + 8 <= t.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, t.data() + i, 8);
    if (w & 0x8080808080808080ull) return true;
  }
  for (; i < t.size(); ++i)
    if (t[i] >= 0x80) return true;
  return false;
}

// Splits the string into codes, records the visible ones and moves the text position past all of
// them. Skipped glyphs must advance as well, or the text after them would be recorded in the wrong
// place.
void show_glyphs(ip::InterpretContext& ctx, TextDevice& dev, syntax::ByteView text,
                 bool substitute) {
  if (ctx.states.empty()) return;
  // A copy of the shared pointer, so the font outlives the loop whatever happens to the graphics
  // state.
  std::shared_ptr<const ip::PdfFont> font = ctx.top().font;
  if (!font) return;
  // Settled once for the whole string: with a substitute font, a single byte of 0x80 or above
  // keeps the entire string from being recorded, while its advances still count.
  const bool draw = !substitute || !has_high_byte(text);
  if (!dev.glyph_texts) dev.glyph_texts = std::make_shared<GlyphTextCache>();
  size_t p = 0;
  while (p < text.size()) {
    ip::FontCode fc = ip::font_next_code(*font, text, p);
    // A code of length zero would leave p where it is and the loop would not end.
    if (fc.length == 0) fc.length = 1;
    ip::GraphicsState& s = ctx.top();
    if (!draw || !ctx.oc.visible()) {
      ip::font_code_advance(*ctx.page, *font, s, fc.code, fc.length);
      p += fc.length;
      continue;
    }
    // Declared before gt and inside the loop, because gt may refer to it until the advance at the
    // end of this pass.
    std::optional<GlyphText> scratch;
    const GlyphText& gt = dev.glyph_texts->get(*ctx.page, *font, fc.code, fc.length, scratch);
    {
      // The glyph id only matters to the text clip of modes 4 to 7.
      auto gid = [&] { return ip::font_outline_glyph_for_code(*font, fc.code, fc.length); };
      auto [vx, vy] = ip::font_cid_vertical_origin(*font, fc.code, fc.length);
      const auto G6 = ip::pdf_glyph_transform(s, vx, vy);
      const ip::Affine T = s.ctm;
      const uint8_t mode = s.render_mode;
      const bool type3 = font->kind == ip::FontKind::Type3;
      if (mode == 7) {
        append_text_clip(ctx, *font, gid(), G6);
        record_glyph(dev, *font, gt, T, G6, GlyphMode::Clip);
      } else if (mode == 3) {
        record_glyph(dev, *font, gt, T, G6, GlyphMode::Invisible);
      } else if (type3) {
        // A Type 3 glyph is recorded once, as a fill, in modes 0 to 2 and 4 to 6, and adds nothing
        // to the text clip there. Mode 7 above is where its em box is added.
        record_glyph(dev, *font, gt, T, G6, GlyphMode::Fill);
      } else {
        if (mode >= 4) append_text_clip(ctx, *font, gid(), G6);
        // Modes 4, 5 and 6 paint like 0, 1 and 2 and clip besides, so the low two bits choose the
        // painting. Modes 3 and 7 were taken above, which leaves 2 and 6 for the default: two runs
        // with the same text and box, one for the fill and one for the stroke.
        switch (mode & 3) {
          case 0:
            record_glyph(dev, *font, gt, T, G6, GlyphMode::Fill);
            break;
          case 1:
            record_glyph(dev, *font, gt, T, G6, GlyphMode::Stroke);
            break;
          default:
            record_glyph(dev, *font, gt, T, G6, GlyphMode::Fill);
            record_glyph(dev, *font, gt, T, G6, GlyphMode::Stroke);
            break;
        }
      }
    }
    // Uses the font's own advance, not gt.width, which may have been substituted. Taking it from
    // the cached entry avoids looking the width up again.
    ip::font_code_advance_by(*font, ctx.top(), gt.advance, fc.code, fc.length);
    p += fc.length;
  }
}

// ---- references of marked content ----

const syntax::PdfObjectContext* owner_of(const syntax::PdfDict& d, const PdfResources* res) {
  // A reference can be resolved only through a document. A dictionary written inline in the
  // content may have none, and then the owner of the resources serves. The pointer is borrowed
  // from d or res and must not outlive them.
  if (d.ctx.doc()) return &d.ctx;
  return res ? &res->owner : nullptr;
}

std::optional<int32_t> mcid_of(const syntax::PdfDict& d, const PdfResources* res) {
  auto m = syntax::dict_get_or_ref<syntax::ReadI32>(d, "MCID");
  if (!m) return std::nullopt;
  // A direct number needs no owner. A reference without an owner gives no id, and the content is
  // then treated as having none.
  if (!syntax::is_ref(*m)) return std::get<1>(*m);
  const auto* owner = owner_of(d, res);
  if (!owner) return std::nullopt;
  return syntax::resolve_chain<syntax::ReadI32>(std::get<0>(*m), *owner);
}

std::optional<std::string> actual_text_of(const syntax::PdfDict& d, const PdfResources* res) {
  auto m = syntax::dict_get_or_ref<syntax::ReadString>(d, "ActualText");
  if (!m) return std::nullopt;
  std::optional<syntax::PdfString> s;
  if (!syntax::is_ref(*m)) {
    s = std::get<1>(*m);
  } else if (const auto* owner = owner_of(d, res)) {
    s = syntax::resolve_chain<syntax::ReadString>(std::get<0>(*m), *owner);
  }
  // No value here means that begin_marked opens no span and the glyphs keep their own text.
  if (!s) return std::nullopt;
  syntax::ByteView v = s->view();
  return cos::cos_text_string_to_utf8(
      std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
}

// The property dictionary of a BDC operand: inline, a stream's, or the innermost /Properties
// entry of a name.
syntax::DictRef properties_of(const PdfObject& o, const PdfResources* res) {
  if (o.index() == syntax::kDict) return std::get<syntax::DictRef>(o);
  if (o.index() == syntax::kStream) return std::get<syntax::PdfStream>(o).dict;
  // A name is looked up in /Properties; an unknown name, or an operand of another type, gives null
  // and so no replacement text.
  if (o.index() == syntax::kName && res && res->properties) {
    if (auto d = syntax::pdf_dict_get_dict(*res->properties, std::get<syntax::PdfName>(o).text()))
      return *d;
  }
  return nullptr;
}

// An image of w x h samples drawn under the CTM: only its box inside an open span counts.
void draw_image_box(ip::InterpretContext& ctx, TextDevice& dev, uint32_t w, uint32_t h) {
  // The size test also guards the divisions by W and H below.
  if (!ctx.oc.visible() || w == 0 || h == 0) return;
  ip::interp_save_state(ctx);
  ip::Affine& m = ctx.top().ctm;
  const double W = w, H = h;
  // Maps sample coordinates, with row 0 at the top, through the unit square and then the CTM. For
  // the CTM [200 0 0 100 50 60] and 400 x 200 samples it is [0.5 0 0 -0.5 50 160], so sample
  // corner (0, 0) lands on (50, 160) and (400, 200) on (250, 60).
  ip::Affine n{m.a / W, m.b / W, -m.c / H, -m.d / H, m.e + m.c, m.f + m.d};
  m = n;
  if (span_open(dev)) {
    DeviceBox b{kInf, kInf, -kInf, -kInf};
    // One corner that is not finite discards the whole box, unlike box_of_points, which goes on
    // with the points that are left.
    bool finite = true;
    for (ip::Vec2 p : {ip::Vec2{0, 0}, ip::Vec2{W, 0}, ip::Vec2{W, H}, ip::Vec2{0, H}}) {
      ip::Vec2 d = ip::affine_apply(n, p);
      if (!std::isfinite(d.x) || !std::isfinite(d.y)) finite = false;
      b.x0 = min_of(b.x0, d.x);
      b.y0 = min_of(b.y0, d.y);
      b.x1 = max_of(b.x1, d.x);
      b.y1 = max_of(b.y1, d.y);
    }
    // With figures excluded, an image counts as excluded content even outside a marked Figure, so
    // a span drawn by nothing but that image gives no text.
    if (finite)
      text_span_add_box(dev, b, Vec2{n.a, n.b},
                        dev.excluded_region_open != 0 || dev.exclude_figures);
  }
  text_restore_state(ctx, dev);
}

// The text device as the operator loop's device: glyphs are recorded, marked content drives
// exclusion and replacement spans, clips are kept as boxes; paths, shadings and images only widen
// an open span. Colour never changes what is extracted, so the loop keeps no colour state here.
class TextLoopDevice {
 public:
  static constexpr bool kPaintState = false;
  // Only a path's box ever counts here: a path this long is folded into its box as it grows.
  static constexpr size_t kPathBudget = size_t(1) << 16;

  // The device refers to dev and owns just the list of fallback fonts, which starts empty with
  // each content run. What has to last from one run to the next is kept in dev.
  explicit TextLoopDevice(TextDevice& dev) : dev_(dev), clips_(dev) {}

  ip::ClipDevice& clips() { return clips_; }

  // A null path means the context's current one. The fill rule is ignored, since it cannot change
  // the box.
  void fill(ip::ContentScope& s, ip::FillRule) { text_fill_path(s.ctx, dev_, nullptr); }

  void stroke(ip::ContentScope& sc) {
    ip::InterpretContext& ctx = sc.ctx;
    if (!ctx.oc.visible() || !span_open(dev_) || ctx.path.empty()) return;
    // The dashes' centre lines count, not the outline's width.
    const ip::PaintState& p = ctx.top().paint;
    const ip::LineCap cap = p.line_cap == 2   ? ip::LineCap::Round
                            : p.line_cap == 1 ? ip::LineCap::Square
                                              : ip::LineCap::Butt;
    span_add_path(
        dev_,
        ip::path_apply_dash(ctx.path, std::span<const float>(p.dash.data(), p.dash.size()),
                            p.dash_phase, cap, p.line_width),
        ctx.top().ctm);
  }

  void fill_stroke(ip::ContentScope& s, ip::FillRule rule) {
    fill(s, rule);
    stroke(s);
  }

  // Keeps the path's memory bounded: its four box corners replace it, and the box of anything
  // added later still covers the earlier points. The folding happens in user space, so under a
  // rotated CTM the device box may come out larger than the path's own.
  bool path_over_budget(ip::ContentScope& s) {
    ip::PathElements& path = s.ctx.path;
    const ip::Rect b = ip::path_bounding_box(path);
    path.clear();
    path.push_back(ip::PathEl::move_to({b.x0, b.y0}));
    path.push_back(ip::PathEl::line_to({b.x1, b.y0}));
    path.push_back(ip::PathEl::line_to({b.x1, b.y1}));
    path.push_back(ip::PathEl::line_to({b.x0, b.y1}));
    return true;
  }

  void push_clip(ip::ContentScope& s, const ip::PathElements& device_path, ip::FillRule rule) {
    ip::interp_push_clip(s.ctx, device_path, rule, clips_);
  }

  void note_fallback_font(std::shared_ptr<const ip::PdfFont> f) {
    // The fallback is one font for the cache: noted once, however often it stands in.
    if (!is_substitute(f.get())) substitute_fonts_.push_back(std::move(f));
  }

  void show(ip::ContentScope& s, syntax::ByteView text) {
    // top() needs a state on the stack, so this test comes before its first use.
    if (s.ctx.states.empty()) return;
    show_glyphs(s.ctx, dev_, text, is_substitute(s.ctx.top().font.get()));
  }

  // A shading paints the whole clip area, so the current clip bounds are what widens the span.
  // They are in device space, while text_fill_path applies the CTM, so they are first taken back
  // to user space with the inverse matrix.
  void shade(ip::ContentScope& sc, const syntax::PdfName& name) {
    ip::InterpretContext& ctx = sc.ctx;
    auto obj = syntax::resources_find_shading(*sc.resources, name);
    if (!obj) return;
    if (obj->index() != syntax::kDict && obj->index() != syntax::kStream) return;
    const ip::Affine m = ctx.top().ctm;
    ip::interp_save_state(ctx);
    ip::interp_push_transform(ctx);
    ip::Rect b = ctx.clip_bounds.empty() ? ip::Rect{0, 0, 1, 1} : ctx.clip_bounds.back();
    // A singular CTM has no inverse and then no region is added. The saved state and the transform
    // are still undone below, so this must not become an early return.
    const double det = m.a * m.d - m.b * m.c;
    if (det != 0 && std::isfinite(det)) {
      // For the CTM [2 0 0 2 10 20] the determinant is 4 and the inverse is [0.5 0 0 0.5 -5 -10],
      // which takes the device point (10, 20) back to (0, 0).
      ip::Affine inv{m.d / det,
                     -m.b / det,
                     -m.c / det,
                     m.a / det,
                     (m.c * m.f - m.d * m.e) / det,
                     (m.b * m.e - m.a * m.f) / det};
      ip::PathElements region = ip::path_transform(ip::rect_to_path_elements(b), inv);
      text_fill_path(ctx, dev_, &region);
    }
    if (!ctx.root_transforms.empty()) ctx.root_transforms.pop_back();
    text_restore_state(ctx, dev_);
  }

  void xobject(ip::ContentScope& sc, ip::XObjectStream& x) {
    ip::InterpretContext& ctx = sc.ctx;
    auto subtype = syntax::pdf_dict_get_name(*x.stream.dict, "Subtype");
    if (subtype && subtype->text() == "Image") {
      if (!ctx.oc.visible()) return;
      // The image's own optional-content entry may push a level. It is popped below just when it
      // was pushed, or a later pop would remove the caller's level.
      bool pushed = ip::oc_visible_for_dict(ctx.oc, *x.stream.dict);
      // An absent size reads as 0, which draw_image_box ignores.
      uint32_t w = syntax::pdf_dict_get_u32(*x.stream.dict, "Width").value_or(0);
      uint32_t h = syntax::pdf_dict_get_u32(*x.stream.dict, "Height").value_or(0);
      draw_image_box(ctx, dev_, w, h);
      if (pushed) ctx.oc.pop();
      return;
    }
    auto form = ip::xobject_form_from_stream(*ctx.page, x.stream);
    if (!form) return;
    text_form_draw(sc.resources, *form, x.ref, ctx, dev_);
  }

  void inline_image(ip::ContentScope& sc, const syntax::PdfStream& s) {
    if (!s.dict) return;
    const syntax::PdfDict& d = *s.dict;
    auto u32 = [&](std::string_view a, std::string_view b) -> std::optional<uint32_t> {
      // The short key wins when an inline image has both forms.
      if (auto v = syntax::pdf_dict_get_u32(d, a)) return v;
      return syntax::pdf_dict_get_u32(d, b);
    };
    auto w = u32("W", "Width"), h = u32("H", "Height");
    if (!w || !h || *w == 0 || *h == 0) return;
    draw_image_box(sc.ctx, dev_, *w, *h);
  }

  // Handles marked content with and without properties. Either way text_begin_marked_content is
  // called once, because end_marked lowers the depth once for each end operator.
  void begin_marked(ip::ContentScope& sc, const syntax::PdfName& tag,
                    const syntax::PdfObject* props) {
    if (!props) {
      text_begin_marked_content(dev_, tag.text(), std::nullopt);
      return;
    }
    const PdfResources* res = sc.resources.get();
    syntax::DictRef inline_dict;
    if (props->index() == syntax::kDict) inline_dict = std::get<syntax::DictRef>(*props);
    if (props->index() == syntax::kStream) inline_dict = std::get<syntax::PdfStream>(*props).dict;
    std::optional<int32_t> mcid;
    // The id is taken from an inline dictionary or a stream's dictionary. Properties given by name
    // supply no id here, though their ActualText is still looked up below.
    if (inline_dict) mcid = mcid_of(*inline_dict, res);
    // Must come before the span is opened: it raises the depth that the span stores, and it may
    // open an excluded region, in which no span may start.
    text_begin_marked_content(dev_, tag.text(), mcid);
    syntax::DictRef pd = properties_of(*props, res);
    if (!pd) return;
    auto text = actual_text_of(*pd, res);
    // The outermost replacement wins: ActualText nested in an open span is ignored, as its glyphs
    // already belong to the outer one.
    if (!text || span_open(dev_) || dev_.excluded_region_open) return;
    dev_.replacement_text = std::move(*text);
    dev_.replacement_depth = dev_.depth;
    dev_.replacement_runs.clear();
  }

  void end_marked(ip::ContentScope&) {
    // Both depths are compared before the depth is lowered. If a Table at depth 2 opened the
    // excluded region, the end of a TD at depth 3 does not match and the region stays open until
    // the Table ends.
    if (span_open(dev_) && dev_.replacement_depth == dev_.depth) text_span_close(dev_);
    if (dev_.excluded_region_open && dev_.excluded_region_depth == dev_.depth)
      dev_.excluded_region_open = 0;
    // An end operator without a begin leaves the depth at 0 instead of wrapping round to the
    // largest value.
    if (dev_.depth > 0) --dev_.depth;
  }

  void run_flags(ip::InterpretContext& ctx) {
    if (ctx.page->incomplete && ctx.settings) ctx.settings->warn(2);
    if (ctx.page->colour_fallback) {
      // Cleared even without settings, so one fallback is reported at most once. The incomplete
      // mark is left set.
      ctx.page->colour_fallback = false;
      if (ctx.settings) ctx.settings->warn(3);
    }
  }

 private:
  // Compares addresses. The list holds shared pointers, so a noted font cannot be freed and its
  // address taken by another font.
  bool is_substitute(const ip::PdfFont* f) const {
    for (const auto& p : substitute_fonts_)
      if (p.get() == f) return true;
    return false;
  }

  TextDevice& dev_;
  TextClipDevice clips_;
  std::vector<std::shared_ptr<const ip::PdfFont>> substitute_fonts_;
};

}  // namespace

// ---- clip device ----

void TextClipDevice::push_clip(const ip::PathElements& device_path, ip::FillRule) {
  // The path is reduced to its bounding box and cut with the box below it, so the top of the stack
  // alone describes the whole clip. Just the boxes of an open span are tested against it:
  // record_glyph looks at the page box, so clipped text is still recorded.
  ip::Rect r = ip::path_bounding_box(device_path);
  DeviceBox b{r.x0, r.y0, r.x1, r.y1};
  dev.clip_boxes.push_back(dev.clip_boxes.empty() ? b : intersect_keep(b, dev.clip_boxes.back()));
}

void TextClipDevice::pop_clip() {
  if (!dev.clip_boxes.empty()) dev.clip_boxes.pop_back();
}

// ---- content runs ----

void text_run_content(syntax::ContentLexer& lexer, const ResourcesRef& resources,
                      ip::InterpretContext& ctx, TextDevice& dev) {
  TextLoopDevice loop_dev(dev);
  ip::content_loop(lexer, resources, ctx, loop_dev);
}

bool text_run_page_content(const syntax::PdfPage& page, const ResourcesRef& resources,
                           ip::InterpretContext& ctx, TextDevice& dev) {
  TextLoopDevice loop_dev(dev);
  return ip::content_run_page(page, resources, ctx, loop_dev);
}

void text_run_content_balanced(syntax::ByteView content, const ResourcesRef& resources,
                               ip::InterpretContext& ctx, TextDevice& dev) {
  TextLoopDevice loop_dev(dev);
  ip::content_run_nested(content, resources, ctx, loop_dev);
}

void text_restore_state(ip::InterpretContext& ctx, TextDevice& dev) {
  // A temporary clip device is enough, since the stack it works on is dev.clip_boxes. It is handed
  // over so that clips undone by the restore leave that stack as well.
  TextClipDevice cd(dev);
  ip::interp_restore_state(ctx, cd);
}

void text_fill_path(ip::InterpretContext& ctx, TextDevice& dev, const ip::PathElements* given) {
  if (!ctx.oc.visible() || ctx.states.empty()) return;
  if (!span_open(dev)) return;  // fills leave no trace outside a span
  const ip::PathElements& path = given ? *given : ctx.path;
  const ip::Rect b = ip::path_bounding_box(path);
  const double w = b.x1 - b.x0, h = b.y1 - b.y0;
  const ip::Affine& ctm = ctx.top().ctm;
  // Exactly one side is zero, so the fill is a line. It is widened with the CTM already given as
  // t, which puts the strips in device space; they are therefore added with the default matrix,
  // not with the CTM a second time.
  if ((w == 0) != (h == 0)) {
    const ip::Transform t{ctm.a, ctm.b, ctm.c, ctm.d, ctm.e, ctm.f};
    if (auto strips = ip::path_widen_degenerate_fill(path, t); strips && !strips->empty()) {
      span_add_path(dev, *strips, ip::Affine{});
      return;
    }
  }
  // Reached by a single point, or by a line for which no strips were made. The two opposite
  // corners carry the same box as the path.
  if (w == 0 || h == 0) {
    ip::PathElements two{ip::PathEl::move_to({b.x0, b.y0}), ip::PathEl::line_to({b.x1, b.y1})};
    span_add_path(dev, two, ctm);
    return;
  }
  span_add_path(dev, path, ctm);
}

void text_apply_pending_clip(ip::InterpretContext& ctx, TextDevice& dev) {
  TextLoopDevice loop_dev(dev);
  // No resources are needed to apply a clip, so an empty reference fills the scope's place for
  // them.
  const ResourcesRef none;
  ip::ContentScope scope(none, ctx);
  ip::content_apply_pending_clip(ctx, loop_dev, scope);
}

// ---- forms ----

void text_form_draw(const ResourcesRef& parent, const ip::FormXObject& form,
                    std::optional<PdfObjRef> ref, ip::InterpretContext& ctx, TextDevice& dev) {
  // Held for the whole call. When it is not entered the form is left before any state has changed.
  ip::XObjectGuard guard(*ctx.page, ref);
  if (!guard.entered()) return;
  if (!ctx.oc.visible() || ctx.states.empty()) return;
  if (ctx.form_depth >= kMaxFormNesting) {
    // Skipped without a warning: the page's other text is whole.
    ip::interp_note_left_out(*ctx.page, "forms nested 50 deep: the deeper ones were left out");
    return;
  }
  // Depth alone does not bound the work: if each form draws two others, the tenth level down
  // already has 1,024 of them. Forms drawn straight from the page are not counted.
  if (ctx.form_depth > 0) {
    if (dev.nested_forms >= kMaxNestedForms) {
      ip::interp_note_left_out(*ctx.page,
                               "the budget of 50,000 nested forms drawn on a page was used up: "
                               "the rest were left out");
      return;
    }
    ++dev.nested_forms;
  }
  // From here on each return must lower the depth again, and pop the optional content if it was
  // pushed.
  ++ctx.form_depth;
  bool pushed = form.dict && ip::oc_visible_for_dict(ctx.oc, *form.dict);
  if (!ctx.oc.visible()) {
    if (pushed) ctx.oc.pop();
    if (ctx.form_depth > 0) --ctx.form_depth;
    return;
  }
  // A path begun before the form must not become part of the form's first painted path.
  ctx.path.clear();
  ip::interp_save_state(ctx);
  ip::GraphicsState& s = ctx.top();
  // The form's matrix applies first and the caller's CTM second. The result is also pushed on
  // root_transforms, and that push is undone before the state is restored.
  const ip::Affine ctm2 = ip::affine_then(form.matrix, s.ctm);
  s.ctm = ctm2;
  ctx.root_transforms.push_back(ctm2);
  bool knockout_variant = false;
  if (form.group) {
    // Plain means opaque, without a soft mask and with blend mode 0. A group that is not plain, or
    // is isolated, starts its content with those defaults; a plain knockout group that is not
    // isolated gets an extra saved state instead, and a plain group with neither flag is left as
    // it is.
    const bool plain = s.paint.fill_alpha >= 1.0f && s.paint.stroke_alpha >= 1.0f &&
                       !s.paint.soft_mask && s.paint.blend_mode == 0;
    if (plain && form.knockout && !form.isolated) {
      knockout_variant = true;
    } else if (!(plain && !form.isolated && !form.knockout)) {
      s.paint.soft_mask.reset();
      s.paint.blend_mode = 0;
      s.paint.fill_alpha = 1.0f;
      s.paint.stroke_alpha = 1.0f;
    }
  }
  std::vector<bool> oc_saved;
  if (knockout_variant) {
    // The optional-content stack is copied so that levels left open by the group's content can be
    // thrown away afterwards.
    oc_saved = ctx.oc.stack;
    ip::interp_save_state(ctx);
  }
  // A form without resources of its own passes a null dictionary, which leaves those of its
  // parent.
  ResourcesRef resources =
      syntax::pdf_resources_nested(form.resources ? *form.resources : syntax::DictRef(), parent);
  {
    const auto& bb = form.bbox;
    ip::PathElements r = ip::rect_to_path_elements(
        ip::Rect{double(bb[0]), double(bb[1]), double(bb[2]), double(bb[3])});
    bool any = false;
    DeviceBox b = box_of_points(r, ctm2, &any);
    // A bounding box without a finite corner becomes the inverted box, so no path or image of the
    // form can widen a span.
    if (!any) b = DeviceBox{kInf, kInf, -kInf, -kInf};
    // Pushed by hand and not through the clip device, so restoring a state does not remove it. The
    // pop after the content relies on the nested run leaving the clip stack as it found it.
    dev.clip_boxes.push_back(dev.clip_boxes.empty() ? b : intersect_keep(b, dev.clip_boxes.back()));
  }
  text_run_content_balanced(form.content, resources, ctx, dev);
  if (!dev.clip_boxes.empty()) dev.clip_boxes.pop_back();
  if (knockout_variant) {
    // Undone in the reverse order of setting up: the extra state of the knockout group first, then
    // the root transform, then the state saved for the form.
    text_restore_state(ctx, dev);
    ctx.path.clear();
    ctx.oc.stack = std::move(oc_saved);
  }
  if (!ctx.root_transforms.empty()) ctx.root_transforms.pop_back();
  text_restore_state(ctx, dev);
  if (pushed) ctx.oc.pop();
  if (ctx.form_depth > 0) --ctx.form_depth;
}

// ---- marked content and spans ----

void text_begin_marked_content(TextDevice& dev, std::string_view tag, std::optional<int32_t> mcid) {
  // Raised inside an excluded region too, or the end of an inner tag would be taken for the end of
  // the region. It stops at the largest value instead of wrapping to 0.
  if (dev.depth != std::numeric_limits<uint64_t>::max()) ++dev.depth;
  // The region belongs to the tag that opened it; an excluded tag nested in it must not overwrite
  // the stored depth.
  if (dev.excluded_region_open) return;
  bool exclude = false;
  if (dev.exclude_tables && (tag == "TD" || tag == "TH" || tag == "TR" || tag == "Table" ||
                             tag == "THead" || tag == "TBody" || tag == "TFoot"))
    exclude = true;
  if (dev.exclude_code && tag == "Code") exclude = true;
  if (dev.exclude_figures && tag == "Figure") exclude = true;
  // Ids are looked up only when the tag has not already decided, and content without an id is
  // kept.
  if (!exclude && mcid && !dev.excluded_mcids.empty() && dev.excluded_mcids.count(*mcid))
    exclude = true;
  if (exclude) {
    dev.excluded_region_open = 1;
    dev.excluded_region_depth = dev.depth;
  }
}

// Cuts the box to the page and then to the clip, and widens the span's extent by what is left. The
// extent is measured along and across the writing direction, so it stays tight for rotated
// content.
void text_span_add_box(TextDevice& dev, const DeviceBox& box, Vec2 direction, bool suppressed) {
  if (!span_open(dev)) return;
  // An edge that is NaN becomes the page's edge, so the numbers after this point are comparable.
  DeviceBox c{std::isnan(box.x0) ? dev.page_box.x0 : max_of(box.x0, dev.page_box.x0),
              std::isnan(box.y0) ? dev.page_box.y0 : max_of(box.y0, dev.page_box.y0),
              std::isnan(box.x1) ? dev.page_box.x1 : min_of(box.x1, dev.page_box.x1),
              std::isnan(box.y1) ? dev.page_box.y1 : min_of(box.y1, dev.page_box.y1)};
  // Equal edges pass, because a horizontal or vertical line has a box without area. On a page from
  // 0 to 612, a box from 700 to 800 becomes 700 to 612 and is noted as outside.
  if (c.x1 < c.x0 || c.y1 < c.y0) {
    dev.span_has_outside_content = 1;
    return;
  }
  if (!dev.clip_boxes.empty()) {
    c = intersect_keep(c, dev.clip_boxes.back());
    // Content hidden by the clip leaves no flag, unlike content off the page. Suppression is
    // tested after this, so excluded content counts only where it would have shown.
    if (!(c.x0 <= c.x1) || !(c.y0 <= c.y1)) return;
  }
  if (suppressed) {
    dev.span_has_excluded_content = 1;
    return;
  }
  SpanExtent& e = dev.span_extent;
  // The first box fixes the direction for the whole span. Later boxes are measured in that same
  // frame whatever their own direction, as extents in different frames could not be combined.
  if (!e.initialised) {
    const double len = std::hypot(direction.x, direction.y);
    e.direction =
        (len > 0 && std::isfinite(len)) ? Vec2{direction.x / len, direction.y / len} : Vec2{1, 0};
    e.orientation = uint8_t(quadrant_of(e.direction.x, e.direction.y));
    e.along_min = e.across_min = kInf;
    e.along_max = e.across_max = -kInf;
    e.initialised = true;
  }
  const double dx = e.direction.x, dy = e.direction.y;
  // With a slanted direction the extremes may lie at any corner, so all four are measured. For
  // direction (0, 1) and a box from (10, 30) to (20, 50), along runs from 30 to 50 and across from
  // -20 to -10.
  for (auto [x, y] : {std::pair{c.x0, c.y0}, std::pair{c.x1, c.y0}, std::pair{c.x1, c.y1},
                      std::pair{c.x0, c.y1}}) {
    const double along = x * dx + y * dy, across = y * dx - x * dy;
    if (!std::isnan(along)) {
      e.along_min = min_of(e.along_min, along);
      e.along_max = max_of(e.along_max, along);
    }
    if (!std::isnan(across)) {
      e.across_min = min_of(e.across_min, across);
      e.across_max = max_of(e.across_max, across);
    }
  }
}

void text_span_close(TextDevice& dev) {
  // Decides what the finished span leaves behind: one merged run with the replacement text, the
  // glyphs' own runs, or nothing. The span's state is moved out and cleared before any of this is
  // decided, so the returns below leave dev ready for the next span.
  if (!span_open(dev)) return;
  std::string T = std::move(*dev.replacement_text);
  // Moving the string out leaves the optional engaged, and the span would still look open without
  // this reset.
  dev.replacement_text.reset();
  std::vector<GlyphRun> R = std::move(dev.replacement_runs);
  dev.replacement_runs.clear();
  const SpanExtent ext = dev.span_extent;
  dev.span_extent.initialised = false;
  const bool excl_content = dev.span_has_excluded_content,
             out_content = dev.span_has_outside_content;
  const bool excl_glyph = dev.span_has_excluded_glyph, out_glyph = dev.span_has_outside_glyph;
  dev.span_has_excluded_content = dev.span_has_outside_content = 0;
  dev.span_has_excluded_glyph = dev.span_has_outside_glyph = 0;
  // The fallback when the replacement cannot be used: the glyphs keep their own text, and runs
  // without a printable character are dropped.
  auto keep_printable = [&](std::vector<GlyphRun>& runs) {
    for (GlyphRun& r : runs)
      if (has_printable_char(r.text)) dev.runs.push_back(std::move(r));
  };
  // The replacement also covers excluded glyphs, so using it would bring their text back. Nothing
  // is recorded, and mixed is set if other glyphs of the span were not excluded.
  if (excl_glyph) {
    if (!R.empty()) dev.mixed = 1;
    return;
  }
  // With some glyphs off the page, the full replacement would claim text that is not shown there,
  // so the visible glyphs speak for themselves.
  if (out_glyph) {
    keep_printable(R);
    return;
  }
  // No glyph was recorded, so the text may be drawn with paths or images. Their extent then
  // becomes an empty run that gives the replacement its place, under the same limit of 10,000
  // units that glyph boxes have.
  if (R.empty() && !dev.exclude_glyphless_spans && ext.initialised &&
      ext.along_max - ext.along_min <= 10000 && ext.across_max - ext.across_min <= 10000) {
    const Vec2 d = ext.direction, n{-d.y, d.x};
    // Takes measures along and across back to device coordinates. For direction (0, 1), n is (-1,
    // 0), and along 30 with across -10 gives the point (10, 30).
    auto corner = [&](double along, double across) {
      const float a = float(along), c = float(across);
      return Vec2f{float(double(a) * d.x + double(c) * n.x),
                   float(double(a) * d.y + double(c) * n.y)};
    };
    Quad q{corner(ext.along_min, ext.across_max), corner(ext.along_max, ext.across_max),
           corner(ext.along_max, ext.across_min), corner(ext.along_min, ext.across_min)};
    constexpr float kInfF = std::numeric_limits<float>::infinity();
    Box bb{kInfF, kInfF, -kInfF, -kInfF};
    for (const Vec2f& p : q) {
      bb.x0 = min_of(bb.x0, p.x);
      bb.y0 = min_of(bb.y0, p.y);
      bb.x1 = max_of(bb.x1, p.x);
      bb.y1 = max_of(bb.y1, p.y);
    }
    if (std::isfinite(bb.x0) && std::isfinite(bb.y0) && std::isfinite(bb.x1) &&
        std::isfinite(bb.y1)) {
      // The content flags matter only here: once a span has glyphs, its paths and images no longer
      // decide. Excluded content sets mixed, while content off the page drops the replacement
      // without a mark.
      if (excl_content) {
        dev.mixed = 1;
        return;
      }
      if (out_content) return;
      GlyphRun s;
      s.direction = d;
      s.orientation = ext.orientation;
      s.quad = q;
      s.bbox = bb;
      s.direction_f32 = Vec2f{float(d.x), float(d.y)};
      R.push_back(std::move(s));
    }
  }
  std::optional<GlyphRun> M = glyph_runs_merge(R, T);
  // Without a merged run there is nowhere to put the replacement, so the glyphs' own text is kept.
  if (!M) {
    keep_printable(R);
    return;
  }
  ReplacementSpan span;
  for (const GlyphRun& r : R)
    if (has_printable_char(r.text)) span.pieces.push_back(SpanPiece{r.text, r.bbox});
  // A replacement without printable text adds no run, yet the span is recorded unanchored, so the
  // text it hides is still known from the pieces. run_index refers to dev.runs as it stands now,
  // so removing or reordering runs later has to update it.
  if (has_printable_char(T)) {
    dev.runs.push_back(std::move(*M));
    span.anchored = 1;
    span.run_index = dev.runs.size() - 1;
  }
  // Moved last, since the merge and the printable test above still read it.
  span.replacement = std::move(T);
  dev.spans.push_back(std::move(span));
}

// ---- Unicode of a glyph ----

namespace {

std::u32string cmap_text(const syntax::CmapUnicode& u) {
  if (const char32_t* c = std::get_if<char32_t>(&u)) return std::u32string(1, *c);
  if (const auto* t = std::get_if<std::u32string>(&u)) return *t;
  // Empty stands for no mapping, and callers take it as the sign to try their next source.
  return {};
}

std::optional<std::u32string> name_text(std::string_view name) {
  // The first lookup gives a single character. The second may give several for one name, which is
  // why the result is a string.
  if (auto c = ip::glyph_name_to_unicode(name)) return std::u32string(1, *c);
  const ip::GlyphUnicode u = ip::glyph_name_to_unicode_agl(name);
  if (const char32_t* c = std::get_if<char32_t>(&u)) return std::u32string(1, *c);
  if (const auto* t = std::get_if<std::u32string>(&u)) return *t;
  return std::nullopt;
}

// An embedded simple TrueType font: ToUnicode (U+0000 kept), the program's own glyph names for a
// symbolic built-in encoding, the encoding's names, the Macintosh glyph order, the WinAnsi names.
std::optional<std::u32string> truetype_text(const ip::TrueTypeFont& f, uint32_t code) {
  if (f.to_unicode)
    if (auto t = cmap_text(syntax::cmap_lookup_unicode(*f.to_unicode, code, true)); !t.empty())
      return t;
  // Flag 32 marks a nonsymbolic font, so a font without flags counts as symbolic.
  const bool symbolic = !(f.flags && (*f.flags & 32));
  const bool builtin = f.encoding.kind == ip::EncodingKind::BuiltIn;
  const bool outlines = f.program && !f.program->cff;
  const std::string* difference = f.encoding.difference(code);
  if (symbolic && builtin && !difference && outlines) {
    const uint32_t gid = ip::font_truetype_code_to_gid(f, code);
    // Glyph 0 is the one shown for codes the font lacks, so its name says nothing about the code.
    if (gid != 0)
      if (auto it = f.gid_unicode.find(gid); it != f.gid_unicode.end()) return it->second;
  }
  // The encoding's /Differences come first. The named exceptions then cover the no-break space and
  // soft hyphen, which read as plain space and hyphen: 0xA0 and 0xAD in WinAnsi, 0xCA in MacRoman.
  std::optional<std::string_view> name;
  if (difference)
    name = *difference;
  else if (f.effective == ip::EncodingKind::WinAnsi && (code == 0xA0 || code == 0xAD))
    name = code == 0xA0 ? "space" : "hyphen";
  else if (f.effective == ip::EncodingKind::MacRoman && code == 0xCA)
    name = "space";
  else
    name = ip::standard_encoding_glyph_name(f.effective, code);
  // A symbolic font without an /Encoding of any kind and without glyph names: a glyph that the
  // Macintosh subtable places at its standard Macintosh position carries that standard name.
  if (!name && symbolic && builtin && f.encoding.differences.empty() && outlines &&
      f.post.empty() && code <= 0xFF) {
    const uint32_t gid = ip::font_truetype_code_to_gid(f, code);
    const auto table = f.program->table("cmap");
    const auto records = ip::cmap_usable_records(table);
    const auto mac =
        gid != 0 ? ip::truetype_find_mac_roman_cmap(records, table, code) : std::nullopt;
    // The standard Macintosh order names glyphs 0 to 257. The name is taken only if glyph and code
    // agree on it: code 0x41 at glyph 36 is A on both sides, while at glyph 37 it would be B
    // against A and give nothing.
    if (mac && *mac == gid && gid <= 257) {
      std::string_view standard = ip::tables::kMacGlyphOrder[gid];
      // Spelt as in the tables by code, or the comparison below would fail for this one glyph.
      if (standard == "nonbreakingspace") standard = "nbspace";
      const char* mac_name = ip::tables::kMacExtras[code] ? ip::tables::kMacExtras[code]
                                                          : ip::tables::kMacRomanEncoding[code];
      if (mac_name && standard == mac_name) name = code == 0xCA ? "space" : standard;
    }
  }
  // The last resort reads the code as WinAnsi. A code without a name there gives a bullet from
  // 0x29 up and no text below that.
  if (!name) {
    if (code == 0xA0)
      name = "space";
    else if (code == 0xAD)
      name = "hyphen";
    else if (code <= 0xFF && ip::tables::kWinAnsiEncoding[code])
      name = ip::tables::kWinAnsiEncoding[code];
    else if (code >= 0x29)
      name = "bullet";
    else
      return std::nullopt;
  }
  return name_text(*name);
}

// A Type 3 font: ToUnicode, then the glyph name of a one-byte code (the encoding's, with the
// WinAnsi and MacRoman space and hyphen codes), then the printable ASCII code itself, then a
// numbered name when the font's numbered names all carry their codes.
std::optional<std::u32string> type3_text(const ip::Type3Font& f, uint32_t code) {
  if (f.to_unicode)
    if (auto t = cmap_text(syntax::cmap_lookup_unicode(*f.to_unicode, code, true)); !t.empty())
      return t;
  // The encoding covers one-byte codes, so a larger one has ToUnicode as its single source.
  if (code > 255) return std::nullopt;
  std::optional<std::string_view> name;
  if (const std::string* d = f.encoding.difference(code))
    name = *d;
  else if (f.encoding.kind == ip::EncodingKind::WinAnsi && (code == 0xA0 || code == 0xAD))
    name = code == 0xA0 ? "space" : "hyphen";
  else if (f.encoding.kind == ip::EncodingKind::MacRoman && code == 0xCA)
    name = "space";
  else
    name = ip::standard_encoding_glyph_name(f.encoding.kind, code);
  if (name)
    if (auto c = ip::glyph_name_to_unicode(*name)) return std::u32string(1, *c);
  // Comes before the numbered names, so a printable code whose name is unknown reads as itself:
  // 0x41 gives A.
  if (code >= 0x20 && code <= 0x7E) return std::u32string(1, char32_t(code));
  if (name && ip::font_type3_numbered_names_match(f))
    if (auto c = ip::glyph_name_to_unicode_checked(*name, code)) return std::u32string(1, *c);
  return std::nullopt;
}

// A Type 1-family font: ToUnicode, where a mapping to U+0000 alone counts as none, so that the
// encoding and the program's names may still give text.
std::optional<std::u32string> type1_text(const ip::Type1Font& f, uint32_t code) {
  if (f.to_unicode)
    if (auto t = cmap_text(syntax::cmap_lookup_unicode(*f.to_unicode, code, true));
        !t.empty() && t != std::u32string(1, U'\0'))
      return t;
  // Just a lone U+0000 is passed over above; a longer mapping that contains it stands.
  std::u32string u = ip::font_type1_code_unicode_by_names(f, code);
  if (u.empty()) return std::nullopt;
  return u;
}

// A simple TrueType font: ToUnicode (U+0000 kept); without a program of its own only the
// substitute's encoding speaks, read strictly.
std::optional<std::u32string> simple_truetype_text(const ip::TrueTypeFont& f, uint32_t code) {
  if (f.embedded) return truetype_text(f, code);
  if (f.to_unicode)
    if (auto t = cmap_text(syntax::cmap_lookup_unicode(*f.to_unicode, code, true)); !t.empty())
      return t;
  if (!f.standard) return std::nullopt;
  if (auto c = ip::font_simple_code_to_unicode(*f.standard, code)) return std::u32string(1, *c);
  return std::nullopt;
}

std::optional<uint32_t> encoding_cid(const ip::Type0Font& f, uint32_t code, uint8_t length) {
  // The length belongs to the key, as <41> and <0041> are different codes in a CMap. A length
  // outside 1 to 4 tries each length, the shortest first.
  if (length >= 1 && length <= 4) return syntax::cmap_lookup_cid(*f.cmap, code, length);
  for (uint8_t n = 1; n <= 4; ++n)
    if (auto cid = syntax::cmap_lookup_cid(*f.cmap, code, n)) return cid;
  return std::nullopt;
}

// A CID-keyed font: codes that are Unicode decide alone; else ToUnicode by code (or by CID),
// its Unicode mappings first and then its CID mappings read as scalars; else the collection's
// CID-to-Unicode CMap.
std::optional<std::u32string> cid_text(const ip::Type0Font& f, uint32_t code, uint8_t length) {
  if (f.to_unicode_identity) {
    // Surrogates such as 0xD800 are no scalars, and control characters give no text either. The
    // other sources are not tried in that case.
    if (ip::is_unicode_scalar(code) && !is_control(char32_t(code)))
      return std::u32string(1, char32_t(code));
    return std::nullopt;
  }
  if (f.to_unicode) {
    // When ToUnicode is keyed by CID, a code that the encoding does not map is looked up as CID 0.
    const uint32_t key = f.to_unicode_by_cid ? encoding_cid(f, code, length).value_or(0) : code;
    if (auto t = cmap_text(syntax::cmap_lookup_unicode(*f.to_unicode, key, true)); !t.empty())
      return t;
    for (uint8_t n = 1; n <= 4; ++n)
      if (auto v = syntax::cmap_lookup_cid(*f.to_unicode, key, n); v && ip::is_unicode_scalar(*v))
        return std::u32string(1, char32_t(*v));
  }
  if (const syntax::CMap* m = f.cid_to_unicode.get()) {
    const std::optional<uint32_t> cid = encoding_cid(f, code, length);
    if (!cid) return std::nullopt;
    if (auto t = cmap_text(syntax::cmap_lookup_unicode(*m, *cid, true)); !t.empty()) return t;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::u32string> text_glyph_unicode(const ip::PdfFont& font, uint32_t code,
                                                 uint8_t length) {
  // The kind says which of the font's pointers is followed, so that pointer must be set. The
  // result tells no text at all from text that is empty, and glyph_text_of keeps the two apart.
  switch (font.kind) {
    case ip::FontKind::Type1:
      return type1_text(*font.type1, code);
    case ip::FontKind::TrueType:
      return simple_truetype_text(*font.truetype, code);
    case ip::FontKind::Type0:
      return cid_text(*font.type0, code, length);
    case ip::FontKind::Type3:
      return type3_text(*font.type3, code);
  }
  return std::nullopt;
}

std::string text_expand_ligatures(std::u32string_view text) {
  // Indexed from U+FB00, so U+FB03 gives ffi. The last two entries are equal because U+FB05, the
  // long s with t, is written as a plain st.
  static constexpr const char* kLig[] = {"ff", "fi", "fl", "ffi", "ffl", "st", "st"};
  std::string out;
  for (char32_t c : text) {
    if (c >= 0xFB00 && c <= 0xFB06)
      out += kLig[c - 0xFB00];
    else
      encoding::utf8_append(out, c);
  }
  return out;
}

// ---- debug output ----

bool text_debug_enabled() {
  int v = g_debug_state.load(std::memory_order_acquire);
  if (v >= 0) return v == 1;
  std::lock_guard<std::mutex> lock(g_debug_mutex);
  // Read again under the lock, because another thread may have filled it in while this one waited.
  v = g_debug_state.load(std::memory_order_relaxed);
  if (v < 0) {
    // Being set is what counts: an empty value or "0" turns the output on as well.
    v = std::getenv("FOLARIA_TEXT_DEBUG") ? 1 : 0;
    g_debug_state.store(v, std::memory_order_release);
  }
  return v == 1;
}

// Back to unread, so the next call looks at the environment again.
void text_debug_reset_for_test() { g_debug_state.store(-1, std::memory_order_release); }

std::string matrix_debug_format(const ip::Affine& m) {
  // A shift by (72, 720.5) prints as [1.0, 0.0, 0.0, 1.0, 72.0, 720.5].
  return "[" + number_debug_format(m.a) + ", " + number_debug_format(m.b) + ", " +
         number_debug_format(m.c) + ", " + number_debug_format(m.d) + ", " +
         number_debug_format(m.e) + ", " + number_debug_format(m.f) + "]";
}

}  // namespace folaria::text
