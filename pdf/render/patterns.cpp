#include "pdf/render/patterns.h"

#include <algorithm>
#include <cmath>

#include "pdf/interpret/colour_convert.h"
#include "pdf/interpret/shading.h"
#include "pdf/render/gradient_lut.h"
#include "pdf/render/shading_encode.h"
#include "pdf/syntax/filter.h"
#include "pdf/syntax/prefault.h"

namespace folaria::render {

namespace {

struct Box {
  double x0, y0, x1, y1;
};

Box device_box(const rs::Path& path, const rs::Affine& t, double grow) {
  Box b{INFINITY, INFINITY, -INFINITY, -INFINITY};
  for (const rs::PathEl& e : path.els) {
    int n = e.verb == rs::PathVerb::MoveTo || e.verb == rs::PathVerb::LineTo ? 1
            : e.verb == rs::PathVerb::QuadTo                                 ? 2
            : e.verb == rs::PathVerb::CubicTo                                ? 3
                                                                             : 0;
    for (int k = 0; k < n; k++) {
      rs::Vec2 p = t.apply(e.p[k]);
      b.x0 = std::fmin(b.x0, p.x);
      b.y0 = std::fmin(b.y0, p.y);
      b.x1 = std::fmax(b.x1, p.x);
      b.y1 = std::fmax(b.y1, p.y);
    }
  }
  b.x0 -= grow;
  b.y0 -= grow;
  b.x1 += grow;
  b.y1 += grow;
  return b;
}

// The colour of one sample point (in the encoded shading's own space), straight RGBA; meshes
// are read from their pixel map instead.
std::optional<ip::Rgba> sample(const EncodedShading& e, double x, double y) {
  auto eval = [&](const ip::ShadingFunction& f, ip::RealList in) -> std::optional<ip::Rgba> {
    auto out = ip::function_eval_list(f, in);
    if (!out || !e.color_space) return std::nullopt;
    return ip::color_to_rgba8(*e.color_space, *out, 1.0f, e.page);
  };
  if (const auto* fb = std::get_if<EncodedFunctionBased>(&e.kind)) {
    const ip::Rect& d = fb->domain;
    if (x >= d.x0 && x < d.x1 && y >= d.y0 && y < d.y1)
      return eval(fb->function, ip::RealList{float(x), float(y)});
    return e.background;
  }
  if (const auto* g = std::get_if<EncodedGradient>(&e.kind)) {
    double t;
    if (!g->radial) {
      t = x;
    } else {
      // |p - t·d| = r0 + t·(r1 - r0) with the start centre at the origin.
      double dr = g->r1 - g->r0;
      double a = g->dx * g->dx + g->dy * g->dy - dr * dr;
      double b = -2 * (x * g->dx + y * g->dy + g->r0 * dr);
      double c = x * x + y * y - g->r0 * g->r0;
      auto radius_ok = [&](double tt) { return g->r0 + tt * dr >= 0; };
      if (std::fabs(a) < 1e-6) {
        if (std::fabs(b) < 1e-6) return e.background;
        t = -c / b;
        if (!((t >= 0 || g->extend_start) && (t <= 1 || g->extend_end) && radius_ok(t)))
          return e.background;
      } else {
        double disc = b * b - 4 * a * c;
        if (disc < 0) return e.background;
        double s = std::sqrt(disc);
        double t1 = (-b + s) / (2 * a), t2 = (-b - s) / (2 * a);
        double hi = std::max(t1, t2), lo = std::min(t1, t2);
        if ((hi <= 1 || g->extend_end) && radius_ok(hi))
          t = hi;
        else if ((lo >= 0 || g->extend_start) && radius_ok(lo))
          t = lo;
        else
          return e.background;
      }
    }
    if (t < 0) {
      if (!g->extend_start) return e.background;
      t = 0;
    }
    if (t > 1) {
      if (!g->extend_end) return e.background;
      t = 1;
    }
    return eval(g->function, ip::RealList{float(g->t0 + t * (g->t1 - g->t0))});
  }
  return e.background;
}

// The draw's box cut to a mesh's bounds and a pixel more; false when nothing is left.
bool narrow_to_bounds(Box& b, const ip::Rect& eb) {
  if (eb.x1 - eb.x0 <= 0 || eb.y1 - eb.y0 <= 0) return false;
  b.x0 = std::max(b.x0, eb.x0 - 1);
  b.y0 = std::max(b.y0, eb.y0 - 1);
  b.x1 = std::min(b.x1, eb.x1 + 1);
  b.y1 = std::min(b.y1, eb.y1 + 1);
  return b.x0 < b.x1 && b.y0 < b.y1;
}

// The image paint of a rasterised shading: pm over device pixels from (x0, y0) on. A raster on
// whole device pixels (whole x0 and y0) is sampled at its pixels' centres, where the nearest
// pixel is what the bilinear blend gives, for less work: its weights are zero while the
// positions, floats of at most 8192, are off by far less than a 255th of a pixel.
void set_raster_paint(PageRenderer& r, rs::SharedPixmap pm, bool pad, const rs::Affine& Tinv,
                      double x0, double y0, bool whole = false) {
  rs::ImagePaint ipaint;
  ipaint.source = rs::ImageSource(std::move(pm));
  ipaint.opacity = 1.0f;
  // A raster cut to a mesh's own extent ends in transparent pixels, which Pad carries over the
  // rest of the draw: repeating it would tile the mesh over the whole fill.
  ipaint.extend_x = ipaint.extend_y = pad ? rs::SpreadMode::Pad : rs::SpreadMode::Repeat;
  ipaint.quality = whole ? rs::SamplingQuality::Nearest : rs::SamplingQuality::Bilinear;
  r.rc.set_paint(std::move(ipaint));
  r.rc.set_paint_transform(Tinv * rs::Affine::translate(x0, y0));
}

// A mesh whose colours go to the page unchanged, filled straight into the image it is painted
// with: the pixels and the paint shading_encode's map gives, without the map. None when the
// fill could not be made so.
std::optional<PaintSetup> mesh_bytes_paint(PageRenderer& r, const ip::ShadingPattern& sp,
                                           const MeshBytesBox& mb, const ip::Rect& rect, Box b,
                                           PaintSetup out) {
  const size_t n = size_t(mb.w) * mb.h;
  std::vector<rs::PremulRgba8> px;
  px.reserve(n);
  syntax::prefault_for_write(px.data(), n * sizeof(rs::PremulRgba8));
  px.resize(n);
  auto bounds = shading_mesh_bytes_fill(
      r.page, sp, rect, mb, std::span<uint8_t>(reinterpret_cast<uint8_t*>(px.data()), n * 4));
  if (!bounds) return std::nullopt;
  if (!narrow_to_bounds(b, *bounds)) return out;
  out.kind = sp.shading->bbox ? PaintResult::Clipped : PaintResult::Plain;
  const rs::Affine T = r.current_transform;
  double det = T.a * T.d - T.b * T.c;
  if (!(det != 0) || !std::isfinite(det)) return PaintSetup{};
  const rs::Affine Tinv = T.inverse();
  const uint32_t w = uint32_t(std::clamp(std::ceil(float(b.x1 - b.x0)), 1.0f, 65535.0f));
  const uint32_t h = uint32_t(std::clamp(std::ceil(float(b.y1 - b.y0)), 1.0f, 65535.0f));
  if (b.x0 == std::floor(b.x0) && b.y0 == std::floor(b.y0) && b.x0 >= mb.x0 && b.y0 >= mb.y0 &&
      b.x0 + w <= mb.x0 + mb.w && b.y0 + h <= mb.y0 + mb.h) {
    // The raster's pixels lie on whole device pixels inside the filled box: the box itself is
    // that raster with more transparent pixels around it, which the draw never shows.
    auto pm = std::make_shared<const rs::Pixmap>(
        rs::canvas_pixmap_from_data(std::move(px), mb.w, mb.h, true));
    set_raster_paint(r, std::move(pm), true, Tinv, mb.x0, mb.y0, mb.w <= 8192 && mb.h <= 8192);
    const bool knockout = r.top_is_knockout();
    if (out.kind == PaintResult::Plain && !knockout && !r.current_soft_mask &&
        (r.group_effect_stack.empty() || r.group_effect_stack.back() == 0) &&
        r.current_blend.is_default()) {
      // Beyond the box the paint is transparent, which leaves a plain draw's pixels as they
      // are: the draw is kept to the box's whole pixels instead of sampling the rest of the
      // page. (A knockout group's draw clears what it covers, and is left whole.)
      out.kind = PaintResult::Clipped;
      out.clip.rect(std::floor(b.x0), std::floor(b.y0), std::ceil(b.x1), std::ceil(b.y1));
    }
    return out;
  }
  // Elsewhere the raster takes the pixel under each of its own, as from the map.
  std::vector<rs::PremulRgba8> cut(size_t(w) * h);
  for (uint32_t j = 0; j < h; j++) {
    const uint32_t y = rs::u16sat(b.y0 + j + 0.5);
    if (y < mb.y0 || y - mb.y0 >= mb.h) continue;
    for (uint32_t i = 0; i < w; i++) {
      const uint32_t x = rs::u16sat(b.x0 + i + 0.5);
      if (x < mb.x0 || x - mb.x0 >= mb.w) continue;
      cut[size_t(j) * w + i] = px[size_t(y - mb.y0) * mb.w + (x - mb.x0)];
    }
  }
  auto pm = std::make_shared<const rs::Pixmap>(
      rs::canvas_pixmap_from_data(std::move(cut), uint16_t(w), uint16_t(h), true));
  set_raster_paint(r, std::move(pm), true, Tinv, b.x0, b.y0);
  return out;
}

PaintSetup shading_paint(PageRenderer& r, const ip::ShadingPattern& sp, const rs::Path& path,
                         bool stroke) {
  PaintSetup out;
  if (!sp.shading) return out;
  const rs::Affine T = r.current_transform;
  // The paint carries the shading's /BBox already in device space.
  if (sp.shading->bbox) out.clip = to_raster(*sp.shading->bbox);
  double O = std::max(std::hypot(T.a, T.b), std::hypot(T.c, T.d));
  Box b = device_box(path, T, stroke ? O * r.current_stroke_width : 0);
  const double W = r.rc.width(), H = r.rc.height();
  b.x0 = std::fmax(b.x0, 0);
  b.y0 = std::fmax(b.y0, 0);
  b.x1 = std::fmax(std::fmin(b.x1, W), b.x0);
  b.y1 = std::fmax(std::fmin(b.y1, H), b.y0);
  if (!std::isfinite(b.x0) || !std::isfinite(b.y0) || !std::isfinite(b.x1) || !std::isfinite(b.y1))
    return out;
  const ip::Rect rect{b.x0 - 1, b.y0 - 1, b.x1 + 1, b.y1 + 1};
  if (auto mb = shading_mesh_bytes_box(sp, rect))
    if (auto done = mesh_bytes_paint(r, sp, *mb, rect, b, out)) return *done;
  EncodedShading e = shading_encode(r.page, sp, rect);
  if (e.bounds && !narrow_to_bounds(b, *e.bounds)) return out;
  out.kind = sp.shading->bbox ? PaintResult::Clipped : PaintResult::Plain;
  double det = T.a * T.d - T.b * T.c;
  if (!(det != 0) || !std::isfinite(det)) return PaintSetup{};
  const rs::Affine Tinv = T.inverse();
  bool plain = !r.current_soft_mask &&
               (r.group_effect_stack.empty() || r.group_effect_stack.back() == 0) &&
               r.current_blend.is_default();
  if (plain) {
    if (auto lut = shading_function_lut(e, ip::Rect{b.x0, b.y0, b.x1, b.y1})) {
      rs::GradientPaint gp;
      if (const auto* lin = std::get_if<LutLinear>(&lut->geometry)) {
        gp.geometry = rs::LinearGeometry{{lin->from_point.x, lin->from_point.y},
                                         {lin->to_point.x, lin->to_point.y}};
      } else {
        const auto& rad = std::get<LutRadial>(lut->geometry);
        gp.geometry =
            rs::RadialGeometry{{rad.c0.x, rad.c0.y}, {rad.c1.x, rad.c1.y}, rad.r0, rad.r1};
      }
      for (const LutStop& s : lut->stops)
        gp.stops.push_back(rs::GradientStop{
            s.offset, rs::ColorValue::srgb(s.color.r, s.color.g, s.color.b, s.color.a)});
      gp.spread = rs::SpreadMode::Pad;
      gp.alpha_mode = rs::AlphaMode::Straight;
      r.rc.set_paint(std::move(gp));
      r.rc.set_paint_transform(Tinv * to_raster(lut->transform));
      return out;
    }
  }
  // Rasterised over the draw's device box.
  float fw = std::ceil(float(std::max(b.x1 - b.x0, 1.0)));
  float fh = std::ceil(float(std::max(b.y1 - b.y0, 1.0)));
  uint32_t w = uint32_t(std::clamp(fw, 0.0f, 65535.0f)),
           h = uint32_t(std::clamp(fh, 0.0f, 65535.0f));
  if (w == 0 || h == 0) return PaintSetup{};
  std::vector<rs::PremulRgba8> px;
  px.reserve(size_t(w) * h);
  syntax::prefault_for_write(px.data(), size_t(w) * h * sizeof(rs::PremulRgba8));
  px.resize(size_t(w) * h);
  bool translucent = false;
  auto put = [&](const std::optional<ip::Rgba>& c, rs::PremulRgba8& o) {
    if (!c) {
      o = {0, 0, 0, 0};
      translucent = true;
      return;
    }
    ip::Rgba v = *c;
    v.a *= e.opacity;
    if (e.transfer) v = ip::gstate_transfer_apply(v, *e.transfer);
    o = {rs::f32_to_u8(v.r * v.a), rs::f32_to_u8(v.g * v.a), rs::f32_to_u8(v.b * v.a),
         rs::f32_to_u8(v.a)};
    if (o.a != 255) translucent = true;
  };
  if (const auto* mesh = std::get_if<EncodedMesh>(&e.kind)) {
    // A mesh is a map of device pixels: read it a row at a time.
    MeshColours colours(e, *mesh);
    std::vector<uint16_t> xs(w);
    for (uint32_t i = 0; i < w; i++) xs[i] = rs::u16sat(b.x0 + i + 0.5);
    if (colours.bytes() && e.opacity == 1.0f && !e.transfer) {
      // Opaque 8-bit colours stay what they are; the background is made once.
      rs::PremulRgba8 background;
      const bool before = translucent;
      put(e.background, background);
      translucent = before;
      bool any_background = false;
      std::vector<uint8_t> rgb(size_t(w) * 3), has(w);
      for (uint32_t j = 0; j < h; j++) {
        colours.row_bytes(rs::u16sat(b.y0 + j + 0.5), xs, rgb, has);
        rs::PremulRgba8* o = px.data() + size_t(j) * w;
        for (uint32_t i = 0; i < w; i++) {
          o[i] = has[i] ? rs::PremulRgba8{rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], 255}
                        : background;
          any_background |= !has[i];
        }
      }
      if (any_background && background.a != 255) translucent = true;
    } else {
      std::vector<std::optional<ip::Rgba>> row(w);
      for (uint32_t j = 0; j < h; j++) {
        colours.row(rs::u16sat(b.y0 + j + 0.5), xs, row);
        for (uint32_t i = 0; i < w; i++) put(row[i], px[size_t(j) * w + i]);
      }
    }
  } else {
    const rs::Affine inv = to_raster(e.inverse_transform);
    for (uint32_t j = 0; j < h; j++) {
      for (uint32_t i = 0; i < w; i++) {
        double dx = b.x0 + i + 0.5, dy = b.y0 + j + 0.5;
        rs::Vec2 q = inv.apply({dx, dy});
        put(sample(e, q.x, q.y), px[size_t(j) * w + i]);
      }
    }
  }
  if (r.current_soft_mask || (!r.group_effect_stack.empty() && r.group_effect_stack.back()) ||
      !r.current_blend.is_default())
    translucent = true;
  auto pm = std::make_shared<const rs::Pixmap>(
      rs::canvas_pixmap_from_data(std::move(px), uint16_t(w), uint16_t(h), translucent));
  set_raster_paint(r, std::move(pm), sp.shading->bbox || e.bounds, Tinv, b.x0, b.y0);
  return out;
}

constexpr uint32_t kMaxPatternDepth = 16;
constexpr double kMaxCell = 3000;

float clamp_scale(float s, float size) {
  float lo = 1.0f / size, hi = float(kMaxCell) / size;
  float v = std::max(s, lo);
  if (std::isnan(v)) v = s;
  float u = std::min(v, hi);
  return std::isnan(u) ? v : u;
}

// A /BBox reaching past the step, in cell pixels: the content is drawn whole at w x h and every
// copy that reaches into the one-step cell is laid over it (fold_cell).
struct CellOverlap {
  uint16_t w = 0, h = 0;
};

uint8_t div255(uint32_t v) { return uint8_t((v + 128 + ((v + 128) >> 8)) >> 8); }

// The one-step cell of a /BBox drawn whole: a cell pixel shows every copy covering it, laid on in
// the order the copies are painted (row by row from the bottom, each row from the left; a
// negative step paints its copies in that order too).
rs::Pixmap fold_cell(const rs::Pixmap& whole, uint16_t nx, uint16_t ny) {
  std::vector<rs::PremulRgba8> out(size_t(nx) * ny);
  const uint32_t kx = (whole.width - 1u) / nx, ky = (whole.height - 1u) / ny;
  for (uint32_t y = 0; y < ny; y++) {
    for (uint32_t x = 0; x < nx; x++) {
      uint32_t c[4] = {0, 0, 0, 0};
      for (uint32_t m = 0; m <= ky; m++) {
        const uint32_t sy = y + (ky - m) * ny;
        if (sy >= whole.height) continue;
        for (uint32_t n = 0; n <= kx; n++) {
          const uint32_t sx = x + (kx - n) * nx;
          if (sx >= whole.width) continue;
          const rs::PremulRgba8 s = whole.data[size_t(sy) * whole.width + sx];
          const uint32_t keep = 255u - s.a;
          c[0] = s.r + div255(c[0] * keep);
          c[1] = s.g + div255(c[1] * keep);
          c[2] = s.b + div255(c[2] * keep);
          c[3] = s.a + div255(c[3] * keep);
        }
      }
      out[size_t(y) * nx + x] = {uint8_t(std::min(c[0], 255u)), uint8_t(std::min(c[1], 255u)),
                                 uint8_t(std::min(c[2], 255u)), uint8_t(std::min(c[3], 255u))};
    }
  }
  return rs::canvas_pixmap_from_data(std::move(out), nx, ny, true);
}

rs::SharedPixmap tiling_cell(PageRenderer& r, const ip::TilingPattern& tp, const TilingCellKey& key,
                             const rs::Affine& cell, bool stroke,
                             const std::optional<CellOverlap>& overlap = std::nullopt) {
  if (key.stroke != 2)
    for (const auto& [k, pm] : r.tiling_cells)
      if (k == key) return pm;
  const uint16_t w = overlap ? overlap->w : key.width, h = overlap ? overlap->h : key.height;
  r.count(&RenderCounters::tiling_cells);
  rs::RenderContext rc(w, h, rs::settings_for_level(r.rc.level()));
  rc.set_stop(r.rc.stop());
  PageRenderer sub(rc, r.glyphs, r.counters, r.allowance, r.page);
  sub.no_min_width = 1;
  sub.soft_mask_option = r.soft_mask_option;
  sub.fallback_fonts = r.fallback_fonts;
  const uint32_t depth = tp.form_depth + 1;
  bool run = true;
  if (r.allowance && !r.allowance->take(uint64_t(w) * h)) {
    run = false;
    ip::interp_set_incomplete(r.page, kAllowanceSpent);
  } else if (depth > kMaxPatternDepth) {
    run = false;
    ip::interp_set_incomplete(r.page,
                              "patterns nested more than 16 deep: the deeper ones were left out");
  }
  if (run && depth >= 2 && !ip::interp_nested_content_begin(r.page)) run = false;
  if (run) {
    uint64_t budget = r.page.content_budget;
    syntax::Bytes bytes;
    bool ok = budget > 0;
    if (!ok) ip::interp_set_incomplete(r.page, ip::kContentBudgetSpent);
    if (ok) {
      syntax::StreamDecodeResult dec = syntax::pdf_stream_decode_limited(tp.stream, budget);
      ok = dec.ok();
      if (ok) bytes = dec.take();
    }
    if (ok) {
      uint64_t taken = ip::content_budget_take(r.page, bytes.size());
      ip::GraphicsState init;
      init.paint = ip::gstate_initial();
      init.ctm = to_interp(cell);
      rs::Path box;
      box.rect(tp.bbox.x0, tp.bbox.y0, tp.bbox.x1, tp.bbox.y1);
      rs::Path dev = path_transformed(box, cell);
      double bx0 = INFINITY, by0 = INFINITY, bx1 = -INFINITY, by1 = -INFINITY;
      for (const rs::PathEl& e : dev.els) {
        if (e.verb == rs::PathVerb::Close) continue;
        bx0 = std::fmin(bx0, e.p[0].x), by0 = std::fmin(by0, e.p[0].y);
        bx1 = std::fmax(bx1, e.p[0].x), by1 = std::fmax(by1, e.p[0].y);
      }
      ip::InterpretContext ctx =
          ip::interp_context_build(r.page, to_interp(cell), ip::Rect{bx0, by0, bx1, by1}, tp.cache,
                                   tp.document, tp.settings, std::move(init), depth);
      syntax::ResourcesRef res;
      syntax::PdfObjectContext owner =
          tp.stream.dict ? tp.stream.dict->ctx : syntax::PdfObjectContext();
      if (tp.stream.dict)
        if (auto d = syntax::pdf_dict_get_dict(*tp.stream.dict, "Resources"))
          res = syntax::pdf_resources_new(*d, tp.resources, owner);
      if (!res) res = syntax::pdf_resources_new(nullptr, tp.resources, owner);
      rc.set_fill_rule(rs::FillRule::NonZero);
      rc.set_transform(rs::Affine{});
      rc.push_clip(dev);
      if (tp.paint_type == 1) {
        pdf_run_content_page_loop(syntax::ByteView(bytes), res, ctx, sub);
      } else {
        const ip::PdfColor& c = stroke ? tp.stroke_color : tp.fill_color;
        DrawPaint paint;
        paint.space = c.space ? c.space : ip::color_space_device_gray();
        paint.components = c.components;
        paint.alpha = c.alpha;
        pdf_run_tiling_cell_content(syntax::ByteView(bytes), res, ctx, sub, paint);
      }
      rc.pop_clip();
      ip::content_budget_give_back(r.page, taken);
    }
  }
  rs::Pixmap pm;
  if (rc.render_to_new_pixmap(pm)) pm = rs::canvas_pixmap_new(w, h);
  if (overlap) pm = fold_cell(pm, key.width, key.height);
  auto shared = std::make_shared<const rs::Pixmap>(std::move(pm));
  if (key.stroke != 2) {
    if (r.tiling_cells.size() >= 8) r.tiling_cells.erase(r.tiling_cells.begin());
    r.tiling_cells.push_back({key, shared});
  }
  return shared;
}

// Whether a /BBox of bw x bh cell pixels reaches past the nx x ny step, and the size it is drawn
// at then (none when it fits, or when drawing it whole would take too many pixels: it is cut at
// the step).
std::optional<CellOverlap> overlap(double bw, double bh, uint16_t nx, uint16_t ny) {
  constexpr double kMaxWhole = 16384, kMaxWholeArea = kMaxCell * kMaxCell;
  auto side = [](double v, uint16_t n) { return std::max(std::ceil(v - 0.001), double(n)); };
  const double w = side(bw, nx), h = side(bh, ny);
  if (!(w > nx || h > ny) || !(w <= kMaxWhole && h <= kMaxWhole && w * h <= kMaxWholeArea))
    return std::nullopt;
  return CellOverlap{uint16_t(w), uint16_t(h)};
}

PaintSetup tiling_paint(PageRenderer& r, const ip::TilingPattern& tp, const rs::Path& path,
                        bool stroke) {
  PaintSetup out;
  const rs::Affine M = to_raster(tp.matrix);
  const rs::Affine T = r.current_transform;
  if (!affine_finite(M)) {
    r.count(&RenderCounters::draws_skipped);
    return out;
  }
  double detT = T.determinant();
  if (!(detT != 0) || !std::isfinite(detT)) return out;
  const double x0 = tp.bbox.x0, y0 = tp.bbox.y0, x1 = tp.bbox.x1, y1 = tp.bbox.y1;
  float bw = float(x1 - x0), bh = float(y1 - y0);
  float sx = clamp_scale(float(std::hypot(M.a, M.b)), bw);
  float sy = clamp_scale(float(std::hypot(M.c, M.d)), bh);
  // A negative step places the copies on the lattice of its magnitude: the page is the same.
  const double xs = std::fabs(tp.x_step), ys = std::fabs(tp.y_step);
  const uint8_t stroke_flag = tp.paint_type == 1 ? (stroke ? 1 : 0) : 2;
  double detM = M.determinant();
  auto install = [&](rs::SharedPixmap pm, const rs::Affine& cell, rs::SpreadMode ext) {
    rs::ImagePaint ip;
    ip.source = rs::ImageSource(std::move(pm));
    ip.opacity = 1.0f;
    ip.extend_x = ip.extend_y = ext;
    ip.quality = rs::SamplingQuality::Bilinear;
    r.rc.set_paint(std::move(ip));
    r.rc.set_paint_transform(T.inverse() * M * cell.inverse());
    out.kind = PaintResult::Plain;
    return out;
  };
  if (std::isfinite(sx) && std::isfinite(sy) && sx > 0 && sy > 0 &&
      (xs * sx > kMaxCell || ys * sy > kMaxCell) && std::isfinite(detM) &&
      std::fabs(detM) >= 1e-12) {
    double O = std::max(std::hypot(T.a, T.b), std::hypot(T.c, T.d));
    double grow = 0;
    if (stroke) grow = O * 0.5 * r.current_stroke_width * 1.4142135623730951;
    Box b = device_box(path, T, grow);
    rs::Path rect;
    rect.rect(b.x0, b.y0, b.x1, b.y1);
    Box p = device_box(rect, M.inverse(), 0);
    if (std::isfinite(p.x0) && std::isfinite(p.y0) && std::isfinite(p.x1) && std::isfinite(p.y1) &&
        p.x1 < x0 + xs && p.x0 > x1 - xs && p.y1 < y0 + ys && p.y0 > y1 - ys) {
      auto side = [](float v) {
        float c = std::ceil(v);
        uint32_t n = uint32_t(std::clamp(std::isnan(c) ? 0.0f : c, 0.0f, 65535.0f));
        return uint16_t(std::min<uint32_t>(n + 2, 65535));
      };
      TilingCellKey key{sx, sy, tp.pattern_id, side(bw * sx), side(bh * sy), 1, stroke_flag};
      rs::Affine cell{sx, 0, 0, sy, -x0 * sx + 1, -y0 * sy + 1};
      return install(tiling_cell(r, tp, key, cell, stroke), cell, rs::SpreadMode::Pad);
    }
  }
  auto axis = [](double t, float s, uint16_t& n) -> double {
    double sc = s;
    if (std::isnormal(t) && t * sc > kMaxCell) sc = kMaxCell / t;
    double P = t * sc;
    if (std::isfinite(P) && P > 0) {
      n = uint16_t(std::clamp(std::round(P), 1.0, kMaxCell));
      return n / t;
    }
    n = P == INFINITY ? uint16_t(kMaxCell) : 1;
    return sc;
  };
  uint16_t nx = 1, ny = 1;
  double s2x = axis(xs, sx, nx), s2y = axis(ys, sy, ny);
  TilingCellKey key{s2x, s2y, tp.pattern_id, nx, ny, 0, stroke_flag};
  rs::Affine cell{s2x, 0, 0, s2y, -x0 * s2x, -y0 * s2y};
  if (!affine_finite(cell) || !(s2x != 0) || !(s2y != 0)) return out;
  return install(tiling_cell(r, tp, key, cell, stroke, overlap(bw * s2x, bh * s2y, nx, ny)), cell,
                 rs::SpreadMode::Repeat);
}

}  // namespace

PaintSetup pattern_set_paint(PageRenderer& r, const DrawPaint& p, const rs::Path& path,
                             bool stroke) {
  if (const auto* sp = std::get_if<ip::ShadingPattern>(p.pattern.get()))
    return shading_paint(r, *sp, path, stroke);
  if (const auto* tp = std::get_if<std::unique_ptr<ip::TilingPattern>>(p.pattern.get()))
    if (*tp) return tiling_paint(r, **tp, path, stroke);
  return PaintSetup{};
}

std::optional<ip::PdfPattern> shading_pattern_from_resources(const syntax::PdfObject& obj,
                                                             const ip::InterpretContext& ctx,
                                                             ip::DefaultColorSpaces& defaults) {
  std::optional<ip::Shading> sh;
  if (const auto* d = std::get_if<syntax::DictRef>(&obj)) {
    if (*d) sh = ip::shading_from_dict(*ctx.page, **d, nullptr, ctx.cache, defaults);
  } else if (const auto* s = std::get_if<syntax::PdfStream>(&obj)) {
    if (s->dict) sh = ip::shading_from_dict(*ctx.page, *s->dict, s, ctx.cache, defaults);
  }
  if (!sh) return std::nullopt;
  ip::ShadingPattern p;
  p.shading = std::make_shared<const ip::Shading>(std::move(*sh));
  p.opacity = ctx.top().paint.fill_alpha;
  p.transfer = ctx.top().paint.transfer;
  return ip::PdfPattern(std::move(p));
}

}  // namespace folaria::render
