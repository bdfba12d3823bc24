// ovpdf raster SCENE -o out.png [--level L] [--probe x,y]: renders a plain-text scene.
#include <png.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "pdf/raster/cpu/simd_level.h"
#include "pdf/raster/scene/scene.h"
#include "tools/ovpdf/subcommand.h"

namespace {

using namespace folaria::raster;

// Writes straight-alpha RGBA; the pixmap is premultiplied.
std::string write_png(const std::string& path, const Pixmap& pm) {
  std::string part = path + ".part";
  FILE* f = std::fopen(part.c_str(), "wb");
  if (!f) return "cannot write " + part;
  fchmod(fileno(f), 0600);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    std::fclose(f);
    std::remove(part.c_str());
    return "cannot start PNG output";
  }
  std::vector<uint8_t> row(size_t(pm.width) * 4);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    std::remove(part.c_str());
    return "PNG output failed";
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, pm.width, pm.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < pm.height; y++) {
    for (uint32_t x = 0; x < pm.width; x++) {
      const PremulRgba8& p = pm.data[size_t(y) * pm.width + x];
      uint8_t* o = &row[size_t(x) * 4];
      if (p.a == 0) {
        o[0] = o[1] = o[2] = o[3] = 0;
        continue;
      }
      const uint8_t c[3] = {p.r, p.g, p.b};
      for (int k = 0; k < 3; k++) o[k] = uint8_t(std::min(255u, (c[k] * 255u + p.a / 2) / p.a));
      o[3] = p.a;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  if (std::fclose(f) != 0) {
    std::remove(part.c_str());
    return "cannot write " + part;
  }
  if (std::rename(part.c_str(), path.c_str()) != 0) {
    std::remove(part.c_str());
    return "cannot rename " + part;
  }
  return {};
}

bool parse_level(const std::string& s, SimdLevel& l) {
  if (s == "0" || s == "fallback" || s == "Fallback") l = SimdLevel::Fallback;
  else if (s == "1" || s == "sse4" || s == "sse4_2" || s == "Sse4_2") l = SimdLevel::Sse4_2;
  else if (s == "2" || s == "avx2" || s == "Avx2") l = SimdLevel::Avx2;
  else return false;
  return true;
}

int cmd_raster(std::span<char* const> args) {
  std::string scene_file, out;
  SimdLevel level = detected_simd_level();
  std::vector<std::pair<long, long>> probes;
  for (size_t i = 0; i < args.size(); i++) {
    std::string a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) return {};
      return args[++i];
    };
    if (a == "-o") {
      out = value();
      if (out.empty()) return ovpdf::fail("-o needs a file name");
    } else if (a == "--level") {
      std::string v = value();
      if (!parse_level(v, level)) return ovpdf::fail("--level must be 0/fallback, 1/sse4_2 or 2/avx2");
    } else if (a == "--probe") {
      std::string v = value();
      long x, y;
      char extra;
      if (std::sscanf(v.c_str(), "%ld,%ld%c", &x, &y, &extra) != 2)
        return ovpdf::fail("--probe needs x,y");
      probes.push_back({x, y});
    } else if (!a.empty() && a[0] == '-') {
      return ovpdf::fail("unknown option " + a);
    } else if (scene_file.empty()) {
      scene_file = a;
    } else {
      return ovpdf::fail("one scene file only");
    }
  }
  if (scene_file.empty()) return ovpdf::fail("usage: ovpdf raster SCENE -o out.png [--level L] [--probe x,y]");
  if (uint8_t(level) > uint8_t(detected_simd_level()))
    return ovpdf::fail(std::string("this processor cannot run level ") + simd_level_name(level));
  auto parsed = scene::load_scene(scene_file);
  if (!parsed.scene) return ovpdf::fail(scene_file + ": " + parsed.error);
  for (const std::string& w : scene::scene_filter_warnings(*parsed.scene))
    std::fprintf(stderr, "[raster] warning: %s\n", w.c_str());
  Pixmap pm;
  if (auto e = scene::render_scene(*parsed.scene, level, pm)) return ovpdf::fail(*e);
  for (auto [x, y] : probes) {
    if (x < 0 || y < 0 || x >= pm.width || y >= pm.height) {
      std::printf("probe %ld,%ld outside the picture\n", x, y);
      continue;
    }
    const PremulRgba8& p = pm.at(uint32_t(x), uint32_t(y));
    std::printf("%ld,%ld: %u %u %u %u\n", x, y, p.r, p.g, p.b, p.a);
  }
  if (!out.empty()) {
    std::string e = write_png(out, pm);
    if (!e.empty()) return ovpdf::fail(e);
  }
  std::fprintf(stderr, "[raster] %ux%u at %s\n", pm.width, pm.height, simd_level_name(level));
  return 0;
}

}  // namespace

OVPDF_SUBCOMMAND("raster", "raster SCENE -o out.png [--level L] [--probe x,y]", cmd_raster);
