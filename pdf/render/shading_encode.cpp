/*
 * Turns a shading pattern into something the painter can evaluate per device pixel.
 * Function-based, axial and radial shadings become parameters plus an inverse matrix from device
 * space, while meshes are filled at once into a map of colour components per pixel. MeshColours
 * then turns rows of that map into colours, in byte batches where the colour space allows it. A
 * second path for plain opaque meshes skips the map: shading_mesh_bytes_box decides whether it
 * applies and yields the box, and shading_mesh_bytes_fill, which relies on those checks, fills and
 * converts in place in a four-byte pixel buffer.
 */
#include "pdf/render/shading_encode.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "pdf/interpret/context.h"
#include "pdf/interpret/icc.h"

namespace folaria::render {

using namespace folaria::interpret;

namespace {

// Inherits the call operator of every lambda given, so that std::visit picks the branch by the
// type of the alternative held.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// Inverts by the adjugate over the determinant; none when the matrix has no usable inverse. For
// {2, 0, 0, 2, 10, 20} the determinant is 4, k is 0.25 and the result is {0.5, 0, 0, 0.5, -5,
// -10}.
std::optional<Affine> affine_invert(const Affine& m) {
  const double det = m.a * m.d - m.b * m.c;
  if (det == 0 || !std::isfinite(det)) return std::nullopt;
  const double k = 1.0 / det;
  Affine r{m.d * k,
           -m.b * k,
           -m.c * k,
           m.a * k,
           (m.c * m.f - m.d * m.e) * k,
           (m.b * m.e - m.a * m.f) * k};
  // A finite determinant is not enough: with one as small as 1e-310 its reciprocal overflows to
  // infinity, so the entries are checked as well.
  for (double v : {r.a, r.b, r.c, r.d, r.e, r.f})
    if (!std::isfinite(v)) return std::nullopt;
  return r;
}

// Encodes `pattern` for painting. The kind starts as a dummy and is replaced only once a branch
// succeeds, so a missing shading, a degenerate axis or a singular matrix ends as a dummy that
// still carries the transfer and opacity. `rect` matters to meshes alone, as the limit given to
// their pixel map.
EncodedShading shading_encode(PageState& page, const ShadingPattern& pattern,
                              const std::optional<Rect>& rect) {
  EncodedShading out;
  out.page = &page;
  out.transfer = pattern.transfer;
  out.opacity = pattern.opacity;
  out.kind = EncodedDummy{};
  if (!pattern.shading || !pattern.shading->kind) return out;
  const Shading& sh = *pattern.shading;
  out.color_space = sh.color_space;
  const Affine& m = pattern.matrix;
  // A transform without inverse squeezes the shading onto a line: nothing to paint, and no
  // infinite or NaN coordinates handed on.
  auto with_inverse = [&](const Affine& to_device, EncodedShadingKind kind) {
    if (auto inv = affine_invert(to_device)) {
      out.inverse_transform = *inv;
      out.kind = std::move(kind);
    }
  };
  bool mesh = false;
  std::visit(Overload{
                 [&](const ShadingFunctionBased& f) {
                   // The domain lists both x limits before both y limits, so the middle two change
                   // places: {0, 1, 0, 2} becomes Rect{0, 0, 1, 2}.
                   EncodedFunctionBased e{f.function,
                                          Rect{f.domain[0], f.domain[2], f.domain[1], f.domain[3]}};
                   with_inverse(affine_then(f.matrix, m), std::move(e));
                 },
                 [&](const ShadingRadialAxial& g) {
                   // An axial shading's coordinates are x0 y0 x1 y1, a radial one's x0 y0 r0 x1 y1
                   // r1; only the first two mean the same in both.
                   const double x0 = g.coords[0], y0 = g.coords[1];
                   EncodedGradient e;
                   e.function = g.function;
                   e.t0 = g.domain[0];
                   e.t1 = g.domain[1];
                   e.extend_start = g.extend[0];
                   e.extend_end = g.extend[1];
                   if (g.axial) {
                     const double x1 = g.coords[2], y1 = g.coords[3];
                     // l2 is also the determinant of the matrix below. From (10, 20) to (13, 24)
                     // that matrix is {3, 4, -4, 3, 10, 20} with l2 = 25, and it takes (1, 0) to
                     // (13, 24). After the inverse, x is therefore the position along the axis, 0
                     // at the start and 1 at the end.
                     const double dx = x1 - x0, dy = y1 - y0, l2 = dx * dx + dy * dy;
                     // N maps shading space to the unit axis; its inverse takes (1, 0) to the end
                     // point.
                     const Affine n_inv{dx, dy, -dy, dx, x0, y0};
                     // Coinciding end points give no direction, and the negated test catches NaN
                     // too; the kind then stays a dummy.
                     if (!(l2 > 0)) return;
                     with_inverse(affine_then(n_inv, m), std::move(e));
                   } else {
                     const double r0 = g.coords[2], x1 = g.coords[3], y1 = g.coords[4];
                     const double r1 = g.coords[5];
                     // Only the start centre is moved to the origin, without scaling, so the radii
                     // stay in shading units and the end centre is kept as an offset from the
                     // start.
                     e.radial = true;
                     e.dx = x1 - x0;
                     e.dy = y1 - y0;
                     e.r0 = r0;
                     e.r1 = r1;
                     with_inverse(affine_then(Affine{1, 0, 0, 1, x0, y0}, m), std::move(e));
                   }
                 },
                 [&](const ShadingTriangleMesh& t) {
                   mesh = true;
                   // The fill applies the matrix itself, so the map is already in device pixels
                   // and no inverse transform is set for meshes.
                   auto map = std::make_shared<ShadingPixelMap>(rect);
                   mesh_fill_triangle_span(page, *map, t.triangles, m);
                   out.kind = EncodedMesh{t.function, std::move(map)};
                 },
                 [&](const ShadingCoonsMesh& p) {
                   mesh = true;
                   auto map = std::make_shared<ShadingPixelMap>(rect);
                   mesh_fill_coons_patches(page, *map, p.patches, m);
                   out.kind = EncodedMesh{p.function, std::move(map)};
                 },
                 [&](const ShadingTensorMesh& p) {
                   mesh = true;
                   auto map = std::make_shared<ShadingPixelMap>(rect);
                   mesh_fill_tensor_patches(page, *map, p.patches, m);
                   out.kind = EncodedMesh{p.function, std::move(map)};
                 },
                 [&](const ShadingDummy&) {},
             },
             *sh.kind);
  if (sh.background && sh.color_space)
    out.background = color_to_rgba8(*sh.color_space, *sh.background, 1.0f, &page);
  // Without a background only filled pixels can show, so the painted area is narrowed to them; a
  // background also shows outside the mesh and must not be cut off. `mesh` is set only in branches
  // that store an EncodedMesh, which is what the std::get below needs.
  if (mesh && !sh.background) {
    const auto& map = *std::get<EncodedMesh>(out.kind).pixels;
    if (map.dirty) {
      // The dirty box names its last pixel inclusively, hence the added 1: {3, 4, 7, 9} becomes
      // Rect{3, 4, 8, 10}. Adding 0.0 makes the first two doubles as well.
      const auto& d = *map.dirty;
      out.bounds = Rect{d[0] + 0.0, d[1] + 0.0, d[2] + 1.0, d[3] + 1.0};
    } else {
      out.bounds = Rect{0, 0, 0, 0};
    }
  }
  return out;
}

namespace {

// The number of components of the spaces whose colours are quantised to bytes and converted as
// such (0 for the others).
size_t byte_components(const ColorSpace& space) {
  const ColorSpace& b = color_space_follow_pattern(space);
  switch (b.kind()) {
    case ColorSpaceKind::DeviceGray:
      return 1;
    case ColorSpaceKind::DeviceRGB:
      return 3;
    case ColorSpaceKind::DeviceCMYK:
      return 4;
    case ColorSpaceKind::ICCBased:
      if (const auto* icc = b.as<IccBasedSpace>(); icc->icc && !icc->icc->lab_data()) return icc->n;
      return 0;
    default:
      return 0;
  }
}

}  // namespace

// Chooses the route for all later rows. With a function the stored component is its argument and
// not a colour, so such meshes never take the byte route.
MeshColours::MeshColours(const EncodedShading& e, const EncodedMesh& mesh) : e_(e), mesh_(mesh) {
  if (!mesh.pixels || mesh.function || !e.color_space) return;
  // Pixels whose count of components is not the space's take the general route.
  const size_t n = byte_components(*e.color_space);
  bytes_ = n != 0 && n == mesh.pixels->components();
}

// Converts one pixel's components, remembering the last input and its result, since neighbouring
// pixels often repeat a colour. `c` must not be empty when the mesh has a function, as c[0] is its
// argument.
std::optional<Rgba> MeshColours::convert(std::span<const float> c) {
  // Comparing bit patterns lets a NaN match itself, where == would miss each time; 0.0 and -0.0
  // merely count as different.
  if (have_last_ && std::equal(c.begin(), c.end(), last_in_.begin(), last_in_.end(),
                               [](float a, float b) { return std::memcmp(&a, &b, 4) == 0; }))
    return last_out_;
  last_in_.clear();
  for (float v : c) last_in_.push_back(v);
  have_last_ = true;
  // Cleared first, so that a failed conversion is remembered as none and does not return the
  // previous colour.
  last_out_.reset();
  if (mesh_.function) {
    auto out = function_eval_list(*mesh_.function, RealList{c[0]});
    if (out && e_.color_space) last_out_ = color_to_rgba8(*e_.color_space, *out, 1.0f, e_.page);
  } else if (e_.color_space) {
    last_out_ = color_to_rgba8(*e_.color_space, last_in_, 1.0f, e_.page);
  }
  return last_out_;
}

// Calls f(i, components) for the pixels xs[i] of row y that the mesh covers; uncovered ones are
// skipped, so callers must set their defaults beforehand.
template <class F>
void MeshColours::gather(uint16_t y, std::span<const uint16_t> xs, F&& f) {
  if (xs.empty()) return;
  const ShadingPixelMap& map = *mesh_.pixels;
  // The length test is cheap but not sufficient: {5, 5, 7} passes it with 7 - 5 + 1 = 3, and only
  // the neighbour test shows it is no run. A true run such as {5, 6, 7} is read in one call.
  if (size_t{xs.back()} - xs.front() + 1 == xs.size() &&
      std::adjacent_find(xs.begin(), xs.end(), [](uint16_t a, uint16_t b) { return b != a + 1; }) ==
          xs.end()) {
    map.each_in_row(xs.front(), y, xs.size(), f);
    return;
  }
  ShadingPixelMap::Reader reader(map);
  for (size_t i = 0; i < xs.size(); ++i)
    if (auto c = reader.find(xs[i], y); !c.empty()) f(i, c.data());
}

// Writes three bytes to `rgb` for each pixel converted and sets its `has` entry to 1; bytes of the
// others are left untouched, so `has` must be consulted. `rgb` needs 3 and `has` 1 entry per x.
// Off the byte route every entry of `has` is 0.
void MeshColours::row_bytes(uint16_t y, std::span<const uint16_t> xs, std::span<uint8_t> rgb,
                            std::span<uint8_t> has) {
  std::fill(has.begin(), has.end(), uint8_t{0});
  if (!bytes_) return;
  const size_t n = mesh_.pixels->components();
  // Gray and RGB bytes are their own sRGB values: no conversion step.
  const ColorSpaceKind kind = color_space_follow_pattern(*e_.color_space).kind();
  if (kind == ColorSpaceKind::DeviceRGB || kind == ColorSpaceKind::DeviceGray) {
    const bool gray = kind == ColorSpaceKind::DeviceGray;
    gather(y, xs, [&](size_t i, const float* c) {
      uint8_t* o = rgb.data() + 3 * i;
      o[0] = component_quantise(c[0]);
      o[1] = gray ? o[0] : component_quantise(c[1]);
      o[2] = gray ? o[0] : component_quantise(c[2]);
      has[i] = 1;
    });
    return;
  }
  // Covered pixels are packed together for one batch, with at_ recording where each belongs. If
  // only entries 1 and 3 of four are covered, at_ begins {1, 3} and the second colour, out_ bytes
  // 3 to 5, goes to rgb bytes 9 to 11.
  in_.resize(xs.size() * n);
  at_.resize(xs.size());
  size_t k = 0;
  gather(y, xs, [&](size_t i, const float* c) {
    uint8_t* q = in_.data() + k * n;
    for (size_t m = 0; m < n; ++m) q[m] = component_quantise(c[m]);
    at_[k++] = static_cast<uint32_t>(i);
  });
  if (k == 0) return;
  out_.resize(k * 3);
  if (color_convert_icc_batch(*e_.color_space, std::span<const uint8_t>(in_.data(), k * n), out_)) {
    for (size_t j = 0; j < k; ++j) {
      std::memcpy(rgb.data() + 3 * size_t{at_[j]}, out_.data() + 3 * j, 3);
      has[at_[j]] = 1;
    }
    return;
  }
  // One by one, as a single colour converts when the row does not.
  for (size_t j = 0; j < k; ++j) {
    const uint32_t i = at_[j];
    // Reads the map again, because in_ holds only quantised bytes while convert takes the original
    // floats.
    const std::optional<Rgba> c = convert(mesh_.pixels->find(xs[i], y));
    if (!c) continue;
    uint8_t* o = rgb.data() + 3 * size_t{i};
    o[0] = static_cast<uint8_t>(c->r * 255.0f + 0.5f);
    o[1] = static_cast<uint8_t>(c->g * 255.0f + 0.5f);
    o[2] = static_cast<uint8_t>(c->b * 255.0f + 0.5f);
    has[i] = 1;
  }
}

// Gives a colour for each x of row y: the background, or none without one, wherever the mesh has
// no pixel.
void MeshColours::row(uint16_t y, std::span<const uint16_t> xs,
                      std::span<std::optional<Rgba>> out) {
  std::fill(out.begin(), out.end(), std::optional<Rgba>(e_.background));
  if (!mesh_.pixels) return;
  if (!bytes_) {
    gather(y, xs, [&](size_t i, const float* c) {
      out[i] = convert(std::span<const float>(c, mesh_.pixels->components()));
    });
    return;
  }
  out_rgb_.resize(xs.size() * 3);
  has_.resize(xs.size());
  row_bytes(y, xs, out_rgb_, has_);
  for (size_t i = 0; i < xs.size(); ++i)
    if (has_[i]) {
      const uint8_t* c = out_rgb_.data() + 3 * i;
      out[i] = Rgba{c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f, 1.0f};
    }
}

namespace {

// A device box growing over points.
struct Extent {
  // Starts inside out, so the first point sets all four sides and a box that got no point stays
  // recognisably empty.
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  void add(const Vec2& p) {
    x0 = std::min(x0, p.x), y0 = std::min(y0, p.y);
    x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
  }
  void add(const Extent& e) {
    x0 = std::min(x0, e.x0), y0 = std::min(y0, e.y0);
    x1 = std::max(x1, e.x1), y1 = std::max(y1, e.y1);
  }
};

bool colours_have(const Components& c, size_t n) { return c.size() == n; }

}  // namespace

// Tells whether the mesh can be filled straight into bytes, and in which device box; none sends
// the caller elsewhere. It asks for a byte-convertible colour space, no function, and vertex or
// corner colours that all have exactly its number of components.
std::optional<MeshBytesBox> shading_mesh_bytes_box(const ShadingPattern& pattern,
                                                   const Rect& rect) {
  if (!pattern.shading || !pattern.shading->kind || !pattern.shading->color_space) return {};
  const Shading& sh = *pattern.shading;
  // The byte path writes only opaque mesh colours, with no step for a background, a transfer or an
  // opacity.
  if (sh.background || pattern.transfer || pattern.opacity != 1.0f) return {};
  const size_t n = byte_components(*sh.color_space);
  if (n == 0) return {};
  const Affine& m = pattern.matrix;
  Extent e;
  bool ok = true;
  // Patches are sampled as their fills sample them: the box is that of the triangles filled,
  // not of the control points, which may lie well outside the patch.
  auto add_extent = [&](const std::optional<std::array<double, 4>>& x) {
    if (x) e.add(Extent{(*x)[0], (*x)[1], (*x)[2], (*x)[3]});
  };
  if (const auto* t = std::get_if<ShadingTriangleMesh>(sh.kind.get())) {
    ok = !t->function;
    for (const MeshTriangle& tri : t->triangles)
      for (const ShadingVertex& v : tri.v) {
        ok = ok && colours_have(v.color, n);
        e.add(affine_apply(m, v.p));
      }
  } else if (const auto* c = std::get_if<ShadingCoonsMesh>(sh.kind.get())) {
    ok = !c->function;
    for (const CoonsPatch& p : c->patches)
      for (const Components& k : p.colors) ok = ok && colours_have(k, n);
    // Sampling the patches is put off until their colours have passed. No extent leaves the box
    // inside out, which the size test below rejects.
    if (ok) add_extent(mesh_coons_extent(c->patches, m));
  } else if (const auto* tp = std::get_if<ShadingTensorMesh>(sh.kind.get())) {
    ok = !tp->function;
    for (const TensorPatch& p : tp->patches)
      for (const Components& k : p.colors) ok = ok && colours_have(k, n);
    if (ok) add_extent(mesh_tensor_extent(tp->patches, m));
  } else {
    return {};
  }
  if (!ok) return {};
  // Every pixel of a triangle lies in its box's whole pixels within the clip; two more on each
  // side take up what rounding the points may add.
  const double x0 = std::max(e.x0 - 2, rect.x0), y0 = std::max(e.y0 - 2, rect.y0);
  const double x1 = std::min(e.x1 + 2, rect.x1), y1 = std::min(e.y1 + 2, rect.y1);
  if (!(x1 > x0) || !(y1 > y0)) return {};
  // Clamped before the casts, as converting a double outside the integer's range is undefined.
  auto whole = [](double v) { return std::clamp(v, 0.0, 65535.0); };
  MeshBytesBox box;
  // Rounds outward to whole pixels: points from 10.3 to 20.6 widen to 8.3 and 22.6, giving x0 = 8,
  // an end of 23 and w = 15.
  box.x0 = static_cast<uint16_t>(std::floor(whole(x0)));
  box.y0 = static_cast<uint16_t>(std::floor(whole(y0)));
  const auto bx1 = static_cast<uint32_t>(std::ceil(whole(x1)));
  const auto by1 = static_cast<uint32_t>(std::ceil(whole(y1)));
  // A box wholly past the limits has both sides clamped to the same value, as 70000 and 70010 both
  // become 65535, and so ends here.
  if (bx1 <= box.x0 || by1 <= box.y0) return {};
  box.w = static_cast<uint16_t>(std::min<uint32_t>(bx1 - box.x0, 65535));
  box.h = static_cast<uint16_t>(std::min<uint32_t>(by1 - box.y0, 65535));
  box.components = n;
  return box;
}

// `box` must come from shading_mesh_bytes_box for the same pattern and rect, since the shading and
// its colour space are used unchecked here. `pixels` holds four bytes for each pixel of the box,
// row by row; uncovered ones get no colour or alpha in the conversion. Returns the area filled, or
// none on failure.
std::optional<Rect> shading_mesh_bytes_fill(PageState& page, const ShadingPattern& pattern,
                                            const Rect& rect, const MeshBytesBox& box,
                                            std::span<uint8_t> pixels) {
  const Shading& sh = *pattern.shading;
  // Taken before the fill, which works on the page and may change its budget and incomplete marks.
  const PageState before = page;
  ShadingBytes bytes(rect, box.x0, box.y0, box.w, box.h, box.components, pixels);
  const Affine& m = pattern.matrix;
  if (const auto* t = std::get_if<ShadingTriangleMesh>(sh.kind.get()))
    mesh_fill_triangle_span(page, bytes, t->triangles, m);
  else if (const auto* c = std::get_if<ShadingCoonsMesh>(sh.kind.get()))
    mesh_fill_coons_patches(page, bytes, c->patches, m);
  else if (const auto* tp = std::get_if<ShadingTensorMesh>(sh.kind.get()))
    mesh_fill_tensor_patches(page, bytes, tp->patches, m);
  // Puts the page's counters back so that another way of painting starts from the same budget. The
  // pixels are not restored: after none they may hold raw components or a partly converted
  // picture.
  auto undo = [&] {
    page.shading_budget = before.shading_budget;
    page.incomplete = before.incomplete;
    page.incomplete_why = before.incomplete_why;
    return std::nullopt;
  };
  if (bytes.overflow) return undo();
  // Components to opaque colours, a row at a time.
  const size_t n = box.components;
  const ColorSpace& space = *sh.color_space;
  const ColorSpaceKind kind = color_space_follow_pattern(space).kind();
  if (kind == ColorSpaceKind::DeviceRGB || kind == ColorSpaceKind::DeviceGray) {
    // One pass over each row's words, set bits only.
    const size_t words = bytes.row_bits / 64;
    for (size_t y = 0; y < box.h; ++y) {
      uint8_t* row = pixels.data() + 4 * y * box.w;
      for (size_t word = 0; word < words; ++word) {
        // Each turn clears the lowest set bit, so the cost follows the covered pixels: bits 1010
        // visit x = 1, then x = 3. Bit 3 of word 1 is pixel 67, at byte 268 of the row.
        for (uint64_t bits = bytes.set[y * words + word]; bits; bits &= bits - 1) {
          uint8_t* p = row + 4 * (word * 64 + size_t(std::countr_zero(bits)));
          // A gray fill leaves its single component in the first byte, which is spread over the
          // other two.
          if (kind == ColorSpaceKind::DeviceGray) p[1] = p[2] = p[0];
          p[3] = 255;
        }
      }
    }
  } else {
    std::vector<uint8_t> in, out;
    std::vector<size_t> at;
    for (size_t y = 0; y < box.h; ++y) {
      in.clear();
      at.clear();
      for (size_t x = 0; x < box.w; ++x) {
        // Pixels and coverage bits have different row lengths. With w = 100 and row_bits = 128, x
        // = 5 of row 1 is pixel 105 but bit 133, that is bit 5 of word 2.
        const size_t i = y * box.w + x, bit = y * bytes.row_bits + x;
        if (!(bytes.set[bit >> 6] >> (bit & 63) & 1)) continue;
        const uint8_t* p = pixels.data() + 4 * i;
        // The row's components are copied out before any colour is written back, because both
        // occupy the same pixel bytes.
        in.insert(in.end(), p, p + n);
        at.push_back(i);
      }
      if (at.empty()) continue;
      out.resize(at.size() * 3);
      if (!color_convert_icc_batch(space, in, out)) return undo();
      for (size_t k = 0; k < at.size(); ++k) {
        uint8_t* p = pixels.data() + 4 * at[k];
        std::memcpy(p, out.data() + 3 * k, 3);
        p[3] = 255;
      }
    }
  }
  // An empty rectangle means success with nothing covered, unlike none, which means the fill was
  // given up.
  if (!bytes.dirty) return Rect{0, 0, 0, 0};
  const auto& d = *bytes.dirty;
  return Rect{d[0] + 0.0, d[1] + 0.0, d[2] + 1.0, d[3] + 1.0};
}

}  // namespace folaria::render
