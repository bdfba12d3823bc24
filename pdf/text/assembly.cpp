/*
 * Writes a page's grouped layouts out as one PageText, line after line. The walk follows the axis
 * groups in their given order; before each line it writes the extra layouts, and in the main
 * horizontal group the moved vertical lines, that rank ahead of it. Both rankings come from laying
 * out the runs again together, which gives text from different groups comparable positions.
 * Everything is written through page_text_append, and the shared `taken` flags there keep a run
 * from appearing twice.
 */
#include "pdf/text/assembly.h"

#include <algorithm>
#include <limits>

namespace folaria::text {

namespace {

constexpr uint64_t kNoRank = UINT64_MAX;
constexpr uint32_t kNoLine = UINT32_MAX;

struct OutputLine {
  size_t from, to;  // a stretch of a layout's entries with one line number
};

// Cuts at each change of line number between neighbours: {0, 0, 1} gives [0, 2) and [2, 3). Taking
// the shortest of the three arrays lets callers index all of them within a stretch.
std::vector<OutputLine> output_lines(const GroupLayout& g) {
  std::vector<OutputLine> out;
  const size_t n = std::min({g.order.size(), g.line_numbers.size(), g.space_flags.size()});
  for (size_t i = 0; i < n;) {
    size_t e = i + 1;
    while (e < n && g.line_numbers[e] == g.line_numbers[i]) ++e;
    out.push_back({i, e});
    i = e;
  }
  return out;
}

// The smallest rank in the stretch stands for the whole line. An empty stretch, or one without
// ranked runs, gives kNoRank, the largest value, and so sorts last.
uint64_t least(std::span<const uint64_t> order, size_t from, size_t to,
               const std::vector<uint64_t>& rank) {
  uint64_t r = kNoRank;
  for (size_t i = from; i < to; ++i)
    if (order[i] < rank.size()) r = std::min(r, rank[order[i]]);
  return r;
}

struct MovedLine {
  std::vector<uint64_t> order;
  std::vector<uint8_t> space_flags;
  uint64_t key = kNoRank;
};

}  // namespace

void page_text_append(PageText& page, std::span<const GlyphRun> runs, std::vector<char>& taken,
                      std::span<const uint64_t> order, std::span<const uint32_t> line_numbers,
                      std::span<const uint8_t> space_flags, size_t limit) {
  uint32_t d = 0;
  if (!page.line_numbers.empty()) {
    const uint32_t last = page.line_numbers.back();
    d = last == kNoLine ? kNoLine : last + 1;
  }
  const size_t n = std::min({order.size(), line_numbers.size(), space_flags.size(), limit});
  for (size_t i = 0; i < n; ++i) {
    const uint64_t r = order[i];
    // Skips indices past either array and runs already written. Skipped entries add no item, so
    // the three page arrays stay equally long.
    if (r >= runs.size() || r >= taken.size() || taken[r]) continue;
    taken[r] = 1;
    const GlyphRun& run = runs[r];
    page.items.push_back(TextRun{run.text, run.bbox, run.quad, run.direction_f32});
    // Added in 64 bits so that a large line number is capped at kNoLine below and does not wrap.
    const uint64_t sum = uint64_t(d) + line_numbers[i];
    page.line_numbers.push_back(sum > kNoLine ? kNoLine : static_cast<uint32_t>(sum));
    page.space_flags.push_back(space_flags[i]);
  }
}

PageText text_assemble_page(std::span<const GlyphRun> runs, float W, float H,
                            GroupedLayouts layouts, uint8_t incomplete) {
  std::vector<GroupLayout>& axis = layouts.axis;
  std::vector<GroupLayout>& extra = layouts.extra;
  const size_t n = runs.size();

  // Ranks: every run's place in the layout of all runs by orientation alone.
  std::vector<uint64_t> rank(n, kNoRank);
  // Without extra layouts no ranks are computed; every rank stays kNoRank, and the merge below has
  // nothing to compare.
  std::vector<uint64_t> extra_key(extra.size(), kNoRank);
  if (!extra.empty()) {
    OrientationLists lists;
    for (uint64_t i = 0; i < n; ++i)
      if (runs[i].orientation <= 3) lists[runs[i].orientation].push_back(i);
    uint64_t next = 0;
    // The counter runs on from group to group, so ranks can be compared across groups. Runs with
    // an orientation above 3 are in no list and get no rank from it.
    for (const GroupLayout& g : text_layout_orientation_groups(runs, W, H, std::move(lists)))
      for (uint64_t r : g.order)
        if (r < n) rank[r] = next++;
    for (size_t k = 0; k < extra.size(); ++k)
      extra_key[k] = least(extra[k].order, 0, extra[k].order.size(), rank);
  }
  std::vector<size_t> extra_order(extra.size());
  for (size_t k = 0; k < extra.size(); ++k) extra_order[k] = k;
  // Stable, so layouts with equal keys, among them all unranked ones, keep their given order.
  std::stable_sort(extra_order.begin(), extra_order.end(),
                   [&](size_t a, size_t b) { return extra_key[a] < extra_key[b]; });

  // Vertical lines inside the body of horizontal text are read with it.
  size_t main = SIZE_MAX;
  for (size_t k = 0; k < axis.size(); ++k)
    if (axis[k].group_orientation == 0) {
      main = k;
      break;
    }
  std::vector<MovedLine> moved;
  std::vector<uint64_t> combined(n, kNoRank);
  if (main != SIZE_MAX && !axis[main].order.empty()) {
    bool largest = true;
    // A tie is enough to stop the move: the main group must have strictly more entries than each
    // other group.
    for (size_t k = 0; k < axis.size(); ++k)
      if (k != main && axis[k].order.size() >= axis[main].order.size()) largest = false;
    if (largest) {
      // Starts inside out, so the first box sets all four sides. If no run contributes, no centre
      // can fall inside.
      Box ext{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
              -std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
      for (uint64_t r : axis[main].order) {
        if (r >= n) continue;
        const Box& b = runs[r].bbox;
        ext.x0 = std::min(ext.x0, b.x0), ext.y0 = std::min(ext.y0, b.y0);
        ext.x1 = std::max(ext.x1, b.x1), ext.y1 = std::max(ext.y1, b.y1);
      }
      for (GroupLayout& g : axis) {
        if (g.group_orientation != 1 && g.group_orientation != 3) continue;
        // Copied whole and then emptied, which keeps the group's other fields, such as its
        // orientation.
        GroupLayout kept = g;
        kept.order.clear(), kept.line_numbers.clear(), kept.space_flags.clear();
        for (const OutputLine& l : output_lines(g)) {
          Box lb{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
                 -std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
          for (size_t i = l.from; i < l.to; ++i) {
            if (g.order[i] >= n) continue;
            const Box& b = runs[g.order[i]].bbox;
            lb.x0 = std::min(lb.x0, b.x0), lb.y0 = std::min(lb.y0, b.y0);
            lb.x1 = std::max(lb.x1, b.x1), lb.y1 = std::max(lb.y1, b.y1);
          }
          const float cx = (lb.x0 + lb.x1) / 2, cy = (lb.y0 + lb.y1) / 2;
          // The line's centre decides. With the body at 100..400 by 100..138, a line box of
          // 110..120 by 117..124 has its centre at (115, 120.5) and moves; one at x 50..60 stays.
          // A line with no valid run gives a NaN centre, fails the test and is kept.
          if (cx >= ext.x0 && cx <= ext.x1 && cy >= ext.y0 && cy <= ext.y1) {
            MovedLine m;
            m.order.assign(g.order.begin() + l.from, g.order.begin() + l.to);
            m.space_flags.assign(g.space_flags.begin() + l.from, g.space_flags.begin() + l.to);
            moved.push_back(std::move(m));
          } else {
            kept.order.insert(kept.order.end(), g.order.begin() + l.from, g.order.begin() + l.to);
            kept.line_numbers.insert(kept.line_numbers.end(), g.line_numbers.begin() + l.from,
                                     g.line_numbers.begin() + l.to);
            kept.space_flags.insert(kept.space_flags.end(), g.space_flags.begin() + l.from,
                                    g.space_flags.begin() + l.to);
          }
        }
        g = std::move(kept);
      }
      if (!moved.empty()) {
        std::vector<uint64_t> all = axis[main].order;
        for (const MovedLine& m : moved) all.insert(all.end(), m.order.begin(), m.order.end());
        std::vector<Box> boxes;
        boxes.reserve(all.size());
        // An invalid index still gets a box, because `boxes` has to match `all` entry by entry.
        for (uint64_t r : all) boxes.push_back(r < n ? runs[r].bbox : Box{});
        const GroupLayout c = text_layout_group(runs, all, boxes, 1, 0);
        // The position in the joint layout, where the first occurrence counts if a run is listed
        // again.
        for (uint64_t i = 0; i < c.order.size(); ++i)
          if (c.order[i] < n && combined[c.order[i]] == kNoRank) combined[c.order[i]] = i;
        for (MovedLine& m : moved) m.key = least(m.order, 0, m.order.size(), combined);
        std::stable_sort(moved.begin(), moved.end(),
                         [](const MovedLine& a, const MovedLine& b) { return a.key < b.key; });
      }
    }
  }

  std::vector<char> taken(n, 0);
  PageText page;
  page.items.reserve(n);
  page.line_numbers.reserve(n);
  page.space_flags.reserve(n);
  page.incomplete = incomplete;
  size_t next_extra = 0, next_moved = 0;
  const auto append_extra = [&](size_t k) {
    const GroupLayout& g = extra[k];
    page_text_append(page, runs, taken, g.order, g.line_numbers, g.space_flags, SIZE_MAX);
  };
  const auto append_moved = [&](const MovedLine& m) {
    // A moved line is written as a single line, so its entries all get the same number.
    const std::vector<uint32_t> zeros(m.order.size(), 0);
    page_text_append(page, runs, taken, m.order, zeros, m.space_flags, SIZE_MAX);
  };
  for (size_t k = 0; k < axis.size(); ++k) {
    const GroupLayout& g = axis[k];
    for (const OutputLine& l : output_lines(g)) {
      const uint64_t line_rank = least(g.order, l.from, l.to, rank);
      // Strictly less, so an extra layout without a rank is never released here and waits for the
      // loop after the last group.
      while (next_extra < extra_order.size() && extra_key[extra_order[next_extra]] < line_rank)
        append_extra(extra_order[next_extra++]);
      if (k == main && !moved.empty()) {
        // If the joint layout reads w0a w0b w0c v w1a, then v has key 3 and the main lines have 0
        // and 4, so v is written just before the second line.
        const uint64_t pos = least(g.order, l.from, l.to, combined);
        while (next_moved < moved.size() && moved[next_moved].key < pos)
          append_moved(moved[next_moved++]);
      }
      // Zeros put the line directly after the page's last one, whatever number it had in its
      // group. A line whose runs are all taken uses up no number.
      const std::vector<uint32_t> zeros(l.to - l.from, 0);
      page_text_append(
          page, runs, taken, std::span<const uint64_t>(g.order).subspan(l.from, l.to - l.from),
          zeros, std::span<const uint8_t>(g.space_flags).subspan(l.from, l.to - l.from), SIZE_MAX);
    }
    // Moved lines that rank behind the last main line still belong to the body, so they come
    // before the next axis group.
    if (k == main)
      while (next_moved < moved.size()) append_moved(moved[next_moved++]);
  }
  while (next_extra < extra_order.size()) append_extra(extra_order[next_extra++]);
  return page;
}

PageText text_layout_runs(std::span<const GlyphRun> runs, float W, float H, uint8_t incomplete) {
  return text_assemble_page(runs, W, H, text_layout_run_groups(runs, W, H), incomplete);
}

}  // namespace folaria::text
