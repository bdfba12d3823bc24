#pragma once
// RenderContext: the drawing state of one target and the recording behind it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pdf/raster/core/paint.h"
#include "pdf/raster/cpu/dispatcher.h"

namespace folaria::raster {

// The settings word: the SIMD level lives in bits 16..23.
inline uint32_t settings_for_level(SimdLevel l) { return uint32_t(l) << 16; }
inline SimdLevel level_of_settings(uint32_t s) {
  uint8_t v = uint8_t(s >> 16);
  return v == 0 ? SimdLevel::Fallback : v == 1 ? SimdLevel::Sse4_2 : SimdLevel::Avx2;
}

// A finished context leaves its storage on its thread for the next context made there, reset to
// the state of a new one: a renderer that makes a context per page (and per group or soft mask)
// then grows its buffers and touches their pages once, not per context. Each thread keeps at
// most `bytes` of such storage (0 keeps none and frees what is kept); a context whose storage
// alone passes the bound frees it.
void set_context_storage_limit(size_t bytes);
size_t context_storage_limit();
// Bytes kept on this thread now.
size_t context_storage_kept();

// What a context is built with: the settings word and the bound of its recording (see
// SingleThreadedDispatcher::kRecordingBound).
struct ContextSettings {
  ContextSettings(uint32_t w = 0,  // NOLINT: implicit, as a settings word is settings
                  uint64_t bound = SingleThreadedDispatcher::kRecordingBound)
      : word(w), recording_bound(bound) {}
  uint32_t word;
  uint64_t recording_bound;
};

class RenderContext {
 public:
  // A level above what this processor runs is lowered to the detected one.
  RenderContext(uint16_t width, uint16_t height, ContextSettings settings);
  ~RenderContext();
  RenderContext(const RenderContext&) = delete;
  RenderContext& operator=(const RenderContext&) = delete;

  uint16_t width() const { return width_; }
  uint16_t height() const { return height_; }
  SimdLevel level() const { return dispatcher_->level; }

  void set_paint(ContextPaint p) { paint_ = std::move(p); }
  void set_paint_transform(const Affine& a) { paint_transform_ = a; }
  void set_transform(const Affine& a) { transform_ = a; }
  void set_fill_rule(FillRule r) { fill_rule_ = r; }
  void set_stroke(StrokeStyle s) { stroke_ = std::move(s); }
  void set_blend_mode(BlendMode b) { blend_mode_ = b; }
  void set_coverage_threshold(std::optional<uint8_t> t) { coverage_threshold_ = t; }
  void set_mask(Mask m) { mask_ = std::move(m); }
  void clear_mask() { mask_.reset(); }
  // When set, every fill is drawn in a layer of its own with this filter.
  void set_filter_effect(std::optional<Filter> f) { filter_effect_ = std::move(f); }
  void set_max_coverage(uint64_t limit) { dispatcher_->set_max_coverage(limit); }
  bool coverage_full() const { return dispatcher_->coverage_full; }
  // A render stopped through this flag drops its further draws and ends its rasterising at the
  // next band or tile with an error; pictures made for it (groups, masks) share the flag.
  void set_stop(std::shared_ptr<const std::atomic<bool>> stop) {
    dispatcher_->stop = std::move(stop);
  }
  const std::shared_ptr<const std::atomic<bool>>& stop() const { return dispatcher_->stop; }

  void fill_path(const Path& path);
  void stroke_path(const Path& path);
  // A path too long to be handed over whole, filled (or stroked) as one shape from its parts;
  // lines: room made at once for that many lines (a fill's segment count, say).
  void fill_path_parts(const PathParts& next, size_t lines = 0);
  void stroke_path_parts(const PathParts& next, size_t lines = 0);
  // A shape rasterised earlier (canvas_path_strips), moved by whole tiles (see the dispatcher).
  void fill_strips(const StripView& shape, int32_t dx, int32_t dy);
  const std::optional<uint8_t>& coverage_threshold() const { return coverage_threshold_; }
  void fill_rect(double x0, double y0, double x1, double y1);
  // The rectangle fill without the filter-effect layer.
  void fill_rect_direct(double x0, double y0, double x1, double y1);

  void push_clip(const Path& path);
  void pop_clip();
  void push_layer(std::optional<BlendMode> blend, std::optional<float> opacity, Mask mask);
  void push_clip_layer(const Path& path);
  void push_mask_layer(Mask mask);
  void push_dest_in_layer();
  // Not offered to the page renderer: a layer with a filter.
  void push_filter_layer(Filter filter, std::optional<BlendMode> blend = std::nullopt,
                         std::optional<float> opacity = std::nullopt, const Path* clip = nullptr);
  void pop_layer();
  void flush() { dispatcher_->flush(); }
  // Back to the state of a new context of the same size and level, keeping every buffer's
  // storage, so a renderer that draws many pictures of one size allocates only once.
  void reset();

  // Renders into a width × height × 4 byte buffer; an error text when the render could not be
  // done (wrong buffer length, unbalanced layers or clips, a broken invariant).
  // Image paints given by id are looked up through the resolver.
  std::optional<std::string> render_to_buffer(uint8_t* buf, size_t len, uint16_t width,
                                              uint16_t height, const ImageResolver& resolver = {},
                                              TargetHolds holds = TargetHolds::Anything);
  // The picture in a new pixmap of the context's size. A new pixmap is clear, so the pixels that
  // stay clear are not written. Error as render_to_buffer.
  std::optional<std::string> render_to_new_pixmap(Pixmap& out, const ImageResolver& resolver = {});

  SingleThreadedDispatcher& dispatcher() { return *dispatcher_; }
  const EncodedPaints& encoded_paints() const { return encoded_paints_; }

 private:
  template <typename F>
  void guarded(F&& f);
  void push_effect_layer();
  void pop_effect_layer();

  uint16_t width_, height_;
  uint32_t settings_;
  ContextPaint paint_ = SolidColor{{0, 0, 0, 1}};
  Affine paint_transform_;
  StrokeStyle stroke_;
  Affine transform_;
  FillRule fill_rule_ = FillRule::NonZero;
  BlendMode blend_mode_;
  std::optional<uint8_t> coverage_threshold_;
  Mask mask_;
  std::optional<Filter> filter_effect_;
  Path scratch_path_;
  EncodedPaints encoded_paints_;
  std::unique_ptr<SingleThreadedDispatcher> dispatcher_;
  // Exceptions in flight when it was made: more at its end means it is unwound mid-draw.
  int unwinding_ = 0;
  std::optional<std::string> error_;
};

}  // namespace folaria::raster
