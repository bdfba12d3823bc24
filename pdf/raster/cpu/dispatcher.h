#pragma once
// The single-threaded dispatcher: records draws as strips and wide-tile commands under a
// coverage budget, then renders them through the fine stage.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pdf/raster/core/render_graph.h"
#include "pdf/raster/core/strips.h"
#include "pdf/raster/core/wide.h"
#include "pdf/raster/cpu/fine.h"

namespace folaria::raster {

struct ClipData {
  uint32_t alpha_start = 0;
  uint32_t strip_start = 0;
  RectU16 bbox;
};

struct ClipContext {
  StripStorage storage;
  StripStorage temp_storage;
  std::vector<ClipData> clip_stack;
  ClipView view() const;
};

// The buffers of each wide tile a recording's draws left when it was rasterised part way through
// a page and started again: the tile's picture so far and, above it, the buffers of the layers
// still open over it. A tile never drawn keeps none.
struct CarriedTiles {
  std::vector<uint8_t> depth;                    // per tile (row-major): buffers kept
  std::vector<std::vector<ScratchTile>> levels;  // levels[k][tile]: a tile's buffer k
  // Draws rasterised this way so far (0: none, the recording holds the whole page).
  uint32_t batches = 0;
};

// One part of a path too long to be handed over whole. Under a stroke, the caps and the dash
// offset the part is stroked with: a part cut out of a longer subpath has butt ends where it
// was cut, and starts with the element before the cut so that the join there is drawn.
struct PathPart {
  Path path;
  uint8_t start_cap = 0, end_cap = 0;  // Cap
  double dash_offset = 0;
};
// Fills the next part; false when none is left.
using PathParts = std::function<bool(PathPart&)>;

class SingleThreadedDispatcher {
 public:
  SingleThreadedDispatcher(uint16_t width, uint16_t height, SimdLevel level);

  Wide wide;
  ClipContext clip_context;
  StripGenerator strip_generator;
  StripStorage strip_storage;
  SimdLevel level;
  uint32_t layer_id_next = 0;
  RenderGraph render_graph;
  bool coverage_full = false;
  uint64_t max_coverage = ~uint64_t(0);
  // Set by whoever gave up the render: draws are dropped from then on and the render ends at
  // its next band or tile with an error. None: never stopped.
  std::shared_ptr<const std::atomic<bool>> stop;
  bool stopped() const { return stop && stop->load(std::memory_order_relaxed); }

  void fill_path(const Path& path, FillRule rule, const Affine& t, const Paint& paint, BlendMode bm,
                 std::optional<uint8_t> threshold, Mask mask, const EncodedPaints& eps);
  // Fills a shape rasterised earlier (strips whose alpha indices start at 0) moved by whole
  // tiles: dx and dy are multiples of 4 and the moved shape lies inside the target.
  void fill_strips(const StripView& shape, int32_t dx, int32_t dy, const Paint& paint, BlendMode bm,
                   Mask mask, const EncodedPaints& eps);
  void stroke_path(const Path& path, const StrokeStyle& style, const Affine& t, const Paint& paint,
                   BlendMode bm, std::optional<uint8_t> threshold, Mask mask,
                   const EncodedPaints& eps);
  // The parts' lines (of their outlines under a stroke style) drawn as one shape, so that
  // where parts overlap nothing is painted twice. lines: how many lines to make room for at once.
  void draw_parts(const PathParts& next, size_t lines, const StrokeStyle* stroke, FillRule rule,
                  const Affine& t, const Paint& paint, BlendMode bm,
                  std::optional<uint8_t> threshold, Mask mask, const EncodedPaints& eps);
  void fill_rect(double x0, double y0, double x1, double y1, const Paint& paint, BlendMode bm,
                 Mask mask, const EncodedPaints& eps);
  void push_clip(const Path& path, FillRule rule, const Affine& t,
                 std::optional<uint8_t> threshold);
  void pop_clip();
  void push_layer(const Path* clip, FillRule rule, const Affine& t, BlendMode bm, float opacity,
                  std::optional<uint8_t> threshold, Mask mask, std::optional<Filter> filter);
  void pop_layer();
  // Empty again, with no coverage budget, keeping every buffer's storage.
  void reset();
  // Back to the state of a new dispatcher of this size and level, keeping every buffer's storage.
  void reshape(uint16_t width, uint16_t height, SimdLevel level);
  // Bytes of storage kept between renders.
  size_t retained_bytes() const;
  void flush() {}
  void set_max_coverage(uint64_t limit) { max_coverage = limit; }
  // What a recording may hold (commands, coverage and draw records) before the draws it holds
  // are rasterised and it starts again, the picture so far kept beside it: a page of very many
  // draws then holds about this much of them, not all. At least what carrying the picture costs
  // (the target's size for it and for each layer open), so that it never costs more; 0: no
  // bound. Draws under a clip layer, or on a target with a filtered layer, are held until it ends.
  // Its owner sets it as it takes the dispatcher (RenderContext, from its settings); a reset
  // puts the default back.
  static constexpr uint64_t kRecordingBound = uint64_t(16) << 20;
  uint64_t recording_bound = kRecordingBound;
  // Times the recording was rasterised and started again since the last reset.
  uint32_t carried_batches() const { return carried.batches; }

  // Renders into a width × height RGBA8 buffer through the wide-tile driver (drivers.cpp). An
  // error text when a broken invariant ended the render.
  std::optional<std::string> rasterize(uint8_t* buf, size_t len, uint16_t width, uint16_t height,
                                       const EncodedPaints& eps, const ImageResolver& resolver = {},
                                       TargetHolds holds = TargetHolds::Anything);
  std::optional<std::string> rasterize_region(uint8_t* buf, size_t len, uint16_t width,
                                              uint16_t height, uint16_t x, uint16_t y,
                                              uint16_t buffer_width, uint16_t buffer_height,
                                              const EncodedPaints& eps,
                                              const ImageResolver& resolver = {});

  // Scratch of the wide-tile driver, kept between renders so that a render allocates nothing
  // once it has grown.
  mutable std::unique_ptr<FineRasterizer> fine_scratch;
  mutable std::vector<Region> region_scratch;
  // One band of the target, where the driver draws a band of a large target before streaming
  // it out (drivers.cpp).
  mutable std::vector<ScratchTile> band_scratch;

 private:
  bool over_budget();
  // Rasterises what the recording holds over the picture so far when it holds more than its
  // bound, and starts it again; a draw calls it before it records. Most draws find it well
  // under the bound, which is known here, before what carrying would cost is worked out.
  void bound_recording(const EncodedPaints& eps) {
    if (recording_held() > recording_bound) bound_recording_over(eps);
  }
  void bound_recording_over(const EncodedPaints& eps);
  uint64_t recording_held() const {
    return wide.cmd_arena.taken() + strip_storage.alphas.size() +
           wide.attrs.fill.size() * sizeof(FillAttrs);
  }
  // Rasterises the recording into `carried` (drivers.cpp); the error that ended it.
  std::optional<std::string> carry_recording(const EncodedPaints& eps);
  // What the draws rasterised so far left, the coverage bytes they took (which the budget goes
  // on counting), and the error that ended their rasterising.
  CarriedTiles carried;
  uint64_t carried_alphas = 0;
  std::optional<std::string> carried_error;
  // The outline of a stroke in strip_generator.stroke_ctx.
  void stroke_outline(const Path& path, const StrokeStyle& style, const Affine& t);
  // Records an unclipped rectangle's rows that repeat one another once; false when it has too
  // few of them (it is then left to its strips).
  bool rect_bands(double x0, double y0, double x1, double y1, const Paint& paint, BlendMode bm,
                  Mask& mask, const EncodedPaints& eps);
  static constexpr uint32_t kRepeatedRectRows = 4;
  RectU16 cull_box() const;
  const ClipView* clip_view(ClipView& storage) const;
};

}  // namespace folaria::raster
