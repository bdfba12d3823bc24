// Word spaces, right-to-left order, line joining and numbering: the last stage of the layout,
// and the layout call that runs every stage.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "pdf/text/layout_internal.h"
#include "pdf/text/orderings.h"

namespace folaria::text {

using namespace detail;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// A run's height is its font's em, so this is a gap of 0.15 em.
constexpr float kMinSpace = 0.15f;

// Space flags of one line's order (flag of place j: a word space before it).
std::vector<uint8_t> line_spaces(const LayoutState& st, const LayoutLine& line,
                                 const LineOrder& lo) {
  const std::vector<uint64_t>& order = lo.order;
  const size_t n = order.size();
  std::vector<uint8_t> gap_present(n, 0);
  std::vector<float> gap(n, 0);
  float running = -kInf;
  for (size_t j = 0; j < n; ++j) {
    const uint64_t p = order[j];
    if (st.anchor(p) == p) {
      if (j > 0) gap_present[j] = 1, gap[j] = st.box[p].x0 - running;
      running = st.box[p].x1;
    } else if (p + 1 < st.count() &&
               std::fabs(st.box[p + 1].x0 - st.box[p].x1) <= 0.05f * st.h[p]) {
      running = std::max(running, st.box[p].x1);
    }
  }
  std::vector<float> gaps;
  std::vector<uint8_t> leader(n, 0);  // the gap lies inside a leader or a rule
  if (n >= 2) {
    for (size_t j = 1; j < n; ++j) {
      if (!gap_present[j]) continue;
      const uint64_t a = order[j - 1], b = order[j];
      if (st.has(a, kPunctOnly) && same_text(st.text(a), st.text(b))) {
        // Leaders and rules: a pair inside a stretch of five or more equal marks adds no gap.
        int more = 0;
        for (size_t k = j - 1; k-- > 0 && more < 3 && same_text(st.text(order[k]), st.text(a));)
          ++more;
        int after = 0;
        for (size_t k = j + 1; k < n && after < 3 && same_text(st.text(order[k]), st.text(a)); ++k)
          ++after;
        if (more + after >= 3) {
          leader[j] = 1;
          continue;
        }
      }
      gaps.push_back(gap[j]);
    }
  }
  float typical = 0;
  if (!gaps.empty()) {
    // Only the value at a third of the ascending gaps is needed: select it.
    typical = nth_ascending_gap(gaps, gaps.size() / 3);
    if (!(typical > 0)) typical = 0;
  }
  const float hl = line.h;
  const float T = typical + 0.15f * hl;
  std::vector<uint8_t> flags(n, 0);
  for (size_t j = 1; j < n; ++j) {
    if (!gap_present[j]) continue;
    const float g = gap[j];
    const uint64_t L = st.anchor(order[j - 1]), R = st.anchor(order[j]);
    const bool cjk_close = st.has(L, kHasCjk) && st.has(R, kHasCjk) && g < 0.5f * hl;
    const bool complex_close =
        (st.has(L, kComplexMark) || st.has(R, kComplexMark)) && g < 0.6f * hl;
    const bool forced = std::binary_search(lo.breaks.begin(), lo.breaks.end(), order[j]);
    // A gap of more than a fixed share of the em is a space even where every gap of the line is
    // as wide (digits set one per cell). Between equal marks it is one only inside a leader,
    // whose gaps the line's typical gap leaves out: a leader then reads alike whatever else its
    // line holds.
    const uint64_t a = order[j - 1], b = order[j];
    const bool wide = g > kMinSpace * std::max(st.h[a], st.h[b]) &&
                      (leader[j] || !(st.has(a, kPunctOnly) && same_text(st.text(a), st.text(b))));
    if (cjk_close || complex_close || (g <= T && !forced && !wide) || !st.has(L, kVisible) ||
        !st.has(R, kVisible) || st.has(L, kEndsWs) || st.has(R, kStartsWs))
      continue;
    flags[j] = 1;
  }
  return flags;
}

// Visual to logical order for a line that holds right-to-left text.
void reorder_rtl(const LayoutState& st, std::vector<uint64_t>& order, std::vector<uint8_t>& flags,
                 bool rtl) {
  struct Item {
    bool space;
    uint64_t p;
    uint8_t kind;
    uint8_t level;
  };
  std::vector<Item> items;
  for (size_t j = 0; j < order.size(); ++j) {
    if (flags[j]) items.push_back({true, 0, 3, 0});
    items.push_back({false, order[j], st.info[order[j]].bidi_kind, 0});
  }
  const size_t n = items.size();
  const Item* prev_run = nullptr;
  for (Item& it : items) {
    if (it.space) continue;
    if (prev_run && st.has(it.p, kNsmOnly) && st.anchor(it.p) == st.anchor(prev_run->p))
      it.kind = prev_run->kind;
    prev_run = &it;
  }
  for (size_t i = 1; i + 1 < n; ++i)
    if (!items[i].space && st.has(items[i].p, kNumSeparator) && items[i - 1].kind == 2 &&
        items[i + 1].kind == 2)
      items[i].kind = 2;
  const auto suffix = [&](const Item& it) {
    return !it.space && it.kind == 3 && st.has(it.p, kNumSuffixOnly);
  };
  for (size_t i = 1; i < n; ++i)
    if (suffix(items[i]) && items[i - 1].kind == 2) items[i].kind = 2;
  for (size_t i = n - 1; i-- > 0;)
    if (suffix(items[i]) && items[i + 1].kind == 2) items[i].kind = 2;
  const uint8_t dir = rtl ? 1 : 0;
  if (!rtl) {
    uint8_t strong = dir;
    for (Item& it : items) {
      if (it.kind == 0 || it.kind == 1)
        strong = it.kind;
      else if (it.kind == 2 && strong == 0)
        it.kind = 0;
    }
  }
  const auto side = [](uint8_t k) -> uint8_t { return k == 0 ? 0 : 1; };
  for (size_t i = 0; i < n;) {
    if (items[i].kind != 3) {
      ++i;
      continue;
    }
    size_t e = i;
    while (e < n && items[e].kind == 3) ++e;
    const uint8_t before = i == 0 ? dir : side(items[i - 1].kind);
    const uint8_t after = e == n ? dir : side(items[e].kind);
    const uint8_t k = before == after ? before : dir;
    for (size_t j = i; j < e; ++j) items[j].kind = k;
    i = e;
  }
  uint8_t top = 0;
  for (Item& it : items) {
    it.level = it.kind == 1 ? 1 : it.kind == 2 ? 2 : (rtl ? 2 : 0);
    top = std::max(top, it.level);
  }
  for (uint8_t level = top; level >= 1; --level) {
    for (size_t i = 0; i < n;) {
      if (items[i].level < level) {
        ++i;
        continue;
      }
      size_t e = i;
      while (e < n && items[e].level >= level) ++e;
      std::reverse(items.begin() + i, items.begin() + e);
      i = e;
    }
  }
  order.clear();
  flags.clear();
  bool space_before = false;
  for (const Item& it : items) {
    if (it.space) {
      space_before = true;
      continue;
    }
    flags.push_back(space_before && !order.empty() ? 1 : 0);
    order.push_back(it.p);
    space_before = false;
  }
}

PageTextLayout layout_state_run(LayoutState& st) {
  PageTextLayout out;
  if (st.runs.empty()) return out;
  build_fragments(st);
  split_at_gutters(st);
  const std::vector<uint64_t> top = clean_and_merge_lines(st);
  BlockLayout bl = build_blocks(st, top);
  fold_nested_blocks(st, bl);
  out.order.reserve(st.count());
  out.line_numbers.reserve(st.count());
  out.space_flags.reserve(st.count());
  bool have_prev = false, prev_rtl = false;
  uint64_t prev_line = 0, prev_block = 0;
  uint32_t number = 0;
  for (uint64_t b : bl.order) {
    const LayoutBlock& block = bl.blocks[b];
    for (size_t k = 0; k < block.lines.size(); ++k) {
      const LayoutLine& C = st.lines[block.lines[k]];
      LineOrder lo = order_line(st, C);
      std::vector<uint8_t> flags = line_spaces(st, C, lo);
      if (lo.has_rtl) reorder_rtl(st, lo.order, flags, lo.rtl);
      bool joins = false;
      uint8_t first_flag = 0;
      if (k == 0 && have_prev && !prev_rtl && !lo.has_rtl) {
        const LayoutLine& P = st.lines[prev_line];
        const float m = std::min(P.h, C.h);
        const float dx = C.box.x0 - P.box.x1;
        const bool c1 = dx > -0.15f * m && dx < 8 * std::max(P.h, C.h);
        const bool c2 = same_baseline(P, C);
        const bool p_single = bl.blocks[prev_block].lines.size() == 1;
        const bool c_single = block.lines.size() == 1;
        const bool c3 = p_single ? (c_single || P.box.x1 - P.box.x0 < 8 * P.h) : c_single;
        joins = c1 && c2 && c3 && P.grid_row == C.grid_row;
        if (joins) first_flag = dx > 0.15f * m ? 1 : 0;
      }
      if (have_prev && !joins) ++number;
      if (!flags.empty()) flags[0] = joins ? first_flag : 0;
      for (size_t j = 0; j < lo.order.size(); ++j) {
        out.order.push_back(st.kept[lo.order[j]]);
        out.line_numbers.push_back(number);
        out.space_flags.push_back(flags[j]);
      }
      have_prev = true;
      prev_rtl = lo.has_rtl;
      prev_line = block.lines[k];
      prev_block = b;
    }
  }
  return out;
}

}  // namespace

PageTextLayout text_layout_page(std::span<const TextRun> runs) {
  LayoutState st;
  st.set_runs(runs);
  return layout_state_run(st);
}

PageTextLayout text_layout_views(std::span<const LayoutRun> runs) {
  LayoutState st;
  st.runs = runs;
  return layout_state_run(st);
}

}  // namespace folaria::text
