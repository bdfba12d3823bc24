#pragma once
// What a consumer hands to the content interpreter: the font and CMap resolvers, the warning
// sink, the decode budget, optional-content and annotation overrides and four switches, with
// the default resolvers (14 built-in substitute fonts, the embedded CMaps, a silent sink).
// Copies share every callback and list.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "pdf/syntax/cmap/cmap.h"

namespace folaria::interpret {

// The standard 14 fonts; for the twelve text faces the index is 4 x family + 2 x italic + bold
// (family 0 sans, 1 fixed, 2 serif).
enum class StandardFont : uint8_t {
  Helvetica = 0,
  HelveticaBold = 1,
  HelveticaOblique = 2,
  HelveticaBoldOblique = 3,
  Courier = 4,
  CourierBold = 5,
  CourierOblique = 6,
  CourierBoldOblique = 7,
  TimesRoman = 8,
  TimesBold = 9,
  TimesItalic = 10,
  TimesBoldItalic = 11,
  ZapfDingbats = 12,
  Symbol = 13,
};
constexpr size_t kStandardFontCount = 14;

// A font described by its dictionary and descriptor, for fonts without a usable program.
struct FallbackFontQuery {
  std::optional<std::string> post_script_name;
  std::optional<std::string> font_name;
  std::optional<std::string> font_family;
  std::optional<syntax::CmapCharacterCollection> character_collection;
  uint32_t font_weight = 400;
  uint8_t font_stretch = 0;
  bool is_fixed_pitch = false;
  bool is_serif = false;
  bool is_italic = false;
  bool is_bold = false;
  bool is_small_cap = false;
};

using FontQuery = std::variant<StandardFont, FallbackFontQuery>;

// The bytes of one font program: read-only and shared; either borrowed from data that lives as
// long as the process (the built-in programs) or owned.
class FontProgramBytes {
 public:
  static std::shared_ptr<const FontProgramBytes> borrowed(std::span<const uint8_t> bytes);
  static std::shared_ptr<const FontProgramBytes> owned(std::vector<uint8_t> bytes);
  std::span<const uint8_t> bytes() const { return view_; }

 private:
  std::vector<uint8_t> owned_;
  std::span<const uint8_t> view_;
};
using FontProgramBytesRef = std::shared_ptr<const FontProgramBytes>;

// A font program from the font resolver: a bare CFF program or an OpenType/TrueType font (maybe a
// collection) with the face to use.
struct ResolvedFont {
  FontProgramBytesRef program;
  uint32_t face_index = 0;
};

// A warning kind, 0 to 5.
using InterpreterWarning = uint8_t;

using FontResolverFn = std::function<std::optional<ResolvedFont>(const FontQuery&)>;
// The bytes of a CMap (binary or text form); they stay valid as long as the resolver lives.
using CmapResolverFn =
    std::function<std::optional<std::span<const uint8_t>>(const syntax::PredefinedCmap&)>;
using WarningSinkFn = std::function<void(InterpreterWarning)>;

struct VisibilityOverride {
  uint32_t num = 0;
  uint32_t gen = 0;
  bool visible = false;
};
struct AppearanceOverride {
  uint32_t num = 0;
  uint32_t gen = 0;
  uint32_t stream_num = 0;
  uint32_t stream_gen = 0;
};

struct InterpreterSettings {
  std::shared_ptr<const FontResolverFn> font_resolver;
  std::shared_ptr<const CmapResolverFn> cmap_resolver;
  std::shared_ptr<const WarningSinkFn> warning_sink;
  // Once set by another thread, content runs end.
  std::shared_ptr<std::atomic<bool>> stop_flag;
  // Bytes of decoded stream data one page may produce.
  uint64_t decode_budget = 1073741824;
  // Optional-content groups shown or hidden after the document's default configuration.
  std::shared_ptr<const std::vector<VisibilityOverride>> layer_overrides;
  std::shared_ptr<const std::vector<VisibilityOverride>> annotation_visibility_overrides;
  std::shared_ptr<const std::vector<AppearanceOverride>> annotation_appearance_overrides;
  bool render_annotations = true;
  bool links_and_widgets_only = false;
  // Applies the "AS" usage arrays of the default optional-content configuration.
  bool apply_usage = true;
  // The source byte of image records; with it, images covering fewer than 16 device pixels are
  // not drawn.
  bool skip_tiny_images = false;

  InterpreterSettings();

  std::optional<ResolvedFont> resolve_font(const FontQuery& q) const;
  std::optional<std::span<const uint8_t>> resolve_cmap(const syntax::PredefinedCmap& c) const;
  void warn(InterpreterWarning w) const;
};

std::optional<ResolvedFont> default_font_resolver(const FontQuery& query);
std::optional<std::span<const uint8_t>> default_cmap_resolver(const syntax::PredefinedCmap& cmap);
void default_warning_sink(InterpreterWarning warning);

// The built-in substitute program (bare CFF) of a standard font, held as constant data.
std::span<const uint8_t> builtin_font_bytes(StandardFont font);

}  // namespace folaria::interpret
