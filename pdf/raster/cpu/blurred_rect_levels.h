// The blurred rounded rectangle paint of the fine stage, one copy per SIMD target. Included
// once per target (inside the per-target pass of a foreach_target file), hence the toggling
// guard.
#if defined(FOLARIA_RASTER_CPU_BLURRED_RECT_LEVELS_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef FOLARIA_RASTER_CPU_BLURRED_RECT_LEVELS_H_
#undef FOLARIA_RASTER_CPU_BLURRED_RECT_LEVELS_H_
#else
#define FOLARIA_RASTER_CPU_BLURRED_RECT_LEVELS_H_
#endif

#include <hwy/highway.h>

#include "pdf/raster/core/paint.h"

HWY_BEFORE_NAMESPACE();
namespace folaria::raster {
namespace HWY_NAMESPACE {

// `ncols` columns of 4 pixels starting at device pixel (X0, Y0), premultiplied RGBA8.
void blurred_rect_fill(const BlurredRoundedRectRecord& r, uint32_t X0, uint32_t Y0, uint8_t* out,
                       size_t ncols);

// Probes for tests: the coverage at a point of the rectangle's own space, and the erf.
float probe_blurred_rect_alpha(const BlurredRoundedRectRecord& r, float px, float py);
float probe_blurred_rect_erf(float x);

}  // namespace HWY_NAMESPACE
}  // namespace folaria::raster
HWY_AFTER_NAMESPACE();

#endif
