// Renders the same scenes with our rasteriser (each SIMD level this processor runs) and with
// cairo, then prints the ratio of our time to cairo's per case, from the median repetition.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "pdf/raster/cpu/simd_level.h"
#include "pdf/raster/scene/scene.h"
#include "testing/raster/weight_scenes.h"

namespace {

using namespace folaria::raster;
using scene::Scene;
using scene::SceneOp;

std::string polygon(int n, int size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> rad(0.2, 0.5);
  std::ostringstream o;
  o << "fill ";
  for (int i = 0; i < n; i++) {
    double a = 2 * M_PI * i / n * 3;  // wraps three times: overlapping winding
    double r = rad(rng) * size;
    o << (i ? "L " : "M ") << size / 2.0 + r * std::cos(a) << " " << size / 2.0 + r * std::sin(a)
      << " ";
  }
  o << "Z\n";
  return o.str();
}

std::string write_ppm_once() {
  static std::string path;
  if (!path.empty()) return path;
  path = "/tmp/raster_bench_image.ppm";
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fprintf(f, "P6\n64 64\n255\n");
  for (int y = 0; y < 64; y++)
    for (int x = 0; x < 64; x++) {
      unsigned char px[3] = {uint8_t(x * 4), uint8_t(y * 4), uint8_t((x ^ y) * 4)};
      std::fwrite(px, 1, 3, f);
    }
  std::fclose(f);
  return path;
}

std::string scene_text(const std::string& kind, int s) {
  std::ostringstream o;
  o << "size " << s << " " << s << "\n";
  const double h = s / 2.0;
  if (kind == "rect_aligned") {
    o << "paint 0.8 0.2 0.1 0.8\nrect 0 0 " << s << " " << s << "\n";
  } else if (kind == "rect_fractional") {
    o << "paint 0.8 0.2 0.1 0.8\nrect 0.3 0.7 " << s - 0.4 << " " << s - 0.6 << "\n";
  } else if (kind == "rect_rotated") {
    double c = std::cos(0.3), sn = std::sin(0.3);
    o << "transform " << c << " " << sn << " " << -sn << " " << c << " " << h << " " << h << "\n";
    o << "paint 0.8 0.2 0.1 0.8\nrect " << -s * 0.35 << " " << -s * 0.35 << " " << s * 0.35 << " "
      << s * 0.35 << "\n";
  } else if (kind.rfind("poly", 0) == 0) {
    int n = std::stoi(kind.substr(4, 2));
    if (kind.find("evenodd") != std::string::npos) o << "fill_rule evenodd\n";
    o << "paint 0.1 0.3 0.9 0.9\n" << polygon(n, s, uint32_t(n));
  } else if (kind == "stroke") {
    o << "paint 0 0 0 1\nstroke width=" << std::max(1.0, s / 32.0) << " join=round : M " << s * 0.1
      << " " << s * 0.9 << " C " << s * 0.2 << " 0 " << s * 0.8 << " " << s << " " << s * 0.9 << " "
      << s * 0.1 << " L " << s * 0.1 << " " << s * 0.5 << "\n";
  } else if (kind == "linear_gradient") {
    o << "gradient linear 0 0 " << s << " " << s
      << " stops 0:#ff0000 0.5:#00ff00 1:#0000ff\nrect 0 0 " << s << " " << s << "\n";
  } else if (kind == "radial_gradient") {
    o << "gradient radial " << h << " " << h << " 0 " << h << " " << h << " " << h
      << " stops 0:#ffffff 1:#000080\nrect 0 0 " << s << " " << s << "\n";
  } else if (kind == "blur") {
    o << "filter blur " << std::max(1.0, s / 16.0) << " edge=none\npaint 0.1 0.3 0.9\nrect "
      << s * 0.25 << " " << s * 0.25 << " " << s * 0.75 << " " << s * 0.75 << "\npop_layer\n";
  } else if (kind == "drop_shadow") {
    // A shadowed layer holding a blurred one: two filter passes, the inner one first.
    const double sd = std::max(1.0, s / 32.0);
    o << "paint 1 1 1\nrect 0 0 " << s << " " << s << "\nfilter shadow " << sd << " " << sd << " "
      << sd << " #00000080 expand=-" << 4 * sd << ",-" << 4 * sd << "," << 4 * sd << "," << 4 * sd
      << "\nfilter blur " << sd / 2 << " edge=none\npaint 0.9 0.2 0.1\nrect " << s * 0.2 << " "
      << s * 0.2 << " " << s * 0.6 << " " << s * 0.6 << "\npop_layer\npop_layer\n";
  } else if (kind == "blurred_rect") {
    o << "blurred_rect " << s * 0.2 << " " << s * 0.25 << " " << s * 0.8 << " " << s * 0.75 << " "
      << s / 10.0 << " " << std::max(1.0, s / 16.0) << " #1a4de6\n";
  } else if (kind == "image_bilinear") {
    o << "paint_transform " << s / 70.0 << " 0.1 -0.1 " << s / 70.0 << " 2 1\nimage "
      << write_ppm_once() << " quality=bilinear\nrect 0 0 " << s << " " << s << "\n";
  }
  return o.str();
}

// --- page-like scenes ---------------------------------------------------------------------

// One glyph-sized outline with its baseline at (x, y) and a height of em pixels, of three
// shapes: a ring of two cubic contours, a stem, and an arch of quadratics.
void glyph(std::ostringstream& o, double x, double y, double em, int which) {
  const double k = 0.5523;
  if (which == 0) {
    const double cx = x + 0.3 * em, cy = y - 0.3 * em;
    auto ellipse = [&](double rx, double ry, double dir) {
      o << "M " << cx + rx << " " << cy << " ";
      o << "C " << cx + rx << " " << cy + dir * k * ry << " " << cx + k * rx << " " << cy + dir * ry
        << " " << cx << " " << cy + dir * ry << " ";
      o << "C " << cx - k * rx << " " << cy + dir * ry << " " << cx - rx << " " << cy + dir * k * ry
        << " " << cx - rx << " " << cy << " ";
      o << "C " << cx - rx << " " << cy - dir * k * ry << " " << cx - k * rx << " " << cy - dir * ry
        << " " << cx << " " << cy - dir * ry << " ";
      o << "C " << cx + k * rx << " " << cy - dir * ry << " " << cx + rx << " " << cy - dir * k * ry
        << " " << cx + rx << " " << cy << " Z ";
    };
    o << "fill ";
    ellipse(0.3 * em, 0.32 * em, 1);
    ellipse(0.17 * em, 0.2 * em, -1);
    o << "\n";
  } else if (which == 1) {
    o << "fill M " << x + 0.1 * em << " " << y << " L " << x + 0.22 * em << " " << y << " L "
      << x + 0.22 * em << " " << y - em << " L " << x + 0.1 * em << " " << y - em << " Z\n";
  } else {
    const double w = 0.55 * em, t = 0.12 * em, h = 0.62 * em;
    o << "fill M " << x << " " << y << " L " << x << " " << y - h << " L " << x + t << " " << y - h
      << " Q " << x + w / 2 << " " << y - h - 0.1 * em << " " << x + w << " " << y - 0.45 * em
      << " L " << x + w << " " << y << " L " << x + w - t << " " << y << " L " << x + w - t << " "
      << y - 0.42 * em << " Q " << x + w / 2 << " " << y - h + 0.05 * em << " " << x + t << " "
      << y - 0.45 * em << " L " << x + t << " " << y << " Z\n";
  }
}

// A page of lines of glyphs between margins; `rules`, an image and a gradient on request.
std::string page_text(int w, int h, int lines, int per_line, double em, int rules, bool extras) {
  std::ostringstream o;
  o << "size " << w << " " << h << "\npaint 1 1 1 1\nrect 0 0 " << w << " " << h << "\n";
  const double margin = w * 0.08;
  if (extras) {
    o << "gradient linear 0 0 " << w << " 0 stops 0:#dde8ff 1:#ffffff\nrect " << margin << " "
      << margin << " " << w - margin << " " << margin + h * 0.06 << "\n";
    const double iw = w * 0.3;
    o << "paint_transform " << iw / 64 << " 0 0 " << iw / 64 << " " << w - margin - iw << " "
      << h * 0.6 << "\nimage " << write_ppm_once() << " quality=bilinear\nrect " << w - margin - iw
      << " " << h * 0.6 << " " << w - margin << " " << h * 0.6 + iw << "\n";
  }
  o << "paint 0.05 0.05 0.1 1\n";
  const double pitch = (h - 2 * margin) / lines, adv = (w - 2 * margin) / per_line;
  int n = 0;
  for (int l = 0; l < lines; l++)
    for (int c = 0; c < per_line; c++)
      glyph(o, margin + c * adv + 0.3, margin + (l + 1) * pitch - 0.4, em, (n++ * 7 + l) % 3);
  for (int r = 0; r < rules; r++) {
    const double y = margin + r * (h - 2 * margin) / rules + 0.5;
    o << "rect " << margin << " " << y << " " << w - margin << " " << y + 0.75 << "\n";
  }
  return o.str();
}

// A million long segments crossing the target back and forth.
std::string crossing_text(int s, int n) {
  std::ostringstream o;
  o << "size " << s << " " << s << "\npaint 0.1 0.3 0.9 0.5\nfill M 0 0 ";
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0, s);
  for (int i = 0; i < n; i++) o << "L " << (i % 2 ? s : 0) << " " << u(rng) << " ";
  o << "Z\n";
  return o.str();
}

// --- cairo replay --------------------------------------------------------------------------

void cairo_path_of(cairo_t* cr, const Path& p) {
  Vec2 cur{};
  for (const PathEl& e : p.els) {
    switch (e.verb) {
      case PathVerb::MoveTo:
        cairo_move_to(cr, e.p[0].x, e.p[0].y);
        cur = e.p[0];
        break;
      case PathVerb::LineTo:
        cairo_line_to(cr, e.p[0].x, e.p[0].y);
        cur = e.p[0];
        break;
      case PathVerb::QuadTo: {
        Vec2 c1 = cur + (e.p[0] - cur) * (2.0 / 3), c2 = e.p[1] + (e.p[0] - e.p[1]) * (2.0 / 3);
        cairo_curve_to(cr, c1.x, c1.y, c2.x, c2.y, e.p[1].x, e.p[1].y);
        cur = e.p[1];
        break;
      }
      case PathVerb::CubicTo:
        cairo_curve_to(cr, e.p[0].x, e.p[0].y, e.p[1].x, e.p[1].y, e.p[2].x, e.p[2].y);
        cur = e.p[2];
        break;
      case PathVerb::Close:
        cairo_close_path(cr);
        break;
    }
  }
}

// cairo's side of a case: one context on its surface for every draw, as ours keeps one render
// context; each draw starts from the context's first state and a clear surface, as ours starts
// from a reset context.
struct CairoScene {
  cairo_surface_t* surface = nullptr;
  cairo_surface_t* image = nullptr;
  cairo_t* cr = nullptr;
  const Scene* scene = nullptr;
  // The supersampled reference draws with no antialiasing at a scale.
  cairo_antialias_t antialias = CAIRO_ANTIALIAS_DEFAULT;
  double scale = 1;
  ~CairoScene() {
    if (cr) cairo_destroy(cr);
    if (surface) cairo_surface_destroy(surface);
    if (image) cairo_surface_destroy(image);
  }
  // A new surface: the context goes with the old one.
  void set_surface(cairo_surface_t* s) {
    if (cr) cairo_destroy(cr);
    cr = nullptr;
    if (surface) cairo_surface_destroy(surface);
    surface = s;
  }
  void draw() {
    if (!cr) cr = cairo_create(surface);
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_set_antialias(cr, antialias);
    cairo_matrix_t base;
    cairo_matrix_init_scale(&base, scale, scale);
    cairo_set_matrix(cr, &base);
    if (scale != 1) cairo_set_tolerance(cr, 0.01);
    cairo_matrix_t paint_m;
    cairo_matrix_init_identity(&paint_m);
    const ContextPaint* paint = nullptr;
    auto set_source = [&]() {
      if (!paint) {
        cairo_set_source_rgba(cr, 0, 0, 0, 1);
        return;
      }
      if (auto* s = std::get_if<SolidColor>(paint)) {
        cairo_set_source_rgba(cr, s->components[0], s->components[1], s->components[2],
                              s->components[3]);
      } else if (auto* g = std::get_if<GradientPaint>(paint)) {
        cairo_pattern_t* pat = nullptr;
        if (auto* l = std::get_if<LinearGeometry>(&g->geometry)) {
          pat = cairo_pattern_create_linear(l->from_point.x, l->from_point.y, l->to_point.x,
                                            l->to_point.y);
        } else if (auto* r = std::get_if<RadialGeometry>(&g->geometry)) {
          pat = cairo_pattern_create_radial(r->c0.x, r->c0.y, r->r0, r->c1.x, r->c1.y, r->r1);
        }
        if (!pat) return;
        for (const auto& st : g->stops)
          cairo_pattern_add_color_stop_rgba(pat, st.position, st.color.components[0],
                                            st.color.components[1], st.color.components[2],
                                            st.color.components[3]);
        cairo_set_source(cr, pat);
        cairo_pattern_destroy(pat);
      } else {
        cairo_pattern_t* pat = cairo_pattern_create_for_surface(image);
        cairo_matrix_t inv = paint_m;
        cairo_matrix_invert(&inv);
        cairo_pattern_set_matrix(pat, &inv);
        cairo_pattern_set_filter(pat, CAIRO_FILTER_BILINEAR);
        cairo_pattern_set_extend(pat, CAIRO_EXTEND_PAD);
        cairo_set_source(cr, pat);
        cairo_pattern_destroy(pat);
      }
    };
    for (const SceneOp& o : scene->ops) {
      switch (o.kind) {
        case SceneOp::SetPaint:
          paint = &o.paint;
          break;
        case SceneOp::SetTransform: {
          cairo_matrix_t m;
          cairo_matrix_init(&m, o.affine.a, o.affine.b, o.affine.c, o.affine.d, o.affine.e,
                            o.affine.f);
          cairo_matrix_multiply(&m, &m, &base);
          cairo_set_matrix(cr, &m);
          break;
        }
        case SceneOp::SetPaintTransform:
          cairo_matrix_init(&paint_m, o.affine.a, o.affine.b, o.affine.c, o.affine.d, o.affine.e,
                            o.affine.f);
          break;
        case SceneOp::SetFillRule:
          cairo_set_fill_rule(
              cr, o.rule == FillRule::EvenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
          break;
        case SceneOp::Fill:
          cairo_path_of(cr, o.path);
          set_source();
          cairo_fill(cr);
          break;
        case SceneOp::Rect:
          cairo_rectangle(cr, o.rect[0], o.rect[1], o.rect[2] - o.rect[0], o.rect[3] - o.rect[1]);
          set_source();
          cairo_fill(cr);
          break;
        case SceneOp::Stroke:
          cairo_path_of(cr, o.path);
          cairo_set_line_width(cr, o.stroke.width);
          cairo_set_line_join(cr, o.stroke.join == 1   ? CAIRO_LINE_JOIN_ROUND
                                  : o.stroke.join == 2 ? CAIRO_LINE_JOIN_BEVEL
                                                       : CAIRO_LINE_JOIN_MITER);
          cairo_set_miter_limit(cr, o.stroke.miter_limit);
          cairo_set_line_cap(cr, o.stroke.start_cap == 1   ? CAIRO_LINE_CAP_ROUND
                                 : o.stroke.start_cap == 2 ? CAIRO_LINE_CAP_SQUARE
                                                           : CAIRO_LINE_CAP_BUTT);
          cairo_set_dash(cr, o.stroke.dash_pattern.data(), int(o.stroke.dash_pattern.size()),
                         o.stroke.dash_offset);
          set_source();
          cairo_stroke(cr);
          break;
        default:
          break;
      }
    }
    cairo_restore(cr);
    cairo_surface_flush(surface);
  }
};

// The scene's image paint as a cairo surface, or null.
cairo_surface_t* cairo_image_for(const Scene& scene) {
  for (const SceneOp& o : scene.ops) {
    if (auto* ip = std::get_if<ImagePaint>(&o.paint);
        ip && o.kind == SceneOp::SetPaint && ip->source.pixmap) {
      const Pixmap& pm = *ip->source.pixmap;
      cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pm.width, pm.height);
      unsigned char* d = cairo_image_surface_get_data(image);
      int stride = cairo_image_surface_get_stride(image);
      for (int y = 0; y < pm.height; y++)
        for (int x = 0; x < pm.width; x++) {
          const PremulRgba8& p = pm.data[size_t(y) * pm.width + x];
          uint32_t v = (uint32_t(p.a) << 24) | (uint32_t(p.r) << 16) | (uint32_t(p.g) << 8) | p.b;
          std::memcpy(d + y * stride + x * 4, &v, 4);
        }
      cairo_surface_mark_dirty(image);
      return image;
    }
  }
  return nullptr;
}

struct Case {
  std::string kind;
  int size;
  Scene scene;
};

std::map<std::string, double>& times() {
  static std::map<std::string, double> t;
  return t;
}

// What a peer case costs per unit of ours when the peer draws a smaller version of the scene.
std::map<std::string, double>& peer_scale() {
  static std::map<std::string, double> s;
  return s;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The median repetition of each (repetitions run interleaved, so ours and cairo see the same
    // load); a run without repetitions stands for itself.
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const std::string& name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "median") times()[name] = r.GetAdjustedRealTime();
      } else if (!times().count(name)) {
        times()[name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// --- weight of curves: pixels against an 8x supersampled reference -----------------------

// cairo's picture of the scene; at a scale above 1, aliased (each pixel its centre's sample).
Pixmap cairo_pixels(const Scene& sc, int scale = 1) {
  CairoScene cs;
  cs.scene = &sc;
  cs.scale = scale;
  if (scale != 1) cs.antialias = CAIRO_ANTIALIAS_NONE;
  const int w = sc.width * scale, h = sc.height * scale;
  cs.set_surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
  cs.draw();
  const unsigned char* d = cairo_image_surface_get_data(cs.surface);
  const int stride = cairo_image_surface_get_stride(cs.surface);
  Pixmap out;
  out.width = uint16_t(w);
  out.height = uint16_t(h);
  out.data.resize(size_t(w) * h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint32_t v;
      std::memcpy(&v, d + y * stride + x * 4, 4);
      out.data[size_t(y) * w + x] = {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v),
                                     uint8_t(v >> 24)};
    }
  return out;
}

// The table: per scene, pixels off by more than 16 levels from the 8x reference (the scene
// drawn at 8x scale without antialiasing, by cairo at a fine tolerance, so that neither our
// flattening nor our coverage is in it; box-averaged), for each of our levels and for cairo.
int weight_table() {
  std::vector<SimdLevel> levels;
  for (SimdLevel l : {SimdLevel::Fallback, SimdLevel::Sse4_2, SimdLevel::Avx2})
    if (uint8_t(l) <= uint8_t(detected_simd_level())) levels.push_back(l);
  std::printf("pixels off by more than 16 levels from the 8x supersampled reference\n%-18s",
              "scene");
  for (SimdLevel l : levels) std::printf(" %9s", simd_level_name(l));
  std::printf(" %9s\n", "cairo");
  for (const auto& [name, body] : weight_scenes()) {
    auto small = scene::parse_scene("size 200 200\npaint 0 0 0 1\n" + body, "");
    if (!small.scene) {
      std::fprintf(stderr, "scene %s: %s\n", name, small.error.c_str());
      return 1;
    }
    const std::vector<PremulRgba8> ref = downsample8(cairo_pixels(*small.scene, 8), 200, 200);
    std::printf("%-18s", name);
    for (SimdLevel l : levels) {
      Pixmap ours;
      if (auto e = scene::render_scene(*small.scene, l, ours)) {
        std::fprintf(stderr, "%s: %s\n", name, e->c_str());
        return 1;
      }
      std::printf(" %9d", off_by_16(ours.data, ref));
    }
    std::printf(" %9d\n", off_by_16(cairo_pixels(*small.scene).data, ref));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // --weight: only the table of curve weights against the 8x reference.
  for (int i = 1; i < argc; i++)
    if (std::string(argv[i]) == "--weight") return weight_table();
  benchmark::Initialize(&argc, argv);
  const char* kinds[] = {
      "rect_aligned",    "rect_fractional", "rect_rotated",   "poly10_nonzero", "poly10_evenodd",
      "poly20_nonzero",  "poly20_evenodd",  "poly40_nonzero", "poly40_evenodd", "stroke",
      "linear_gradient", "radial_gradient", "image_bilinear", "blur",           "drop_shadow",
      "blurred_rect"};
  const int sizes[] = {8, 16, 32, 64, 128, 256};
  std::vector<SimdLevel> levels;
  for (SimdLevel l : {SimdLevel::Fallback, SimdLevel::Sse4_2, SimdLevel::Avx2})
    if (uint8_t(l) <= uint8_t(detected_simd_level())) levels.push_back(l);
  static std::vector<std::unique_ptr<Case>> cases;
  for (const char* k : kinds) {
    for (int s : sizes) {
      auto r = scene::parse_scene(scene_text(k, s), "");
      if (!r.scene) {
        std::fprintf(stderr, "scene %s: %s\n", k, r.error.c_str());
        return 1;
      }
      cases.push_back(std::make_unique<Case>(Case{k, s, std::move(*r.scene)}));
      Case* c = cases.back().get();
      std::string base = std::string(k) + "/" + std::to_string(s);
      for (SimdLevel l : levels) {
        benchmark::RegisterBenchmark(
            (base + "/ours_" + simd_level_name(l)).c_str(), [c, l](benchmark::State& st) {
              Pixmap pm = canvas_pixmap_new(c->scene.width, c->scene.height);
              // One context per target, reset per picture, as cairo reuses its surface.
              RenderContext ctx(c->scene.width, c->scene.height, settings_for_level(l));
              for (auto _ : st) {
                ctx.reset();
                scene::replay(c->scene, ctx);
                auto e = ctx.render_to_buffer(pm.bytes(), pm.data.size() * 4, pm.width, pm.height);
                benchmark::DoNotOptimize(e);
                benchmark::DoNotOptimize(pm.data.data());
              }
            });
      }
      // cairo has no blur of its own: those cases run ours only.
      if (std::string(k) == "blur" || std::string(k) == "drop_shadow" ||
          std::string(k) == "blurred_rect")
        continue;
      benchmark::RegisterBenchmark((base + "/cairo").c_str(), [c](benchmark::State& st) {
        CairoScene cs;
        cs.scene = &c->scene;
        cs.set_surface(
            cairo_image_surface_create(CAIRO_FORMAT_ARGB32, c->scene.width, c->scene.height));
        cs.image = cairo_image_for(c->scene);
        for (auto _ : st) cs.draw();
      });
    }
  }
  // Page-like scenes, each on a target reused from render to render and on a fresh one per
  // render, as the page renderer makes one per page.
  struct Page {
    const char* kind;
    std::string text;
    // When cairo draws a smaller version of the scene: its text and how many of it make ours.
    std::string peer_text = {};
    double peer_scale = 1;
  };
  // cairo's fill of the crossing path grows about as the square of its segments (28 s at 100,000):
  // it draws 30,000 of them and its time is scaled linearly, which flatters cairo.
  constexpr int kCrossing = 1000000, kCrossingPeer = 30000;
  std::vector<Page> pages = {
      // Letter at 150 dpi: 60 lines of 78 glyphs (4,680), 40 rules, an image and a gradient.
      {"page_letter150", page_text(1275, 1650, 60, 78, 16, 40, true)},
      // 612 by 792 of 6,600 small glyphs.
      {"page_glyphs6600", page_text(612, 792, 88, 75, 6.5, 0, false)},
      {"poly40_nonzero_2048", scene_text("poly40_nonzero", 2048)},
      {"stroke_2048", scene_text("stroke", 2048)},
      // Nothing drawn: what writing a 2048 px target alone costs, the part of the two above
      // that no drawing work removes. Fresh only: cairo leaves a surface it knows is clear
      // untouched, so its reused one costs nothing.
      {"blank_2048", "size 2048 2048\n"},
      {"crossing_1m", crossing_text(256, kCrossing), crossing_text(256, kCrossingPeer),
       double(kCrossing) / kCrossingPeer},
  };
  for (const Page& pg : pages) {
    auto r = scene::parse_scene(pg.text, "");
    auto pr = scene::parse_scene(pg.peer_text.empty() ? pg.text : pg.peer_text, "");
    if (!r.scene || !pr.scene) {
      std::fprintf(stderr, "scene %s: %s%s\n", pg.kind, r.error.c_str(), pr.error.c_str());
      return 1;
    }
    for (bool fresh : {false, true}) {
      if (!fresh && std::string(pg.kind) == "blank_2048") continue;
      const char* how = fresh ? "fresh" : "reused";
      cases.push_back(std::make_unique<Case>(Case{std::string(pg.kind) + "_" + how, 0, *r.scene}));
      Case* c = cases.back().get();
      cases.push_back(std::make_unique<Case>(Case{c->kind + "_peer", 0, *pr.scene}));
      Case* peer = cases.back().get();
      const std::string base = c->kind + "/0";
      peer_scale()[base + "/cairo"] = pg.peer_scale;
      for (SimdLevel l : levels) {
        benchmark::RegisterBenchmark(
            (base + "/ours_" + simd_level_name(l)).c_str(),
            [c, l, fresh](benchmark::State& st) {
              // Fresh: new memory for the target and a context that finds no storage kept on
              // the thread, as cairo's new surface below; reused: both keep theirs. The new
              // target is left as the allocator gives it, as the page renderer's caller does:
              // the render writes every pixel, where cairo's surface must come clear.
              const size_t kept = context_storage_limit();
              if (fresh) set_context_storage_limit(0);
              const size_t len = size_t(c->scene.width) * c->scene.height * 4;
              auto target = std::make_unique_for_overwrite<uint8_t[]>(len);
              std::memset(target.get(), 0, len);
              auto ctx = std::make_unique<RenderContext>(c->scene.width, c->scene.height,
                                                         settings_for_level(l));
              for (auto _ : st) {
                if (fresh) {
                  // The last page's target and context go before the next are made, as the page
                  // renderer drops them (and as cairo's surface is below).
                  ctx.reset();
                  target.reset();
                  target = std::make_unique_for_overwrite<uint8_t[]>(len);
                  ctx = std::make_unique<RenderContext>(c->scene.width, c->scene.height,
                                                        settings_for_level(l));
                } else {
                  ctx->reset();
                }
                scene::replay(c->scene, *ctx);
                auto e = ctx->render_to_buffer(target.get(), len, c->scene.width, c->scene.height);
                benchmark::DoNotOptimize(e);
                benchmark::DoNotOptimize(target.get());
              }
              ctx.reset();
              set_context_storage_limit(kept);
            })
            ->Unit(benchmark::kMillisecond);
      }
      benchmark::RegisterBenchmark((base + "/cairo").c_str(), [peer, fresh](benchmark::State& st) {
        CairoScene cs;
        cs.scene = &peer->scene;
        cs.image = cairo_image_for(peer->scene);
        cs.set_surface(
            cairo_image_surface_create(CAIRO_FORMAT_ARGB32, peer->scene.width, peer->scene.height));
        for (auto _ : st) {
          if (fresh)
            cs.set_surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, peer->scene.width,
                                                      peer->scene.height));
          cs.draw();
        }
      })->Unit(benchmark::kMillisecond);
    }
  }
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  std::printf(
      "\nratio ours/cairo, median repetitions (cairo fills the same scene on an ARGB32 image "
      "surface; below 1.0 means faster than cairo)\n");
  std::printf("%-28s %5s", "case", "size");
  for (SimdLevel l : levels) std::printf(" %10s", simd_level_name(l));
  std::printf("\n");
  for (const auto& c : cases) {
    std::string base = c->kind + "/" + std::to_string(c->size);
    bool ran = false;
    for (SimdLevel l : levels) ran = ran || times().count(base + "/ours_" + simd_level_name(l));
    if (!ran) continue;
    auto it = times().find(base + "/cairo");
    if (it == times().end() || it->second <= 0) {
      std::printf("%-28s %5d", c->kind.c_str(), c->size);
      for (SimdLevel l : levels) {
        auto o = times().find(base + "/ours_" + simd_level_name(l));
        if (o == times().end())
          std::printf(" %10s", "-");
        else
          std::printf(" %8.0fns", o->second);
      }
      std::printf("   (no cairo peer)\n");
      continue;
    }
    const double scale = peer_scale().count(base + "/cairo") ? peer_scale()[base + "/cairo"] : 1;
    std::printf("%-28s %5d", c->kind.c_str(), c->size);
    for (SimdLevel l : levels) {
      auto o = times().find(base + "/ours_" + simd_level_name(l));
      if (o == times().end())
        std::printf(" %10s", "-");
      else
        std::printf(" %10.3f", o->second / (it->second * scale));
    }
    if (scale != 1)
      std::printf("   (cairo drew %.0f segments; its time x %.2f)", kCrossingPeer * 1.0, scale);
    std::printf("\n");
  }
  benchmark::Shutdown();
  return 0;
}
