#pragma once
// Image sample helpers of the renderer: exact area reduction, axis sample tables, the separable
// resampler (Catmull-Rom cubic or nearest neighbour) for Gray8, RGB8 and straight RGBA8, and the
// conversions to premultiplied RGBA8.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "pdf/interpret/image.h"
#include "pdf/raster/core/types.h"

namespace folaria::render {

enum class SampleLayout : uint8_t { Gray8 = 0, Rgb8 = 1, Rgba8 = 2 };
inline uint32_t layout_bytes(SampleLayout l) {
  return l == SampleLayout::Gray8 ? 1 : l == SampleLayout::Rgb8 ? 3 : 4;
}

struct Samples {
  interpret::PlaneBytes data;
  uint32_t width = 0, height = 0;
};

constexpr uint64_t kMaxPixels = 268435456;

// For each output pixel of an axis reduced from n to m (m <= n): the first source index and the
// 16.16 coverage weights of the source pixels [n·i / m, ceil(n·(i + 1) / m)).
struct AreaWeights {
  uint32_t first = 0;
  std::vector<uint32_t> weights;
};
std::vector<AreaWeights> area_reduce_weights(uint32_t n, uint32_t m);

// Exact area averaging to dw × dh; hands back the input unchanged when it refuses.
Samples image_area_reduce(Samples in, uint32_t dw, uint32_t dh, SampleLayout layout);
// The same reduction of Gray8 or RGB8 samples made straight into opaque pixels (the values
// image_area_reduce then opaque_pixels give); none where image_area_reduce hands back its input.
std::optional<std::vector<raster::PremulRgba8>> image_area_reduce_opaque(const Samples& in,
                                                                         uint32_t dw, uint32_t dh,
                                                                         SampleLayout layout);

// The exact area reduction of a stencil in one colour: the premultiplied RGBA8 pixels that
// image_area_reduce gives for the full-size merge of `rgb` with `alpha` (Gray8), made from the
// alpha plane alone, without that merge. None when the plane holds values other than 0 and 255
// or where image_area_reduce hands back its input.
std::optional<std::vector<uint8_t>> image_area_reduce_stencil(const Samples& alpha,
                                                              std::array<uint8_t, 3> rgb,
                                                              uint32_t dw, uint32_t dh);
// The same from the stencil's packed rows (a bit a sample, the first the high bit, rows padded
// to whole bytes, a set bit covered), which are never spread out into a byte plane.
std::optional<std::vector<uint8_t>> image_area_reduce_stencil_bits(const Samples& bits,
                                                                   std::array<uint8_t, 3> rgb,
                                                                   uint32_t dw, uint32_t dh);

// The x weights of a reduction laid out for the pass across a row: every output pixel reads
// `span` source pixels from its first one on, the weights past its own ones being 0; the row it
// reads is padded with `span` zero pixels, so that those reads stay inside it.
struct AcrossWeights {
  uint32_t span = 0;
  std::vector<uint32_t> first, weights;  // weights: `span` per output pixel
};

// The same area reduction fed with the source rows as they are decoded, in pieces of any size,
// so that the whole source never has to be held: the result equals image_area_reduce's.
class AreaReduceRows {
 public:
  AreaReduceRows(uint32_t w, uint32_t h, uint32_t dw, uint32_t dh, SampleLayout layout);
  void push(const uint8_t* p, size_t n);
  // Every source row has come (bytes past the last row are ignored).
  bool complete() const { return row_ == h_; }
  Samples finish();

 private:
  void take_row(const uint8_t* row);
  void emit(uint32_t j, std::vector<uint32_t>& acc);
  uint32_t w_, h_, dw_, dh_, n_;
  size_t row_len_;
  AcrossWeights wx_;
  std::vector<AreaWeights> wy_;
  std::vector<uint32_t> acc_[2];  // output rows j (even, odd) still open
  std::vector<uint8_t> cols_, partial_, out_;
  uint32_t row_ = 0, next_out_ = 0;
};

struct AxisSample {
  uint32_t i0 = 0, i1 = 0;
  uint16_t weight = 0;
};
// Output length m ≥ n: bilinear between pixel centres, or nearest. None when m < n.
std::optional<std::vector<AxisSample>> axis_sample_table(uint32_t n, uint32_t m, bool bilinear);

bool image_resample_affordable(uint32_t w, uint32_t h, uint32_t dw, uint32_t dh, uint32_t n,
                               uint64_t count, bool interpolate);

// Resizes with the Catmull-Rom cubic (interpolate) or by nearest neighbour; hands back the input
// when it cannot.
Samples image_resample(Samples in, uint32_t dw, uint32_t dh, SampleLayout layout, bool interpolate,
                       bool* resampled = nullptr);

void rgba_premultiply(std::vector<uint8_t>& rgba);
std::vector<uint8_t> gray_to_rgba(const std::vector<uint8_t>& gray);
std::vector<uint8_t> rgb_to_rgba(const std::vector<uint8_t>& rgb);
// Gray8 or RGB8 samples (`channels` 1 or 3), rows of `width` pixels, as opaque pixels straight
// into the pixel type a pixmap takes.
std::vector<raster::PremulRgba8> opaque_pixels(const std::vector<uint8_t>& samples,
                                               uint32_t channels, uint32_t width);
std::vector<uint8_t> rgb_alpha_interleave(const std::vector<uint8_t>& rgb,
                                          const std::vector<uint8_t>& alpha);
std::vector<uint8_t> gray_alpha_interleave(const std::vector<uint8_t>& gray,
                                           const std::vector<uint8_t>& alpha);

}  // namespace folaria::render
