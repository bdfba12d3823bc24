#pragma once
// The fine stage: runs the commands of one wide tile in a 256 × 4 scratch tile.
#include <cstdint>
#include <vector>

#include "pdf/raster/core/paint.h"
#include "pdf/raster/core/wide.h"
#include "pdf/raster/cpu/region.h"

namespace folaria::raster {

struct alignas(64) ScratchTile {
  uint8_t b[4096];
};

// A solid colour over a background, as the fill kernels compute it.
struct SolidMemo {
  uint32_t color = 0, bg = 0, out = 0;
  BlendMode blend;
  bool valid = false;
};

struct FineRasterizer {
  std::vector<ScratchTile> blend_buffers;  // capacity kept; `depth` of them are live
  size_t depth = 1;
  alignas(64) float positions[1024] = {};
  ScratchTile paint_buffer{};
  uint16_t tile_x = 0, tile_y = 0;
  // Columns of the tile that reach the target (a multiple of 4); work beyond is never packed.
  uint32_t live_columns = 256;
  // Groups of four columns of the bottom buffer that each hold one colour that is not written
  // into the buffer yet: bit g stands for columns 4g..4g+3, with its colour in deferred_color[g].
  // Fills of one solid colour over such a group only update the colour; packing writes it.
  uint64_t deferred = 0;
  // Deferred groups outside `deferred_own` all hold `deferred_one`; only the others read
  // deferred_color, so one colour over the whole tile costs no stores.
  uint64_t deferred_own = 0;
  uint32_t deferred_one = 0;
  alignas(32) uint32_t deferred_color[64];
  SolidMemo solid_memo;
  // The target outgrows the caches: below AVX2, long runs of a tile's rows take the string
  // store, which writes lines without first reading them.
  bool string_stores = false;
  FineRasterizer() : blend_buffers(1) {}
  ScratchTile& top() { return blend_buffers[depth - 1]; }
  void push_zero() {
    if (blend_buffers.size() <= depth) blend_buffers.emplace_back();
    std::fill(blend_buffers[depth].b, blend_buffers[depth].b + size_t(live_columns) * 16,
              uint8_t(0));
    depth++;
  }
  void pop() {
    if (depth > 0) depth--;
  }
};

struct FineInputs {
  const std::vector<uint8_t>& alphas;
  const EncodedPaints& eps;
  const CommandAttrs& attrs;
  const ImageResolver& resolver;
};

struct LevelFineOps {
  void (*run_cmd)(FineRasterizer&, const Cmd&, const FineInputs&);
  void (*fill_span)(FineRasterizer&, uint32_t x, uint32_t width, const Paint&, BlendMode,
                    const EncodedPaints&, const ImageResolver&, const uint8_t* coverage,
                    const MaskRepr* mask);
  void (*pack)(const ScratchTile&, const Region&);
  // Runs the commands of a tile over the background colour `bg` into its region of the target.
  void (*render_tile)(FineRasterizer&, const Cmd* cmds, size_t n, uint32_t bg, const FineInputs&,
                      const Region&);
  void (*unpack)(const Region&, ScratchTile&);
  // The one colour a tile of `width` columns comes out as when its commands leave it uniform
  // (none: its background; one plain solid fill over all of it); false for any other tile.
  bool (*tile_colour)(FineRasterizer&, const Cmd* cmds, size_t n, uint32_t bg, uint32_t width,
                      const FineInputs&, uint32_t* colour);
  // `npix` pixels of one colour from a 4-byte aligned address on.
  void (*fill_run)(uint8_t* dst, size_t npix, uint32_t colour);
  // Blend kernels exposed for tests: 8 pixels at a time.
  void (*blend)(const uint8_t* src, uint8_t* dst, size_t n_pixels, BlendMode,
                const uint8_t* coverage);
  // Single-sample probes of the paint stages, for tests.
  float (*gradient_t)(const GradientRecord&, double x, double y);
  size_t (*gradient_table_entries)(const GradientRecord&);
  uint32_t (*gradient_pixel)(const GradientRecord&, float t);
  uint32_t (*image_index)(float t, uint32_t n, SpreadMode);
  uint32_t (*image_sample)(const ImageRecord&, float u, float v);
  // Pixel (col, row) of a gradient or image span, computed one pixel at a time.
  uint32_t (*gradient_span_pixel)(const GradientRecord&, double px, double py, uint32_t col,
                                  uint32_t row);
  uint32_t (*image_span_pixel)(const ImageRecord&, uint32_t X0, uint32_t Y0, uint32_t col,
                               uint32_t row);
  float (*blurred_rect_alpha)(const BlurredRoundedRectRecord&, float px, float py);
  float (*blurred_rect_erf)(float);
};
const LevelFineOps& fine_ops(SimdLevel level);

inline uint8_t div255(uint32_t n) { return uint8_t((n + 255) >> 8); }

}  // namespace folaria::raster
