// The blur plan, edge modes and the other filter primitives.
#include <gtest/gtest.h>

#include "pdf/raster/cpu/dispatcher.h"

namespace folaria::raster {
namespace {

TEST(Blur, PlanTable) {
  struct Case {
    float sigma;
    unsigned n, taps;
  } cases[] = {{1, 0, 7}, {2, 0, 13}, {2.0001f, 1, 5}, {3, 1, 9}, {10, 3, 7}, {0.1f, 0, 3}};
  for (const Case& c : cases) {
    unsigned n = 99, taps = 0;
    float k[13];
    ASSERT_TRUE(canvas_blur_plan(c.sigma, n, k, taps)) << c.sigma;
    EXPECT_EQ(n, c.n) << c.sigma;
    EXPECT_EQ(taps, c.taps) << c.sigma;
    float sum = 0;
    for (unsigned i = 0; i < taps; i++) sum += k[i];
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
    if (c.sigma == 0.1f) {
      EXPECT_LT(k[0], 1e-6f);
      EXPECT_NEAR(k[1], 1.0f, 1e-6f);
    }
  }
  unsigned n, taps;
  float k[13];
  EXPECT_FALSE(canvas_blur_plan(0, n, k, taps));
  EXPECT_FALSE(canvas_blur_plan(-1, n, k, taps));
}

Pixmap uniform(uint16_t w, uint16_t h, PremulRgba8 c) {
  Pixmap p = canvas_pixmap_new(w, h);
  std::fill(p.data.begin(), p.data.end(), c);
  return p;
}

TEST(Blur, UniformStaysUniformButNoneFades) {
  const PremulRgba8 c{30, 90, 150, 200};
  for (float sigma : {1.0f, 3.0f, 10.0f}) {
    for (EdgeMode m : {EdgeMode::Duplicate, EdgeMode::Wrap, EdgeMode::Mirror, EdgeMode::None}) {
      Pixmap p = uniform(300, 6, c);
      FilterScratch s;
      unsigned n, taps;
      float k[13];
      ASSERT_TRUE(canvas_blur_plan(sigma, n, k, taps));
      canvas_gaussian_blur(p, s, n, k, taps, m);
      ASSERT_EQ(p.data.size(), 300u * 6);
      bool all_same = true;
      for (auto q : p.data) all_same = all_same && q == c;
      if (m == EdgeMode::None) {
        EXPECT_FALSE(all_same) << sigma;
        EXPECT_LT(p.at(0, 0).a, c.a);
      } else {
        EXPECT_TRUE(all_same) << sigma << " mode " << int(m);
      }
    }
  }
}

TEST(Filters, FloodOffsetAndTransformedBlur) {
  auto filter = [](FilterPrimitive p) {
    auto g = std::make_shared<FilterGraph>();
    g->primitives.push_back(p);
    return Filter{g};
  };
  FilterScratch s;
  Pixmap p = canvas_pixmap_new(4, 4);
  FilterPrimitive flood;
  flood.kind = FilterKind::Flood;
  flood.color[0] = 1;
  flood.color[3] = 0.5f;
  canvas_apply_filter_layer(filter(flood), p, s, Affine{});
  EXPECT_EQ(p.at(3, 3), (PremulRgba8{128, 0, 0, 128}));

  Pixmap q = canvas_pixmap_new(8, 1);
  q.at(1, 0) = {9, 9, 9, 9};
  canvas_offset_pixmap(q, 2.5f, 0);  // rounds half away from zero: 3
  EXPECT_EQ(q.at(4, 0), (PremulRgba8{9, 9, 9, 9}));
  EXPECT_EQ(q.at(1, 0).a, 0);
  canvas_offset_pixmap(q, -100, 0);
  for (auto v : q.data) EXPECT_EQ(v.a, 0);

  // A blur of deviation 0 leaves the layer alone; a scale of 3 by 1 blurs like deviation 2.
  FilterPrimitive blur;
  blur.kind = FilterKind::GaussianBlur;
  blur.edge_mode = EdgeMode::None;
  Pixmap dot = canvas_pixmap_new(33, 33);
  dot.at(16, 16) = {255, 255, 255, 255};
  Pixmap same = dot;
  canvas_apply_filter_layer(filter(blur), same, s, Affine{});
  EXPECT_EQ(same.data, dot.data);
  blur.std_deviation = 1;
  Pixmap a = dot, b = dot;
  canvas_apply_filter_layer(filter(blur), a, s, Affine::scale(3, 1));
  blur.std_deviation = 2;
  canvas_apply_filter_layer(filter(blur), b, s, Affine{});
  EXPECT_EQ(a.data, b.data);
}

}  // namespace
}  // namespace folaria::raster
