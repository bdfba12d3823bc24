#pragma once
// Filters applied to the pixmap of a filtered layer, in device space: flood, offset, drop shadow
// and the Gaussian blur they share.
#include <cstdint>
#include <optional>

#include "pdf/raster/core/geometry.h"
#include "pdf/raster/core/render_graph.h"
#include "pdf/raster/core/types.h"

namespace folaria::raster {

struct LayerManager;

// How one blur runs: n halvings, then a normalised kernel of `taps` weights centred on taps / 2.
struct BlurPlan {
  float sigma = 0;  // device standard deviation
  unsigned n = 0;
  unsigned taps = 1;
  float w[13] = {1};
  unsigned centre() const { return taps / 2; }
};

// The plan for a user-space deviation under the layer's linear transform; none when the
// device deviation is not above 0.
std::optional<BlurPlan> canvas_blur_plan(float std_deviation, const Affine& t);
// The same from a device deviation.
std::optional<BlurPlan> canvas_blur_plan_device(float sigma);

// Blurs in place; `scratch` is at least as wide and as high as the pixmap.
void canvas_gaussian_blur(Pixmap& pm, Pixmap& scratch, const BlurPlan& plan, EdgeMode edge);
// One separable convolution of the top-left w × h area of the pixmap, rows through `scratch`.
void canvas_blur_convolve(Pixmap& pm, Pixmap& scratch, uint32_t w, uint32_t h, const float* kernel,
                          unsigned taps, EdgeMode edge);

// Moves the content by (dx, dy) rounded half away from zero; uncovered pixels become clear.
void canvas_pixmap_offset(Pixmap& pm, float dx, float dy);

// Why the back end cannot apply a filter, or null when it can. A layer with such a filter is
// composited unfiltered.
const char* canvas_filter_unsupported(const Filter& filter);

// Applies the filter to the layer's pixmap in place; the blur scratch lives in `lm`.
void canvas_apply_filter_layer(const Filter& filter, Pixmap& pm, LayerManager& lm, const Affine& t);

}  // namespace folaria::raster
