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

constexpr size_t kChunk = 65536;
constexpr size_t kMaxRemainder = 0xFFFFFFF;
constexpr size_t kReservedRuns = 4096;

std::pair<float, float> page_size(const syntax::PdfPage& page) {
  const auto& c = page.crop_box;
  const auto& m = page.media_box;
  const double x0 = std::fmax(c[0], m[0]), x1 = std::fmin(c[2], m[2]);
  const double y0 = std::fmax(c[1], m[1]), y1 = std::fmin(c[3], m[3]);
  const float s = page.user_unit;
  const float bw = std::fabs(float(x1 - x0)), bh = std::fabs(float(y1 - y0));
  float W, H;
  constexpr float kTiny = 0.000244140625f;
  if (!(bw > kTiny) || !(bh > kTiny)) {
    W = 612 * s;
    H = 792 * s;
  } else {
    float mn = 1.0f / s;
    if (s * mn < 1.0f) mn = std::nextafter(mn, std::numeric_limits<float>::infinity());
    W = std::fmax(bw, mn) * s;
    H = std::fmax(bh, mn) * s;
  }
  if (page.rotation == 1 || page.rotation == 3) std::swap(W, H);
  return {W, H};
}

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

void highlight_fill(const syntax::PdfDict& annot, ip::InterpretContext& ctx, TextDevice& dev) {
  if (!ip::annotation_highlight_begin(annot, ctx)) return;
  text_fill_path(ctx, dev, nullptr);
  text_apply_pending_clip(ctx, dev);
  ctx.path.clear();
  text_restore_state(ctx, dev);
}

void annotation_text(const syntax::PdfPage& page, const syntax::PdfDict& annot,
                     const std::optional<PdfObjRef>& ref, bool widget_pass,
                     ip::InterpretContext& ctx, TextDevice& dev) {
  if (!ip::annotation_selected(annot, ref, widget_pass, ctx.settings.get())) return;
  auto app = ip::annotation_appearance(annot, ref, ctx);
  if (!app) {
    auto subtype = syntax::pdf_dict_get_name(annot, "Subtype");
    if (subtype && subtype->text() == "Highlight") highlight_fill(annot, ctx, dev);
    return;
  }
  auto form = ip::xobject_form_from_stream(app->stream);
  if (!form) return;
  auto A = ip::annotation_placement(annot, *form, page.rotation);
  if (!A) return;
  ip::interp_save_state(ctx);
  ip::interp_concat_ctm(ctx.states, *A);
  ip::interp_push_transform(ctx);
  text_form_draw(page.resources, *form, app->ref, ctx, dev);
  if (!ctx.root_transforms.empty()) ctx.root_transforms.pop_back();
  text_restore_state(ctx, dev);
}

void annotation_pass(const syntax::PdfPage& page, ip::InterpretContext& ctx, TextDevice& dev) {
  if (!page.dict) return;
  auto annots = syntax::pdf_dict_get_array(*page.dict, "Annots");
  if (!annots) return;
  text_span_close(dev);
  ip::annotation_walk(
      *annots, [&](const syntax::PdfDict& dict, const std::optional<PdfObjRef>& ref,
                   bool widget_pass) { annotation_text(page, dict, ref, widget_pass, ctx, dev); });
}

}  // namespace

std::variant<PageRuns, std::string> text_extract_page_runs(
    std::span<const syntax::PdfPage> pages, uint64_t page_index,
    const ip::InterpreterSettings& settings, ExclusionSet exclusions,
    std::shared_ptr<ip::DocumentFontCache> fonts) {
  if (page_index >= pages.size()) return std::string("the page could not be read");
  const syntax::PdfPage& page = pages[page_index];
  auto [W, H] = page_size(page);

  // Warnings pass through a wrapper that notes kind 2 for the incomplete mark.
  auto flag = std::make_shared<uint8_t>(0);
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
  cache.fonts->document = std::move(fonts);
  ip::InterpretContext ctx =
      ip::interp_context_new(T, ip::Rect{0, 0, double(W), double(H)}, cache, doc, wrapped);
  text_page_forms_reset();
  TextDevice dev;
  dev.excluded_mcids = std::move(exclusions.excluded_mcids);
  dev.exclude_tables = exclusions.exclude_tables;
  dev.exclude_code = exclusions.exclude_code;
  dev.exclude_figures = exclusions.exclude_figures;
  dev.exclude_glyphless_spans = exclusions.exclude_glyphless_spans;
  dev.page_box = device_page_box(page, T);
  // Room for the glyphs of a dense page at once: growing one run at a time moved every run of
  // such a page a dozen times.
  dev.runs.reserve(kReservedRuns);

  ip::interp_decode_limit_set(settings.decode_budget);
  ip::interp_last_jbig2_outcome_set(0);
  const syntax::ResourcesRef resources =
      page.resources ? page.resources.ref()
                     : syntax::pdf_resources_new(nullptr, nullptr, page.ctx());
  bool stopped = false, read_error = false;
  {
    syntax::PdfPageContent content = syntax::pdf_page_content_bytes(page);
    ip::content_budget_take(content.budget);
    const uint64_t base = ctx.depth();
    ip::interp_save_state(ctx);
    syntax::Bytes buf;
    buf.reserve(kChunk);
    bool eos = false, first = true;
    const auto& stop = settings.stop_flag;
    while (true) {
      bool needs_more = true;
      if (!first) {
        syntax::ContentLexer lexer(syntax::ByteView(buf), false, eos);
        text_run_content(lexer, resources, ctx, dev);
        const size_t consumed = eos ? buf.size() : std::min(lexer.resume_position(), buf.size());
        needs_more = lexer.incomplete();
        buf.erase(buf.begin(), buf.begin() + ptrdiff_t(consumed));
      }
      first = false;
      if (eos || !needs_more) break;
      if (stop && stop->load(std::memory_order_relaxed)) break;
      if (buf.size() > kMaxRemainder) {
        stopped = true;
        break;
      }
      const size_t n = std::max(buf.size(), kChunk);
      if (syntax::stream_reader_read(content, buf, n) == 0) eos = true;
    }
    while (ctx.depth() > base) {
      const uint64_t before = ctx.depth();
      text_restore_state(ctx, dev);
      if (ctx.depth() == before) break;
    }
    read_error = content.exhausted || content.cut;
  }
  if (stopped || read_error || ip::interp_thread_state().incomplete) wrapped->warn(2);
  if (ip::color_fallback_flag()) {
    ip::color_fallback_flag_set(false);
    wrapped->warn(3);
  }
  if (settings.render_annotations) annotation_pass(page, ctx, dev);
  ip::interp_decode_limit_set(~uint64_t(0));
  ip::interp_last_jbig2_outcome_set(0);
  text_span_close(dev);
  text_match_replacement_spans(dev.runs, dev.spans);
  if (dev.mixed)
    return std::string(
        "a replacement text span mixes included and excluded content; disable the exclusions to "
        "count this page");
  return PageRuns{std::move(dev.runs), W, H, *flag};
}

std::variant<PageText, std::string> text_extract_page(
    std::span<const syntax::PdfPage> pages, uint64_t page_index,
    const ip::InterpreterSettings& settings, ExclusionSet exclusions,
    std::shared_ptr<ip::DocumentFontCache> fonts) {
  auto r =
      text_extract_page_runs(pages, page_index, settings, std::move(exclusions), std::move(fonts));
  if (auto* e = std::get_if<std::string>(&r)) return std::move(*e);
  PageRuns& pr = std::get<PageRuns>(r);
  return text_layout_runs(pr.runs, pr.width, pr.height, pr.incomplete);
}

std::string text_plain(const PageText& t) {
  std::string out;
  for (size_t i = 0; i < t.items.size(); ++i) {
    if (i > 0) {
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
