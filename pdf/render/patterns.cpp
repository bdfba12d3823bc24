#include "pdf/render/patterns.h"

#include <algorithm>
#include <cmath>

#include "pdf/interpret/colour_convert.h"
#include "pdf/interpret/gradient_lut.h"
#include "pdf/interpret/shading.h"
#include "pdf/interpret/shading_encode.h"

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

// The colour of one sample point (in the encoded shading's own space), straight RGBA.
std::optional<ip::Rgba> sample(const ip::EncodedShading& e, double x, double y, uint16_t px,
                               uint16_t py) {
  auto eval = [&](const ip::ShadingFunction& f, ip::RealList in) -> std::optional<ip::Rgba> {
    auto out = ip::function_eval_list(f, in);
    if (!out || !e.color_space) return std::nullopt;
    return ip::color_to_rgba8(*e.color_space, *out, 1.0f);
  };
  if (const auto* fb = std::get_if<ip::EncodedFunctionBased>(&e.kind)) {
    const ip::Rect& d = fb->domain;
    if (x >= d.x0 && x < d.x1 && y >= d.y0 && y < d.y1)
      return eval(fb->function, ip::RealList{float(x), float(y)});
    return e.background;
  }
  if (const auto* g = std::get_if<ip::EncodedGradient>(&e.kind)) {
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
        if ((hi <= 1 || g->extend_end) && radius_ok(hi)) t = hi;
        else if ((lo >= 0 || g->extend_start) && radius_ok(lo)) t = lo;
        else return e.background;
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
  if (const auto* m = std::get_if<ip::EncodedMesh>(&e.kind)) {
    if (!m->pixels) return e.background;
    auto c = m->pixels->find(px, py);
    if (c.empty()) return e.background;
    if (m->function) return eval(*m->function, ip::RealList{c[0]});
    if (!e.color_space) return std::nullopt;
    ip::RealList comps;
    for (float v : c) comps.push_back(v);
    return ip::color_to_rgba8(*e.color_space, comps, 1.0f);
  }
  return e.background;
}

PaintSetup shading_paint(PageRenderer& r, const ip::ShadingPattern& sp, const rs::Path& path,
                         bool stroke) {
  PaintSetup out;
  if (!sp.shading) return out;
  const rs::Affine T = r.current_transform;
  if (sp.shading->bbox) {
    out.clip = to_raster(ip::path_transform(*sp.shading->bbox, sp.matrix));
  }
  double O = std::max(std::hypot(T.a, T.b), std::hypot(T.c, T.d));
  Box b = device_box(path, T, stroke ? O * r.current_stroke_width : 0);
  const double W = r.rc.width(), H = r.rc.height();
  b.x0 = std::fmax(b.x0, 0);
  b.y0 = std::fmax(b.y0, 0);
  b.x1 = std::fmax(std::fmin(b.x1, W), b.x0);
  b.y1 = std::fmax(std::fmin(b.y1, H), b.y0);
  if (!std::isfinite(b.x0) || !std::isfinite(b.y0) || !std::isfinite(b.x1) ||
      !std::isfinite(b.y1))
    return out;
  ip::EncodedShading e =
      ip::shading_encode(sp, ip::Rect{b.x0 - 1, b.y0 - 1, b.x1 + 1, b.y1 + 1});
  if (e.bounds) {
    const ip::Rect& eb = *e.bounds;
    if (eb.x1 - eb.x0 <= 0 || eb.y1 - eb.y0 <= 0) return out;
    b.x0 = std::max(b.x0, eb.x0 - 1);
    b.y0 = std::max(b.y0, eb.y0 - 1);
    b.x1 = std::min(b.x1, eb.x1 + 1);
    b.y1 = std::min(b.y1, eb.y1 + 1);
    if (b.x0 >= b.x1 || b.y0 >= b.y1) return out;
  }
  out.kind = sp.shading->bbox ? PaintResult::Clipped : PaintResult::Plain;
  double det = T.a * T.d - T.b * T.c;
  if (!(det != 0) || !std::isfinite(det)) return PaintSetup{};
  const rs::Affine Tinv = T.inverse();
  bool plain = !r.current_soft_mask &&
               (r.group_effect_stack.empty() || r.group_effect_stack.back() == 0) &&
               r.current_blend.is_default();
  if (plain) {
    if (auto lut = ip::shading_function_lut(e, ip::Rect{b.x0, b.y0, b.x1, b.y1})) {
      rs::GradientPaint gp;
      if (const auto* lin = std::get_if<ip::LutLinear>(&lut->geometry)) {
        gp.geometry = rs::LinearGeometry{{lin->from_point.x, lin->from_point.y},
                                         {lin->to_point.x, lin->to_point.y}};
      } else {
        const auto& rad = std::get<ip::LutRadial>(lut->geometry);
        gp.geometry = rs::RadialGeometry{{rad.c0.x, rad.c0.y}, {rad.c1.x, rad.c1.y}, rad.r0, rad.r1};
      }
      for (const ip::LutStop& s : lut->stops)
        gp.stops.push_back(rs::GradientStop{s.offset, rs::ColorValue::srgb(s.color.r, s.color.g,
                                                                            s.color.b, s.color.a)});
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
  uint32_t w = uint32_t(std::clamp(fw, 0.0f, 65535.0f)), h = uint32_t(std::clamp(fh, 0.0f, 65535.0f));
  if (w == 0 || h == 0) return PaintSetup{};
  const rs::Affine inv = to_raster(e.inverse_transform);
  std::vector<rs::PremulRgba8> px(size_t(w) * h);
  bool translucent = false;
  for (uint32_t j = 0; j < h; j++) {
    for (uint32_t i = 0; i < w; i++) {
      double dx = b.x0 + i + 0.5, dy = b.y0 + j + 0.5;
      rs::Vec2 q = inv.apply({dx, dy});
      auto c = sample(e, q.x, q.y, rs::u16sat(dx), rs::u16sat(dy));
      rs::PremulRgba8& o = px[size_t(j) * w + i];
      if (!c) {
        o = {0, 0, 0, 0};
        translucent = true;
        continue;
      }
      ip::Rgba v = *c;
      v.a *= e.opacity;
      if (e.transfer) v = ip::gstate_transfer_apply(v, *e.transfer);
      o = {rs::f32_to_u8(v.r * v.a), rs::f32_to_u8(v.g * v.a), rs::f32_to_u8(v.b * v.a),
           rs::f32_to_u8(v.a)};
      if (o.a != 255) translucent = true;
    }
  }
  if (r.current_soft_mask || (!r.group_effect_stack.empty() && r.group_effect_stack.back()) ||
      !r.current_blend.is_default())
    translucent = true;
  auto pm = std::make_shared<const rs::Pixmap>(
      rs::canvas_pixmap_from_data(std::move(px), uint16_t(w), uint16_t(h), translucent));
  rs::ImagePaint ipaint;
  ipaint.source = rs::ImageSource(pm);
  ipaint.opacity = 1.0f;
  rs::SpreadMode ext = sp.shading->bbox ? rs::SpreadMode::Pad : rs::SpreadMode::Repeat;
  ipaint.extend_x = ipaint.extend_y = ext;
  ipaint.quality = rs::SamplingQuality::Bilinear;
  r.rc.set_paint(std::move(ipaint));
  r.rc.set_paint_transform(Tinv * rs::Affine::translate(b.x0, b.y0));
  return out;
}

}  // namespace

PaintSetup pattern_set_paint(PageRenderer& r, const DrawPaint& p, const rs::Path& path,
                             bool stroke) {
  if (const auto* sp = std::get_if<ip::ShadingPattern>(p.pattern.get()))
    return shading_paint(r, *sp, path, stroke);
  // Tiling patterns are not drawn: the fill is left out.
  return PaintSetup{};
}

std::optional<ip::PdfPattern> pattern_from_resources(const syntax::PdfObject& obj,
                                                     const ip::InterpretContext& ctx,
                                                     const syntax::PdfResources& res) {
  (void)obj;
  (void)ctx;
  (void)res;
  return std::nullopt;
}

std::optional<ip::PdfPattern> shading_pattern_from_resources(const syntax::PdfObject& obj,
                                                             const ip::InterpretContext& ctx,
                                                             ip::DefaultColorSpaces& defaults) {
  std::optional<ip::Shading> sh;
  if (const auto* d = std::get_if<syntax::DictRef>(&obj)) {
    if (*d) sh = ip::shading_from_dict(**d, nullptr, ctx.cache, defaults);
  } else if (const auto* s = std::get_if<syntax::PdfStream>(&obj)) {
    if (s->dict) sh = ip::shading_from_dict(*s->dict, s, ctx.cache, defaults);
  }
  if (!sh) return std::nullopt;
  ip::ShadingPattern p;
  p.shading = std::make_shared<const ip::Shading>(std::move(*sh));
  p.opacity = ctx.top().paint.fill_alpha;
  p.transfer = ctx.top().paint.transfer;
  return ip::PdfPattern(std::move(p));
}

}  // namespace folaria::render
