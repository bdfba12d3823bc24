/*
 * Holds the current paint, transform, stroke, blend mode, mask and filter, and passes them with
 * each draw, clip or layer to a dispatcher that records them until a render call rasterizes.
 * Dispatchers are costly to set up, so a destroyed context hands its own to a small per-thread
 * pool from which the next context takes one. Recording goes through guarded(), which stores the
 * first broken invariant in error_; from then on recording calls do nothing and rendering returns
 * that message until reset(). Layers must be popped before rendering.
 */
#include "pdf/raster/cpu/context.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

#include "pdf/raster/cpu/simd_level.h"

namespace folaria::raster {

namespace {
// Caps the level the settings ask for at the one the machine has. The comparison is on the enum's
// numeric value, so SimdLevel must stay ordered from weakest to strongest.
SimdLevel usable_level(uint32_t settings) {
  SimdLevel want = level_of_settings(settings);
  SimdLevel have = detected_simd_level();
  return uint8_t(want) > uint8_t(have) ? have : want;
}
// The storage finished contexts left on this thread, most recent last.
constexpr size_t kMaxKept = 8;
// kept and bytes run in parallel: entry i of bytes is the size counted for dispatcher i, and total
// is their sum. Add and remove entries in both together, or trim() works from a wrong total. The
// starting limit is 48 MiB, 50331648 bytes.
struct StoragePool {
  std::vector<std::unique_ptr<SingleThreadedDispatcher>> kept;
  std::vector<size_t> bytes;
  size_t total = 0;
  size_t limit = size_t(48) << 20;
  ~StoragePool() { gone() = true; }
  // The flag is kept outside the pool object because it is read after the pool's destructor has
  // run. A plain bool has no destructor of its own, so it stays readable until the thread ends.
  static bool& gone() {
    thread_local bool g = false;  // the thread's pool is gone: its contexts free their own
    return g;
  }
  // The size is subtracted before its entry is erased. The slot in kept may already be empty, as
  // when take_storage() has moved the dispatcher out.
  void drop(size_t i) {
    total -= bytes[i];
    kept.erase(kept.begin() + std::ptrdiff_t(i));
    bytes.erase(bytes.begin() + std::ptrdiff_t(i));
  }
  // Evicts from the front, oldest first. With a limit of 48, sizes 20, 20 and 15 sum to 55, so the
  // first goes and 35 remain.
  void trim() {
    while (total > limit) drop(0);
  }
};

// Null once the thread's pool is destroyed (a context destroyed later frees its storage).
StoragePool* pool() {
  if (StoragePool::gone()) return nullptr;
  // Storage of no meaning, reset to a new dispatcher's state as it is kept: what the thread drew
  // before changes only the time to set a context up.
  thread_local StoragePool p;
  return &p;
}

// Kept storage that fits, made ready for a context of this size and level; a new dispatcher
// when none is kept. Storage of the same size and level is preferred: it needs no new grid.
std::unique_ptr<SingleThreadedDispatcher> take_storage(uint16_t w, uint16_t h, SimdLevel l) {
  StoragePool* p = pool();
  if (p && !p->kept.empty()) {
    size_t pick = p->kept.size() - 1;
    // Searches from the most recent entry back, as i-- > 0 visits 2, 1, 0 for three entries
    // without wrapping below zero. If nothing matches exactly, pick stays at the most recent one.
    for (size_t i = p->kept.size(); i-- > 0;) {
      const SingleThreadedDispatcher& d = *p->kept[i];
      if (d.wide.width == w && d.wide.height == h && d.level == l) {
        pick = i;
        break;
      }
    }
    // The dispatcher must be moved out before drop(), which erases its slot and would otherwise
    // destroy it.
    std::unique_ptr<SingleThreadedDispatcher> d = std::move(p->kept[pick]);
    p->drop(pick);
    // Kept storage was reset when it was kept; only another size or level needs more.
    if (d->wide.width != w || d->wide.height != h || d->level != l) d->reshape(w, h, l);
    return d;
  }
  return std::make_unique<SingleThreadedDispatcher>(w, h, l);
}

void keep_storage(std::unique_ptr<SingleThreadedDispatcher> d) {
  StoragePool* p = pool();
  if (!p || !d || p->limit == 0) return;
  // Back to a new dispatcher's state now, so that nothing the render referred to (images,
  // masks, filters) stays alive with the storage.
  d->reset();
  const size_t b = d->retained_bytes();
  // Storage larger than the whole limit is turned away here. If it were added, trim() would evict
  // every older entry before reaching it.
  if (b > p->limit) return;
  if (p->kept.size() == kMaxKept) p->drop(0);
  p->kept.push_back(std::move(d));
  p->bytes.push_back(b);
  p->total += b;
  p->trim();
}

}  // namespace

// Affects the calling thread's pool only. A lower limit evicts the oldest storage at once.
void set_context_storage_limit(size_t bytes) {
  if (StoragePool* p = pool()) {
    p->limit = bytes;
    p->trim();
  }
}

size_t context_storage_limit() {
  StoragePool* p = pool();
  return p ? p->limit : 0;
}

size_t context_storage_kept() {
  StoragePool* p = pool();
  return p ? p->total : 0;
}

RenderContext::RenderContext(uint16_t w, uint16_t h, ContextSettings settings)
    : width_(w),
      height_(h),
      settings_(settings.word),
      dispatcher_(take_storage(w, h, usable_level(settings.word))),
      unwinding_(std::uncaught_exceptions()) {
  // Set on every construction, since a pooled dispatcher may have served a context with other
  // settings.
  dispatcher_->recording_bound = settings.recording_bound;
}

RenderContext::~RenderContext() {
  // Storage left mid-draw (an exception on its way out, a broken invariant) is freed, not kept:
  // its state is not vouched for.
  if (error_ || std::uncaught_exceptions() > unwinding_) return;
  // Destructors are noexcept by default, so an exception leaving this one would end the program.
  try {
    keep_storage(std::move(dispatcher_));
  } catch (...) {
    // Keeping is an optimisation; the storage is freed instead.
  }
}

// The recording and encoded_paints_ are cleared together because recorded paints can refer to that
// list by index. Clearing error_ makes a failed context usable again; its size and settings stay.
void RenderContext::reset() {
  paint_ = SolidColor{{0, 0, 0, 1}};
  paint_transform_ = Affine{};
  stroke_ = StrokeStyle{};
  transform_ = Affine{};
  fill_rule_ = FillRule::NonZero;
  blend_mode_ = BlendMode{};
  coverage_threshold_.reset();
  mask_.reset();
  filter_effect_.reset();
  scratch_path_.clear();
  encoded_paints_.clear();
  dispatcher_->reset();
  error_.reset();
}

// Runs f unless an error is already stored, so the first message is the one kept. Only
// RasterInvariant is caught; other exceptions, such as a failed allocation, reach the caller.
template <typename F>
void RenderContext::guarded(F&& f) {
  if (error_) return;
  try {
    f();
  } catch (const RasterInvariant& e) {
    error_ = std::string("rasteriser invariant broken: ") + e.what();
  }
}

// The layer gets a default blend, full opacity and no mask, because the draw inside it applies the
// context's own blend mode and mask.
void RenderContext::push_effect_layer() {
  guarded([&] {
    dispatcher_->push_layer(nullptr, fill_rule_, transform_, BlendMode{}, 1.0f, coverage_threshold_,
                            nullptr, filter_effect_);
  });
}

void RenderContext::pop_effect_layer() {
  guarded([&] { dispatcher_->pop_layer(); });
}

void RenderContext::fill_path(const Path& path) {
  // Decided once, so the push and the pop agree. If the draw breaks an invariant, the pop is
  // skipped by guarded() too.
  const bool wrap = filter_effect_.has_value();
  if (wrap) push_effect_layer();
  guarded([&] {
    Paint p = canvas_encode_paint(paint_, paint_transform_, transform_, encoded_paints_);
    dispatcher_->fill_path(path, fill_rule_, transform_, p, blend_mode_, coverage_threshold_, mask_,
                           encoded_paints_);
  });
  if (wrap) pop_effect_layer();
}

// The shape is already strips, so fill_rule_ and coverage_threshold_ play no part. dx and dy are
// passed for the shape, while transform_ is used only to encode the paint.
void RenderContext::fill_strips(const StripView& shape, int32_t dx, int32_t dy) {
  const bool wrap = filter_effect_.has_value();
  if (wrap) push_effect_layer();
  guarded([&] {
    Paint p = canvas_encode_paint(paint_, paint_transform_, transform_, encoded_paints_);
    dispatcher_->fill_strips(shape, dx, dy, p, blend_mode_, mask_, encoded_paints_);
  });
  if (wrap) pop_effect_layer();
}

void RenderContext::stroke_path(const Path& path) {
  guarded([&] {
    Paint p = canvas_encode_paint(paint_, paint_transform_, transform_, encoded_paints_);
    dispatcher_->stroke_path(path, stroke_, transform_, p, blend_mode_, coverage_threshold_, mask_,
                             encoded_paints_);
  });
}

void RenderContext::fill_path_parts(const PathParts& next, size_t lines) {
  const bool wrap = filter_effect_.has_value();
  if (wrap) push_effect_layer();
  guarded([&] {
    Paint p = canvas_encode_paint(paint_, paint_transform_, transform_, encoded_paints_);
    // The null stroke marks a fill; stroke_path_parts() passes &stroke_ here and a fixed NonZero
    // rule instead of fill_rule_.
    dispatcher_->draw_parts(next, lines, nullptr, fill_rule_, transform_, p, blend_mode_,
                            coverage_threshold_, mask_, encoded_paints_);
  });
  if (wrap) pop_effect_layer();
}

void RenderContext::stroke_path_parts(const PathParts& next, size_t lines) {
  guarded([&] {
    Paint p = canvas_encode_paint(paint_, paint_transform_, transform_, encoded_paints_);
    dispatcher_->draw_parts(next, lines, &stroke_, FillRule::NonZero, transform_, p, blend_mode_,
                            coverage_threshold_, mask_, encoded_paints_);
  });
}

void RenderContext::fill_rect(double x0, double y0, double x1, double y1) {
  const bool wrap = filter_effect_.has_value();
  if (wrap) push_effect_layer();
  fill_rect_direct(x0, y0, x1, y1);
  if (wrap) pop_effect_layer();
}

// Draws without the effect layer that fill_rect() puts around it when a filter is set.
void RenderContext::fill_rect_direct(double x0, double y0, double x1, double y1) {
  guarded([&] {
    Paint p = canvas_encode_paint(paint_, paint_transform_, transform_, encoded_paints_);
    const Affine& t = transform_;
    // The limit is about 0.000244. A larger value in either field, a NaN (which fails the
    // comparison) or a coverage threshold leads to the path fill below, which accepts a threshold
    // where the dispatcher's fill_rect does not.
    if (std::abs(t.b) <= 1.0 / 4096 && std::abs(t.c) <= 1.0 / 4096 && !coverage_threshold_) {
      Vec2 c[4] = {t.apply({x0, y0}), t.apply({x1, y0}), t.apply({x0, y1}), t.apply({x1, y1})};
      // std::min with a NaN depends on argument order, so a NaN corner is passed over for the
      // other value; the result is NaN only if both are.
      auto nmin = [](double a, double b) {
        return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b);
      };
      auto nmax = [](double a, double b) {
        return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b);
      };
      // The transform may flip the rectangle, so the box comes from all four corners: x values 10,
      // 4, 10, 4 give 4 to 10.
      double mnx = c[0].x, mny = c[0].y, mxx = c[0].x, mxy = c[0].y;
      for (int i = 1; i < 4; i++) {
        mnx = nmin(mnx, c[i].x);
        mny = nmin(mny, c[i].y);
        mxx = nmax(mxx, c[i].x);
        mxy = nmax(mxy, c[i].y);
      }
      dispatcher_->fill_rect(mnx, mny, mxx, mxy, p, blend_mode_, mask_, encoded_paints_);
      return;
    }
    scratch_path_.clear();
    scratch_path_.rect(x0, y0, x1, y1);
    dispatcher_->fill_path(scratch_path_, fill_rule_, transform_, p, blend_mode_,
                           coverage_threshold_, mask_, encoded_paints_);
  });
}

void RenderContext::push_clip(const Path& path) {
  guarded([&] { dispatcher_->push_clip(path, fill_rule_, transform_, coverage_threshold_); });
}

void RenderContext::pop_clip() {
  guarded([&] { dispatcher_->pop_clip(); });
}

void RenderContext::push_layer(std::optional<BlendMode> blend, std::optional<float> opacity,
                               Mask mask) {
  guarded([&] {
    Mask m = mask;
    // A mask of another size is dropped, not reported: a 100 by 100 mask on a 200 by 100 context
    // gives an unmasked layer.
    if (m && (m->width != width_ || m->height != height_)) m.reset();
    dispatcher_->push_layer(nullptr, fill_rule_, transform_, blend.value_or(BlendMode{}),
                            opacity.value_or(1.0f), coverage_threshold_, std::move(m),
                            std::nullopt);
  });
}

// Closed with pop_layer(), not pop_clip(), as it opens a layer.
void RenderContext::push_clip_layer(const Path& path) {
  guarded([&] {
    dispatcher_->push_layer(&path, fill_rule_, transform_, BlendMode{}, 1.0f, coverage_threshold_,
                            nullptr, std::nullopt);
  });
}

void RenderContext::push_mask_layer(Mask mask) { push_layer(std::nullopt, std::nullopt, mask); }

// Destination-in keeps what lies beneath only where this layer has coverage, so a layer left empty
// erases what is beneath it.
void RenderContext::push_dest_in_layer() {
  push_layer(BlendMode{Mix::Normal, Compose::DestIn}, 1.0f, nullptr);
}

void RenderContext::push_filter_layer(Filter filter, std::optional<BlendMode> blend,
                                      std::optional<float> opacity, const Path* clip) {
  guarded([&] {
    dispatcher_->push_layer(clip, fill_rule_, transform_, blend.value_or(BlendMode{}),
                            opacity.value_or(1.0f), coverage_threshold_, nullptr,
                            std::move(filter));
  });
}

void RenderContext::pop_layer() {
  guarded([&] { dispatcher_->pop_layer(); });
}

std::optional<std::string> RenderContext::render_to_buffer(uint8_t* buf, size_t len, uint16_t width,
                                                           uint16_t height,
                                                           const ImageResolver& resolver,
                                                           TargetHolds holds) {
  if (error_) return error_;
  // Four bytes per pixel: 200 by 100 needs 80000. The cast makes the product size_t, as 65535 *
  // 65535 would overflow int. This failure and the open-layer one are not stored in error_, so the
  // call can be repeated once corrected.
  if (len != size_t(width) * height * 4) return std::string("render buffer has the wrong length");
  if (!dispatcher_->wide.layer_stack.empty()) return std::string("render with a layer still open");
  return dispatcher_->rasterize(buf, len, width, height, encoded_paints_, resolver, holds);
}

std::optional<std::string> RenderContext::render_to_new_pixmap(Pixmap& out,
                                                               const ImageResolver& resolver) {
  // out is replaced before any check, so it changes even when an error is returned.
  out = canvas_pixmap_new(width_, height_);
  return render_to_buffer(out.bytes(), out.data.size() * 4, width_, height_, resolver,
                          TargetHolds::Zeros);
}

}  // namespace folaria::raster
