#pragma once
// A plain-text form of a page's glyph runs, so that a page can be replayed through the layout
// without its PDF: a first line "page W H", then one run per line, its quad
// "c0x c0y c1x c1y c2x c2y c3x c3y" in device space and its text as a JSON string.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pdf/text/records.h"

namespace folaria::text {

struct RunsPage {
  float width = 0, height = 0;
  std::vector<GlyphRun> runs;
};
struct RunsTextError {
  uint64_t line = 0;  // 1-based
  std::string reason;
};

// A run as the text device makes it from its quad: the direction runs from c0 to c1.
GlyphRun glyph_run_from_quad(const Quad& quad, std::string text);

std::variant<RunsPage, RunsTextError> parse_runs_text(std::string_view input);

// One run line of the form above (without the newline).
std::string format_run_line(const GlyphRun& run);
// Shortest decimal form of an f32.
std::string format_f32(float v);
// A JSON string literal of UTF-8 text.
std::string json_quote(std::string_view text);

}  // namespace folaria::text
