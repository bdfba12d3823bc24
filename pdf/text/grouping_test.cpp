/*
 * Checks the quadrant box transform, the sorting of runs into curved, rotated and orientation
 * groups, and the order of the orientation layouts. The arc and path helpers build turning text
 * for the grouping cases, which compare only group counts. The ordering test bypasses group_runs
 * and passes hand-written index lists.
 */
#include "pdf/text/grouping.h"

#include <gtest/gtest.h>

#include <cmath>

#include "testing/text/runs.h"

namespace folaria::text {
namespace {

using testing::angled_run;
using testing::hrun;

TEST(OrientationGroups, BoxesInTheFrameOfEachQuadrant) {
  const Box b{100, 50, 200, 60};
  // The page is 612 x 792. For q = 2 both axes flip: {612 - 200, 792 - 60, 612 - 100, 792 - 50} =
  // {412, 732, 512, 742}.
  const Box want[4] = {
      {100, 50, 200, 60}, {50, 412, 60, 512}, {412, 732, 512, 742}, {732, 100, 742, 200}};
  for (uint64_t q = 0; q < 4; ++q) {
    SCOPED_TRACE(q);
    const Box g = orientation_group_box(b, q, 612, 792);
    EXPECT_EQ(g.x0, want[q].x0);
    EXPECT_EQ(g.y0, want[q].y0);
    EXPECT_EQ(g.x1, want[q].x1);
    EXPECT_EQ(g.y1, want[q].y1);
  }
}

// Text along a circle of radius r around (cx, cy), one glyph per `step` degrees starting at
// `from`, each turned to the tangent.
std::vector<GlyphRun> arc(double cx, double cy, double r, double from, double step, int n,
                          double glyph = 8) {
  std::vector<GlyphRun> runs;
  for (int i = 0; i < n; ++i) {
    const double a = (from + step * i) * 3.14159265358979323846 / 180;
    // Going clockwise on the page (y downward): the tangent is the angle + 90 degrees.
    const double x = cx + r * std::cos(a), y = cy + r * std::sin(a);
    runs.push_back(
        angled_run(x, y, glyph, 10, from + step * i + 90, std::string(1, char('a' + i % 26))));
  }
  return runs;
}

// Runs 20 wide and 10 high along a path that turns 5 degrees per run from 30 degrees, with the
// given gaps between them.
std::vector<GlyphRun> path(std::vector<double> gaps) {
  std::vector<GlyphRun> runs;
  double x = 100, y = 100;
  for (size_t i = 0; i <= gaps.size(); ++i) {
    const double deg = 30 + 5.0 * i, a = deg * 3.14159265358979323846 / 180;
    runs.push_back(angled_run(x, y, 20, 10, deg, "w"));
    // The step follows the current run's angle, before the next run turns, so the gap lies along
    // the direction in which the chain test measures it.
    if (i < gaps.size()) x += (20 + gaps[i]) * std::cos(a), y += (20 + gaps[i]) * std::sin(a);
  }
  return runs;
}

TEST(RunGrouping, Cases) {
  struct Case {
    const char* name;
    std::vector<GlyphRun> runs;
    size_t curved, rotated;
    std::array<size_t, 4> orientation;
  };
  std::vector<Case> cases;
  cases.push_back({"horizontal text is one orientation group 0",
                   {hrun(0, 0, 10, 10, "a"), hrun(12, 0, 20, 10, "b"), hrun(0, 20, 10, 30, "c")},
                   0,
                   0,
                   {3, 0, 0, 0}});
  cases.push_back(
      {"direction (1, 0.1) stays in group 0",
       {glyph_run_from_quad({Vec2f{0, 10}, Vec2f{10, 11}, Vec2f{10, 1}, Vec2f{0, 0}}, "t")},
       0,
       0,
       {1, 0, 0, 0}});
  cases.push_back({"a label read bottom to top is group 3",
                   {angled_run(100, 300, 40, 10, -90, "up")},
                   0,
                   0,
                   {0, 0, 0, 1}});
  // The labels also stand far apart; close together, a 10 degree turn would chain them into one
  // curved group.
  cases.push_back(
      {"labels at 30 and 40 degrees are two groups",
       {angled_run(100, 100, 40, 10, 30, "thirty"), angled_run(400, 600, 40, 10, 40, "forty")},
       0,
       2,
       {0, 0, 0, 0}});
  // sin 5 is about 0.087, within the 0.15 bound.
  cases.push_back(
      {"labels at 30 and 35 degrees are one group",
       {angled_run(100, 100, 40, 10, 30, "thirty"), angled_run(400, 600, 40, 10, 35, "five")},
       0,
       1,
       {0, 0, 0, 0}});
  {
    // Glyphs 8 wide on a circle of radius 100, 5 degrees apart (about 8.7 units of arc).
    cases.push_back(
        {"an arc is one curved group", arc(300, 300, 100, 180, 5, 12), 1, 0, {0, 0, 0, 0}});
    // These glyphs do chain, but their directions are all equal, so the chain is not curved and
    // the runs fall through to one rotated group.
    std::vector<GlyphRun> straight;
    for (int i = 0; i < 6; ++i) {
      const double a = 30 * 3.14159265358979323846 / 180;
      straight.push_back(
          angled_run(100 + 9 * i * std::cos(a), 100 + 9 * i * std::sin(a), 8, 10, 30, "s"));
    }
    cases.push_back(
        {"an arc of equal 30-degree glyphs is a rotated group", straight, 0, 1, {0, 0, 0, 0}});
    // The runs are 10 high, so the chain limit is 3 * 10 = 30; this case and the next sit on
    // either side of it.
    cases.push_back(
        {"a gap of 2.9 heights keeps the chain", path({2, 2, 2, 29, 2, 2, 2}), 1, 0, {0, 0, 0, 0}});
    // The fourth gap splits eight runs into two chains of four. Each still turns 15 degrees in
    // total, and sin 15 is about 0.26, over the 0.15 bound, so both halves count as curved.
    cases.push_back({"a gap of three heights ends a chain",
                     path({2, 2, 2, 30.5, 2, 2, 2}),
                     2,
                     0,
                     {0, 0, 0, 0}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunGroups g = group_runs(c.runs);
    EXPECT_EQ(g.curved.size(), c.curved);
    EXPECT_EQ(g.rotated.size(), c.rotated);
    for (int q = 0; q < 4; ++q) EXPECT_EQ(g.orientation[q].size(), c.orientation[q]) << q;
  }
}

TEST(OrientationGroups, OrderedByTopWithEqualKeysInQuadrantOrder) {
  const float nan = std::nanf("");
  std::vector<GlyphRun> runs = {hrun(0, 50, 10, 60, "r0"), angled_run(300, 400, 30, 10, 90, "down"),
                                angled_run(200, 40, 30, 10, 180, "left"),
                                angled_run(100, 80, 30, 10, -90, "up")};
  runs[1].bbox.y0 = 50;  // the same top as group 0
  // A NaN top is ignored, which leaves group 3 at +infinity and therefore last.
  runs[3].bbox.y0 = nan;
  // List position alone decides the group here; the directions of the runs are not consulted.
  OrientationLists lists = {std::vector<uint64_t>{0}, {1}, {2}, {3}};
  const auto out = text_layout_orientation_groups(runs, 612, 792, lists);
  ASSERT_EQ(out.size(), 4u);
  std::vector<uint8_t> q;
  for (const auto& g : out) q.push_back(g.group_orientation);
  const float top2 = runs[2].bbox.y0;
  // The expected order depends on group 2 lying above the two groups tied at 50.
  ASSERT_LT(top2, 50.0f);
  // Groups 0 and 1 tie, so 0 before 1 holds only because the sort is stable.
  EXPECT_EQ(q, (std::vector<uint8_t>{2, 0, 1, 3}));
  EXPECT_TRUE(std::isinf(out[3].group_top));
  for (const auto& g : out) EXPECT_EQ(g.axis_group, 1);

  // Empty lists produce no layout at all, rather than an empty one.
  OrientationLists only2 = {std::vector<uint64_t>{}, {}, {2}, {}};
  const auto one = text_layout_orientation_groups(runs, 612, 792, only2);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].group_orientation, 2);
  EXPECT_TRUE(text_layout_orientation_groups(runs, 612, 792, {}).empty());
}

}  // namespace
}  // namespace folaria::text
