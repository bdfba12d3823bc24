// Form XObjects, transparency groups (with knockout emulated on layers) and soft masks.
#include <algorithm>
#include <cmath>

#include "pdf/interpret/colour_convert.h"
#include "pdf/interpret/optional_content.h"
#include "pdf/interpret/xobject.h"
#include "pdf/render/devices.h"

namespace folaria::render {

namespace {

// Soft masks inside soft-mask groups nest this deep at most on one page.
constexpr uint8_t kMaxSoftMaskNesting = 8;

SoftMaskKey soft_mask_key(const ip::SoftMask& m, ip::PageState& page) {
  // The interpreter's key names the group under its transform and resources; the kind, the
  // backdrop and the transfer function change the rendering of one group, so they join the key.
  SoftMaskKey k;
  // The first two fields come straight from the interpreter's identifier; the remaining three are
  // filled in below.
  k.lo = m.id.lo;
  k.hi = m.id.hi;
  k.kind = uint8_t(m.kind);
  // A mask without a backdrop space counts as opaque black, the same default that render_soft_mask
  // uses, so the key and the rendering agree. If one changes, the other must follow.
  ip::Rgba bc = m.backdrop.space ? ip::color_to_rgba8(m.backdrop, &page) : ip::Rgba{0, 0, 0, 1};
  // The four bytes are packed with red lowest and alpha highest, so opaque black becomes
  // 0xFF000000.
  k.backdrop = uint32_t(rs::f32_to_u8(bc.r)) | uint32_t(rs::f32_to_u8(bc.g)) << 8 |
               uint32_t(rs::f32_to_u8(bc.b)) << 16 | uint32_t(rs::f32_to_u8(bc.a)) << 24;
  // The transfer function is compared by address. Two equal functions held in different objects
  // therefore get separate cache entries, which costs a second rendering but does not change the
  // result.
  k.transfer = reinterpret_cast<uintptr_t>(m.transfer.get());
  return k;
}

// Intersects the clip with the form's BBox and leaves one clip on the context, which the caller
// has to pop after running the content.
void push_bbox_clip(ip::InterpretContext& ctx, PageRenderer& r, const std::array<float, 4>& bbox) {
  rs::Path p;
  p.move_to({bbox[0], bbox[1]});
  p.line_to({bbox[2], bbox[1]});
  p.line_to({bbox[2], bbox[3]});
  p.line_to({bbox[0], bbox[3]});
  p.close();
  // The corners go to device space here, so a rotated or skewed BBox keeps its true shape. The
  // clip is then pushed under the identity transform, because pushing it under the current one
  // would transform the path twice.
  rs::Path dev = path_transformed(p, to_raster(ctx.top().ctm));
  r.rc.set_fill_rule(rs::FillRule::NonZero);
  r.rc.set_transform(rs::Affine{});
  r.rc.push_clip(dev);
  // The context's transform goes back to the one the renderer has on record, since later draws
  // rely on the two being equal.
  r.rc.set_transform(r.current_transform);
}

// Sets the blend for the objects that follow. Inside a knockout level each object replaces what
// the level already holds (Copy), elsewhere it is composited with the default blend. The knockout
// record's object mode returns to 0 with it, except during an erase pass.
void compose_for_next_draws(PageRenderer& r) {
  if (!r.erase_pass && r.top_is_knockout())
    if (KnockoutPass* rec = r.level_record()) rec->object_mode = 0;
  if (!r.group_kind_stack.empty() && r.group_kind_stack.back() != 0)
    r.set_blend(rs::BlendMode{rs::Mix::Normal, rs::Compose::Copy});
  else
    r.set_blend(rs::BlendMode{});
}

// A form without its own resources looks names up in those of the content that draws it; otherwise
// its own dictionary is made a child of the enclosing one.
syntax::ResourcesRef form_resources(const ip::FormXObject& form,
                                    const syntax::ResourcesRef& enclosing) {
  if (!form.resources) return enclosing;
  return syntax::pdf_resources_child(*form.resources, enclosing);
}

// The form's content on the device that draws it, inside its BBox.
template <class Device>
void form_run(const syntax::ResourcesRef& res, const ip::FormXObject& form,
              ip::InterpretContext& ctx, Device& dev) {
  PageRenderer& r = dev.renderer();
  // The state must reach the renderer before the clip and the content use it. The clip pushed next
  // is popped at the end, so the function leaves the clip stack as it found it.
  dev.take_state(ctx.top());
  push_bbox_clip(ctx, r, form.bbox);
  dev.run(form.content, res, ctx);
  r.rc.pop_clip();
}

// Draws a non-isolated knockout group by running its content once for each blend mode found in it.
// The first pass uses mode 0, and pdf_render_push_group notes the other modes it meets. Each later
// pass draws the nested groups of its own mode and erases the shapes of the rest. With nested
// groups of modes 0, 3 and 5 the list grows from {0} to {0, 3, 5}, giving three passes.
void multi_pass_knockout(const syntax::ResourcesRef& res, const ip::FormXObject& form,
                         ip::InterpretContext& ctx, PageDevice& dev) {
  PageRenderer& r = dev.renderer();
  ip::OcState saved_oc = ctx.oc;
  std::vector<uint8_t> work{0};
  // The loop goes by index because the list grows while it is walked. Only the first pass adds to
  // it, and duplicates are refused, so the number of passes is bounded by the number of distinct
  // byte values.
  for (size_t i = 0; i < work.size(); i++) {
    uint8_t m = work[i];
    // Each pass starts from the same optional-content state, whatever the previous run of the
    // content left behind.
    ctx.oc = saved_oc;
    ip::interp_save_state(ctx);
    pdf_render_push_group(r, nullptr, m, 1.0f);
    if (!r.group_kind_stack.empty()) r.group_kind_stack.back() = 1;
    r.set_blend(rs::BlendMode{rs::Mix::Normal, rs::Compose::Copy});
    // The record stores the stack depth just after the push, which ties it to this level. The same
    // depth is checked again before it is popped, so a record belonging to another level is not
    // taken by mistake.
    if (!r.erase_pass) r.knockouts.push_back(KnockoutPass{{}, r.group_kind_stack.size(), m, 0});
    r.clear_soft_mask();
    compose_for_next_draws(r);
    push_bbox_clip(ctx, r, form.bbox);
    dev.run(form.content, res, ctx);
    r.rc.pop_clip();
    std::vector<uint8_t> met;
    if (!r.erase_pass && !r.knockouts.empty() &&
        r.knockouts.back().depth == r.group_kind_stack.size()) {
      met = std::move(r.knockouts.back().modes_met);
      r.knockouts.pop_back();
    }
    // The layer is closed before the graphics state is restored, the reverse of the order in which
    // they were opened.
    pdf_render_pop_group(r);
    pdf_restore_step(ctx, dev);
    ip::interp_path_clear(ctx);
    if (i == 0)
      for (uint8_t x : met)
        if (std::find(work.begin(), work.end(), x) == work.end()) work.push_back(x);
  }
  ctx.oc = saved_oc;
}

// One band of a CMYK group drawn as one plate (0: 255 - C, M, Y in red, green and blue; 1: 255 - K
// in red), or none when the band met content that has no plate.
std::optional<rs::Pixmap> group_plate_band(PageRenderer& parent, const ip::ContextSnapshot& job,
                                           const syntax::ResourcesRef& res,
                                           const ip::FormXObject& form, uint8_t plate, double x,
                                           double y, uint16_t w, uint16_t h) {
  // Each plate of each band is charged to the page's allowance before its canvas is made, so one
  // band costs twice its pixel count. A refusal marks the page incomplete and ends the CMYK
  // attempt.
  if (parent.allowance && !parent.allowance->take(uint64_t(w) * h)) {
    ip::interp_set_incomplete(parent.page, kAllowanceSpent);
    return std::nullopt;
  }
  parent.count(&RenderCounters::cmyk_bands);
  rs::RenderContext rc(w, h, rs::settings_for_level(parent.rc.level()));
  rc.set_stop(parent.rc.stop());
  PageRenderer sub(rc, parent.glyphs, parent.counters, parent.allowance, parent.page);
  sub.plate = plate;
  sub.soft_mask_option = parent.soft_mask_option;
  sub.fallback_fonts = parent.fallback_fonts;
  rc.push_layer(std::nullopt, std::nullopt, nullptr);
  ip::ContextSnapshot band;
  // The snapshot is copied and its graphics state cloned because the origin is shifted below. The
  // job itself has to stay unshifted for the other plate and the next bands.
  band.state = ip::gstate_clone(job.state);
  band.root_transform = job.root_transform;
  band.settings = job.settings;
  band.cache = job.cache;
  band.document = job.document;
  band.page = job.page;
  band.object = job.object;
  band.resources = job.resources;
  band.form_depth = job.form_depth;
  // Moves the band's corner to the origin of the small canvas. For a band at x = 40, y = 1000, a
  // device point (50, 1010) lands on (10, 10). The root transform and the clip bounds must move by
  // the same amount, or patterns and culling would disagree with the drawing.
  band.state.ctm.e -= x;
  band.state.ctm.f -= y;
  band.root_transform.e -= x;
  band.root_transform.f -= y;
  band.clip_bounds = ip::Rect{job.clip_bounds.x0 - x, job.clip_bounds.y0 - y,
                              job.clip_bounds.x1 - x, job.clip_bounds.y1 - y};
  {
    ip::InterpretContext bctx = ip::interp_context_from_snapshot(band);
    PageDevice dev(sub);
    form_run(res, form, bctx, dev);
  }
  rc.pop_layer();
  // The flag can be raised anywhere in the content, nested forms included, so it is read only
  // after the whole run.
  if (sub.plate_unsupported) return std::nullopt;
  rs::Pixmap pm;
  // A true result here means that rendering failed; no pixmap is returned then.
  if (rc.render_to_new_pixmap(pm)) return std::nullopt;
  return pm;
}

// Drawn and Nothing both mean that the form needs no further work, while GaveUp makes
// open_form_group leave the content to the ordinary RGB route.
enum class CmykOutcome { Drawn, Nothing, GaveUp };

// Draws an isolated CMYK group by rendering it twice per band, once for cyan, magenta and yellow
// and once for black. The plates are joined into CMYK samples, converted to RGB together and
// painted as one image. The canvas of r is not touched until all bands have succeeded, so giving
// up midway leaves nothing to undo.
CmykOutcome cmyk_group(const syntax::ResourcesRef& res, const ip::FormXObject& form,
                       ip::InterpretContext& ctx, PageRenderer& r) {
  ip::ContextSnapshot job = ip::interp_fork_context(&form, res.get(), ctx);
  ip::Rect b = ip::bbox_in_device_space(job);
  const double W = r.rc.width(), H = r.rc.height();
  double x0 = std::max(b.x0, 0.0), y0 = std::max(b.y0, 0.0);
  double x1 = std::min(b.x1, W), y1 = std::min(b.y1, H);
  // std::max and std::min return their first argument when it is NaN, so a NaN bound survives the
  // lines above and is widened to the canvas edge here.
  if (std::isnan(x0)) x0 = 0;
  if (std::isnan(y0)) y0 = 0;
  if (std::isnan(x1)) x1 = W;
  if (std::isnan(y1)) y1 = H;
  x1 = std::max(x1, x0);
  y1 = std::max(y1, y0);
  if (!(x0 < x1 && y0 < y1)) return CmykOutcome::Nothing;
  // The box grows outwards to whole pixels: with x0 = 10.3 and x1 = 20.2, X is 10 and w is 11.
  double X = std::floor(x0), Y = std::floor(y0);
  uint32_t w = uint32_t(std::clamp(std::ceil(x1) - X, 0.0, 65535.0));
  uint32_t h = uint32_t(std::clamp(std::ceil(y1) - Y, 0.0, 65535.0));
  if (w == 0 || h == 0) return CmykOutcome::Nothing;
  // Limits a band to 16777216 pixels. A group 5000 pixels wide is cut into bands of 3355 rows;
  // since w is at most 65535, the quotient is at least 256 and the loop always advances.
  uint32_t rows = std::min<uint32_t>(h, 16777216u / w);
  rs::Pixmap big = rs::canvas_pixmap_new(uint16_t(w), uint16_t(h));
  for (uint32_t y = 0; y < h; y += rows) {
    uint32_t n = std::min(h - y, rows);
    auto p0 = group_plate_band(r, job, res, form, 0, X, Y + y, uint16_t(w), uint16_t(n));
    if (!p0) return CmykOutcome::GaveUp;
    auto p1 = group_plate_band(r, job, res, form, 1, X, Y + y, uint16_t(w), uint16_t(n));
    if (!p1) return CmykOutcome::GaveUp;
    size_t count = std::min(p0->data.size(), p1->data.size());
    std::vector<uint8_t> cmyk(count * 4), rgb(count * 3);
    // Undoes the premultiplication with rounding and inverts the value into an ink amount. For v =
    // 64 and a = 128 the plain value is 128 and the ink 127. Zero alpha means no ink, which also
    // avoids the division by zero.
    auto ink = [](uint8_t v, uint8_t a) {
      return a == 0 ? 0 : 255 - std::min<uint32_t>(255, (uint32_t(v) * 255 + a / 2) / a);
    };
    for (size_t i = 0; i < count; i++) {
      const rs::PremulRgba8 a = p0->data[i], k = p1->data[i];
      cmyk[4 * i] = uint8_t(ink(a.r, a.a));
      cmyk[4 * i + 1] = uint8_t(ink(a.g, a.a));
      cmyk[4 * i + 2] = uint8_t(ink(a.b, a.a));
      cmyk[4 * i + 3] = uint8_t(ink(k.r, k.a));
    }
    if (!ip::color_cmyk_to_rgb_bytes(cmyk, rgb)) return CmykOutcome::GaveUp;
    if (uint64_t(y) * w + count > big.data.size()) return CmykOutcome::GaveUp;
    for (size_t i = 0; i < count; i++) {
      // The opacity comes from the first plate, and the converted colour is premultiplied again
      // with it: 200 at alpha 128 gives 100.
      uint32_t A = p0->data[i].a;
      big.data[size_t(y) * w + i] = rs::PremulRgba8{
          uint8_t((rgb[3 * i] * A + 127) / 255), uint8_t((rgb[3 * i + 1] * A + 127) / 255),
          uint8_t((rgb[3 * i + 2] * A + 127) / 255), uint8_t(A)};
    }
  }
  // The soft mask, blend mode and opacity belong to the layer opened by the caller. The image is
  // therefore painted without a mask and with a Normal mix, or they would count twice.
  r.clear_soft_mask();
  bool knockout = !r.group_kind_stack.empty() && r.group_kind_stack.back() != 0;
  r.set_blend(rs::BlendMode{rs::Mix::Normal, knockout ? rs::Compose::Copy : rs::Compose::SrcOver});
  auto shared = std::make_shared<const rs::Pixmap>(std::move(big));
  rs::ImagePaint paint;
  paint.source = rs::ImageSource(shared);
  // The image lies on whole pixels at scale 1, so nearest sampling copies the pixels unchanged.
  paint.quality = rs::SamplingQuality::Nearest;
  r.rc.set_paint(std::move(paint));
  r.rc.set_paint_transform(rs::Affine{});
  rs::Affine t = rs::Affine::translate(X, Y);
  r.rc.set_transform(t);
  r.current_transform = t;
  r.rc.fill_rect_direct(0, 0, w, h);
  return CmykOutcome::Drawn;
}

}  // namespace

// Opens one group level; each call must be matched by one pdf_render_pop_group. Outside an erase
// pass it pushes a layer and one entry on both the effect and the kind stack, whichever branch it
// takes, because the pop removes all three.
void pdf_render_push_group(PageRenderer& r, std::shared_ptr<const ip::SoftMask> mask, uint8_t blend,
                           float opacity) {
  // An erase pass draws straight into the layer it erases from, so no layer is opened. The call is
  // only counted, which lets the matching pop skip it too.
  if (r.erase_pass) {
    r.skipped_layers++;
    return;
  }
  if (r.top_is_knockout()) {
    KnockoutPass* rec = r.level_record();
    // A group whose mode differs from the current pass is put off. Its mode is noted for a later
    // pass, and its content goes into a DestOut layer that cuts its shape out of what lies below.
    // Mask and opacity are left out of this cut. In pass 0 a group of mode 3 is erased this way,
    // and in pass 3 it is blended.
    if (rec && blend != rec->pass_mode) {
      if (std::find(rec->modes_met.begin(), rec->modes_met.end(), blend) == rec->modes_met.end())
        rec->modes_met.push_back(blend);
      r.rc.push_layer(rs::BlendMode{rs::Mix::Normal, rs::Compose::DestOut}, 1.0f, nullptr);
      r.group_effect_stack.push_back(r.group_effect_stack.empty() ? 0
                                                                  : r.group_effect_stack.back());
      r.group_kind_stack.push_back(0);
      return;
    }
  }
  rs::Mask m;
  if (mask) {
    m = pdf_render_soft_mask_get(r, *mask);
    // A mask of another size than the canvas is dropped instead of being handed to the layer.
    if (m && (m->width != r.rc.width() || m->height != r.rc.height())) m.reset();
  }
  r.rc.push_layer(blend_from_mix(blend), std::isnan(opacity) ? 0.0f : opacity, m);
  // The flag says that this level or one around it has a blend mode or a mask. A plain group
  // inside a blended one inherits the 1, and image_to_pixmap reads the top entry to decide whether
  // an image must be marked translucent.
  uint8_t effect =
      (blend != 0 || mask) ? 1 : (r.group_effect_stack.empty() ? 0 : r.group_effect_stack.back());
  r.group_effect_stack.push_back(effect);
  r.group_kind_stack.push_back(0);
}

void pdf_render_pop_group(PageRenderer& r) {
  // Skipped pushes are given back first, so the pops of an erase pass do not remove layers opened
  // before it.
  if (r.erase_pass && r.skipped_layers > 0) {
    r.skipped_layers--;
    return;
  }
  if (!r.group_effect_stack.empty()) r.group_effect_stack.pop_back();
  if (!r.group_kind_stack.empty()) r.group_kind_stack.pop_back();
  r.rc.pop_layer();
}

// Renders the mask's group on a canvas of its own, as large as the parent's, and turns the pixels
// into coverage by alpha or luminosity. A transfer function is applied to the finished mask.
rs::Mask render_soft_mask(PageRenderer& parent, const ip::SoftMask& sm) {
  const uint16_t w = parent.rc.width(), h = parent.rc.height();
  parent.count(&RenderCounters::soft_mask_renders);
  auto empty = [&](uint8_t v) {
    return rs::canvas_mask_from_data(std::vector<uint8_t>(size_t(w) * h, v), w, h);
  };
  // Every renderer of one page shares its allowance, which counts the soft masks being drawn (a
  // renderer is never made without one).
  PageAllowance* page = parent.allowance;
  const bool too_deep = !page || page->soft_masks_drawing >= kMaxSoftMaskNesting;
  if (too_deep || !page->take(uint64_t(w) * h)) {
    ip::interp_set_incomplete(parent.page,
                              too_deep ? std::string_view("soft masks nested more than 8 deep: the "
                                                          "deeper ones were drawn as no mask")
                                       : kAllowanceSpent);
    return empty(255);
  }
  // Drawing the group can meet further soft masks and come back to this function through a nested
  // renderer. The shared counter is what limits that recursion, so no return may be added between
  // here and the decrement.
  page->soft_masks_drawing++;
  rs::RenderContext rc(w, h, rs::settings_for_level(parent.rc.level()));
  rc.set_stop(parent.rc.stop());
  PageRenderer sub(rc, nullptr, parent.counters, parent.allowance, parent.page);
  sub.soft_mask_option = parent.soft_mask_option;
  ip::Rgba bc =
      sm.backdrop.space ? ip::color_to_rgba8(sm.backdrop, &parent.page) : ip::Rgba{0, 0, 0, 1};
  bool black = rs::f32_to_u8(bc.r) == 0 && rs::f32_to_u8(bc.g) == 0 && rs::f32_to_u8(bc.b) == 0 &&
               rs::f32_to_u8(bc.a) == 255;
  auto draw_group = [&] {
    // The group starts from an initial paint state under the transform stored with the mask, so
    // the result does not depend on the state of the content that uses it. The caching by key
    // relies on this.
    ip::GraphicsState init;
    init.paint = ip::gstate_initial();
    init.ctm = sm.transform;
    ip::InterpretContext ctx =
        ip::interp_context_build(parent.page, sm.transform, sm.clip_box, sm.cache, sm.document,
                                 sm.settings, std::move(init), sm.depth);
    ctx.cmyk_as_gray = sm.cmyk_as_gray;
    PageDevice dev(sub);
    pdf_render_draw_form(sm.resources, sm.form, ctx, dev);
  };
  if (black) {
    draw_group();
  } else {
    rc.set_paint(rs::SolidColor{{bc.r, bc.g, bc.b, bc.a}});
    rc.set_transform(rs::Affine{});
    rc.fill_rect(0, 0, w, h);
    // The backdrop lies on the canvas first, and the group is composited over it from a layer of
    // its own.
    rc.push_layer(std::nullopt, std::nullopt, nullptr);
    draw_group();
    rc.pop_layer();
  }
  page->soft_masks_drawing--;
  rs::Pixmap pm;
  // A failed rendering yields a mask of zeros, which hides what is drawn through it, whereas the
  // refusal above yields 255 and hides nothing.
  if (rc.render_to_new_pixmap(pm)) return empty(0);
  rs::Mask mask = rs::canvas_mask_from_pixmap(pm, sm.kind == ip::SoftMaskKind::Alpha);
  if (sm.transfer && mask) {
    // The function is evaluated once for each of the 256 byte values instead of once per pixel.
    // For a function that returns 1 - x, byte 51 becomes 204. A missing result or NaN counts as 0.
    uint8_t table[256];
    for (int v = 0; v < 256; v++) {
      float x = float(v) / 255.0f;
      auto out = ip::function_eval(*sm.transfer, ip::RealList{x});
      float y = out && !out->empty() ? (*out)[0] : 0.0f;
      if (std::isnan(y)) y = 0;
      y = std::clamp(y, 0.0f, 1.0f);
      table[v] = uint8_t(std::clamp(y * 255.0f + 0.5f, 0.0f, 255.0f));
    }
    std::vector<uint8_t> data = mask->data;
    for (uint8_t& b : data) b = table[b];
    mask = rs::canvas_mask_from_data(std::move(data), w, h);
  }
  return mask;
}

rs::Mask pdf_render_soft_mask_get(PageRenderer& r, const ip::SoftMask& mask) {
  SoftMaskKey key = soft_mask_key(mask, r.page);
  auto it = r.soft_masks.find(key);
  if (it != r.soft_masks.end()) {
    r.count(&RenderCounters::soft_mask_hits);
    return it->second;
  }
  rs::Mask m = render_soft_mask(r, mask);
  // The masks of one renderer are bounded in bytes: past the budget the cache starts over.
  uint64_t cost = uint64_t(r.rc.width()) * r.rc.height();
  // The cost is one byte per pixel. A single mask larger than the budget is still stored, alone,
  // and m keeps its value when the cache is cleared.
  if (r.soft_mask_bytes + cost > PageRenderer::kSoftMaskBudget) {
    r.soft_masks.clear();
    r.soft_mask_bytes = 0;
  }
  r.soft_masks.emplace(key, m);
  r.soft_mask_bytes += cost;
  return m;
}

// Decides how a group is drawn and reports it in two flags: done means that the content needs no
// further run, layer means that the caller has to pop a group. The caller must have saved the
// graphics state, because the changes made here are undone by its restore.
FormGroup PageDevice::open_form_group(const syntax::ResourcesRef& res, const ip::FormXObject& form,
                                      ip::InterpretContext& ctx, bool plain) {
  PageRenderer& r = r_;
  FormGroup g;
  if (r.top_is_knockout() && !r.erase_pass) {
    // A group inside a knockout group first erases its shape from the layer below.
    ip::interp_save_state(ctx);
    // While the flag is set, nested groups open no layers and images are skipped. It must be
    // cleared again before the real drawing, or the group would paint nothing but its erasure.
    r.erase_pass = 1;
    r.skipped_layers = 0;
    push_bbox_clip(ctx, r, form.bbox);
    run(form.content, res, ctx);
    r.rc.pop_clip();
    r.erase_pass = 0;
    r.skipped_layers = 0;
    r.set_blend(rs::BlendMode{rs::Mix::Normal, rs::Compose::Copy});
    pdf_restore_step(ctx, *this);
    ip::interp_path_clear(ctx);
  }
  ip::GraphicsState& t = ctx.top();
  if (plain && form.knockout && !form.isolated && !(r.top_is_knockout() && !r.erase_pass)) {
    multi_pass_knockout(res, form, ctx, *this);
    g.done = true;
    return g;
  }
  // Without opacity, mask, blend mode, isolation or knockout a group looks the same as its content
  // drawn directly, so no layer is spent on it.
  if (plain && !form.isolated && !form.knockout) return g;
  // Mask, blend mode and opacity move from the state to the layer. If they stayed in the state as
  // well, an alpha of 0.5 would act on the objects and again on the group, leaving 0.25.
  auto mask = std::move(t.paint.soft_mask);
  t.paint.soft_mask.reset();
  uint8_t blend = t.paint.blend_mode;
  t.paint.blend_mode = 0;
  float ca = t.paint.fill_alpha;
  r.clear_soft_mask();
  pdf_render_push_group(r, std::move(mask), blend, ca);
  g.layer = true;
  t.paint.fill_alpha = 1.0f;
  t.paint.stroke_alpha = 1.0f;
  if (form.knockout && !r.group_kind_stack.empty()) {
    r.group_kind_stack.back() = 1;
    r.set_blend(rs::BlendMode{rs::Mix::Normal, rs::Compose::Copy});
  }
  // This runs inside the layer pushed above, so the converted image still receives the group's
  // mask, blend and opacity. The test on r.plate keeps a plate renderer from starting plates of
  // its own.
  if (form.isolated && !form.knockout && form.dict && ip::xobject_group_is_cmyk(*form.dict) &&
      r.recolor.mode == 2 && r.plate == 2 && !r.erase_pass)
    g.done = cmyk_group(res, form, ctx, r) != CmykOutcome::GaveUp;
  return g;
}

// Opens a knockout group in which a later draw replaces an earlier one where they overlap, so the
// two do not mix. Mask and blend mode go to the group, whose own opacity stays 1. It has to be
// closed with close_transparent_pair.
TransparentPair PageDevice::open_transparent_pair(ip::InterpretContext& ctx) {
  TransparentPair pair = TransparentPair::take(ctx.top());
  r_.clear_soft_mask();
  pdf_render_push_group(r_, pair.mask, pair.blend, 1.0f);
  if (!r_.group_kind_stack.empty()) r_.group_kind_stack.back() = 1;
  r_.set_blend(rs::BlendMode{rs::Mix::Normal, rs::Compose::Copy});
  return pair;
}

void PageDevice::close_transparent_pair(ip::InterpretContext& ctx, TransparentPair pair) {
  pdf_render_pop_group(r_);
  ip::GraphicsState& t = ctx.top();
  // The values go back into the state only after the group is closed, and take_state then brings
  // the renderer in line with them.
  pair.give_back(t);
  take_state(t);
}

template <class Self>
FormGroup FixedPaintDevice<Self>::open_form_group(const syntax::ResourcesRef&,
                                                  const ip::FormXObject& form,
                                                  ip::InterpretContext& ctx, bool plain) {
  // No layers here: a group's soft mask, blend mode and opacities are dropped, except for a plain
  // knockout group, drawn as one pass.
  ip::GraphicsState& t = ctx.top();
  if (!(plain && form.knockout && !form.isolated)) {
    t.paint.soft_mask.reset();
    t.paint.blend_mode = 0;
    t.paint.fill_alpha = 1.0f;
    t.paint.stroke_alpha = 1.0f;
  }
  // The empty result tells pdf_render_draw_form to run the content itself and that there is no
  // layer to pop.
  this->self().drop_renderer_mask();
  return {};
}

// The template body lives in this source file, so a new device type needs an instantiation here
// before other sources can link to it.
template FormGroup FixedPaintDevice<TilingCellDevice>::open_form_group(const syntax::ResourcesRef&,
                                                                       const ip::FormXObject&,
                                                                       ip::InterpretContext&, bool);
template FormGroup FixedPaintDevice<Type3GlyphDevice>::open_form_group(const syntax::ResourcesRef&,
                                                                       const ip::FormXObject&,
                                                                       ip::InterpretContext&, bool);

template <class Device>
void pdf_render_draw_form(const syntax::ResourcesRef& enclosing, const ip::FormXObject& form,
                          ip::InterpretContext& ctx, Device& dev) {
  PageRenderer& r = dev.renderer();
  if (!ctx.oc.visible()) return;
  // Only forms drawn from within other content are counted here; a form at depth 0, such as the
  // group of a soft mask, passes without it.
  if (ctx.form_depth > 0 && !ip::interp_nested_content_begin(*ctx.page)) return;
  // From here on each exit has to call interp_form_depth_leave.
  if (!ip::interp_form_depth_enter(ctx)) return;
  bool pushed = form.dict && ip::oc_visible_for_dict(ctx.oc, *form.dict);
  // The form's own dictionary may have hidden it. What it pushed must still be popped, or the
  // content after the form would stay hidden.
  if (!ctx.oc.visible()) {
    if (pushed) ctx.oc.pop();
    ip::interp_form_depth_leave(ctx);
    return;
  }
  ip::interp_path_clear(ctx);
  ip::interp_save_state(ctx);
  ip::interp_concat_ctm(ctx.states, form.matrix);
  ip::interp_push_transform(ctx);
  const ip::GraphicsState& s = ctx.top();
  // A NaN alpha compares false with 1, so it would pass for opaque without the explicit tests.
  bool plain = !(s.paint.fill_alpha < 1.0f) && !(s.paint.stroke_alpha < 1.0f) &&
               !std::isnan(s.paint.fill_alpha) && !std::isnan(s.paint.stroke_alpha) &&
               !s.paint.soft_mask && s.paint.blend_mode == 0;
  syntax::ResourcesRef res = form_resources(form, enclosing);
  FormGroup g;
  if (form.group) g = dev.open_form_group(res, form, ctx, plain);
  // An isolated group with a colour space other than CMYK cannot be split into ink plates. The
  // flag makes group_plate_band return nothing, and the enclosing CMYK group falls back to RGB.
  if (form.group && form.isolated && form.dict && r.plate != 2 &&
      ip::xobject_has_group(*form.dict) && !ip::xobject_group_is_cmyk(*form.dict))
    r.plate_unsupported = 1;
  if (!g.done) form_run(res, form, ctx, dev);
  // The steps are undone in reverse order: layer, root transform, graphics state, optional
  // content, depth.
  if (g.layer) pdf_render_pop_group(r);
  if (!ctx.root_transforms.empty()) ctx.root_transforms.pop_back();
  pdf_restore_step(ctx, dev);
  if (pushed) ctx.oc.pop();
  ip::interp_form_depth_leave(ctx);
}

template void pdf_render_draw_form(const syntax::ResourcesRef&, const ip::FormXObject&,
                                   ip::InterpretContext&, PageDevice&);
template void pdf_render_draw_form(const syntax::ResourcesRef&, const ip::FormXObject&,
                                   ip::InterpretContext&, TilingCellDevice&);
template void pdf_render_draw_form(const syntax::ResourcesRef&, const ip::FormXObject&,
                                   ip::InterpretContext&, Type3GlyphDevice&);

}  // namespace folaria::render
