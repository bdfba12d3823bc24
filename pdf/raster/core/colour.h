#pragma once
// Colour values tagged with a colour space, conversion to straight sRGB, and a piecewise-linear
// approximation of the interpolation between two colours.
#include <cstdint>
#include <vector>

namespace folaria::raster {

enum class ColorSpaceTag : uint8_t { Srgb = 0, LinearSrgb = 1, Oklab = 2, Oklch = 3 };
enum class HueDirection : uint8_t { Shorter = 0, Longer = 1, Increasing = 2, Decreasing = 3 };

struct ColorValue {
  ColorSpaceTag space = ColorSpaceTag::Srgb;
  float components[4] = {0, 0, 0, 1};
  uint8_t missing = 0;  // bit i: component i is missing (taken as 0, or from the other colour)
  static ColorValue srgb(float r, float g, float b, float a) {
    return {ColorSpaceTag::Srgb, {r, g, b, a}, 0};
  }
};

float srgb_to_linear(float c);
float linear_to_srgb(float c);
void linear_to_oklab(const float rgb[3], float lab[3]);
void oklab_to_linear(const float lab[3], float rgb[3]);

// Straight sRGB r, g, b, alpha.
void to_srgb(const ColorValue& c, float out[4]);

struct GradientPoint {
  float t;
  float color[4];  // straight sRGB
};
// Points from t = 0 (c0) to t = 1 (c1) such that linear interpolation between neighbours stays
// within `tolerance` of the interpolation in `space` (distance in Oklab plus alpha).
void gradient_approximation(const ColorValue& c0, const ColorValue& c1, ColorSpaceTag space,
                            HueDirection hue, float tolerance, bool premultiplied,
                            std::vector<GradientPoint>& out);

}  // namespace folaria::raster
