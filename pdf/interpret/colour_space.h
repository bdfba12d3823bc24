#pragma once
// Colour spaces: the eleven kinds as immutable values shared by atomic reference counts, colour
// values, building spaces from PDF objects, and resolving the operands of CS and cs and the
// default spaces of a content stream through the document's colour-space cache.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "pdf/interpret/colour_space_cache.h"
#include "pdf/interpret/function.h"
#include "pdf/interpret/function_values.h"
#include "pdf/syntax/object.h"

namespace folaria::syntax {
class PdfResources;
}

namespace folaria::interpret {

class IccTransform;
using IccTransformRef = std::shared_ptr<const IccTransform>;

struct ColorSpace;
using ColorSpaceRef = std::shared_ptr<const ColorSpace>;

// Kinds in declaration order; the index of ColorSpace::kind.
enum class ColorSpaceKind : uint8_t {
  DeviceCMYK = 0,
  DeviceGray = 1,
  DeviceRGB = 2,
  Pattern = 3,
  Indexed = 4,
  ICCBased = 5,
  CalGray = 6,
  CalRGB = 7,
  Lab = 8,
  Separation = 9,
  DeviceN = 10,
};

struct DeviceCmykSpace {};
struct DeviceGraySpace {};
struct DeviceRgbSpace {};
struct PatternSpace {
  ColorSpaceRef underlying;  // the colours of uncoloured patterns
};
struct IndexedSpace {
  uint8_t hival = 0;
  ColorSpaceRef base;
  std::vector<float> table;  // (hival + 1) entries of n values, lookup bytes / 255
  size_t filled = 0;         // entries filled from the lookup data
  bool lookup_missing = false;
  bool defective = false;
};
struct IccBasedSpace {
  IccTransformRef icc;
  uint8_t n = 0;  // 1, 3 or 4, as the transform records it
};
struct CalGraySpace {
  std::array<float, 3> white{1, 1, 1}, black{0, 0, 0};
  float gamma = 1;
};
struct CalRgbSpace {
  std::array<float, 3> white{1, 1, 1}, black{0, 0, 0};
  std::array<float, 9> matrix{1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::array<float, 3> gamma{1, 1, 1};
};
struct LabSpace {
  std::array<float, 3> white{1, 1, 1};
  std::array<float, 4> range{-100, 100, -100, 100};
};
struct SeparationSpace {
  FunctionRef tint;  // may be null: no usable tint transform
  ColorSpaceRef alternate;
  bool colorant_none = false;
  bool colorant_all = false;
};
struct DeviceNSpace {
  FunctionRef tint;
  ColorSpaceRef alternate;
  uint8_t n = 1;
  bool all_none = false;
};

struct ColorSpace {
  std::variant<DeviceCmykSpace, DeviceGraySpace, DeviceRgbSpace, PatternSpace, IndexedSpace,
               IccBasedSpace, CalGraySpace, CalRgbSpace, LabSpace, SeparationSpace, DeviceNSpace>
      value;
  ColorSpaceKind kind() const { return static_cast<ColorSpaceKind>(value.index()); }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }
};

// A colour: its space, its components and an alpha.
struct PdfColor {
  ColorSpaceRef space;
  RealList components;
  float alpha = 1;
};

// The device family that a colour-space operand names; selects a default space.
enum class DeviceFamily : uint8_t { Gray = 0, RGB = 1, CMYK = 2 };

// The per-run record of the three default spaces ("DefaultGray", "DefaultRGB", "DefaultCMYK").
struct DefaultColorSpaces {
  struct Slot {
    bool filled = false;
    ColorSpaceRef space;  // null: no usable default
    CacheKey key;         // zero when there is no default space
  };
  std::array<Slot, 3> slots;
  std::shared_ptr<ColorSpaceCache> cache;
  std::shared_ptr<const syntax::PdfResources> resources;
  PageState* page = nullptr;  // whose decode budget the parses draw from; null outside a page
};

constexpr uint32_t kColorSpaceMaxDepth = 32;

ColorSpaceRef color_space_device_gray();
ColorSpaceRef color_space_device_rgb();
ColorSpaceRef color_space_from_name(const syntax::PdfName& name);
std::optional<DeviceFamily> color_space_device_family(const syntax::PdfObject& object);

// cache may be null (no caching of ICC profiles). The profile, lookup and function data are
// decoded from the page's decode budget; page may be null outside a page.
std::optional<ColorSpace> color_space_build(const syntax::PdfObject& object, ColorSpaceCache* cache,
                                            PageState* page, uint32_t depth);
ColorSpaceRef color_space_build_nested(const syntax::PdfObject& object, ColorSpaceCache* cache,
                                       PageState* page, uint32_t depth);
ColorSpaceRef color_space_from_array(const syntax::PdfObject& object, ColorSpaceCache* cache,
                                     PageState* page);
bool color_space_indexed_hival_invalid(const syntax::PdfObject& object);

size_t color_space_component_count(const ColorSpace& space);
RealList color_space_initial_color(const ColorSpace& space);
// The space after following Pattern spaces to their underlying space.
const ColorSpace& color_space_follow_pattern(const ColorSpace& space);

// The 128-bit key of an object in the colour-space cache.
CacheKey object_cache_key(const syntax::PdfObject& object);

const DefaultColorSpaces::Slot& color_space_default_resolve(DefaultColorSpaces& defaults,
                                                            DeviceFamily family);
ColorSpaceRef color_space_resolve_cached(const syntax::PdfName& name,
                                         const syntax::PdfResources& resources,
                                         DefaultColorSpaces& defaults, ColorSpaceCache* cache);

}  // namespace folaria::interpret
