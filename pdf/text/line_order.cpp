// The order in which a line's runs are written: by anchored left edge, with ranges whose runs
// interleave (two streams over one stretch) kept whole, zero-width runs slotted in by position,
// and white-space runs of right-to-left lines put back where the producer meant them.
#include <algorithm>
#include <cmath>
#include <limits>

#include "pdf/text/layout_internal.h"
#include "pdf/text/orderings.h"

namespace folaria::text::detail {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Groups of range indexes. A root is its own parent, and order_line joins two groups by
// overwriting a root's parent, so only a value returned by find may be relinked.
struct UnionFind {
  std::vector<size_t> parent;
  explicit UnionFind(size_t n) : parent(n) {
    for (size_t i = 0; i < n; ++i) parent[i] = i;
  }
  size_t find(size_t x) {
    while (parent[x] != x) {
      // Path halving: x is pointed at its grandparent on the way up, which shortens later lookups.
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  }
};

// Whether a line's run at place `from` (walking by `step`) finds a strong run of class 1
// (right-to-left) before a class-0 run, within eight places; the line's direction at its ends.
bool strong_side_is_rtl(const LayoutState& st, const std::vector<uint64_t>& order, ptrdiff_t from,
                        ptrdiff_t step, bool line_rtl) {
  ptrdiff_t k = from;
  for (int seen = 0; seen < 8; ++seen, k += step) {
    // Running off either end takes the line's own direction; k is signed so that a start of -1 is
    // legal.
    if (k < 0 || k >= static_cast<ptrdiff_t>(order.size())) return line_rtl;
    const uint8_t c = st.info[order[k]].direction_class;
    if (c == 0) return false;
    if (c == 1) return true;
  }
  return false;  // eight neutral runs: left to right
}

// Moves a white-space run back in front of the run that follows it in content when the left-edge
// sort put it behind: with w = 5 and nn = 6, the stretch 6, 5 becomes 5, 6. Any failed test leaves
// the order as it was.
void repair_rtl_spaces(const LayoutState& st, std::vector<uint64_t>& order, bool line_rtl) {
  const uint64_t count = st.count();
  for (size_t k = 1; k < order.size(); ++k) {
    const uint64_t w = order[k];
    if (!st.has(w, kWsOnly)) continue;
    uint64_t nn = w + 1;
    for (int skipped = 0; nn < count && skipped < 8 && st.has(nn, kNsmOnly); ++skipped) ++nn;
    if (nn >= count) continue;
    const auto inside = [&](uint64_t p) { return p > w && p <= nn; };
    size_t lo = k, hi = k;
    // The window grows over positions in (w, nn]. As nn is at most w + 9, nine steps a side are
    // enough to take them all.
    for (int s = 0; s < 9 && lo > 0 && inside(order[lo - 1]); ++s) --lo;
    for (int s = 0; s < 9 && hi + 1 < order.size() && inside(order[hi + 1]); ++s) ++hi;
    if (lo == k) continue;
    bool has_n = false;
    for (size_t j = lo; j <= hi; ++j) has_n |= order[j] == nn;
    if (!has_n) continue;
    if (st.has(nn, kHasLtrAlnum) || st.has(nn, kWsOnly)) continue;
    // A class 2 run settles no direction itself, so the runs to its left must; for any other class
    // the line's direction decides.
    if (st.info[nn].direction_class == 2) {
      if (!strong_side_is_rtl(st, order, ptrdiff_t(lo) - 1, -1, line_rtl)) continue;
    } else if (!line_rtl) {
      continue;
    }
    if (!strong_side_is_rtl(st, order, ptrdiff_t(hi) + 1, 1, line_rtl)) continue;
    const Box& bw = st.box[w];
    const Box& bn = st.box[nn];
    const float ww = bw.x1 - bw.x0;
    // At least half the space must lie over nn: a space 4 wide starting at 10 needs nn to reach
    // 12. The negated form also declines not-a-number edges.
    if (!(bw.x0 >= bn.x0 && ww > 0 && std::min(bn.x1, bw.x1) - bw.x0 >= 0.5f * ww)) continue;
    if (lo != 0 && !(st.box[order[lo - 1]].x1 <= bw.x0)) continue;
    // w is the smallest position in the window, so ascending order puts it first and nn last.
    std::sort(order.begin() + lo, order.begin() + hi + 1);
  }
}

}  // namespace

// Splits the ranges into visible and narrow ones, orders the visible runs, merges the narrow runs
// in by left edge, and repairs spaces last because that step works on neighbours in the finished
// order.
LineOrder order_line(const LayoutState& st, const LayoutLine& line) {
  const AnchorView view{st.anchors, st.x0};
  const AnchoredLeftOrder by_left{view};
  const auto narrow = [&](uint64_t p) { return st.box[p].x1 - st.box[p].x0 <= 0.05f * st.h[p]; };
  std::vector<RunRange> visible;
  std::vector<uint64_t> zero;
  // One run wider than 5% of its height makes the whole range visible, so its narrow runs are
  // sorted along with it and not slotted in later.
  for_each_range(line, [&](RunRange r) {
    bool vis = false;
    for (uint64_t p = r.start; p < r.end && !vis; ++p) vis = !narrow(p);
    if (vis) {
      visible.push_back(r);
    } else {
      for (uint64_t p = r.start; p < r.end; ++p) zero.push_back(p);
    }
  });
  LineOrder out;
  std::vector<uint64_t> vis_order;
  if (visible.size() == 1) {
    for (uint64_t p = visible[0].start; p < visible[0].end; ++p) vis_order.push_back(p);
    // Content order is usually already left to right.
    if (!std::is_sorted(vis_order.begin(), vis_order.end(), by_left))
      std::sort(vis_order.begin(), vis_order.end(), by_left);
  } else if (visible.size() >= 2) {
    struct Pair {
      uint64_t p;
      size_t range;
    };
    std::vector<Pair> pairs;
    for (size_t r = 0; r < visible.size(); ++r)
      for (uint64_t p = visible[r].start; p < visible[r].end; ++p) pairs.push_back({p, r});
    std::sort(pairs.begin(), pairs.end(),
              [&](const Pair& a, const Pair& b) { return by_left(a.p, b.p); });
    UnionFind uf(visible.size());
    bool joined = false;
    // Bounds the overlap sweep at 16 pair tests per run, since many runs stacked on one spot would
    // make it quadratic.
    uint64_t budget = 16 * uint64_t(pairs.size());
    bool exhausted = false;
    for (size_t i = 0; i < pairs.size() && !exhausted; ++i) {
      const uint64_t a = pairs[i].p;
      // Only runs that are their own anchor are compared; attached runs follow their anchor
      // through the sort.
      if (st.anchor(a) != a) continue;
      const Box& ba = st.box[a];
      for (size_t j = i + 1; j < pairs.size(); ++j) {
        const uint64_t b = pairs[j].p;
        if (st.anchor(b) != b) continue;
        const Box& bb = st.box[b];
        // Pairs ascend by left edge, so once b starts at or past a's right edge no later run can
        // overlap a.
        if (!(bb.x0 < ba.x1)) break;
        if (budget == 0) {
          exhausted = true;
          break;
        }
        --budget;
        const size_t ga = uf.find(pairs[i].range), gb = uf.find(pairs[j].range);
        if (ga == gb) continue;
        if (is_script_of(bb, st.h[b], ba, st.h[a]) || is_script_of(ba, st.h[a], bb, st.h[b]))
          continue;
        // Ranges join when two runs overlap by more than a quarter of the smaller height: for
        // heights 10 and 8, an overlap of 3 joins and 1.5 does not.
        if (std::min(ba.x1, bb.x1) - bb.x0 > 0.25f * std::min(st.h[a], st.h[b])) {
          uf.parent[gb] = ga;
          joined = true;
        }
      }
    }
    // With the budget spent the remaining overlaps are unknown, so all ranges are treated as one
    // group.
    if (exhausted) {
      for (size_t r = 1; r < visible.size(); ++r) uf.parent[uf.find(r)] = uf.find(0);
      joined = true;
    }
    if (!joined) {
      for (const Pair& pr : pairs) vis_order.push_back(pr.p);
    } else {
      // A unit that the final sort moves whole: one run of an unjoined range, or all runs of a
      // joined group.
      struct Piece {
        std::vector<uint64_t> positions;
        LeftThenPosition key;
      };
      std::vector<Piece> pieces;
      // Indexed by root, so entries of ranges that are not roots stay empty and are skipped below.
      std::vector<std::vector<size_t>> members(visible.size());
      for (size_t r = 0; r < visible.size(); ++r) members[uf.find(r)].push_back(r);
      for (size_t g = 0; g < visible.size(); ++g) {
        const std::vector<size_t>& rs = members[g];
        if (rs.empty()) continue;
        if (rs.size() == 1) {
          for (uint64_t p = visible[rs[0]].start; p < visible[rs[0]].end; ++p)
            pieces.push_back(Piece{{p}, {view.left(p), p}});
          continue;
        }
        struct Segment {
          std::vector<uint64_t> positions;
          LeftThenPosition key;  // left edge, range start
          float right;
        };
        std::vector<Segment> segs;
        for (size_t r : rs) {
          Segment s;
          for (uint64_t p = visible[r].start; p < visible[r].end; ++p) s.positions.push_back(p);
          std::sort(s.positions.begin(), s.positions.end(), by_left);
          // Not-a-number edges are left out; a segment with no usable left edge keeps +inf and
          // sorts behind the finite ones.
          float left = kInf, right = -kInf;
          for (uint64_t p : s.positions) {
            const float l = view.left(p), x1 = st.box[p].x1;
            if (!std::isnan(l)) left = std::min(left, l);
            if (!std::isnan(x1)) right = std::max(right, x1);
          }
          s.key = {left, visible[r].start};
          s.right = right;
          segs.push_back(std::move(s));
        }
        std::sort(segs.begin(), segs.end(), [](const Segment& a, const Segment& b) {
          return segment_left_order(a.key, b.key);
        });
        Piece piece;
        float running = -kInf, left = kInf;
        uint64_t first = UINT64_MAX;
        for (const Segment& s : segs) {
          // A segment starting more than half a line height left of the right edge reached so far
          // is a step back. With height 10 and running 100, a left edge of 40 records a break and
          // 97 does not. The first segment never does, as running is still -inf.
          if (running - 0.5f * line.h > s.key.left) out.breaks.push_back(s.positions.front());
          piece.positions.insert(piece.positions.end(), s.positions.begin(), s.positions.end());
          const float r = std::max(running, s.right);
          if (!std::isnan(r)) running = r;
          first = std::min(first, s.key.position);
          if (!std::isnan(s.key.left)) left = std::min(left, s.key.left);
        }
        piece.key = {left, first};
        pieces.push_back(std::move(piece));
      }
      std::sort(pieces.begin(), pieces.end(),
                [](const Piece& a, const Piece& b) { return piece_left_order(a.key, b.key); });
      for (const Piece& pc : pieces)
        vis_order.insert(vis_order.end(), pc.positions.begin(), pc.positions.end());
      // Groups were visited by root, so the breaks need sorting; they are run positions, not
      // indexes into the order.
      std::sort(out.breaks.begin(), out.breaks.end());
    }
  }

  // Zero-width runs go in by their left edge, after the visible runs at or left of it.
  std::sort(zero.begin(), zero.end(), by_left);
  out.order.reserve(vis_order.size() + zero.size());
  size_t v = 0;
  // Both lists are walked once, and v never goes back. Joined groups can make the visible left
  // edges non-ascending: with 0, 10, 50, 20 and a narrow run at 30, the run lands before 50.
  for (uint64_t z : zero) {
    const int32_t lz = total_order_key(view.left(z));
    while (v < vis_order.size() && lz >= total_order_key(view.left(vis_order[v])))
      out.order.push_back(vis_order[v++]);
    out.order.push_back(z);
  }
  out.order.insert(out.order.end(), vis_order.begin() + v, vis_order.end());

  uint32_t ltr = 0, rtl = 0;
  for_each_range(line, [&](RunRange r) {
    for (uint64_t p = r.start; p < r.end; ++p) {
      out.has_rtl |= st.has(p, kHasRtl);
      ltr += st.info[p].ltr_letters;
      rtl += st.info[p].rtl_letters;
    }
  });
  // Equal letter counts leave the line left to right.
  out.rtl = rtl > ltr;
  if (out.has_rtl) repair_rtl_spaces(st, out.order, out.rtl);
  return out;
}

}  // namespace folaria::text::detail
