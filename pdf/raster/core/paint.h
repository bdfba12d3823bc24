#pragma once
// Paints as the context holds them, and their frozen form read by the fine stage.
#include <cstdint>
#include <memory>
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

struct ImagePaint {
  ImageSource source;
  float opacity = 1.0f;
  SpreadMode extend_x = SpreadMode::Pad, extend_y = SpreadMode::Pad;
  SamplingQuality quality = SamplingQuality::Bilinear;
};
using ContextPaint = std::variant<SolidColor, GradientPaint, ImagePaint>;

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
struct GradientTableF {
  std::vector<float> entries;  // 4 per entry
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
  mutable GradientTableF tablef;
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
};

using EncodedPaint = std::variant<std::unique_ptr<GradientRecord>, ImageRecord>;
using EncodedPaints = std::vector<EncodedPaint>;

bool encoded_paint_is_opaque(const EncodedPaint& p);

// Freezes the paint under M = transform × paint_transform; may append one record.
Paint canvas_encode_paint(const ContextPaint& paint, const Affine& paint_transform,
                          const Affine& transform, EncodedPaints& encoded_paints);

}  // namespace folaria::raster
