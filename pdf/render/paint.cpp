// Path painting: visibility, colour resolution with recolouring, paint set-up with knockout
// groups, fills, strokes and rectangles, and the fill and stroke steps of the operator loops.
#include <algorithm>
#include <cmath>

#include "pdf/interpret/colour_convert.h"
#include "pdf/interpret/device_space.h"
#include "pdf/interpret/path_helpers.h"
#include "pdf/interpret/pattern.h"
#include "pdf/render/devices.h"
#include "pdf/render/long_path.h"
#include "pdf/render/patterns.h"

namespace folaria::render {

namespace {

// Rounds a channel to one of the 256 byte levels and brings it back to about level / 255, so a
// solid paint carries the same steps an 8-bit pixel can hold.
float quantised(float v) { return static_cast<float>(rs::f32_to_u8(v)) * 0.003921569f; }

ip::Transform transform_of(const ip::Affine& a) { return {a.a, a.b, a.c, a.d, a.e, a.f}; }

// Starts inside out, so the first point sets both ends of a range. With no point added x0 stays
// above x1, which path_visible_on_device takes as the sign of an empty path.
struct Bounds {
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  bool nan = false;
  void add(rs::Vec2 p) {
    // A comparison with NaN is false, so std::min and std::max below would keep the old bound and
    // the bad point would leave no trace without this flag.
    if (std::isnan(p.x) || std::isnan(p.y)) nan = true;
    x0 = std::min(x0, p.x);
    y0 = std::min(y0, p.y);
    x1 = std::max(x1, p.x);
    y1 = std::max(y1, p.y);
  }
};

// How many entries of PathEl::p belong to the verb. Loops over a path's points stop here, so
// leftover values in p do not get into bounds or lengths.
int point_count(rs::PathVerb v) {
  switch (v) {
    case rs::PathVerb::MoveTo:
    case rs::PathVerb::LineTo:
      return 1;
    case rs::PathVerb::QuadTo:
      return 2;
    case rs::PathVerb::CubicTo:
      return 3;
    case rs::PathVerb::Close:
      return 0;
  }
  return 0;
}

// The path's control polygon length and its count of move-to and close elements.
std::pair<double, double> polygon_length(const rs::Path& p) {
  double len = 0, m = 0;
  rs::Vec2 cur{}, start{};
  for (const rs::PathEl& e : p.els) {
    switch (e.verb) {
      case rs::PathVerb::MoveTo:
        cur = start = e.p[0];
        m += 1;
        break;
      case rs::PathVerb::Close:
        // Closing adds the line back to the subpath's start. A triangle (0,0), (3,0), (3,4) with a
        // close gives 3 + 4 + 5 = 12, and m = 2 for its move-to and its close. For curves the
        // control polygon is at least as long as the curve, so estimates built on it err high.
        len += std::sqrt(rs::hypot2(start - cur));
        cur = start;
        m += 1;
        break;
      default: {
        int n = point_count(e.verb);
        for (int k = 0; k < n; k++) {
          len += std::sqrt(rs::hypot2(e.p[k] - cur));
          cur = e.p[k];
        }
      }
    }
  }
  return {len, m};
}

// Fills in joins, caps and miter limit; width and dashes are left to stroke_style_for, which needs
// the transform for them. A join code other than 0 or 2 becomes Miter, and a cap code other than 1
// or 2 becomes Butt.
rs::StrokeStyle stroke_style_of(const StrokeProps& sp) {
  rs::StrokeStyle st;
  st.miter_limit = sp.miter_limit;
  st.join = sp.join == 0   ? uint8_t(rs::Join::Bevel)
            : sp.join == 2 ? uint8_t(rs::Join::Round)
                           : uint8_t(rs::Join::Miter);
  uint8_t cap = sp.cap == 1   ? uint8_t(rs::Cap::Square)
                : sp.cap == 2 ? uint8_t(rs::Cap::Round)
                              : uint8_t(rs::Cap::Butt);
  st.start_cap = st.end_cap = cap;
  return st;
}

// The paint transform is reset with the colour because a pattern painted earlier may have left its
// own in the context.
void set_solid(PageRenderer& r, float red, float green, float blue, float alpha) {
  r.rc.set_paint(rs::SolidColor{{red, green, blue, alpha}});
  r.rc.set_paint_transform(rs::Affine{});
}

// The plate separation of a colour for the CMYK composition's sub-renders.
PaintResult set_plate_paint(PageRenderer& r, const DrawPaint& p) {
  std::optional<std::array<float, 4>> cmyk;
  if (!p.is_pattern() && p.space) {
    const ip::ColorSpace& cs = *p.space;
    // A component missing from the list reads as 0, so a short list cannot be read past its end.
    auto at = [&](size_t k) { return k < p.components.size() ? p.components[k] : 0.0f; };
    switch (cs.kind()) {
      case ip::ColorSpaceKind::DeviceCMYK:
        cmyk = std::array<float, 4>{at(0), at(1), at(2), at(3)};
        break;
      case ip::ColorSpaceKind::DeviceGray:
        // Gray is carried by black ink alone: a gray of 0.25 gives K = 0.75 and no C, M or Y.
        cmyk = std::array<float, 4>{0, 0, 0, 1 - at(0)};
        break;
      case ip::ColorSpaceKind::DeviceRGB:
      case ip::ColorSpaceKind::CalRGB:
      case ip::ColorSpaceKind::Lab:
        cmyk = ip::color_rgb_to_cmyk_estimate(cs, p.components, &r.page);
        break;
      case ip::ColorSpaceKind::ICCBased:
        if (cs.as<ip::IccBasedSpace>()->n == 3)
          cmyk = ip::color_rgb_to_cmyk_estimate(cs, p.components, &r.page);
        break;
      default:
        break;
    }
  }
  if (!cmyk) {
    // Patterns and the colour spaces not handled above end here: the flag is raised and the draw
    // goes on with a fully transparent paint.
    r.plate_unsupported = 1;
    set_solid(r, 0, 0, 0, 0);
    return PaintResult::Plain;
  }
  // NaN is replaced first because std::clamp hands it through unchanged.
  for (float& v : *cmyk) v = std::clamp(std::isnan(v) ? 0.0f : v, 0.0f, 1.0f);
  float a = std::clamp(std::isnan(p.alpha) ? 0.0f : p.alpha, 0.0f, 1.0f);
  // Plate 0 shows C, M and Y as inverted red, green and blue; the other plate shows K as a gray.
  // For CMYK (0.2, 0, 0, 0.5) they get (0.8, 1, 1) and (0.5, 0.5, 0.5).
  if (r.plate == 0)
    set_solid(r, 1 - (*cmyk)[0], 1 - (*cmyk)[1], 1 - (*cmyk)[2], a);
  else
    set_solid(r, 1 - (*cmyk)[3], 1 - (*cmyk)[3], 1 - (*cmyk)[3], a);
  return PaintResult::Plain;
}

// Puts the paint for a draw into the render context. Plate 2 is the ordinary page; other plate
// values take the separation road. Pattern paints read r.current_transform, and for strokes
// r.current_stroke_width, so both must be set before this call.
PaintSetup set_paint(PageRenderer& r, const DrawPaint& p, const rs::Path& path, bool stroke) {
  PaintSetup out;
  if (r.plate != 2) {
    out.kind = set_plate_paint(r, p);
    return out;
  }
  if (p.is_pattern()) return pattern_set_paint(r, p, path, stroke);
  if (!p.space) return out;
  ip::Rgba c = ip::color_to_rgba8(*p.space, p.components, p.alpha, &r.page);
  set_solid(r, quantised(c.r), quantised(c.g), quantised(c.b), quantised(c.a));
  out.kind = PaintResult::Plain;
  return out;
}

// True for shadings but not for tiling patterns. The is_pattern() test has to come first, since
// the pattern pointer is dereferenced after it.
bool shading_paint(const DrawPaint& p) {
  return p.is_pattern() && std::holds_alternative<ip::ShadingPattern>(*p.pattern);
}

void draw_shape(PageRenderer& r, const rs::Path& path, bool stroke) {
  if (stroke)
    r.rc.stroke_path(path);
  else
    r.rc.fill_path(path);
}

// Draws a shading in two steps: DestOut takes away what lies under the shape wherever the shading
// paints, then, with redraw, the shading itself goes into the cleared place. Without redraw it is
// an erase. It leaves the blend at Copy.
void knockout_pattern_draw(PageRenderer& r, const DrawPaint& p, const rs::Path& path, bool stroke,
                           bool redraw) {
  // The erasing copy has opacity 1 because DestOut keeps 1 - alpha of what is there: at an opacity
  // of 0.5 half of the old content would stay and show through.
  DrawPaint opaque = p;
  if (const auto* sp = std::get_if<ip::ShadingPattern>(p.pattern.get())) {
    ip::ShadingPattern copy = *sp;
    copy.opacity = 1.0f;
    opaque.pattern = std::make_shared<const ip::PdfPattern>(std::move(copy));
  }
  PaintSetup s = set_paint(r, opaque, path, stroke);
  if (s.kind == PaintResult::Skip) return;
  bool clipped = s.kind == PaintResult::Clipped;
  if (clipped) {
    // The clip is already in device space, so it is pushed under the identity and the draw's
    // transform is put back after it. It stays in force for both steps and is popped once at the
    // end.
    rs::Affine saved = r.current_transform;
    r.rc.set_transform(rs::Affine{});
    r.rc.set_fill_rule(rs::FillRule::NonZero);
    r.rc.push_clip(s.clip);
    r.rc.set_transform(saved);
  }
  r.set_blend(rs::BlendMode{rs::Mix::Normal, rs::Compose::DestOut});
  draw_shape(r, path, stroke);
  if (redraw) {
    // The first set-up installed the opaque copy, so the paint has to be made again with the real
    // opacity. The blend changes only after this, just before the second draw.
    PaintSetup again = set_paint(r, p, path, stroke);
    if (again.kind != PaintResult::Skip) {
      r.set_blend(rs::BlendMode{rs::Mix::Normal, rs::Compose::SrcOver});
      draw_shape(r, path, stroke);
    }
  }
  if (clipped) r.rc.pop_clip();
  r.set_blend(rs::BlendMode{rs::Mix::Normal, rs::Compose::Copy});
}

// Prepares the clearing of a shape. Copy with a transparent colour replaces what the shape covers,
// and the caller's own draw does the work. A shading is erased here instead, since it may leave
// parts of the shape unpainted that must keep their content.
PaintSetup erase(PageRenderer& r, const DrawPaint& p, const rs::Path& path, bool stroke) {
  PaintSetup out;
  if (shading_paint(p)) {
    knockout_pattern_draw(r, p, path, stroke, false);
    return out;
  }
  r.set_blend(rs::BlendMode{rs::Mix::Normal, rs::Compose::Copy});
  set_solid(r, 0, 0, 0, 0);
  out.kind = PaintResult::Plain;
  return out;
}

// The fill rule and transform of a fill; false (the draw counted skipped) under a transform that
// is not finite.
bool fill_state_set(PageRenderer& r, rs::FillRule fr, const rs::Affine& t) {
  r.rc.set_fill_rule(fr);
  r.rc.set_transform(t);
  // Kept in step with the context's transform: pattern set-up works out its device box from it,
  // and the clip code restores it after working under the identity.
  r.current_transform = t;
  if (affine_finite(t)) return true;
  r.count(&RenderCounters::draws_skipped);
  return false;
}

// Runs a draw inside its paint set-up: the clip of a Clipped result is pushed in device space.
template <class Draw>
void with_setup(PageRenderer& r, PaintSetup& s, rs::FillRule rule, Draw&& draw) {
  if (s.kind == PaintResult::Skip) return;
  if (s.kind == PaintResult::Clipped) {
    rs::Affine saved = r.current_transform;
    r.rc.set_transform(rs::Affine{});
    // The clip takes the draw's own fill rule, so the rule in the context is still the right one
    // when draw() runs.
    r.rc.set_fill_rule(rule);
    r.rc.push_clip(s.clip);
    r.rc.set_transform(saved);
  }
  draw();
  if (s.kind == PaintResult::Clipped) r.rc.pop_clip();
}

}  // namespace

rs::BlendMode blend_from_mix(uint8_t mix) {
  // Values past 15 fall back to Normal, which keeps the cast within the known mixes.
  return rs::BlendMode{mix <= 15 ? static_cast<rs::Mix>(mix) : rs::Mix::Normal,
                       rs::Compose::SrcOver};
}

DrawPaint draw_paint_of(const ip::InterpretContext& ctx, bool stroke) {
  ip::PdfPaint paint = ip::gstate_current_paint(ctx, stroke);
  DrawPaint p;
  if (const ip::PdfColor* c = paint.color()) {
    // A colour with no space of its own is read as DeviceGray, so a non-pattern paint from here
    // has a space for set_paint to convert from.
    p.space = c->space ? c->space : ip::color_space_device_gray();
    p.components = c->components;
    p.alpha = c->alpha;
  } else {
    p.pattern = std::get<1>(paint.value);
  }
  return p;
}

StrokeProps stroke_props_of(const ip::GraphicsState& s) {
  StrokeProps sp;
  sp.dash = s.paint.dash;
  sp.width = s.paint.line_width;
  sp.miter_limit = s.paint.miter_limit;
  sp.dash_phase = s.paint.dash_phase;
  sp.cap = s.paint.line_cap;
  sp.join = s.paint.line_join;
  return sp;
}

// A quick test that errs towards drawing: false means the shape surely misses the w x h device.
// expansion is how far a stroke can reach beyond the path, in the path's own units.
bool path_visible_on_device(const rs::Path& path, const rs::Affine& t, uint16_t w, uint16_t h,
                            double expansion) {
  Bounds b;
  for (const rs::PathEl& e : path.els)
    for (int k = 0; k < point_count(e.verb); k++) b.add(e.p[k]);
  // An empty path or one with a NaN has no usable box, so it counts as visible and the decision is
  // left to the draw.
  if (b.nan || !(b.x0 <= b.x1)) return true;
  double g = expansion + 0.5;
  Bounds d;
  // All four corners are mapped, since under a rotation or skew two opposite corners would not
  // bound the box.
  for (rs::Vec2 c : {rs::Vec2{b.x0 - g, b.y0 - g}, rs::Vec2{b.x1 + g, b.y0 - g},
                     rs::Vec2{b.x0 - g, b.y1 + g}, rs::Vec2{b.x1 + g, b.y1 + g}})
    d.add(t.apply(c));
  // Two device pixels of slack. Under the identity, a fill whose right edge is at x = -2 reaches
  // -2 + 0.5 + 2 = 0.5 and is kept; at x = -3 it reaches -0.5 and is dropped.
  d.x0 -= 2;
  d.y0 -= 2;
  d.x1 += 2;
  d.y1 += 2;
  if (d.nan || !std::isfinite(d.x0) || !std::isfinite(d.y0) || !std::isfinite(d.x1) ||
      !std::isfinite(d.y1))
    return true;
  return d.x1 > 0 && d.y1 > 0 && d.x0 < w && d.y0 < h;
}

// Applies the recolouring to a plain colour. Patterns, mode 2 and pass-through return the paint
// untouched. Otherwise the result is DeviceRGB even when no recolouring applies, so the source
// space is gone after this call.
DrawPaint pdf_render_resolve_color(const PageRenderer& r, const DrawPaint& p, bool glyph) {
  if (p.is_pattern() || r.recolor.mode == 2 || r.pass_through || !p.space) return p;
  ip::Rgba c = ip::color_to_rgba8(*p.space, p.components, p.alpha, &r.page);
  int rgb[3] = {rs::f32_to_u8(c.r), rs::f32_to_u8(c.g), rs::f32_to_u8(c.b)};
  // Glyphs are recoloured whatever the scope says; paths need bit 0 of it.
  if (glyph || (r.recolor.scope & 1)) {
    double lum = (0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2]) / 255.0;
    // Mode 1 changes dark colours and leaves the rest. The limit falls between two gray levels: 25
    // / 255 = 0.098 is recoloured, 26 / 255 = 0.102 is not.
    if (!(r.recolor.mode == 1 && lum > 0.1)) {
      for (int k = 0; k < 3; k++) {
        // Black lands on the dark colour, white on the light one, and the rest between them by
        // luminance. With dark 20 and light 220 in a channel, gray 128 has lum 0.502 and gives
        // 9.96 + 110.43, rounded to 120.
        double v = r.recolor.dark[k] * (1 - lum) + r.recolor.light[k] * lum;
        rgb[k] = static_cast<int>(std::clamp(std::round(v), 0.0, 255.0));
      }
    }
  }
  DrawPaint out;
  out.space = ip::color_space_device_rgb();
  out.components =
      ip::Components{rgb[0] * 0.003921569f, rgb[1] * 0.003921569f, rgb[2] * 0.003921569f};
  out.alpha = rs::f32_to_u8(c.a) / 255.0f;
  return out;
}

// Chooses between painting, erasing and drawing on the spot. A shading in a knockout group is
// drawn completely in here, and the caller gets a default PaintSetup back.
PaintSetup pdf_render_prepare_paint(PageRenderer& r, const DrawPaint& p, const rs::Path& path,
                                    bool stroke) {
  if (r.group_kind_stack.empty()) {
    if (r.erase_pass) return erase(r, p, path, stroke);
    return set_paint(r, p, path, stroke);
  }
  KnockoutPass* rec = r.level_record();
  bool draw = false;
  if (!r.erase_pass) {
    if (r.top_is_knockout() && rec) {
      // object_mode was noted by apply_state_mask_and_blend, which must have run for this object.
      // An object of another blend mode than the pass's is erased rather than painted, and its
      // mode goes into modes_met once.
      if (rec->object_mode == rec->pass_mode) {
        draw = true;
      } else {
        if (std::find(rec->modes_met.begin(), rec->modes_met.end(), rec->object_mode) ==
            rec->modes_met.end())
          rec->modes_met.push_back(rec->object_mode);
        return erase(r, p, path, stroke);
      }
    } else {
      draw = true;
    }
  }
  if (!draw) return erase(r, p, path, stroke);
  if (r.group_kind_stack.back() == 0 || !shading_paint(p)) return set_paint(r, p, path, stroke);
  knockout_pattern_draw(r, p, path, stroke, true);
  return PaintSetup{};
}

void pdf_render_fill_path(PageRenderer& r, const rs::Path& path, const rs::Affine& t,
                          const DrawPaint& paint, ip::FillRule rule, bool glyph) {
  rs::FillRule fr = rule == ip::FillRule::EvenOdd ? rs::FillRule::EvenOdd : rs::FillRule::NonZero;
  // The transform is set before anything else because pattern paints made in
  // pdf_render_prepare_paint depend on it.
  if (!fill_state_set(r, fr, t)) return;
  if (!path_visible_on_device(path, t, r.rc.width(), r.rc.height(), 0)) return;
  DrawPaint resolved = pdf_render_resolve_color(r, paint, glyph);
  PaintSetup s = pdf_render_prepare_paint(r, resolved, path, false);
  // Set again because drawing a knockout shading may have switched the context to NonZero for its
  // clip.
  r.rc.set_fill_rule(fr);
  with_setup(r, s, fr, [&] { r.rc.fill_path(path); });
}

void pdf_render_fill_glyph(PageRenderer& r, const ip::PdfFont& font, uint32_t gid,
                           const rs::Affine& t, const DrawPaint& paint) {
  const GlyphOutlineCache::Key key{gid, font.identity};
  // Knockout passes, erasing and pattern paints draw the path itself: those take the path.
  const bool plain_paint = !paint.is_pattern() && !r.erase_pass &&
                           (r.group_kind_stack.empty() || r.group_kind_stack.back() == 0);
  // Scaling, mirroring and quarter turns count as upright; other rotations and skews take the
  // outline.
  const bool upright = (t.b == 0 && t.c == 0) || (t.a == 0 && t.d == 0);
  const GlyphOutlineCache::Coverage* cov = nullptr;
  GlyphOutlineCache::Outline outline;
  if (r.glyphs && plain_paint && upright && affine_finite(t) && !r.rc.coverage_threshold() &&
      std::fabs(t.e) < 32768 && std::fabs(t.f) < 32768) {
    cov = r.glyphs->find_coverage(key, t);
    if (!cov) {
      outline = glyph_outline_cache_get(r, font, gid);
      // A glyph with no outline, such as a space, ends here without a paint being set up.
      if (!outline || outline->empty()) return;
      bool moved = false;
      cov = r.glyphs->make_coverage(key, *outline, t, r.rc.level(), &moved);
      if (cov) r.count(&RenderCounters::glyph_coverages_built);
      if (cov && moved) r.count(&RenderCounters::glyph_coverages_moved);
    }
  }
  int32_t dx = 0, dy = 0;
  if (cov) {
    // The whole steps of 4 pixels are added here and the remainder must already be in the
    // coverage. For t.e = 10.3 the step is 8 and 2.3 remains; for t.e = -1, floor gives -4, where
    // a cast alone would give 0.
    dx = int32_t(4 * std::floor(t.e / 4)) + cov->x;
    dy = int32_t(4 * std::floor(t.f / 4)) + cov->y;
  }
  // The strips are stamped only when they fit the device entirely; a glyph crossing an edge is
  // filled as a path and clipped there.
  if (!cov || cov->too_big || dx < 0 || dy < 0 || dx + cov->width > r.rc.width() ||
      dy + cov->height > r.rc.height()) {
    // A cache hit leaves outline unset, so it is fetched now, when the path is really needed.
    if (!outline) outline = glyph_outline_cache_get(r, font, gid);
    if (outline && !outline->empty())
      pdf_render_fill_path(r, *outline, t, paint, ip::FillRule::NonZero, true);
    return;
  }
  r.rc.set_fill_rule(rs::FillRule::NonZero);
  r.rc.set_transform(t);
  r.current_transform = t;
  if (cov->shape.strips.empty()) return;
  DrawPaint resolved = pdf_render_resolve_color(r, paint, true);
  // An empty path is enough here, since solid paints do not look at it and pattern paints were
  // sent to the outline above.
  PaintSetup s = pdf_render_prepare_paint(r, resolved, rs::Path{}, false);
  r.rc.set_fill_rule(rs::FillRule::NonZero);
  with_setup(r, s, rs::FillRule::NonZero,
             [&] { r.rc.fill_strips(rs::view_of(cov->shape), dx, dy); });
}

void pdf_render_fill_rect(PageRenderer& r, const ip::Rect& rect, const rs::Affine& t,
                          const DrawPaint& paint, ip::FillRule rule) {
  rs::FillRule fr = rule == ip::FillRule::EvenOdd ? rs::FillRule::EvenOdd : rs::FillRule::NonZero;
  if (!fill_state_set(r, fr, t)) return;
  rs::Path path;
  // The path serves the visibility test and the paint set-up; the draw itself goes through
  // fill_rect.
  path.rect(rect.x0, rect.y0, rect.x1, rect.y1);
  if (!path_visible_on_device(path, t, r.rc.width(), r.rc.height(), 0)) return;
  DrawPaint resolved = pdf_render_resolve_color(r, paint, false);
  PaintSetup s = pdf_render_prepare_paint(r, resolved, path, false);
  r.rc.set_fill_rule(fr);
  with_setup(r, s, fr, [&] {
    // The corners may come in either order: (10, 0, 2, 5) is filled as (2, 0, 10, 5).
    r.rc.fill_rect(std::min(rect.x0, rect.x1), std::min(rect.y0, rect.y1),
                   std::max(rect.x0, rect.x1), std::max(rect.y0, rect.y1));
  });
}

namespace {

// The stroke style of a stroke under t, or none when it draws nothing (the draw is counted
// skipped). length gives the path's control-polygon length and subpath count, asked only when
// the dashes need it.
template <class Length>
std::optional<rs::StrokeStyle> stroke_style_for(PageRenderer& r, const rs::Affine& t,
                                                const StrokeProps& sp, bool glyph,
                                                Length&& length) {
  r.rc.set_transform(t);
  r.current_transform = t;
  // The scale of the transform: a zero or non-finite one has no sound pen width.
  float O = static_cast<float>(std::max(std::hypot(t.a, t.b), std::hypot(t.c, t.d)));
  // Written as !(O > 0) so that a NaN scale is caught as well as zero.
  if (!(O > 0) || !std::isfinite(O) || !affine_finite(t)) {
    r.count(&RenderCounters::draws_skipped);
    return std::nullopt;
  }
  rs::StrokeStyle st = stroke_style_of(sp);
  size_t n = sp.dash.size();
  double sum = 0;
  bool finite = true;
  for (float v : sp.dash) {
    if (!std::isfinite(v)) finite = false;
    sum += v;
  }
  // An odd dash array runs twice before dashes and gaps line up again: [3] means 3 on, 3 off, a
  // period of 6. The pattern is doubled below to match.
  if (n % 2 == 1) sum *= 2;
  // Dashes that are not finite, or whose sum is not positive, are ignored and the stroke is solid;
  // dividing by such a sum would give no usable estimate.
  if (n > 0 && finite && std::isfinite(sum) && sum > 0) {
    auto [L, m] = length();
    // Estimated dash entries: those in a period times the periods along the path, plus one period
    // for each count in m. Dashes [3 2] on a length of 1000 with m = 1 give 2 * (1000 / 5 + 1) =
    // 402. Past 250000 the line is drawn solid to bound the work.
    double est = double(n % 2 == 0 ? n : 2 * n) * (L / sum + m);
    if (std::isfinite(est) && est <= 250000) {
      for (float v : sp.dash) st.dash_pattern.push_back(v);
      if (n % 2 == 1)
        for (float v : sp.dash) st.dash_pattern.push_back(v);
      st.dash_offset = std::isfinite(sp.dash_phase) ? sp.dash_phase : 0;
    }
  }
  // NaN counts as zero, and the floor of 0.01 keeps the division below from being by a zero width.
  float w = std::max(std::isnan(sp.width) ? 0.0f : sp.width, 0.01f);
  float threshold = glyph ? 0.25f : 1.0f;
  // Raises a thin line to the threshold in device pixels. Width 0.2 at scale 2 is 0.4 pixels, so a
  // path stroke becomes 0.5 wide, exactly 1 pixel; a glyph stroke is already over 0.25 and stays.
  if (w * O < threshold && !r.no_min_width && !r.in_type3) w = w / (w * O) * threshold;
  float maxw = 4.0f * (float(r.rc.width()) + float(r.rc.height()));
  // Caps the pen at four times the device's width plus height, 5600 pixels on a 600 x 800 device,
  // which also turns an infinite width into a finite one.
  if (w * O > maxw) w = maxw / O;
  // A minute scale can still overflow the divisions above, so the width is tested once more.
  if (!std::isfinite(w)) {
    r.count(&RenderCounters::draws_skipped);
    return std::nullopt;
  }
  st.width = w;
  r.rc.set_stroke(st);
  // shading and tiling paints grow their device box by this width, so it has to be stored before
  // the paint is set up.
  r.current_stroke_width = w;
  return st;
}

double stroke_expansion(const StrokeProps& sp, double w) {
  double ml = sp.miter_limit;
  // Half the width times the miter limit covers the longest join, and the square root of 2 covers
  // the corner of a square cap. Width 2 with limit 10 gives 10. An infinite result makes
  // path_visible_on_device answer true.
  return std::isfinite(ml) ? 0.5 * w * std::max(std::fabs(ml), 1.4142135623730951) : INFINITY;
}

// Whether a draw's paint set-up is the plain one, which needs the path's bounds only (no
// knockout erase or knockout pattern, which draw the path itself).
bool plain_paint_setup(PageRenderer& r, const DrawPaint& p) {
  // These tests follow the branches of pdf_render_prepare_paint and must change with them: if a
  // branch that draws the path itself were let through here, draw_long_path would have it draw the
  // bounding box.
  if (r.erase_pass) return false;
  if (r.group_kind_stack.empty()) return true;
  if (r.top_is_knockout() && r.level_record()) return false;
  return r.group_kind_stack.back() == 0 || !shading_paint(p);
}

ip::PathElements to_interpret(const rs::Path& path) {
  ip::PathElements out;
  out.reserve(path.els.size());
  for (const rs::PathEl& e : path.els) {
    ip::PathEl pe;
    // The cast relies on both verb enums listing their values in the same order.
    pe.verb = static_cast<ip::PathVerb>(e.verb);
    for (int k = 0; k < 3; k++) pe.p[k] = ip::Vec2{e.p[k].x, e.p[k].y};
    out.push_back(pe);
  }
  return out;
}

rs::Path bounds_path(const ip::Rect& b) {
  rs::Path box;
  box.rect(b.x0, b.y0, b.x1, b.y1);
  return box;
}

// Room for the lines of a fill of that many elements: one a segment, with an eighth more for the
// closing lines of subpaths and the two lines at each cut. A count just past the room would
// double the buffer and hold both copies at once.
size_t fill_lines_hint(size_t elements) { return elements + elements / 8 + 64; }

// The fill or stroke of the context's path when part of it is spilled: drawn from its parts.
void draw_long_path(PageRenderer& r, ip::InterpretContext& ctx, const rs::Affine& t,
                    const DrawPaint& paint, ip::FillRule rule, const StrokeProps* sp) {
  // The box stands in for the path in the visibility test and the paint set-up, which saves
  // putting the spilled parts together.
  const rs::Path box = bounds_path(long_path_bounds(ctx.path_spill, ctx.path));
  std::optional<rs::StrokeStyle> st;
  rs::FillRule fr = rule == ip::FillRule::EvenOdd ? rs::FillRule::EvenOdd : rs::FillRule::NonZero;
  if (sp) {
    st = stroke_style_for(r, t, *sp, false,
                          [&] { return long_path_length(ctx.path_spill, ctx.path); });
    if (!st) return;
    fr = rs::FillRule::NonZero;
  } else if (!fill_state_set(r, fr, t)) {
    return;
  }
  const double expansion = st ? stroke_expansion(*sp, st->width) : 0;
  if (!path_visible_on_device(box, t, r.rc.width(), r.rc.height(), expansion)) return;
  DrawPaint resolved = pdf_render_resolve_color(r, paint, false);
  PaintSetup s = pdf_render_prepare_paint(r, resolved, box, sp != nullptr);
  r.rc.set_fill_rule(fr);
  const ip::LineCap cap = !sp            ? ip::LineCap::Butt
                          : sp->cap == 2 ? ip::LineCap::Round
                          : sp->cap == 1 ? ip::LineCap::Square
                                         : ip::LineCap::Butt;
  LongPathParts parts(ctx.path_spill, ctx.path, sp != nullptr, st ? st->start_cap : 0,
                      st ? st->dash_offset : 0, st ? st->dash_pattern : std::vector<double>{});
  with_setup(r, s, fr, [&] {
    r.rc.set_transform(t);
    // Under a stroke, each part's zero-length subpaths become dots or nothing, as a whole
    // path's do.
    auto stroked = [&](rs::PathPart& part) {
      // Gives false once the parts run out, which ends the stroke.
      if (!parts(part)) return false;
      if (auto fixed = ip::path_fix_zero_length_subpaths(to_interpret(part.path), cap, sp->width))
        part.path = to_raster(*fixed);
      return true;
    };
    if (sp)
      r.rc.stroke_path_parts(stroked);
    else
      r.rc.fill_path_parts(std::ref(parts),
                           fill_lines_hint(ctx.path_spill.size() + ctx.path.size()));
  });
}

// True when the path was drawn from its parts; otherwise it is held whole again for the
// ordinary road.
bool drew_long_path(PageRenderer& r, ip::InterpretContext& ctx, const rs::Affine& t,
                    const DrawPaint& paint, ip::FillRule rule, const StrokeProps* sp) {
  if (ctx.path_spill.empty()) return false;
  if (!plain_paint_setup(r, paint)) {
    // Afterwards ctx.path holds the full path, so callers must read ctx.path after this call and
    // not before.
    ip::interp_path_unspill(ctx);
    return false;
  }
  draw_long_path(r, ctx, t, paint, rule, sp);
  return true;
}

}  // namespace

void pdf_render_stroke_path(PageRenderer& r, const rs::Path& path, const rs::Affine& t,
                            const DrawPaint& paint, const StrokeProps& sp, bool glyph) {
  auto st = stroke_style_for(r, t, sp, glyph, [&] { return polygon_length(path); });
  if (!st) return;
  // Uses the adjusted width, not sp.width: a hairline raised to a full pixel reaches further than
  // its nominal width.
  if (!path_visible_on_device(path, t, r.rc.width(), r.rc.height(),
                              stroke_expansion(sp, st->width)))
    return;
  DrawPaint resolved = pdf_render_resolve_color(r, paint, glyph);
  PaintSetup s = pdf_render_prepare_paint(r, resolved, path, true);
  with_setup(r, s, rs::FillRule::NonZero, [&] {
    r.rc.set_transform(t);
    r.rc.stroke_path(path);
  });
}

void apply_state_mask_and_blend(PageRenderer& r, const ip::GraphicsState& s, bool blend) {
  if (s.paint.soft_mask) {
    r.current_soft_mask = pdf_render_soft_mask_get(r, *s.paint.soft_mask);
    // The mask may come back empty; clearing then keeps the previous object's mask from applying
    // to this one.
    if (r.current_soft_mask)
      r.rc.set_mask(r.current_soft_mask);
    else
      r.rc.clear_mask();
  } else {
    r.clear_soft_mask();
  }
  r.state_blend = blend ? s.paint.blend_mode : 0;
  // Without blend just the mask and state_blend change, and the context keeps its current blend.
  if (!blend) return;
  uint8_t m = s.paint.blend_mode;
  if (!r.erase_pass && r.top_is_knockout())
    if (KnockoutPass* rec = r.level_record()) rec->object_mode = m;
  // Inside a group of non-zero kind an object replaces what is there instead of mixing with it,
  // hence Copy; the object's own mode is kept in object_mode.
  if (!r.group_kind_stack.empty() && r.group_kind_stack.back() != 0)
    r.set_blend(rs::BlendMode{rs::Mix::Normal, rs::Compose::Copy});
  else
    r.set_blend(blend_from_mix(m));
}

// Fills the context's path, or region in its place when one is given. A region keeps the context's
// own colour and skips the spilled-path road; for the path the device may substitute its own
// paint. The shape is then sorted into widened, flat, rectangle or general.
template <class Device>
void pdf_fill_step(ip::InterpretContext& ctx, Device& dev, ip::FillRule rule,
                   const rs::Path* region) {
  if (!ctx.oc.visible()) return;
  PageRenderer& r = dev.renderer();
  const ip::GraphicsState& s = ctx.top();
  const rs::Affine ctm = to_raster(s.ctm);
  DrawPaint own = draw_paint_of(ctx, false);
  // paint may refer to own, which therefore has to live until the step ends.
  const DrawPaint& paint = region ? own : dev.path_paint(own);
  dev.take_state(s);
  if (!region && drew_long_path(r, ctx, ctm, paint, rule, nullptr)) return;
  rs::Path path = region ? *region : to_raster(ctx.path);
  // An empty path paints nothing (not a dot at the origin).
  if (path.empty()) return;
  ip::PathElements elems;
  if (region) elems = to_interpret(path);
  const ip::PathElements& src = region ? elems : ctx.path;
  ip::Rect box = ip::path_bounding_box(src);
  // The widened shape comes back with the matrix already applied, so both draws below use the
  // identity. Passing ctm as well would transform it twice.
  if (auto hair = ip::path_widen_degenerate_fill(src, transform_of(s.ctm))) {
    rs::Path dev = to_raster(*hair);
    if (auto rect = ip::path_as_rect(*hair))
      pdf_render_fill_rect(r, *rect, rs::Affine{}, paint, ip::FillRule::NonZero);
    else
      pdf_render_fill_path(r, dev, rs::Affine{}, paint, ip::FillRule::NonZero, false);
    return;
  }
  // A box with no width or height has no area to fill, so it is drawn as a thin line between its
  // corners. stroke_style_for lifts 0.001 to 0.01 and then, at scale 1, to a full pixel, unless
  // minimum widths are off.
  if (box.x1 - box.x0 == 0 || box.y1 - box.y0 == 0) {
    rs::Path dot;
    dot.move_to({box.x0, box.y0});
    dot.line_to({box.x1, box.y1});
    StrokeProps sp;
    sp.width = 0.001f;
    sp.miter_limit = 10;
    sp.cap = 0;
    sp.join = 0;
    pdf_render_stroke_path(r, dot, ctm, paint, sp, false);
    return;
  }
  if (auto rect = ip::path_as_rect(src))
    pdf_render_fill_rect(r, *rect, ctm, paint, rule);
  else
    pdf_render_fill_path(r, path, ctm, paint, rule, false);
}

template <class Device>
void pdf_stroke_step(ip::InterpretContext& ctx, Device& dev) {
  if (!ctx.oc.visible()) return;
  PageRenderer& r = dev.renderer();
  const ip::GraphicsState& s = ctx.top();
  DrawPaint own = draw_paint_of(ctx, true);
  const DrawPaint& paint = dev.path_paint(own);
  dev.take_state(s);
  StrokeProps sp = stroke_props_of(s);
  // Comes before ctx.path is read, since it may have to bring the spilled part back first.
  if (drew_long_path(r, ctx, to_raster(s.ctm), paint, ip::FillRule::NonZero, &sp)) return;
  ip::LineCap cap = sp.cap == 2   ? ip::LineCap::Round
                    : sp.cap == 1 ? ip::LineCap::Square
                                  : ip::LineCap::Butt;
  auto fixed_path = ip::path_fix_zero_length_subpaths(ctx.path, cap, sp.width);
  // A reference to whichever path applies, so an unchanged path is not copied; fixed_path must
  // outlive it.
  const ip::PathElements& src = fixed_path ? *fixed_path : ctx.path;
  if (src.empty()) return;
  rs::Path path = to_raster(src);
  pdf_render_stroke_path(r, path, to_raster(s.ctm), paint, sp, false);
}

// The template bodies live in this file, so a device type used elsewhere needs its instantiation
// here or the program will not link.
template void pdf_fill_step(ip::InterpretContext&, PageDevice&, ip::FillRule, const rs::Path*);
template void pdf_fill_step(ip::InterpretContext&, TilingCellDevice&, ip::FillRule,
                            const rs::Path*);
template void pdf_fill_step(ip::InterpretContext&, Type3GlyphDevice&, ip::FillRule,
                            const rs::Path*);
template void pdf_stroke_step(ip::InterpretContext&, PageDevice&);
template void pdf_stroke_step(ip::InterpretContext&, TilingCellDevice&);
template void pdf_stroke_step(ip::InterpretContext&, Type3GlyphDevice&);

}  // namespace folaria::render
