#pragma once
// The layout of one run group: repeated-run removal, line fragments, line cleanup and merging,
// blocks and their reading order, run order within lines, word spaces, right-to-left order and
// line numbers. Boxes are in the group's reading frame, y growing downward.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "pdf/text/records.h"

namespace folaria::text {

struct RunRange {
  uint64_t start = 0, end = 0;
};

struct LayoutLine {
  uint64_t start = 0, end = 0;
  std::vector<RunRange> further;  // ranges absorbed from other lines, in the order they came
  Box box;
  float h = 0.1f;
  float right = 0;  // largest x1 of a visible run; -infinity while there is none
  bool grid_row = false;
};

struct PageTextLayout {
  std::vector<uint64_t> order;
  std::vector<uint32_t> line_numbers;
  std::vector<uint8_t> space_flags;
};

PageTextLayout text_layout_page(std::span<const TextRun> runs);

// A run as the layout reads it: a view of the caller's text, which outlives the call, and its box.
// The group layouts read the page's runs through these, so no run's text is copied for them.
struct LayoutRun {
  std::string_view text;
  Box box;
};
PageTextLayout text_layout_views(std::span<const LayoutRun> runs);

// max(y1 - y0, 0.1).
inline float run_height(const Box& b) {
  const float h = b.y1 - b.y0;
  return h > 0.1f ? h : 0.1f;
}

bool combining_run_attaches(const TextRun& base, const TextRun& mark);
// Whether S (with height hs) is a raised or lowered small box of B (with height hb).
bool is_script_of(const Box& s, float hs, const Box& b, float hb);
void line_absorb_box(LayoutLine& line, const Box& box, float h);
void line_merge(LayoutLine& target, const LayoutLine& source);
// 0 for a left-to-right letter, else 1 for any other letter or digit, else 2 (also empty text).
uint8_t text_direction_class(const std::string& text);

}  // namespace folaria::text
