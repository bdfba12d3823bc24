#pragma once
// What a consumer hands to the content interpreter: the font and CMap resolvers, the warning
// sink, the decode budget, optional-content and annotation overrides and four switches, with
// the default resolvers (14 built-in substitute fonts, the embedded CMaps, a silent sink).
// Copies share every callback and list. The query and callback types are font loading's
// (font_settings.h).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "pdf/interpret/font_settings.h"
#include "pdf/syntax/cmap/cmap.h"

namespace folaria::interpret {

// A warning kind, 0 to 5.
using InterpreterWarning = uint8_t;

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
  FontResolver font_resolver;
  CmapResolver cmap_resolver;
  WarningSink warning_sink;
  NoticeSink notice_sink;  // none: notices are dropped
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
  // The three callbacks font loading takes.
  FontSettings font_settings() const {
    return FontSettings{font_resolver, cmap_resolver, warning_sink, notice_sink};
  }
};

std::optional<ResolvedFont> default_font_resolver(const FontQuery& query);
std::optional<std::span<const uint8_t>> default_cmap_resolver(const syntax::PredefinedCmap& cmap);
void default_warning_sink(InterpreterWarning warning);

// The built-in substitute program (bare CFF) of a standard font, held as constant data; the
// default font resolver hands out one shared copy of it per process.
std::span<const uint8_t> builtin_font_bytes(StandardFont font);

}  // namespace folaria::interpret
