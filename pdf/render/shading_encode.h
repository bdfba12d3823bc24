#pragma once
// The device-ready form of a shading paint: what the page renderer needs to paint a shading in
// device space without going back to the PDF objects. Meshes are rasterised here.
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "pdf/interpret/colour_convert.h"
#include "pdf/interpret/gstate.h"
#include "pdf/interpret/shading.h"
#include "pdf/render/mesh_raster.h"

namespace folaria::render {

// Own space: the shading's coordinates before its "Matrix".
struct EncodedFunctionBased {
  ShadingFunction function;
  Rect domain;
};
// Own space: axial, the start point at (0, 0) and the end point at (1, 0); radial, the shading
// space moved so that the start centre is the origin.
struct EncodedGradient {
  ShadingFunction function;
  bool radial = false;
  double dx = 0, dy = 0;  // end centre minus start centre (radial)
  double r0 = 0, r1 = 0;
  float t0 = 0, t1 = 1;
  bool extend_start = false, extend_end = false;
};
// Components per device pixel (one parametric value when there is a function).
struct EncodedMesh {
  std::optional<ShadingFunction> function;
  std::shared_ptr<const ShadingPixelMap> pixels;
};
// Nothing to paint but the background: a degenerate axial or radial shading, or a shading whose
// transform to device space has no inverse.
struct EncodedDummy {};

using EncodedShadingKind =
    std::variant<EncodedFunctionBased, EncodedGradient, EncodedMesh, EncodedDummy>;

struct EncodedShading {
  std::optional<TransferFunctions> transfer;
  // Meshes without a Background: the pixels the mesh reached, x1 and y1 exclusive.
  std::optional<Rect> bounds;
  EncodedShadingKind kind;
  ColorSpaceRef color_space;
  Affine inverse_transform;  // device space to the kind's own space
  Rgba background{0, 0, 0, 0};
  float opacity = 1.0f;
  PageState* page = nullptr;  // the page it is drawn for: its colour conversions' fallback flag
};

// The straight colours of a mesh's pixels a row at a time, as sampling them one by one gives
// them: the background where the map holds nothing, none where no colour can be made (no colour
// space, a function without values). Components of gray, RGB, CMYK and ICC spaces go through the
// byte conversion a row at once, and a function is evaluated again only when its input changes.
class MeshColours {
 public:
  MeshColours(const EncodedShading& e, const EncodedMesh& mesh);
  // out[i]: the colour at (xs[i], y); xs and out have the same length.
  void row(uint16_t y, std::span<const uint16_t> xs, std::span<std::optional<Rgba>> out);
  // Whether row_bytes serves the mesh: its colours are opaque 8-bit sRGB values.
  bool bytes() const { return bytes_; }
  // For bytes(): where has[i] is 1, rgb[3i..3i+2] is the colour at (xs[i], y) (the one row gives,
  // times 255); where it is 0 the map holds nothing there.
  void row_bytes(uint16_t y, std::span<const uint16_t> xs, std::span<uint8_t> rgb,
                 std::span<uint8_t> has);

 private:
  std::optional<Rgba> convert(std::span<const float> c);
  // Calls f(i, components) for each xs[i] of row y that the map holds.
  template <class F>
  void gather(uint16_t y, std::span<const uint16_t> xs, F&& f);

  const EncodedShading& e_;
  const EncodedMesh& mesh_;
  bool bytes_ = false;  // components convert as bytes, many pixels at once
  std::vector<uint8_t> in_, out_, out_rgb_, has_;
  std::vector<uint32_t> at_;
  // The last conversion, for runs of equal components.
  RealList last_in_;
  std::optional<Rgba> last_out_;
  bool have_last_ = false;
};

// A mesh shading filled straight into premultiplied 8-bit RGBA pixels, for a painter that puts
// its colours on the page unchanged (full opacity, no transfer): the pixels the mesh reaches are
// opaque and hold what shading_encode's map turned into colours gives, the others stay zero.
struct MeshBytesBox {
  uint16_t x0 = 0, y0 = 0, w = 0, h = 0;  // the device pixels to provide
  size_t components = 0;
};
// The box, within rect, that holds every pixel the mesh can reach; none when the pattern is not
// such a mesh (not a mesh, a function, a Background, a transfer or an opacity, colours that are
// not 8-bit gray, RGB, CMYK or ICC values) or reaches nothing.
std::optional<MeshBytesBox> shading_mesh_bytes_box(const ShadingPattern& pattern, const Rect& rect);
// Fills pixels (box.w x box.h x 4 bytes, zero) and gives the mesh's bounds as shading_encode
// does; none when the fill could not be made this way, the page's budgets then as they were
// (shading_encode serves instead).
std::optional<Rect> shading_mesh_bytes_fill(PageState& page, const ShadingPattern& pattern,
                                            const Rect& rect, const MeshBytesBox& box,
                                            std::span<uint8_t> pixels);

// Inverse of an affine transform; none when it is singular or the inverse is not finite.
std::optional<Affine> affine_invert(const Affine& m);

// rect: the device part that will be painted (meshes are rasterised only there), from the page's
// shading budget.
EncodedShading shading_encode(PageState& page, const ShadingPattern& pattern,
                              const std::optional<Rect>& rect);

}  // namespace folaria::render
