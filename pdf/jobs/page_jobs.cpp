// The page-job queue, the settings of a job and the running of one render or text job.
#include "pdf/jobs/page_jobs.h"

#include <pthread.h>

#include <cmath>
#include <cstring>
#include <exception>
#include <future>
#include <limits>
#include <system_error>

#include "pdf/interpret/context.h"
#include "pdf/syntax/prefault.h"
#include "pdf/text/cjk_fonts.h"
#include "pdf/text/extract.h"
#include "pdf/text/failure.h"
#include "pdf/text/runs_text.h"

namespace folaria::jobs {

using namespace folaria::text;

namespace {

// Saturating sum: the test runs before the addition, since max - b can't wrap while a + b could.
// Sizes built with it stick at the maximum instead of wrapping to a small number that would slip
// under a budget.
uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}
// Saturating product. The a != 0 test guards the division, and a zero factor falls through to a
// plain 0.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a)
    return std::numeric_limits<uint64_t>::max();
  return a * b;
}

// Reading the bits makes equality hold for any float: a NaN scale equals itself, which a key in a
// hash table needs, while 0.0 and -0.0 count as different keys.
uint32_t f32_bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Folds one value into the running hash. The shifts of h make the result depend on the order of
// the calls, so swapping x and y of a tile gives other input to the hash.
uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}

// A cleared pixel buffer. A page raster is megabytes: clearing it page by page takes one fault
// per 4 KiB, which costs more than the clearing; the system is asked to supply its pages in one
// go first (where it cannot, the faults happen as before).
std::vector<uint32_t> cleared_pixels(size_t count) {
  std::vector<uint32_t> pixels;
  pixels.reserve(count);
  // The reserved memory is touched before the vector has any elements; the resize below then fits
  // the capacity and clears the same block without moving it.
  syntax::prefault_for_write(pixels.data(), count * sizeof(uint32_t));
  pixels.resize(count);  // value-initialised, so cleared by memset
  return pixels;
}

// Below this size a page's buffer is cleared on the job's own thread: starting a helper costs
// more than the clearing.
constexpr size_t kPreparedAhead = size_t(1) << 20;

// A cleared pixel buffer made on a short-lived helper thread while the page is interpreted (its
// page faults and clearing are a fifth of a page job); none when no thread could be started.
std::future<std::vector<uint32_t>> pixels_ahead(size_t count) {
  // An invalid future is the sign for "not prepared", so the caller must test valid() before
  // get(). A 512 x 512 raster is 1048576 bytes, exactly the limit, and still gets a helper.
  if (count * sizeof(uint32_t) < kPreparedAhead) return {};
  try {
    // The count is captured by value, so the helper touches nothing of the caller's. An exception
    // thrown while the buffer is made is kept in the future and comes out of get(). Destroying a
    // future from std::async waits for its thread, so an unused buffer never outlives the job.
    return std::async(std::launch::async, [count] {
      // Linux keeps 15 bytes of a thread name; the helper is not one of the pool's threads.
      pthread_setname_np(pthread_self(), "folaria-pixels");
      return cleared_pixels(count);
    });
  } catch (const std::system_error&) {
    return {};
  }
}

}  // namespace

bool PageJobKey::operator==(const PageJobKey& o) const {
  if (page_index != o.page_index || job_kind != o.job_kind) return false;
  // Presence is compared first, so that both tiles can be dereferenced on the next line.
  if (tile.has_value() != o.tile.has_value()) return false;
  if (tile && !(*tile == *o.tile)) return false;
  return f32_bits(scale) == f32_bits(o.scale) && variant == o.variant &&
         skip_tiny_images == o.skip_tiny_images;
}

// Mixes the same fields that operator== compares, with the scale again as bits, so equal keys hash
// alike. A field added to one must be added to the other.
size_t PageJobKeyHash::operator()(const PageJobKey& k) const {
  uint64_t h = 0x243F6A8885A308D3ull;
  h = mix(h, k.page_index);
  h = mix(h, uint64_t(k.job_kind));
  h = mix(h, k.tile ? 1 : 0);
  if (k.tile) {
    h = mix(h, k.tile->x);
    h = mix(h, k.tile->y);
    h = mix(h, k.tile->width);
    h = mix(h, k.tile->height);
  }
  h = mix(h, f32_bits(k.scale));
  h = mix(h, k.variant);
  h = mix(h, k.skip_tiny_images ? 1 : 0);
  return size_t(h);
}

// ---- the queue ----

std::optional<PageJobKey> pool_take_job(PageJobQueue& q) {
  std::lock_guard<std::mutex> lock(q.lock);
  if (q.closed || q.outcomes.size() >= q.max_outcomes || q.queued_bytes >= q.byte_budget ||
      q.pending.empty())
    return std::nullopt;
  // The back of the list has the lowest want sequence and is cheap to remove. The key moves from
  // pending to in_flight under one lock, so no other thread sees it in neither place.
  PageJobKey key = q.pending.back();
  q.pending.pop_back();
  q.in_flight.insert(key);
  return key;
}

// True tells the worker to drop the job, whose in-flight mark is then already gone. On false the
// mark stays, and the job must still end in a post, a return or a forget.
bool pool_discard_if_unwanted(PageJobQueue& q, const PageJobKey& key) {
  std::lock_guard<std::mutex> lock(q.lock);
  if (!q.closed && q.wanted.count(key)) return false;
  q.in_flight.erase(key);
  return true;
}

void pool_requeue_if_wanted(PageJobQueue& q, const PageJobKey& key) {
  // The mark is cleared before any early return, so the key leaves in_flight even when it isn't
  // queued again.
  q.in_flight.erase(key);
  if (q.closed || q.wanted.empty()) return;
  auto it = q.wanted.find(key);
  if (it == q.wanted.end()) return;
  // A key already pending is left where it is; a second entry would run the same job twice.
  for (const PageJobKey& k : q.pending)
    if (k == key) return;
  const uint64_t t = it->second;
  // The want sequence of a pending entry. One no longer wanted counts as the largest value, which
  // ranks it at the front, the end taken last.
  auto seq = [&](size_t i) {
    auto w = q.wanted.find(q.pending[i]);
    return w == q.wanted.end() ? std::numeric_limits<uint64_t>::max() : w->second;
  };
  // Binary search for the insertion point in a list that descends by sequence. With sequences 9,
  // 7, 4 and t = 5, base goes to 1 (7 > 5) and stays there (4 is not), then the check after the
  // loop moves it to 2, giving 9, 7, 5, 4. An equal sequence ends up behind the new key and so is
  // taken first.
  size_t base = 0, size = q.pending.size();
  while (size > 1) {
    const size_t half = size / 2, mid = base + half;
    if (seq(mid) > t) base = mid;
    size -= half;
  }
  if (!q.pending.empty() && seq(base) > t) base += 1;
  q.pending.insert(q.pending.begin() + ptrdiff_t(base), key);
}

void pool_return_job(PageJobQueue& q, const PageJobKey& key) {
  {
    std::lock_guard<std::mutex> lock(q.lock);
    pool_requeue_if_wanted(q, key);
  }
  // Notified after the lock is released, so that a woken thread needn't wait for this one to let
  // go of it.
  q.queue_changed.notify_all();
}

// Ends a job without queueing it again, even if it is still wanted, and without waking anyone.
void pool_forget_job(PageJobQueue& q, const PageJobKey& key) {
  std::lock_guard<std::mutex> lock(q.lock);
  q.in_flight.erase(key);
}

// The weight of an outcome against the byte budget. Capacities are counted, not sizes, because
// they are what the vectors hold in memory. A 612 x 792 raster with exact capacity and neither
// error nor text weighs 144 + 4 * 484704 = 1938960.
uint64_t pool_outcome_size(const PageJobOutcome& o) {
  uint64_t n = sat_add(144, sat_mul(4, o.pixels.capacity()));
  if (o.error) n = sat_add(n, o.error->capacity());
  if (o.text) {
    const PageText& t = *o.text;
    n = sat_add(n, 80);
    n = sat_add(n, sat_mul(80, t.items.capacity()));
    n = sat_add(n, sat_mul(4, t.line_numbers.capacity()));
    n = sat_add(n, t.space_flags.capacity());
    for (const TextRun& r : t.items) n = sat_add(n, r.text.capacity());
  }
  return n;
}

bool pool_post_outcome(PageJobQueue& q, PageJobOutcome outcome, std::vector<SharedFlag> flags) {
  // Measured before the lock is taken, so that walking all text runs doesn't hold up other
  // threads.
  const uint64_t size = pool_outcome_size(outcome);
  std::unique_lock<std::mutex> lock(q.lock);
  // Conditions are checked afresh on each turn, since the wait releases the lock: the key may have
  // become unwanted, a flag may have dropped or the queue may have closed meanwhile.
  while (!q.closed) {
    if (q.wanted.empty() || !q.wanted.count(outcome.key)) {
      q.in_flight.erase(outcome.key);
      return false;
    }
    // Every flag must still be true for the outcome to count; a null flag counts as false.
    bool all_valid = true;
    for (const SharedFlag& f : flags)
      if (!f || !f->load()) all_valid = false;
    if (!all_valid) {
      // The work is out of date but the key is still wanted, so the outcome is dropped and the job
      // queued again.
      pool_requeue_if_wanted(q, outcome.key);
      lock.unlock();
      q.queue_changed.notify_all();
      return false;
    }
    // An empty queue takes an outcome of any size. Without that, a raster of 64000000 pixels,
    // 256000000 bytes, could never pass the default budget of 33554432 and its worker would wait
    // until the queue closed.
    if (q.outcomes.size() < q.max_outcomes &&
        (q.outcomes.empty() || sat_add(q.queued_bytes, size) <= q.byte_budget)) {
      // The mark is erased while outcome.key is still intact; the outcome is moved away two lines
      // below.
      q.in_flight.erase(outcome.key);
      q.queued_bytes = sat_add(q.queued_bytes, size);
      q.outcomes.push_back(OutcomeEntry{std::move(outcome), std::move(flags), size});
      lock.unlock();
      q.queue_changed.notify_all();
      return false;
    }
    // The flags are plain atomics, and storing to one doesn't signal this condition. The 25 ms
    // limit makes the loop read them again even when no notification comes.
    q.queue_changed.wait_for(lock, std::chrono::nanoseconds(25000000));
  }
  q.in_flight.erase(outcome.key);
  return true;
}

// Turns a result into an outcome and takes over its buffers. A failed result passes on only its
// message and incomplete_why; the crashed mark has no place in the outcome, so a caller that needs
// it must read it beforehand.
PageJobOutcome pool_job_outcome(PageJobKey key, MonoTime start, PageJobResult result,
                                std::vector<uint8_t> warning_codes) {
  const MonoTime now = MonoClock::now();
  uint32_t elapsed = 0;
  if (now > start) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
    const uint64_t secs = uint64_t(ns / 1000000000), sub = uint64_t(ns % 1000000000);
    // Whole milliseconds, cut off rather than rounded: 2.345678 s gives 2 * 1000 + 345 = 2345. The
    // arithmetic is modulo 2^32, so it starts again from 0 after about 49.7 days.
    elapsed = uint32_t(uint32_t(secs) * 1000u + uint32_t(sub / 1000000));
  }
  PageJobOutcome o;
  o.key = std::move(key);
  o.warning_codes = std::move(warning_codes);
  o.elapsed = elapsed;
  o.incomplete_why = std::move(result.incomplete_why);
  if (result.ok) {
    o.pixels = std::move(result.pixels);
    o.width = result.width;
    o.height = result.height;
    o.text = std::move(result.text);
  } else {
    o.error = std::move(result.message);
  }
  return o;
}

// ---- settings ----

std::vector<uint8_t> WarningCollector::take() {
  std::lock_guard<std::mutex> l(lock);
  std::vector<uint8_t> out = std::move(codes);
  // A moved-from vector has an unspecified content, so it is emptied explicitly. After this a code
  // taken earlier can be recorded again.
  codes.clear();
  return out;
}

// Settings shared by the jobs of a document. What varies by job, such as the warning sink and
// skip_tiny_images, is filled in on copies later.
interpret::InterpreterSettings pool_interpreter_settings(const DocumentOptions& options) {
  interpret::InterpreterSettings s;
  // The default resolver is passed in and replaced by the result, so it must be read before the
  // assignment.
  s.font_resolver = system_font_resolver_new(s.font_resolver, options.system_fonts);
  // A limit of 0 is a real limit and is passed on; only an absent one becomes 1 GiB.
  s.decode_budget = options.decode_limit ? *options.decode_limit : 1073741824;
  s.layer_overrides = options.layer_overrides;
  s.annotation_visibility_overrides = options.annotation_visibility_overrides;
  s.annotation_appearance_overrides = options.annotation_appearance_overrides;
  s.render_annotations = true;
  s.links_and_widgets_only = options.only_links_and_widgets;
  s.apply_usage = !options.ignore_layer_usage;
  s.skip_tiny_images = false;
  s.notice_sink = options.notices;
  return s;
}

interpret::InterpreterSettings pool_job_settings(const interpret::InterpreterSettings& settings,
                                                 std::shared_ptr<WarningCollector> collector) {
  interpret::InterpreterSettings s = settings;
  // The sink shares ownership of the collector, which therefore lives as long as any copy of these
  // settings. A null collector drops warnings.
  s.warning_sink = std::make_shared<const interpret::WarningSinkFn>(
      [collector = std::move(collector)](uint8_t kind) {
        if (kind < 2 || kind > 5 || !collector) return;
        const uint8_t code = uint8_t(kind - 2);
        // The lock covers the search and the insertion together, so two threads can't both add the
        // same code. The list never exceeds four entries, which keeps the linear search cheap.
        std::lock_guard<std::mutex> l(collector->lock);
        for (uint8_t c : collector->codes)
          if (c == code) return;
        collector->codes.push_back(code);
      });
  return s;
}

// ---- running a job ----

namespace {

// Page indexes count from 0, messages from 1.
std::string page_no(uint64_t index) { return std::to_string(index + 1); }

PageJobResult run_text_job(const syntax::PdfDocument& doc,
                           const interpret::InterpreterSettings& settings, const PageJobKey& key,
                           std::shared_ptr<interpret::DocumentFontCache> fonts) {
  try {
    // The extractor answers with a string when it has no page to give; that text is replaced by
    // the message render jobs use too.
    auto r =
        text_extract_page(doc.pages, key.page_index, settings, ExclusionSet{}, std::move(fonts));
    if (std::holds_alternative<std::string>(r))
      return PageJobResult::failure("page " + page_no(key.page_index) + " does not exist");
    PageJobResult ok;
    ok.ok = true;
    // Copied out first, because the next line moves the whole PageText away.
    ok.incomplete_why = std::get<PageText>(r).incomplete_why;
    ok.text = std::make_shared<const PageText>(std::move(std::get<PageText>(r)));
    return ok;
  } catch (...) {
    return PageJobResult::failure("text extraction crashed on page " + page_no(key.page_index) +
                                      ": " + failure_message(std::current_exception()),
                                  true);
  }
}

}  // namespace

// Works out the raster without drawing. Order matters: the box in points is settled first, then
// turned, then checked, and only then scaled to pixels.
std::variant<RasterPlan, RasterPlanFailure> pool_plan_raster(const syntax::PdfPage& page,
                                                             const DocumentOptions& options,
                                                             const std::array<uint8_t, 8>& display,
                                                             const PageJobKey& key) {
  // 4..6. Page size in points.
  auto maxn = [](double a, double crop) {
    // A NaN on either side yields the crop value, unlike bare fmax, which would drop a NaN crop
    // edge. A NaN crop edge so survives to the finiteness check and is refused there.
    return std::isnan(a) || std::isnan(crop) ? crop : std::fmax(a, crop);
  };
  auto minn = [](double a, double crop) {
    return std::isnan(a) || std::isnan(crop) ? crop : std::fmin(a, crop);
  };
  const auto& c = page.crop_box;
  const auto& m = page.media_box;
  const double x0 = maxn(m[0], c[0]), x1 = minn(m[2], c[2]);
  const double y0 = maxn(m[1], c[1]), y1 = minn(m[3], c[3]);
  // The inner fmax turns a negative extent into 0. With a media box of 0 to 100 and a crop box of
  // 200 to 300, x0 is 200 and x1 is 100, so the width is 0 and the page falls back to 612 x 792.
  float width = std::fabs(float(std::fmax(x1, x0) - x0));
  float height = std::fabs(float(std::fmax(y1, y0) - y0));
  const float u = page.user_unit;
  constexpr float kTiny = 1.0f / 4096;
  if (width <= kTiny || height <= kTiny) {
    width = 612;
    height = 792;
  } else {
    // The smallest side that still gives 1 after multiplying by the user unit: with u = 2 it is
    // 0.5. nextafter makes up for a reciprocal rounded down. For u = 0 it is infinite, W turns
    // into NaN and the page is refused.
    float mm = 1.0f / u;
    if (u * mm < 1.0f && !std::isnan(mm) && mm != std::numeric_limits<float>::infinity())
      mm = std::nextafter(mm, std::numeric_limits<float>::infinity());
    if (!std::isnan(width)) width = float(std::fmax(double(width), double(mm)));
    if (!std::isnan(height)) height = float(std::fmax(double(height), double(mm)));
  }
  float W = width * u, H = height * u;
  // Swapped before the check, so the message shows the box as turned.
  if (page.rotation == 1 || page.rotation == 3) std::swap(W, H);
  // 7.
  if (!std::isfinite(W) || !std::isfinite(H) || W < 0.5f || H < 0.5f)
    return RasterPlanFailure{"page " + page_no(key.page_index) +
                             " has an empty or invalid page box (" + format_f32(W) + "\u00D7" +
                             format_f32(H) + " pt)"};
  // 8. Background.
  std::array<float, 4> bg{1, 1, 1, 1};
  if (display[0] != 2) {
    const float k = 1.0f / 255.0f;
    bg = {display[5] * k, display[6] * k, display[7] * k, 1};
  }
  // Set last, so transparency wins over both white and the display colour.
  if (options.transparent_background) bg = {0, 0, 0, 0};
  RasterPlan plan;
  float s = 1;
  uint32_t pw = 1, ph = 1;
  float ox = 0, oy = 0;
  if (key.tile) {
    // 9. Tiles.
    s = std::fmin(400.0f, std::fmax(0.01f, key.scale));
    if (std::isnan(key.scale)) s = 0.01f;
    pw = std::min<uint32_t>(key.tile->width, 4096);
    ph = std::min<uint32_t>(key.tile->height, 4096);
    if (pw == 0) pw = 1;
    if (ph == 0) ph = 1;
    ox = float(key.tile->x);
    oy = float(key.tile->y);
  } else {
    // 10. Whole page.
    const float a = std::fmax(W, 1.0f), b = std::fmax(H, 1.0f);
    // Two upper limits on the scale: the longer side within 8192 pixels, and the area within
    // 64000000. For 612 x 792 they are about 10.34 and 11.49, so the side decides.
    const float side = 8192.0f / std::fmax(a, b);
    const float area = std::sqrt(64000000.0f / (a * b));
    // The smallest of the three values that aren't NaN; starting from NaN means "none yet".
    float eff = std::numeric_limits<float>::quiet_NaN();
    for (float v : {key.scale, side, area})
      if (!std::isnan(v)) eff = std::isnan(eff) ? v : std::fmin(eff, v);
    // Kept above zero, as a * b may overflow to infinity for a huge page and make the area limit
    // 0.
    const float maximum = std::fmax(std::fmin(side, area), std::numeric_limits<float>::min());
    // A requested scale of 0, below 0 or NaN renders at the largest scale the limits permit.
    s = (std::isfinite(eff) && eff > 0) ? eff : maximum;
    if (options.strict_scale) {
      const float r = key.scale;
      // s is already capped by the limits, so r > s holds exactly when the request was above them.
      if (std::isnan(r) || r == 0 || std::isinf(r) || r < 0 || r > s)
        return RasterPlanFailure{"requested page " + page_no(key.page_index) + " raster scale " +
                                 format_f32(r) + " exceeds renderer limits (maximum scale " +
                                 format_f32(s) + ")"};
    }
    auto px = [](float side_pt, float sc) -> uint32_t {
      // The allowance is taken off before rounding up, so a sliver no larger than it adds no row
      // or column.
      const float v = side_pt * sc - render::kPartialPixel;
      if (!std::isfinite(v)) return 1;
      float cv = std::ceil(v);
      if (cv < 1) cv = 1;
      // Bounded before the cast, since converting a float outside the range of uint32_t is
      // undefined.
      uint32_t n = cv >= 4294967295.0f ? 4294967295u : uint32_t(cv);
      return std::min<uint32_t>(n, 8192);
    };
    pw = px(W, s);
    ph = px(H, s);
  }
  // 11.
  if (uint64_t(pw) * ph > 64000000)
    return RasterPlanFailure{"page " + page_no(key.page_index) + " raster size " +
                             std::to_string(pw) + "x" + std::to_string(ph) +
                             " exceeds renderer pixel limit"};
  plan.width = pw;
  plan.height = ph;
  plan.scale = s;
  plan.offset_x = ox;
  plan.offset_y = oy;
  plan.background = bg;
  return plan;
}

PageJobResult pool_run_page_job(const syntax::PdfDocument& doc, render::RenderCache& cache,
                                const interpret::InterpreterSettings& settings,
                                const DocumentOptions& options, const PageJobKey& key) {
  // 1. Plain renders: private settings and cache when overrides or system fonts would apply.
  const bool plain = (key.variant & kPlainRenderBit) != 0;
  std::optional<interpret::InterpreterSettings> private_settings;
  std::optional<render::RenderCache> private_cache;
  std::array<uint8_t, 8> display = options.display;
  if (plain) {
    const bool vis = settings.annotation_visibility_overrides &&
                     !settings.annotation_visibility_overrides->empty();
    const bool app = settings.annotation_appearance_overrides &&
                     !settings.annotation_appearance_overrides->empty();
    // Only when one of these would change the picture does the plain job pay for its own settings
    // and an empty cache; otherwise it shares the document's.
    if (vis || app || options.system_fonts || options.plain_layer_overrides) {
      DocumentOptions off = options;
      off.system_fonts = false;
      // Starts from the caller's settings, so the warning sink and the stop flag stay in force.
      interpret::InterpreterSettings p = settings;
      p.font_resolver = pool_interpreter_settings(off).font_resolver;
      p.layer_overrides =
          options.plain_layer_overrides ? options.plain_layer_overrides : settings.layer_overrides;
      p.annotation_visibility_overrides =
          std::make_shared<std::vector<interpret::VisibilityOverride>>();
      p.annotation_appearance_overrides =
          std::make_shared<std::vector<interpret::AppearanceOverride>>();
      private_settings = std::move(p);
      // What is cached under the private fonts and overrides stays out of the shared cache, and
      // the other way round.
      private_cache = render::pdf_render_cache_new();
    }
    // Applied to every plain job, private settings or not. Mode 2 also keeps the planned
    // background white, so the zero colour bytes aren't read for it.
    display = {2, 0, 0, 0, 0, 0, 0, 0};
  }
  const interpret::InterpreterSettings& js = private_settings ? *private_settings : settings;
  // 2. Text jobs.
  // Only the fonts of the document are taken from the render cache, and only under the
  // document's own settings (a plain job's substitutes differ).
  if (key.job_kind == JobKind::Text) {
    return run_text_job(
        doc, js, key,
        private_settings || !cache.interp.fonts ? nullptr : cache.interp.fonts->document);
  }
  // 3. Render jobs.
  if (key.page_index >= doc.pages.size())
    return PageJobResult::failure("page " + page_no(key.page_index) + " does not exist");
  const syntax::PdfPage& page = doc.pages[key.page_index];
  auto planned = pool_plan_raster(page, options, display, key);
  if (auto* f = std::get_if<RasterPlanFailure>(&planned)) return PageJobResult::failure(f->message);
  const RasterPlan& p = std::get<RasterPlan>(planned);
  const uint32_t pw = p.width, ph = p.height;
  // 12..15.
  try {
    const size_t count = size_t(pw) * ph;
    // Both live inside the try block, so leaving it by any path first waits for a helper that is
    // still running.
    std::future<std::vector<uint32_t>> ahead;
    std::vector<uint32_t> pixels;
    std::exception_ptr no_buffer;
    // The buffer is taken when the renderer needs it; a failure to make it is reported as it was
    // when the buffer came first, from this function's own handler.
    auto buffer = [&]() -> uint8_t* {
      try {
        // get() empties the future, so a further request would build a fresh buffer here. It also
        // rethrows what went wrong in the helper.
        pixels = ahead.valid() ? ahead.get() : cleared_pixels(count);
        return reinterpret_cast<uint8_t*>(pixels.data());
      } catch (...) {
        // The exception is kept and null returned, so it doesn't travel through the renderer.
        no_buffer = std::current_exception();
        return nullptr;
      }
    };
    render::PageRenderSettings prs;
    // The display record is the renderer's recolouring record, copied byte for byte: mode,
    // scope, the dark colour and the light colour (which doubles as the background above).
    prs.recolor.mode = display[0];
    prs.recolor.scope = display[1];
    for (size_t k = 0; k < 3; k++) {
      prs.recolor.dark[k] = display[2 + k];
      prs.recolor.light[k] = display[5 + k];
    }
    for (int k = 0; k < 4; k++) prs.background[k] = p.background[size_t(k)];
    // Fits 16 bits: the plan never exceeds 8192 a side.
    prs.width = uint16_t(pw);
    prs.height = uint16_t(ph);
    prs.scale_x = prs.scale_y = p.scale;
    prs.offset_x = p.offset_x;
    prs.offset_y = p.offset_y;
    interpret::InterpreterSettings rset = js;
    if (plain) rset.apply_usage = false;
    rset.skip_tiny_images = key.skip_tiny_images;
    render::RenderCache& rc = private_cache ? *private_cache : cache;
    render::PageRenderOutcome drawn = render::pdf_render_page(
        page, rc, rset, prs, count * 4, buffer, nullptr, [&] { ahead = pixels_ahead(count); });
    const std::optional<std::string>& err = drawn.error;
    // Comes before the renderer's own error is looked at, so the true cause is reported rather
    // than whatever followed from the null buffer.
    if (no_buffer) std::rethrow_exception(no_buffer);
    // A render given up midway is no fault of the page.
    if (err && rset.stop_flag && rset.stop_flag->load())
      return PageJobResult::failure("the render of page " + page_no(key.page_index) +
                                    " was stopped");
    // Marked as crashed, unlike the stopped render above. A stop flag raised after a render
    // finished without error changes nothing, as both tests need err.
    if (err)
      return PageJobResult::failure(
          "renderer crashed on page " + page_no(key.page_index) + ": " + *err, true);
    PageJobResult ok;
    ok.ok = true;
    ok.pixels = std::move(pixels);
    ok.width = pw;
    ok.height = ph;
    ok.incomplete_why = std::move(drawn.incomplete_why);
    return ok;
  } catch (...) {
    return PageJobResult::failure("renderer crashed on page " + page_no(key.page_index) + ": " +
                                      failure_message(std::current_exception()),
                                  true);
  }
}

}  // namespace folaria::jobs
