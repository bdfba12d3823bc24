#pragma once
// The records that carry a page's text from the text device through span matching, grouping and
// layout to the page job, and the one operation two of those hands share: merging glyph runs.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

namespace folaria::text {

struct Vec2 {
  double x = 0, y = 0;
};
struct Vec2f {
  float x = 0, y = 0;
};
// min x, min y, max x, max y.
struct Box {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
// c0 start-bottom, c1 end-bottom, c2 end-top, c3 start-top (the run's own axes).
using Quad = std::array<Vec2f, 4>;

// Orientation class of an advance direction: 0 rightward, 1 downward, 2 leftward, 3 upward.
uint64_t orientation_class(double dx, double dy);

struct GlyphRun {
  Vec2 direction{1, 0};
  uint64_t orientation = 0;
  std::string text;
  Box bbox;
  Quad quad{};
  Vec2f direction_f32{1, 0};
};

struct SpanPiece {
  std::string text;
  Box box;
};

struct ReplacementSpan {
  uint8_t anchored = 0;
  uint64_t run_index = 0;
  std::string replacement;
  std::vector<SpanPiece> pieces;
};

struct ExclusionSet {
  std::unordered_set<int32_t> excluded_mcids;
  uint8_t exclude_tables = 0;
  uint8_t exclude_code = 0;
  uint8_t exclude_figures = 0;
  uint8_t exclude_glyphless_spans = 0;
};

// Content extent of the open replacement span, widened by non-glyph content drawn inside it.
struct SpanExtent {
  bool initialised = false;
  Vec2 direction{1, 0};
  double along_min = 0, along_max = 0;
  double across_min = 0, across_max = 0;
  uint8_t orientation = 0;
};

struct DeviceBox {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The text and width of the codes of the page's simple fonts, worked out once (device.cpp).
struct GlyphTextCache;

// State of the text device for one page text job.
struct TextDevice {
  std::shared_ptr<GlyphTextCache> glyph_texts;
  SpanExtent span_extent;
  uint64_t excluded_region_open = 0;
  uint64_t excluded_region_depth = 0;
  std::vector<GlyphRun> runs;
  std::vector<DeviceBox> clip_boxes;
  std::vector<ReplacementSpan> spans;
  std::optional<std::string> replacement_text;
  uint64_t replacement_depth = 0;
  std::vector<GlyphRun> replacement_runs;
  std::unordered_set<int32_t> excluded_mcids;
  uint8_t exclude_tables = 0;
  uint8_t exclude_code = 0;
  uint8_t exclude_figures = 0;
  uint8_t exclude_glyphless_spans = 0;
  uint64_t depth = 0;
  // Forms drawn below the page's top form level so far: the page's budget of nested forms.
  uint32_t nested_forms = 0;
  DeviceBox page_box;
  uint8_t span_has_excluded_content = 0;
  uint8_t span_has_outside_content = 0;
  uint8_t span_has_excluded_glyph = 0;
  uint8_t span_has_outside_glyph = 0;
  uint8_t mixed = 0;
};

// The layout's input and the item of a page text.
struct TextRun {
  std::string text;
  Box box;
  Quad quad{};
  Vec2f direction_f32{1, 0};
};

struct GroupLayout {
  std::vector<uint64_t> order;
  std::vector<uint32_t> line_numbers;
  std::vector<uint8_t> space_flags;
  float group_top = 0;
  uint8_t axis_group = 0;
  uint8_t group_orientation = 0;
};

struct PageText {
  std::vector<TextRun> items;
  std::vector<uint32_t> line_numbers;
  std::vector<uint8_t> space_flags;
  uint8_t incomplete = 0;
  std::string incomplete_why;  // as the page's runs carry it
};

// Replaces runs by one run along the first run's direction that carries `text`; none when the
// runs do not lie on one line of that direction.
std::optional<GlyphRun> glyph_runs_merge(std::span<const GlyphRun> runs, std::string text);

// Whether a UTF-8 text holds a printable character (U+0020 or above, outside U+007F..U+009F).
bool has_printable_char(std::string_view text);

}  // namespace folaria::text
