// Draws the app's icon (the window's and the tray's: a teal rounded square with a white ring,
// app/context/app_context.cpp) as a PNG of any size, for the icon theme.
//   icon_gen SIZE OUT.png
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// The icon is designed on a 32-unit square: corners of radius 6, a ring from radius 7 to 10.5
// around the centre, a gradient from the top left. Each pixel averages 4 x 4 samples.
void draw(int n, std::vector<unsigned char>& px) {
  constexpr int kSub = 4;
  const double unit = 32.0 / n;
  px.assign(size_t(n) * n * 4, 0);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          const double u = (x + (sx + 0.5) / kSub) * unit, v = (y + (sy + 0.5) / kSub) * unit;
          const double dx = u < 6 ? 6 - u : u > 26 ? u - 26 : 0;
          const double dy = v < 6 ? 6 - v : v > 26 ? v - 26 : 0;
          if (dx * dx + dy * dy > 36) continue;
          const double d = std::hypot(u - 16, v - 16);
          const bool ring = d >= 7 && d <= 10.5;
          r += ring ? 255 : 20 + v * 2;
          g += ring ? 255 : 140 + v * 2;
          b += ring ? 255 : 150 + u;
          a += 255;
        }
      }
      unsigned char* p = &px[(size_t(y) * n + x) * 4];
      const double k = kSub * kSub;
      // Straight alpha: the colour is the mean of the covered samples.
      const double covered = a / 255;
      p[0] = static_cast<unsigned char>(covered ? std::lround(r / covered) : 0);
      p[1] = static_cast<unsigned char>(covered ? std::lround(g / covered) : 0);
      p[2] = static_cast<unsigned char>(covered ? std::lround(b / covered) : 0);
      p[3] = static_cast<unsigned char>(std::lround(a / k));
    }
  }
}

bool write_png(const char* path, int n, const std::vector<unsigned char>& px) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, n, n, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < n; ++y) png_write_row(png, &px[size_t(y) * n * 4]);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc == 3 ? std::atoi(argv[1]) : 0;
  if (n < 8 || n > 1024) {
    std::fprintf(stderr, "usage: icon_gen SIZE OUT.png\n");
    return 2;
  }
  std::vector<unsigned char> px;
  draw(n, px);
  if (!write_png(argv[2], n, px)) {
    std::fprintf(stderr, "icon_gen: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
