// Image drawing: the image steps of the loops, decoding through the shared decoded-image cache,
// stencils painted with a colour or a pattern, and the conversion of decoded samples into a
// pixmap at (or near) its device size.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "pdf/codec/kernels.h"
#include "pdf/interpret/colour_convert.h"
#include "pdf/interpret/image_cache.h"
#include "pdf/interpret/optional_content.h"
#include "pdf/render/devices.h"
#include "pdf/render/resample.h"
#include "pdf/syntax/filter.h"
#include "pdf/syntax/prefault.h"

namespace folaria::render {

namespace {

// Carries an image's colour in one of three forms: samples in the plane, a pair of callbacks that
// decode on demand, or one solid colour. The plane's width, height and interpolate flag hold in
// all three, so sizes can be worked out before any sample exists.
struct ColourImage {
  ip::ColorKind kind = ip::ColorKind::Rgb8;
  ip::ImagePlane plane;
  // Set when the samples are not in the plane yet: `rows` decodes them piece by piece into a
  // sink (a reduction that never holds the whole image), `full` decodes them whole the usual way
  // for every other use.
  std::function<void(const std::function<void(const uint8_t*, size_t)>&)> rows;
  // An empty result means that the whole decode failed or did not fit the size announced in the
  // plane; nothing is drawn then.
  std::function<std::optional<ColourImage>()> full;
  // Every sample is this colour (a stencil's): the plane's samples are made only when a draw
  // needs them (materialise), not for a reduction of the stencil.
  std::optional<std::array<uint8_t, 3>> solid;
};

// Does nothing for an image that is not solid or already has its samples, so it can be called more
// than once.
void materialise(ColourImage& c) {
  if (!c.solid || !c.plane.data.empty()) return;
  std::vector<uint8_t> rgb(size_t(c.plane.width) * c.plane.height * 3);
  for (size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = (*c.solid)[0];
    rgb[i + 1] = (*c.solid)[1];
    rgb[i + 2] = (*c.solid)[2];
  }
  c.plane.data = std::move(rgb);
}

// Ignores a NaN operand, and returns NaN only when both are; std::min would give a result that
// depends on the argument order.
double fmin_nan(double a, double b) {
  return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b);
}
double fmax_nan(double a, double b) {
  return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b);
}

// The size the reduced pixmap should have, and the transform that lays its pixels one to one on
// device pixels.
struct SnapResult {
  uint32_t width = 0, height = 0;
  rs::Affine transform;
};

// Finds the whole device pixels an upright or quarter-turned image covers, so that the reduced
// image can be placed without a second, blurring resampling. Other angles, boxes under one pixel
// and very large coordinates give no result.
std::optional<SnapResult> image_pixel_snap(const rs::Affine& t, uint32_t w, uint32_t h, uint32_t dw,
                                           uint32_t dh) {
  auto edges = [](double p, double q, double& lo, double& hi) {
    // Edges are rounded to the nearest pixel boundary: 10.4 and 50.7 become 10 and 51, a width of
    // 41.
    double a = std::floor(p + 0.5), b = std::floor(q + 0.5);
    lo = std::min(a, b);
    hi = std::max(a, b);
    return !(std::fabs(hi) >= 1e6 || std::fabs(lo) >= 1e6 || hi - lo < 1);
  };
  SnapResult r;
  double lx, hx, ly, hy;
  // The products are the total skew over the whole image in device pixels, so a hundredth of a
  // pixel from edge to edge still counts as upright.
  if (std::fabs(t.b * w) <= 0.01 && std::fabs(t.c * h) <= 0.01) {
    if (!edges(t.e, t.a * w + t.e, lx, hx) || !edges(t.f, t.d * h + t.f, ly, hy))
      return std::nullopt;
    r.width = uint32_t(std::clamp(hx - lx, 0.0, 4294967295.0));
    r.height = uint32_t(std::clamp(hy - ly, 0.0, 4294967295.0));
    // A mirrored axis gets scale -1 and starts at the far edge. With edges 10 and 51 and a
    // negative t.a, column 0 begins at 51 and runs to the left.
    r.transform = rs::Affine{t.a > 0 ? 1.0 : -1.0, 0, 0, t.d > 0 ? 1.0 : -1.0, t.a > 0 ? lx : hx,
                             t.d > 0 ? ly : hy};
  } else if (std::fabs(t.a * w) <= 0.01 && std::fabs(t.d * h) <= 0.01) {
    if (!edges(t.e, t.c * h + t.e, lx, hx) || !edges(t.f, t.b * w + t.f, ly, hy))
      return std::nullopt;
    // After a quarter turn the image's rows run along the device's y axis, so the width is taken
    // from the y edges and the height from the x edges.
    r.width = uint32_t(std::clamp(hy - ly, 0.0, 4294967295.0));
    r.height = uint32_t(std::clamp(hx - lx, 0.0, 4294967295.0));
    r.transform = rs::Affine{0, t.b > 0 ? 1.0 : -1.0, t.c > 0 ? 1.0 : -1.0,
                             0, t.c > 0 ? lx : hx,    t.b > 0 ? ly : hy};
  } else {
    return std::nullopt;
  }
  // The snapped size may differ by at most one pixel from the size the caller has already found
  // affordable.
  if (std::llabs(int64_t(r.width) - int64_t(dw)) > 1 ||
      std::llabs(int64_t(r.height) - int64_t(dh)) > 1)
    return std::nullopt;
  return r;
}

// Picks the nearest sample for each target pixel and writes it as premultiplied RGBA. One index
// serves both planes, so the alpha plane must have the same width and height as the colour plane.
std::optional<std::vector<uint8_t>> merge_alpha_nearest(const ColourImage& c,
                                                        const ip::ImagePlane& a, uint32_t dw,
                                                        uint32_t dh) {
  uint32_t w = c.plane.width, h = c.plane.height;
  if (dw > 65535 || dh > 65535 || dw == 0 || dh == 0 || uint64_t(dw) * dh > kMaxPixels)
    return std::nullopt;
  uint32_t n = c.kind == ip::ColorKind::Rgb8 ? 3 : 1;
  // Steps in 32.32 fixed point, starting half a step in so that the middle of each cell is
  // sampled. Reducing 4 columns to 2 reads columns 1 and 3; with equal sizes every sample is read
  // once.
  uint64_t sx = (uint64_t(w) << 32) / dw, sy = (uint64_t(h) << 32) / dh;
  std::vector<uint8_t> out(size_t(dw) * dh * 4);
  for (uint32_t j = 0; j < dh; j++) {
    uint64_t y = (sy / 2 + j * sy) >> 32;
    for (uint32_t i = 0; i < dw; i++) {
      uint64_t x = (sx / 2 + i * sx) >> 32;
      size_t idx = size_t(y) * w + size_t(x);
      // A plane shorter than its stated size ends the merge here instead of being read past its
      // end.
      if (idx >= a.data.size() || (idx + 1) * n > c.plane.data.size()) return std::nullopt;
      uint8_t al = a.data[idx];
      uint8_t* o = &out[(size_t(j) * dw + i) * 4];
      for (uint32_t k = 0; k < 3; k++) {
        uint8_t v = c.plane.data[idx * n + (n == 3 ? k : 0)];
        float f = v * 0.003921569f * (al * 0.003921569f) * 255.0f + 0.5f;
        o[k] = uint8_t(std::clamp(f, 0.0f, 255.0f));
      }
      o[3] = al;
    }
  }
  return out;
}

// Enlarges an alpha plane to the colour's grid with weights between neighbouring samples. It does
// not shrink: a plane that is larger on either axis gives no result, and image_to_pixmap then
// takes the layer route.
std::optional<ip::ImagePlane> alpha_plane_upsample(const ip::ImagePlane& a, uint32_t W,
                                                   uint32_t H) {
  if (uint64_t(W) * H > kMaxPixels || a.width > W || a.height > H || a.width == 0 || a.height == 0)
    return std::nullopt;
  auto tx = axis_sample_table(a.width, W, a.interpolate);
  auto ty = axis_sample_table(a.height, H, a.interpolate);
  if (!tx || !ty) return std::nullopt;
  ip::ImagePlane out;
  out.width = W;
  out.height = H;
  out.interpolate = a.interpolate;
  std::vector<uint8_t> bytes(size_t(W) * H);
  for (uint32_t j = 0; j < H; j++) {
    const AxisSample& sy = (*ty)[j];
    uint64_t wy = sy.weight;
    for (uint32_t i = 0; i < W; i++) {
      const AxisSample& sx = (*tx)[i];
      uint64_t wx = sx.weight;
      uint64_t s00 = a.data[size_t(sy.i0) * a.width + sx.i0];
      uint64_t s01 = a.data[size_t(sy.i0) * a.width + sx.i1];
      uint64_t s10 = a.data[size_t(sy.i1) * a.width + sx.i0];
      uint64_t s11 = a.data[size_t(sy.i1) * a.width + sx.i1];
      // The weights of each axis sum to 65536, so the four products sum to 2^32; the added half
      // rounds. Halfway between 0 and 255 the result is 128. The largest sum, 255 times 2^32, fits
      // easily in 64 bits.
      uint64_t v = ((s00 * (65536 - wx) + s01 * wx) * (65536 - wy) +
                    (s10 * (65536 - wx) + s11 * wx) * wy + (1ull << 31)) >>
                   32;
      bytes[size_t(j) * W + i] = uint8_t(std::min<uint64_t>(v, 255));
    }
  }
  out.data = std::move(bytes);
  return out;
}

// Fills the rectangle of the pixmap's own pixels under t. The paint transform is reset, so one
// unit of the rectangle is one pixel of the image.
void blit_pixmap(PageRenderer& r, rs::SharedPixmap pm, rs::SamplingQuality q, const rs::Affine& t) {
  rs::ImagePaint ip;
  ip.source = rs::ImageSource(pm);
  ip.opacity = 1.0f;
  ip.quality = q;
  double w = pm->width, h = pm->height;
  r.rc.set_paint(std::move(ip));
  r.rc.set_paint_transform(rs::Affine{});
  r.rc.set_transform(t);
  r.current_transform = t;
  r.rc.fill_rect_direct(0, 0, w, h);
}

// Declared ahead because image_to_pixmap and masked_by_layer call each other.
void image_to_pixmap(PageRenderer& r, ColourImage colour, std::optional<ip::ImagePlane> alpha,
                     const rs::Affine& T);

// Handles an alpha plane whose grid does not match the colour's. The alpha is drawn alone on a
// second canvas, that canvas becomes a mask layer, and the colour is drawn through it.
void masked_by_layer(PageRenderer& r, ColourImage colour, ip::ImagePlane alpha,
                     const rs::Affine& T) {
  uint32_t aw = alpha.width, ah = alpha.height;
  if (aw == 0 || ah == 0 || uint64_t(aw) * ah > kMaxPixels) return;
  uint64_t area = uint64_t(r.rc.width()) * r.rc.height();
  if (r.allowance && !r.allowance->take(area)) {
    ip::interp_set_incomplete(r.page, kAllowanceSpent);
    return;
  }
  // The colour of this image is irrelevant, because only the alpha of the finished canvas is read
  // for the mask.
  ColourImage black;
  black.kind = ip::ColorKind::Rgb8;
  black.plane.width = aw;
  black.plane.height = ah;
  black.plane.data.assign(size_t(aw) * ah * 3, 0);
  double W = colour.plane.width, H = colour.plane.height;
  // Stretches the alpha's grid over the colour's. For a colour 100 wide and an alpha 50 wide the
  // scale is 2, so both cover the same device area.
  rs::Affine M = T * rs::Affine::scale(W / aw, H / ah);
  if (std::hypot(M.a, M.b) < 1.0 || std::hypot(M.c, M.d) < 1.0) alpha.interpolate = true;
  rs::RenderContext sub_rc(r.rc.width(), r.rc.height(), rs::settings_for_level(r.rc.level()));
  sub_rc.set_stop(r.rc.stop());
  PageRenderer sub(sub_rc, nullptr, r.counters, r.allowance, r.page);
  sub.soft_mask_option = r.soft_mask_option;
  image_to_pixmap(sub, std::move(black), std::move(alpha), M);
  rs::Pixmap pm;
  if (sub_rc.render_to_new_pixmap(pm)) return;
  rs::Mask mask = rs::canvas_mask_from_pixmap(pm, true);
  r.rc.push_mask_layer(mask);
  // Marks the level as having an effect while the mask layer is open, so the colour image is
  // flagged translucent even though it has no alpha of its own.
  r.group_effect_stack.push_back(1);
  image_to_pixmap(r, std::move(colour), std::nullopt, T);
  r.group_effect_stack.pop_back();
  r.rc.pop_layer();
}

// Turns decoded samples into a pixmap and draws it. It first checks sizes and brings the alpha to
// the colour's grid, then chooses a target size and a sampling quality, reduces or resamples,
// premultiplies, and finally places the result so that it covers the same device area as the full
// image.
void image_to_pixmap(PageRenderer& r, ColourImage colour, std::optional<ip::ImagePlane> alpha,
                     const rs::Affine& T) {
  // The device length of one sample step along each image axis; a value below 1 means that the
  // image shrinks on that axis.
  double sx = std::hypot(T.a, T.b), sy = std::hypot(T.c, T.d);
  constexpr double kTiny = 7.006492321624085e-46;
  if (!affine_finite(T) || !std::isfinite(float(sx)) || !std::isfinite(float(sy)) || sx <= kTiny ||
      sy <= kTiny)
    return;
  const uint32_t W = colour.plane.width, H = colour.plane.height;
  const uint32_t n = colour.kind == ip::ColorKind::Rgb8 ? 3 : 1;
  // Streamed and solid images have no samples in the plane yet, so the length test applies to the
  // remaining form alone.
  if (W == 0 || H == 0 || uint64_t(W) * H > kMaxPixels ||
      (!colour.rows && !colour.solid && colour.plane.data.size() != uint64_t(W) * H * n))
    return;
  constexpr double kBelowOne = 0.9999999701976776;
  const bool shrinking = sx < kBelowOne || sy < kBelowOne;
  const bool interpolate = colour.plane.interpolate;
  // Selects exact area averaging. Images that ask for interpolation and those inside Type 3 glyphs
  // go through the general resampler or are scaled while drawing.
  const bool reduce = shrinking && !interpolate && !r.in_type3 && std::max(W, H) <= 1048576;
  bool translucent;
  // The image itself is opaque here, yet it is marked translucent when a mask, a group effect or a
  // blend mode acts on it.
  if (!alpha) {
    translucent = r.current_soft_mask ||
                  (!r.group_effect_stack.empty() && r.group_effect_stack.back()) ||
                  r.state_blend != 0;
  } else {
    // Only a solid stencil's own reduction reads packed bits; every other road takes bytes.
    if (alpha->packed && !(colour.solid && reduce && alpha->width == W && alpha->height == H &&
                           alpha->interpolate == interpolate))
      ip::image_plane_unpack(*alpha);
    // Packed rows are padded to whole bytes, so a row of 10 pixels takes 2 bytes.
    const uint64_t row = alpha->packed ? (uint64_t(alpha->width) + 7) / 8 : alpha->width;
    if (alpha->width == 0 || alpha->height == 0 ||
        uint64_t(alpha->width) * alpha->height > kMaxPixels ||
        alpha->data.size() != row * alpha->height)
      return;
    translucent = true;
    bool same = alpha->width == W && alpha->height == H && alpha->interpolate == interpolate;
    if (!same) {
      // A coarser alpha is enlarged before a reduction so that both planes can be merged sample by
      // sample. A finer alpha, or an image that is not reduced, takes the layer route.
      if (reduce && alpha->width <= W && alpha->height <= H) {
        auto up = alpha_plane_upsample(*alpha, W, H);
        if (!up) {
          materialise(colour);
          masked_by_layer(r, std::move(colour), std::move(*alpha), T);
          return;
        }
        alpha = std::move(up);
      } else {
        materialise(colour);
        masked_by_layer(r, std::move(colour), std::move(*alpha), T);
        return;
      }
    }
  }
  uint32_t dw = W, dh = H;
  if (sy != 0 && shrinking) {
    auto side = [](double s, uint32_t v) {
      // The target side is the device length rounded up, between 1 and 32767: 1000 samples at a
      // scale of 0.25 give 250.
      float c = std::ceil(float(s) * float(v));
      return uint32_t(std::clamp(c, 1.0f, 32767.0f));
    };
    uint32_t cw = side(sx, W), ch = side(sy, H);
    uint32_t bpp = alpha ? 4 : n;
    // When the resampler would cost too much, the size stays as decoded and the scaling is left to
    // the drawing of the pixmap.
    if (image_resample_affordable(W, H, cw, ch, bpp, uint64_t(W) * H * bpp, interpolate)) {
      dw = cw;
      dh = ch;
    }
  }
  // Pixmap sides are 16-bit, so a larger image that could not be resized is not drawn.
  if (dw == W && dh == H && (W > 65535 || H > 65535)) return;
  rs::SamplingQuality q;
  if (shrinking && interpolate && r.in_type3)
    q = rs::SamplingQuality::Bicubic;
  else
    q = interpolate ? rs::SamplingQuality::Bilinear : rs::SamplingQuality::Nearest;
  // An enlarged image whose shorter side is below 512 keeps hard sample edges, while a bigger one
  // is smoothed.
  if (!interpolate && !r.in_type3 && (sx > 1.0100000500679016 || sy > 1.0100000500679016))
    q = std::min(W, H) < 512 ? rs::SamplingQuality::Nearest : rs::SamplingQuality::Bilinear;
  std::optional<SnapResult> snap;
  if (shrinking && (interpolate || reduce) && !r.in_type3 && (dw != W || dh != H)) {
    snap = image_pixel_snap(T, W, H, dw, dh);
    if (snap) {
      dw = snap->width;
      dh = snap->height;
    }
  }
  // Snapping can ask for one pixel more than the image has, and area averaging cannot enlarge. If
  // the size is cut here, the comparison near the end rejects the snapped transform.
  if (reduce) {
    dw = std::min(dw, W);
    dh = std::min(dh, H);
  }
  const bool resized = dw != W || dh != H;
  // Streaming works for one case, an opaque image that is area-reduced. For the rest the image is
  // decoded whole and the function starts again; the decoded image has no rows callback, so it
  // does not come back to this branch.
  if (colour.rows && (alpha || !reduce || !resized)) {
    if (auto whole = colour.full()) image_to_pixmap(r, std::move(*whole), std::move(alpha), T);
    return;
  }
  Samples px;
  std::optional<std::vector<rs::PremulRgba8>> reduced;  // opaque pixels reduced in one pass
  // Set when px holds colour that is not yet multiplied by alpha; the multiplication then happens
  // just before the pixels are made.
  bool straight = false;
  bool rgba = false;
  if (alpha) {
    std::optional<std::vector<uint8_t>> merged;
    if (colour.solid && reduce && resized) {
      // A large stencil drawn small is reduced from its coverage alone.
      merged =
          alpha->packed
              ? image_area_reduce_stencil_bits(Samples{alpha->data, W, H}, *colour.solid, dw, dh)
              : image_area_reduce_stencil(Samples{alpha->data, W, H}, *colour.solid, dw, dh);
      if (merged) r.count(&RenderCounters::images_reduced);
    }
    // Reached when there was no stencil shortcut or it declined. Both planes are brought to one
    // byte per sample first, because the merges below index them directly.
    if (!merged) {
      ip::image_plane_unpack(*alpha);
      materialise(colour);
      if (!interpolate && !reduce && resized) {
        merged = merge_alpha_nearest(colour, *alpha, dw, dh);
      } else if (reduce && resized) {
        // Premultiplied merge at the full size, then exact area averaging.
        if (auto full = merge_alpha_nearest(colour, *alpha, W, H)) {
          Samples s{std::move(*full), W, H};
          Samples red = image_area_reduce(std::move(s), dw, dh, SampleLayout::Rgba8);
          // A result of another size is not accepted, and the slower route below takes over.
          if (red.width == dw && red.height == dh) {
            merged = red.data.take();
            r.count(&RenderCounters::images_reduced);
          }
        }
      }
    }
    if (merged) {
      px = Samples{std::move(*merged), dw, dh};
      rgba = true;
    } else {
      std::vector<uint8_t> inter = n == 3 ? rgb_alpha_interleave(colour.plane.data, alpha->data)
                                          : gray_alpha_interleave(colour.plane.data, alpha->data);
      if (inter.size() != size_t(W) * H * 4) return;
      Samples s{std::move(inter), W, H};
      rgba = true;
      if (reduce && resized) {
        // Colour is multiplied before averaging so that hidden colours do not bleed in. Averaging
        // an opaque white with a transparent black pixel gives white at half alpha; unmultiplied
        // averaging would give grey.
        rgba_premultiply(s.data.mut());
        px = image_area_reduce(std::move(s), dw, dh, SampleLayout::Rgba8);
        if (px.width != W || px.height != H) r.count(&RenderCounters::images_reduced);
      } else if (resized) {
        bool did = false;
        px = image_resample(std::move(s), dw, dh, SampleLayout::Rgba8, interpolate, &did);
        if (did) r.count(&RenderCounters::images_resampled);
        straight = true;
      } else {
        px = std::move(s);
        straight = true;
      }
    }
  } else {
    Samples s{std::move(colour.plane.data), W, H};
    SampleLayout lay = n == 3 ? SampleLayout::Rgb8 : SampleLayout::Gray8;
    if (colour.rows) {
      AreaReduceRows reducer(W, H, dw, dh, lay);
      // Each decoded piece goes straight into the reducer, so the full-size samples are never held
      // in memory together.
      colour.rows([&](const uint8_t* p, size_t k) { reducer.push(p, k); });
      if (!reducer.complete()) {
        // Short data: the usual decode decides what the missing rows become.
        if (auto whole = colour.full()) image_to_pixmap(r, std::move(*whole), std::nullopt, T);
        return;
      }
      px = reducer.finish();
      r.count(&RenderCounters::images_reduced);
    } else if (reduce && resized) {
      // The samples are passed without being moved, so they are still there for the general
      // reduction if this shorter route declines. On success px carries just the size, and the
      // pixels are in reduced.
      if (auto direct = image_area_reduce_opaque(s, dw, dh, lay)) {
        reduced = std::move(*direct);
        px.width = dw;
        px.height = dh;
      } else {
        px = image_area_reduce(std::move(s), dw, dh, lay);
      }
      if (px.width != W || px.height != H) r.count(&RenderCounters::images_reduced);
    } else if (resized) {
      bool did = false;
      px = image_resample(std::move(s), dw, dh, lay, interpolate, &did);
      if (did) r.count(&RenderCounters::images_resampled);
    } else {
      px = std::move(s);
    }
  }
  // The size is read from the result, because a resampler may deliver something other than the dw
  // and dh it was asked for.
  uint32_t w2 = px.width, h2 = px.height;
  if (w2 == 0 || h2 == 0 || w2 > 65535 || h2 > 65535 || uint64_t(w2) * h2 > kMaxPixels) return;
  // The pixmap's pixels are made in place: an opaque image straight from its samples, without a
  // byte buffer of the same size between them.
  std::vector<rs::PremulRgba8> pixels;
  if (rgba) {
    std::vector<uint8_t> out = px.data.take();
    if (straight) rgba_premultiply(out);
    if (out.size() != size_t(w2) * h2 * 4) return;
    // The reserve comes first so that the address handed to the prefault stays valid; the resize
    // fits within that capacity and does not move the buffer.
    pixels.reserve(out.size() / 4);
    syntax::prefault_for_write(pixels.data(), out.size());
    pixels.resize(out.size() / 4);
    std::memcpy(pixels.data(), out.data(), out.size());
  } else if (reduced) {
    pixels = std::move(*reduced);
  } else {
    pixels = opaque_pixels(px.data, n, w2);
  }
  if (pixels.size() != size_t(w2) * h2) return;
  // Maps pixels of the pixmap back to the sample grid that T expects. An image 1000 wide reduced
  // to 250 gets a scale of 4 here.
  rs::Affine S = rs::Affine::scale(double(W) / w2, double(H) / h2);
  if (r.in_type3) {
    uint32_t bw = w2 + 4, bh = h2 + 4;
    if (bw > 65535 || bh > 65535 || uint64_t(bw) * bh > kMaxPixels) return;
    std::vector<rs::PremulRgba8> framed(size_t(bw) * bh);
    // Copies the image into a frame two pixels wider on each side. A 10 by 10 image becomes 14 by
    // 14, with its first pixel at index 30, and the translation by -2 keeps it in place.
    for (uint32_t y = 0; y < h2; y++)
      std::copy(pixels.begin() + size_t(y) * w2, pixels.begin() + size_t(y + 1) * w2,
                framed.begin() + (size_t(y + 2) * bw + 2));
    pixels = std::move(framed);
    w2 = bw;
    h2 = bh;
    S = S * rs::Affine::translate(-2, -2);
    translucent = true;
  }
  auto pm = std::make_shared<const rs::Pixmap>(
      rs::canvas_pixmap_from_data(std::move(pixels), uint16_t(w2), uint16_t(h2), translucent));
  // The snapped transform is valid only if the pixmap really has the snapped size; otherwise the
  // exact transform is used.
  rs::Affine blit =
      (snap && snap->width == w2 && snap->height == h2 && !r.in_type3) ? snap->transform : T * S;
  r.count(&RenderCounters::images_drawn);
  blit_pixmap(r, std::move(pm), q, blit);
}

// Estimates the device size as a hint for the decoder, or gives nothing when the image need not be
// drawn at all.
std::optional<std::pair<uint32_t, uint32_t>> image_device_size(const PageRenderer& r, uint32_t W,
                                                               uint32_t H, const rs::Affine& t) {
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  // The corners are taken half a sample outside the image and the box then grows by two pixels, so
  // an image that just touches the canvas through smoothing is not discarded.
  for (rs::Vec2 c : {rs::Vec2{-0.5, -0.5}, rs::Vec2{W + 0.5, -0.5}, rs::Vec2{-0.5, H + 0.5},
                     rs::Vec2{W + 0.5, H + 0.5}}) {
    rs::Vec2 p = t.apply(c);
    x0 = fmin_nan(x0, p.x);
    y0 = fmin_nan(y0, p.y);
    x1 = fmax_nan(x1, p.x);
    y1 = fmax_nan(y1, p.y);
  }
  x0 -= 2;
  y0 -= 2;
  x1 += 2;
  y1 += 2;
  bool finite = std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1);
  // A box with a non-finite side is not judged here, since comparisons with NaN would wrongly
  // count it as outside.
  if (finite && !(x1 > 0 && y1 > 0 && x0 < r.rc.width() && y0 < r.rc.height())) return std::nullopt;
  auto side = [](double v) { return uint32_t(std::clamp(std::ceil(v), 0.0, 4294967295.0)); };
  uint32_t dw = side(std::hypot(t.a, t.b) * W), dh = side(std::hypot(t.c, t.d) * H);
  if (r.soft_mask_option) {
    // With this option set, images covering fewer than 16 device pixels are left out: 3 by 5 is
    // dropped, 4 by 4 is drawn.
    uint64_t prod = uint64_t(dw) * dh;
    if (prod <= 0xFFFFFFFFull && prod < 16) return std::nullopt;
  }
  return std::pair{std::max(dw, 1u), std::max(dh, 1u)};
}

// Paints a stencil in one colour by using the mask plane as the alpha of a solid image. No colour
// samples are made up front, so a large stencil drawn small can be reduced from its coverage
// alone.
void solid_stencil(PageRenderer& r, const DrawPaint& paint, ip::ImagePlane plane,
                   const rs::Affine& T) {
  if (!paint.space) return;
  ip::Rgba c = ip::color_to_rgba8(*paint.space, paint.components, paint.alpha, &r.page);
  uint8_t R = rs::f32_to_u8(c.r), G = rs::f32_to_u8(c.g), B = rs::f32_to_u8(c.b),
          A = rs::f32_to_u8(c.a);
  if (uint64_t(plane.width) * plane.height > kMaxPixels) return;
  ColourImage colour;
  colour.kind = ip::ColorKind::Rgb8;
  colour.plane.width = plane.width;
  colour.plane.height = plane.height;
  colour.plane.scale_x = plane.scale_x;
  colour.plane.scale_y = plane.scale_y;
  colour.plane.interpolate = plane.interpolate;
  colour.solid = std::array<uint8_t, 3>{R, G, B};
  // The blend mode the last step set on the context stands for the draw's.
  bool layer = A != 255;
  // The colour carries no alpha of its own, so the paint's opacity becomes that of a layer around
  // the image; 128 gives about 0.5.
  if (layer) r.rc.push_layer(std::nullopt, A / 255.0f, nullptr);
  r.rc.set_fill_rule(rs::FillRule::NonZero);
  image_to_pixmap(r, std::move(colour), std::move(plane), T);
  if (layer) r.rc.pop_layer();
}

// A stencil painted with a pattern: the pattern is filled over the stencil's device box inside a
// layer, and a DestIn layer keeps it only where the stencil covers.
void pattern_stencil(PageRenderer& r, const DrawPaint& paint, ip::ImagePlane plane,
                     const rs::Affine& T) {
  ip::image_plane_unpack(plane);
  const uint32_t w = plane.width, h = plane.height;
  if (w == 0 || h == 0 || uint64_t(w) * h > kMaxPixels) return;
  ColourImage white;
  // Only the coverage of this image matters, since the DestIn layer keeps what lies below
  // according to alpha.
  white.kind = ip::ColorKind::Rgb8;
  white.plane.width = w;
  white.plane.height = h;
  white.plane.scale_x = plane.scale_x;
  white.plane.scale_y = plane.scale_y;
  white.plane.interpolate = plane.interpolate;
  white.plane.data.assign(size_t(w) * h * 3, 255);
  rs::Path rect;
  rect.rect(0, 0, w, h);
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (const rs::PathEl& e : path_transformed(rect, T).els) {
    if (e.verb == rs::PathVerb::Close) continue;
    x0 = std::min(x0, e.p[0].x), y0 = std::min(y0, e.p[0].y);
    x1 = std::max(x1, e.p[0].x), y1 = std::max(y1, e.p[0].y);
  }
  // The margin of two pixels leaves room for smoothed edges. Since std::min and std::max may pass
  // over a NaN, the finite test below covers the box and not each single corner.
  x0 -= 2, y0 -= 2, x1 += 2, y1 += 2;
  if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return;
  rs::Path box;
  box.rect(x0, y0, x1, y1);
  r.rc.set_transform(rs::Affine{});
  r.rc.push_clip_layer(box);
  // The blend mode is remembered and given to the layer, so it acts once on the finished pattern.
  // The stencil inside is drawn with the default blend, and the saved mode is put back before that
  // layer is closed.
  rs::BlendMode blend = r.current_blend;
  r.rc.push_layer(blend, std::nullopt, nullptr);
  r.rc.set_transform(T);
  // Both transforms are set before the paint is prepared, so the pattern is set up for the same
  // space as the rectangle filled below.
  r.current_transform = T;
  PaintSetup s = pdf_render_prepare_paint(r, paint, rect, false);
  if (s.kind != PaintResult::Skip) {
    if (s.kind == PaintResult::Clipped) {
      r.rc.set_fill_rule(rs::FillRule::NonZero);
      r.rc.set_transform(rs::Affine{});
      // The clip is pushed under the identity transform, and T returns before the rectangle is
      // filled in image space. It is popped again before the DestIn layer opens, so it does not
      // limit the stencil.
      r.rc.push_clip(s.clip);
      r.rc.set_transform(T);
    }
    r.rc.fill_rect(0, 0, w, h);
    if (s.kind == PaintResult::Clipped) r.rc.pop_clip();
  }
  r.set_blend(rs::BlendMode{});
  r.rc.set_paint_transform(rs::Affine{});
  r.rc.push_dest_in_layer();
  r.rc.set_transform(T);
  uint8_t saved = r.in_type3;
  // The Type 3 flag is lifted for this one draw, so the coverage image gets neither the extra
  // frame nor the glyph sampling rules. It must be restored afterwards.
  r.in_type3 = 0;
  image_to_pixmap(r, std::move(white), std::move(plane), T);
  r.in_type3 = saved;
  // Three layers close from the inside out: DestIn applies the stencil, the next blends the
  // result, and the last is the clip layer.
  r.rc.pop_layer();
  r.set_blend(blend);
  r.rc.pop_layer();
  r.rc.pop_layer();
}

}  // namespace

namespace {

// Inflates up to `limit` bytes into the sink, through the codec's Flate kernel. The zlib
// wrapper's checksum is not computed (raw deflate after the header): data that ends short or
// breaks goes back to the whole decode, which has its own repairs, so a checksum would only cost
// time.
void inflate_rows(syntax::ByteView in, uint64_t limit,
                  const std::function<void(const uint8_t*, size_t)>& sink) {
  // The two header bytes are removed so that the kernel starts at the raw deflate data.
  if (syntax::is_zlib_header(in)) in = in.subspan(2);
  codec::FlateKernel k(false);
  std::vector<uint8_t> buf(256 * 1024);
  size_t at = 0;
  uint64_t produced = 0;
  while (produced < limit) {
    const codec::Step st = k.step(in.data() + at, in.size() - at, buf.data(), buf.size(), true);
    at += st.used;
    // The last piece is cut at the limit, so the sink does not receive more than the image needs
    // even if the stream holds more.
    const size_t keep = static_cast<size_t>(std::min<uint64_t>(st.made, limit - produced));
    if (keep) sink(buf.data(), keep);
    produced += keep;
    // The loop goes on only while the output buffer was the obstacle. The end of the stream, an
    // error or a lack of input stops it, and the sink is left short; the reducer notices this
    // through complete().
    if (st.end != codec::StepEnd::OutputFull || st.made == 0) break;
  }
}

// An 8-bit DeviceGray or DeviceRGB image behind FlateDecode alone, with no mask, decode array,
// predictor, transfer or default space: its rows come straight out of the inflater, so a big
// one drawn small can be reduced as it is inflated.
std::optional<ColourImage> streamed_colour(const ip::ImageXObject& image, ip::ImageSizeHint hint) {
  if (!image.stream.dict || image.image_mask || image.transfer || image.default_space ||
      image.source == 2 || !image.color_space)
    return std::nullopt;
  const syntax::PdfDict& d = *image.stream.dict;
  const ip::ColorSpaceKind k = image.color_space->kind();
  if (k != ip::ColorSpaceKind::DeviceRGB && k != ip::ColorSpaceKind::DeviceGray)
    return std::nullopt;
  for (std::string_view key : {"SMask", "Mask", "Decode", "D", "SMaskInData"})
    if (d.contains(key)) return std::nullopt;
  const syntax::PdfFilterList fl = syntax::filter_read_list(d);
  if (fl.filters.size() != 1 || fl.filters[0] != syntax::PdfFilter::Flate || fl.params[0])
    return std::nullopt;
  auto bpc = syntax::pdf_dict_get_u8(d, "BitsPerComponent");
  if (!bpc) bpc = syntax::pdf_dict_get_u8(d, "BPC");
  // A missing bit depth fails this comparison too, so such an image takes the ordinary decode.
  if (bpc != 8) return std::nullopt;
  const uint32_t n = k == ip::ColorSpaceKind::DeviceRGB ? 3 : 1;
  if (uint64_t(image.width) * image.height > kMaxPixels) return std::nullopt;
  ColourImage c;
  c.kind = n == 3 ? ip::ColorKind::Rgb8 : ip::ColorKind::Luma8;
  c.plane.width = image.width;
  c.plane.height = image.height;
  c.plane.interpolate = image.interpolate;
  // The callback is stored in a std::function, which must be copyable. Copies share the raw data
  // through this pointer and keep it alive as long as one of them exists.
  auto raw = std::make_shared<syntax::RawData>(syntax::pdf_stream_raw_data(image.stream));
  const uint64_t size = uint64_t(image.width) * image.height * n;
  c.rows = [raw, size](const std::function<void(const uint8_t*, size_t)>& sink) {
    inflate_rows(raw->view, size, sink);
  };
  // The image is captured by reference, so the returned value must not outlive it. A decode that
  // yields an alpha plane or a scaled plane is refused, because the caller has already fixed the
  // transform for an unscaled opaque image.
  c.full = [&image, hint]() -> std::optional<ColourImage> {
    auto dec = ip::image_decode_with_mask(image, hint);
    if (!dec || dec->alpha || dec->color.scale_x != 1 || dec->color.scale_y != 1)
      return std::nullopt;
    return ColourImage{dec->color_kind, std::move(dec->color), {}, {}, {}};
  };
  return c;
}

}  // namespace

// Draws an image whose unit pixel grid maps to device pixels by t. Stencils take `stencil_paint`.
void pdf_render_draw_image(PageRenderer& r, const ip::ImageXObject& image, rs::Affine t,
                           const DrawPaint* stencil_paint) {
  // Images have no ink plates, so a plate renderer flags the band as unsupported and the CMYK
  // group is drawn in RGB.
  if (r.plate != 2) {
    r.plate_unsupported = 1;
    return;
  }
  if (r.erase_pass) return;
  auto size = image_device_size(r, image.width, image.height, t);
  if (!size) return;
  r.rc.set_paint_transform(rs::Affine{});
  // The threshold applies to image draws alone and is removed at the end. The returns above come
  // before it is set, and a return added below would leave it on for later drawing.
  r.rc.set_coverage_threshold(uint8_t(1));
  ip::ImageSizeHint hint = ip::ImageSize{size->first, size->second};
  if (!image.image_mask) {
    if (!stencil_paint) {
      if (auto streamed = streamed_colour(image, hint)) {
        r.rc.set_transform(t);
        image_to_pixmap(r, std::move(*streamed), std::nullopt, t);
      } else if (auto dec = ip::image_decode_with_mask(image, hint)) {
        rs::Affine T = t;
        // The decoder may deliver fewer samples than the file states. One decoded sample then
        // covers scale_x by scale_y original ones, so the columns of the transform grow by those
        // factors and the image keeps its place.
        T.a *= dec->color.scale_x;
        T.b *= dec->color.scale_x;
        T.c *= dec->color.scale_y;
        T.d *= dec->color.scale_y;
        r.rc.set_transform(T);
        ColourImage c{dec->color_kind, std::move(dec->color), {}, {}, {}};
        std::optional<ip::ImagePlane> alpha = std::move(dec->alpha);
        if (alpha && (alpha->scale_x != c.plane.scale_x || alpha->scale_y != c.plane.scale_y)) {
          // An alpha plane on another grid is drawn through its own layer at its own scale.
          c.plane.scale_x = c.plane.scale_y = 1;
        }
        image_to_pixmap(r, std::move(c), std::move(alpha), T);
      }
    }
  } else if (stencil_paint) {
    if (auto plane = ip::image_decode_mask_plane_cached(image, hint)) {
      rs::Affine T = t;
      T.a *= plane->scale_x;
      T.b *= plane->scale_x;
      T.c *= plane->scale_y;
      T.d *= plane->scale_y;
      r.rc.set_transform(T);
      // The colour is resolved first because the result decides between the solid and the pattern
      // route.
      DrawPaint resolved = pdf_render_resolve_color(r, *stencil_paint, false);
      if (!resolved.is_pattern())
        solid_stencil(r, resolved, std::move(*plane), T);
      else
        pattern_stencil(r, resolved, std::move(*plane), T);
    }
  }
  r.rc.set_coverage_threshold(std::nullopt);
}

namespace {

// q, and the image's unit square becomes the user space; the transform of the image's samples.
rs::Affine enter_image_space(ip::InterpretContext& ctx, const ip::ImageXObject& image) {
  // The save has to be matched by a restore step, which both image methods make at their end.
  ip::interp_save_state(ctx);
  double W = image.width, H = image.height;
  // PDF places an image in the unit square with y upwards, while samples run downwards from the
  // top row. The matrix sends sample corner (0, 0) to (0, 1) and (W, H) to (1, 0).
  ip::interp_concat_ctm(ctx.states, ip::Affine{1 / W, 0, 0, -1 / H, 0, 1});
  return to_raster(ctx.top().ctm);
}

}  // namespace

template <class Device>
void pdf_image_step(const ip::ImageXObject& image, ip::InterpretContext& ctx, Device& dev) {
  if (!ctx.oc.visible()) return;
  bool pushed = image.stream.dict && ip::oc_visible_for_dict(ctx.oc, *image.stream.dict);
  // Visibility is tested again because the image's own dictionary may have hidden it; whatever
  // that pushed is popped in either case.
  if (ctx.oc.visible()) dev.image(image, ctx);
  if (pushed) ctx.oc.pop();
}

// Draws an image with the full graphics state. A stencil takes its opacity from its paint, whereas
// a sampled image gets a layer when its alpha is below 1.
void PageDevice::image(const ip::ImageXObject& image, ip::InterpretContext& ctx) {
  rs::Affine t = enter_image_space(ctx, image);
  const ip::GraphicsState& s = ctx.top();
  float alpha = s.paint.fill_alpha;
  take_state(s);
  if (image.image_mask) {
    DrawPaint paint = draw_paint_of(ctx, false);
    pdf_render_draw_image(r_, image, t, &paint);
  } else {
    bool layer = alpha < 1.0f || !std::isfinite(alpha);
    if (layer) {
      // A NaN or infinite alpha makes the layer fully transparent, and finite values are held
      // between 0 and 1.
      r_.rc.push_layer(std::nullopt, std::isfinite(alpha) ? std::clamp(alpha, 0.0f, 1.0f) : 0.0f,
                       nullptr);
    }
    pdf_render_draw_image(r_, image, t, nullptr);
    if (layer) r_.rc.pop_layer();
  }
  pdf_restore_step(ctx, *this);
}

template <class Self>
void FixedPaintDevice<Self>::image(const ip::ImageXObject& image, ip::InterpretContext& ctx) {
  // One paint for the whole cell or glyph: a sampled image has no place in it.
  if (!image.image_mask) return;
  // The return above comes before the state is saved, so there is nothing to restore for a sampled
  // image.
  rs::Affine t = enter_image_space(ctx, image);
  ip::GraphicsState& s = ctx.top();
  // The cell or glyph is painted with one fixed paint, so the mask and the opacity of the current
  // state are removed, both here and in the renderer, before the stencil is drawn.
  s.paint.soft_mask.reset();
  this->self().drop_renderer_mask();
  s.paint.fill_alpha = 1.0f;
  pdf_render_draw_image(this->r_, image, t, &fixed_);
  pdf_restore_step(ctx, this->self());
}

// PageDevice is absent from these two because it has an image method of its own; the step function
// below needs all three devices.
template void FixedPaintDevice<TilingCellDevice>::image(const ip::ImageXObject&,
                                                        ip::InterpretContext&);
template void FixedPaintDevice<Type3GlyphDevice>::image(const ip::ImageXObject&,
                                                        ip::InterpretContext&);
template void pdf_image_step(const ip::ImageXObject&, ip::InterpretContext&, PageDevice&);
template void pdf_image_step(const ip::ImageXObject&, ip::InterpretContext&, TilingCellDevice&);
template void pdf_image_step(const ip::ImageXObject&, ip::InterpretContext&, Type3GlyphDevice&);

}  // namespace folaria::render
