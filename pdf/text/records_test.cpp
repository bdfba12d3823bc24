/*
 * Checks how glyph runs merge into one and how the layout's comparators order awkward floats. A
 * table drives the merge cases: each row gives the runs, whether they merge and, where it matters,
 * the resulting box. Two more checks pin the corner order of the result, for a first run with its
 * bottom side flipped and for a rotated run. The ordering tests use NaN, infinities, signed zeros
 * and ties, and expect exactly one result, because std::sort needs a strict order over whatever
 * values it is given.
 */
#include "pdf/text/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pdf/text/orderings.h"
#include "testing/text/runs.h"

namespace folaria::text {
namespace {

using testing::angled_run;
using testing::hrun;

struct MergeCase {
  const char* name;
  std::vector<GlyphRun> runs;
  bool merges;
  Box box;  // of the merged run, when it merges
};

TEST(GlyphRunsMerge, Cases) {
  GlyphRun flipped = hrun(0, 0, 10, 10, "u");
  // Swapping both pairs turns the side over while c0 to c1 still points right, so the run's stored
  // direction stays true to its quad.
  std::swap(flipped.quad[0], flipped.quad[3]);  // c0 on the smaller-y (smaller across) side
  std::swap(flipped.quad[1], flipped.quad[2]);
  const std::vector<MergeCase> cases = {
      {"one run re-boxed", {hrun(10, 20, 30, 32, "a")}, true, {10, 20, 30, 32}},
      {"two runs on a baseline",
       {hrun(0, 0, 10, 10, "a"), hrun(12, 0, 20, 10, "b")},
       true,
       {0, 0, 20, 10}},
      {"superscript within twice the height",
       {hrun(0, 10, 10, 20, "x"), hrun(10, 4, 14, 12, "2")},
       true,
       {0, 4, 14, 20}},
      {"upside down refused",
       {hrun(0, 0, 10, 10, "a"), angled_run(20, 10, 10, 10, 180, "b")},
       false,
       {}},
      {"tilted 10 degrees refused",
       {hrun(0, 0, 10, 10, "a"), angled_run(12, 10, 10, 10, 10, "b")},
       false,
       {}},
      {"tilted 8 degrees accepted",
       {hrun(0, 0, 10, 10, "a"), angled_run(12, 10, 10, 10, 8, "b")},
       true,
       {}},
      {"lines 1.2 heights apart refused",
       {hrun(0, 0, 10, 10, "a"), hrun(0, 12, 10, 22, "b")},
       false,
       {}},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = glyph_runs_merge(c.runs, "new");
    // A wrong verdict ends the whole test here, so an empty result is not dereferenced below.
    ASSERT_EQ(m.has_value(), c.merges);
    if (!m) continue;
    EXPECT_EQ(m->text, "new");
    EXPECT_EQ(m->orientation, c.runs[0].orientation);
    EXPECT_EQ(m->direction.x, c.runs[0].direction.x);
    // A row that merges but leaves the box as {} has zero width and skips these checks; the 8
    // degree row does so.
    if (c.box.x1 > c.box.x0) {
      EXPECT_FLOAT_EQ(m->bbox.x0, c.box.x0);
      EXPECT_FLOAT_EQ(m->bbox.y0, c.box.y0);
      EXPECT_FLOAT_EQ(m->bbox.x1, c.box.x1);
      EXPECT_FLOAT_EQ(m->bbox.y1, c.box.y1);
      // Bottom (c0, c1) on the larger y, as the first run has it.
      EXPECT_FLOAT_EQ(m->quad[0].y, c.box.y1);
      EXPECT_FLOAT_EQ(m->quad[2].y, c.box.y0);
    }
  }
  {
    SCOPED_TRACE("t < 0 keeps its bottom");
    const auto m = glyph_runs_merge(std::vector<GlyphRun>{flipped, hrun(12, 0, 20, 10, "v")}, "w");
    ASSERT_TRUE(m);
    EXPECT_FLOAT_EQ(m->quad[0].y, 0);  // the smaller across side stays the bottom
    EXPECT_FLOAT_EQ(m->quad[3].y, 10);
    // c1 takes the right end of the second run, so the box covers both runs, x 0 to 20.
    EXPECT_FLOAT_EQ(m->quad[1].x, 20);
  }
  EXPECT_FALSE(glyph_runs_merge({}, "x"));
}

TEST(GlyphRunsMerge, RotatedRunIsReboxedAlongItsDirection) {
  const GlyphRun r = angled_run(100, 100, 40, 10, 30, "ab");
  const auto m = glyph_runs_merge(std::vector<GlyphRun>{r}, "xy");
  ASSERT_TRUE(m);
  for (int k = 0; k < 4; ++k) {
    // An upright box around a run turned by 30 degrees would have corners several units away, so
    // agreement within 0.001 shows that the box follows the run's direction.
    EXPECT_NEAR(m->quad[k].x, r.quad[k].x, 1e-3);
    EXPECT_NEAR(m->quad[k].y, r.quad[k].y, 1e-3);
  }
}

TEST(Orderings, TotalOrderOfCoordinates) {
  const float inf = std::numeric_limits<float>::infinity();
  const float pnan = std::numeric_limits<float>::quiet_NaN();
  // Negation flips the sign bit of the NaN, and the order under test puts the two NaNs at opposite
  // ends.
  const float nnan = -pnan;
  ASSERT_TRUE(std::signbit(nnan));
  const std::vector<float> ascending = {nnan, -inf, -1.0f, -0.0f, 0.0f, 1e-30f, inf, pnan};
  // Each value is compared with each other one both ways and with itself; the i == j pairs must
  // give false, as a strict order demands.
  for (size_t i = 0; i < ascending.size(); ++i)
    for (size_t j = 0; j < ascending.size(); ++j)
      EXPECT_EQ(total_less(ascending[i], ascending[j]), i < j) << i << " vs " << j;

  // Lines ordered by top edge: total order, equal tops in index order.
  std::vector<float> tops = {5, pnan, 3, -0.0f, 5, nnan, 0.0f, 3};
  std::vector<uint64_t> order = {0, 1, 2, 3, 4, 5, 6, 7};
  line_top_order(order, tops);
  // Sorted, the tops read -NaN, -0, 0, 3, 3, 5, 5, +NaN. The two 3s keep indices 2 before 7, and
  // the two 5s keep 0 before 4.
  EXPECT_EQ(order, (std::vector<uint64_t>{5, 3, 6, 2, 7, 0, 4, 1}));
}

TEST(Orderings, CombiningMarkStaysBehindItsBase) {
  // Position 0: a base at x 10; 1: an ordinary run at x 5; 2: a mark of base 0 drawn at x 8;
  // 3: a run with the base's left edge exactly.
  const std::vector<uint64_t> anchors = {0, 1, 0, 3};
  const std::vector<float> x0 = {10, 5, 8, 10};
  // By its own x the mark at 8 would land before its base at 10. Compared by the anchor's x it
  // ties with the base and with run 3, and the anchor index then puts 0 and 2 ahead of 3.
  std::vector<uint64_t> p = {3, 2, 1, 0};
  std::sort(p.begin(), p.end(), AnchoredLeftOrder{{anchors, x0}});
  EXPECT_EQ(p, (std::vector<uint64_t>{1, 0, 2, 3}));
}

TEST(Orderings, SegmentsAndPiecesByLeftThenPosition) {
  const float inf = std::numeric_limits<float>::infinity();
  // The zeros are told apart by sign: -0 at position 7 precedes 0 at position 1, which a tie
  // broken by position would reverse. The equal lefts of 2 do fall back to position, 4 before 9.
  std::vector<LeftThenPosition> v = {{inf, 0}, {2, 9}, {2, 4}, {-0.0f, 7}, {0.0f, 1}};
  std::sort(v.begin(), v.end(), segment_left_order);
  EXPECT_EQ(v[0].position, 7u);
  EXPECT_EQ(v[1].position, 1u);
  EXPECT_EQ(v[2].position, 4u);
  EXPECT_EQ(v[3].position, 9u);
  EXPECT_EQ(v[4].position, 0u);
}

}  // namespace
}  // namespace folaria::text
