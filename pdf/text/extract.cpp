// Page text extraction: device space of the page, the content walk in pieces of at least 64 KiB,
// the annotation pass (widgets last), span closing and matching, then the layout.
#include "pdf/text/extract.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "pdf/interpret/annotation.h"
#include "pdf/interpret/context.h"
#include "pdf/interpret/context_cache.h"
#include "pdf/interpret/context_settings.h"
#include "pdf/interpret/xobject.h"
#include "pdf/text/assembly.h"
#include "pdf/text/device.h"
#include "pdf/text/span_matching.h"

namespace folaria::text {

namespace {

using syntax::PdfObjRef;

// A starting capacity, not a limit: a page with more glyph runs than this still grows the vector.
constexpr size_t kReservedRuns = 4096;

// Gives the page's device width and height: the overlap of crop and media box, scaled by the user
// unit, with the sides swapped for a quarter turn. A 612 by 792 overlap with user unit 2 and
// rotation 1 gives 1584 by 1224.
std::pair<float, float> page_size(const syntax::PdfPage& page) {
  const auto& c = page.crop_box;
  const auto& m = page.media_box;
  const double x0 = std::fmax(c[0], m[0]), x1 = std::fmin(c[2], m[2]);
  const double y0 = std::fmax(c[1], m[1]), y1 = std::fmin(c[3], m[3]);
  const float s = page.user_unit;
  const float bw = std::fabs(float(x1 - x0)), bh = std::fabs(float(y1 - y0));
  float W, H;
  constexpr float kTiny = 0.000244140625f;
  // Written as negated comparisons so that a NaN side also takes the 612 by 792 default, which a
  // plain <= test would let through.
  if (!(bw > kTiny) || !(bh > kTiny)) {
    W = 612 * s;
    H = 792 * s;
  } else {
    // The smallest side that is still one device unit after scaling: with s = 2, a side of 0.25 is
    // raised to 0.5 and comes out as 1. Where 1/s rounds down and the product falls under 1, the
    // next float up is taken.
    float mn = 1.0f / s;
    if (s * mn < 1.0f) mn = std::nextafter(mn, std::numeric_limits<float>::infinity());
    W = std::fmax(bw, mn) * s;
    H = std::fmax(bh, mn) * s;
  }
  if (page.rotation == 1 || page.rotation == 3) std::swap(W, H);
  return {W, H};
}

// All four corners are mapped, since T may turn or flip the page and then no two fixed corners
// stay minimum and maximum. The box starts inverted at infinity so the first corner sets every
// side. Unlike page_size, a tiny box gets no default here.
DeviceBox device_page_box(const syntax::PdfPage& page, const ip::Affine& T) {
  const auto& c = page.crop_box;
  const auto& m = page.media_box;
  const double x0 = std::fmax(c[0], m[0]), x1 = std::fmin(c[2], m[2]);
  const double y0 = std::fmax(c[1], m[1]), y1 = std::fmin(c[3], m[3]);
  DeviceBox b{INFINITY, INFINITY, -INFINITY, -INFINITY};
  for (auto [x, y] : {std::pair{x0, y0}, std::pair{x1, y0}, std::pair{x1, y1}, std::pair{x0, y1}}) {
    ip::Vec2 p = ip::affine_apply(T, ip::Vec2{x, y});
    b.x0 = std::fmin(b.x0, p.x);
    b.y0 = std::fmin(b.y0, p.y);
    b.x1 = std::fmax(b.x1, p.x);
    b.y1 = std::fmax(b.y1, p.y);
  }
  return b;
}

// ---- annotations ----

// The text device as the annotation pass's device: appearances are walked as forms, highlights
// without an appearance only widen an open span.
struct AnnotationDevice {
  TextDevice& dev;
  ip::InterpretContext& ctx;
  // Built from dev, so it must stay declared after it: members are initialised in declaration
  // order.
  TextClipDevice clip_device{dev};
  ip::ClipDevice& clips() { return clip_device; }
  // The null path selects the context's current path. The pending clip is applied after the fill,
  // so it limits later drawing and not this highlight.
  void fill_highlight(ip::InterpretContext& c) {
    text_fill_path(c, dev, nullptr);
    text_apply_pending_clip(c, dev);
  }
  void draw_appearance(const syntax::ResourcesRef& resources, const ip::FormXObject& form,
                       const std::optional<PdfObjRef>& ref) {
    text_form_draw(resources, form, ref, ctx, dev);
  }
};

void annotation_pass(const syntax::PdfPage& page, ip::InterpretContext& ctx, TextDevice& dev) {
  if (!page.dict) return;
  // A span the page content left open ends here, so that annotation text cannot join it.
  text_span_close(dev);
  AnnotationDevice annotation_dev{dev, ctx};
  ip::annotation_pass(page, ctx, annotation_dev);
}

}  // namespace

// Returns the page's runs, or a message when the index is out of range or a span mixes included
// and excluded content. The order matters: page content, annotations, closing the last span, then
// matching.
std::variant<PageRuns, std::string> text_extract_page_runs(
    std::span<const syntax::PdfPage> pages, uint64_t page_index,
    const ip::InterpreterSettings& settings, ExclusionSet exclusions,
    std::shared_ptr<ip::DocumentFontCache> fonts) {
  if (page_index >= pages.size()) return std::string("the page could not be read");
  const syntax::PdfPage& page = pages[page_index];
  auto [W, H] = page_size(page);

  // Warnings pass through a wrapper that notes kind 2 for the incomplete mark.
  auto flag = std::make_shared<uint8_t>(0);
  // Only this copy gets the wrapping sink; the caller's settings stay as they were. The lambda
  // shares ownership of the flag, so the flag lives as long as the sink does.
  ip::InterpreterSettings copy = settings;
  copy.warning_sink = std::make_shared<const ip::WarningSinkFn>(
      [flag, job_sink = settings.warning_sink](ip::InterpreterWarning w) {
        if (w == 2) *flag = 1;
        ip::warn(job_sink, w);
      });
  auto wrapped = std::make_shared<const ip::InterpreterSettings>(std::move(copy));
  const auto T6 = syntax::pdf_page_initial_transform(page);
  const ip::Affine T{T6[0], T6[1], T6[2], T6[3], T6[4], T6[5]};
  syntax::PdfXrefHandle doc;
  if (const auto* h = page.ctx().doc_handle()) doc = *h;
  ip::InterpretCache cache = ip::interp_cache_new();
  // Must come before the glyph text loan below, which takes its store from the cache; the
  // parameter is empty after the move.
  cache.fonts->document = std::move(fonts);
  ip::PageState page_state;
  ip::InterpretContext ctx = ip::interp_context_new(
      page_state, T, ip::Rect{0, 0, double(W), double(H)}, cache, doc, wrapped);
  // Declared before dev, so it is destroyed after it, on the error return too: the texts go back
  // once the device is gone.
  const GlyphTextLoan glyph_texts(cache.fonts->document);
  TextDevice dev;
  dev.glyph_texts = glyph_texts.texts();
  dev.excluded_mcids = std::move(exclusions.excluded_mcids);
  dev.exclude_tables = exclusions.exclude_tables;
  dev.exclude_code = exclusions.exclude_code;
  dev.exclude_figures = exclusions.exclude_figures;
  dev.exclude_glyphless_spans = exclusions.exclude_glyphless_spans;
  dev.page_box = device_page_box(page, T);
  // Room for the glyphs of a dense page at once: growing one run at a time moved every run of
  // such a page a dozen times.
  dev.runs.reserve(kReservedRuns);

  // Set once for both walks; page content and annotations run without a reset between them.
  page_state.decode.budget = settings.decode_budget;
  page_state.decode.status = 0;
  const syntax::ResourcesRef resources =
      page.resources ? page.resources.ref()
                     : syntax::pdf_resources_new(nullptr, nullptr, page.ctx());
  const bool cut = text_run_page_content(page, resources, ctx, dev);
  // Sent through the wrapper, not the caller's sink, because that is what also sets the flag
  // returned as the incomplete mark.
  if (cut || page_state.incomplete) wrapped->warn(2);
  if (page_state.colour_fallback) {
    // Cleared before the annotation pass, so this fallback is not still standing when annotations
    // are walked.
    page_state.colour_fallback = false;
    wrapped->warn(3);
  }
  if (settings.render_annotations) annotation_pass(page, ctx, dev);
  page_state.decode.budget = ~uint64_t(0);
  page_state.decode.status = 0;
  // Needed even after the annotation pass, which may leave its own span open or not run at all.
  // Closing moves the span's content into dev.runs or dev.spans, which the matching reads next.
  text_span_close(dev);
  text_match_replacement_spans(dev.runs, dev.spans);
  if (dev.mixed)
    return std::string(
        "a replacement text span mixes included and excluded content; disable the exclusions to "
        "count this page");
  return PageRuns{std::move(dev.runs), W, H, *flag, ip::interp_incomplete_text(page_state)};
}

std::variant<PageText, std::string> text_extract_page(
    std::span<const syntax::PdfPage> pages, uint64_t page_index,
    const ip::InterpreterSettings& settings, ExclusionSet exclusions,
    std::shared_ptr<ip::DocumentFontCache> fonts) {
  auto r =
      text_extract_page_runs(pages, page_index, settings, std::move(exclusions), std::move(fonts));
  if (auto* e = std::get_if<std::string>(&r)) return std::move(*e);
  PageRuns& pr = std::get<PageRuns>(r);
  PageText t = text_layout_runs(pr.runs, pr.width, pr.height, pr.incomplete);
  t.incomplete_why = std::move(pr.incomplete_why);
  return t;
}

// Joins the items in order; line_numbers and space_flags need an entry for every item. Items a, b
// and c, with b flagged and c on a new line, give "a b", newline, "c", newline, form feed. A page
// without items gives the form feed alone.
std::string text_plain(const PageText& t) {
  std::string out;
  for (size_t i = 0; i < t.items.size(); ++i) {
    if (i > 0) {
      // A line change wins over the space flag, so no line starts with an added space.
      if (t.line_numbers[i] != t.line_numbers[i - 1])
        out += '\n';
      else if (t.space_flags[i])
        out += ' ';
    }
    out += t.items[i].text;
  }
  if (!t.items.empty()) out += '\n';
  return out + '\f';
}

}  // namespace folaria::text
