/*
 * Sorts runs into curved chains, near-axis orientation lists and rotated groups, then lays out
 * each group in a frame where its text reads left to right. group_runs claims curved chains first,
 * so a chained run never reaches the other two kinds. Orientation groups turn page boxes by
 * quadrant, while straightened groups rebuild boxes from the quads. Both paths end in
 * text_layout_group, which takes one box per run index and translates layout positions back to run
 * indices.
 */
#include "pdf/text/grouping.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "pdf/text/layout.h"
#include "pdf/text/orderings.h"

namespace folaria::text {

namespace {

// Widened from float, so a direction component equal to the float 0.15 still passes the <= tests
// below.
const double kTilt = static_cast<double>(0.15f);

double cross(Vec2 a, Vec2 b) { return a.x * b.y - a.y * b.x; }
double dot(Vec2 a, Vec2 b) { return a.x * b.x + a.y * b.y; }
double along(Vec2 d, Vec2f p) { return d.x * double(p.x) + d.y * double(p.y); }
// For d = (1, 0) this is y and for d = (0, 1) it is -x, so it grows towards the next line of text
// read along d.
double across(Vec2 d, Vec2f p) { return d.x * double(p.y) - d.y * double(p.x); }
Vec2f mid(Vec2f a, Vec2f b) { return {(a.x + b.x) / 2, (a.y + b.y) / 2}; }

// A run measured along and across a direction.
struct Measure {
  double start, end;  // along, at the midpoints of the start and end edges
  double lo, hi;      // least and greatest across over the four corners
  // start can exceed end when a run is measured along another run's direction, so intervals go
  // through edge_min and edge_max.
  double edge_min() const { return std::min(start, end); }
  double edge_max() const { return std::max(start, end); }
  double extent() const { return hi - lo; }
  double centre() const { return (lo + hi) / 2; }
};
Measure measure(const GlyphRun& r, Vec2 d) {
  Measure m;
  m.start = along(d, mid(r.quad[0], r.quad[3]));
  m.end = along(d, mid(r.quad[1], r.quad[2]));
  m.lo = m.hi = across(d, r.quad[0]);
  for (const Vec2f& p : r.quad) {
    const double a = across(d, p);
    m.lo = std::min(m.lo, a), m.hi = std::max(m.hi, a);
  }
  return m;
}

// Whether C continues P along a curve.
bool chain_continues(const GlyphRun& P, const GlyphRun& C) {
  const Vec2 d = P.direction, e = C.direction;
  // |sin| < cos holds only for turns under 45 degrees; the negated form also ends the chain on
  // NaN.
  if (!(std::fabs(cross(d, e)) < dot(d, e))) return false;
  const Measure mp = measure(P, d), mc = measure(C, d), mc_own = measure(C, e);
  // Each height is taken across the run's own direction, so the turn between them does not inflate
  // it. The floor keeps the tolerances above zero for flat runs.
  const double h = std::max(std::min(mp.extent(), mc_own.extent()), 0.1);
  if (!(std::fabs(mp.centre() - mc.centre()) < 0.5 * h)) return false;
  // With h = 10 and P spanning 0 to 20, C must begin below 50 and above -20.
  return mc.edge_min() - mp.edge_max() < 3 * h && mc.edge_min() > mp.edge_min() - 2 * h;
}

}  // namespace

bool direction_axis_aligned(Vec2 d) { return std::min(std::fabs(d.x), std::fabs(d.y)) <= kTilt; }

bool same_direction(Vec2 a, Vec2 b) { return dot(a, b) > 0 && std::fabs(cross(a, b)) <= kTilt; }

GroupLayout text_layout_group(std::span<const GlyphRun> runs, std::span<const uint64_t> indices,
                              std::span<const Box> boxes, uint8_t axis_group,
                              uint8_t group_orientation) {
  GroupLayout g;
  g.axis_group = axis_group;
  g.group_orientation = group_orientation;
  std::vector<LayoutRun> items;
  std::vector<uint64_t> back;
  const size_t n = std::min(indices.size(), boxes.size());
  items.reserve(n);
  back.reserve(n);
  float top = std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < n; ++i) {
    const uint64_t r = indices[i];
    // Skipping before either push keeps items and back parallel.
    if (r >= runs.size()) continue;
    const GlyphRun& run = runs[r];
    items.push_back(LayoutRun{run.text, boxes[i]});
    back.push_back(r);
    // NaN tops are ignored, so a group without a usable top keeps +infinity and sorts last.
    if (!std::isnan(run.bbox.y0) && total_less(run.bbox.y0, top)) top = run.bbox.y0;
  }
  g.group_top = top;
  PageTextLayout l = text_layout_views(items);
  g.order.reserve(l.order.size());
  // Positions count items, not runs: for indices {7, 9}, position 1 becomes run 9.
  for (uint64_t p : l.order) g.order.push_back(back[p]);
  g.line_numbers = std::move(l.line_numbers);
  g.space_flags = std::move(l.space_flags);
  return g;
}

// Each turn exchanges near and far edges where it negates a coordinate, so x0 <= x1 and y0 <= y1
// survive. With W = 612, q = 1 takes {100, 50, 200, 60} to {50, 612 - 200, 60, 612 - 100} = {50,
// 412, 60, 512}.
Box orientation_group_box(const Box& b, uint64_t q, float W, float H) {
  switch (q) {
    case 1:
      return {b.y0, W - b.x1, b.y1, W - b.x0};
    case 2:
      return {W - b.x1, H - b.y1, W - b.x0, H - b.y0};
    case 3:
      return {H - b.y1, b.x0, H - b.y0, b.x1};
    default:
      return b;
  }
}

std::optional<GroupLayout> orientation_group_next(OrientationGroupIter& it) {
  while (it.next < 4) {
    // Advancing first and moving the list out means a group is yielded at most once.
    const size_t q = it.next++;
    std::vector<uint64_t> list = std::move(it.groups[q]);
    if (list.empty()) continue;
    std::vector<Box> boxes;
    boxes.reserve(list.size());
    // An out-of-range index still gets a box, because boxes pair with the list by position;
    // text_layout_group then drops both.
    for (uint64_t r : list)
      boxes.push_back(r < it.runs.size() ? orientation_group_box(it.runs[r].bbox, q, it.W, it.H)
                                         : Box{});
    return text_layout_group(it.runs, list, boxes, 1, static_cast<uint8_t>(q));
  }
  return std::nullopt;
}

std::vector<GroupLayout> text_layout_orientation_groups(std::span<const GlyphRun> runs, float W,
                                                        float H, OrientationLists groups) {
  OrientationGroupIter it{runs, W, H, std::move(groups), 0};
  std::vector<GroupLayout> out;
  while (auto g = orientation_group_next(it)) out.push_back(std::move(*g));
  std::stable_sort(out.begin(), out.end(), [](const GroupLayout& a, const GroupLayout& b) {
    return total_less(a.group_top, b.group_top);
  });
  return out;
}

RunGroups group_runs(std::span<const GlyphRun> runs) {
  RunGroups g;
  const size_t n = runs.size();
  if (n == 0) return g;
  std::vector<char> grouped(n, 0);
  // A curved group needs a rotated run; without one the chains decide nothing.
  bool any_rotated_run = false;
  for (const GlyphRun& r : runs) any_rotated_run |= !direction_axis_aligned(r.direction);
  for (size_t s = 0; any_rotated_run && s < n;) {
    size_t e = s + 1;
    while (e < n && chain_continues(runs[e - 1], runs[e])) ++e;
    bool any_rotated = false, all_same = true;
    for (size_t i = s; i < e; ++i) {
      any_rotated |= !direction_axis_aligned(runs[i].direction);
      all_same &= same_direction(runs[s].direction, runs[i].direction);
    }
    // A chain whose directions all agree with its first run is straight, and one without a rotated
    // run is plain axis text. Both are left ungrouped for the per-run pass below.
    if (any_rotated && !all_same) {
      std::vector<uint64_t> chain;
      for (size_t i = s; i < e; ++i) chain.push_back(i), grouped[i] = 1;
      g.curved.push_back(std::move(chain));
    }
    s = e;
  }
  for (size_t i = 0; i < n; ++i) {
    if (grouped[i]) continue;
    const Vec2 d = runs[i].direction;
    if (direction_axis_aligned(d)) {
      // A run whose orientation is above 3 joins no group.
      if (runs[i].orientation <= 3) g.orientation[runs[i].orientation].push_back(i);
      continue;
    }
    // The comparison is with the direction that opened the group, not the latest member. Labels at
    // 30, 35 and 40 degrees give two groups: sin 10 is about 0.17, so 40 does not match 30.
    auto it = std::find_if(g.rotated.begin(), g.rotated.end(), [&](const RunGroups::Rotated& r) {
      return same_direction(r.direction, d);
    });
    if (it == g.rotated.end()) {
      g.rotated.push_back({d, {i}});
    } else {
      it->indices.push_back(i);
    }
  }
  return g;
}

GroupLayout text_layout_straightened_group(std::span<const GlyphRun> runs,
                                           const StraightenedGroup& group) {
  std::vector<Box> boxes;
  boxes.reserve(group.indices.size());
  if (group.kind == StraightenedKind::kRotated) {
    for (uint64_t r : group.indices) {
      if (r >= runs.size()) {
        boxes.push_back({});
        continue;
      }
      const Measure m = measure(runs[r], group.direction);
      boxes.push_back({float(m.edge_min()), float(m.lo), float(m.edge_max()), float(m.hi)});
    }
  } else {
    // Each run along its own direction, placed after the previous one as measured along and
    // across the previous run's direction.
    float e = 0, s = 0;
    const GlyphRun* q = nullptr;
    for (uint64_t r : group.indices) {
      if (r >= runs.size()) {
        boxes.push_back({});
        continue;
      }
      const GlyphRun& run = runs[r];
      const Measure own = measure(run, run.direction);
      const float w = float(std::fabs(own.end - own.start));
      const float k = float(own.extent() / 2);
      // Steps are measured in the previous run's frame and summed, which unrolls the curve into a
      // straight line. A skipped index leaves q alone, so the next step spans it.
      if (q) {
        const Measure here = measure(run, q->direction), prev = measure(*q, q->direction);
        e += float(here.edge_min() - prev.edge_min());
        s += float(here.centre() - prev.centre());
      }
      boxes.push_back({e, s - k, e + w, s + k});
      q = &run;
    }
  }
  // The group top still comes from the page bboxes, not from these straightened boxes.
  return text_layout_group(runs, group.indices, boxes, 0, 0);
}

GroupedLayouts text_layout_run_groups(std::span<const GlyphRun> runs, float W, float H) {
  GroupedLayouts out;
  if (runs.empty()) return out;
  RunGroups g = group_runs(runs);
  out.axis = text_layout_orientation_groups(runs, W, H, std::move(g.orientation));
  for (const auto& c : g.curved)
    out.extra.push_back(text_layout_straightened_group(runs, {StraightenedKind::kCurved, {}, c}));
  for (const auto& r : g.rotated)
    out.extra.push_back(
        text_layout_straightened_group(runs, {StraightenedKind::kRotated, r.direction, r.indices}));
  return out;
}

}  // namespace folaria::text
