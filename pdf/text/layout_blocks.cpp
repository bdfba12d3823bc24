// Blocks of lines and their reading order: down a column while the next block continues it,
// else the topmost remaining block or the leftmost block level with it; grid blocks last.
#include <algorithm>

#include "pdf/text/layout_internal.h"
#include "pdf/text/orderings.h"

namespace folaria::text::detail {

namespace {

float width(const Box& b) { return b.x1 - b.x0; }
float height(const Box& b) { return b.y1 - b.y0; }
float h_overlap(const Box& a, const Box& b) { return std::min(a.x1, b.x1) - std::max(a.x0, b.x0); }
float v_overlap(const Box& a, const Box& b) { return std::min(a.y1, b.y1) - std::max(a.y0, b.y0); }
Box unite(const Box& a, const Box& b) {
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

}  // namespace

BlockLayout build_blocks(const LayoutState& st, const std::vector<uint64_t>& top_order) {
  const std::vector<LayoutLine>& lines = st.lines;
  BlockLayout out;
  std::vector<LayoutBlock>& blocks = out.blocks;
  for (uint64_t li : top_order) {
    const LayoutLine& L = lines[li];
    bool joined = false;
    for (LayoutBlock& K : blocks) {
      const LayoutLine& P = lines[K.lines.back()];
      const float gap = L.box.y0 - P.box.y1;
      if (!(gap > -0.5f * P.h && gap < 1.1f * std::max(P.h, L.h))) continue;
      if (!(h_overlap(L.box, K.box) > 0.3f * std::max(std::min(width(L.box), width(K.box)), 1.0f)))
        continue;
      if (!(std::abs(P.h / L.h - 1) < 0.6f) || P.grid_row != L.grid_row) continue;
      K.lines.push_back(li);
      K.box = unite(K.box, L.box);
      joined = true;
      break;
    }
    if (!joined) blocks.push_back(LayoutBlock{{li}, L.box});
  }

  std::vector<uint64_t> remaining, grid;
  for (uint64_t b = 0; b < blocks.size(); ++b)
    (lines[blocks[b].lines.front()].grid_row ? grid : remaining).push_back(b);
  const auto box = [&](uint64_t b) -> const Box& { return blocks[b].box; };
  const auto first_line = [&](uint64_t b) -> const Box& {
    return lines[blocks[b].lines.front()].box;
  };
  // The leftmost remaining block level with T and left of it, else T.
  const auto beside = [&](uint64_t T) {
    uint64_t best = T;
    bool found = false;
    for (uint64_t R : remaining) {
      if (!(box(R).x1 <= box(T).x0 + 1)) continue;
      if (!(v_overlap(box(R), box(T)) > 0.5f * std::min(height(box(R)), height(box(T))))) continue;
      if (!found || total_less(box(R).x0, box(best).x0)) best = R, found = true;
    }
    return best;
  };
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
      for (uint64_t C : remaining) {
        const Box& cb = box(C);
        if (!(cb.y0 >= pb.y1 - tol)) continue;
        if (!(h_overlap(cb, pb) > 0.3f * std::max(std::min(width(cb), width(pb)), 1.0f))) continue;
        if (E == SIZE_MAX || total_less(cb.y0, box(E).y0)) E = C;
      }
      if (E != SIZE_MAX && box(E).y0 - pb.y1 < 5 * tol) {
        const Box& eb = box(E);
        bool blocked = false;
        for (uint64_t R : remaining) {
          if (R == E) continue;
          const Box& rb = box(R);
          if ((eb.y0 > rb.y0 && h_overlap(rb, eb) > 0) ||
              (rb.x1 <= eb.x0 + 1 && v_overlap(rb, eb) > 0.5f * std::min(height(rb), height(eb))) ||
              v_overlap(first_line(R), first_line(E)) >
                  0.3f * std::max(height(first_line(R)), height(first_line(E)))) {
            blocked = true;
            break;
          }
        }
        if (!blocked) N = E;
      }
    }
    if (N == SIZE_MAX) N = beside(T);
    remaining.erase(std::find(remaining.begin(), remaining.end(), N));
    out.order.push_back(N);
  }
  out.order.insert(out.order.end(), grid.begin(), grid.end());
  return out;
}

}  // namespace folaria::text::detail
