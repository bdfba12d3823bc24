// Gradient and image paints of the fine stage, one copy per SIMD target. Included once per
// target (inside the per-target pass of a foreach_target file), hence the toggling guard.
#if defined(FOLARIA_RASTER_CPU_PAINT_LEVELS_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef FOLARIA_RASTER_CPU_PAINT_LEVELS_H_
#undef FOLARIA_RASTER_CPU_PAINT_LEVELS_H_
#else
#define FOLARIA_RASTER_CPU_PAINT_LEVELS_H_
#endif

#include <hwy/highway.h>

#include "pdf/raster/core/paint.h"

HWY_BEFORE_NAMESPACE();
namespace folaria::raster {
namespace HWY_NAMESPACE {

// Positions of a span of `npix` pixels (column-major, 4 rows) whose first pixel centre is
// (px, py); then the pixels of those positions.
void gradient_positions(const GradientRecord& g, double px, double py, float* pos, size_t npix);
void gradient_fill(const GradientRecord& g, const float* pos, uint8_t* out, size_t npix);
// `ncols` columns of 4 pixels starting at device pixel (X0, Y0).
// `pm` is the record's pixmap as resolved for this render (null paints transparent).
void image_fill(const ImageRecord& rec, const Pixmap* pm, uint32_t X0, uint32_t Y0, uint8_t* out,
                size_t ncols);

// Single-sample probes for tests.
float probe_gradient_t(const GradientRecord& g, double x, double y);
size_t probe_table_entries(const GradientRecord& g);
uint32_t probe_gradient_pixel(const GradientRecord& g, float t);
uint32_t probe_image_index(float t, uint32_t n, SpreadMode m);
uint32_t probe_image_sample(const ImageRecord& rec, float u, float v);
// Per-pixel reference of the span kernels: the pixel (col, row) of a span.
uint32_t probe_gradient_span_pixel(const GradientRecord& g, double px, double py, uint32_t col,
                                   uint32_t row);
uint32_t probe_image_span_pixel(const ImageRecord& rec, uint32_t X0, uint32_t Y0, uint32_t col,
                                uint32_t row);

}  // namespace HWY_NAMESPACE
}  // namespace folaria::raster
HWY_AFTER_NAMESPACE();

#endif
