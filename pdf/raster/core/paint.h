#pragma once
// Paints as the context holds them, and their frozen form read by the fine stage.
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "pdf/raster/core/colour.h"
#include "pdf/raster/core/geometry.h"
#include "pdf/raster/core/types.h"

namespace folaria::raster {

enum class SpreadMode : uint8_t { Pad = 0, Repeat = 1, Reflect = 2 };
enum class SamplingQuality : uint8_t { Nearest = 0, Bilinear = 1, Bicubic = 2 };
enum class AlphaMode : uint8_t { Premultiplied = 0, Straight = 1 };

struct SolidColor {
  float components[4] = {0, 0, 0, 1};  // straight sRGB
};
struct GradientStop {
  float position = 0;
  ColorValue color;
};
struct LinearGeometry {
  Vec2 from_point, to_point;
};
struct RadialGeometry {
  Vec2 c0, c1;
  float r0 = 0, r1 = 0;
};
struct SweepGeometry {
  Vec2 center;
  float angle_from = 0, angle_to = 0;
};
using GradientGeometry = std::variant<LinearGeometry, RadialGeometry, SweepGeometry>;
struct GradientPaint {
  GradientGeometry geometry;
  std::vector<GradientStop> stops;
  AlphaMode alpha_mode = AlphaMode::Premultiplied;
  SpreadMode spread = SpreadMode::Pad;
  uint8_t hue_path = 0;
  uint8_t interpolation_space = 0;
};
// A pixmap held by the paint, or an id looked up when the render runs.
struct ImageSource {
  SharedPixmap pixmap;
  uint32_t id = 0;
  bool by_id = false;
  ImageSource() = default;
  ImageSource(SharedPixmap p) : pixmap(std::move(p)) {}  // NOLINT: a pixmap is a source
  static ImageSource from_id(uint32_t image_id) {
    ImageSource s;
    s.id = image_id;
    s.by_id = true;
    return s;
  }
};

// AlphaMask paints the tint colour through the image's alpha; Modulate multiplies the image
// by the tint channel by channel.
enum class TintMode : uint8_t { AlphaMask = 0, Modulate = 1 };
struct ImageTint {
  float color[4] = {0, 0, 0, 1};  // straight sRGB
  TintMode mode = TintMode::AlphaMask;
};

struct ImagePaint {
  ImageSource source;
  float opacity = 1.0f;
  SpreadMode extend_x = SpreadMode::Pad, extend_y = SpreadMode::Pad;
  SamplingQuality quality = SamplingQuality::Bilinear;
  std::optional<ImageTint> tint;
};

// A rounded rectangle blurred by a Gaussian of `std_dev`, painted in closed form; a fill
// paints it wherever it covers (the blur reaches about 3 × std_dev beyond the rectangle).
struct BlurredRoundedRectPaint {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float radius = 0;
  float std_dev = 0;
  float color[4] = {0, 0, 0, 1};  // straight sRGB
};
using ContextPaint = std::variant<SolidColor, GradientPaint, ImagePaint, BlurredRoundedRectPaint>;

// Handed down the rasterise call: maps an image id to its pixmap, or to nothing when the id is
// unknown.
struct ImageResolver {
  const void* context = nullptr;
  SharedPixmap (*resolve)(const void* context, uint32_t id) = nullptr;
  SharedPixmap operator()(uint32_t id) const {
    return resolve ? resolve(context, id) : SharedPixmap{};
  }
};

struct Paint {
  enum Kind : uint8_t { Solid, Indexed } kind = Solid;
  PremulColor solid;
  uint32_t index = 0;
  static Paint make_solid(PremulColor c) { return {Solid, c, 0}; }
  static Paint make_indexed(uint32_t i) { return {Indexed, {}, i}; }
};

struct ColorSegment {
  float end = 1;
  float base[4] = {0, 0, 0, 0};
  float slope[4] = {0, 0, 0, 0};
  bool straight = false;
};

struct GradientTable8 {
  std::vector<uint32_t> entries;
  float index_scale = 0;
};

struct ShapeLinear {};
struct ShapeSweep {
  float angle_from = 0, inv_span = 0;
};
struct ShapeConcentric {
  float t_offset = 0, t_scale = 0;
};
struct ShapeBand {
  float r0_squared = 0;
};
struct ShapeFocal {
  float inv_r1 = 0, shift = 0, r1 = 0, focus_x = 0;
  bool swapped = false;
};
using GradientShape = std::variant<ShapeLinear, ShapeSweep, ShapeConcentric, ShapeBand, ShapeFocal>;

struct GradientRecord {
  std::vector<ColorSegment> segments;
  std::vector<GradientStop> stops;
  uint8_t interpolation_space = 0;
  uint8_t hue_path = 0;
  Affine to_gradient;
  double step_x[2] = {0, 0};
  double step_y[2] = {0, 0};
  // Built once, on first use by the fine stage of the one thread that renders the record; an
  // empty table is one not built yet.
  mutable GradientTable8 table8;
  GradientShape shape;
  bool may_be_undefined = false;
  bool translucent = false;
  SpreadMode spread = SpreadMode::Pad;
};

struct ImageRecord {
  ImageSource source;
  float opacity = 1.0f;
  SpreadMode extend_x = SpreadMode::Pad, extend_y = SpreadMode::Pad;
  uint8_t quality = 0;
  Affine to_image;
  double step_x[2] = {0, 0};
  double step_y[2] = {0, 0};
  bool translucent = true;
  std::optional<ImageTint> tint;
};

// A texture owned by another back end; this one refuses to paint it.
struct ExternalTextureRecord {
  uint32_t texture_id = 0;
};

// The closed-form constants of a blurred rounded rectangle. `to_rect` maps device pixel
// centres into the rectangle's own space, where it spans [0, width] × [0, height].
struct BlurredRoundedRectRecord {
  Affine to_rect;
  double step_x[2] = {0, 0};
  double step_y[2] = {0, 0};
  float exponent = 2, inv_exponent = 0.5f;  // superellipse corner distance
  float scale = 0.5f;                       // factor of the coverage
  float inv_std_dev = 0;                    // factor of distances inside erf
  float min_edge = 0;
  float adjusted_width = 0, adjusted_height = 0;
  float width = 0, height = 0;
  float r1 = 0;                   // corner radius of the distance
  float color[4] = {0, 0, 0, 0};  // premultiplied
};

// In the order of the paint kinds: gradient, image, external texture, blurred rectangle.
using EncodedPaint = std::variant<std::unique_ptr<GradientRecord>, ImageRecord,
                                  ExternalTextureRecord, BlurredRoundedRectRecord>;
using EncodedPaints = std::vector<EncodedPaint>;

bool encoded_paint_is_opaque(const EncodedPaint& p);

// The error function as the blurred rectangle evaluates it: odd, limited to |x| <= 10.
float blurred_rect_erf(float x);

// Freezes the paint under M = transform × paint_transform; may append one record.
Paint canvas_encode_paint(const ContextPaint& paint, const Affine& paint_transform,
                          const Affine& transform, EncodedPaints& encoded_paints);

}  // namespace folaria::raster
