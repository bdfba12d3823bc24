#pragma once
// What font loading takes from the interpreter settings: the font resolver, the CMap resolver and
// the warning sink, each a shared callback. Names from a file reach the resolvers only as a
// query; a resolver matches them against its own fixed list and never builds a path from them.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pdf/syntax/cmap/cmap.h"

namespace folaria::interpret {

// The bytes of one font program: shared, read-only, counted atomically.
using FontProgramBytes = std::shared_ptr<const std::vector<uint8_t>>;

// The 14 standard fonts; for the twelve text faces 4 x family + 2 x italic + bold.
enum class StandardFont : uint8_t {
  Helvetica = 0,
  HelveticaBold,
  HelveticaOblique,
  HelveticaBoldOblique,
  Courier,
  CourierBold,
  CourierOblique,
  CourierBoldOblique,
  TimesRoman,
  TimesBold,
  TimesItalic,
  TimesBoldItalic,
  ZapfDingbats,
  Symbol,
};
constexpr size_t kStandardFontCount = 14;
const char* standard_font_name(StandardFont f);

struct FallbackFontQuery {
  std::optional<std::string> post_script_name;
  std::optional<std::string> font_name;
  std::optional<std::string> font_family;
  std::optional<syntax::CmapCharacterCollection> character_collection;
  int32_t supplement = 0;
  uint32_t font_weight = 400;
  bool is_fixed_pitch = false;
  bool is_serif = false;
  bool is_italic = false;
  bool is_bold = false;
};

using FontQuery = std::variant<StandardFont, FallbackFontQuery>;
struct ResolvedFont {
  FontProgramBytes bytes;
  uint32_t face_index = 0;
};
using FontResolverFn = std::function<std::optional<ResolvedFont>(const FontQuery&)>;
using FontResolver = std::shared_ptr<const FontResolverFn>;

// A CMap query is the predefined index of a name, or Other with the name's bytes.
using CmapQuery = syntax::PredefinedCmap;
// The bytes stay valid as long as the resolver lives.
using CmapResolverFn = std::function<std::optional<std::span<const uint8_t>>(const CmapQuery&)>;
using CmapResolver = std::shared_ptr<const CmapResolverFn>;

using WarningSinkFn = std::function<void(uint8_t)>;
using WarningSink = std::shared_ptr<const WarningSinkFn>;
// A warning in words, for the user: one line naming what is missing (a system font, say).
using NoticeSinkFn = std::function<void(const std::string&)>;
using NoticeSink = std::shared_ptr<const NoticeSinkFn>;
// A sink that hands `out` each distinct text once, however many pages and threads report it.
NoticeSink notice_sink_once(NoticeSinkFn out);

struct FontSettings {
  FontResolver font_resolver;
  CmapResolver cmap_resolver;
  WarningSink warning_sink;
  NoticeSink notice_sink;
};

// The embedded predefined CMaps by index; nothing for any other name.
CmapResolver cmap_resolver_embedded();

}  // namespace folaria::interpret
