#pragma once
// State shared by the stages of one layout call.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pdf/text/layout.h"

namespace folaria::text::detail {

enum RunFlag : uint32_t {
  kVisible = 1u << 0,  // holds a character that is not white space
  kStartsWs = 1u << 1,
  kEndsWs = 1u << 2,
  kHasRtl = 1u << 3,
  kNsmOnly = 1u << 4,  // non-empty, every character of class NSM
  kMark = 1u << 5,     // non-empty, every character NSM and none right-to-left
  kHasCjk = 1u << 6,
  kComplexMark = 1u << 7,    // a mark that holds a complex-script character
  kPunctOnly = 1u << 8,      // non-empty, no letter, digit, numeric or white-space character
  kNumSuffixOnly = 1u << 9,  // non-empty, only # $ % cent-yen degree and the like
  kHasLtrAlnum = 1u << 10,   // a letter, digit or numeric character that is not right-to-left
  kWsOnly = 1u << 11,        // non-empty, only white space
  kNumSeparator = 1u << 12,  // exactly one of + , - . / : U+066B U+066C
};

struct RunInfo {
  uint32_t flags = 0;
  uint32_t ltr_letters = 0, rtl_letters = 0;
  uint8_t direction_class = 2;  // text_direction_class
  uint8_t bidi_kind = 3;        // kind of a run item in the right-to-left reordering
};

RunInfo run_info_of(std::string_view text);

// Byte-equal texts; most texts are one or two bytes, so the first byte decides quickly.
inline bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         (a.empty() ||
          (a[0] == b[0] && std::char_traits<char>::compare(a.data(), b.data(), a.size()) == 0));
}

// A line's baseline, as the line joining weighs it.
inline float baseline(const LayoutLine& l) { return l.box.y1 - 0.2f * l.h; }
// Whether two lines stand on one baseline, within a fifth of the lower of them.
inline bool same_baseline(const LayoutLine& a, const LayoutLine& b) {
  return std::fabs(baseline(a) - baseline(b)) < 0.2f * std::min(a.h, b.h);
}

// An empty vertical band x0..x1 that the consecutive rows between y0 and y1 share: a column
// gutter. No line is built across it.
struct Gutter {
  float x0, x1, y0, y1;
};

struct LayoutState {
  std::span<const LayoutRun> runs;  // the input
  std::vector<LayoutRun> owned;     // the input's views, when it came as TextRuns
  std::vector<uint64_t> kept;       // position -> input index
  std::vector<Box> box;             // per position
  std::vector<float> h;             // per position
  std::vector<float> x0;            // per position (what the run orderings read)
  std::vector<RunInfo> info;        // per position
  std::vector<uint64_t> anchors;    // per position
  std::vector<LayoutLine> lines;
  std::vector<Gutter> gutters;

  void set_runs(std::span<const TextRun> r) {
    owned.clear();
    owned.reserve(r.size());
    for (const TextRun& t : r) owned.push_back(LayoutRun{t.text, t.box});
    runs = owned;
  }
  std::string_view text(uint64_t p) const { return runs[kept[p]].text; }
  bool has(uint64_t p, uint32_t f) const { return (info[p].flags & f) != 0; }
  uint64_t anchor(uint64_t p) const { return p < anchors.size() ? anchors[p] : p; }
  uint64_t count() const { return kept.size(); }
};

// Repeated-run removal and fragment building.
void build_fragments(LayoutState& st);
// Finds the column gutters of the fragments' rows and cuts the fragments that cross one.
void split_at_gutters(LayoutState& st);
// Whether a gutter lies between two lines' boxes, level with both.
bool gutter_between(const std::vector<Gutter>& gutters, const Box& a, const Box& b);
// Whether one of two lines lies inside a gutter's band (a line number, a mark) and the other
// beside the band: the one in the gutter belongs to neither column's line.
bool set_in_gutter(const std::vector<Gutter>& gutters, const Box& a, const Box& b);
// Whether a gutter's band reaches into the gap between a line and one right of it, level with both
// or, with `any_height`, anywhere on the page.
bool gutter_in_gap(const std::vector<Gutter>& gutters, const Box& left, const Box& right,
                   bool any_height = false);
// Duplicate lines, grid rows and merging; returns the final lines in `line_top_order`.
std::vector<uint64_t> clean_and_merge_lines(LayoutState& st);

struct LayoutBlock {
  std::vector<uint64_t> lines;
  Box box;
};
struct BlockLayout {
  std::vector<LayoutBlock> blocks;
  std::vector<uint64_t> order;
};
// `plain_search` makes the reading order look at every remaining block at every step (the form the
// faster search must agree with); it is otherwise taken only for boxes that are not finite.
BlockLayout build_blocks(const LayoutState& st, const std::vector<uint64_t>& top_order,
                         bool plain_search = false);

// Folds a small block lying inside another block's box into that block's rows.
void fold_nested_blocks(LayoutState& st, BlockLayout& bl);

struct LineOrder {
  std::vector<uint64_t> order;
  std::vector<uint64_t> breaks;  // ascending
  bool has_rtl = false;
  bool rtl = false;  // the line's direction
};
LineOrder order_line(const LayoutState& st, const LayoutLine& line);

// The ranges of a line: its first range, then its further ranges.
template <class F>
void for_each_range(const LayoutLine& line, F&& f) {
  f(RunRange{line.start, line.end});
  for (const RunRange& r : line.further) f(r);
}

}  // namespace folaria::text::detail
