// Blocks of lines and their reading order: down a column while the next block continues it,
// else the topmost remaining block or the leftmost block level with it; grid blocks last.
#include <algorithm>
#include <cmath>
#include <set>

#include "pdf/text/layout_internal.h"
#include "pdf/text/orderings.h"

namespace folaria::text::detail {

namespace {

// The most lines a table's cell holds; a taller block is a column's text.
constexpr size_t kCellLines = 20;
// Baselines at which a table set solid shows the start of a row before it is cut into its rows.
constexpr size_t kTableRows = 3;
// The most lines of a block that holds the far halves of another block's rows.
constexpr size_t kNestedLines = 3;

float width(const Box& b) { return b.x1 - b.x0; }
float height(const Box& b) { return b.y1 - b.y0; }
float h_overlap(const Box& a, const Box& b) { return std::min(a.x1, b.x1) - std::max(a.x0, b.x0); }
float v_overlap(const Box& a, const Box& b) { return std::min(a.y1, b.y1) - std::max(a.y0, b.y0); }
Box unite(const Box& a, const Box& b) {
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}
bool sane(const Box& b) {
  return std::isfinite(b.x0) && std::isfinite(b.y0) && std::isfinite(b.x1) && std::isfinite(b.y1) &&
         b.y0 <= b.y1;
}

// A line that spans a gutter's band just above or below it, and a line beside the gutter on one
// side of it: one belongs to the full width, the other to a column, so they share no block (a
// paragraph under two columns is then read after both of them, a heading over them before).
bool across_columns(const std::vector<Gutter>& gutters, const LayoutLine& a, const LayoutLine& b) {
  const auto spans = [](const Box& x, const Gutter& g) { return x.x0 < g.x0 && x.x1 > g.x1; };
  const auto beside = [](const Box& x, const Gutter& g) {
    const float c = (x.y0 + x.y1) / 2;
    return c >= g.y0 && c <= g.y1 && (x.x1 <= g.x0 || x.x0 >= g.x1);
  };
  const auto next_to = [](const LayoutLine& x, const Gutter& g) {
    const float reach = 1.5f * x.h;
    return x.box.y1 > g.y0 - reach && x.box.y0 < g.y1 + reach;
  };
  for (const Gutter& g : gutters) {
    if (spans(a.box, g) && !beside(a.box, g) && next_to(a, g) && beside(b.box, g)) return true;
    if (spans(b.box, g) && !beside(b.box, g) && next_to(b, g) && beside(a.box, g)) return true;
  }
  return false;
}

// A line that reaches well past a block's side under another block standing beside that block is
// a paragraph across the columns under them (set solid below the longer column), not the next
// line of the column.
bool under_columns(const std::vector<LayoutBlock>& blocks, size_t k, const LayoutLine& L) {
  const Box& K = blocks[k].box;
  const float reach = 2 * L.h;
  const bool right = L.box.x1 > K.x1 + reach, left = L.box.x0 < K.x0 - reach;
  if (!right && !left) return false;
  for (size_t b = 0; b < blocks.size(); ++b) {
    const Box& B = blocks[b].box;
    if (b == k || v_overlap(B, K) <= 0 || B.y1 > L.box.y0 + 0.5f * L.h) continue;
    if ((right && B.x0 >= K.x1 - 1 && B.x0 < L.box.x1) ||
        (left && B.x1 <= K.x0 + 1 && B.x1 > L.box.x0))
      return true;
  }
  return false;
}

void gather_blocks(const LayoutState& st, const std::vector<uint64_t>& top_order,
                   std::vector<LayoutBlock>& blocks) {
  const std::vector<LayoutLine>& lines = st.lines;
  // A block whose last line ends more than 1.1 of the tallest line's height above the current
  // line cannot take it nor any later line (lines come by ascending top): it leaves the search.
  float tallest = 0;
  for (const LayoutLine& l : lines) tallest = std::max(tallest, l.h);
  std::vector<size_t> active;  // creation order
  for (uint64_t li : top_order) {
    const LayoutLine& L = lines[li];
    size_t joined = SIZE_MAX;
    size_t keep = 0;
    for (size_t a = 0; a < active.size(); ++a) {
      const size_t k = active[a];
      LayoutBlock& K = blocks[k];
      const LayoutLine& P = lines[K.lines.back()];
      const float gap = L.box.y0 - P.box.y1;
      if (joined == SIZE_MAX) {
        if (gap > -0.5f * P.h && gap < 1.1f * std::max(P.h, L.h) &&
            h_overlap(L.box, K.box) > 0.3f * std::max(std::min(width(L.box), width(K.box)), 1.0f) &&
            std::abs(P.h / L.h - 1) < 0.6f && P.grid_row == L.grid_row &&
            !across_columns(st.gutters, P, L) && !under_columns(blocks, k, L)) {
          K.lines.push_back(li);
          K.box = unite(K.box, L.box);
          joined = k;
        } else if (gap >= 1.1f * std::max(P.h, tallest)) {
          continue;  // retired
        }
      }
      active[keep++] = k;
    }
    active.resize(keep);
    if (joined == SIZE_MAX) {
      active.push_back(blocks.size());
      blocks.push_back(LayoutBlock{{li}, L.box});
    }
  }
}

// The cells of a table set solid stack in their column without a gap, so one block holds cells of
// several rows. Where the blocks of two other columns beside it start on the baseline of one of
// its lines, a row of the table starts there: the block is cut before that line, so that the
// table is read row by row as one whose rows stand apart.
void cut_at_table_rows(const LayoutState& st, std::vector<LayoutBlock>& blocks) {
  const std::vector<LayoutLine>& lines = st.lines;
  struct Start {
    float base;
    size_t block;
  };
  std::vector<Start> starts;
  for (size_t b = 0; b < blocks.size(); ++b) {
    const float y = baseline(lines[blocks[b].lines.front()]);
    if (std::isfinite(y) && sane(blocks[b].box)) starts.push_back({y, b});
  }
  if (starts.size() < 3) return;
  std::sort(starts.begin(), starts.end(),
            [](const Start& a, const Start& b) { return a.base < b.base; });
  const auto row_starts_at = [&](size_t k, const LayoutLine& L) {
    const float y = baseline(L);
    const auto from = std::lower_bound(starts.begin(), starts.end(), y - 0.2f * L.h,
                                       [](const Start& s, float v) { return s.base < v; });
    int beside = 0;
    for (auto it = from; it != starts.end() && it->base < y + 0.2f * L.h; ++it) {
      const LayoutLine& F = lines[blocks[it->block].lines.front()];
      if (it->block != k && same_baseline(F, L) &&
          h_overlap(blocks[it->block].box, blocks[k].box) <= 0)
        ++beside;
    }
    return beside >= 2;
  };
  // The lines a row starts at, by block; a table shows rows at several baselines, where a page of
  // columns shows one now and then (a heading beside another column's heading).
  std::vector<std::pair<size_t, size_t>> at;  // (block, line)
  std::vector<float> rows;
  for (size_t k = 0; k < blocks.size(); ++k) {
    if (!sane(blocks[k].box)) continue;
    for (size_t i = 1; i < blocks[k].lines.size(); ++i) {
      const LayoutLine& L = lines[blocks[k].lines[i]];
      if (!row_starts_at(k, L)) continue;
      at.emplace_back(k, i);
      const float y = baseline(L);
      if (std::none_of(rows.begin(), rows.end(),
                       [&](float r) { return std::fabs(r - y) < 0.2f * L.h; }))
        rows.push_back(y);
    }
  }
  if (rows.size() < kTableRows) return;
  const size_t n = blocks.size();
  for (size_t k = 0, a = 0; k < n; ++k) {
    if (a == at.size() || at[a].first != k) continue;
    size_t from = 0;
    const std::vector<uint64_t> ls = std::move(blocks[k].lines);
    std::vector<LayoutBlock> cut;
    for (; a < at.size() && at[a].first == k; ++a) {
      LayoutBlock part{{ls.begin() + from, ls.begin() + at[a].second}, lines[ls[from]].box};
      for (uint64_t l : part.lines) part.box = unite(part.box, lines[l].box);
      cut.push_back(std::move(part));
      from = at[a].second;
    }
    LayoutBlock rest{{ls.begin() + from, ls.end()}, lines[ls[from]].box};
    for (uint64_t l : rest.lines) rest.box = unite(rest.box, lines[l].box);
    blocks[k] = std::move(cut.front());
    for (size_t c = 1; c < cut.size(); ++c) blocks.push_back(std::move(cut[c]));
    blocks.push_back(std::move(rest));
  }
}

}  // namespace

BlockLayout build_blocks(const LayoutState& st, const std::vector<uint64_t>& top_order,
                         bool plain_search) {
  const std::vector<LayoutLine>& lines = st.lines;
  BlockLayout out;
  std::vector<LayoutBlock>& blocks = out.blocks;
  gather_blocks(st, top_order, blocks);
  cut_at_table_rows(st, blocks);

  std::vector<uint64_t> remaining, grid;
  for (uint64_t b = 0; b < blocks.size(); ++b)
    (lines[blocks[b].lines.front()].grid_row ? grid : remaining).push_back(b);
  const auto box = [&](uint64_t b) -> const Box& { return blocks[b].box; };
  const auto first_line = [&](uint64_t b) -> const Box& {
    return lines[blocks[b].lines.front()].box;
  };
  const auto continues = [&](uint64_t C, const Box& pb) {
    return h_overlap(box(C), pb) > 0.3f * std::max(std::min(width(box(C)), width(pb)), 1.0f);
  };
  // Whether a block stands between E and R across E's first line: then R heads a row of another
  // column further on, not a cell beside E.
  const auto apart = [&](uint64_t E, uint64_t R) {
    const Box& e = box(E);
    const Box& r = box(R);
    const float lo = std::min(e.x1, r.x1), hi = std::max(e.x0, r.x0);
    const float c = (first_line(E).y0 + first_line(E).y1) / 2;
    for (uint64_t b = 0; b < blocks.size(); ++b)
      if (b != E && b != R && box(b).x0 >= lo - 1 && box(b).x1 <= hi + 1 && box(b).y0 <= c &&
          box(b).y1 >= c)
        return true;
    return false;
  };
  // The cells of a table's row start on one baseline; the groups of an index or a card's
  // sections in the next column start wherever the column has reached.
  const auto level_with = [&](uint64_t R, uint64_t E) {
    return same_baseline(lines[blocks[R].lines.front()], lines[blocks[E].lines.front()]);
  };
  // A block level with E is the next cell of a table row when the block read last was a cell
  // too; after a column's body of more lines than a cell holds, E (its footnotes, its next
  // section) is read first.
  const auto blocks_e = [&](uint64_t R, uint64_t E, uint64_t P) {
    const Box& rb = box(R);
    const Box& eb = box(E);
    return (eb.y0 > rb.y0 && h_overlap(rb, eb) > 0) ||
           (rb.x1 <= eb.x0 + 1 && v_overlap(rb, eb) > 0.5f * std::min(height(rb), height(eb))) ||
           (blocks[P].lines.size() <= kCellLines && level_with(R, E) && !apart(E, R));
  };
  const auto level_left = [&](uint64_t R, uint64_t T) {
    return box(R).x1 <= box(T).x0 + 1 &&
           v_overlap(box(R), box(T)) > 0.5f * std::min(height(box(R)), height(box(T)));
  };
  // The topmost remaining block is the head of a column beside the one being read, level with it:
  // the column is read on to its end first, however far down its next block starts.
  const auto beside_column = [&](uint64_t T, const Box& pb) {
    return box(T).x0 >= pb.x1 - 1 && box(T).y0 < pb.y1;
  };
  const auto left_of = [&](uint64_t a, uint64_t b) {  // smaller x0, the earlier on a tie
    const int32_t ka = total_order_key(box(a).x0), kb = total_order_key(box(b).x0);
    return ka != kb ? ka < kb : a < b;
  };

  bool all_sane = !plain_search;
  for (uint64_t b : remaining) all_sane &= sane(box(b)) && sane(first_line(b));
  if (!all_sane) {
    // Boxes that are not finite or upside down: the plain search over every remaining block.
    while (!remaining.empty()) {
      uint64_t T = remaining.front();
      for (uint64_t b : remaining)
        if (total_less(box(b).y0, box(T).y0)) T = b;
      uint64_t N = SIZE_MAX;
      if (!out.order.empty()) {
        const uint64_t P = out.order.back();
        const Box& pb = box(P);
        const float tol = 0.5f * lines[blocks[P].lines.back()].h;
        uint64_t E = SIZE_MAX;
        for (uint64_t C : remaining)
          if (box(C).y0 >= pb.y1 - tol && continues(C, pb) &&
              (E == SIZE_MAX || total_less(box(C).y0, box(E).y0)))
            E = C;
        if (E != SIZE_MAX && (box(E).y0 - pb.y1 < 5 * tol || beside_column(T, pb))) {
          bool blocked = false;
          for (uint64_t R : remaining) blocked |= R != E && blocks_e(R, E, P);
          if (!blocked) N = E;
        }
      }
      if (N == SIZE_MAX) {
        N = T;
        bool found = false;
        for (uint64_t R : remaining)
          if (level_left(R, T) && (!found || left_of(R, N))) N = R, found = true;
      }
      remaining.erase(std::find(remaining.begin(), remaining.end(), N));
      out.order.push_back(N);
    }
  } else {
    // The same choices with the remaining blocks kept by top edge (then creation order). Every
    // block that can block E starts above E's bottom, and every block level with T starts above
    // T's bottom, so each search walks only the blocks above some edge.
    std::set<std::pair<int32_t, uint64_t>> by_top;
    for (uint64_t b : remaining) by_top.insert({total_order_key(box(b).y0), b});
    while (!by_top.empty()) {
      const uint64_t T = by_top.begin()->second;
      uint64_t N = SIZE_MAX;
      if (!out.order.empty()) {
        const uint64_t P = out.order.back();
        const Box& pb = box(P);
        const float tol = 0.5f * lines[blocks[P].lines.back()].h;
        const float from = pb.y1 - tol;
        uint64_t E = SIZE_MAX;
        const bool any_depth = beside_column(T, pb);
        for (auto it = by_top.lower_bound({total_order_key(from == 0 ? -0.0f : from), 0});
             it != by_top.end(); ++it) {
          const uint64_t C = it->second;
          if (!any_depth && !(box(C).y0 - pb.y1 < 5 * tol)) break;  // E would be too far below
          if (box(C).y0 >= from && continues(C, pb)) {
            E = C;
            break;
          }
        }
        if (E != SIZE_MAX) {
          bool blocked = false;
          const float bottom = box(E).y1;
          for (auto it = by_top.begin(); it != by_top.end() && !blocked; ++it) {
            if (box(it->second).y0 >= bottom) break;
            blocked = it->second != E && blocks_e(it->second, E, P);
          }
          if (!blocked) N = E;
        }
      }
      if (N == SIZE_MAX) {
        N = T;
        bool found = false;
        for (auto it = by_top.begin(); it != by_top.end(); ++it) {
          const uint64_t R = it->second;
          if (box(R).y0 >= box(T).y1) break;
          if (level_left(R, T) && (!found || left_of(R, N))) N = R, found = true;
        }
      }
      by_top.erase({total_order_key(box(N).y0), N});
      out.order.push_back(N);
    }
  }
  out.order.insert(out.order.end(), grid.begin(), grid.end());
  return out;
}

// A small block whose box lies inside another block's box holds the far halves of that block's
// rows: descriptions beside keys set two lines deep, drawn after all of the key's lines, so no
// line of the two was drawn in turn. Each of its lines joins the line of the other block level
// with it on its left, or else takes its place among that block's lines by its top edge.
void fold_nested_blocks(LayoutState& st, BlockLayout& bl) {
  std::vector<LayoutLine>& lines = st.lines;
  std::vector<LayoutBlock>& blocks = bl.blocks;
  const auto inside = [&](const LayoutBlock& b, const LayoutBlock& k) {
    const float tol = 0.5f * lines[b.lines.front()].h;
    return b.box.x0 > k.box.x0 && b.box.x1 <= k.box.x1 + tol && b.box.y0 >= k.box.y0 - tol &&
           b.box.y1 <= k.box.y1 + tol;
  };
  std::vector<char> folded(blocks.size(), 0);
  // Only a block of two or more lines can hold another; most pages have few.
  std::vector<uint64_t> holders;
  for (uint64_t k : bl.order)
    if (blocks[k].lines.size() >= 2) holders.push_back(k);
  if (holders.empty()) return;
  for (uint64_t b : bl.order) {
    LayoutBlock& B = blocks[b];
    if (B.lines.size() > kNestedLines || !sane(B.box) || lines[B.lines.front()].grid_row) continue;
    size_t into = SIZE_MAX;
    for (uint64_t k : holders)
      if (k != b && !folded[k] && blocks[k].lines.size() > B.lines.size() &&
          !lines[blocks[k].lines.front()].grid_row && inside(B, blocks[k])) {
        into = k;
        break;
      }
    if (into == SIZE_MAX) continue;
    LayoutBlock& K = blocks[into];
    for (uint64_t l : B.lines) {
      LayoutLine& D = lines[l];
      size_t partner = SIZE_MAX;
      for (size_t i = 0; i < K.lines.size(); ++i) {
        const LayoutLine& L = lines[K.lines[i]];
        const float m = std::min(L.h, D.h);
        if (L.box.x1 <= D.box.x0 &&
            std::fabs((L.box.y0 + L.box.y1) - (D.box.y0 + D.box.y1)) < 0.6f * m &&
            std::fabs(L.h / D.h - 1) < 0.35f && !gutter_between(st.gutters, L.box, D.box) &&
            (partner == SIZE_MAX || L.box.x1 > lines[K.lines[partner]].box.x1))
          partner = i;
      }
      if (partner != SIZE_MAX) {
        line_merge(lines[K.lines[partner]], D);  // B is read no more, so D is not either
      } else {
        auto at = std::find_if(K.lines.begin(), K.lines.end(),
                               [&](uint64_t x) { return total_less(D.box.y0, lines[x].box.y0); });
        K.lines.insert(at, l);
      }
    }
    K.box = unite(K.box, B.box);
    folded[b] = 1;
  }
  if (std::find(folded.begin(), folded.end(), 1) == folded.end()) return;
  std::erase_if(bl.order, [&](uint64_t b) { return folded[b] != 0; });
}

}  // namespace folaria::text::detail
