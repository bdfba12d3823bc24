// ovpdf shading FILE --page N NAME -o out.png: a shading resource of a page, rasterised into a
// PNG of its bounding box (meshes through the mesh rasteriser, axial and radial shadings
// through their gradient stops).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "pdf/interpret/context.h"
#include "pdf/interpret/shading.h"
#include "pdf/render/gradient_lut.h"
#include "pdf/render/shading_encode.h"
#include "tools/ovpdf/output_file.h"
#include "tools/ovpdf/png_file.h"
#include "tools/ovpdf/subcommand.h"
#include "tools/ovpdf/syntax_open.h"

namespace {
using namespace folaria::syntax;
namespace fi = folaria::interpret;
namespace fr = folaria::render;

// Bounds the longer side of the picture. A box of 4096 by 1024 units gets scale 0.5 and becomes
// 2048x512 pixels; this also keeps pixel coordinates within the uint16_t that the mesh lookup
// takes.
constexpr double kMaxSide = 2048;

// Four bytes a pixel, rows from the top, no padding. set() checks no bounds: rgba must already
// hold w * h * 4 bytes, and a pixel that is never set keeps its zeroes, so it stays transparent.
struct Image {
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> rgba;
  void set(uint32_t x, uint32_t y, const fi::Rgba& c) {
    uint8_t* p = &rgba[(size_t{y} * w + x) * 4];
    p[0] = fi::color_quantise(c.r);
    p[1] = fi::color_quantise(c.g);
    p[2] = fi::color_quantise(c.b);
    p[3] = fi::color_quantise(c.a);
  }
};

std::string write_png(const std::string& path, const Image& img) {
  return ovpdf::write_png_file(
      path, {img.w, img.h, ovpdf::PngColour::Rgba, [&](uint32_t y, uint8_t* row) {
               std::copy_n(&img.rgba[size_t{y} * img.w * 4], size_t{img.w} * 4, row);
             }});
}

// Starts inside out, so the first point added sets both corners. With no point added the bounds
// stay infinite, which usable() turns down.
struct Box {
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  void add(fi::Vec2 p) {
    x0 = std::min(x0, p.x);
    y0 = std::min(y0, p.y);
    x1 = std::max(x1, p.x);
    y1 = std::max(y1, p.y);
  }
  // A point or a line fails too: run() divides by the longer side and needs an area to paint.
  bool usable() const {
    return std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1) &&
           x1 > x0 && y1 > y0;
  }
};

// The shading's "BBox", else the extent of its geometry, in shading space.
Box shading_box(const fi::Shading& s) {
  Box b;
  if (s.bbox) {
    // The first point of each element is enough for an outline of moves and straight lines; Close
    // adds no corner.
    for (const fi::PathEl& e : *s.bbox)
      if (e.verb != fi::PathVerb::Close) b.add(e.p[0]);
    return b;
  }
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        // All four corners of the domain are mapped, since the matrix may rotate or skew it and
        // two opposite corners would then miss part of the extent.
        if constexpr (std::is_same_v<K, fi::ShadingFunctionBased>) {
          for (double x : {k.domain[0], k.domain[1]})
            for (double y : {k.domain[2], k.domain[3]})
              b.add(fi::affine_apply(k.matrix, fi::Vec2{x, y}));
        } else if constexpr (std::is_same_v<K, fi::ShadingRadialAxial>) {
          const auto& c = k.coords;
          if (k.axial) {
            // A square around the axis shows the whole ramp whatever its direction.
            const double mx = (c[0] + c[2]) / 2, my = (c[1] + c[3]) / 2;
            // An axis from (0,0) to (30,40) has its middle at (15,20) and half = 25, so the box
            // runs from (-10,-5) to (40,45) and holds both ends. An axis of no length gives an
            // empty box, which run() reports.
            const double half = std::hypot(c[2] - c[0], c[3] - c[1]) / 2;
            b.add({mx - half, my - half});
            b.add({mx + half, my + half});
          } else {
            // Radial coords are x, y, r of the start circle, then of the end circle, hence the
            // offsets 0 and 3. Only the two circles are measured: what an extended shading paints
            // beyond them is cut at the box.
            for (int i : {0, 3}) {
              const double r = std::fabs(c[i + 2]);
              b.add({c[i] - r, c[i + 1] - r});
              b.add({c[i] + r, c[i + 1] + r});
            }
          }
        } else if constexpr (std::is_same_v<K, fi::ShadingTriangleMesh>) {
          for (const auto& t : k.triangles)
            for (const auto& v : t.v) b.add(v.p);
        } else if constexpr (std::is_same_v<K, fi::ShadingCoonsMesh> ||
                             std::is_same_v<K, fi::ShadingTensorMesh>) {
          // These are control points, which may lie off the painted surface, so the box can be
          // larger than what is painted.
          for (const auto& p : k.patches)
            for (const auto& q : p.points) b.add(q);
        }
      },
      *s.kind);
  return b;
}

// Colour at s, mixed linearly between neighbouring stops, which must be in ascending order of
// offset. Outside their range the nearest end's colour holds; with no stops the result is
// transparent.
fi::Rgba stops_at(const std::vector<fr::LutStop>& stops, double s) {
  if (stops.empty()) return fi::Rgba{0, 0, 0, 0};
  if (s <= stops.front().offset) return stops.front().color;
  for (size_t i = 0; i + 1 < stops.size(); ++i) {
    const fr::LutStop& a = stops[i];
    const fr::LutStop& b = stops[i + 1];
    // Skips segments that end before s and those of no length, which would divide by zero. With
    // offsets 0, 0.5, 0.5, 1, s = 0.5 takes the first segment with f = 1, the colour before the
    // step, while s = 0.75 mixes the last two stops equally.
    if (s > b.offset || b.offset <= a.offset) continue;
    const float f = static_cast<float>((s - a.offset) / (b.offset - a.offset));
    auto mix = [&](float x, float y) { return x + f * (y - x); };
    return fi::Rgba{mix(a.color.r, b.color.r), mix(a.color.g, b.color.g), mix(a.color.b, b.color.b),
                    mix(a.color.a, b.color.a)};
  }
  return stops.back().color;
}

// The gradient parameter at a point of the gradient's own space, none where nothing is painted.
std::optional<double> gradient_param(const fr::EncodedGradient& g, fi::Vec2 q) {
  // Beyond either end the parameter is held at that end if the gradient extends there; otherwise
  // the point is unpainted.
  auto usable = [&](double s) {
    if (s < 0) return g.extend_start ? std::optional<double>(0.0) : std::nullopt;
    if (s > 1) return g.extend_end ? std::optional<double>(1.0) : std::nullopt;
    return std::optional<double>(s);
  };
  // In an axial gradient's own space the axis runs along x from 0 to 1, so x is the parameter
  // itself.
  if (!g.radial) return usable(q.x);
  // |q - s c1| = r0 + s (r1 - r0) with a radius that is not negative; the larger s wins.
  const double dr = g.r1 - g.r0;
  // Squaring the equation gives a s^2 - 2 b s + c = 0, with the start circle centred on the
  // origin. b is half the usual linear coefficient, so the roots are (b +- sqrt(b^2 - a c)) / a.
  // For concentric circles with r0 = 0, r1 = 1 and q = (0.5, 0): a = -1, b = 0, c = 0.25, roots
  // 0.5 and -0.5.
  const double a = g.dx * g.dx + g.dy * g.dy - dr * dr;
  const double b = q.x * g.dx + q.y * g.dy + g.r0 * dr;
  const double c = q.x * q.x + q.y * q.y - g.r0 * g.r0;
  std::vector<double> roots;
  // When the centres lie as far apart as the radii differ, the square term vanishes and the
  // equation is linear: s = c / (2b).
  if (std::fabs(a) < 1e-12) {
    if (b != 0) roots.push_back(c / (2 * b));
  } else {
    const double disc = b * b - a * c;
    if (disc < 0) return std::nullopt;
    const double r = std::sqrt(disc);
    roots = {(b + r) / a, (b - r) / a};
    // A negative a, one circle inside the other, reverses the order of the roots.
    if (roots[0] < roots[1]) std::swap(roots[0], roots[1]);
  }
  for (double s : roots) {
    // The larger root can fail on its radius or on a missing extension, and then the smaller one
    // is tried: roots 1.4 and 0.6 without an end extension give 0.6.
    if (g.r0 + s * dr < 0) continue;
    if (auto u = usable(s)) return u;
  }
  return std::nullopt;
}

int run(std::span<char* const> raw) {
  auto parsed = ovpdf::split_syntax_args(raw);
  if (!parsed.error.empty()) return ovpdf::usage_error(parsed.error);
  const char* usage = "usage: ovpdf shading FILE --page N NAME -o out.png [--password P]";
  std::string file, name, out;
  std::optional<uint32_t> page;
  const auto& w = parsed.words;
  for (size_t i = 0; i < w.size(); ++i) {
    const std::string_view a = w[i];
    if (a == "--page" && i + 1 < w.size()) {
      page = ovpdf::parse_u32(w[++i]);
      if (!page || *page == 0) return ovpdf::usage_error("--page takes a page number from 1");
    } else if (a == "-o" && i + 1 < w.size()) {
      out = w[++i];
    } else if (file.empty()) {
      file = w[i];
    } else if (name.empty()) {
      name = w[i];
    } else {
      return ovpdf::usage_error(usage);
    }
  }
  if (file.empty() || name.empty() || out.empty() || !page) return ovpdf::usage_error(usage);
  int status = 0;
  auto doc = ovpdf::open_pdf(file, parsed.password, &status);
  if (!doc) return status;
  if (*page > doc->pages.size()) return ovpdf::fail("page " + std::to_string(*page) + " not found");
  const PdfPage& pg = doc->pages[*page - 1];
  if (!pg.resources) return ovpdf::fail("page has no resources");
  auto obj = resources_find_shading(*pg.resources, PdfName::owned(name));
  if (!obj) return ovpdf::fail("no shading named " + name + " on page " + std::to_string(*page));

  // The budgets of one page, as a page context would set them.
  fi::PageState page_state;
  page_state.decode.budget = 0x40000000;
  fi::InterpretCache cache;
  cache.color_spaces = std::make_shared<fi::ColorSpaceCache>();
  fi::DefaultColorSpaces defaults;
  // Both hold the same colour space cache, so a space stored through one is found through the
  // other.
  defaults.cache = cache.color_spaces;
  defaults.resources = pg.resources;
  defaults.page = &page_state;
  std::optional<fi::Shading> shading;
  // A shading that carries data is a stream, and the stream goes along with its dictionary; a
  // plain dictionary passes null. Any other object leaves shading empty.
  if (const DictRef* d = std::get_if<DictRef>(&*obj)) {
    shading = fi::shading_from_dict(page_state, **d, nullptr, cache, defaults);
  } else if (const PdfStream* s = std::get_if<PdfStream>(&*obj)) {
    shading = fi::shading_from_dict(page_state, *s->dict, s, cache, defaults);
  }
  if (!shading) return ovpdf::fail("shading " + name + " cannot be read");
  const Box box = shading_box(*shading);
  if (!box.usable()) return ovpdf::fail("shading " + name + " has an empty bounding box");
  const double side = std::max(box.x1 - box.x0, box.y1 - box.y0);
  // Small boxes are enlarged to 256 pixels on the longer side: 10 by 5 units gives scale 25.6 and
  // 256x128. Sides from 64 to 2048 keep one pixel a unit.
  double scale = 1;
  if (side > kMaxSide) scale = kMaxSide / side;
  if (side < 64) scale = 256 / side;
  Image img;
  img.w = static_cast<uint32_t>(std::max(1.0, std::ceil((box.x1 - box.x0) * scale)));
  img.h = static_cast<uint32_t>(std::max(1.0, std::ceil((box.y1 - box.y0) * scale)));
  img.rgba.assign(size_t{img.w} * img.h * 4, 0);

  fi::ShadingPattern pattern;
  pattern.shading = std::make_shared<const fi::Shading>(*shading);
  // Shading space to the image, y pointing down.
  pattern.matrix = fi::Affine{scale, 0, 0, -scale, -scale * box.x0, scale * box.y1};
  const fi::Rect rect{0, 0, double(img.w), double(img.h)};
  const fr::EncodedShading enc = fr::shading_encode(page_state, pattern, rect);
  const fi::ColorSpace* cs = enc.color_space.get();
  std::string summary;
  if (const auto* m = std::get_if<fr::EncodedMesh>(&enc.kind)) {
    size_t painted = 0;
    for (uint32_t y = 0; y < img.h; ++y)
      for (uint32_t x = 0; x < img.w; ++x) {
        auto c = m->pixels->find(static_cast<uint16_t>(x), static_cast<uint16_t>(y));
        if (c.empty()) continue;
        fi::RealList comps;
        for (float v : c) comps.push_back(v);
        // With a function, the mesh holds the function's input and not colour components. A pixel
        // whose evaluation fails stays transparent and uncounted.
        if (m->function) {
          auto out = fi::function_eval_list(*m->function, comps);
          if (!out) continue;
          comps = *out;
        }
        img.set(x, y, fi::color_to_rgba8(*cs, comps, 1.0f, &page_state));
        ++painted;
      }
    summary = "mesh " + std::to_string(painted) + " pixels";
  } else if (const auto* g = std::get_if<fr::EncodedGradient>(&enc.kind)) {
    auto lut = fr::shading_function_lut(enc, rect);
    // Without a table for this box the stops come from the encoding itself, and the summary says
    // so.
    const std::vector<fr::LutStop> stops = lut ? lut->stops : fr::gradient_lut_stops(enc);
    for (uint32_t y = 0; y < img.h; ++y)
      for (uint32_t x = 0; x < img.w; ++x) {
        // Sampled at the pixel's centre, mapped back from the image to the gradient's space.
        const fi::Vec2 q = fi::affine_apply(enc.inverse_transform, fi::Vec2{x + 0.5, y + 0.5});
        if (auto s = gradient_param(*g, q)) img.set(x, y, stops_at(stops, *s));
      }
    summary = std::string(g->radial ? "radial " : "axial ") + std::to_string(stops.size()) +
              " stops" + (lut ? "" : " (no rasteriser gradient over this box)");
  } else if (const auto* f = std::get_if<fr::EncodedFunctionBased>(&enc.kind)) {
    for (uint32_t y = 0; y < img.h; ++y)
      for (uint32_t x = 0; x < img.w; ++x) {
        const fi::Vec2 q = fi::affine_apply(enc.inverse_transform, fi::Vec2{x + 0.5, y + 0.5});
        // Outside the domain nothing is painted, so the function is not evaluated there.
        if (q.x < f->domain.x0 || q.x > f->domain.x1 || q.y < f->domain.y0 || q.y > f->domain.y1)
          continue;
        fi::RealList in;
        in.push_back(static_cast<float>(q.x));
        in.push_back(static_cast<float>(q.y));
        if (auto c = fi::function_eval_list(f->function, in))
          img.set(x, y, fi::color_to_rgba8(*cs, *c, 1.0f, &page_state));
      }
    summary = "function-based";
  } else {
    // The picture is still written, wholly transparent.
    summary = "nothing to paint";
  }
  if (std::string e = write_png(out, img); !e.empty()) return ovpdf::fail(e);
  // page_state has been handed to reading, encoding and colour conversion alike, so its flag is
  // read last. An incomplete shading still exits with 0.
  std::fprintf(ovpdf::report_stream(out), "%s %ux%u%s\n", summary.c_str(), img.w, img.h,
               page_state.incomplete ? " incomplete" : "");
  return 0;
}
}  // namespace

OVPDF_SUBCOMMAND("shading", "shading FILE --page N NAME -o out.png [--password P]", run);
