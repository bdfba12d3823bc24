// ovpdf raster SCENE -o out.png [--level L] [--probe x,y]: renders a plain-text scene.
#include <cstdio>
#include <cstring>
#include <string>

#include "pdf/raster/cpu/simd_level.h"
#include "pdf/raster/scene/scene.h"
#include "tools/ovpdf/output_file.h"
#include "tools/ovpdf/png_file.h"
#include "tools/ovpdf/subcommand.h"

namespace {

using namespace folaria::raster;

// Writes straight-alpha RGBA; the pixmap is premultiplied.
std::string write_png(const std::string& path, const Pixmap& pm) {
  // Rows are converted one by one through the callback, so no second full picture in straight
  // alpha is built here.
  return ovpdf::write_png_file(
      path, {pm.width, pm.height, ovpdf::PngColour::Rgba, [&](uint32_t y, uint8_t* row) {
               // Widening y first keeps the row offset from wrapping at 32 bits in a very large
               // picture.
               ovpdf::unpremultiply_rgba(
                   reinterpret_cast<const uint8_t*>(&pm.data[size_t(y) * pm.width]), pm.width, row);
             }});
}

// Matching is exact, so "avx2" and "Avx2" pass but "AVX2" does not. On failure l keeps its earlier
// value.
bool parse_level(const std::string& s, SimdLevel& l) {
  if (s == "0" || s == "fallback" || s == "Fallback")
    l = SimdLevel::Fallback;
  else if (s == "1" || s == "sse4" || s == "sse4_2" || s == "Sse4_2")
    l = SimdLevel::Sse4_2;
  else if (s == "2" || s == "avx2" || s == "Avx2")
    l = SimdLevel::Avx2;
  else
    return false;
  return true;
}

// Arguments and level are checked before the scene is loaded. Probes are reported before the PNG
// is written, so a failed write does not lose them.
int cmd_raster(std::span<char* const> args) {
  std::string scene_file, out;
  SimdLevel level = detected_simd_level();
  std::vector<std::pair<long, long>> probes;
  for (size_t i = 0; i < args.size(); i++) {
    std::string a = args[i];
    // Steps the loop's own index past the value it takes. At the end of the arguments it returns
    // an empty string, which each option below rejects in its own check.
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) return {};
      return args[++i];
    };
    if (a == "-o") {
      out = value();
      if (out.empty()) return ovpdf::usage_error("-o needs a file name");
    } else if (a == "--level") {
      std::string v = value();
      if (!parse_level(v, level))
        return ovpdf::usage_error("--level must be 0/fallback, 1/sse4_2 or 2/avx2");
    } else if (a == "--probe") {
      std::string v = value();
      long x, y;
      char extra;
      // The trailing %c catches leftovers: "3,4" converts two fields and passes, "3,4x" converts
      // three and "3" only one, so both are refused.
      if (std::sscanf(v.c_str(), "%ld,%ld%c", &x, &y, &extra) != 2)
        return ovpdf::usage_error("--probe needs x,y");
      probes.push_back({x, y});
    } else if (!a.empty() && a[0] == '-') {
      return ovpdf::usage_error("unknown option " + a);
    } else if (scene_file.empty()) {
      scene_file = a;
    } else {
      return ovpdf::usage_error("one scene file only");
    }
  }
  if (scene_file.empty())
    return ovpdf::usage_error("usage: ovpdf raster SCENE -o out.png [--level L] [--probe x,y]");
  // Levels compare by their numeric order. A lower one than detected may be forced, but a higher
  // one could execute instructions the processor lacks.
  if (uint8_t(level) > uint8_t(detected_simd_level()))
    return ovpdf::fail(std::string("this processor cannot run level ") + simd_level_name(level));
  auto parsed = scene::load_scene(scene_file);
  if (!parsed.scene) return ovpdf::fail(scene_file + ": " + parsed.error);
  for (const std::string& w : scene::scene_filter_warnings(*parsed.scene))
    std::fprintf(stderr, "[raster] warning: %s\n", w.c_str());
  Pixmap pm;
  if (auto e = scene::render_scene(*parsed.scene, level, pm)) return ovpdf::fail(*e);
  std::FILE* report = ovpdf::report_stream(out);
  for (auto [x, y] : probes) {
    // Negative values must be ruled out before the casts below, which would turn -1 into
    // 4294967295.
    if (x < 0 || y < 0 || x >= pm.width || y >= pm.height) {
      std::fprintf(report, "probe %ld,%ld outside the picture\n", x, y);
      continue;
    }
    // Probes show the stored premultiplied values, not those in the PNG: full red at alpha 128
    // reads about 128 0 0 128.
    const PremulRgba8& p = pm.at(uint32_t(x), uint32_t(y));
    std::fprintf(report, "%ld,%ld: %u %u %u %u\n", x, y, p.r, p.g, p.b, p.a);
  }
  // Without -o the scene is still rendered, so probes work on their own.
  if (!out.empty()) {
    std::string e = write_png(out, pm);
    if (!e.empty()) return ovpdf::fail(e);
  }
  std::fprintf(stderr, "[raster] %ux%u at %s\n", pm.width, pm.height, simd_level_name(level));
  return 0;
}

}  // namespace

OVPDF_SUBCOMMAND("raster", "raster SCENE -o out.png [--level L] [--probe x,y]", cmd_raster);
