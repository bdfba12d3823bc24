#include "pdf/render/mesh_raster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "pdf/interpret/context.h"

namespace folaria::render {

using namespace folaria::interpret;
namespace {

// Each test fills on a page of its own.
class MeshRaster : public ::testing::Test {
 protected:
  PageState page;
};

MeshTriangle triangle(Vec2 a, Vec2 b, Vec2 c, Components ca = {1}, Components cb = {1},
                      Components cc = {1}) {
  MeshTriangle t;
  t.v = {ShadingVertex{a, ca}, ShadingVertex{b, cb}, ShadingVertex{c, cc}};
  shading_triangle_prepare(t);
  return t;
}

// The unit square as a Coons patch with straight sides, scaled by s, corners coloured c0..c3.
CoonsPatch square_patch(double s, Components c0, Components c1, Components c2, Components c3) {
  CoonsPatch p;
  const double t = s / 3, u = 2 * s / 3;
  p.points = {Vec2{0, 0}, {0, t}, {0, u}, {0, s}, {t, s}, {u, s},
              {s, s},     {s, u}, {s, t}, {s, 0}, {u, 0}, {t, 0}};
  p.colors = {c0, c1, c2, c3};
  return p;
}

TEST_F(MeshRaster, PixelBudgetFollowsTheRectangle) {
  struct Case {
    std::optional<Rect> rect;
    uint64_t budget;
  } cases[] = {
      {Rect{0, 0, 100, 100}, 80000}, {Rect{5, 5, 15.2, 8.5}, 8 * 11 * 4},
      {Rect{10, 10, 0, 0}, 0},       {Rect{0, 0, 1e300, 1e300}, ~uint64_t{0}},
      {std::nullopt, 0x1000000},
  };
  for (const Case& k : cases) EXPECT_EQ(ShadingPixelMap(k.rect).pixel_budget, k.budget);
  EXPECT_EQ(ShadingPixelMap(std::nullopt).clip, (Rect{0, 0, 65536, 65536}));
}

TEST_F(MeshRaster, CoonsPatchWithEqualCornersIsOneColourEverywhere) {
  // A curved patch whose outline still covers the 100 x 100 rectangle.
  const Components c{0.2f, 0.4f, 0.6f};
  CoonsPatch p = square_patch(100, c, c, c, c);
  p.points[1] = {-20, 30};
  p.points[5] = {70, 125};
  p.points[8] = {115, 30};
  p.points[10] = {60, -15};
  ShadingPixelMap map(Rect{0, 0, 100, 100});
  mesh_fill_coons_patches(page, map, std::span<const CoonsPatch>(&p, 1), Affine{});
  ASSERT_EQ(map.size(), 10000u);
  for (uint16_t y = 0; y < 100; ++y)
    for (uint16_t x = 0; x < 100; ++x) {
      auto got = map.find(x, y);
      ASSERT_EQ(got.size(), 3u);
      for (size_t m = 0; m < 3; ++m) ASSERT_NEAR(got[m], c[m], 1e-6) << x << "," << y;
    }
  EXPECT_EQ(page.shading_budget, kShadingBudget - 722);
  EXPECT_FALSE(page.incomplete);
}

TEST_F(MeshRaster, PatchColoursAreBilinearInTheParameters) {
  // Corners 0, 1, 2, 3 in stream order (p00, p03, p33, p30); the colour at a grid point depends
  // on (u, v) alone, so a square patch of side 95 shows u = x / 95, v = y / 95 closely.
  CoonsPatch p = square_patch(95, {0}, {1}, {2}, {3});
  ShadingPixelMap map(Rect{0, 0, 100, 100});
  mesh_fill_coons_patches(page, map, std::span<const CoonsPatch>(&p, 1), Affine{});
  for (auto [x, y] : {std::pair{0, 0}, {95, 0}, {0, 95}, {40, 60}, {19, 76}}) {
    const double u = x / 95.0, v = y / 95.0;
    const double want = (1 - u) * v * 1 + u * v * 2 + u * (1 - v) * 3;
    auto got = map.find(static_cast<uint16_t>(x), static_cast<uint16_t>(y));
    ASSERT_EQ(got.size(), 1u) << x << "," << y;
    EXPECT_NEAR(got[0], want, 0.02) << x << "," << y;
  }
}

TEST_F(MeshRaster, TensorPointsTakeTheirGridPositions) {
  // Control points on a skewed bilinear grid: the surface is that bilinear map, which a wrong
  // grid position of any point would bend.
  auto at = [](double u, double v) { return Vec2{2 + 6 * u + v, 1 + 2 * u + 5 * v}; };
  static constexpr int kK[16] = {0, 0, 0, 0, 1, 2, 3, 3, 3, 3, 2, 1, 1, 1, 2, 2};
  static constexpr int kL[16] = {0, 1, 2, 3, 3, 3, 3, 2, 1, 0, 0, 0, 1, 2, 2, 1};
  TensorPatch t;
  for (int n = 0; n < 16; ++n) t.points[n] = at(kK[n] / 3.0, kL[n] / 3.0);
  for (double u : {0.0, 0.3, 0.8, 1.0})
    for (double v : {0.0, 0.55, 1.0}) {
      const Vec2 got = shading_tensor_point(t, u, v);
      EXPECT_NEAR(got.x, at(u, v).x, 1e-12);
      EXPECT_NEAR(got.y, at(u, v).y, 1e-12);
    }
  // Moving an inner point bends only the inside: the corners stay.
  t.points[13] = {50, 50};
  EXPECT_EQ(shading_tensor_point(t, 1, 1), at(1, 1));
  EXPECT_NE(shading_tensor_point(t, 0.4, 0.6), at(0.4, 0.6));
}

TEST_F(MeshRaster, ShadingBudgetIsChargedPerBatch) {
  std::vector<MeshTriangle> ten(10, triangle({0, 0}, {10, 0}, {0, 10}));
  page.shading_budget = 9;
  ShadingPixelMap map(Rect{0, 0, 100, 100});
  EXPECT_FALSE(mesh_fill_triangles(page, map, ten, Affine{}));
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(page.shading_budget, 0u);
  EXPECT_TRUE(page.incomplete);
  // A patch mesh after it draws nothing either.
  CoonsPatch p = square_patch(50, {1}, {1}, {1}, {1});
  mesh_fill_coons_patches(page, map, std::span<const CoonsPatch>(&p, 1), Affine{});
  EXPECT_EQ(map.size(), 0u);
  EXPECT_TRUE(mesh_fill_triangles(page, map, {}, Affine{}));  // an empty batch costs nothing
}

TEST_F(MeshRaster, OutsideTheRectangleCostsTrianglesButNoPixels) {
  ShadingPixelMap map(Rect{0, 0, 10, 10});
  const uint64_t pixels = map.pixel_budget;
  std::vector<CoonsPatch> patches(3, square_patch(50, {1}, {1}, {1}, {1}));
  mesh_fill_coons_patches(page, map, patches, Affine{1, 0, 0, 1, 500, 500});
  EXPECT_EQ(map.size(), 0u);
  EXPECT_FALSE(map.dirty);
  EXPECT_EQ(map.pixel_budget, pixels);
  EXPECT_EQ(page.shading_budget, kShadingBudget - 3 * 722);
}

TEST_F(MeshRaster, PixelBudgetStopsTheFillAndMarksThePage) {
  // A 10 x 10 rectangle gives 800 units, and each triangle 4 more; a hundred triangles over the
  // whole rectangle would visit 10,000 pixels.
  ShadingPixelMap map(Rect{0, 0, 10, 10});
  std::vector<MeshTriangle> many(100, triangle({-5, -5}, {40, -5}, {-5, 40}));
  EXPECT_FALSE(mesh_fill_triangles(page, map, many, Affine{}));
  EXPECT_EQ(map.pixel_budget, 0u);
  EXPECT_TRUE(page.incomplete);
  EXPECT_EQ(map.size(), 100u);  // the pixels written stay
  // Patches stop at the first batch that runs out: the second one is never sampled.
  ShadingPixelMap small(Rect{0, 0, 10, 10});
  small.pixel_budget = 50;
  std::vector<CoonsPatch> patches(2, square_patch(1000, {1}, {1}, {1}, {1}));
  mesh_fill_coons_patches(page, small, patches, Affine{});
  EXPECT_EQ(small.pixel_budget, 0u);
  EXPECT_EQ(page.shading_budget, kShadingBudget - 100 - 722);
}

TEST_F(MeshRaster, SharedEdgesBelongToTheFirstTriangle) {
  // Two triangles share the diagonal x = y; the corner points (k, k) on it pass the centre test
  // of the first only (its side) or the interior test of both (zeros have one sign).
  ShadingPixelMap map(Rect{0, 0, 20, 20});
  auto lower = triangle({0, 0}, {20, 0}, {20, 20}, {1}, {1}, {1});
  auto upper = triangle({0, 0}, {20, 20}, {0, 20}, {2}, {2}, {2});
  ASSERT_TRUE(mesh_fill_triangles(page, map, {lower, upper}, Affine{}));
  // Strictly inside one triangle: its own colour.
  EXPECT_FLOAT_EQ(map.find(15, 3)[0], 1.0f);
  EXPECT_FLOAT_EQ(map.find(3, 15)[0], 2.0f);
  std::set<float> diagonal;
  for (uint16_t k = 1; k < 19; ++k) diagonal.insert(map.find(k, k)[0]);
  EXPECT_EQ(diagonal.size(), 1u);
  // A later triangle replaces a pixel whose corner point lies strictly inside it.
  auto cover = triangle({-1, -1}, {30, -1}, {-1, 30}, {5}, {5}, {5});
  ASSERT_TRUE(mesh_fill_triangles(page, map, {cover}, Affine{}));
  EXPECT_FLOAT_EQ(map.find(15, 3)[0], 5.0f);
  EXPECT_FLOAT_EQ(map.find(19, 19)[0], 2.0f);  // (19, 19) lies outside the cover
}

TEST_F(MeshRaster, CollinearTrianglesWriteNothing) {
  ShadingPixelMap map(Rect{0, 0, 50, 50});
  const uint64_t pixels = map.pixel_budget;
  for (const auto& t :
       {triangle({0, 0}, {10, 10}, {40, 40}, {0}, {1}, {2}),
        triangle({5, 5}, {5, 5}, {30, 30}, {0}, {1}, {2}), triangle({3, 7}, {3, 7}, {3, 7})}) {
    EXPECT_TRUE(mesh_fill_triangles(page, map, {t}, Affine{}));
  }
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(map.pixel_budget, pixels);
  // Not a NaN either where a triangle is nearly flat but still has area.
  ASSERT_TRUE(mesh_fill_triangles(page, map, {triangle({0, 0}, {40, 1e-7}, {40, 0}, {0}, {1}, {2})},
                                  Affine{}));
  for (uint16_t x = 0; x < 50; ++x)
    for (uint16_t y = 0; y < 2; ++y)
      if (auto c = map.find(x, y); !c.empty()) {
        EXPECT_TRUE(std::isfinite(c[0]));
      }
}

TEST_F(MeshRaster, ThinTrianglesVisitOnlyTheirSpan) {
  // A long slanted sliver: the row spans keep its pixel visits near its length, far below its
  // bounding box of 200 x 200.
  ShadingPixelMap map(Rect{0, 0, 256, 256});
  const uint64_t before = map.pixel_budget;
  ASSERT_TRUE(mesh_fill_triangles(page, map, {triangle({0, 0}, {200, 200}, {201, 200})}, Affine{}));
  const uint64_t used = before + 4 - map.pixel_budget;
  EXPECT_LT(used, 2000u);
  EXPECT_GT(map.size(), 0u);
  // A triangle at most 2 pixels wide visits every pixel of its box rows.
  ShadingPixelMap narrow(Rect{0, 0, 256, 256});
  const uint64_t nb = narrow.pixel_budget;
  ASSERT_TRUE(
      mesh_fill_triangles(page, narrow, {triangle({10, 0}, {11.5, 0}, {10, 100})}, Affine{}));
  EXPECT_EQ(nb + 4 - narrow.pixel_budget, 2u * 100);
}

TEST_F(MeshRaster, MapStoresAndReplaces) {
  ShadingPixelMap map(std::nullopt);
  const float a[3] = {1, 2, 3}, b[3] = {4, 5, 6};
  map.put(65535, 65535, a, false);
  map.put(0, 0, a, false);
  map.put(0, 0, b, false);  // kept
  map.put(65535, 65535, b, true);
  EXPECT_FLOAT_EQ(map.find(0, 0)[0], 1.0f);
  EXPECT_EQ(map.find(65535, 65535)[2], 6.0f);
  EXPECT_TRUE(map.find(1, 0).empty());
  for (uint16_t i = 0; i < 5000; ++i) map.put(i, static_cast<uint16_t>(i * 7), a, true);
  EXPECT_EQ(map.size(), 5001u);  // (0, 0) was there already
  EXPECT_EQ(map.find(4999, static_cast<uint16_t>(4999 * 7))[1], 2.0f);
}

}  // namespace
}  // namespace folaria::render
