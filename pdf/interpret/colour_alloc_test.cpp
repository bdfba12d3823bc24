// Ordinary colours and function values allocate nothing: their lists keep four values inline.
#include <gtest/gtest.h>

#include "pdf/interpret/colour_convert.h"
#include "pdf/interpret/function.h"
#include "testing/alloc_count/alloc_count.h"
#include "testing/interpret/colour_space_test_doc.h"

namespace folaria::interpret {
namespace {
using testing::ColourDoc;

// The objects, functions and spaces are all built before allocations_during is called, so the
// counts cover only function_eval and color_to_rgba8.
TEST(Allocations, CommonColoursAndFunctionValues) {
  ColourDoc d;
  d.object(10, "<< /FunctionType 2 /Domain [0 1] /C0 [0 0 0] /C1 [1 0.5 0.25] /N 2 >>");
  d.stream(11, " /FunctionType 4 /Domain [0 1] /Range [0 1 0 1 0 1 0 1]",
           "{ dup dup 2 copy mul exch pop }");
  // Size [2 2] makes four grid points with three 8-bit outputs each, hence the 12 sample bytes.
  d.stream(12,
           " /FunctionType 0 /Domain [0 1 0 1] /Range [0 1 0 1 0 1] /BitsPerSample 8 /Size [2 2]",
           std::string(12, '\x7f'));
  // The bound 0.5 splits the domain, and each half is stretched to 0..1 for object 10: the input
  // 0.3 reaches it as 0.6.
  d.object(13,
           "<< /FunctionType 3 /Domain [0 1] /Bounds [0.5] /Encode [0 1 0 1] "
           "/Functions [10 0 R 10 0 R] >>");
  d.object(20, "[/CalRGB << /WhitePoint [0.9505 1 1.089] /Gamma [2.2 2.2 2.2] >>]");
  d.object(21, "[/Lab << /WhitePoint [0.9642 1 0.8249] >>]");
  d.object(22,
           "[/Separation /Spot /DeviceCMYK << /FunctionType 2 /Domain [0 1] /C0 [0 0 0 0] "
           "/C1 [0 1 1 0] /N 1 >>]");
  d.object(23, "[/Indexed /DeviceRGB 1 <FF0000 00FF00>]");
  d.object(24, "/DeviceCMYK");
  d.open();
  std::vector<FunctionRef> fns;
  for (uint32_t n : {10, 11, 12, 13}) {
    fns.push_back(function_from_object(d.obj(n), nullptr));
    ASSERT_TRUE(fns.back()) << n;
  }
  std::vector<ColorSpaceRef> spaces = {color_space_device_rgb(), color_space_device_gray()};
  for (uint32_t n : {20, 21, 22, 23, 24}) {
    spaces.push_back(color_space_from_array(d.obj(n), nullptr, nullptr));
    ASSERT_TRUE(spaces.back()) << n;
  }
  // Lazily built process-wide values are made before counting.
  for (const auto& cs : spaces) color_to_rgba8(*cs, color_space_initial_color(*cs), 1.0f, nullptr);
  for (size_t i = 0; i < fns.size(); ++i) {
    // Index 2 is object 12, the one function whose Domain has two inputs.
    RealList in = i == 2 ? RealList{0.3f, 0.6f} : RealList{0.3f};
    // The result is declared outside the lambda so that it is still there to be checked after the
    // count.
    std::optional<RealList> out;
    EXPECT_EQ(::testing::allocations_during([&] { out = function_eval(*fns[i], in); }), 0u) << i;
    EXPECT_TRUE(out) << i;
  }
  // These run parallel to spaces: DeviceRGB, DeviceGray, then objects 20 to 24 (CalRGB, Lab,
  // Separation, Indexed, DeviceCMYK). A space added above needs its components at the same index
  // here.
  const RealList comps[] = {{1, 0.5f, 0}, {0.5f}, {0.2f, 0.4f, 0.6f},      {50, 10, -10},
                            {0.5f},       {1},    {0.1f, 0.2f, 0.3f, 0.4f}};
  for (size_t i = 0; i < spaces.size(); ++i) {
    Rgba c;
    EXPECT_EQ(::testing::allocations_during(
                  [&] { c = color_to_rgba8(*spaces[i], comps[i], 1.0f, nullptr); }),
              0u)
        << i;
  }
}

}  // namespace
}  // namespace folaria::interpret
