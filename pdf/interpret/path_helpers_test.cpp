// Path helpers and annotation kinds.
#include "pdf/interpret/path_helpers.h"

#include <gtest/gtest.h>

#include <cmath>

#include "pdf/interpret/annotation.h"
#include "testing/interpret/colour_space_test_doc.h"

namespace folaria::interpret {
namespace {
using E = PathEl;
// Under this transform user units are device pixels, so the expected boxes below can be read as
// pixel coordinates.
constexpr Transform kIdentity = {1, 0, 0, 1, 0, 0};

// The path the re operator builds.
PathElements re(double x, double y, double w, double h) {
  // Gives five elements, with the corners at indices 0 to 3 and the close at 4. The tests rely on
  // those positions: index 3 is the line to the upper left corner. Negative sizes are kept as
  // given, so the first point need not be the lowest corner.
  return {E::move_to({x, y}), E::line_to({x + w, y}), E::line_to({x + w, y + h}),
          E::line_to({x, y + h}), E::close()};
}

// An accepted path comes back with ordered corners, so a rectangle drawn from (10, 5) with size
// (-10, -5) equals one drawn from the origin. A flat outline still counts as a rectangle of zero
// height, but an empty first side does not.
TEST(PathAsRect, RectanglesAndNear) {
  struct Case {
    const char* what;
    PathElements path;
    std::optional<Rect> rect;
  };
  // Five elements from the rectangle plus one line after the close.
  PathElements six = re(0, 0, 10, 5);
  six.push_back(E::line_to({1, 1}));
  PathElements cubic = re(0, 0, 10, 5);
  // The control points lie on the straight side from (10, 5) to (0, 5), so the outline is still a
  // rectangle. It is the curve element itself that must be refused.
  cubic[3] = E::cubic_to({10, 5}, {0, 5}, {0, 5});
  const Case cases[] = {
      {"re", re(0, 0, 10, 5), Rect{0, 0, 10, 5}},
      {"negative size", re(10, 5, -10, -5), Rect{0, 0, 10, 5}},
      {"six elements", six, std::nullopt},
      {"a cubic", cubic, std::nullopt},
      {"closing line",
       {E::move_to({0, 0}), E::line_to({10, 0}), E::line_to({10, 5}), E::line_to({0, 5}),
        E::line_to({0, 0})},
       Rect{0, 0, 10, 5}},
      {"closing line elsewhere",
       {E::move_to({0, 0}), E::line_to({10, 0}), E::line_to({10, 5}), E::line_to({0, 5}),
        E::line_to({0, 1})},
       std::nullopt},
      {"first side empty",
       {E::move_to({0, 0}), E::line_to({0, 0}), E::line_to({10, 5}), E::line_to({0, 5}),
        E::close()},
       std::nullopt},
      {"collinear",
       {E::move_to({0, 0}), E::line_to({1, 0}), E::line_to({2, 0}), E::line_to({3, 0}), E::close()},
       Rect{0, 0, 3, 0}},
      {"slanted",
       {E::move_to({0, 0}), E::line_to({10, 1}), E::line_to({10, 5}), E::line_to({0, 5}),
        E::close()},
       std::nullopt},
      {"NaN", re(0, 0, NAN, 5), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(path_as_rect(c.path), c.rect) << c.what;
}

// An empty optional means that no widening applies, which holds both for a fill with real area and
// for one that is a single point. Only a shape with length but no width gets a replacement path.
TEST(WidenDegenerateFill, HairlinesBecomeOnePixelWide) {
  auto upright = path_widen_degenerate_fill(re(0, 0, 0, 100), kIdentity);
  ASSERT_TRUE(upright);
  EXPECT_EQ(path_as_rect(*upright), (Rect{0, 0, 1, 100}));
  EXPECT_FALSE(path_widen_degenerate_fill(re(0, 0, 100, 100), kIdentity));
  EXPECT_FALSE(
      path_widen_degenerate_fill(PathElements{E::move_to({3, 3}), E::line_to({3, 3})}, kIdentity));
  // A short horizontal line at a fractional height: one pixel row around its midpoint.
  auto flat = path_widen_degenerate_fill(
      PathElements{E::move_to({2.2, 7.5}), E::line_to({9.7, 7.5})}, kIdentity);
  ASSERT_TRUE(flat);
  // Along the line the ends move outward to whole pixels, 2.2 to 2 and 9.7 to 10. Across it,
  // height 7.5 lies in the row from 7 to 8.
  EXPECT_EQ(path_as_rect(*flat), (Rect{2, 7, 10, 8}));

  // Rotated by 45 degrees: a band one device pixel wide along the line.
  const double s = std::sqrt(0.5);
  // A pure rotation keeps lengths, so the band must still measure 100 by 1. Its sides are no
  // longer parallel to the axes, which is why they are measured by distance and not through
  // path_as_rect.
  const Transform rot = {s, s, -s, s, 0, 0};
  auto band = path_widen_degenerate_fill(re(0, 0, 0, 100), rot);
  ASSERT_TRUE(band);
  ASSERT_EQ(band->size(), 5u);
  const Vec2 a = (*band)[0].p[0], b = (*band)[1].p[0], c = (*band)[2].p[0];
  EXPECT_NEAR(std::hypot(b.x - a.x, b.y - a.y), 100, 1e-9);  // along the line
  EXPECT_NEAR(std::hypot(c.x - b.x, c.y - b.y), 1, 1e-9);    // across it
  // Counter-clockwise in the sense of the signed area.
  double area = 0;
  // The shoelace sum gives twice the signed area, about 200 for this band. The index wraps modulo
  // 4 so that the last corner is joined to the first.
  for (size_t i = 0; i < 4; ++i) {
    const Vec2 p = (*band)[i].p[0], q = (*band)[(i + 1) % 4].p[0];
    area += p.x * q.y - p.y * q.x;
  }
  EXPECT_GT(area, 0);
}

// The result has three forms: none when nothing needs fixing, an empty path when each subpath was
// dropped, and otherwise a replacement path. Callers must tell none from empty, since the first
// means the given path is still to be drawn.
TEST(ZeroLengthSubpaths, DotsForRoundCaps) {
  const PathElements dot = {E::move_to({5, 5}), E::line_to({5, 5})};
  auto round = path_fix_zero_length_subpaths(dot, LineCap::Round, 10);
  ASSERT_TRUE(round);
  ASSERT_EQ(round->size(), 2u);
  // The dot becomes a short line centred on its point. For width 10 it reaches 0.005 to each side,
  // which is the width divided by 2000.
  EXPECT_DOUBLE_EQ((*round)[0].p[0].x, 4.995);
  EXPECT_DOUBLE_EQ((*round)[1].p[0].x, 5.005);
  EXPECT_EQ((*round)[1].verb, PathVerb::LineTo);
  EXPECT_TRUE(path_fix_zero_length_subpaths(dot, LineCap::Butt, 10)->empty());
  EXPECT_TRUE(path_fix_zero_length_subpaths(dot, LineCap::Square, 10)->empty());
  // The reach has a floor and a ceiling: width 0 still gives 0.00005, and width 2000 gives 0.5
  // where the plain ratio would give 1.
  EXPECT_DOUBLE_EQ((*path_fix_zero_length_subpaths(dot, LineCap::Round, 0))[1].p[0].x, 5.00005);
  EXPECT_DOUBLE_EQ((*path_fix_zero_length_subpaths(dot, LineCap::Round, 2000))[1].p[0].x, 5.5);
  // Other subpaths, a lone move-to among them, are kept as they are.
  const PathElements mixed = {E::move_to({0, 0}),
                              E::line_to({1, 1}),
                              E::move_to({7, 7}),
                              E::move_to({5, 5}),
                              E::cubic_to({5, 5}, {5, 5}, {5, 5}),
                              E::close()};
  // The last subpath curves from (5, 5) to itself and closes, so with butt caps its three elements
  // go. The first line and the lone move to (7, 7) make up the three that remain.
  auto fixed = path_fix_zero_length_subpaths(mixed, LineCap::Butt, 1);
  ASSERT_TRUE(fixed);
  ASSERT_EQ(fixed->size(), 3u);
  EXPECT_EQ((*fixed)[2].p[0], (Vec2{7, 7}));
  // Nothing to fix: the given path is used.
  EXPECT_FALSE(path_fix_zero_length_subpaths(re(0, 0, 1, 1), LineCap::Round, 1));
}

// Dashing is checked through the bounding box of the pieces that remain. The box covers centre
// lines only, so no stroke width enters the numbers.
TEST(PathHelpers, DashedCentreLinesBound) {
  const PathElements line = {E::move_to({0, 0}), E::line_to({200, 0})};
  const PathElements square = re(0, 0, 100, 100);
  const PathElements arc = {E::move_to({0, 0}), E::cubic_to({0, 100}, {100, 100}, {100, 0})};
  struct Case {
    const char* name;
    const PathElements* path;
    std::vector<float> dash;
    float phase;
    LineCap cap;
    Rect want;
    // Rows that leave out the last two members expect some output and an exact match apart from
    // rounding.
    bool empty = false;
    double tolerance = 1e-9;
  };
  // Phase 60 starts 10 into the gap of 150, so the dash runs from 140 to 190. Phase -60 equals 140
  // in the period of 200, leaving 60 of gap before a dash from 60 to 110. On the square, 200 of
  // gap remain at the start, so the dash covers distance 200 to 300, the side at y = 100. The
  // round dots end at 190: none is placed on the line's end at 200.
  const Case cases[] = {
      {"first dash only", &line, {50, 150}, 0, LineCap::Butt, {0, 0, 50, 0}},
      {"the phase moves into the gap", &line, {50, 150}, 60, LineCap::Butt, {140, 0, 190, 0}},
      {"a negative phase counts back from the end of the period",
       &line,
       {50, 150},
       -60,
       LineCap::Butt,
       {60, 0, 110, 0}},
      // On 30, off 0, on 90, then the repeat swaps: off 30, on 0 (nothing with butt caps), off 90.
      {"an odd pattern repeats with on and off swapped",
       &line,
       {30, 0, 90},
       0,
       LineCap::Butt,
       {0, 0, 120, 0}},
      {"no pattern strokes it whole", &line, {}, 0, LineCap::Butt, {0, 0, 200, 0}},
      {"a negative entry strokes it whole", &line, {50, -1}, 0, LineCap::Butt, {0, 0, 200, 0}},
      {"zero period strokes it whole", &line, {0, 0}, 0, LineCap::Butt, {0, 0, 200, 0}},
      {"far too many dashes stroke it whole", &line, {0.0001f}, 0, LineCap::Butt, {0, 0, 200, 0}},
      {"round dots of zero length stay", &line, {0, 10}, 0, LineCap::Round, {0, 0, 190, 0}},
      {"butt dots of zero length vanish", &line, {0, 10}, 0, LineCap::Butt, {}, true},
      {"the closing side of a rectangle is dashed too",
       &square,
       {100, 300},
       200,
       LineCap::Butt,
       {0, 100, 100, 100}},
      // The point 40 units along the arc is (6.45, 39.26): measured along the curve, not along
      // its control polygon (which runs 40 straight up).
      {"curves are measured along their length",
       &arc,
       {40, 1000},
       0,
       LineCap::Butt,
       {0, 0, 6.45, 39.26},
       false,
       0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PathElements d = path_apply_dash(*c.path, c.dash, c.phase, c.cap, 2);
    if (c.empty) {
      // An empty path has no box to compare, so the wanted rectangle of such a row is not read.
      EXPECT_TRUE(d.empty());
      continue;
    }
    const Rect b = path_bounding_box(d);
    EXPECT_NEAR(b.x0, c.want.x0, c.tolerance);
    EXPECT_NEAR(b.y0, c.want.y0, c.tolerance);
    EXPECT_NEAR(b.x1, c.want.x1, c.tolerance);
    EXPECT_NEAR(b.y1, c.want.y1, c.tolerance);
  }
}

// Subtype names are matched with case, and a reference to a name is followed: object 13 counts as
// a widget through object 14. A dictionary without a subtype is neither link nor widget.
TEST(Annotations, KindsAndKeys) {
  testing::ColourDoc d;
  d.object(10, "<< /Type /Annot >>");
  d.object(11, "<< /Subtype /Link >>");
  d.object(12, "<< /Subtype /link >>");
  d.object(13, "<< /Subtype 14 0 R >>");
  d.object(14, "/Widget");
  d.object(15, "<< /A null >>");
  d.open();
  // std::get throws if the object is not a dictionary, so a mistake in the objects above ends the
  // test.
  auto dict = [&](uint32_t n) { return std::get<syntax::DictRef>(d.obj(n)); };
  EXPECT_TRUE(annotation_not_link_or_widget(*dict(10)));
  EXPECT_FALSE(annotation_not_link_or_widget(*dict(11)));
  EXPECT_TRUE(annotation_not_link_or_widget(*dict(12)));
  EXPECT_FALSE(annotation_not_link_or_widget(*dict(13)));
  EXPECT_TRUE(annotation_subtype_known("Polygon"));
  EXPECT_TRUE(annotation_subtype_known("FileAttachment"));
  EXPECT_FALSE(annotation_subtype_known("PolygonX"));
  EXPECT_FALSE(annotation_subtype_known("polygon"));
  // Presence of the key is what counts: a null value still makes it present, while a null
  // dictionary contains nothing.
  EXPECT_TRUE(pdf_dict_contains_key(dict(15).get(), "A"));
  EXPECT_FALSE(pdf_dict_contains_key(dict(15).get(), "B"));
  EXPECT_FALSE(pdf_dict_contains_key(nullptr, "A"));
}

}  // namespace
}  // namespace folaria::interpret
