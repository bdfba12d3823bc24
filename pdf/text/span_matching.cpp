/*
 * Finds repeated drawings of the spans' pieces among the runs and gives each the span's
 * replacement. Runs go into a grid of cells 8 units wide, keyed by the top-left corner of their
 * box; each span looks up the cells around its first piece and compares its pieces with
 * consecutive runs from there. Matches are collected first and the list is rebuilt afterwards, so
 * run indices hold during the search. The covered flags keep a run out of two matches, and two
 * budgets bound the search and the replacement text.
 */
#include "pdf/text/span_matching.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace folaria::text {

namespace {

constexpr uint64_t kSearchBudget = 0x400000;
constexpr uint64_t kReplacementBudget = 0x400000;
constexpr uint64_t kMaxWindowCells = 4096;

int64_t cell_of(float v) {
  // floor and not truncation, so that cells keep one width across zero: 100 falls in cell 12 and
  // -1 in cell -1.
  const float f = std::floor(v / 8.0f);
  if (std::isnan(f)) return 0;
  // As a float this limit rounds up to 2^63, the first value that no longer fits. Clamping here,
  // and sending NaN to cell 0 above, keeps the cast below defined.
  if (f >= 9223372036854775807.0f) return std::numeric_limits<int64_t>::max();
  if (f <= -9223372036854775808.0f) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

struct Cell {
  int64_t x, y;
  bool operator==(const Cell&) const = default;
};
struct CellHash {
  size_t operator()(const Cell& c) const {
    const uint64_t h =
        uint64_t(c.x) * 0x9E3779B97F4A7C15ull ^ uint64_t(c.y) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<size_t>(h ^ (h >> 31));
  }
};

// A fifth of the box height, with heights below 0.1 raised to 0.1: a piece 10 high may shift by
// just under 2 units, a flat one by 0.02.
float margin_of(const Box& b) { return std::max(b.y1 - b.y0, 0.1f) * 0.2f; }

}  // namespace

void text_match_replacement_spans(std::vector<GlyphRun>& runs,
                                  const std::vector<ReplacementSpan>& spans) {
  if (spans.empty()) return;
  const uint64_t n = runs.size();
  std::vector<char> covered(n, 0);
  // The run at an anchored span's index already stands for that span, so it must not be matched
  // again.
  for (const ReplacementSpan& s : spans)
    if (s.anchored && s.run_index < n) covered[s.run_index] = 1;
  std::unordered_map<Cell, std::vector<uint64_t>, CellHash> grid;
  for (uint64_t i = 0; i < n; ++i)
    if (!covered[i]) grid[{cell_of(runs[i].bbox.x0), cell_of(runs[i].bbox.y0)}].push_back(i);

  std::vector<SpanMatch> matches;
  uint64_t budget = kSearchBudget;
  bool stopped = false;
  for (uint64_t si = 0; si < spans.size() && !stopped; ++si) {
    const ReplacementSpan& span = spans[si];
    if (span.pieces.empty()) continue;
    const uint64_t L = span.pieces.size();
    const Box& p0 = span.pieces[0].box;
    const float m = margin_of(p0);
    // A first piece at x 100 and 10 high searches 98 to 102, which is cell 12 alone.
    const int64_t cx0 = cell_of(p0.x0 - m), cx1 = cell_of(p0.x0 + m);
    const int64_t cy0 = cell_of(p0.y0 - m), cy1 = cell_of(p0.y0 + m);
    // Cell counts in unsigned arithmetic: the window may span the whole i64 range.
    const uint64_t wx = cx1 >= cx0 ? uint64_t(cx1) - uint64_t(cx0) + 1 : 0;
    const uint64_t wy = cy1 >= cy0 ? uint64_t(cy1) - uint64_t(cy0) + 1 : 0;
    // Each side is checked before the product, so wx * wy cannot overflow. A window over the whole
    // i64 range wraps its count to 0 and is skipped as well.
    if (wx == 0 || wy == 0 || wx > kMaxWindowCells || wy > kMaxWindowCells ||
        wx * wy > kMaxWindowCells)
      continue;
    // Counted loops: a window may end at the largest cell number.
    for (uint64_t ix = 0; ix < wx && !stopped; ++ix) {
      const int64_t cx = static_cast<int64_t>(uint64_t(cx0) + ix);
      for (uint64_t iy = 0; iy < wy && !stopped; ++iy) {
        const int64_t cy = static_cast<int64_t>(uint64_t(cy0) + iy);
        if (budget == 0) {
          stopped = true;
          break;
        }
        --budget;
        const auto it = grid.find({cx, cy});
        if (it == grid.end()) continue;
        for (uint64_t s : it->second) {
          // A candidate start costs 2 * L + 1, so 7 for three pieces. Testing before subtracting
          // keeps the unsigned budget from wrapping.
          if (budget <= 2 * L) {
            stopped = true;
            break;
          }
          budget -= 2 * L + 1;
          if (s + L > n) continue;
          bool ok = true;
          for (uint64_t k = 0; k < L && ok; ++k) {
            const GlyphRun& r = runs[s + k];
            const SpanPiece& pc = span.pieces[k];
            const float mk = margin_of(pc.box);
            // The limits are strict and the text must agree byte for byte. The covered test is
            // needed for each piece, as the grid lists runs that were covered after it was built.
            ok = !covered[s + k] && r.text == pc.text && std::fabs(r.bbox.x0 - pc.box.x0) < mk &&
                 std::fabs(r.bbox.y0 - pc.box.y0) < mk;
          }
          if (!ok) continue;
          for (uint64_t k = 0; k < L; ++k) covered[s + k] = 1;
          matches.push_back({s, s + L, si});
        }
      }
    }
  }
  // Nothing has been moved out of the runs yet, so the list stays as it was.
  if (matches.empty()) return;
  // Matches were found in span order, while the rebuild below walks the runs once from front to
  // back and needs ascending starts.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const SpanMatch& a, const SpanMatch& b) { return a.start < b.start; });

  std::vector<GlyphRun> out;
  out.reserve(n);
  uint64_t replacement_left = kReplacementBudget;
  uint64_t i = 0;
  for (const SpanMatch& mt : matches) {
    if (mt.start < i) continue;
    for (; i < mt.start; ++i) out.push_back(std::move(runs[i]));
    const std::string& text = spans[mt.span].replacement;
    const std::span<const GlyphRun> group(runs.data() + mt.start, mt.end - mt.start);
    // This moves the runs out, so it may be called only once glyph_runs_merge is done reading the
    // group.
    const auto copy_unchanged = [&] {
      for (uint64_t k = mt.start; k < mt.end; ++k) out.push_back(std::move(runs[k]));
    };
    // A text that does not fit leaves its own runs as drawn; a shorter one later may still fit.
    if (text.size() > replacement_left) {
      copy_unchanged();
    } else {
      replacement_left -= text.size();
      // Without a printable character nothing is pushed, and the matched runs disappear from the
      // page.
      if (has_printable_char(text)) {
        if (auto merged = glyph_runs_merge(group, text))
          out.push_back(std::move(*merged));
        else
          copy_unchanged();
      }
    }
    i = std::max(mt.end, mt.start + 1);
  }
  for (; i < n; ++i) out.push_back(std::move(runs[i]));
  runs = std::move(out);
}

}  // namespace folaria::text
